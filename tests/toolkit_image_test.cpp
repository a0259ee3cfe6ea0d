// Image operations: colour conversions, crop, warp and the bilinear resizers,
// checked against fixed examples and against the pixel-by-pixel reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "VTUtils/VTImageProc.h"
#include "TestSupport.h"
#include "toolkit_reference.h"

using namespace Vantrel;

namespace {

using vttest::stdoutOf;

// Packed 8-bit image from explicit bytes.
void fill(VTMat& m, int h, int w, VTMatType t, const std::vector<unsigned char>& bytes) {
    // reset packs the rows here, so the flat byte list maps directly onto the pixels. The size
    // check comes first to keep the copy within both buffers.
    m.reset(h, w, t, true);
    ASSERT_EQ((size_t)m.total(), bytes.size());
    std::memcpy(m.data, bytes.data(), bytes.size());
}

// Compares the content (not the row padding) of two images of equal shape.
::testing::AssertionResult samePixels(const VTMat& a, const VTMat& b) {
    // The type is part of the shape. Without this check, a byte image and a float image of equal
    // size would be read with the wrong element type below.
    if (a.h != b.h || a.w != b.w || a.c != b.c || a.t != b.t)
        return ::testing::AssertionFailure() << "shape " << a.h << "x" << a.w << "x" << a.c << " t" << a.t << " vs "
                                             << b.h << "x" << b.w << "x" << b.c << " t" << b.t;
    for (int r = 0; r < a.h; ++r)
        for (int x = 0; x < a.w * a.c; ++x) {
            // Floats are compared by their bits, so a NaN equals the same NaN while 0.0 and -0.0
            // differ. Agreement with the reference therefore means identical results, not close
            // ones.
            bool eq = a.elemType == VT_Float32
                          ? std::memcmp(a.getRow<float>(r) + x, b.getRow<float>(r) + x, sizeof(float)) == 0
                          : a.getRow<unsigned char>(r)[x] == b.getRow<unsigned char>(r)[x];
            if (!eq) {
                ::testing::AssertionResult f = ::testing::AssertionFailure();
                // Only the first difference is reported. The element index counts channels, so
                // element 7 of a three-channel row is channel 1 of pixel 2.
                f << "differs at row " << r << " element " << x << ": ";
                if (a.elemType == VT_Float32)
                    f << a.getRow<float>(r)[x] << " vs " << b.getRow<float>(r)[x];
                else
                    f << (int)a.getRow<unsigned char>(r)[x] << " vs " << (int)b.getRow<unsigned char>(r)[x];
                return f;
            }
        }
    return ::testing::AssertionSuccess();
}

}  // namespace

// ---------------------------------------------------------------------------
// crop

struct CropCase {
    // The name becomes the end of the test name, so it must be unique and use letters, digits and
    // underscores.
    const char* name;
    // The top left corner in source coordinates, which may be negative, followed by the size of
    // the result.
    int x, y, w, h;
};

class CropRect : public ::testing::TestWithParam<CropCase> {};

TEST_P(CropRect, CopiesOverlapAndFillsOutsideWith114) {
    const CropCase& cc = GetParam();
    std::mt19937 rng(7);
    VTMat src;
    // The source has 9 rows and 11 columns, and its padded rows would expose a crop that confuses
    // the width with the step.
    vtref::randomImage(rng, src, 9, 11, VT_Uint8C3, 5);  // padded rows
    VTMat dst;
    ASSERT_EQ(crop(src, dst, cc.x, cc.y, cc.w, cc.h), 0);
    ASSERT_EQ(dst.h, cc.h);
    ASSERT_EQ(dst.w, cc.w);
    // The result is packed even though the source rows are padded.
    ASSERT_EQ(dst.step, cc.w * 3);
    ASSERT_EQ(dst.t, VT_Uint8C3);
    for (int r = 0; r < cc.h; ++r)
        for (int x = 0; x < cc.w; ++x)
            for (int k = 0; k < 3; ++k) {
                // Each destination pixel is mapped back to its source position. For
                // "left_top_out", pixel (0, 0) maps to row -2, column -3 and must be 114, while
                // row 2, column 3 maps to source pixel (0, 0).
                int sr = cc.y + r, sx = cc.x + x;
                bool in = sr >= 0 && sr < src.h && sx >= 0 && sx < src.w;
                int want = in ? *src.at<unsigned char>(sr, sx, k) : 114;
                ASSERT_EQ(*dst.at<unsigned char>(r, x, k), want) << cc.name << " at " << r << "," << x << "," << k;
            }
}

// "around" leaves a border of two pixels on each side of the 11 x 9 source, "fully_outside" has no
// overlap, and "single_pixel" takes the last pixel of the last row.
INSTANTIATE_TEST_SUITE_P(Toolkit, CropRect,
                         ::testing::Values(CropCase{"inside", 2, 3, 5, 4}, CropCase{"whole", 0, 0, 11, 9},
                                           CropCase{"left_top_out", -3, -2, 6, 5},
                                           CropCase{"right_bottom_out", 8, 6, 6, 7},
                                           CropCase{"around", -2, -2, 15, 13}, CropCase{"fully_outside", 20, 20, 3, 3},
                                           CropCase{"single_pixel", 10, 8, 1, 1}),
                         [](const ::testing::TestParamInfo<CropCase>& i) { return std::string(i.param.name); });

// The destination holds a marker byte and its pointer is remembered, so both a reallocation and a
// write by a refused crop would be noticed.
TEST(ToolkitCrop, RefusesFloatEmptyAndNegativeRectangleLeavingDstAlone) {
    VTMat f(4, 4, VT_Float32C1, true);
    VTMat dst(2, 2, VT_Uint8C1, true);
    dst.data[0] = 9;
    unsigned char* before = dst.data;
    VTMat none;
    VTMat g(4, 4, VT_Uint8C1, true);
    EXPECT_EQ(crop(f, dst, 0, 0, 2, 2), -1);
    EXPECT_EQ(crop(none, dst, 0, 0, 2, 2), -1);
    // One negative side is enough for a refusal; zero sides are accepted, as the next test shows.
    EXPECT_EQ(crop(g, dst, 0, 0, 2, -1), -1);
    EXPECT_EQ(crop(g, dst, 0, 0, -1, 2), -1);
    EXPECT_EQ(dst.data, before);
    EXPECT_EQ(dst.data[0], 9);
}

