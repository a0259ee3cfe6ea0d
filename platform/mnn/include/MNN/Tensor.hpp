// Tensors of the runtime: session tensors (inputs and outputs of a session,
// channel-plane layout) and host tensors that callers fill or read in either
// layout; copyFromHostTensor / copyToHostTensor convert between layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace MNN {

// Element kind of a tensor. Bit widths in use: 8 (unsigned), 32 (signed, float).
enum TypeCode : uint8_t {
    TYPE_INT = 0,
    TYPE_UINT = 1,
    TYPE_FLOAT = 2,
};

struct ElementType {
    TypeCode code = TYPE_FLOAT;
    uint8_t bits = 32;
    int bytes() const { return (bits + 7) / 8; }
    bool operator==(const ElementType& o) const { return code == o.code && bits == o.bits; }
    bool operator!=(const ElementType& o) const { return !(*this == o); }
};

inline ElementType floatType() { return ElementType{TYPE_FLOAT, 32}; }
inline ElementType uint8Type() { return ElementType{TYPE_UINT, 8}; }
inline ElementType int32Type() { return ElementType{TYPE_INT, 32}; }

namespace rt {
struct TensorAccess;
}

class Tensor {
public:
    // Memory order of a 4-dimensional tensor: TENSORFLOW is (batch, height,
    // width, channels), CAFFE is (batch, channels, height, width). Tensors of
    // another rank are stored the same way in both.
    enum DimensionType {
        TENSORFLOW = 0,
        CAFFE = 1,
    };

    // A host tensor with the logical shape and element type of `tensor`, laid
    // out as `type`; with `allocMemory` its zero-filled memory is allocated.
    Tensor(const Tensor* tensor, DimensionType type = CAFFE, bool allocMemory = true);
    // A tensor of the given dimensions (in `type`'s order) and element type.
    Tensor(const std::vector<int>& dims, ElementType elementType, DimensionType type, bool allocMemory = true);
    ~Tensor();

    Tensor(const Tensor&) = delete;
    Tensor& operator=(const Tensor&) = delete;

    // Copies a host tensor of the same logical shape and element type into
    // this tensor, converting the layout. False (nothing copied) otherwise.
    bool copyFromHostTensor(const Tensor* hostTensor);
    // Copies this tensor into a host tensor of the same logical shape and
    // element type, converting the layout. False (nothing copied) otherwise.
    bool copyToHostTensor(Tensor* hostTensor) const;

    ElementType getType() const { return type_; }
    DimensionType getDimensionType() const { return dimType_; }
    int dimensions() const { return (int)dims_.size(); }
    // Dimension `index` in this tensor's own order; 0 for an index out of range.
    int length(int index) const;
    std::vector<int> shape() const { return dims_; }

    int batch() const;
    int channel() const;
    int height() const;
    int width() const;

    size_t elementSize() const { return count_; }
    size_t size() const { return count_ * (size_t)type_.bytes(); }

    template <typename T>
    T* host() const {
        return reinterpret_cast<T*>(host_);
    }

private:
    friend struct rt::TensorAccess;
    void setShape(const std::vector<int>& dims);
    bool allocate();

    std::vector<int> dims_;
    ElementType type_;
    DimensionType dimType_ = CAFFE;
    size_t count_ = 0;
    uint8_t* host_ = nullptr;
    std::unique_ptr<uint8_t[]> owned_;
    size_t capacity_ = 0;
};

}  // namespace MNN
