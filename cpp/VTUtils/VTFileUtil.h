// Whole-file reader: one buffer of exactly the file's size.
//
// Only regular files are read (a device, a FIFO or a directory is refused
// without waiting on it), and only up to a bound given by the caller, at most
// kMaxFileBytes: a file above it is refused before anything is allocated. Every
// failure, a failed allocation included, leaves the reader empty with a log
// line; nothing is thrown.
#pragma once

#include <cstddef>
#include <memory>

namespace Vantrel {

class VTFileUtil {
public:
    // The largest file the library reads: 256 MiB.
    static constexpr size_t kMaxFileBytes = size_t(256) << 20;

    VTFileUtil() = default;
    // Reads the whole file if it is a regular file of at most
    // min(maxBytes, kMaxFileBytes) bytes.
    explicit VTFileUtil(const char* path, size_t maxBytes = kMaxFileBytes);
    VTFileUtil(VTFileUtil&& other) noexcept;
    VTFileUtil& operator=(VTFileUtil&& other) noexcept;
    VTFileUtil(const VTFileUtil&) = delete;
    VTFileUtil& operator=(const VTFileUtil&) = delete;

    bool valid() const { return buffer_ != nullptr; }
    // Writable: model files are deciphered in place.
    char* data() const { return buffer_.get(); }
    unsigned size() const { return buffer_ ? size_ : 0; }

private:
    std::unique_ptr<char[]> buffer_;
    unsigned size_ = 0;
};

}  // namespace Vantrel