TEST(ToolkitCrop, ZeroWidthOrHeightGivesAnEmptyImageOfThatSize) {
    VTMat g(4, 5, VT_Uint8C3, true);
    // The pairs are width, then height.
    for (auto wh : {std::make_pair(0, 2), std::make_pair(3, 0), std::make_pair(0, 0)}) {
        const int w = wh.first, h = wh.second;
        VTMat dst(2, 2, VT_Uint8C1, true);  // storage of an earlier image is released
        ASSERT_EQ(crop(g, dst, 1, 1, w, h), 0) << w << "x" << h;
        EXPECT_EQ(dst.h, h);
        EXPECT_EQ(dst.w, w);
        // The header describes the requested shape even though there is no storage behind it:
        // width 3 gives step 9.
        EXPECT_EQ(dst.step, w * 3);
        EXPECT_EQ(dst.t, VT_Uint8C3);
        EXPECT_TRUE(dst.empty());
        EXPECT_EQ(dst.ownedBytes(), 0u);
    }
    // Outside the source as well, and into itself.
    VTMat dst;
    // With no pixels to copy, the position of the rectangle does not matter.
    EXPECT_EQ(crop(g, dst, -9, 40, 0, 6), 0);
    EXPECT_EQ(dst.h, 6);
    EXPECT_EQ(dst.w, 0);
    // The image gives up its own pixels here and keeps just the header of a 0 x 4 image.
    ASSERT_EQ(crop(g, g, 0, 0, 0, 4), 0);
    EXPECT_EQ(g.h, 4);
    EXPECT_EQ(g.w, 0);
    EXPECT_TRUE(g.empty());
}

TEST(ToolkitCrop, IntoItself) {
    VTMat m;
    fill(m, 2, 3, VT_Uint8C1, {1, 2, 3, 4, 5, 6});
    // Columns 1 to 3 are requested from a three-column image, so the last one lies outside and
    // becomes 114. The source bytes must be read before the new image replaces them.
    ASSERT_EQ(crop(m, m, 1, 0, 3, 2), 0);
    ASSERT_EQ(m.w, 3);
    const unsigned char want[] = {2, 3, 114, 5, 6, 114};
    EXPECT_EQ(std::memcmp(m.data, want, 6), 0);
}

// ---------------------------------------------------------------------------
// gray2RGB, rgb2Gray, bgra2rgba

TEST(ToolkitColour, Gray2RGBTriplicatesInPlace) {
    VTMat m(2, 3, VT_Uint8C1, true);  // step 16
    for (int r = 0; r < 2; ++r)
        for (int x = 0; x < 3; ++x) m.getRow<unsigned char>(r)[x] = (unsigned char)(10 * r + x);
    // The matrix must take new storage for this, as three channels need three times the bytes. The
    // padding grows along with it, from step 16 to 48.
    ASSERT_EQ(gray2RGB(m), 0);
    EXPECT_EQ(m.t, VT_Uint8C3);
    EXPECT_EQ(m.c, 3);
    EXPECT_EQ(m.step, 48);
    // The replacement storage must keep the 16-byte alignment.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m.data) % 16, 0u);
    for (int r = 0; r < 2; ++r)
        for (int x = 0; x < 3; ++x)
            for (int k = 0; k < 3; ++k) EXPECT_EQ(*m.at<unsigned char>(r, x, k), 10 * r + x);
}

TEST(ToolkitColour, Gray2RGBRejects) {
    VTMat none;
    VTMat rgb(2, 2, VT_Uint8C3, true);
    int rc = 0;
    // An empty image returns -1 and a wrong channel count returns -2, each with its own message.
    EXPECT_EQ(stdoutOf([&] { rc = gray2RGB(none); }), "The input gray VTMat is empty! \n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(stdoutOf([&] { rc = gray2RGB(rgb); }), "The channel (3) of gray image error!\n");
    EXPECT_EQ(rc, -2);
}

struct GrayCase {
    // The fourth value is stored only for four-channel sources.
    unsigned char r, g, b, a;
    int want;
};

// Results are cut off, not rounded. Three ones give 1 because the weights add up to one; without
// red the sum is about 0.7 and gives 0.
TEST(ToolkitColour, Rgb2GrayWeights) {
    const GrayCase cases[] = {{255, 255, 255, 0, 255}, {255, 0, 0, 0, 76},  {0, 255, 0, 0, 149},
                              {0, 0, 255, 0, 28},      {0, 0, 0, 255, 0},   {100, 150, 200, 7, 140},
                              {1, 1, 1, 0, 1},         {0, 1, 1, 0, 0}};
    for (const GrayCase& gc : cases) {
        // The same result is expected from both layouts, so the fourth channel must have no
        // influence: (0, 0, 0, 255) stays 0.
        for (VTMatType t : {VT_Uint8C3, VT_Uint8C4}) {
            VTMat src(1, 1, t, true), dst;
            unsigned char* p = src.data;
            p[0] = gc.r;
            p[1] = gc.g;
            p[2] = gc.b;
            if (t == VT_Uint8C4) p[3] = gc.a;
            ASSERT_EQ(rgb2Gray(src, dst), 0);
            ASSERT_EQ(dst.t, VT_Uint8C1);
            EXPECT_EQ(dst.data[0], gc.want) << (int)gc.r << "," << (int)gc.g << "," << (int)gc.b << " t" << t;
        }
    }
}

TEST(ToolkitColour, Rgb2GrayCloneEmptyAndUnsupported) {
    VTMat gray(3, 5, VT_Uint8C1, true), dst;
    for (int i = 0; i < gray.total(); ++i) gray.data[i] = (unsigned char)i;
    // A gray input is cloned with its step and padding, which is why the comparison can cover the
    // whole storage at once.
    ASSERT_EQ(rgb2Gray(gray, dst), 0);
    EXPECT_EQ(dst.step, gray.step);
    EXPECT_EQ(std::memcmp(dst.data, gray.data, gray.total()), 0);

    VTMat none;
    int rc = 0;
    EXPECT_EQ(stdoutOf([&] { rc = rgb2Gray(none, dst); }), "Passed cvt rgb2gray: rgbMat is empty. \n");
    EXPECT_EQ(rc, -1);

    VTMat f(2, 3, VT_Float32C3, true), out;
    // The source has a suitable channel count but holds floats. The message names the channels, so
    // the return code -3 is the better sign of this case.
    EXPECT_EQ(stdoutOf([&] { rc = rgb2Gray(f, out); }), "The channel (3) of rgb image error!\n");
    EXPECT_EQ(rc, -3);
    EXPECT_EQ(out.t, VT_Uint8C1);  // reset before the type was refused
    EXPECT_EQ(out.h, 2);
}

TEST(ToolkitColour, Bgra2RgbaInPlaceBytesAndFloats) {
    VTMat m;
    fill(m, 1, 2, VT_Uint8C4, {1, 2, 3, 4, 5, 6, 7, 8});
    // Success is reported as 1 here, unlike the 0 of the other conversions. Channels 0 and 2
    // change places and the fourth stays.
    EXPECT_EQ(bgra2rgba(m), 1);
    const unsigned char want4[] = {3, 2, 1, 4, 7, 6, 5, 8};
    EXPECT_EQ(std::memcmp(m.data, want4, 8), 0);

    VTMat f(1, 2, VT_Float32C3, true);
    // This pointer is used again after the call, so the test also requires that the swap keeps the
    // storage.
    float* p = reinterpret_cast<float*>(f.data);
    for (int i = 0; i < 6; ++i) p[i] = 0.5f + i;
    EXPECT_EQ(bgra2rgba(f), 1);
    const float wantF[] = {2.5f, 1.5f, 0.5f, 5.5f, 4.5f, 3.5f};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i], wantF[i]);
}

