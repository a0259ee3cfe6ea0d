// Files of the command-line tools: bounded reading of regular files, the
// identity of a file behind its links, outputs that would overwrite inputs,
// and writing through a temporary file renamed into place.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vttools {

// What a file holds, for its size limit and its messages.
enum class FileKind { Image, Model, Configuration, Labels, Key };

// The largest file of a kind the tools read, in bytes.
uint64_t fileLimit(FileKind kind);
// "image file", "model file", "configuration file", "labels file", "key file".
const char* fileKindName(FileKind kind);
// The limits as the tools' --help states them.
std::string fileLimitsText();

// Reads the whole regular file `path` (links followed) of at most the kind's
// limit. False with a sentence in `error`: it cannot be opened, it is a
// folder, a device, a pipe or a socket, it is larger than the limit, or there
// is not enough memory. A pipe is refused without waiting for a writer.
bool readFileBounded(const std::string& path, FileKind kind, std::string& out, std::string& error);

// A sentence naming the first output that is one of the inputs or another
// output (the same file after links are resolved: device and inode, or the
// same name in the same folder for outputs not yet there); empty when none is.
// `inputs` and `outputs` pair a path with what it is ("the image", "--output").
using NamedPath = std::pair<std::string, std::string>;
std::string outputConflict(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs);

// Whether a file (of any type, links followed) exists at `path`.
bool pathExists(const std::string& path);

// Writes `bytes` to `path` through a temporary file in the same folder that
// replaces it in one step: an interrupted write leaves the old file whole. A
// link is written through (its target is replaced). A new file gets the
// usual permissions, a replaced one keeps its own. False with a sentence.
bool writeFileReplacing(const std::string& path, const std::string& bytes, std::string& error);

// A file written piece by piece and put in place by `commit`: until then
// (and when it is never committed) `path` is left as it was. The temporary
// file is removed when the object dies uncommitted, and by SIGINT, SIGTERM
// and SIGHUP.
class ReplacingFile {
public:
    ReplacingFile() = default;
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    // Creates the temporary file; false with a sentence.
    bool open(const std::string& path, std::string& error);
    FILE* stream() const { return stream_; }
    // Flushes, closes and renames the temporary file onto the path.
    bool commit(std::string& error);
    void abandon();

private:
    std::string target_, temp_;
    FILE* stream_ = nullptr;
    int slot_ = -1;
};

// The text of errno in a sentence's tail: ": Permission denied".
std::string errnoText(int error);

// Creates `dir` when it is not there (one level). False with the reason in
// `error` (the errno of the failed creation, not of a later check).
bool makeDirectory(const std::string& dir, std::string& error);

}  // namespace vttools
