// Frame intake conversions without the JVM: size and length checks, raw
// formats, RGB565 expansion.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "../src/main/native/VTBusiness/VTFrameIntake.h"

using namespace Vantrel;

namespace {

// Repeatable filler. The i >> 3 term keeps the pattern from repeating every 256 bytes, so data
// taken from a wrong offset is likelier to differ. With seed 3, byte 0 is 51 and byte 8 is (1048 +
// 51 + 1) & 0xFF = 76.
std::vector<unsigned char> bytes(size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (unsigned char)((i * 131 + seed * 17 + (i >> 3)) & 0xFF);
    return v;
}

// Takes the row first, then the column. The result has as many values as the image has channels,
// so comparing it with a three-value vector also checks the channel count.
std::vector<unsigned char> pixel(const VTMat& m, int r, int x) {
    const unsigned char* p = m.at<unsigned char>(r, x);
    return std::vector<unsigned char>(p, p + m.c);
}

}  // namespace

// The limit is on the product, not on a side: 16777216 x 1 passes just as 4096 x 4096 does, and
// one pixel more gives -13. The signs have to be tested before the product, because -5000 x -5000
// multiplies to a positive 25000000 and must still give -14. 65536 x 65536 would wrap to 0 in 32
// bits and look small.
TEST(JniIntake, GeometryIsCheckedFirst) {
    const struct {
        int w, h, code;
    } cases[] = {
        {4, 4, 0},          {0, 4, -14},          {4, 0, -14},          {-1, 4, -14}, {-5000, -5000, -14},
        {4096, 4096, 0},    {4097, 4096, -13},    {16777216, 1, 0},     {16777217, 1, -13},
        {65536, 65536, -13}, // the product does not fit 32 bits
    };
    for (const auto& c : cases) EXPECT_EQ(checkRawGeometry(c.w, c.h), c.code) << c.w << "x" << c.h;
    // No array is looked at for these.
    VTMat image;
    // The null pointer and zero length would be errors of their own; getting the size codes back
    // shows that the geometry is judged before them.
    EXPECT_EQ(convertRawFrame(nullptr, 0, 4097, 4097, VT_RawGray, image), -13);
    EXPECT_EQ(convertRawFrame(nullptr, 0, 0, 4, VT_RawGray, image), -14);
}

// Only the numbers are passed, so large lengths need no memory. For the 4:2:0 formats each chroma
// side is rounded up: 5 x 3 needs 15 luma bytes plus 2 * (3 * 2) chroma bytes, 27 in all, where
// 1.5 bytes per pixel would give only 23. A longer buffer than needed is accepted.
TEST(JniIntake, LengthChecks) {
    const struct {
        const char* what;
        int64_t length;
        int w, h, format;
        bool ok;
    } cases[] = {
        {"NV21 640x480 exact", 460800, 640, 480, VT_RawNV21, true},
        {"NV21 640x480 one short", 460799, 640, 480, VT_RawNV21, false},
        {"I420 odd: rounded-up chroma", 27, 5, 3, VT_RawI420, true},
        {"I420 odd at 1.5 bytes per pixel", 23, 5, 3, VT_RawI420, false},
        {"NV21 1x1 needs one chroma pair", 3, 1, 1, VT_RawNV21, true},
        {"NV21 1x1 at 1.5 bytes", 2, 1, 1, VT_RawNV21, false},
        {"RGB565", 2 * 12, 4, 3, VT_RawRGB565, true},
        {"RGB565 short", 2 * 12 - 1, 4, 3, VT_RawRGB565, false},
        {"RGBA", 4 * 12, 4, 3, VT_RawRGBA, true},
        {"gray longer than needed", 100, 4, 3, VT_RawGray, true},
        // 3 x 16777215 = 50331645 rounds down to 50331644 in single precision.
        {"rounded down in float", 50331644, 16777215, 1, VT_RawRGB, false},
        {"exact large RGB", 50331645, 16777215, 1, VT_RawRGB, true},
        {"unknown format", 1000, 4, 3, 0, false},
        {"unknown format above", 1000, 4, 3, 7, false},
    };
    for (const auto& c : cases) EXPECT_EQ(rawLengthSufficient(c.length, c.w, c.h, c.format), c.ok) << c.what;
}

TEST(JniIntake, RawFormatsGiveOwnedPackedImages) {
    const int w = 6, h = 4;
    const struct {
        int format;
        VTMatType type;
        int channels;
    } cases[] = {
        {VT_RawGray, VT_Uint8C3, 3}, {VT_RawRGB, VT_Uint8C3, 3},  {VT_RawRGBA, VT_Uint8C4, 4},
        {VT_RawRGB565, VT_Uint8C3, 3}, {VT_RawI420, VT_Uint8C3, 3}, {VT_RawNV21, VT_Uint8C3, 3},
    };
    for (const auto& c : cases) {
        // The source has exactly the required length, and the format doubles as the seed so that
        // each format gets different bytes.
        std::vector<unsigned char> src = bytes((size_t)rawBytesNeeded(w, h, c.format), (unsigned)c.format);
        VTMat image;
        ASSERT_EQ(convertRawFrame(src.data(), (int64_t)src.size(), w, h, c.format, image), 0) << c.format;
        EXPECT_EQ(image.t, c.type) << c.format;
        EXPECT_EQ(image.c, c.channels) << c.format;
        EXPECT_EQ(image.h, h);
        EXPECT_EQ(image.w, w);
        // Rows must follow each other without padding: 18 bytes for six three-channel pixels, 24
        // for RGBA.
        EXPECT_EQ(image.step, w * c.channels) << c.format;
        EXPECT_TRUE(image.ownsData()) << c.format;
        // Checked apart from the ownership flag: the pixels must not start inside the source
        // buffer, so that the image does not depend on the caller keeping it.
        EXPECT_TRUE(image.data < src.data() || image.data >= src.data() + src.size()) << c.format;
    }
}