TEST(ToolkitColour, Bgra2RgbaTwoMatrices) {
    VTMat src(2, 3, VT_Uint8C3, true);  // padded rows: step 16
    // Every byte gets a value, the padding included, so that the copied padding can be checked
    // further down.
    for (int i = 0; i < src.total(); ++i) src.data[i] = (unsigned char)(i + 1);
    VTMat dst;
    ASSERT_EQ(bgra2rgba(src, dst), 1);
    // The empty destination takes over the layout of the source.
    EXPECT_EQ(dst.step, src.step);
    for (int r = 0; r < 2; ++r)
        for (int x = 0; x < 3; ++x) {
            EXPECT_EQ(*dst.at<unsigned char>(r, x, 0), *src.at<unsigned char>(r, x, 2));
            EXPECT_EQ(*dst.at<unsigned char>(r, x, 1), *src.at<unsigned char>(r, x, 1));
            EXPECT_EQ(*dst.at<unsigned char>(r, x, 2), *src.at<unsigned char>(r, x, 0));
        }
    EXPECT_EQ(dst.getRow<unsigned char>(0)[15], src.getRow<unsigned char>(0)[15]);  // padding copied

    VTMat other(2, 3, VT_Uint8C4, true);
    int rc = 0;
    // A destination that already has a shape is not reallocated: three channels into four is
    // refused.
    EXPECT_EQ(stdoutOf([&] { rc = bgra2rgba(src, other); }),
              "The shape of input image not equals the shape of output image!\n");
    EXPECT_EQ(rc, -3);
    VTMat gray(2, 2, VT_Uint8C1, true), none;
    // A swap needs at least three channels.
    EXPECT_EQ(stdoutOf([&] { rc = bgra2rgba(gray, dst); }), "The channel (1) of input image error!\n");
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(stdoutOf([&] { rc = bgra2rgba(none); }), "The input VTMat is empty! \n");
    EXPECT_EQ(rc, -1);
}

// ---------------------------------------------------------------------------
// YUV

TEST(ToolkitYuv, I420FourByTwoSampling) {
    // 4x2: Y at 0..7, U at 8..9, V at 10..11.
    std::vector<unsigned char> f = {16, 235, 16, 235, 81, 145, 210, 100, 128, 90, 128, 200};
    std::vector<unsigned char> out(4 * 2 * 3);
    ASSERT_EQ(yuv420pToRGB888(f.data(), out.data(), 4, 2), 0);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 4; ++j) {
            unsigned char want[3];
            // One chroma sample covers two columns and two rows, so columns 0 and 1 use index 0
            // and columns 2 and 3 use index 1. Both rows share the single chroma row.
            vtref::yuvPixel(f[4 * i + j], f[8 + (j >> 1)], f[10 + (j >> 1)], want);
            for (int k = 0; k < 3; ++k) EXPECT_EQ(out[(4 * i + j) * 3 + k], want[k]) << i << "," << j << "," << k;
        }
    // Neutral chroma: black at Y = 16 and 1192 * 219 >> 10 = 254 at Y = 235.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(out[0 * 3 + k], 0);
        EXPECT_EQ(out[1 * 3 + k], 254);
    }
}

struct YuvValue {
    int Y, U, V;
    // The expected colour after clamping to 0..255.
    unsigned char r, g, b;
};

// Colours such as (128, 0, 0) drive channels below 0 and above 255, so they test the clamping at
// both ends. Luma below 16 counts as black.
TEST(ToolkitYuv, FormulaValues) {
    const YuvValue cases[] = {
        {16, 128, 128, 0, 0, 0},       {235, 128, 128, 254, 254, 254}, {0, 128, 128, 0, 0, 0},
        {255, 128, 128, 255, 255, 255}, {81, 90, 240, 254, 0, 0},       {145, 54, 34, 0, 255, 0},
        {41, 240, 110, 0, 0, 255},      {128, 0, 0, 0, 255, 0},         {128, 255, 255, 255, 0, 255},
    };
    for (const YuvValue& c : cases) {
        // 2x2 I420 frame with one chroma sample; all four pixels convert alike.
        std::vector<unsigned char> f = {(unsigned char)c.Y, (unsigned char)c.Y, (unsigned char)c.Y,
                                        (unsigned char)c.Y, (unsigned char)c.U, (unsigned char)c.V};
        std::vector<unsigned char> out(12);
        // All four pixels read the same Y, U and V, so a wrong index into the tiny frame shows as
        // a differing pixel.
        ASSERT_EQ(yuv420pToRGB888(f.data(), out.data(), 2, 2), 0);
        for (int p = 0; p < 4; ++p) {
            EXPECT_EQ(out[p * 3 + 0], c.r) << c.Y << "," << c.U << "," << c.V;
            EXPECT_EQ(out[p * 3 + 1], c.g) << c.Y << "," << c.U << "," << c.V;
            EXPECT_EQ(out[p * 3 + 2], c.b) << c.Y << "," << c.U << "," << c.V;
        }
    }
}

