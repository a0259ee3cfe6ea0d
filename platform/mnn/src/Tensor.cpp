#include "MNN/Tensor.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "TensorAccess.h"

namespace MNN {

namespace {

std::vector<int> convertDims(const std::vector<int>& dims, Tensor::DimensionType from, Tensor::DimensionType to) {
    if (dims.size() != 4 || from == to) return dims;
    if (to == Tensor::TENSORFLOW) return {dims[0], dims[2], dims[3], dims[1]};  // NCHW -> NHWC
    return {dims[0], dims[3], dims[1], dims[2]};                                 // NHWC -> NCHW
}

// Copies between a channel-plane and an interleaved 4-D tensor.
template <typename T>
void transpose4(const T* src, T* dst, int n, int c, int hw, bool toInterleaved) {
    for (int b = 0; b < n; ++b) {
        const T* s = src + (size_t)b * c * hw;
        T* d = dst + (size_t)b * c * hw;
        if (toInterleaved) {
            for (int ch = 0; ch < c; ++ch) {
                const T* plane = s + (size_t)ch * hw;
                for (int i = 0; i < hw; ++i) d[(size_t)i * c + ch] = plane[i];
            }
        } else {
            for (int ch = 0; ch < c; ++ch) {
                T* plane = d + (size_t)ch * hw;
                for (int i = 0; i < hw; ++i) plane[i] = s[(size_t)i * c + ch];
            }
        }
    }
}

bool copyBetween(const Tensor& src, Tensor& dst) {
    if (&src == &dst) return true;
    if (!src.host<uint8_t>() || !dst.host<uint8_t>()) return false;
    if (src.getType() != dst.getType()) return false;
    if (rt::TensorAccess::logicalDims(src) != rt::TensorAccess::logicalDims(dst)) return false;
    if (src.size() != dst.size()) return false;
    if (src.dimensions() != 4 || src.getDimensionType() == dst.getDimensionType()) {
        std::memcpy(dst.host<uint8_t>(), src.host<uint8_t>(), src.size());
        return true;
    }
    std::vector<int> nchw = rt::TensorAccess::logicalDims(src);
    int n = nchw[0], c = nchw[1], hw = nchw[2] * nchw[3];
    bool toInterleaved = dst.getDimensionType() == Tensor::TENSORFLOW;
    switch (src.getType().bytes()) {
        case 1:
            transpose4(src.host<uint8_t>(), dst.host<uint8_t>(), n, c, hw, toInterleaved);
            return true;
        case 2:
            transpose4(src.host<uint16_t>(), dst.host<uint16_t>(), n, c, hw, toInterleaved);
            return true;
        case 4:
            transpose4(src.host<uint32_t>(), dst.host<uint32_t>(), n, c, hw, toInterleaved);
            return true;
        case 8:
            transpose4(src.host<uint64_t>(), dst.host<uint64_t>(), n, c, hw, toInterleaved);
            return true;
        default:
            return false;
    }
}

}  // namespace

Tensor::Tensor(const Tensor* tensor, DimensionType type, bool allocMemory) : dimType_(type) {
    if (!tensor) return;
    type_ = tensor->type_;
    setShape(convertDims(tensor->dims_, tensor->dimType_, type));
    if (allocMemory) allocate();
}

Tensor::Tensor(const std::vector<int>& dims, ElementType elementType, DimensionType type, bool allocMemory)
    : type_(elementType), dimType_(type) {
    setShape(dims);
    if (allocMemory) allocate();
}

Tensor::~Tensor() = default;

void Tensor::setShape(const std::vector<int>& dims) {
    bool ok = true;
    size_t count = rt::TensorAccess::countOf(dims, type_.bytes(), ok);
    dims_ = dims;
    count_ = ok ? count : 0;
}

bool Tensor::allocate() {
    size_t bytes = size();
    owned_.reset(new (std::nothrow) uint8_t[bytes ? bytes : 1]());
    host_ = owned_.get();
    capacity_ = owned_ ? bytes : 0;
    return owned_ != nullptr;
}

bool Tensor::copyFromHostTensor(const Tensor* hostTensor) { return hostTensor && copyBetween(*hostTensor, *this); }

bool Tensor::copyToHostTensor(Tensor* hostTensor) const { return hostTensor && copyBetween(*this, *hostTensor); }

int Tensor::length(int index) const { return (index >= 0 && index < (int)dims_.size()) ? dims_[index] : 0; }

int Tensor::batch() const { return dims_.empty() ? 1 : dims_[0]; }

int Tensor::channel() const {
    if (dims_.size() != 4) return dims_.size() >= 2 ? dims_[1] : 1;
    return dimType_ == TENSORFLOW ? dims_[3] : dims_[1];
}

int Tensor::height() const {
    if (dims_.size() != 4) return dims_.size() >= 3 ? dims_[2] : 1;
    return dimType_ == TENSORFLOW ? dims_[1] : dims_[2];
}

int Tensor::width() const {
    if (dims_.size() != 4) return dims_.size() >= 4 ? dims_[3] : 1;
    return dimType_ == TENSORFLOW ? dims_[2] : dims_[3];
}

namespace rt {

BufferPool::Buffer BufferPool::take(size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t best = free_.size();
        for (size_t i = 0; i < free_.size(); ++i)
            if (free_[i].capacity >= bytes && (best == free_.size() || free_[i].capacity < free_[best].capacity)) best = i;
        if (best < free_.size()) {
            Buffer b = std::move(free_[best]);
            free_.erase(free_.begin() + (ptrdiff_t)best);
            return b;
        }
    }
    Buffer b;
    b.data.reset(new (std::nothrow) uint8_t[bytes ? bytes : 1]());
    b.capacity = b.data ? bytes : 0;
    return b;
}

void BufferPool::give(Buffer b) {
    if (!b.data) return;
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(b));
}

