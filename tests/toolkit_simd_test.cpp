// The vector row kernels of every instruction-set level this processor runs,
// compared byte for byte (floats bit for bit) with the pixel-by-pixel
// reference on random sizes, row strides, channel counts and odd dimensions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "VTUtils/VTFilter.h"
#include "VTUtils/VTImageProc.h"
#include "VTUtils/VTImageProcKernels.h"
#include "toolkit_reference.h"

using namespace Vantrel;

namespace {

// Runs the library's image operations with one kernel table installed and checks the results
// against the scalar functions in vtref, or against formulas written out in the test body. SetUp
// picks the table from the level parameter, the body draws shapes and pixels from rng, and
// TearDown hands setKernels null. The installed table lives outside the fixture, so two of these
// tests must not overlap in one process. Where an operation changes its image in place, the
// expected pixels or a copy of the input must be taken before the call.
class ToolkitKernels : public ::testing::TestWithParam<int> {
protected:
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so a level without a
    // table counts as skipped and not as failed.
    void SetUp() override {
        const detail::ImageKernels* k = detail::kernelsAt(GetParam());
        if (k == nullptr) GTEST_SKIP() << "kernel level " << GetParam() << " not available here";
        detail::setKernels(k);
    }
    // googletest calls this after a skipped SetUp as well, so setKernels can receive null when no
    // table was installed.
    void TearDown() override { detail::setKernels(nullptr); }
    // The seed depends only on the level, and googletest builds a new fixture for each test, so a
    // test draws the same sequence whichever other tests ran before it.
    std::mt19937 rng{20240601u + (unsigned)GetParam()};
    // Both ends are included, and lo must not exceed hi. Several pick calls in one argument list
    // run in an order the compiler chooses, so the shapes drawn can differ between compilers.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
};

// First differing element of the content of two equally shaped images.
::testing::AssertionResult samePixels(const VTMat& a, const VTMat& b) {
    // The row step is deliberately absent from this check: rows are fetched through getRow, so
    // images with different padding can still be equal.
    if (a.h != b.h || a.w != b.w || a.c != b.c || a.t != b.t) return ::testing::AssertionFailure() << "shape differs";
    for (int r = 0; r < a.h; ++r) {
        // Only content bytes count, not row padding. Floats are compared as raw bits, so 0.0 and
        // -0.0 differ, while two NaNs with the same bits match.
        const size_t bytes = (size_t)a.w * a.c * a.elemSize;
        const unsigned char* pa = a.getRow<unsigned char>(r);
        const unsigned char* pb = b.getRow<unsigned char>(r);
        if (std::memcmp(pa, pb, bytes) != 0) {
            // Needs no bound, because memcmp has already found a difference within this row.
            size_t i = 0;
            while (pa[i] == pb[i]) ++i;
            return ::testing::AssertionFailure() << "row " << r << " byte " << i << ": " << (int)pa[i] << " vs "
                                                 << (int)pb[i];
        }
    }
    return ::testing::AssertionSuccess();
}

std::vector<unsigned char> randomBytes(std::mt19937& rng, size_t n) {
    // The distribution is over int because the standard does not define uniform_int_distribution
    // for character types.
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = (unsigned char)byte(rng);
    return v;
}

}  // namespace