// Each pointer is checked before use, in the single-buffer form as well as in the plane form, and
// a width or height below 1 is refused.
TEST(ToolkitYuv, NullPointersAndEmptyFrames) {
    unsigned char buf[16] = {0};
    unsigned char out[16] = {0};
    EXPECT_EQ(yuv420pToRGB888(nullptr, out, 2, 2), -1);
    EXPECT_EQ(yuv420pToRGB888(buf, nullptr, 2, 2), -1);
    EXPECT_EQ(yuv420pToRGB888(buf, nullptr, buf, out, 2, 2, 2, 1), -1);
    EXPECT_EQ(yuv420spToRGB888(nullptr, out, 2, 2), -1);
    EXPECT_EQ(yuv420spToRGB888(buf, nullptr, out, 2, 2, 2, 2), -1);
    EXPECT_EQ(yuv420spToRGB888(buf, out, 0, 2), -1);
    EXPECT_EQ(yuv420pToRGB888(buf, out, 2, -1), -1);
}

// Frames whose buffer has exactly the bytes of the format: with odd sizes the
// chroma planes are rounded up, and nothing past the buffer may be read.
class YuvSizes : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(YuvSizes, SingleBufferFormsMatchReference) {
    const int w = GetParam().first, h = GetParam().second;
    // A 5 x 3 frame has 3 x 2 chroma samples per plane, so it takes 15 + 2 * 6 = 27 bytes.
    // Rounding down would make the buffer too short.
    const size_t chroma = (size_t)((w + 1) / 2) * ((h + 1) / 2);
    // The seed depends on the size, so each case has its own bytes but repeats exactly between
    // runs.
    std::mt19937 rng(w * 131 + h);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<unsigned char> frame((size_t)w * h + 2 * chroma);
    for (auto& b : frame) b = (unsigned char)byte(rng);
    std::vector<unsigned char> out((size_t)w * h * 3);

    ASSERT_EQ(yuv420pToRGB888(frame.data(), out.data(), w, h), 0);
    EXPECT_EQ(out, vtref::i420(frame.data(), w, h));
    // The planar and the interleaved format have the same length, so the same random bytes serve
    // as a frame of either kind.
    ASSERT_EQ(yuv420spToRGB888(frame.data(), out.data(), w, h), 0);
    EXPECT_EQ(out, vtref::nv21(frame.data(), w, h));
}

TEST_P(YuvSizes, PlaneFormsWithStridesMatchSingleBuffer) {
    const int w = GetParam().first, h = GetParam().second;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::mt19937 rng(w * 7 + h);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<unsigned char> frame((size_t)w * h + 2 * (size_t)cw * ch);
    for (auto& b : frame) b = (unsigned char)byte(rng);
    // The same frame in separate planes with padded rows.
    const int yStride = w + 3, cStride = cw + 5, vuStride = 2 * cw + 1;
    // The last row of each plane ends without padding: 5 x 3 luma with stride 8 takes 8 * 2 + 5 =
    // 21 bytes. Code that reads a full stride in the last row would leave the buffer.
    std::vector<unsigned char> y((size_t)yStride * (h - 1) + w), u((size_t)cStride * (ch - 1) + cw),
        v((size_t)cStride * (ch - 1) + cw), vu((size_t)vuStride * (ch - 1) + 2 * cw);
    for (int i = 0; i < h; ++i) std::memcpy(&y[(size_t)yStride * i], &frame[(size_t)w * i], w);
    // In the compact frame the chroma begins right after the luma, with the U plane first and the
    // V plane behind it.
    const unsigned char* fu = &frame[(size_t)w * h];
    const unsigned char* fv = fu + (size_t)cw * ch;
    for (int i = 0; i < ch; ++i) {
        std::memcpy(&u[(size_t)cStride * i], fu + (size_t)cw * i, cw);
        std::memcpy(&v[(size_t)cStride * i], fv + (size_t)cw * i, cw);
    }
    std::vector<unsigned char> out((size_t)w * h * 3);
    ASSERT_EQ(yuv420pToRGB888(y.data(), u.data(), v.data(), out.data(), w, h, yStride, cStride), 0);
    EXPECT_EQ(out, vtref::i420(frame.data(), w, h));

    // The same chroma bytes are now taken as pairs, so a row holds 2 * cw bytes. This makes the
    // second half equal to the single-buffer interleaved frame.
    for (int i = 0; i < ch; ++i) std::memcpy(&vu[(size_t)vuStride * i], fu + (size_t)2 * cw * i, 2 * cw);
    ASSERT_EQ(yuv420spToRGB888(y.data(), vu.data(), out.data(), w, h, yStride, vuStride), 0);
    EXPECT_EQ(out, vtref::nv21(frame.data(), w, h));
}

// Widths 17, 33 and 97 are one more than a multiple of 16, so code that works in blocks of that
// size has a single odd pixel left over. Heights of 1 test a chroma row that serves just one luma
// row.
INSTANTIATE_TEST_SUITE_P(Toolkit, YuvSizes,
                         ::testing::Values(std::make_pair(1, 1), std::make_pair(2, 2), std::make_pair(5, 3),
                                           std::make_pair(3, 5), std::make_pair(4, 2), std::make_pair(17, 9),
                                           std::make_pair(31, 2), std::make_pair(33, 7), std::make_pair(64, 1),
                                           std::make_pair(97, 13), std::make_pair(128, 4)));

