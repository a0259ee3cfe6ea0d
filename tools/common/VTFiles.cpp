#include "VTFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vttools {

namespace {

constexpr uint64_t kMiB = 1024ull * 1024ull;

struct Limit {
    FileKind kind;
    const char* name;
    const char* plural;  // for the limits in --help
    uint64_t bytes;
};

// Images: a frame the library takes (16777216 pixels) as an uncompressed
// file of 16-bit channels, with room. Models: far above any model a phone
// loads. Configurations: a large face database. Labels: tens of thousands of
// labels. Keys: 16 bytes.
const Limit kLimits[] = {
    {FileKind::Image, "image file", "images", 256 * kMiB},
    {FileKind::Model, "model file", "models", 1024 * kMiB},
    {FileKind::Configuration, "configuration file", "configurations", 256 * kMiB},
    {FileKind::Labels, "labels file", "labels files", 16 * kMiB},
    {FileKind::Key, "key file", "key files", 4096},
};

const Limit& limitOf(FileKind kind) {
    for (const auto& l : kLimits)
        if (l.kind == kind) return l;
    return kLimits[0];
}

std::string sizeText(uint64_t bytes) {
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string article(const char* name) { return std::strchr("aeiou", name[0]) ? "an " : "a "; }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string dirOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where a write to `path` lands: the target of a link that resolves, else
// the path itself.
std::string writeTarget(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved)) return resolved;
    }
    return path;
}

mode_t newFileMode(const std::string& target) {
    struct stat st;
    if (stat(target.c_str(), &st) == 0) return st.st_mode & 07777;
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Temporary files to remove when a signal ends the tool: fixed slots, so
// that the handler only reads memory and calls unlink.
constexpr int kSlots = 8;
char g_tempPaths[kSlots][PATH_MAX];
volatile sig_atomic_t g_tempUsed[kSlots];

extern "C" void removeTempFiles(int sig) {
    for (int i = 0; i < kSlots; ++i)
        if (g_tempUsed[i]) unlink(g_tempPaths[i]);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

int holdTemp(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    static bool installed = false;
    if (!installed) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, removeTempFiles);
        installed = true;
    }
    for (int i = 0; i < kSlots; ++i)
        if (!g_tempUsed[i]) {
            std::memcpy(g_tempPaths[i], path.c_str(), path.size() + 1);
            g_tempUsed[i] = 1;
            return i;
        }
    return -1;
}

void releaseTemp(int slot) {
    if (slot >= 0) g_tempUsed[slot] = 0;
}

// A temporary file beside `target`: its descriptor, or -1 with a sentence.
int createTemp(const std::string& target, std::string& temp, std::string& error) {
    temp = dirOf(target) + "/." + baseOf(target) + ".XXXXXX";
    int fd = mkstemp(&temp[0]);
    if (fd < 0) error = "cannot create a file in " + dirOf(target) + errnoText(errno);
    return fd;
}

// Existing targets that are not regular files (/dev/null, a pipe) are
// written in place: renaming onto them would replace the device or pipe.
bool writesInPlace(const std::string& target, std::string& error) {
    struct stat st;
    if (stat(target.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) error = target + " is a folder";
    return !S_ISREG(st.st_mode);
}

}  // namespace

uint64_t fileLimit(FileKind kind) { return limitOf(kind).bytes; }

const char* fileKindName(FileKind kind) { return limitOf(kind).name; }

std::string fileLimitsText() {
    std::string out;
    for (const auto& l : kLimits) {
        if (l.kind == FileKind::Key) continue;
        out += (out.empty() ? "" : ", ") + std::string(l.plural) + " " + sizeText(l.bytes);
    }
    return out;
}

std::string errnoText(int error) { return std::string(": ") + std::strerror(error); }

bool readFileBounded(const std::string& path, FileKind kind, std::string& out, std::string& error) {
    const Limit& limit = limitOf(kind);
    // Without O_NONBLOCK, opening a pipe waits for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open the file" + errnoText(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = "cannot read the file" + errnoText(errno);
        close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "a folder, not " + article(limit.name) + limit.name
                                    : std::string("not a regular file (a device, a pipe or a socket): only files "
                                                  "are read");
        close(fd);
        return false;
    }
    if ((uint64_t)st.st_size > limit.bytes) {
        error = "the file holds " + std::to_string((uint64_t)st.st_size) + " bytes, above the limit of " +
                sizeText(limit.bytes) + " for " + limit.name + "s";
        close(fd);
        return false;
    }
    try {
        out.assign((size_t)st.st_size, '\0');
    } catch (const std::bad_alloc&) {
        error = "not enough memory to read the file (" + std::to_string((uint64_t)st.st_size) + " bytes)";
        close(fd);
        return false;
    }
    // The file may change while it is read: read what fstat promised, and
    // one byte more to see whether it grew.
    size_t got = 0;
    for (;;) {
        char extra;
        char* at = got < out.size() ? &out[got] : &extra;
        const size_t want = got < out.size() ? out.size() - got : 1;
        ssize_t n = read(fd, at, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read the file" + errnoText(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        if (got >= out.size()) {
            error = "the file grew while it was read";
            close(fd);
            return false;
        }
        got += (size_t)n;
    }
    close(fd);
    out.resize(got);
    return true;
}