TEST_P(ToolkitKernels, YuvFramesOfRandomSizes) {
    for (int iter = 0; iter < 60; ++iter) {
        // The first 40 rounds stay narrow, where leftover pixels after the last full vector matter
        // most; the other 20 are wide enough for many vector steps. Heights up to 9 include single
        // and odd rows.
        const int w = iter < 40 ? pick(1, 140) : pick(300, 700), h = pick(1, 9);
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        // Exact-size buffers: a read past them shows under ASan.
        std::vector<unsigned char> frame = randomBytes(rng, (size_t)w * h + 2 * (size_t)cw * ch);
        std::vector<unsigned char> out((size_t)w * h * 3);
        ASSERT_EQ(yuv420pToRGB888(frame.data(), out.data(), w, h), 0);
        ASSERT_EQ(out, vtref::i420(frame.data(), w, h)) << w << "x" << h;
        // The same bytes serve as a semi-planar frame, since both layouts have the same size. For
        // 5x3, cw is 3 and ch is 2, giving 15 + 12 = 27 bytes either way.
        ASSERT_EQ(yuv420spToRGB888(frame.data(), out.data(), w, h), 0);
        ASSERT_EQ(out, vtref::nv21(frame.data(), w, h)) << w << "x" << h;

        // Plane forms with padded rows give the same pixels.
        const int yStride = w + pick(0, 33), cStride = cw + pick(0, 17), vuStride = 2 * cw + pick(0, 17);
        // The last row has no padding behind it. With w 5, h 3 and yStride 8 the plane holds 8 * 2
        // + 5 = 21 bytes, so code that assumes a full stride on the last row reads past the end.
        std::vector<unsigned char> y = randomBytes(rng, (size_t)yStride * (h - 1) + w);
        std::vector<unsigned char> u = randomBytes(rng, (size_t)cStride * (ch - 1) + cw);
        std::vector<unsigned char> v = randomBytes(rng, (size_t)cStride * (ch - 1) + cw);
        std::vector<unsigned char> vu = randomBytes(rng, (size_t)vuStride * (ch - 1) + 2 * cw);
        // The reference takes only tightly packed frames, so the padded planes are copied here row
        // by row without their padding, once per layout.
        std::vector<unsigned char> packed((size_t)w * h + 2 * (size_t)cw * ch), packedSp(packed.size());
        for (int i = 0; i < h; ++i) {
            std::memcpy(&packed[(size_t)w * i], &y[(size_t)yStride * i], w);
            std::memcpy(&packedSp[(size_t)w * i], &y[(size_t)yStride * i], w);
        }
        for (int i = 0; i < ch; ++i) {
            std::memcpy(&packed[(size_t)w * h + (size_t)cw * i], &u[(size_t)cStride * i], cw);
            std::memcpy(&packed[(size_t)w * h + (size_t)cw * ch + (size_t)cw * i], &v[(size_t)cStride * i], cw);
            // A V/U row is 2 * cw bytes even for odd widths: w 5 needs 6 bytes, because the last
            // luma column still has a full pair.
            std::memcpy(&packedSp[(size_t)w * h + (size_t)2 * cw * i], &vu[(size_t)vuStride * i], 2 * cw);
        }
        ASSERT_EQ(yuv420pToRGB888(y.data(), u.data(), v.data(), out.data(), w, h, yStride, cStride), 0);
        ASSERT_EQ(out, vtref::i420(packed.data(), w, h)) << w << "x" << h << " planes";
        ASSERT_EQ(yuv420spToRGB888(y.data(), vu.data(), out.data(), w, h, yStride, vuStride), 0);
        ASSERT_EQ(out, vtref::nv21(packedSp.data(), w, h)) << w << "x" << h << " planes";
    }
}

TEST_P(ToolkitKernels, YuvSaturatesAtBothEnds) {
    // Every (Y, U, V) corner and a sweep of the luma range, 64 pixels wide.
    const int w = 64, h = 2;
    for (int u : {0, 128, 255})
        for (int v : {0, 128, 255}) {
            // Two luma rows share one chroma row, so each chroma plane is just w / 2 bytes.
            std::vector<unsigned char> f((size_t)w * h + 2 * (w / 2));
            // The cast wraps at 256, so each row steps through 0, 4, ... 252. With V at 255, luma
            // 252 gives red (1192 * 236 + 1634 * 127) >> 10 = 477, cut to 255; with V at 0, luma 0
            // gives -205, raised to 0.
            for (int j = 0; j < w * h; ++j) f[j] = (unsigned char)(j * 4);
            for (int j = 0; j < w / 2; ++j) {
                f[(size_t)w * h + j] = (unsigned char)u;
                f[(size_t)w * h + w / 2 + j] = (unsigned char)v;
            }
            std::vector<unsigned char> out((size_t)w * h * 3);
            ASSERT_EQ(yuv420pToRGB888(f.data(), out.data(), w, h), 0);
            ASSERT_EQ(out, vtref::i420(f.data(), w, h)) << u << "," << v;
        }
}

TEST_P(ToolkitKernels, GrayOfRandomImages) {
    for (int iter = 0; iter < 40; ++iter) {
        // Four-channel input checks the pixel step as well: the fourth byte must be skipped
        // without affecting the gray value.
        const VTMatType t = iter % 2 ? VT_Uint8C3 : VT_Uint8C4;
        VTMat src, dst, want;
        vtref::randomImage(rng, src, pick(1, 7), iter < 30 ? pick(1, 90) : pick(200, 400), t, pick(0, 9));
        ASSERT_EQ(rgb2Gray(src, dst), 0);
        vtref::gray(src, want);
        ASSERT_TRUE(samePixels(dst, want)) << src.h << "x" << src.w << " c" << src.c;
        // A second call reuses the output's storage.
        ASSERT_EQ(rgb2Gray(src, dst), 0);
        // dst now arrives with the right shape and old content, and the result must not depend on
        // that.
        ASSERT_TRUE(samePixels(dst, want));
    }
}