// ---------------------------------------------------------------------------
// warpAffine

TEST(ToolkitWarp, IdentityCopiesAllButLastRowAndColumn) {
    std::mt19937 rng(3);
    VTMat src;
    vtref::randomImage(rng, src, 6, 7, VT_Uint8C3, 0);
    VTMat dst(6, 7, VT_Uint8C3, true);
    // The six numbers map a destination pixel to its source position: sx = m0 * x + m1 * y + m2,
    // and sy likewise from the last three.
    warpAffine(src, dst, {1, 0, 0, 0, 1, 0});
    for (int r = 0; r < 6; ++r)
        for (int x = 0; x < 7; ++x)
            for (int k = 0; k < 3; ++k) {
                // Interpolation needs the right and the lower neighbour. Row 5 and column 6 have
                // none, so these pixels count as outside and are 0.
                int want = (r == 5 || x == 6) ? 0 : *src.at<unsigned char>(r, x, k);
                ASSERT_EQ(*dst.at<unsigned char>(r, x, k), want) << r << "," << x << "," << k;
            }
}

TEST(ToolkitWarp, MessagesAndRefusals) {
    VTMat src(4, 4, VT_Uint8C3, true), dst(2, 2, VT_Uint8C3, true), none;
    // The vector has five elements instead of six. The same message also covers an empty source,
    // so only the printed size tells the two cases apart.
    EXPECT_EQ(stdoutOf([&] { warpAffine(src, dst, {1, 0, 0, 0, 1}); }),
              "VTMat empty or transfer vector size(5) error. \n");
    EXPECT_EQ(stdoutOf([&] { warpAffine(none, dst, {1, 0, 0, 0, 1, 0}); }),
              "VTMat empty or transfer vector size(6) error. \n");
    VTMat fsrc(4, 4, VT_Float32C3, true);
    EXPECT_EQ(stdoutOf([&] { warpAffine(fsrc, dst, {1, 0, 0, 0, 1, 0}); }),
              "WarpAffine srcMat.type(8) or dstMat.type(3) error. \n");
    // More destination channels than the source has would read past the pixels.
    VTMat gray(4, 4, VT_Uint8C1, true);
    // A marker byte shows whether the refused call wrote to the destination.
    dst.data[0] = 77;
    EXPECT_EQ(stdoutOf([&] { warpAffine(gray, dst, {1, 0, 0, 0, 1, 0}); }),
              "WarpAffine srcMat.type(1) or dstMat.type(3) error. \n");
    EXPECT_EQ(dst.data[0], 77);
}

// A name for the failure message and the six matrix elements, two rows of three.
struct WarpCase {
    const char* name;
    std::vector<float> m;
};

TEST(ToolkitWarp, MatchesReferenceForBytesAndFloats) {
    const WarpCase cases[] = {
        {"scale_down", {2.0f, 0.0f, 0.5f, 0.0f, 2.0f, 0.25f}},
        {"rotate", {0.8660254f, -0.5f, 20.0f, 0.5f, 0.8660254f, -5.0f}},
        {"enlarge_offset", {0.37f, 0.11f, -0.6f, -0.09f, 0.41f, -0.4f}},  // negative fractions near 0
        {"mirror", {-1.0f, 0.0f, 40.0f, 0.0f, 1.0f, 0.0f}},
        {"far_outside", {1.0f, 0.0f, 1e9f, 0.0f, 1.0f, -1e9f}},
        {"nan", {NAN, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f}},
    };
    std::mt19937 rng(11);
    for (VTMatType st : {VT_Uint8C1, VT_Uint8C3, VT_Uint8C4}) {
        VTMat src;
        // 37 rows and 45 columns with padded rows, so that neither a swap of the dimensions nor a
        // step taken from the width goes unnoticed.
        vtref::randomImage(rng, src, 37, 45, st, 3);
        int c = src.c;
        // With NaN in the matrix every source x is NaN, and ordered comparisons with NaN are
        // false. The bounds test must therefore treat such a position as outside and not let it
        // through.
        for (const WarpCase& wc : cases) {
            // The second argument of getType is the element size: 1 gives bytes, 4 gives floats.
            // Source and destination have equal channel counts here.
            VTMat dst(23, 29, VTMat::getType(c, 1), true), want(23, 29, VTMat::getType(c, 1), true);
            warpAffine(src, dst, wc.m);
            vtref::warp(src, want, wc.m);
            EXPECT_TRUE(samePixels(dst, want)) << wc.name << " c" << c;

            VTMat fdst(23, 29, VTMat::getType(c, 4), true), fwant(23, 29, VTMat::getType(c, 4), true);
            // The float result has to match the reference bit for bit too, so the order of
            // interpolation and scaling matters.
            warpAffine(src, fdst, wc.m);
            vtref::warp(src, fwant, wc.m);
            EXPECT_TRUE(samePixels(fdst, fwant)) << wc.name << " float c" << c;
        }
    }
}

TEST(ToolkitWarp, FloatPathNormalisesTheInterpolatedByte) {
    VTMat src;
    fill(src, 2, 2, VT_Uint8C1, {0, 255, 255, 0});
    VTMat f(2, 2, VT_Float32C1, true);
    // In a 2 x 2 source only pixel (0, 0) has both neighbours. Its byte 0 becomes (0 - 127.5) /
    // 127.5 = -1, while pixels outside are 0.0 and not the value of a black byte.
    warpAffine(src, f, {1, 0, 0, 0, 1, 0});
    EXPECT_FLOAT_EQ(*f.at<float>(0, 0), -1.0f);  // byte 0
    EXPECT_EQ(*f.at<float>(0, 1), 0.0f);          // outside
    EXPECT_EQ(*f.at<float>(1, 0), 0.0f);
    // An offset of one half in both directions gives the four pixels equal weight.
    warpAffine(src, f, {1, 0, 0.5f, 0, 1, 0.5f});
    // Centre of the four pixels: (4 * 127.5 * 2^22) >> 22 = 127.
    EXPECT_FLOAT_EQ(*f.at<float>(0, 0), (127.0f - 127.5f) / 127.5f);
}

// ---------------------------------------------------------------------------
// Resizers

