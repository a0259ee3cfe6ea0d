/*
 * Converts, crops, warps and resizes images row by row, handing the pixel work to the kernel table
 * from detail::kernels(). Entry points check their arguments first, report bad input through a
 * negative code or a printed message, and then walk the rows. Both resizers follow one path:
 * resizeInputsValid, then planResize, which sets the content rectangle and calls buildAxis for
 * each axis, then padding, and last runResize, which writes only the content. The plan's tables
 * are therefore indexed from the content's corner, not from the destination's. Crop and gray
 * conversion write to a temporary when the output shares the source's memory, and swap it in once
 * all reading is done.
 */
#include "VTUtils/VTImageProc.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "VTUtils/VTImageProcDetail.h"
#include "VTUtils/VTImageProcKernels.h"

namespace Vantrel {

using detail::checkHeader;
using detail::headerFits;
using detail::takeOver;

namespace {

// Truncation toward zero, saturated to the int range (NaN gives 0).
inline int truncSat(float v) {
    // Only NaN differs from itself. It has to be caught before the cast, because converting NaN or
    // an out-of-range float to int is undefined.
    if (!(v == v)) return 0;
    // The bound is 2^31, which a float holds exactly; INT_MAX itself would round up to it.
    if (v >= 2147483648.0f) return INT_MAX;
    if (v <= -2147483648.0f) return INT_MIN;
    return (int)v;
}

// ---------------------------------------------------------------------------
// YUV 4:2:0 to RGB (10-bit fixed point, in the row kernels). Chroma of column
// j of row i is at uvStride * (i >> 1) + (j >> 1) * chromaStep.

int yuvToRGB(const unsigned char* y, const unsigned char* u, const unsigned char* v, int chromaStep,
             unsigned char* dst, int w, int h, long long yStride, long long uvStride) {
    const detail::ImageKernels& k = detail::kernels();
    for (int i = 0; i < h; ++i) {
        // Two rows of luma share one row of chroma: rows 4 and 5 both give i >> 1 = 2. The product
        // is formed in long long, so large images do not overflow an int offset.
        const long long co = uvStride * (i >> 1);
        // The destination is tightly packed: row i starts at 3 * w * i, with no gap between rows.
        k.yuvRow(y + yStride * i, u + co, v + co, chromaStep, dst + (long long)w * 3 * i, w);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Bilinear geometry shared by the two resizers.

struct AxisTable {
    // p0 and p1 are equal only when the source axis is one pixel long.
    std::vector<int> p0, p1;  // neighbouring source indices (clamped to the source)
    // Each pair sums to 2048 modulo 2^32. Near the first outputs of an enlargement w0 can exceed
    // 2048 and w1 can be negative, so neither may be treated as a plain 0..2048 fraction.
    std::vector<int> w0, w1;  // weights on the scale of 2048
};

// Sample positions and weights of `n` outputs along one axis. The fraction is
// taken against the truncated coordinate before clamping, so the last
// outputs and the first outputs of an enlargement extrapolate.
void buildAxis(double scale, int srcLen, int n, AxisTable& t) {
    t.p0.resize(n);
    t.p1.resize(n);
    t.w0.resize(n);
    t.w1.resize(n);
    for (int i = 0; i < n; ++i) {
        // Pixel centres are aligned, hence the two halves. With scale 0.5, output 3 gives f =
        // 1.25: neighbours 1 and 2, weights 1536 and 512. Output 0 gives f = -0.25, which
        // truncates to 0 and leaves a = -0.25: weights 2560 and -512.
        float f = (float)((i + 0.5) * scale - 0.5);
        int ti = truncSat(f);
        float a = f - (float)ti;
        int p = ti >= 1 ? ti : 0;
        // Holding p at srcLen - 2 keeps p + 1 inside the source. The two clamps must stay in this
        // order: for srcLen = 1 the first gives -1, the second lifts it to 0, and p1 then also
        // becomes 0.
        if (p > srcLen - 2) p = srcLen - 2;
        if (p < 0) p = 0;  // a one-pixel source axis
        t.p0[i] = p;
        t.p1[i] = std::min(p + 1, srcLen - 1);
        int w0 = truncSat((1.0f - a) * 2048.0f);
        t.w0[i] = w0;
        // Subtracting as unsigned keeps the wrap defined even if w0 was saturated; w0 = 2560 gives
        // -512.
        t.w1[i] = (int)(2048u - (unsigned)w0);
    }
}

// The content rectangle is R rows by C columns with its top-left at (r0, c0) of the destination.
// The tables rows and cols hold R and C entries and count from that corner.
struct ResizePlan {
    int R = 0, C = 0, r0 = 0, c0 = 0;
    AxisTable rows, cols;
};

// One scale for both axes in the padding modes: a source wider than high is
// fitted to the destination's width (scale in single precision), any other
// source to its height (scale in double). Where that content would be larger
// than a non-square destination, the other axis limits and sets the scale.
void planResize(const VTMat& src, const VTMat& dst, CVPadType padType, ResizePlan& plan) {
    // Scales are source pixels per output pixel, so values above 1 shrink. Without padding the two
    // axes scale independently and the image is stretched to fill the destination.
    double sy = (double)src.h / dst.h;
    double sx = (double)src.w / dst.w;
    plan.R = dst.h;
    plan.C = dst.w;
    plan.r0 = 0;
    plan.c0 = 0;
    // This relies on the enum order: the modes from CV_PadTopLeft upward keep the aspect ratio.
    if (padType >= CV_PadTopLeft) {
        auto byWidth = [&] {
            float s = (float)src.w / (float)dst.w;
            sy = sx = s;
            plan.R = (int)std::floor((float)src.h / s);
            plan.C = dst.w;
        };
        auto byHeight = [&] {
            double s = (double)src.h / dst.h;
            sy = sx = s;
            plan.C = (int)std::floor(src.w / s);
            plan.R = dst.h;
        };
        // A 200 x 100 source (w x h) into 100 x 100 goes by width: s = 2, so the content is 100
        // wide and 50 high, and centring puts r0 at 25.
        if (src.w > src.h) {
            byWidth();
            // The same 200 x 100 source into 100 x 40 first gives R = 50, which is too high;
            // byHeight then sets s = 2.5, C = 80 and R = 40.
            if (plan.R > dst.h) byHeight();
        } else {
            byHeight();
            if (plan.C > dst.w) byWidth();
        }
        // The fallback fits by construction; the clamps only guard rounding.
        plan.R = std::min(plan.R, dst.h);
        plan.C = std::min(plan.C, dst.w);
        if (padType == CV_PadCenter) {
            // Halving rounds down, so an odd remainder leaves the extra row at the bottom and the
            // extra column at the right: 49 spare rows become 24 above and 25 below.
            plan.r0 = (dst.h - plan.R) / 2;
            plan.c0 = (dst.w - plan.C) / 2;
        }
    }
    buildAxis(sy, src.h, plan.R, plan.rows);
    buildAxis(sx, src.w, plan.C, plan.cols);
}

// Interpolates the content rectangle of dst. Downscaling computes each output
// row straight from its two source rows; otherwise the horizontal sums of a
// source row are kept for the output rows that share it. Either way the
// four-product sum of the bilinear definition is formed exactly (it factors
// as wy0 * h0 + wy1 * h1 in 32-bit modular arithmetic). A float dst gets
// ((sum >> 22) - mean[e]) * scale[e] per element e of a content row.
int runResize(const VTMat& src, VTMat& dst, const ResizePlan& plan, const float* mean, const float* scale) {
    const detail::ImageKernels& k = detail::kernels();
    // This is the destination's channel count and may be smaller than src.c. Steps through source
    // pixels must use src.c, steps through output elements must use c.
    const int c = dst.c;
    const bool toFloat = dst.elemType == VT_Float32;
    const AxisTable& ax = plan.cols;
    // The weights as 16-bit pairs for the vector kernels, once per column and
    // repeated for the four channels of a pixel.
    std::vector<int16_t> pairs, quads;
    // The fraction stays between -1 and 1 unless a coordinate was saturated, so w0 normally lies
    // in 0..4096 and fits. If a single weight does not, the pairs are left out for the whole image
    // and null pointers are passed instead.
    bool fits = true;
    for (int j = 0; j < plan.C; ++j)
        fits = fits && ax.w0[j] >= INT16_MIN && ax.w0[j] <= INT16_MAX && ax.w1[j] >= INT16_MIN && ax.w1[j] <= INT16_MAX;
    if (fits) {
        pairs.resize((size_t)2 * plan.C);
        quads.resize((size_t)8 * plan.C);
        for (int j = 0; j < plan.C; ++j) {
            pairs[2 * j] = (int16_t)ax.w0[j];
            pairs[2 * j + 1] = (int16_t)ax.w1[j];
            for (int q = 0; q < 4; ++q) {
                quads[8 * j + 2 * q] = (int16_t)ax.w0[j];
                quads[8 * j + 2 * q + 1] = (int16_t)ax.w1[j];
            }
        }
    }
    std::vector<int> off(plan.C);
    // Offset of the left neighbour within a source row, in bytes: p0 = 5 in a four-channel source
    // gives 20.
    for (int j = 0; j < plan.C; ++j) off[j] = ax.p0[j] * src.c;
    // This holds raw pointers into plan, pairs, quads and off, so none of them may be resized or
    // destroyed while the kernels are still being called.
    const detail::ResizeColumns cols{plan.C,
                                     src.w,
                                     ax.p0.data(),
                                     ax.p1.data(),
                                     ax.w0.data(),
                                     ax.w1.data(),
                                     fits ? pairs.data() : nullptr,
                                     fits ? quads.data() : nullptr,
                                     off.data()};
    // Exactly one of d8 and df yields a pointer, according to the output type. Adding r0 and c0
    // here is what places content row i inside the padding.
    auto d8 = [&](int i) { return toFloat ? nullptr : dst.at<unsigned char>(plan.r0 + i, plan.c0); };
    auto df = [&](int i) { return toFloat ? dst.at<float>(plan.r0 + i, plan.c0) : nullptr; };

    // The first call both asks whether the fused kernel applies and produces row 0, so the loop
    // starts at 1 and relies on the same answer for the other rows. R > 0 must be tested before
    // rows.p0[0] is read: a 1000 x 1 source fitted to 100 x 100 has R = floor(0.1) = 0.
    if (plan.R <= src.h && plan.R > 0 &&
        k.resizeFused(src.getRow<unsigned char>(plan.rows.p0[0]), src.getRow<unsigned char>(plan.rows.p1[0]), src.c,
                      c, cols, (uint32_t)plan.rows.w0[0], (uint32_t)plan.rows.w1[0], d8(0), df(0), mean, scale)) {
        for (int i = 1; i < plan.R; ++i)
            k.resizeFused(src.getRow<unsigned char>(plan.rows.p0[i]), src.getRow<unsigned char>(plan.rows.p1[i]),
                          src.c, c, cols, (uint32_t)plan.rows.w0[i], (uint32_t)plan.rows.w1[i], d8(i), df(i), mean,
                          scale);
        return 0;
    }

    const int n = plan.C * c;
    // Room for the kernels' four-lane stores past the last column.
    std::vector<uint32_t> bufA((size_t)n + 8), bufB((size_t)n + 8);
    uint32_t* hA = bufA.data();
    uint32_t* hB = bufB.data();
    // hA holds the sums of source row rowA and hB those of rowB. -1 marks a buffer as not yet
    // filled, since it never equals a source row.
    int rowA = -1, rowB = -1;
    for (int i = 0; i < plan.R; ++i) {
        const int y0 = plan.rows.p0[i], y1 = plan.rows.p1[i];
        if (rowA != y0) {
            // Moving from source rows (1, 2) to (2, 3), the sums of row 2 already sit in hB.
            // Swapping pointers and row numbers together moves them to hA, and only row 3 is
            // computed.
            if (rowB == y0) {
                std::swap(hA, hB);
                std::swap(rowA, rowB);
            } else {
                k.resizeRow(src.getRow<unsigned char>(y0), src.c, c, cols, hA);
                rowA = y0;
            }
        }
        if (rowB != y1) {
            // hA already belongs to y0 at this point, so y1 == rowA means both neighbours are the
            // same row, as in a one-row source, and a copy is enough.
            if (y1 == rowA)
                std::memcpy(hB, hA, sizeof(uint32_t) * n);
            else
                k.resizeRow(src.getRow<unsigned char>(y1), src.c, c, cols, hB);
            rowB = y1;
        }
        // A negative weight wraps, -512 becoming 4294966784, and the modular sum still comes out
        // right. Both weight scales are 2^11, hence the shift by 22: a flat area of 200 sums to
        // 200 * 2^22 and returns 200.
        const uint32_t wy0 = (uint32_t)plan.rows.w0[i], wy1 = (uint32_t)plan.rows.w1[i];
        if (toFloat)
            k.verticalF32(hA, hB, wy0, wy1, mean, scale, df(i), n);
        else
            k.verticalU8(hA, hB, wy0, wy1, d8(i), n);
    }
    return 0;
}

// The destination must arrive with its shape set, because its height, width and channels define
// the result; the resizers do not choose them.
bool resizeInputsValid(const VTMat& src, const VTMat& dst, VDataType dstType) {
    if (src.empty() || dst.empty()) {
        std::printf("Resize input or output VTMat is empty. \n");
        return false;
    }
    if (src.elemType != VT_Uint8 || dst.elemType != dstType) {
        std::printf("Resize srcMat.type(%d) or dstMat.type(%d) error. \n", (int)src.t, (int)dst.t);
        return false;
    }
    if (dst.c > src.c) {
        std::printf("Output channel(%d) > input channel(%d) error! \n", dst.c, src.c);
        return false;
    }
    return checkHeader(src, src.c) && checkHeader(dst, dst.c);
}

}  // namespace

// ---------------------------------------------------------------------------

int crop(const VTMat& src, VTMat& dst, int x, int y, int w, int h) {
    // Relies on the enum order to turn away float images; the copying and the 114 fill below work
    // on bytes.
    if (src.empty() || src.t >= VT_Float32C0) return -1;
    if (w < 0 || h < 0) return -1;
    const int pc = src.c;
    if (!checkHeader(src, pc)) return -1;
    if ((long long)w * pc * h > INT_MAX) return -1;
    if (w == 0 || h == 0) {
        // An empty rectangle gives an empty image of its size: no rows or no
        // columns to copy.
        dst.reset(h, w, w * pc, src.t, true);
        return 0;
    }

    VTMat tmp;
    // Writing directly into memory that the source still uses would overwrite pixels before they
    // are copied, so that case goes through tmp.
    VTMat& out = detail::readsFrom(src, dst) ? tmp : dst;
    if (!detail::prepareOutput(out, h, w, w * pc, src.t)) return -1;
    const size_t rowBytes = (size_t)w * pc;

    // Widened before adding, so a rectangle that starts near INT_MAX cannot wrap and appear to lie
    // inside the source.
    long long x1 = (long long)x + w, y1 = (long long)y + h;
    if (x >= 0 && y >= 0 && x1 <= src.w && y1 <= src.h) {
        for (int r = 0; r < h; ++r)
            std::memcpy(out.getRow<unsigned char>(r), src.at<unsigned char>(y + r, x), rowBytes);
    } else {
        // Outside the source every byte is 114; each destination byte is
        // written once.
        const long long cx0 = std::max<long long>(0, x), cx1 = std::min<long long>(src.w, x1);
        const long long cy0 = std::max<long long>(0, y), cy1 = std::min<long long>(src.h, y1);
        const bool overlap = cx0 < cx1 && cy0 < cy1;
        // For a three-channel source 10 wide, x = -2 and w = 15 give cx0 = 0 and cx1 = 10: 6 bytes
        // of fill, 30 copied, then 45 - 36 = 9 of fill. Without overlap cx1 - cx0 may be negative
        // and would turn into a huge size_t, so the whole row counts as fill.
        const size_t left = overlap ? (size_t)(cx0 - x) * pc : rowBytes;
        const size_t middle = overlap ? (size_t)(cx1 - cx0) * pc : 0;
        for (int r = 0; r < h; ++r) {
            unsigned char* d = out.getRow<unsigned char>(r);
            const long long sr = (long long)y + r;
            if (!overlap || sr < cy0 || sr >= cy1) {
                std::memset(d, 114, rowBytes);
                continue;
            }
            std::memset(d, 114, left);
            std::memcpy(d + left, src.at<unsigned char>((int)sr, (int)cx0), middle);
            std::memset(d + left + middle, 114, rowBytes - left - middle);
        }
    }
    if (&out == &tmp) takeOver(dst, tmp);
    return 0;
}

int gray2RGB(VTMat& mat) {
    if (mat.empty()) {
        std::printf("The input gray VTMat is empty! \n");
        return -1;
    }
    if (mat.t != VT_Uint8C1) {
        std::printf("The channel (%d) of gray image error!\n", mat.c);
        return -2;
    }
    if (!checkHeader(mat, 1)) return -1;
    // The whole step is tripled, not just the width, so row padding grows with it: width 10 with
    // step 16 becomes step 48, of which 30 bytes are pixels.
    long long newStep = 3LL * mat.step;
    if (newStep * mat.h > INT_MAX) return -1;
    unsigned char* aligned = nullptr;
    size_t bytes = (size_t)newStep * mat.h;
    std::unique_ptr<unsigned char[]> buf = detail::alignedBuffer(bytes, aligned);
    // The matrix has not been touched yet, so a failed allocation leaves the gray image as it was.
    if (!buf) return -1;
    const detail::ImageKernels& k = detail::kernels();
    for (int r = 0; r < mat.h; ++r)
        k.grayToRgbRow(mat.getRow<unsigned char>(r), aligned + (size_t)r * newStep, mat.w);
    // The size is saved and all rows are converted before release, because the kernel reads the
    // old pixels and reset needs the old dimensions. The new pixels stay owned by buf until
    // adoptBuffer takes them.
    int h = mat.h, w = mat.w;
    mat.release();
    mat.reset(h, w, (int)newStep, VT_Uint8C3, false);
    mat.adoptBuffer(std::move(buf), bytes + 16, aligned);
    return 0;
}

void rgb565ToRGB888Row(const unsigned char* src, unsigned char* dst, int width) {
    if (!src || !dst || width <= 0) return;
    detail::kernels().rgb565Row(src, dst, width);
}

int rgb2Gray(const VTMat& src, VTMat& dst) {
    if (src.empty()) {
        std::printf("Passed cvt rgb2gray: rgbMat is empty. \n");
        return -1;
    }
    // An image that is already gray is copied as it is.
    if (src.t == VT_Uint8C1) {
        if (!checkHeader(src, 1)) return -1;
        cloneVTMat(src, dst);
        return 0;
    }
    const bool supported = (src.t == VT_Uint8C3 && src.c >= 3) || (src.t == VT_Uint8C4 && src.c >= 4);
    if (supported && !checkHeader(src, src.c)) return -1;
    if (!supported) {
        dst.reset(src.h, src.w, VT_Uint8C1, true);
        std::printf("The channel (%d) of rgb image error!\n", src.c);
        return -3;
    }
    VTMat tmp;
    VTMat& out = detail::readsFrom(src, dst) ? tmp : dst;
    if (!detail::prepareOutput(out, src.h, src.w, src.w, VT_Uint8C1)) return -1;
    const detail::ImageKernels& k = detail::kernels();
    for (int r = 0; r < src.h; ++r) k.grayRow(src.getRow<unsigned char>(r), src.c, out.getRow<unsigned char>(r), src.w);
    if (&out == &tmp) takeOver(dst, tmp);
    return 0;
}

namespace {
// Swaps the first and third channel and leaves the others, so a second call restores the image. It
// needs at least three channels per pixel, which both callers check first.
void swapChannels02(VTMat& m) {
    for (int r = 0; r < m.h; ++r) {
        if (m.t > VT_Float32C0) {
            float* p = m.getRow<float>(r);
            for (int x = 0; x < m.w; ++x, p += m.c) std::swap(p[0], p[2]);
        } else {
            unsigned char* p = m.getRow<unsigned char>(r);
            for (int x = 0; x < m.w; ++x, p += m.c) std::swap(p[0], p[2]);
        }
    }
}

bool swapInputValid(const VTMat& m) {
    if (m.empty()) {
        std::printf("The input VTMat is empty! \n");
        return false;
    }
    return true;
}
}  // namespace

int bgra2rgba(VTMat& mat) {
    if (!swapInputValid(mat)) return -1;
    if (mat.c != 3 && mat.c != 4) {
        std::printf("The channel (%d) of input image error!\n", mat.c);
        return -2;
    }
    if (!checkHeader(mat, mat.c)) return -1;
    swapChannels02(mat);
    // Success is 1 here and in the overload below, while the other int functions return 0, so
    // callers must not test for zero.
    return 1;
}

int bgra2rgba(const VTMat& src, VTMat& dst) {
    if (!swapInputValid(src)) return -1;
    if (src.c != 3 && src.c != 4) {
        std::printf("The channel (%d) of input image error!\n", src.c);
        return -2;
    }
    if (!checkHeader(src, src.c)) return -1;
    // With one object on both sides the block copy would overlap itself, which memcpy does not
    // allow; the swap can run in place.
    if (&src == &dst) {
        swapChannels02(dst);
        return 1;
    }
    if (dst.empty()) dst.reset(src.h, src.w, src.step, src.t, true);
    // The step must match as well as the size, because the pixels are copied below as one block
    // instead of row by row.
    if (dst.h != src.h || dst.w != src.w || dst.c != src.c || dst.step != src.step || dst.t != src.t) {
        std::printf("The shape of input image not equals the shape of output image!\n");
        return -3;
    }
    if (!checkHeader(dst, dst.c)) return -1;
    std::memcpy(dst.data, src.data, (size_t)src.total() * src.elemSize);
    swapChannels02(dst);
    return 1;
}

// ---------------------------------------------------------------------------

int yuv420pToRGB888(const unsigned char* src, unsigned char* dst, int w, int h) {
    if (src == nullptr || dst == nullptr) return -1;
    if (w <= 0 || h <= 0) return -1;
    // Chroma sizes round up for odd dimensions. For 5 x 3 the planes are 3 x 2: U starts at byte
    // 15, V at 21, and the source must hold 27 bytes. The function has no length to check this
    // against.
    const long long cw = (w + 1LL) / 2, ch = (h + 1LL) / 2;
    const unsigned char* u = src + (long long)w * h;
    const unsigned char* v = u + cw * ch;
    return yuvToRGB(src, u, v, 1, dst, w, h, w, cw);
}

int yuv420pToRGB888(const unsigned char* y, const unsigned char* u, const unsigned char* v, unsigned char* dst,
                    int w, int h, int yStride, int uvStride) {
    if (y == nullptr || u == nullptr || v == nullptr || dst == nullptr) return -1;
    if (w <= 0 || h <= 0) return -1;
    // The strides are taken as given: yStride has to cover w bytes and uvStride (w + 1) / 2.
    return yuvToRGB(y, u, v, 1, dst, w, h, yStride, uvStride);
}

int yuv420spToRGB888(const unsigned char* src, unsigned char* dst, int w, int h) {
    if (src == nullptr || dst == nullptr) return -1;
    if (w <= 0 || h <= 0) return -1;
    // V and U alternate, V first, so U starts one byte later and the chroma step is 2. For w = 5 a
    // chroma row is 6 bytes, and column 4 reads V at 4 and U at 5.
    const long long vuStride = 2 * ((w + 1LL) / 2);
    const unsigned char* vu = src + (long long)w * h;
    return yuvToRGB(src, vu + 1, vu, 2, dst, w, h, w, vuStride);
}

int yuv420spToRGB888(const unsigned char* y, const unsigned char* vu, unsigned char* dst, int w, int h,
                     int yStride, int uvStride) {
    if (y == nullptr || vu == nullptr || dst == nullptr) return -1;
    if (w <= 0 || h <= 0) return -1;
    // Here uvStride counts both interleaved bytes, so it has to cover 2 * ((w + 1) / 2), twice
    // what the planar form needs.
    return yuvToRGB(y, vu + 1, vu, 2, dst, w, h, yStride, uvStride);
}

// ---------------------------------------------------------------------------

void warpAffine(const VTMat& src, VTMat& dst, std::vector<float> m) {
    // m maps destination coordinates to source coordinates, as two rows of three; entries after
    // the sixth are ignored. {1, 0, 10, 0, 1, 20} makes output (0, 0) read source column 10, row
    // 20. The size of dst is set by the caller.
    if (src.empty() || dst.empty() || m.size() < 6) {
        std::printf("VTMat empty or transfer vector size(%lu) error. \n", (unsigned long)m.size());
        return;
    }
    if (src.t >= VT_Float32C0 || dst.c > src.c || dst.c > 4) {
        std::printf("WarpAffine srcMat.type(%d) or dstMat.type(%d) error. \n", (int)src.t, (int)dst.t);
        return;
    }
    const bool toFloat = dst.elemType == VT_Float32;
    if (dst.elemType != VT_Uint8 && !toFloat) {
        std::printf("dst mat error\n");
        return;
    }
    // Source and destination must be different objects, since an output row may need source pixels
    // from rows already written.
    if (!checkHeader(src, src.c) || !checkHeader(dst, dst.c) || &src == &dst) return;

    // The column terms are the same for every output row, so they are computed once; the row terms
    // bx and by change in the loop.
    std::vector<float> mx(dst.w), my(dst.w);
    for (int j = 0; j < dst.w; ++j) {
        mx[j] = m[0] * (float)j;
        my[j] = m[3] * (float)j;
    }
    const detail::ImageKernels& k = detail::kernels();
    detail::WarpRow row{src.data, (long long)src.step, src.w, src.h, src.c, mx.data(), my.data(), 0.0f, 0.0f,
                        m[2], m[5], dst.w, dst.c, nullptr, nullptr};
    for (int i = 0; i < dst.h; ++i) {
        // Source position of (j, i): (m0 j + m1 i) + m2, (m3 j + m4 i) + m5.
        row.bx = m[1] * (float)i;
        row.by = m[4] * (float)i;
        if (toFloat)
            row.df = dst.getRow<float>(i);
        else
            row.d8 = dst.getRow<unsigned char>(i);
        k.warpRow(row);
    }
}

// ---------------------------------------------------------------------------

int resizeBilinearUint8(const VTMat& src, VTMat& dst, CVPadType padType, int padValue) {
    if (!resizeInputsValid(src, dst, VT_Uint8) || &src == &dst) return -1;
    ResizePlan plan;
    planResize(src, dst, padType, plan);
    // The whole buffer is filled first and runResize then overwrites the content, so this must
    // come before it. Only the low 8 bits of padValue count: 256 fills with 0.
    if (padType >= CV_PadTopLeft) std::memset(dst.data, (unsigned char)padValue, (size_t)dst.total());
    return runResize(src, dst, plan, nullptr, nullptr);
}

int resizeBilinearFloat(const VTMat& src, VTMat& dst, CVPadType padType, int padValue, std::vector<float> means,
                        std::vector<float> stds) {
    if (!resizeInputsValid(src, dst, VT_Float32) || &src == &dst) return -1;
    const int c = dst.c;
    // One mean and one scale are needed per destination channel; extra entries are ignored.
    if ((int)means.size() < c || (int)stds.size() < c) {
        std::printf("Resize means(%lu) or stds(%lu) size error. \n", (unsigned long)means.size(),
                    (unsigned long)stds.size());
        return -1;
    }
    ResizePlan plan;
    planResize(src, dst, padType, plan);
    if (padType >= CV_PadTopLeft) {
        std::vector<float> pad(c);
        // Padding is normalised like the content, so it equals a source pixel of value padValue.
        // stds are multipliers: value 114, mean 104 and scale 0.5 give 5.
        for (int k = 0; k < c; ++k) pad[k] = ((float)padValue - means[k]) * stds[k];
        float* all = reinterpret_cast<float*>(dst.data);
        // The raw value goes everywhere first; the runs below replace it in the border and
        // runResize in the content, so it remains only in elements outside the visible pixels.
        std::fill(all, all + dst.total(), (float)padValue);
        auto padRun = [&](int r, int x0, int x1) {
            float* d = dst.getRow<float>(r);
            for (int x = x0; x < x1; ++x)
                for (int k = 0; k < c; ++k) d[x * c + k] = pad[k];
        };
        for (int r = 0; r < dst.h; ++r) {
            // Rows above and below the content are padded across their full width, the rest only
            // left and right of it. With r0 = 25, R = 50 and height 100, rows 0 to 24 and 75 to 99
            // are full.
            if (r < plan.r0 || r >= plan.r0 + plan.R) {
                padRun(r, 0, dst.w);
            } else {
                padRun(r, 0, plan.c0);
                padRun(r, plan.c0 + plan.C, dst.w);
            }
        }
    }
    // Means and scales repeated per element of a content row.
    std::vector<float> meanRow((size_t)plan.C * c + 4), stdRow((size_t)plan.C * c + 4);
    for (int j = 0; j < plan.C; ++j)
        for (int k = 0; k < c; ++k) {
            // Repeating the values per element lets a kernel run along interleaved channels
            // without tracking which channel it is on.
            meanRow[(size_t)j * c + k] = means[k];
            stdRow[(size_t)j * c + k] = stds[k];
        }
    return runResize(src, dst, plan, meanRow.data(), stdRow.data());
}

int resizeBilinear(const VTMat& src, VTMat& dst, CVTransConfig config) {
    if (dst.c > src.c) {
        std::printf("Output channel(%d) > input channel(%d) error! \n", dst.c, src.c);
        return -1;
    }
    // A destination with a shape but no memory gets its buffer here; the resizers themselves do
    // not allocate.
    if (dst.data == nullptr) dst.allocate();
    if (dst.elemType == VT_Uint8) return resizeBilinearUint8(src, dst, (CVPadType)config.padType, config.padValue);
    // Every type other than 8-bit comes this way, and resizeInputsValid turns away those that are
    // not float.
    return resizeBilinearFloat(src, dst, (CVPadType)config.padType, config.padValue, config.means, config.stds);
}

int resize(const VTMat& src, VTMat& dst, std::string mode) {
    // This mode ignores the shape of dst and produces a 64 x 64 one-channel image, stretched
    // without padding. Any other string, including a misspelt one, takes the default configuration
    // below.
    if (mode == "phash") {
        VTMat tmp;
        // Resetting dst would discard the source pixels if both are the same object, so the result
        // is built in tmp.
        VTMat& out = (&src == &dst) ? tmp : dst;
        out.reset(64, 64, VT_Uint8C1, true);
        int rc = resizeBilinearUint8(src, out, CV_PadNone, 0);
        if (&out == &tmp) takeOver(dst, tmp);
        return rc;
    }
    return resizeBilinear(src, dst, CVTransConfig());
}

}  // namespace Vantrel