TEST_P(ToolkitKernels, GrayToRgbAndRgb565Rows) {
    for (int iter = 0; iter < 40; ++iter) {
        const int w = iter < 30 ? pick(1, 90) : pick(200, 700), h = pick(1, 5);
        // Gray to RGB in place, padded rows included.
        VTMat gray;
        vtref::randomImage(rng, gray, h, w, VT_Uint8C1, pick(0, 9));
        VTMat original;
        // gray2RGB replaces the image it is given, so the gray values must be saved first to have
        // something to compare with.
        cloneVTMat(gray, original);
        ASSERT_EQ(gray2RGB(gray), 0);
        ASSERT_EQ(gray.t, VT_Uint8C3);
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < 3; ++k)
                    ASSERT_EQ(*gray.at<unsigned char>(r, x, k), *original.at<unsigned char>(r, x)) << r << " " << x;
        // RGB565 rows against the bit formulas.
        std::vector<unsigned char> px = randomBytes(rng, (size_t)2 * w), rgb((size_t)3 * w + 1, 0xEE);
        rgb565ToRGB888Row(px.data(), rgb.data(), w);
        for (int x = 0; x < w; ++x) {
            // memcpy reads the two bytes in the machine's byte order without assuming that the
            // byte buffer is aligned for uint16_t.
            uint16_t v;
            std::memcpy(&v, &px[(size_t)2 * x], 2);
            // The low bits stay zero instead of being filled from the high ones, so 0xFFFF becomes
            // 248, 252, 248 and not full white.
            ASSERT_EQ(rgb[(size_t)3 * x], (v >> 8) & 0xF8) << x;
            ASSERT_EQ(rgb[(size_t)3 * x + 1], (v & 0x7E0) >> 3) << x;
            ASSERT_EQ(rgb[(size_t)3 * x + 2], (v & 0x1F) << 3) << x;
        }
        ASSERT_EQ(rgb[(size_t)3 * w], 0xEE);  // nothing written past the row
    }
}

TEST_P(ToolkitKernels, ResizeRandomShapes) {
    const VTMatType types[] = {VT_Uint8C1, VT_Uint8C3, VT_Uint8C4};
    // One entry per channel, indexed by k. The deviations are factors, not divisors: channel 1
    // turns 200 into (200 - 100) * (1 / 255), about 0.392.
    const std::vector<float> means{127.5f, 100.0f, 3.0f, 0.0f}, stds{0.0078f, 1.0f / 255, 2.0f, 1.0f};
    for (int iter = 0; iter < 160; ++iter) {
        VTMat src;
        const bool big = iter % 8 == 0;
        vtref::randomImage(rng, src, big ? pick(100, 400) : pick(1, 97), big ? pick(100, 400) : pick(1, 97),
                           types[pick(0, 2)], pick(0, 19));
        // The destination may have fewer channels than the source, in which case only the leading
        // ones are resized, but it never has more, since there would be nothing to read.
        const int dc = std::min(src.c, std::vector<int>{1, 3, 4}[pick(0, 2)]);
        const int dh = pick(1, 97), dw = pick(1, 97), pad = pick(0, 2), pv = pick(0, 255);
        const int dstep = dw * dc + pick(0, 19);
        VTMat dst(dh, dw, dc, dstep, VTMat::getType(dc, 1), true), want(dh, dw, dc, dstep, VTMat::getType(dc, 1), true);
        ASSERT_EQ(resizeBilinearUint8(src, dst, (CVPadType)pad, pv), 0);
        vtref::resizeU8(src, want, pad, pv);
        ASSERT_TRUE(samePixels(dst, want)) << src.h << "x" << src.w << "x" << src.c << " -> " << dh << "x" << dw
                                           << "x" << dc << " pad " << pad;

        const int fstep = dw * dc + pick(0, 19);
        // The float step is counted in elements like the 8-bit one, dw * dc plus padding, with no
        // factor for the element size.
        VTMat fd(dh, dw, dc, fstep, VTMat::getType(dc, 4), true), fw(dh, dw, dc, fstep, VTMat::getType(dc, 4), true);
        ASSERT_EQ(resizeBilinearFloat(src, fd, (CVPadType)pad, pv, means, stds), 0);
        vtref::resizeF32(src, fw, pad, pv, means, stds);
        ASSERT_TRUE(samePixels(fd, fw)) << src.h << "x" << src.w << "x" << src.c << " -> " << dh << "x" << dw << "x"
                                        << dc << " pad " << pad << " (float)";
    }
}

