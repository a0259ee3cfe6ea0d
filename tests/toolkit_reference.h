// Scalar reference versions of the toolkit's per-frame image operations,
// written pixel by pixel straight from their definitions (no tables, no row
// caching, no vector code). The library's fast paths must match them byte for
// byte.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "VTUtils/VTMat.h"

namespace vtref {

using Vantrel::VTMat;

inline int truncSat(float v) {
    if (!(v == v)) return 0;
    if (v >= 2147483648.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return (int)v;
}

inline unsigned char clamp255(int v) { return (unsigned char)std::min(255, std::max(0, v)); }

inline void yuvPixel(int Y, int U, int V, unsigned char* out) {
    int yy = std::max(Y - 16, 0);
    int u = U - 128, v = V - 128;
    int d = 1192 * yy;
    out[0] = clamp255((d + 1634 * v) >> 10);
    out[1] = clamp255((d - 833 * v - 400 * u) >> 10);
    out[2] = clamp255((d + 2066 * u) >> 10);
}

// Planar: chroma planes of (w+1)/2 x (h+1)/2 after the luma plane.
inline std::vector<unsigned char> i420(const unsigned char* src, int w, int h) {
    std::vector<unsigned char> out((size_t)w * h * 3);
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            int Y = src[w * i + j];
            int U = src[w * h + cw * (i >> 1) + (j >> 1)];
            int V = src[w * h + cw * ch + cw * (i >> 1) + (j >> 1)];
            yuvPixel(Y, U, V, &out[((size_t)w * i + j) * 3]);
        }
    return out;
}

// Semi-planar: (h+1)/2 rows of (w+1)/2 V/U pairs after the luma plane.
inline std::vector<unsigned char> nv21(const unsigned char* src, int w, int h) {
    std::vector<unsigned char> out((size_t)w * h * 3);
    const int vuStride = 2 * ((w + 1) / 2);
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            int Y = src[w * i + j];
            int base = w * h + vuStride * (i >> 1) + (j & ~1);
            yuvPixel(Y, src[base + 1], src[base], &out[((size_t)w * i + j) * 3]);
        }
    return out;
}

