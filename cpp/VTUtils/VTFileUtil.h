// Whole-file reader: one read into one buffer of exactly the file's size.
#pragma once

#include <memory>

namespace Vantrel {

class VTFileUtil {
public:
    VTFileUtil() = default;
    explicit VTFileUtil(const char* path);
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