TEST_P(ToolkitKernels, LetterboxOfNonSquareDestinations) {
    // Frame sizes whose letterbox scale comes from the source's shape although
    // the other axis' ratio is as large or larger, and two where it must not.
    struct Case {
        // Height comes before width in both pairs, matching the VTMat constructor.
        int sh, sw, dh, dw;
    };
    // 42x258 into 17x105 scales by width, 258 / 105 = 2.457, and 17 rows just fit. 100x200 into
    // 20x100 would need 50 rows at scale 2, so height decides instead: scale 5 and 40 columns,
    // starting at column 30 when centred. 300x100 into 100x10 switches the other way, from 33
    // columns to scale 10 and 30 rows.
    const Case cases[] = {{1080, 1920, 252, 448}, {1080, 1440, 252, 336}, {42, 258, 17, 105},
                          {238, 100, 130, 54},    {100, 200, 20, 100},    {300, 100, 100, 10}};
    const std::vector<float> means{127.5f, 100.0f, 3.0f}, stds{0.0078f, 1.0f / 255, 2.0f};
    for (const Case& tc : cases)
        for (int pad : {CV_PadTopLeft, CV_PadCenter}) {
            VTMat src;
            vtref::randomImage(rng, src, tc.sh, tc.sw, VT_Uint8C3, pick(0, 5));
            VTMat dst(tc.dh, tc.dw, VT_Uint8C3, true), want(tc.dh, tc.dw, VT_Uint8C3, true);
            ASSERT_EQ(resizeBilinearUint8(src, dst, (CVPadType)pad, 114), 0);
            vtref::resizeU8(src, want, pad, 114);
            ASSERT_TRUE(samePixels(dst, want)) << tc.sh << "x" << tc.sw << " -> " << tc.dh << "x" << tc.dw;
            VTMat fd(tc.dh, tc.dw, VT_Float32C3, true), fw(tc.dh, tc.dw, VT_Float32C3, true);
            ASSERT_EQ(resizeBilinearFloat(src, fd, (CVPadType)pad, 114, means, stds), 0);
            vtref::resizeF32(src, fw, pad, 114, means, stds);
            ASSERT_TRUE(samePixels(fd, fw)) << tc.sh << "x" << tc.sw << " -> " << tc.dh << "x" << tc.dw << " (float)";
        }
}

TEST_P(ToolkitKernels, ResizeExactSizeSourcesAtTheEdges) {
    // Borrowed, unpadded sources: the last pixel of the last row is the last
    // byte of the buffer.
    for (int c : {1, 3, 4})
        for (auto hw : {std::make_pair(2, 2), std::make_pair(3, 17), std::make_pair(17, 3), std::make_pair(40, 33)}) {
            std::vector<unsigned char> px = randomBytes(rng, (size_t)hw.first * hw.second * c);
            // The false flag leaves ownership with px, which must therefore outlive src.
            VTMat src(hw.first, hw.second, VTMat::getType(c, 1), px.data(), false);
            for (auto out : {std::make_pair(5, 7), std::make_pair(64, 64), std::make_pair(1, 1)}) {
                VTMat dst(out.first, out.second, VTMat::getType(c, 1), true),
                    want(out.first, out.second, VTMat::getType(c, 1), true);
                // Enlarging reaches the far edge: from 3 columns to 7, the last position is 6.5 *
                // 3 / 7 - 0.5 = 2.29, and the reference holds the pixel pair to columns 1 and 2. A
                // four-byte load of a three-channel pixel there would leave the buffer.
                ASSERT_EQ(resizeBilinearUint8(src, dst, CV_PadNone, 0), 0);
                vtref::resizeU8(src, want, CV_PadNone, 0);
                ASSERT_TRUE(samePixels(dst, want)) << hw.first << "x" << hw.second << "x" << c;
            }
        }
}

