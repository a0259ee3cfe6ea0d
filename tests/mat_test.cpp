#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "VTUtils/VTMat.h"

using namespace Vantrel;

TEST(VTMat, PaddedConstructorRoundsStepAndAligns) {
    VTMat m(2, 5, VT_Uint8C3, true);
    EXPECT_EQ(m.c, 3);
    // A row of 5 x 3 = 15 bytes is rounded up to 16, so two rows total 32. The owned block is 16
    // bytes larger than that, 48.
    EXPECT_EQ(m.step, 16);
    EXPECT_EQ(m.total(), 32);
    EXPECT_EQ(m.ownedBytes(), 48u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m.data) % 16, 0u);
    for (int i = 0; i < m.total(); ++i) EXPECT_EQ(m.data[i], 0);
    VTMat f(1, 5, VT_Float32C1, false);
    // Five floats are 20 bytes, rounded up to 32, which is 8 elements.
    EXPECT_EQ(f.step, 8);
    EXPECT_TRUE(f.empty());
    // Unlike the constructor, reset() packs the rows, so the same shape now has step 15.
    m.reset(2, 5, VT_Uint8C3, true);
    EXPECT_EQ(m.step, 15);
}

TEST(VTMat, ReleaseKeepsHeaderAndResetWithoutAllocKeepsData) {
    VTMat m(3, 4, VT_Uint8C1, true);
    unsigned char* old = m.data;
    m.reset(2, 2, VT_Uint8C4, false);
    EXPECT_EQ(m.data, old);
    EXPECT_EQ(m.c, 4);
    m.release();
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.h, 2);
    EXPECT_EQ(m.t, VT_Uint8C4);
}

TEST(VTMat, BorrowAndCopyOfCallerBuffer) {
    unsigned char pixels[6] = {1, 2, 3, 4, 5, 6};
    {
        VTMat borrowed(1, 2, VT_Uint8C3, pixels, false);
        EXPECT_EQ(borrowed.data, pixels);
        EXPECT_FALSE(borrowed.ownsData());
    }
    EXPECT_EQ(pixels[0], 1);  // never freed, never touched
    VTMat copied(1, 2, VT_Uint8C3, pixels, true);
    pixels[0] = 99;
    EXPECT_NE(copied.data, pixels);
    EXPECT_EQ(copied.data[0], 1);
    EXPECT_EQ(copied.ownedBytes(), 6u);
}

TEST(VTMat, CloneKeepsPaddingAndIgnoresEmptySource) {
    VTMat src(2, 5, VT_Uint8C3, true);
    for (int i = 0; i < src.total(); ++i) src.data[i] = (unsigned char)i;
    VTMat dst(1, 1, VT_Uint8C1, true);
    dst.data[0] = 42;
    VTMat empty;
    cloneVTMat(empty, dst);
    EXPECT_EQ(dst.data[0], 42);
    cloneVTMat(src, dst);
    EXPECT_EQ(dst.step, 16);
    // The 32 bytes span both padded rows, so the padding byte ending each row must be copied too.
    EXPECT_EQ(std::memcmp(dst.data, src.data, 32), 0);
}

TEST(VTMat, CastBetweenElementTypes) {
    VTMat u8(1, 2, VT_Uint8C3, true);
    for (int i = 0; i < 6; ++i) u8.data[i] = (unsigned char)(i * 40);
    VTMat f;
    cast<float>(u8, f);
    EXPECT_EQ(f.t, VT_Float32C3);
    EXPECT_EQ(f.step, 6);
    EXPECT_FLOAT_EQ(f.at<float>(0, 1)[2], 200.0f);

    VTMat fl(1, 5, VT_Float32C1, true);
    const float vals[5] = {-3.5f, 255.9f, 256.0f, 300.7f, 1e12f};
    std::memcpy(fl.data, vals, sizeof vals);
    VTMat back;
    cast<unsigned char>(fl, back);
    ASSERT_EQ(back.t, VT_Uint8C1);
    // Negative values give 0. The others lose their fraction and keep the low byte, so 300.7
    // becomes 300 - 256 = 44.
    EXPECT_EQ(back.data[0], 0);
    EXPECT_EQ(back.data[1], 255);
    EXPECT_EQ(back.data[2], 0);
    EXPECT_EQ(back.data[3], 44);
    EXPECT_EQ(back.data[4], 0);
}

