// VTensor: the n-dimensional array that crosses engine, task and result borders.
// It owns its buffer or borrows memory owned elsewhere (an engine's tensor, an image).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VTEngine/VDataType.h"

namespace Vantrel {

// Pairs a shape and element type with one data pointer and, when the tensor owns its memory, the
// buffer behind it. create sets all of these, the accessors read them, and the two free functions
// at the end exchange them with images.
class VTMat;

// A stored value v stands for scale * (v - zeroPoint): with scale 0.5 and zeroPoint 10, the byte
// 14 means 2.0.
struct QuantizationParams {
    float scale = 0.0f;
    int32_t zeroPoint = 0;
};

class VTensor {
public:
    VTensor();
    VTensor(const std::vector<int>& dims, char* src, VDataType type, bool copy);
    VTensor(const std::vector<int>& dims, VDataType type, bool alloc);
    ~VTensor() = default;

    VTensor(VTensor&& other) noexcept;
    VTensor& operator=(VTensor&& other) noexcept;
    // Copying is ruled out so that a deep copy or a second view has to be asked for through clone.
    VTensor(const VTensor&) = delete;
    VTensor& operator=(const VTensor&) = delete;

    void create(const std::vector<int>& dims, char* src, VDataType type, bool copy);
    void create(const std::vector<int>& dims, VDataType type, bool alloc);

    VTensor clone() const;
    int freeData();

    std::vector<int> getDims() const { return dims_; }
    const std::vector<int>& dims() const { return dims_; }
    VDataType type() const { return type_; }
    unsigned size() const { return size_; }
    // Cannot wrap, because setShape sets the count to 0 when the bytes would exceed 32 bits.
    unsigned bytes() const { return size_ * elemSize_; }
    int height() const;
    int width() const;
    int channel() const;

    // A plain reinterpretation: T is not checked against type(), so the caller must do that.
    template <typename T>
    T* data() { return reinterpret_cast<T*>(data_); }
    template <typename T>
    const T* data() const { return reinterpret_cast<const T*>(data_); }

    bool uniqueMem() const { return mem_ != nullptr; }
    bool equalDetails(const VTensor& other) const;

    void setParams(const QuantizationParams& p) { params_ = p; }
    QuantizationParams getParams() const { return params_; }

    std::string info() const;
    std::string dumps(int mode) const;

private:
    void setShape(const std::vector<int>& dims, VDataType type);

    std::vector<int32_t> dims_;
    // May be null while size_ is above 0, as after freeData or a failed allocation.
    char* data_ = nullptr;
    VDataType type_ = VT_NoType;
    unsigned size_ = 0;
    unsigned elemSize_ = 0;
    std::unique_ptr<char[]> mem_;
    QuantizationParams params_;
};

void tensor2Mat(const VTensor& t, VTMat& m);
void mat2Tensor(const VTMat& m, VTensor& t);

}  // namespace Vantrel