TEST_P(ToolkitKernels, WarpRandomMatrices) {
    for (int iter = 0; iter < 60; ++iter) {
        const int sc = std::vector<int>{1, 3, 4}[pick(0, 2)];
        // A source with a single row or column has no complete 2x2 neighbourhood, so the expected
        // output is zero throughout.
        const int sh = pick(1, 60), sw = pick(1, 60);
        // Exact-size borrowed source.
        std::vector<unsigned char> px = randomBytes(rng, (size_t)sh * sw * sc);
        VTMat src(sh, sw, VTMat::getType(sc, 1), px.data(), false);
        const int dc = std::min(sc, std::vector<int>{1, 3, 4}[pick(0, 2)]);
        const float angle = std::uniform_real_distribution<float>(-3.2f, 3.2f)(rng);
        const float scale = std::uniform_real_distribution<float>(0.2f, 3.0f)(rng);
        // Offsets from -10 up to the source size, combined with any rotation, give rows that enter
        // and leave the source part way along.
        const float tx = std::uniform_real_distribution<float>(-10.0f, (float)sw)(rng);
        const float ty = std::uniform_real_distribution<float>(-10.0f, (float)sh)(rng);
        // The matrix maps destination to source: sx = m[0] * j + m[1] * i + m[2]. A scale of 3
        // therefore steps three source pixels per output pixel and shrinks the picture.
        const std::vector<float> m{scale * std::cos(angle), -scale * std::sin(angle), tx,
                                   scale * std::sin(angle), scale * std::cos(angle), ty};
        const int dh = pick(1, 50), dw = pick(1, 70);
        VTMat dst(dh, dw, VTMat::getType(dc, 1), true), want(dh, dw, VTMat::getType(dc, 1), true);
        warpAffine(src, dst, m);
        // Coordinates are truncated towards zero, so sx = -0.5 still counts as column 0. Its
        // weights are 1.5 * 2048 = 3072 and -1024, the latter wrapped in unsigned arithmetic, and
        // the kernels must reproduce that.
        vtref::warp(src, want, m);
        ASSERT_TRUE(samePixels(dst, want)) << sh << "x" << sw << "x" << sc << " -> " << dh << "x" << dw << "x" << dc;
        VTMat fdst(dh, dw, VTMat::getType(dc, 4), true), fwant(dh, dw, VTMat::getType(dc, 4), true);
        warpAffine(src, fdst, m);
        // Outside pixels are exactly 0.0 in float output, whereas a black source pixel becomes (0
        // - 127.5) / 127.5 = -1.
        vtref::warp(src, fwant, m);
        ASSERT_TRUE(samePixels(fdst, fwant)) << sh << "x" << sw << "x" << sc << " (float)";
    }
}

TEST_P(ToolkitKernels, WarpFaceCropsInsideTheFrame) {
    // Whole rows of destination pixels inside the source (the face alignment
    // case), widths around the vector block sizes.
    for (int sc : {3, 4})
        for (int dw : {7, 8, 15, 16, 17, 33, 112}) {
            const int sh = 97, sw = 131;
            std::vector<unsigned char> px = randomBytes(rng, (size_t)sh * sw * sc);
            VTMat src(sh, sw, VTMat::getType(sc, 1), px.data(), false);
            // At width 33 and the largest scale, sx stays within about 22 to 55 and sy within 20
            // to 52, well inside the 131x97 source.
            const float scale = std::uniform_real_distribution<float>(0.3f, 0.8f)(rng), angle = 0.3f;
            const std::vector<float> m{scale * std::cos(angle), -scale * std::sin(angle), 30.0f,
                                       scale * std::sin(angle), scale * std::cos(angle), 20.0f};
            for (int dc : {3, sc}) {
                VTMat dst(dw, dw, VTMat::getType(dc, 1), true), want(dw, dw, VTMat::getType(dc, 1), true);
                warpAffine(src, dst, m);
                vtref::warp(src, want, m);
                ASSERT_TRUE(samePixels(dst, want)) << "c" << sc << "->" << dc << " w" << dw;
                VTMat fdst(dw, dw, VTMat::getType(dc, 4), true), fwant(dw, dw, VTMat::getType(dc, 4), true);
                warpAffine(src, fdst, m);
                vtref::warp(src, fwant, m);
                ASSERT_TRUE(samePixels(fdst, fwant)) << "c" << sc << "->" << dc << " w" << dw << " (float)";
            }
        }
}

