/*
 * Loads a regular file into memory in the constructor and reports failure through a log line and
 * valid() instead of an exception. Sizes above 0xFFFFFFFF are refused because the size is held in
 * an unsigned.
 */
#include "VTUtils/VTFileUtil.h"

#include <sys/stat.h>

#include <cstdio>
#include <new>

#include "VTUtils/VTLog.h"

namespace Vantrel {

VTFileUtil::VTFileUtil(const char* path) {
    if (!path) {
        VT_LOGE("Could not open %s.\n", "(null)");
        return;
    }
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        VT_LOGE("Could not open %s.\n", path);
        return;
    }
    struct stat st;
    // A directory opens on Linux but has no readable bytes: treat it as a
    // failed size query, as a regular file is required.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        (unsigned long long)st.st_size > 0xFFFFFFFFull) {
        VT_LOGE("Failed to get file size of %s.\n", path);
        std::fclose(f);
        return;
    }
    unsigned size = (unsigned)st.st_size;
    // At least one byte is allocated so that an empty file gives a non-null buffer and counts as
    // valid with size 0.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size ? size : 1]);
    if (!buf) {
        VT_LOGE("Malloc of buffer to hold copy of %s failed.\n", path);
        std::fclose(f);
        return;
    }
    size_t got = size ? std::fread(buf.get(), 1, size, f) : 0;
    std::fclose(f);
    if (got < size) {
        VT_LOGE("Read of %s failed (too few bytes read).\n", path);
        return;
    }
    // The members are set only after a complete read, so on each failure path the object stays
    // empty.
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
