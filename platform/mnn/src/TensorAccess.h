// Runtime-internal access to tensor storage: session tensors are resized in
// place, and session inputs keep their memory in a pool owned by the
// interpreter, so a view taken before a resize never points at freed memory
// while the interpreter lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "MNN/Tensor.hpp"

namespace MNN {
namespace rt {

// Largest tensor the runtime allocates.
constexpr size_t kMaxTensorBytes = size_t(1) << 30;
// Largest session input: far above any image model's input, low enough that a
// damaged size in a model file cannot make the network ask for a huge block.
constexpr size_t kMaxInputBytes = size_t(1) << 28;

struct BufferPool {
    struct Buffer {
        std::unique_ptr<uint8_t[]> data;
        size_t capacity = 0;
    };
    // The smallest free buffer of at least `bytes`, or a new zeroed one.
    Buffer take(size_t bytes);
    void give(Buffer b);

private:
    std::mutex mutex_;
    std::vector<Buffer> free_;
};

struct TensorAccess {
    // Element count of `dims`, or 0 with ok=false when a dimension is not
    // positive or the tensor would exceed kMaxTensorBytes.
    static size_t countOf(const std::vector<int>& dims, int elemBytes, bool& ok);
    // Gives the tensor new dimensions and type; its memory is reallocated
    // (zeroed) when the size changes or the tensor showed memory it does not
    // own. False when allocation fails.
    static bool reshape(Tensor& t, const std::vector<int>& dims, ElementType type);
    // As reshape, keeping memory in `pool`: the buffer grows (at least
    // doubling) but never shrinks, and a replaced buffer goes back to the pool.
    static bool reshapePooled(Tensor& t, const std::vector<int>& dims, BufferPool& pool);
    // Makes the tensor show `data` (the runner's own memory, which stays the
    // runner's) under new dimensions and type; its own memory is freed.
    static void show(Tensor& t, void* data, const std::vector<int>& dims, ElementType type);
    // A tensor that shows memory it does not own takes a copy of it (same
    // dimensions and type); others are left as they are. False when
    // allocation fails (the tensor then still shows the memory).
    static bool detach(Tensor& t);
    // Returns the tensor's memory to the pool (the tensor then holds none).
    static void release(Tensor& t, BufferPool& pool);
    // dims in the channel-plane order for a 4-D tensor, as stored otherwise.
    static std::vector<int> logicalDims(const Tensor& t);
};

}  // namespace rt
}  // namespace MNN