TEST_P(ToolkitKernels, BoxFilterRandomImages) {
    for (int k : {1, 3, 5, 7, 9, 11, 15, 31}) {
        for (int iter = 0; iter < 10; ++iter) {
            // Both sides are raised to at least k, so the window is never larger than the image.
            const int h = std::max(k, pick(1, 60)), w = std::max(k, iter < 7 ? pick(1, 80) : pick(200, 500));
            const int extra = pick(0, 17);
            VTMat m;
            vtref::randomImage(rng, m, h, w, VT_Uint8C1, extra);
            // Taken before meanfilter overwrites m. The product is truncated in double, which
            // matters at k 7: 49 * (1.0 / 49) lands just below 1, so a flat area of ones becomes
            // 0, and a rounded or integer division would not match.
            const std::vector<unsigned char> want = vtref::box(m, k);
            ASSERT_EQ(meanfilter(m, k), 0);
            ASSERT_EQ(m.step, w + extra);
            for (int r = 0; r < h; ++r) {
                ASSERT_EQ(std::memcmp(m.getRow<unsigned char>(r), &want[(size_t)r * w], w), 0)
                    << "k " << k << " " << h << "x" << w << " row " << r;
                // randomImage filled the padding with random bytes, so zeros here show that the
                // result sits in newly cleared storage with the same step.
                for (int x = w; x < m.step; ++x) ASSERT_EQ(m.getRow<unsigned char>(r)[x], 0);  // fresh padding
            }
        }
    }
}

TEST_P(ToolkitKernels, BoxFilterLeavesBorrowedPixelsAlone) {
    for (int k : {3, 7, 13}) {
        const int h = pick(k, 40), w = pick(k, 90);
        std::vector<unsigned char> pixels = randomBytes(rng, (size_t)h * w);
        const std::vector<unsigned char> original = pixels;
        VTMat m(h, w, VT_Uint8C1, pixels.data(), false);
        const std::vector<unsigned char> want = vtref::box(m, k);
        ASSERT_EQ(meanfilter(m, k), 0);
        EXPECT_EQ(pixels, original);  // the caller's buffer is not written
        // The result must move to storage that m owns, since the pixels it started with belong to
        // the caller.
        ASSERT_NE(m.data, pixels.data());
        EXPECT_TRUE(m.ownsData());
        // One comparison covers the whole image only because the rows are tight, with a step equal
        // to w.
        ASSERT_EQ(std::memcmp(m.data, want.data(), want.size()), 0) << "k " << k;
    }
}

TEST_P(ToolkitKernels, CropIntoReusedStorage) {
    // Declared outside the loop so that each crop finds the storage and shape left by the previous
    // one, whether larger or smaller.
    VTMat dst;
    for (int iter = 0; iter < 30; ++iter) {
        VTMat src;
        vtref::randomImage(rng, src, pick(1, 40), pick(1, 40), std::vector<VTMatType>{VT_Uint8C1, VT_Uint8C3,
                                                                                        VT_Uint8C4}[pick(0, 2)],
                           pick(0, 7));
        // The rectangle may start before the source or at src.w or src.h, where no source pixel is
        // covered and the whole crop is fill.
        const int x = pick(-10, src.w), y = pick(-10, src.h), w = pick(1, 50), h = pick(1, 50);
        ASSERT_EQ(crop(src, dst, x, y, w, h), 0);
        ASSERT_EQ(dst.step, w * src.c);
        for (int r = 0; r < h; ++r)
            for (int q = 0; q < w * src.c; ++q) {
                // q counts bytes, so q / src.c is the pixel and q % src.c the channel. With three
                // channels, x -1 and q 7, this is source column 1, channel 1; positions outside
                // the source must hold 114.
                const int sx = x + q / src.c, sy = y + r;
                const bool in = sx >= 0 && sx < src.w && sy >= 0 && sy < src.h;
                ASSERT_EQ(dst.getRow<unsigned char>(r)[q], in ? src.getRow<unsigned char>(sy)[sx * src.c + q % src.c] : 114);
            }
    }
}

// The returned text becomes the suffix of the test name. Any value other than 0 is called avx2, so
// a further level needs its own name, as googletest rejects duplicates.
INSTANTIATE_TEST_SUITE_P(Levels, ToolkitKernels, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 0 ? "baseline" : "avx2"; });
