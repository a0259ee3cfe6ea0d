/*
 * Builds, moves and prints the arrays that carry model inputs and outputs, and converts them to
 * and from images. Both create methods first let setShape fix the dimensions, type and element
 * count, then attach memory: a new buffer or the caller's pointer. The count from setShape bounds
 * the copies and the printed lists, so it has to be right before any memory is touched.
 */
#include "VTEngine/VTensor.h"

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <new>

#include "VTUtils/VTBase64.h"
#include "VTUtils/VTMat.h"
#include "VTUtils/VTStringUtil.h"

namespace Vantrel {

const char* EnumNameVDataType(VDataType t) {
    // The enum value is the index, so the names must stay in the order of VDataType.
    static const char* const kNames[4] = {"VT_NoType", "VT_Float32", "VT_Uint8", "VT_Int"};
    if (t < 0 || t > 3) return "";
    return kNames[t];
}

VTensor::VTensor() = default;

VTensor::VTensor(const std::vector<int>& dims, char* src, VDataType type, bool copy) {
    create(dims, src, type, copy);
}

VTensor::VTensor(const std::vector<int>& dims, VDataType type, bool alloc) { create(dims, type, alloc); }

void VTensor::setShape(const std::vector<int>& dims, VDataType type) {
    dims_.assign(dims.begin(), dims.end());
    type_ = type;
    elemSize_ = vdataTypeSize(type);
    // Element count with negative dimensions counted as 0 and a saturating
    // product, so that bytes() never wraps into a small allocation.
    unsigned long long n = 1;
    // An empty list keeps the count of 1, and [112, 112, 3] gives 37632. A product that is too
    // large ends as 0 while dims_ keeps its extents, so code that loops over height and width must
    // compare them with size_ first.
    for (int d : dims_) {
        if (d <= 0) {
            n = 0;
            break;
        }
        // Cannot overflow 64 bits: n is below 2^32 here and d below 2^31.
        n *= (unsigned long long)d;
        if (n > 0xFFFFFFFFull) {
            n = 0;
            break;
        }
    }
    // 0x40000000 elements of 4 bytes would need 0x100000000 bytes, one more than an unsigned
    // holds, so the count becomes 0.
    if (elemSize_ && n * elemSize_ > 0xFFFFFFFFull) n = 0;
    size_ = (unsigned)n;
}

void VTensor::create(const std::vector<int>& dims, char* src, VDataType type, bool copy) {
    setShape(dims, type);
    if (copy) {
        unsigned n = bytes();
        // At least one byte is requested, so an empty tensor still owns a buffer. A failed
        // allocation gives a null pointer instead of an exception, so callers must check the data.
        // The old buffer is freed only by the move below, after the copy, so src may lie inside
        // it.
        std::unique_ptr<char[]> buf(new (std::nothrow) char[n ? n : 1]);
        if (buf && src && n) std::memcpy(buf.get(), src, n);
        mem_ = std::move(buf);
        data_ = mem_.get();
    } else {
        data_ = src;
    }
}

void VTensor::create(const std::vector<int>& dims, VDataType type, bool alloc) {
    setShape(dims, type);
    if (alloc) {
        unsigned n = bytes();
        // The bytes are not initialised; the caller has to fill them.
        mem_.reset(new (std::nothrow) char[n ? n : 1]);
        data_ = mem_.get();
    } else {
        data_ = nullptr;
    }
}

VTensor::VTensor(VTensor&& other) noexcept { *this = std::move(other); }

VTensor& VTensor::operator=(VTensor&& other) noexcept {
    if (this == &other) return *this;
    dims_.swap(other.dims_);
    type_ = other.type_;
    size_ = other.size_;
    elemSize_ = other.elemSize_;
    if (other.mem_) {
        // Handing over the buffer does not move its bytes, so the source's data_ is still the
        // right address.
        mem_ = std::move(other.mem_);
        data_ = other.data_;
    } else {
        data_ = other.data_;
    }
    std::swap(params_, other.params_);
    other.data_ = nullptr;
    other.type_ = VT_NoType;
    other.size_ = 0;
    other.elemSize_ = 0;
    return *this;
}

// An owning tensor is copied in full; a borrowing one gives a second view of the same memory,
// which must not outlive it.
VTensor VTensor::clone() const {
    return VTensor(dims_, const_cast<char*>(data_), type_, uniqueMem());
}

// Only the memory goes: dims_, type_ and size_ stay, so bytes() can be above 0 while the data is
// null.
int VTensor::freeData() {
    mem_.reset();
    data_ = nullptr;
    return 0;
}

// Four or more dimensions are read as batch, height, width, channels, three as height, width,
// channels, and two as height and width. Extents that are absent count as 1, so [128] is 128 by 1
// by 1. width and channel follow the same layouts.
int VTensor::height() const {
    if (dims_.size() >= 4) return dims_[1];
    if (dims_.empty()) return 1;
    return dims_[0];
}

int VTensor::width() const {
    if (dims_.size() >= 4) return dims_[2];
    if (dims_.size() == 2 || dims_.size() == 3) return dims_[1];
    return 1;
}

int VTensor::channel() const {
    if (dims_.size() >= 4) return dims_[3];
    if (dims_.size() == 3) return dims_[2];
    return 1;
}

// Contents, quantisation and ownership are not compared.
bool VTensor::equalDetails(const VTensor& o) const {
    return size_ == o.size_ && type_ == o.type_ && dims_ == o.dims_ && elemSize_ == o.elemSize_;
}

std::string VTensor::info() const {
    std::string s = "Tensor describe: {\n";
    s += "  height: " + std::to_string((unsigned)height()) + ",\n";
    s += "  width: " + std::to_string((unsigned)width()) + ",\n";
    s += "  channel: " + std::to_string((unsigned)channel()) + ",\n";
    s += std::string("  type: ") + EnumNameVDataType(type_) + ",\n";
    s += "  size: " + std::to_string(size_) + ",\n";
    s += "  memory bytes: " + std::to_string(bytes()) + ",\n";
    s += std::string("  memory unique: ") + (uniqueMem() ? "1" : "0") + "\n}\n";
    return s;
}

namespace {
// Values are written with a comma after each: "[1,2," becomes "[1,2]", and a bare "[" becomes
// "[]".
void closeList(std::string& s) {
    if (!s.empty() && s.back() == ',') s.pop_back();
    s += ']';
}
}  // namespace

// Modes 1 (quoted Base64) and 2 (hexadecimal) ignore the element type. Other modes write a list
// for 8-bit and float tensors and an empty string for the remaining types.
std::string VTensor::dumps(int mode) const {
    const unsigned char* bytesPtr = reinterpret_cast<const unsigned char*>(data_);
    if (mode == 1) {
        if (!bytesPtr) return "\"\"";
        return "\"" + VTBase64::encode(bytesPtr, size_) + "\"";
    }
    if (mode == 2) {
        static const char kHex[] = "0123456789abcdef";
        std::string s;
        if (!bytesPtr) return s;
        unsigned n = bytes();
        s.reserve(n * 2);
        for (unsigned i = 0; i < n; ++i) {
            unsigned b = bytesPtr[i];
            if (b >= 16) s += kHex[b >> 4];
            s += kHex[b & 15];
        }
        return s;
    }
    if (type_ == VT_Uint8) {
        std::string s = "[";
        if (!bytesPtr) return "[]";
        int h = height(), w = width();
        // Rows are nested only when both extents exceed 1: [2, 3] gives [[1,2,3],[4,5,6]], while
        // [3] gives [1,2,3]. The comparison with size_ prevents reading past the buffer when
        // setShape has reduced the count to 0.
        if (w != 1 && h != 1 && h > 0 && w > 0 && (unsigned long long)h * w <= size_) {
            for (int r = 0; r < h; ++r) {
                s += '[';
                for (int x = 0; x < w; ++x) {
                    s += std::to_string((unsigned)bytesPtr[(size_t)r * w + x]);
                    s += ',';
                }
                closeList(s);
                s += ',';
            }
        } else {
            for (unsigned i = 0; i < size_; ++i) {
                s += std::to_string((unsigned)bytesPtr[i]);
                s += ',';
            }
        }
        closeList(s);
        return s;
    }
    if (type_ == VT_Float32) {
        if (!data_) return "[]";
        const float* f = reinterpret_cast<const float*>(data_);
        std::string s = "[";
        s.reserve(size_ * 10 + 2);
        for (unsigned i = 0; i < size_; ++i) {
            appendFixed(s, f[i], 6);
            s += ',';
        }
        closeList(s);
        return s;
    }
    return "";
}

void tensor2Mat(const VTensor& t, VTMat& m) {
    // Stays VT_MatNone for channel counts other than 1, 3 and 4 and for other element types.
    VTMatType type = VT_MatNone;
    int c = t.channel();
    if (t.type() == VT_Uint8) {
        if (c == 1) type = VT_Uint8C1;
        else if (c == 3) type = VT_Uint8C3;
        else if (c == 4) type = VT_Uint8C4;
    } else if (t.type() == VT_Float32) {
        if (c == 1) type = VT_Float32C1;
        else if (c == 3) type = VT_Float32C3;
        else if (c == 4) type = VT_Float32C4;
    }
    m.reset(t.height(), t.width(), type, const_cast<unsigned char*>(t.data<unsigned char>()), t.uniqueMem());
}

void mat2Tensor(const VTMat& m, VTensor& t) {
    VDataType type = VT_NoType;
    if (m.elemType == VT_Uint8) type = VT_Uint8;
    else if (m.elemType == VT_Float32) type = VT_Float32;
    // The result has three dimensions even for a column: 128 by 1 floats become [128, 1, 1]. An
    // owning image is copied; a borrowing one gives a view that must not outlive its memory.
    t.create({m.h, m.w, m.c}, reinterpret_cast<char*>(m.data), type, m.ownsData());
}

}  // namespace Vantrel