TEST(VTMat, TypeTables) {
    struct Row {
        VTMatType t;
        int channels, elemSize;
        VDataType elem;
    } rows[] = {{VT_MatNone, 0, 0, VT_NoType},  {VT_Uint8C1, 1, 1, VT_Uint8},     {VT_Uint8C2, 0, 1, VT_Uint8},
                {VT_Uint8C4, 4, 1, VT_Uint8},   {VT_Float32C0, 0, 4, VT_Float32}, {VT_Float32C3, 3, 4, VT_Float32},
                {(VTMatType)12, 0, 4, VT_Int}};
    for (const auto& r : rows) {
        EXPECT_EQ(VTMat::getChannelWithType(r.t), r.channels) << r.t;
        EXPECT_EQ(VTMat::elemSizeOf(r.t), r.elemSize) << r.t;
        EXPECT_EQ(VTMat::elemTypeOf(r.t), r.elem) << r.t;
    }
    EXPECT_EQ(VTMat::getType(3, 1), VT_Uint8C3);
    EXPECT_EQ(VTMat::getType(4, 4), VT_Float32C4);
    VTMat two;
    // The table gives this type 0 channels, so there is nothing to store even though allocation is
    // requested.
    two.reset(4, 4, VT_Uint8C2, true);
    EXPECT_TRUE(two.empty());
    // Codes above the table are rejected: no storage, always empty.
    VTMat beyond(2, 2, 4, 8, (VTMatType)12, true);
    EXPECT_TRUE(beyond.empty());
    EXPECT_EQ(beyond.allocate(), -1);
}

// Headers whose payload the platform cannot count get no storage and a failed
// allocation, never a buffer of the wrapped size. On a 32-bit target 32768 x
// 32769 floats are 2^32 + 524288 bytes, which size_t would wrap to 512 KiB.
TEST(VTMat, PayloadsBeyondTheAddressSpaceAreRefused) {
    const bool wide = sizeof(void*) == 8;
    const struct {
        int h, w;
        VTMatType t;
        unsigned long long bytes;  // payloadBytes(), 0 for none
    } cases[] = {
        {2, 5, VT_Uint8C3, 32},
        {32768, 32768, VT_Uint8C1, 1ull << 30},
        {32768, 32769, VT_Float32C1, wide ? 32768ull * 32772 * 4 : 0},  // step rounds to 32772
        {16384, 32768, VT_Float32C1, wide ? 1ull << 31 : 0},            // 2 GB: above a 32-bit ptrdiff_t
        {65536, 65536, VT_Uint8C1, 0},                                  // h * step does not fit an int
    };
    for (const auto& c : cases) {
        VTMat m(c.h, c.w, c.t, false);
        EXPECT_EQ(m.payloadBytes(), (size_t)c.bytes) << c.h << "x" << c.w;
        // Allocating what cannot be counted fails at once; what can be is only
        // tried where it is small.
        if (c.bytes == 0) {
            EXPECT_EQ(m.allocate(), -1) << c.h << "x" << c.w;
            EXPECT_TRUE(m.empty());
            EXPECT_EQ(m.ownedBytes(), 0u);
            unsigned char byte = 0;
            EXPECT_EQ(m.allocate(&byte), -1) << c.h << "x" << c.w;
            EXPECT_TRUE(m.empty());
        } else if (c.bytes < 4096) {
            EXPECT_EQ(m.allocate(), 0);
            EXPECT_EQ(m.ownedBytes(), (size_t)c.bytes + 16);
        }
    }
    // A borrowed frame whose element count does not fit an int counts none
    // and is empty, so the toolkit refuses it (46341 x 46341 wrapped to a
    // negative count, 65536 x 65536 to 0).
    unsigned char pixel = 0;
    for (int side : {46341, 65536}) {
        VTMat frame(side, side, VT_Uint8C1, &pixel, false);
        EXPECT_EQ(frame.total(), 0) << side;
        EXPECT_TRUE(frame.empty()) << side;
    }
}