TEST(JniIntake, GrayAndColourContent) {
    const unsigned char gray[6] = {0, 1, 127, 128, 254, 255};
    VTMat g;
    ASSERT_EQ(convertRawFrame(gray, 6, 3, 2, VT_RawGray, g), 0);
    // Index 4 is row 1, column 1, and its level 254 must appear in all three channels.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(pixel(g, i / 3, i % 3), std::vector<unsigned char>(3, gray[i])) << i;

    const unsigned char rgba[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    VTMat c4;
    ASSERT_EQ(convertRawFrame(rgba, 8, 2, 1, VT_RawRGBA, c4), 0);
    // Four-channel input passes through byte for byte, with neither the channel order nor the
    // alpha changed.
    EXPECT_EQ(std::memcmp(c4.data, rgba, 8), 0);
}

// The fields are only shifted up, so full red or blue is 31 << 3 = 248 and full green is 63 << 2 =
// 252, not 255. 0x8410 holds 16, 32 and 16, which all become 128.
TEST(JniIntake, Rgb565WithoutLowBitReplication) {
    const struct {
        uint16_t v;
        unsigned char r, g, b;
    } cases[] = {
        {0xFFFF, 248, 252, 248}, {0xF800, 248, 0, 0}, {0x07E0, 0, 252, 0},
        {0x001F, 0, 0, 248},     {0x0000, 0, 0, 0},   {0x8410, 128, 128, 128},
    };
    const int n = (int)(sizeof cases / sizeof cases[0]);
    std::vector<uint16_t> raw;
    for (const auto& c : cases) raw.push_back(c.v);
    VTMat image;
    ASSERT_EQ(convertRawFrame(reinterpret_cast<const unsigned char*>(raw.data()), 2 * n, n, 1, VT_RawRGB565, image), 0);
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(pixel(image, 0, i), (std::vector<unsigned char>{cases[i].r, cases[i].g, cases[i].b})) << std::hex
                                                                                                       << cases[i].v;
}

TEST(JniIntake, Rgb565RowsFollowTheirStride) {
    // Two rows of two pixels, rows 6 bytes apart (2 bytes of padding).
    const uint16_t rows[6] = {0xF800, 0x07E0, 0xFFFF, 0x001F, 0xF800, 0xFFFF};
    // The third word of each row is padding, so row 1 starts at rows[3]. A reader that assumed
    // packed rows would take the padding 0xFFFF as its first pixel and give {248, 252, 248}
    // instead of {0, 0, 248}.
    VTMat image;
    ASSERT_EQ(convertRGB565(reinterpret_cast<const unsigned char*>(rows), 2, 2, 6, image), 0);
    EXPECT_EQ(pixel(image, 0, 0), (std::vector<unsigned char>{248, 0, 0}));
    EXPECT_EQ(pixel(image, 0, 1), (std::vector<unsigned char>{0, 252, 0}));
    EXPECT_EQ(pixel(image, 1, 0), (std::vector<unsigned char>{0, 0, 248}));
    EXPECT_EQ(pixel(image, 1, 1), (std::vector<unsigned char>{248, 0, 0}));
}

TEST(JniIntake, YuvLevelsAndOddSizes) {
    // Y = 16 is black, Y = 235 gives 254 with neutral chroma.
    for (int format : {VT_RawI420, VT_RawNV21}) {
        // Filling everything with 128 makes the chroma neutral whatever the plane order, so one
        // buffer recipe serves both layouts. The loop then overwrites just the eight luma bytes,
        // the first row dark and the second bright.
        std::vector<unsigned char> src((size_t)rawBytesNeeded(4, 2, format), 128);
        for (int i = 0; i < 8; ++i) src[i] = i < 4 ? 16 : 235;
        VTMat image;
        ASSERT_EQ(convertRawFrame(src.data(), (int64_t)src.size(), 4, 2, format, image), 0);
        EXPECT_EQ(pixel(image, 0, 3), std::vector<unsigned char>(3, 0)) << format;
        EXPECT_EQ(pixel(image, 1, 0), std::vector<unsigned char>(3, 254)) << format;
    }
    // Odd sizes read exactly the bytes the length check asked for (an
    // exact-size buffer: a read past it shows under ASan).
    for (int format : {VT_RawI420, VT_RawNV21}) {
        for (int w : {1, 3, 5}) {
            for (int h : {1, 3}) {
                std::vector<unsigned char> src = bytes((size_t)rawBytesNeeded(w, h, format), 3);
                // A separate array is used because a vector may reserve more than its size, which
                // could hide a read past the end.
                std::unique_ptr<unsigned char[]> exact(new unsigned char[src.size()]);
                std::memcpy(exact.get(), src.data(), src.size());
                VTMat image;
                EXPECT_EQ(convertRawFrame(exact.get(), (int64_t)src.size(), w, h, format, image), 0) << w << "x" << h;
                // One byte less is refused with -14, the same code as for a side that is not
                // positive.
                EXPECT_EQ(convertRawFrame(exact.get(), (int64_t)src.size() - 1, w, h, format, image), -14);
            }
        }
    }
}