TEST(ToolkitResize, CentredPaddingExample) {
    // 200 rows x 100 columns into 64 x 64: s = 3.125, C = 32, c0 = 16.
    std::mt19937 rng(5);
    VTMat src;
    vtref::randomImage(rng, src, 200, 100, VT_Uint8C3, 0);
    VTMat dst(64, 64, VT_Uint8C3, true), want(64, 64, VT_Uint8C3, true);
    // The last argument is the byte for the padding.
    ASSERT_EQ(resizeBilinearUint8(src, dst, CV_PadCenter, 33), 0);
    for (int r = 0; r < 64; ++r)
        for (int x = 0; x < 64; ++x) {
            // Columns 16 to 47 are content and are compared with the reference further down; the
            // rest must be exactly 33.
            if (x >= 16 && x < 48) continue;
            for (int k = 0; k < 3; ++k) {
                ASSERT_EQ(*dst.at<unsigned char>(r, x, k), 33) << r << "," << x;
            }
        }
    vtref::resizeU8(src, want, CV_PadCenter, 33);
    EXPECT_TRUE(samePixels(dst, want));
    // The content is not padding: the left content column differs from 33 somewhere.
    int differing = 0;
    // A resizer that filled the whole image with the pad value would pass the padding check, so
    // the content is checked for being something else.
    for (int r = 0; r < 64; ++r) differing += *dst.at<unsigned char>(r, 16, 0) != 33;
    EXPECT_GT(differing, 0);
}

TEST(ToolkitResize, EnlargementKeepsTheUnclampedBorderFractions) {
    // One row [0, 255] stretched to four columns (scale 0.5): the first column
    // extrapolates with weights (2560, -512), whose negative sum wraps in the
    // logical shift of the 8-bit path and stays negative in the float path;
    // the last column keeps the fraction 0.25 of its unclamped position 1.25.
    VTMat src;
    fill(src, 1, 2, VT_Uint8C1, {0, 255});
    VTMat dst(1, 4, VT_Uint8C1, true);
    ASSERT_EQ(resizeBilinearUint8(src, dst, CV_PadNone, 0), 0);
    // The positions are -0.25, 0.25, 0.75 and 1.25. The first gives 255 * -512 / 2048 = -63.75,
    // rounded down to -64, which is 192 as a byte. The second and third give 63.75 and 191.25, cut
    // to 63 and 191. The last again weights the 255 by 0.25.
    const unsigned char want[] = {192, 63, 191, 63};
    for (int j = 0; j < 4; ++j) EXPECT_EQ(dst.data[j], want[j]) << j;

    VTMat f(1, 4, VT_Float32C1, true);
    // Mean 0 and factor 1 leave the interpolated value as it is, so the first column shows the -64
    // that the byte path wraps.
    ASSERT_EQ(resizeBilinearFloat(src, f, CV_PadNone, 0, {0.0f}, {1.0f}), 0);
    const float wantF[] = {-64.0f, 63.0f, 191.0f, 63.0f};
    for (int j = 0; j < 4; ++j) EXPECT_EQ(*f.at<float>(0, j), wantF[j]) << j;
}

TEST(ToolkitResize, FloatPaddingIsNormalisedPadValue) {
    VTMat src(40, 20, VT_Uint8C3, true);
    // A constant source makes interpolation irrelevant: every content pixel is 200 whatever its
    // position.
    for (int i = 0; i < src.total(); ++i) src.data[i] = 200;
    VTMat dst(16, 16, VT_Float32C3, true);
    // The entries of stds are factors, not divisors: (200 - 127.5) * 0.0078 = 0.5655.
    std::vector<float> means{127.5f, 127.5f, 127.5f}, stds{0.0078f, 0.0078f, 0.0078f};
    // 40 rows into 16 give the scale 2.5, so 20 columns shrink to 8. The padding goes through the
    // same normalisation, which turns byte 0 into -0.9945.
    ASSERT_EQ(resizeBilinearFloat(src, dst, CV_PadTopLeft, 0, means, stds), 0);
    // Top-left content of 8 columns, the rest padding.
    for (int r = 0; r < 16; ++r)
        for (int x = 0; x < 16; ++x)
            for (int k = 0; k < 3; ++k) {
                float want = x < 8 ? (200.0f - 127.5f) * 0.0078f : (0.0f - 127.5f) * 0.0078f;
                ASSERT_FLOAT_EQ(*dst.at<float>(r, x, k), want) << r << "," << x;
            }
}

TEST(ToolkitResize, NonSquareDestinationKeepsContentInside) {
    // A wide source into a wider, shorter destination: the height limits the
    // scale (5), content 40 columns wide, centred at column 30.
    std::mt19937 rng(9);
    VTMat src;
    vtref::randomImage(rng, src, 100, 200, VT_Uint8C1, 0);
    VTMat dst(20, 100, VT_Uint8C1, true), want(20, 100, VT_Uint8C1, true);
    // The ratios are 100 / 20 = 5 and 200 / 100 = 2. The larger one has to be used, or the content
    // would be taller than the destination.
    ASSERT_EQ(resizeBilinearUint8(src, dst, CV_PadCenter, 7), 0);
    vtref::resizeU8(src, want, CV_PadCenter, 7);
    EXPECT_TRUE(samePixels(dst, want));
    vtref::Geometry g = vtref::geometry(src, dst, CV_PadCenter);
    EXPECT_EQ(g.R, 20);
    EXPECT_EQ(g.C, 40);
    EXPECT_EQ(g.c0, 30);
    for (int r = 0; r < 20; ++r) {
        // Content fills columns 30 to 69, so 29 and 70 are the padding columns next to it. An
        // error of one column in the offset or the width would show here.
        EXPECT_EQ(*dst.at<unsigned char>(r, 29), 7);
        EXPECT_EQ(*dst.at<unsigned char>(r, 70), 7);
    }
    // A tall destination for a tall source: the width limits.
    VTMat tall;
    vtref::randomImage(rng, tall, 300, 100, VT_Uint8C1, 0);
    VTMat d2(100, 10, VT_Uint8C1, true), w2(100, 10, VT_Uint8C1, true);
    // The ratios are 300 / 100 = 3 and 100 / 10 = 10, so the content has 30 rows starting at (100
    // - 30) / 2 = 35.
    ASSERT_EQ(resizeBilinearUint8(tall, d2, CV_PadCenter, 7), 0);
    vtref::resizeU8(tall, w2, CV_PadCenter, 7);
    EXPECT_TRUE(samePixels(d2, w2));
    g = vtref::geometry(tall, d2, CV_PadCenter);
    EXPECT_EQ(g.C, 10);
    EXPECT_EQ(g.R, 30);
    EXPECT_EQ(g.r0, 35);
    for (int x = 0; x < 10; ++x) {
        // Rows 34 and 65 are the padding rows that touch the content.
        EXPECT_EQ(*d2.at<unsigned char>(34, x), 7);
        EXPECT_EQ(*d2.at<unsigned char>(65, x), 7);
    }
}