bool pathExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string outputConflict(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs) {
    struct Key {
        bool exists = false;
        struct stat st {};
        struct stat dir {};
        bool dirKnown = false;
        std::string name;
    };
    auto keyOf = [](const std::string& path) {
        Key k;
        k.exists = stat(path.c_str(), &k.st) == 0;
        if (!k.exists) {
            k.dirKnown = stat(dirOf(path).c_str(), &k.dir) == 0;
            k.name = k.dirKnown ? baseOf(path) : path;
        }
        return k;
    };
    auto describe = [](const NamedPath& p) { return p.second + " '" + p.first + "'"; };
    std::vector<Key> keys;
    for (const auto& out : outputs) {
        Key k = keyOf(out.first);
        if (k.exists) {
            for (const auto& in : inputs) {
                struct stat st;
                if (stat(in.first.c_str(), &st) == 0 && sameFile(st, k.st))
                    return describe(out) + " is " + describe(in) + " (the same file): it would be overwritten";
            }
        }
        for (size_t j = 0; j < keys.size(); ++j) {
            const Key& o = keys[j];
            const bool same = k.exists ? o.exists && sameFile(o.st, k.st)
                                       : !o.exists && o.dirKnown == k.dirKnown && o.name == k.name &&
                                             (!k.dirKnown || sameFile(o.dir, k.dir));
            if (same) return describe(out) + " is also " + describe(outputs[j]) + " (the same file)";
        }
        keys.push_back(k);
    }
    return "";
}

bool writeFileReplacing(const std::string& path, const std::string& bytes, std::string& error) {
    ReplacingFile file;
    if (!file.open(path, error)) return false;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.stream()) != bytes.size()) {
        error = "cannot write " + path + errnoText(errno);
        return false;
    }
    return file.commit(error);
}

ReplacingFile::~ReplacingFile() { abandon(); }

bool ReplacingFile::open(const std::string& path, std::string& error) {
    abandon();
    target_ = writeTarget(path);
    error.clear();
    if (writesInPlace(target_, error)) {
        if (!error.empty()) return false;
        stream_ = std::fopen(target_.c_str(), "w");
        if (!stream_) error = "cannot write " + path + errnoText(errno);
        return stream_ != nullptr;
    }
    const mode_t mode = newFileMode(target_);
    int fd = createTemp(target_, temp_, error);
    if (fd < 0) {
        error = "cannot write " + path + " (" + error + ")";
        temp_.clear();
        return false;
    }
    slot_ = holdTemp(temp_);
    fchmod(fd, mode);
    stream_ = fdopen(fd, "w");
    if (!stream_) {
        error = "cannot write " + path + errnoText(errno);
        close(fd);
        abandon();
        return false;
    }
    return true;
}

bool ReplacingFile::commit(std::string& error) {
    if (!stream_) {
        error = "nothing to write";
        return false;
    }
    bool ok = std::fflush(stream_) == 0 && (temp_.empty() || fsync(fileno(stream_)) == 0);
    int saved = errno;
    ok = std::fclose(stream_) == 0 && ok;
    if (!ok && saved == 0) saved = errno;
    stream_ = nullptr;
    if (ok && !temp_.empty() && std::rename(temp_.c_str(), target_.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        error = "cannot write " + target_ + errnoText(saved);
        abandon();
        return false;
    }
    releaseTemp(slot_);
    slot_ = -1;
    temp_.clear();
    return true;
}

void ReplacingFile::abandon() {
    if (stream_) std::fclose(stream_);
    stream_ = nullptr;
    if (!temp_.empty()) unlink(temp_.c_str());
    releaseTemp(slot_);
    slot_ = -1;
    temp_.clear();
}

bool makeDirectory(const std::string& dir, std::string& error) {
    if (mkdir(dir.c_str(), 0777) == 0) return true;
    const int saved = errno;
    struct stat st;
    if (saved == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    error = saved == EEXIST ? "it exists and is not a folder" : std::strerror(saved);
    return false;
}

}  // namespace vttools
