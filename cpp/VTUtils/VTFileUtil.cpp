#include "VTUtils/VTFileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "VTUtils/VTLog.h"

namespace Vantrel {

namespace {

// Closes the descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

VTFileUtil::VTFileUtil(const char* path, size_t maxBytes) {
    if (!path) {
        VT_LOGE("Could not open %s.\n", "(null)");
        return;
    }
    // Without O_NONBLOCK, opening a FIFO waits for a writer.
    Descriptor f{::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0) {
        VT_LOGE("Could not open %s.\n", path);
        return;
    }
    struct stat st;
    // A directory, a device or a FIFO has no size to read whole: only a
    // regular file is taken.
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        VT_LOGE("Failed to get file size of %s.\n", path);
        return;
    }
    const unsigned long long bound = std::min<unsigned long long>(std::min(maxBytes, kMaxFileBytes), 0xFFFFFFFFull);
    if ((unsigned long long)st.st_size > bound) {
        VT_LOGE("File %s of %lld bytes is larger than the %llu bytes it may have.\n", path, (long long)st.st_size,
                bound);
        return;
    }
    const unsigned size = (unsigned)st.st_size;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size ? size : 1]);
    if (!buf) {
        VT_LOGE("Malloc of buffer to hold copy of %s failed.\n", path);
        return;
    }
    // A regular file reads in full unless it shrank; read() may still hand
    // out less than asked in one call.
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(f.fd, buf.get() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    if (got < size) {
        VT_LOGE("Read of %s failed (too few bytes read).\n", path);
        return;
    }
    size_ = size;
    buffer_ = std::move(buf);
}

VTFileUtil::VTFileUtil(VTFileUtil&& other) noexcept { *this = std::move(other); }

VTFileUtil& VTFileUtil::operator=(VTFileUtil&& other) noexcept {
    if (this != &other) {
        buffer_ = std::move(other.buffer_);
        size_ = other.size_;
        other.size_ = 0;
    }
    return *this;
}

}  // namespace Vantrel