TEST(ToolkitResize, LetterboxScaleFollowsTheSourceShapeWhereItFits) {
    // A source wider than high takes the single-precision width scale, any
    // other the height scale, even where the other axis' ratio is larger,
    // as long as the content fits the destination.
    struct Case {
        int sh, sw, dh, dw;  // rows x columns
        // Rows and columns of the content, then its first row and column in the destination.
        int R, C, r0, c0;
    };
    // For 42 x 258 into 17 x 105 the width scale is 2.457 and gives 42 / 2.457 = 17 rows. The
    // larger height ratio 2.471 would give only 104 columns and leave one as padding. For 238 x
    // 100 into 130 x 54 the height scale 1.831 gives 54 columns, while the width ratio 1.852 would
    // give only 128 rows.
    const Case cases[] = {
        {1080, 1920, 252, 448, 252, 448, 0, 0},  // s = 4.285714f, not the double ratio 1080 / 252
        {1080, 1440, 252, 336, 252, 336, 0, 0},
        {42, 258, 17, 105, 17, 105, 0, 0},  // the last column is content
        {238, 100, 130, 54, 130, 54, 0, 0},  // rows 0 and 129 are content
    };
    std::mt19937 rng(31);
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.sh) + "x" + std::to_string(tc.sw) + " -> " + std::to_string(tc.dh) + "x" +
                     std::to_string(tc.dw));
        VTMat src;
        vtref::randomImage(rng, src, tc.sh, tc.sw, VT_Uint8C3, 0);
        VTMat dst(tc.dh, tc.dw, VT_Uint8C3, true), want(tc.dh, tc.dw, VT_Uint8C3, true);
        // The geometry is checked first, so a wrong size is reported as numbers before the pixel
        // comparison fails.
        vtref::Geometry g = vtref::geometry(src, dst, CV_PadCenter);
        EXPECT_EQ(g.R, tc.R);
        EXPECT_EQ(g.C, tc.C);
        EXPECT_EQ(g.r0, tc.r0);
        EXPECT_EQ(g.c0, tc.c0);
        ASSERT_EQ(resizeBilinearUint8(src, dst, CV_PadCenter, 7), 0);
        vtref::resizeU8(src, want, CV_PadCenter, 7);
        EXPECT_TRUE(samePixels(dst, want));
        // Neither the first and last rows nor the first and last columns are padding.
        int padded[4] = {0, 0, 0, 0};
        for (int x = 0; x < tc.dw; ++x) {
            padded[0] += *dst.at<unsigned char>(0, x, 0) == 7;
            padded[1] += *dst.at<unsigned char>(tc.dh - 1, x, 0) == 7;
        }
        for (int r = 0; r < tc.dh; ++r) {
            padded[2] += *dst.at<unsigned char>(r, 0, 0) == 7;
            padded[3] += *dst.at<unsigned char>(r, tc.dw - 1, 0) == 7;
        }
        EXPECT_LT(padded[0], tc.dw);
        EXPECT_LT(padded[1], tc.dw);
        EXPECT_LT(padded[2], tc.dh);
        EXPECT_LT(padded[3], tc.dh);

        const std::vector<float> means{127.5f, 127.5f, 127.5f}, stds{0.0078f, 0.0078f, 0.0078f};
        // The float resizer has to arrive at the same geometry as the byte resizer, so the case is
        // repeated with normalised output.
        VTMat fdst(tc.dh, tc.dw, VT_Float32C3, true), fwant(tc.dh, tc.dw, VT_Float32C3, true);
        ASSERT_EQ(resizeBilinearFloat(src, fdst, CV_PadCenter, 7, means, stds), 0);
        vtref::resizeF32(src, fwant, CV_PadCenter, 7, means, stds);
        EXPECT_TRUE(samePixels(fdst, fwant));
    }
}

TEST(ToolkitResize, OneRowAndOneColumnSourcesStayInside) {
    // Exact-size borrowed sources: a read past them shows under ASan.
    for (auto hw : {std::make_pair(1, 9), std::make_pair(9, 1), std::make_pair(1, 1)}) {
        // The pairs are rows, then columns. The buffer ends with the last pixel and has no
        // padding.
        std::vector<unsigned char> px((size_t)hw.first * hw.second * 3);
        for (size_t i = 0; i < px.size(); ++i) px[i] = (unsigned char)(i * 37 + 5);
        // The last argument leaves the ownership with px, which must therefore outlive src.
        VTMat src(hw.first, hw.second, VT_Uint8C3, px.data(), false);
        for (int pad : {0, 1, 2}) {
            VTMat dst(7, 5, VT_Uint8C3, true), want(7, 5, VT_Uint8C3, true);
            // With one row or column there is no second neighbour along that axis, so both
            // interpolation indices must land on the same pixel.
            ASSERT_EQ(resizeBilinearUint8(src, dst, (CVPadType)pad, 1), 0);
            vtref::resizeU8(src, want, pad, 1);
            EXPECT_TRUE(samePixels(dst, want)) << hw.first << "x" << hw.second << " pad " << pad;
        }
        // A single pixel stretched stays that pixel.
        if (hw.first == 1 && hw.second == 1) {
            // Both neighbours are the same pixel and the weights add up to one, also where a
            // border fraction is negative, so the value is kept.
            VTMat dst(3, 3, VT_Uint8C3, true);
            ASSERT_EQ(resizeBilinearUint8(src, dst, CV_PadNone, 0), 0);
            for (int r = 0; r < 3; ++r)
                for (int x = 0; x < 3; ++x)
                    for (int k = 0; k < 3; ++k) EXPECT_EQ(*dst.at<unsigned char>(r, x, k), px[k]);
        }
    }
}

