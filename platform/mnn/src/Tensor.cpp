#include "MNN/Tensor.hpp"

#include <opencv2/core.hpp>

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

// Copies between a channel-plane and an interleaved 4-D tensor, one pass
// over the pixels (the channel count known at compile time where it is small).
template <typename T, int C>
void transposeFixed(const T* __restrict s, T* __restrict d, int hw, bool toInterleaved) {
    if (toInterleaved) {
        for (int i = 0; i < hw; ++i)
            for (int ch = 0; ch < C; ++ch) d[(size_t)i * C + ch] = s[(size_t)ch * hw + i];
    } else {
        for (int i = 0; i < hw; ++i)
            for (int ch = 0; ch < C; ++ch) d[(size_t)ch * hw + i] = s[(size_t)i * C + ch];
    }
}

// OpenCV's split / merge (vectorised) for 1- and 4-byte elements of 2 to 4
// channels; they only move bits, so any element type of that size goes.
template <typename T>
bool splitMerge(const T* s, T* d, int c, int hw, bool toInterleaved) {
    if ((sizeof(T) != 1 && sizeof(T) != 4) || c < 2 || c > 4) return false;
    const int depth = sizeof(T) == 1 ? CV_8U : CV_32S;
    cv::Mat planes[4];
    if (toInterleaved) {
        for (int ch = 0; ch < c; ++ch) planes[ch] = cv::Mat(1, hw, depth, const_cast<T*>(s) + (size_t)ch * hw);
        cv::Mat out(1, hw, CV_MAKETYPE(depth, c), d);
        cv::merge(planes, (size_t)c, out);
        return out.data == reinterpret_cast<uchar*>(d);
    }
    for (int ch = 0; ch < c; ++ch) planes[ch] = cv::Mat(1, hw, depth, d + (size_t)ch * hw);
    cv::split(cv::Mat(1, hw, CV_MAKETYPE(depth, c), const_cast<T*>(s)), planes);
    for (int ch = 0; ch < c; ++ch)
        if (planes[ch].data != reinterpret_cast<uchar*>(d + (size_t)ch * hw)) return false;
    return true;
}

template <typename T>
void transpose4(const T* src, T* dst, int n, int c, int hw, bool toInterleaved) {
    for (int b = 0; b < n; ++b) {
        const T* s = src + (size_t)b * c * hw;
        T* d = dst + (size_t)b * c * hw;
        if (splitMerge(s, d, c, hw, toInterleaved)) continue;
        switch (c) {
            case 1: std::memcpy(d, s, (size_t)hw * sizeof(T)); continue;
            case 2: transposeFixed<T, 2>(s, d, hw, toInterleaved); continue;
            case 3: transposeFixed<T, 3>(s, d, hw, toInterleaved); continue;
            case 4: transposeFixed<T, 4>(s, d, hw, toInterleaved); continue;
            default: break;
        }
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
    if (bytes != t.size() || !t.owned_) {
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

void TensorAccess::show(Tensor& t, void* data, const std::vector<int>& dims, ElementType type) {
    bool ok = true;
    const size_t count = countOf(dims, type.bytes(), ok);
    t.owned_.reset();
    t.host_ = static_cast<uint8_t*>(data);
    t.type_ = type;
    t.dims_ = dims;
    t.count_ = ok ? count : 0;
    t.capacity_ = t.count_ * (size_t)type.bytes();
}

bool TensorAccess::detach(Tensor& t) {
    if (!t.host_ || t.owned_) return true;
    const size_t bytes = t.size();
    std::unique_ptr<uint8_t[]> mem(new (std::nothrow) uint8_t[bytes ? bytes : 1]);
    if (!mem) return false;
    std::memcpy(mem.get(), t.host_, bytes);
    t.owned_ = std::move(mem);
    t.host_ = t.owned_.get();
    t.capacity_ = bytes;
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