inline void gray(const VTMat& src, VTMat& dst) {
    dst.reset(src.h, src.w, Vantrel::VT_Uint8C1, true);
    for (int r = 0; r < src.h; ++r)
        for (int x = 0; x < src.w; ++x) {
            const unsigned char* p = src.at<unsigned char>(r, x);
            *dst.at<unsigned char>(r, x) = (unsigned char)((77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8);
        }
}

// Position and weight of output index i along one axis.
inline void axis(double scale, int srcLen, int i, int& p0, int& p1, int& w0, int& w1) {
    float f = (float)((i + 0.5) * scale - 0.5);
    int t = truncSat(f);
    float a = f - (float)t;
    int p = t >= 1 ? t : 0;
    p = std::max(0, std::min(p, srcLen - 2));
    p0 = p;
    p1 = std::min(p + 1, srcLen - 1);
    w0 = truncSat((1.0f - a) * 2048.0f);
    w1 = 2048 - w0;
}

struct Geometry {
    double sy, sx;
    int R, C, r0, c0;
};

// Letterbox geometry: a source wider than high takes s = src.w / dst.w (single
// precision) for both axes and R = floor(src.h / s) rows, any other source
// s = src.h / dst.h (double) and C = floor(src.w / s) columns; centred
// padding starts the content at half the remaining rows or columns. Where
// that content would be larger than a non-square destination, the other
// axis sets the scale instead.
inline Geometry geometry(const VTMat& src, const VTMat& dst, int padType) {
    Geometry g{(double)src.h / dst.h, (double)src.w / dst.w, dst.h, dst.w, 0, 0};
    if (padType < 1) return g;
    auto byWidth = [&] {
        float s = (float)src.w / (float)dst.w;
        g.sy = g.sx = s;
        g.R = (int)std::floor((float)src.h / s);
        g.C = dst.w;
    };
    auto byHeight = [&] {
        double s = (double)src.h / dst.h;
        g.sy = g.sx = s;
        g.C = (int)std::floor(src.w / s);
        g.R = dst.h;
    };
    if (src.w > src.h) {
        byWidth();
        if (g.R > dst.h) byHeight();
    } else {
        byHeight();
        if (g.C > dst.w) byWidth();
    }
    if (padType == 2) {
        g.r0 = (int)std::floor((dst.h - g.R) / 2.0);
        g.c0 = (int)std::floor((dst.w - g.C) / 2.0);
    }
    return g;
}

// The four-product bilinear sum in 32-bit modular arithmetic.
inline uint32_t bilinearSum(const VTMat& src, int y0, int y1, int x0, int x1, int k, uint32_t wx0, uint32_t wx1,
                            uint32_t wy0, uint32_t wy1) {
    uint32_t s00 = *src.at<unsigned char>(y0, x0, k), s10 = *src.at<unsigned char>(y1, x0, k);
    uint32_t s01 = *src.at<unsigned char>(y0, x1, k), s11 = *src.at<unsigned char>(y1, x1, k);
    return s00 * wx0 * wy0 + s10 * wx0 * wy1 + s01 * wx1 * wy0 + s11 * wx1 * wy1;
}

// Expected 8-bit resize into dst's header (dst allocated by the caller).
inline void resizeU8(const VTMat& src, VTMat& dst, int padType, int padValue) {
    Geometry g = geometry(src, dst, padType);
    if (padType >= 1)
        for (int i = 0; i < dst.total(); ++i) dst.data[i] = (unsigned char)padValue;
    for (int i = 0; i < g.R; ++i) {
        int y0, y1, wy0, wy1;
        axis(g.sy, src.h, i, y0, y1, wy0, wy1);
        for (int j = 0; j < g.C; ++j) {
            int x0, x1, wx0, wx1;
            axis(g.sx, src.w, j, x0, x1, wx0, wx1);
            for (int k = 0; k < dst.c; ++k) {
                uint32_t s = bilinearSum(src, y0, y1, x0, x1, k, wx0, wx1, wy0, wy1);
                *dst.at<unsigned char>(g.r0 + i, g.c0 + j, k) = (unsigned char)(s >> 22);
            }
        }
    }
}

inline void resizeF32(const VTMat& src, VTMat& dst, int padType, int padValue, const std::vector<float>& means,
                      const std::vector<float>& stds) {
    Geometry g = geometry(src, dst, padType);
    if (padType >= 1) {
        float* all = reinterpret_cast<float*>(dst.data);
        for (int i = 0; i < dst.total(); ++i) all[i] = (float)padValue;
        for (int r = 0; r < dst.h; ++r)
            for (int x = 0; x < dst.w; ++x) {
                bool inside = r >= g.r0 && r < g.r0 + g.R && x >= g.c0 && x < g.c0 + g.C;
                if (inside) continue;
                for (int k = 0; k < dst.c; ++k) *dst.at<float>(r, x, k) = ((float)padValue - means[k]) * stds[k];
            }
    }
    for (int i = 0; i < g.R; ++i) {
        int y0, y1, wy0, wy1;
        axis(g.sy, src.h, i, y0, y1, wy0, wy1);
        for (int j = 0; j < g.C; ++j) {
            int x0, x1, wx0, wx1;
            axis(g.sx, src.w, j, x0, x1, wx0, wx1);
            for (int k = 0; k < dst.c; ++k) {
                int32_t v = (int32_t)bilinearSum(src, y0, y1, x0, x1, k, wx0, wx1, wy0, wy1) >> 22;
                *dst.at<float>(g.r0 + i, g.c0 + j, k) = ((float)v - means[k]) * stds[k];
            }
        }
    }
}

// Expected warp; dst allocated by the caller (8-bit or float).
inline void warp(const VTMat& src, VTMat& dst, const std::vector<float>& m) {
    for (int i = 0; i < dst.h; ++i)
        for (int j = 0; j < dst.w; ++j) {
            float fx = m[0] * (float)j, fi = m[1] * (float)i;
            float sx = fx + fi + m[2];
            float gx = m[3] * (float)j, gi = m[4] * (float)i;
            float sy = gx + gi + m[5];
            int x0 = truncSat(sx), y0 = truncSat(sy);
            bool out = !(sx == sx) || !(sy == sy) || y0 < 0 || y0 >= src.h - 1 || x0 < 0 || x0 >= src.w - 1;
            for (int k = 0; k < dst.c; ++k) {
                unsigned char v = 0;
                if (!out) {
                    uint32_t wy0 = truncSat((1.0f - (sy - (float)y0)) * 2048.0f), wy1 = 2048 - wy0;
                    uint32_t wx0 = truncSat((1.0f - (sx - (float)x0)) * 2048.0f), wx1 = 2048 - wx0;
                    v = (unsigned char)(bilinearSum(src, y0, y0 + 1, x0, x0 + 1, k, wx0, wx1, wy0, wy1) >> 22);
                }
                if (dst.elemType == Vantrel::VT_Float32)
                    *dst.at<float>(i, j, k) = out ? 0.0f : ((float)v - 127.5f) * (1.0f / 127.5f);
                else
                    *dst.at<unsigned char>(i, j, k) = v;
            }
        }
}

// Box filter with replicated borders over a k x k window (odd k), each output
// trunc(sum * (1.0 / (k * k))) computed in double.
inline std::vector<unsigned char> box(const VTMat& m, int k) {
    std::vector<unsigned char> out((size_t)m.h * m.w);
    const int r = (k - 1) / 2;
    const double scale = 1.0 / (k * k);
    for (int y = 0; y < m.h; ++y)
        for (int x = 0; x < m.w; ++x) {
            long sum = 0;
            for (int dy = -r; dy <= r; ++dy)
                for (int dx = -r; dx <= r; ++dx) {
                    int yy = std::min(std::max(y + dy, 0), m.h - 1);
                    int xx = std::min(std::max(x + dx, 0), m.w - 1);
                    sum += *m.at<unsigned char>(yy, xx);
                }
            out[(size_t)y * m.w + x] = (unsigned char)(int)(sum * scale);
        }
    return out;
}

// Random 8-bit image with a row step of at least w * c (extra padding bytes
// hold random values too, so reading them would show).
inline void randomImage(std::mt19937& rng, VTMat& m, int h, int w, Vantrel::VTMatType t, int extraStep) {
    int c = VTMat::getChannelWithType(t);
    m.reset(h, w, w * c + extraStep, t, true);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < m.total(); ++i) m.data[i] = (unsigned char)byte(rng);
}

}  // namespace vtref