size_t TensorAccess::countOf(const std::vector<int>& dims, int elemBytes, bool& ok) {
    ok = true;
    unsigned long long n = 1;
    for (int d : dims) {
        if (d <= 0) {
            ok = false;
            return 0;
        }
        n *= (unsigned long long)d;
        if (n * (unsigned long long)std::max(elemBytes, 1) > kMaxTensorBytes) {
            ok = false;
            return 0;
        }
    }
    return (size_t)n;
}

bool TensorAccess::reshape(Tensor& t, const std::vector<int>& dims, ElementType type) {
    bool ok = true;
    size_t count = countOf(dims, type.bytes(), ok);
    if (!ok) return false;
    size_t bytes = count * (size_t)type.bytes();
    if (bytes != t.size() || !t.host_) {
        std::unique_ptr<uint8_t[]> mem(new (std::nothrow) uint8_t[bytes ? bytes : 1]());
        if (!mem) return false;
        t.owned_ = std::move(mem);
        t.host_ = t.owned_.get();
        t.capacity_ = bytes;
    }
    t.type_ = type;
    t.dims_ = dims;
    t.count_ = count;
    return true;
}

bool TensorAccess::reshapePooled(Tensor& t, const std::vector<int>& dims, BufferPool& pool) {
    bool ok = true;
    size_t count = countOf(dims, t.type_.bytes(), ok);
    if (!ok) return false;
    size_t bytes = count * (size_t)t.type_.bytes();
    if (!t.host_ || bytes > t.capacity_) {
        size_t want = std::max(bytes, std::min(t.capacity_ * 2, kMaxTensorBytes));
        BufferPool::Buffer b = pool.take(want);
        if (!b.data) return false;
        if (t.owned_) pool.give(BufferPool::Buffer{std::move(t.owned_), t.capacity_});
        t.owned_ = std::move(b.data);
        t.capacity_ = b.capacity;
        t.host_ = t.owned_.get();
    }
    std::memset(t.host_, 0, bytes);
    t.dims_ = dims;
    t.count_ = count;
    return true;
}

void TensorAccess::release(Tensor& t, BufferPool& pool) {
    if (t.owned_) pool.give(BufferPool::Buffer{std::move(t.owned_), t.capacity_});
    t.host_ = nullptr;
    t.capacity_ = 0;
}

std::vector<int> TensorAccess::logicalDims(const Tensor& t) {
    return convertDims(t.dims_, t.dimType_, Tensor::CAFFE);
}

}  // namespace rt

}  // namespace MNN