TEST(ToolkitResize, RefusesWhatItCannotResize) {
    VTMat src(8, 8, VT_Uint8C1, true), rgb(8, 8, VT_Uint8C3, true);
    VTMat dst(4, 4, VT_Uint8C3, true);
    int rc = 0;
    // Missing channels cannot be made up, so the destination may have fewer channels than the
    // source but not more.
    EXPECT_EQ(stdoutOf([&] { rc = resizeBilinearUint8(src, dst, CV_PadNone, 0); }),
              "Output channel(3) > input channel(1) error! \n");
    EXPECT_EQ(rc, -1);
    VTMat none;
    EXPECT_EQ(resizeBilinearUint8(none, dst, CV_PadNone, 0), -1);
    VTMat fdst(4, 4, VT_Float32C3, true);
    // The byte resizer refuses a float destination instead of converting.
    EXPECT_EQ(resizeBilinearUint8(rgb, fdst, CV_PadNone, 0), -1);
    // Three channels need three means; a single entry is not applied to all of them.
    EXPECT_EQ(resizeBilinearFloat(rgb, fdst, CV_PadNone, 0, {1.0f}, {1.0f, 1.0f, 1.0f}), -1);

    // A header enlarged without new storage: the resizer must not write
    // beyond the 4x4x3 buffer the matrix owns.
    VTMat small(4, 4, VT_Uint8C3, true);
    // false changes the header alone: it now says 64 x 64 x 3 while the storage is still that of a
    // 4 x 4 image. Any output function has to compare the two before it writes.
    small.reset(64, 64, VT_Uint8C3, false);
    EXPECT_EQ(resizeBilinearUint8(rgb, small, CV_PadCenter, 9), -1);
    VTMat smallF(2, 2, VT_Float32C3, true);
    smallF.reset(32, 32, VT_Float32C3, false);
    // The same rule for floats, where the size in bytes is four times the number of elements.
    EXPECT_EQ(resizeBilinearFloat(rgb, smallF, CV_PadCenter, 0, {0, 0, 0}, {1, 1, 1}), -1);
    VTMat warpDst(2, 2, VT_Uint8C3, true);
    warpDst.reset(40, 40, VT_Uint8C3, false);
    // warpAffine gives no return code, so the refusal is recognised by a part of its message.
    std::string msg = stdoutOf([&] { warpAffine(rgb, warpDst, {1, 0, 0, 0, 1, 0}); });
    EXPECT_NE(msg.find("does not fit its storage"), std::string::npos);
}

TEST(ToolkitResize, DispatchAllocatesAndRoutesByElementType) {
    std::mt19937 rng(2);
    VTMat src;
    vtref::randomImage(rng, src, 30, 50, VT_Uint8C4, 0);
    CVTransConfig cfg;
    // Means and factors keep their defaults, which the float comparison below reads back from the
    // same object.
    cfg.padType = CV_PadCenter;
    cfg.padValue = 114;

    // The destination has a shape but no storage; the call must allocate it and then choose the
    // resizer by the element type. A four-channel source fills the three channels and its fourth
    // is dropped.
    VTMat u8(16, 16, VT_Uint8C3, false), want(16, 16, VT_Uint8C3, true);
    ASSERT_EQ(resizeBilinear(src, u8, cfg), 0);
    vtref::resizeU8(src, want, CV_PadCenter, 114);
    EXPECT_TRUE(samePixels(u8, want));

    // The same source and settings with a float destination must take the normalising path.
    VTMat f(16, 16, VT_Float32C4, false), fwant(16, 16, VT_Float32C4, true);
    ASSERT_EQ(resizeBilinear(src, f, cfg), 0);
    vtref::resizeF32(src, fwant, CV_PadCenter, 114, cfg.means, cfg.stds);
    EXPECT_TRUE(samePixels(f, fwant));

    VTMat gray(4, 4, VT_Uint8C1, true), four(4, 4, VT_Uint8C4, false);
    int rc = 0;
    EXPECT_EQ(stdoutOf([&] { rc = resizeBilinear(gray, four, cfg); }), "Output channel(4) > input channel(1) error! \n");
    EXPECT_EQ(rc, -1);
    // The channel check comes before the allocation, so a refused call leaves the destination
    // without storage.
    EXPECT_EQ(four.data, nullptr);
}

TEST(ToolkitResize, PhashModeIsGray64OfFirstChannel) {
    std::mt19937 rng(4);
    VTMat src;
    vtref::randomImage(rng, src, 90, 70, VT_Uint8C3, 0);
    VTMat dst;
    // This mode ignores the shape of the destination and sets a 64 x 64 single-channel image
    // itself, so an empty one may be passed.
    ASSERT_EQ(resize(src, dst, "phash"), 0);
    ASSERT_EQ(dst.t, VT_Uint8C1);
    ASSERT_EQ(dst.h, 64);
    ASSERT_EQ(dst.w, 64);
    VTMat want(64, 64, VT_Uint8C1, true);
    // The reference resizes straight into one channel, which reads the first channel and does not
    // mix a weighted gray from all three. The 90 x 70 source is stretched without padding.
    vtref::resizeU8(src, want, CV_PadNone, 0);
    EXPECT_TRUE(samePixels(dst, want));

    VTMat other(10, 12, VT_Float32C3, true), owant(10, 12, VT_Float32C3, true);
    // Another mode name keeps the size and type of the destination and fills it completely,
    // without padding, using the default normalisation.
    ASSERT_EQ(resize(src, other, "stretch"), 0);
    CVTransConfig def;
    vtref::resizeF32(src, owant, CV_PadNone, 0, def.means, def.stds);
    EXPECT_TRUE(samePixels(other, owant));
}
