// The executor's buffers: small blocks from the heap, large ones mapped;
// both zero-filled, and growing keeps what was written.
#include <gtest/gtest.h>

#include <cstring>

#include "vtgraph/common.h"

namespace {

TEST(AlignedBuffer, ZeroFilledAlignedAndGrowingKeepsTheContent) {
    for (size_t bytes : {size_t(1000), size_t(5) << 20}) {
        SCOPED_TRACE(bytes);
        vtgraph::AlignedBuffer b;
        ASSERT_TRUE(b.allocate(bytes));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % vtgraph::kBufferAlign, 0u);
        for (size_t i = 0; i < bytes + vtgraph::kBufferSlack; i += 4093) ASSERT_EQ(b.data()[i], 0) << i;
        for (size_t i = 0; i < bytes; ++i) b.data()[i] = (uint8_t)(i * 7 + 1);
        const size_t bigger = bytes * 3 + 123;
        ASSERT_TRUE(b.grow(bigger));
        EXPECT_GE(b.size(), bigger);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % vtgraph::kBufferAlign, 0u);
        size_t bad = 0;
        for (size_t i = 0; i < bytes; ++i) bad += b.data()[i] != (uint8_t)(i * 7 + 1);
        EXPECT_EQ(bad, 0u);
        // The new part is zero and there to write.
        for (size_t i = bytes; i < bigger; i += 4093) ASSERT_EQ(b.data()[i], 0) << i;
        std::memset(b.data() + bytes, 0x5a, bigger - bytes);
        vtgraph::AlignedBuffer moved(std::move(b));
        EXPECT_EQ(b.data(), nullptr);
        EXPECT_EQ(moved.data()[bigger - 1], 0x5a);
    }
    vtgraph::AlignedBuffer over;
    EXPECT_FALSE(over.allocate(vtgraph::kMaxTotalBytes + 1));
}

}  // namespace
