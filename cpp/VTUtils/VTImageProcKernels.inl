// Row kernels of the image operations in OpenCV's universal intrinsics.
//
// Included by the kernel sources, each of which first includes the intrinsics
// header for its instruction set and defines VT_KERNEL_NS (the namespace that
// keeps this copy of every function apart) and VT_KERNEL_TABLE (the name of
// the ImageKernels table to define). Only plain C++ is used besides the
// intrinsics: no standard-library templates, whose out-of-line copies would
// be shared between the differently compiled sources.
//
// Exactness: every vector path computes the integers of the scalar definition
// (32-bit sums modulo 2^32, or exact 16 x 16 -> 32-bit dot products) and the
// same float operations in the same order.

namespace Vantrel {
namespace detail {
namespace VT_KERNEL_NS {

using namespace cv;

inline uint8_t clampByte(int v) { return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v)); }

inline void yuvPixel(int Y, int U, int V, uint8_t* rgb) {
    int yy = Y - 16;
    if (yy < 0) yy = 0;
    const int u = U - 128, v = V - 128, d = 1192 * yy;
    rgb[0] = clampByte((d + 1634 * v) >> 10);
    rgb[1] = clampByte((d - 833 * v - 400 * u) >> 10);
    rgb[2] = clampByte((d + 2066 * u) >> 10);
}

inline int minInt(int a, int b) { return a < b ? a : b; }

#if CV_SIMD
// 16-bit lanes (a, b, a, b, ...) for the pairwise dot products.
inline v_int16 pairConst(int a, int b) {
    return v_reinterpret_as_s16(vx_setall_s32((int)(((uint32_t)(uint16_t)b << 16) | (uint16_t)a)));
}

// R, G, B of nlanes/2 pixels from their luma (Y - 16, at least 0) and
// duplicated chroma (U - 128, V - 128), saturated to 16 bits.
inline void yuvHalf(const v_int16& y, const v_int16& ud, const v_int16& vd, v_int16& r, v_int16& g, v_int16& b) {
    const v_int16 cR = pairConst(1192, 1634), cG1 = pairConst(1192, -833), cG2 = pairConst(0, -400),
                  cB = pairConst(1192, 2066);
    v_int16 yv0, yv1, yu0, yu1;
    v_zip(y, vd, yv0, yv1);
    v_zip(y, ud, yu0, yu1);
    r = v_pack(v_dotprod(yv0, cR) >> 10, v_dotprod(yv1, cR) >> 10);
    g = v_pack((v_dotprod(yv0, cG1) + v_dotprod(yu0, cG2)) >> 10, (v_dotprod(yv1, cG1) + v_dotprod(yu1, cG2)) >> 10);
    b = v_pack(v_dotprod(yu0, cB) >> 10, v_dotprod(yu1, cB) >> 10);
}

template <int kChromaStep>
int yuvRowVec(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int w) {
    const int n = v_uint8::nlanes;
    const v_uint8 c16 = vx_setall_u8(16);
    const v_int16 c128 = vx_setall_s16(128);
    int j = 0;
    for (; j + n <= w; j += n) {
        v_uint16 ya, yb;
        v_expand(vx_load(y + j) - c16, ya, yb);  // saturating: max(Y - 16, 0)
        v_uint16 U16, V16;
        if (kChromaStep == 1) {
            U16 = vx_load_expand(u + j / 2);
            V16 = vx_load_expand(v + j / 2);
        } else {
            // n bytes of V/U pairs from the V byte of column j.
            const v_uint16 vu = v_reinterpret_as_u16(vx_load(v + j));
            V16 = vu & vx_setall_u16(0xFF);
            U16 = vu >> 8;
        }
        const v_int16 Us = v_reinterpret_as_s16(U16) - c128, Vs = v_reinterpret_as_s16(V16) - c128;
        v_int16 ud0, ud1, vd0, vd1;
        v_zip(Us, Us, ud0, ud1);
        v_zip(Vs, Vs, vd0, vd1);
        v_int16 r0, g0, b0, r1, g1, b1;
        yuvHalf(v_reinterpret_as_s16(ya), ud0, vd0, r0, g0, b0);
        yuvHalf(v_reinterpret_as_s16(yb), ud1, vd1, r1, g1, b1);
        v_store_interleave(dst + 3 * j, v_pack_u(r0, r1), v_pack_u(g0, g1), v_pack_u(b0, b1));
    }
    return j;
}
#endif

void yuvRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, int chromaStep, uint8_t* dst, int w) {
    int j = 0;
#if CV_SIMD
    if (chromaStep == 1)
        j = yuvRowVec<1>(y, u, v, dst, w);
    else if (chromaStep == 2)
        j = yuvRowVec<2>(y, u, v, dst, w);
#endif
    for (; j < w; ++j) {
        const int ci = (j >> 1) * chromaStep;
        yuvPixel(y[j], u[ci], v[ci], dst + 3 * j);
    }
}

// ---------------------------------------------------------------------------

void grayRow(const uint8_t* src, int ps, uint8_t* dst, int w) {
    int x = 0;
#if CV_SIMD
    if (ps == 3 || ps == 4) {
        const int n = v_uint8::nlanes;
        const v_uint16 c77 = vx_setall_u16(77), c150 = vx_setall_u16(150), c29 = vx_setall_u16(29);
        for (; x + n <= w; x += n) {
            v_uint8 r, g, b, a;
            if (ps == 3)
                v_load_deinterleave(src + 3 * x, r, g, b);
            else
                v_load_deinterleave(src + 4 * x, r, g, b, a);
            v_uint16 r0, r1, g0, g1, b0, b1;
            v_expand(r, r0, r1);
            v_expand(g, g0, g1);
            v_expand(b, b0, b1);
            // At most 256 * 255: no 16-bit overflow.
            const v_uint16 y0 = (v_mul_wrap(r0, c77) + v_mul_wrap(g0, c150) + v_mul_wrap(b0, c29)) >> 8;
            const v_uint16 y1 = (v_mul_wrap(r1, c77) + v_mul_wrap(g1, c150) + v_mul_wrap(b1, c29)) >> 8;
            v_store(dst + x, v_pack(y0, y1));
        }
    }
#endif
    for (const uint8_t* s = src + (long long)ps * x; x < w; ++x, s += ps)
        dst[x] = (uint8_t)((77 * s[0] + 150 * s[1] + 29 * s[2]) >> 8);
}

// ---------------------------------------------------------------------------
// Bilinear resize

inline uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void resizeRow(const uint8_t* s, int srcC, int c, const ResizeColumns& t, uint32_t* h) {
    const int C = t.count;
    int j = 0;
#if CV_SIMD128
    if (t.pairs != nullptr && t.srcW >= 2) {
        if (srcC == 1 && c == 1) {
            // Pixel pairs are adjacent bytes: four columns per dot product.
            for (; j + 4 <= C; j += 4) {
                // Built in registers: narrow stores read back as one vector
                // would stall on store forwarding.
                const v_uint16x8 words(load16(s + t.x0[j]), load16(s + t.x0[j + 1]), load16(s + t.x0[j + 2]),
                                       load16(s + t.x0[j + 3]), 0, 0, 0, 0);
                const v_int16x8 px = v_reinterpret_as_s16(v_expand_low(v_reinterpret_as_u8(words)));
                v_store(reinterpret_cast<int*>(h + j), v_dotprod(px, v_load(t.pairs + 2 * j)));
            }
        } else if ((srcC == 3 || srcC == 4) && c <= srcC) {
            // Both pixels of a column as four bytes each, regrouped into
            // (left, right) pairs per channel. A three-byte pixel is read
            // with the byte after it, so the last pixel of a row goes to
            // the scalar loop.
            for (; j < C; ++j) {
                if (srcC == 3 && t.x1[j] >= t.srcW - 1) break;
                const v_uint8x16 bytes = v_reinterpret_as_u8(
                    v_uint32x4(load32(s + t.x0[j] * srcC), load32(s + t.x1[j] * srcC), 0u, 0u));
                const v_int16x8 px = v_interleave_quads(v_reinterpret_as_s16(v_expand_low(bytes)));
                v_store(reinterpret_cast<int*>(h + j * c), v_dotprod(px, v_load(t.quads + 8 * j)));
            }
        }
    }
#endif
    for (; j < C; ++j) {
        const uint8_t* a = s + t.x0[j] * srcC;
        const uint8_t* b = s + t.x1[j] * srcC;
        const uint32_t w0 = (uint32_t)t.w0[j], w1 = (uint32_t)t.w1[j];
        for (int k = 0; k < c; ++k) h[j * c + k] = a[k] * w0 + b[k] * w1;
    }
}

// Output of one column from its four bilinear sums (channels k < DC).
template <int DC>
inline void emitSums(const uint32_t* sum, int j, uint8_t* d8, float* df, const float* mean, const float* scale) {
    if (d8) {
        for (int k = 0; k < DC; ++k) d8[j * DC + k] = (uint8_t)(sum[k] >> 22);
    } else {
        for (int k = 0; k < DC; ++k)
            df[j * DC + k] = ((float)((int32_t)sum[k] >> 22) - mean[j * DC + k]) * scale[j * DC + k];
    }
}

// Bytes (low 8 bits of sum >> 22) of the first lane of each group of four.
#if CV_SIMD128
inline uint32_t lowBytes(const v_uint32x4& sum) {
    const v_uint32x4 q = (sum >> 22) & v_setall_u32(0xFF);
    const v_uint16x8 q16 = v_pack(q, q);
    return v_reinterpret_as_u32(v_pack(q16, q16)).get0();
}
#endif

template <int SC, int DC>
void resizeFusedT(const uint8_t* r0, const uint8_t* r1, const ResizeColumns& t, uint32_t wy0, uint32_t wy1,
                  uint8_t* d8, float* df, const float* mean, const float* scale) {
    // Table fields in locals: the byte stores below could alias them.
    const int C = t.count, srcW = t.srcW;
    const int* const X0 = t.x0;
    const int* const X1 = t.x1;
    const int* const W0 = t.w0;
    const int* const W1 = t.w1;
    const int* const OF = t.off;
    const int16_t* const PR = t.pairs;
    const int16_t* const QD = t.quads;
    int j = 0;
#if CV_SIMD128
    // In the vector loops the right pixel follows the left one (x1 = x0 + 1,
    // as for every source at least two pixels wide). A three-byte pixel is
    // read with the byte after it, so columns whose right pixel ends the row
    // are left to the scalar loop.
    int safe = C;
    if (SC == 3)
        while (safe > 0 && X1[safe - 1] >= srcW - 1) --safe;
    const v_uint32x4 a = v_setall_u32(wy0), b = v_setall_u32(wy1);
    if (PR != nullptr && srcW >= 2) {
        if (SC == 1) {
#if CV_SIMD256
            // Eight columns of both rows per step (sixteen for bytes, packed
            // together).
            const v_uint32x8 a8 = v256_setall_u32(wy0), b8 = v256_setall_u32(wy1);
            auto eightSums = [&](int jj) {
                const int* x = OF + jj;
                const v_uint16x16 words(
                    load16(r0 + x[0]), load16(r0 + x[1]), load16(r0 + x[2]), load16(r0 + x[3]), load16(r0 + x[4]),
                    load16(r0 + x[5]), load16(r0 + x[6]), load16(r0 + x[7]), load16(r1 + x[0]), load16(r1 + x[1]),
                    load16(r1 + x[2]), load16(r1 + x[3]), load16(r1 + x[4]), load16(r1 + x[5]), load16(r1 + x[6]),
                    load16(r1 + x[7]));
                const v_uint8x32 bytes = v_reinterpret_as_u8(words);
                const v_int16x16 wx = v256_load(PR + 2 * jj);
                return v_reinterpret_as_u32(v_dotprod(v_reinterpret_as_s16(v_expand_low(bytes)), wx)) * a8 +
                       v_reinterpret_as_u32(v_dotprod(v_reinterpret_as_s16(v_expand_high(bytes)), wx)) * b8;
            };
            if (d8) {
                const v_uint32x8 low = v256_setall_u32(0xFF);
                for (; j + 16 <= C; j += 16) {
                    const v_uint32x8 qa = (eightSums(j) >> 22) & low, qb = (eightSums(j + 8) >> 22) & low;
                    const v_uint16x16 q16 = v_pack(qa, qb);
                    v_store_low(d8 + j, v_pack(q16, q16));
                }
            }
            for (; j + 8 <= C; j += 8) {
                const v_uint32x8 sum = eightSums(j);
                if (d8) {
                    const v_uint32x8 q = (sum >> 22) & v256_setall_u32(0xFF);
                    const v_uint16x16 q16 = v_pack(q, q);
                    const uint64_t word = v_reinterpret_as_u64(v_pack(q16, q16)).get0();
                    std::memcpy(d8 + j, &word, 8);
                } else {
                    v_store(df + j,
                            (v_cvt_f32(v_reinterpret_as_s32(sum) >> 22) - v256_load(mean + j)) * v256_load(scale + j));
                }
            }
#endif
            // Four columns of both rows per step; the pixel pairs are
            // adjacent bytes.
            for (; j + 4 <= C; j += 4) {
                const int* x = OF + j;
                const v_uint16x8 words(load16(r0 + x[0]), load16(r0 + x[1]), load16(r0 + x[2]), load16(r0 + x[3]),
                                       load16(r1 + x[0]), load16(r1 + x[1]), load16(r1 + x[2]), load16(r1 + x[3]));
                const v_uint8x16 bytes = v_reinterpret_as_u8(words);
                const v_int16x8 wx = v_load(PR + 2 * j);
                const v_uint32x4 sum = v_reinterpret_as_u32(v_dotprod(v_reinterpret_as_s16(v_expand_low(bytes)), wx)) * a +
                                       v_reinterpret_as_u32(v_dotprod(v_reinterpret_as_s16(v_expand_high(bytes)), wx)) * b;
                if (d8) {
                    const uint32_t word = lowBytes(sum);
                    std::memcpy(d8 + j, &word, 4);
                } else {
                    v_store(df + j, (v_cvt_f32(v_reinterpret_as_s32(sum) >> 22) - v_load(mean + j)) * v_load(scale + j));
                }
            }
        } else {
#if CV_SIMD256
            // Two columns per step: the top rows of both in the low half of
            // the bytes, the bottom rows in the high half.
            const v_uint32x8 a8 = v256_setall_u32(wy0), b8 = v256_setall_u32(wy1);
            // Sums of two columns, as in the loop below.
            auto twoColumns = [&](int jj) {
                const int o = OF[jj], p = OF[jj + 1];
                const v_uint8x32 bytes = v_reinterpret_as_u8(
                    v_uint32x8(load32(r0 + o), load32(r0 + o + SC), load32(r0 + p), load32(r0 + p + SC), load32(r1 + o),
                               load32(r1 + o + SC), load32(r1 + p), load32(r1 + p + SC)));
                const v_int16x16 top = v_interleave_quads(v_reinterpret_as_s16(v_expand_low(bytes)));
                const v_int16x16 bottom = v_interleave_quads(v_reinterpret_as_s16(v_expand_high(bytes)));
                const v_int16x16 wx = v256_load(QD + 8 * jj);
                return v_reinterpret_as_u32(v_dotprod(top, wx)) * a8 + v_reinterpret_as_u32(v_dotprod(bottom, wx)) * b8;
            };
            if (d8 && DC >= 3) {
                // Four columns per step, packed to bytes together: 16 bytes
                // for four-channel pixels, 12 (and 4 the next step rewrites)
                // for three channels.
                const v_uint32x8 low = v256_setall_u32(0xFF);
                for (; j + 4 <= safe && (j + 4) * DC + 4 <= C * DC; j += 4) {
                    const v_uint32x8 qa = (twoColumns(j) >> 22) & low, qb = (twoColumns(j + 2) >> 22) & low;
                    const v_uint16x16 w16 = v_pack(qa, qb);
                    v_uint8x32 b8v = v_pack(w16, w16);
                    if (DC == 3) b8v = v_pack_triplets(b8v);
                    v_store_low(d8 + j * DC, b8v);
                }
            }
            for (; j + 2 <= safe; j += 2) {
                const int o = OF[j], p = OF[j + 1];
                const v_uint8x32 bytes = v_reinterpret_as_u8(
                    v_uint32x8(load32(r0 + o), load32(r0 + o + SC), load32(r0 + p), load32(r0 + p + SC), load32(r1 + o),
                               load32(r1 + o + SC), load32(r1 + p), load32(r1 + p + SC)));
                const v_int16x16 top = v_interleave_quads(v_reinterpret_as_s16(v_expand_low(bytes)));
                const v_int16x16 bottom = v_interleave_quads(v_reinterpret_as_s16(v_expand_high(bytes)));
                const v_int16x16 wx = v256_load(QD + 8 * j);
                const v_uint32x8 sum =
                    v_reinterpret_as_u32(v_dotprod(top, wx)) * a8 + v_reinterpret_as_u32(v_dotprod(bottom, wx)) * b8;
                // Four bytes or floats per column; the ones past the column
                // are overwritten by the next columns, except at the row's end.
                const bool last = (j + 1) * DC + 4 > C * DC;
                if (d8) {
                    // Through memory rather than packing lanes: shorter latency.
                    uint32_t q[8];
                    v_store(q, sum >> 22);
                    uint8_t* o8 = d8 + j * DC;
                    o8[0] = (uint8_t)q[0];
                    if (DC > 1) {
                        o8[1] = (uint8_t)q[1];
                        o8[2] = (uint8_t)q[2];
                    }
                    if (DC > 3) o8[3] = (uint8_t)q[3];
                    o8 += DC;
                    o8[0] = (uint8_t)q[4];
                    if (DC > 1) {
                        o8[1] = (uint8_t)q[5];
                        o8[2] = (uint8_t)q[6];
                    }
                    if (DC > 3) o8[3] = (uint8_t)q[7];
                } else {
                    const v_float32x8 f = (v_cvt_f32(v_reinterpret_as_s32(sum) >> 22) -
                                           vx_load_halves(mean + j * DC, mean + (j + 1) * DC)) *
                                          vx_load_halves(scale + j * DC, scale + (j + 1) * DC);
                    if (DC == 4 || !last) {
                        v_store_low(df + j * DC, f);
                        v_store_high(df + (j + 1) * DC, f);
                    } else {
                        float tmp[8];
                        v_store(tmp, f);
                        std::memcpy(df + j * DC, tmp, sizeof(float) * DC);
                        std::memcpy(df + (j + 1) * DC, tmp + 4, sizeof(float) * DC);
                    }
                }
            }
#endif
            for (; j < safe; ++j) {
                const int o = OF[j];
                const v_uint8x16 bytes = v_reinterpret_as_u8(
                    v_uint32x4(load32(r0 + o), load32(r0 + o + SC), load32(r1 + o), load32(r1 + o + SC)));
                // (left, right) pairs per channel, top row and bottom row.
                const v_int16x8 top = v_interleave_quads(v_reinterpret_as_s16(v_expand_low(bytes)));
                const v_int16x8 bottom = v_interleave_quads(v_reinterpret_as_s16(v_expand_high(bytes)));
                const v_int16x8 wx = v_load(QD + 8 * j);
                const v_uint32x4 sum =
                    v_reinterpret_as_u32(v_dotprod(top, wx)) * a + v_reinterpret_as_u32(v_dotprod(bottom, wx)) * b;
                const bool last = j * DC + 4 > C * DC;
                if (d8) {
                    const uint32_t word = lowBytes(sum);
                    if (last)
                        std::memcpy(d8 + j * DC, &word, DC);
                    else
                        std::memcpy(d8 + j * DC, &word, 4);
                } else {
                    const v_float32x4 f =
                        (v_cvt_f32(v_reinterpret_as_s32(sum) >> 22) - v_load(mean + j * DC)) * v_load(scale + j * DC);
                    if (DC == 4 || !last) {
                        v_store(df + j * DC, f);
                    } else {
                        float tmp[4];
                        v_store(tmp, f);
                        std::memcpy(df + j * DC, tmp, sizeof(float) * DC);
                    }
                }
            }
        }
    }
#endif
    for (; j < C; ++j) {
        const uint8_t* p0 = r0 + X0[j] * SC;
        const uint8_t* q0 = r0 + X1[j] * SC;
        const uint8_t* p1 = r1 + X0[j] * SC;
        const uint8_t* q1 = r1 + X1[j] * SC;
        const uint32_t w0 = (uint32_t)W0[j], w1 = (uint32_t)W1[j];
        uint32_t sum[4];
        for (int k = 0; k < DC; ++k) sum[k] = (p0[k] * w0 + q0[k] * w1) * wy0 + (p1[k] * w0 + q1[k] * w1) * wy1;
        emitSums<DC>(sum, j, d8, df, mean, scale);
    }
}

// False when the combination of channel counts has no fused form.
bool resizeFused(const uint8_t* r0, const uint8_t* r1, int srcC, int c, const ResizeColumns& t, uint32_t wy0,
                 uint32_t wy1, uint8_t* d8, float* df, const float* mean, const float* scale) {
    switch (srcC * 8 + c) {
        case 1 * 8 + 1: resizeFusedT<1, 1>(r0, r1, t, wy0, wy1, d8, df, mean, scale); return true;
        case 3 * 8 + 1: resizeFusedT<3, 1>(r0, r1, t, wy0, wy1, d8, df, mean, scale); return true;
        case 3 * 8 + 3: resizeFusedT<3, 3>(r0, r1, t, wy0, wy1, d8, df, mean, scale); return true;
        case 4 * 8 + 1: resizeFusedT<4, 1>(r0, r1, t, wy0, wy1, d8, df, mean, scale); return true;
        case 4 * 8 + 3: resizeFusedT<4, 3>(r0, r1, t, wy0, wy1, d8, df, mean, scale); return true;
        case 4 * 8 + 4: resizeFusedT<4, 4>(r0, r1, t, wy0, wy1, d8, df, mean, scale); return true;
        default: return false;
    }
}

void verticalU8(const uint32_t* h0, const uint32_t* h1, uint32_t wy0, uint32_t wy1, uint8_t* dst, int n) {
    int e = 0;
#if CV_SIMD
    const int L = v_uint8::nlanes, Q = v_uint32::nlanes;
    const v_uint32 a = vx_setall_u32(wy0), b = vx_setall_u32(wy1), low = vx_setall_u32(0xFF);
    for (; e + L <= n; e += L) {
        v_uint32 s[4];
        for (int q = 0; q < 4; ++q)
            s[q] = ((vx_load(h0 + e + q * Q) * a + vx_load(h1 + e + q * Q) * b) >> 22) & low;
        v_store(dst + e, v_pack(v_pack(s[0], s[1]), v_pack(s[2], s[3])));
    }
#endif
    for (; e < n; ++e) dst[e] = (uint8_t)((h0[e] * wy0 + h1[e] * wy1) >> 22);
}

void verticalF32(const uint32_t* h0, const uint32_t* h1, uint32_t wy0, uint32_t wy1, const float* mean,
                 const float* scale, float* dst, int n) {
    int e = 0;
#if CV_SIMD
    const int Q = v_float32::nlanes;
    const v_uint32 a = vx_setall_u32(wy0), b = vx_setall_u32(wy1);
    for (; e + Q <= n; e += Q) {
        const v_int32 v = v_reinterpret_as_s32(vx_load(h0 + e) * a + vx_load(h1 + e) * b) >> 22;
        v_store(dst + e, (v_cvt_f32(v) - vx_load(mean + e)) * vx_load(scale + e));
    }
#endif
    for (; e < n; ++e) {
        const int32_t v = (int32_t)(h0[e] * wy0 + h1[e] * wy1) >> 22;
        dst[e] = ((float)v - mean[e]) * scale[e];
    }
}

// ---------------------------------------------------------------------------
// Affine warp

// One destination pixel from source pixels (x0, y0) .. (x0 + 1, y0 + 1) with
// weights wx0, wy0 (scale 2048); `wxPair` holds (wx0, 2048 - wx0) as two
// 16-bit halves.
template <int SC, int DC, bool F>
inline void warpOne(const uint8_t* src, long long step, int srcW, int x0, int y0, int wx0i, int wy0i, int wxPair,
                    uint8_t* d8, float* df) {
    const uint32_t wx0 = (uint32_t)wx0i, wy0 = (uint32_t)wy0i, wx1 = 2048u - wx0, wy1 = 2048u - wy0;
    const uint8_t* p0 = src + (long long)y0 * step + (long long)x0 * SC;
    const uint8_t* p1 = p0 + step;
    uint32_t sums[4];
#if CV_SIMD128
    // A three-byte pixel is read with the byte after it: not at a row's end.
    if ((SC == 3 || SC == 4) && !(SC == 3 && x0 + 1 >= srcW - 1)) {
        const v_uint8x16 bytes =
            v_reinterpret_as_u8(v_uint32x4(load32(p0), load32(p0 + SC), load32(p1), load32(p1 + SC)));
        const v_int16x8 top = v_interleave_quads(v_reinterpret_as_s16(v_expand_low(bytes)));
        const v_int16x8 bottom = v_interleave_quads(v_reinterpret_as_s16(v_expand_high(bytes)));
        const v_int16x8 wx = v_reinterpret_as_s16(v_setall_s32(wxPair));
        v_store(sums, v_reinterpret_as_u32(v_dotprod(top, wx)) * v_setall_u32(wy0) +
                          v_reinterpret_as_u32(v_dotprod(bottom, wx)) * v_setall_u32(wy1));
    } else
#endif
    {
        (void)wxPair;
        (void)srcW;
        for (int k = 0; k < DC; ++k)
            sums[k] = p0[k] * wx0 * wy0 + p1[k] * wx0 * wy1 + p0[SC + k] * wx1 * wy0 + p1[SC + k] * wx1 * wy1;
    }
    for (int k = 0; k < DC; ++k) {
        const uint8_t v = (uint8_t)(sums[k] >> 22);
        if (F)
            df[k] = ((float)v - 127.5f) * (1.0f / 127.5f);
        else
            d8[k] = v;
    }
}

#if CV_SIMD256
// Two destination pixels (both with a full neighbourhood) in one register:
// the top rows of both in the low half of the bytes, the bottom rows in the
// high half. `offset` holds the byte offsets of their top-left pixels.
template <int SC>
inline v_uint32x8 warpTwoSums(const uint8_t* src, long long step, const int* offset, const int* wy0,
                              const int* pair) {
    const uint8_t* a0 = src + offset[0];
    const uint8_t* b0 = src + offset[1];
    const uint8_t* a1 = a0 + step;
    const uint8_t* b1 = b0 + step;
    const v_uint8x32 bytes = v_reinterpret_as_u8(v_uint32x8(load32(a0), load32(a0 + SC), load32(b0), load32(b0 + SC),
                                                            load32(a1), load32(a1 + SC), load32(b1), load32(b1 + SC)));
    const v_int16x16 top = v_interleave_quads(v_reinterpret_as_s16(v_expand_low(bytes)));
    const v_int16x16 bottom = v_interleave_quads(v_reinterpret_as_s16(v_expand_high(bytes)));
    const v_int16x16 wx = v_reinterpret_as_s16(v_combine_low(v256_setall_s32(pair[0]), v256_setall_s32(pair[1])));
    const v_uint32x8 w0 = v_reinterpret_as_u32(v_combine_low(v256_setall_s32(wy0[0]), v256_setall_s32(wy0[1])));
    const v_uint32x8 w1 = v256_setall_u32(2048u) - w0;
    return v_reinterpret_as_u32(v_dotprod(top, wx)) * w0 + v_reinterpret_as_u32(v_dotprod(bottom, wx)) * w1;
}

template <int SC, int DC, bool F>
inline void warpTwo(const uint8_t* src, long long step, const int* offset, const int* wy0, const int* pair,
                    uint8_t* d8, float* df) {
    const uint8_t* a0 = src + offset[0];
    const uint8_t* b0 = src + offset[1];
    const uint8_t* a1 = a0 + step;
    const uint8_t* b1 = b0 + step;
    const v_uint8x32 bytes = v_reinterpret_as_u8(v_uint32x8(load32(a0), load32(a0 + SC), load32(b0), load32(b0 + SC),
                                                            load32(a1), load32(a1 + SC), load32(b1), load32(b1 + SC)));
    const v_int16x16 top = v_interleave_quads(v_reinterpret_as_s16(v_expand_low(bytes)));
    const v_int16x16 bottom = v_interleave_quads(v_reinterpret_as_s16(v_expand_high(bytes)));
    const v_int16x16 wx = v_reinterpret_as_s16(v_combine_low(v256_setall_s32(pair[0]), v256_setall_s32(pair[1])));
    const v_uint32x8 w0 = v_reinterpret_as_u32(v_combine_low(v256_setall_s32(wy0[0]), v256_setall_s32(wy0[1])));
    const v_uint32x8 w1 = v256_setall_u32(2048u) - w0;
    const v_uint32x8 sum = v_reinterpret_as_u32(v_dotprod(top, wx)) * w0 + v_reinterpret_as_u32(v_dotprod(bottom, wx)) * w1;
    if (F) {
        const v_float32x8 v = v_cvt_f32(v_reinterpret_as_s32((sum >> 22) & v256_setall_u32(0xFF)));
        float f[8];
        v_store(f, (v - v256_setall_f32(127.5f)) * v256_setall_f32(1.0f / 127.5f));
        for (int k = 0; k < DC; ++k) {
            df[k] = f[k];
            df[DC + k] = f[4 + k];
        }
    } else {
        uint32_t q[8];
        v_store(q, sum >> 22);
        for (int k = 0; k < DC; ++k) {
            d8[k] = (uint8_t)q[k];
            d8[DC + k] = (uint8_t)q[4 + k];
        }
    }
}
#endif

template <int DC, bool F>
inline void warpZeroT(uint8_t* d8, float* df) {
    for (int k = 0; k < DC; ++k) {
        if (F)
            df[k] = 0.0f;
        else
            d8[k] = 0;
    }
}

template <int SC, int DC, bool F>
void warpRowT(const WarpRow& r) {
    const uint8_t* const src = r.src;
    const long long step = r.srcStep;
    const int srcW = r.srcW, W = r.w;
    const float* const mx = r.mx;
    const float* const my = r.my;
    const float bx = r.bx, by = r.by, m2 = r.m2, m5 = r.m5;
    uint8_t* const d8 = r.d8;
    float* const df = r.df;
    const float xl = (float)(r.srcW - 1), yl = (float)(r.srcH - 1);
    int j = 0;
#if CV_SIMD
    const int L = v_float32::nlanes;
    const v_float32 vbx = vx_setall_f32(bx), vby = vx_setall_f32(by), vm2 = vx_setall_f32(m2),
                    vm5 = vx_setall_f32(m5), one = vx_setall_f32(1.0f), s2048 = vx_setall_f32(2048.0f),
                    lo = vx_setall_f32(-1.0f), xlim = vx_setall_f32(xl), ylim = vx_setall_f32(yl);
    const v_int32 c2048 = vx_setall_s32(2048), low16 = vx_setall_s32(0xFFFF);
    int xi[v_float32::nlanes], yi[v_float32::nlanes], wxi[v_float32::nlanes], wyi[v_float32::nlanes],
        pair[v_float32::nlanes], ok[v_float32::nlanes];
#if CV_SIMD256
    int offs[v_float32::nlanes];
    const bool offsetsFit = step * r.srcH <= 0x7FFFFFFFLL;
    const v_int32 vstep = vx_setall_s32((int)(offsetsFit ? step : 0)), vsc = vx_setall_s32(SC);
#endif
    for (; j + L <= W; j += L) {
        const v_float32 sx = vx_load(mx + j) + vbx + vm2;
        const v_float32 sy = vx_load(my + j) + vby + vm5;
        // trunc(s) lies in [0, limit) exactly when s is in (-1, limit).
        const v_float32 inside = (sx > lo) & (sx < xlim) & (sy > lo) & (sy < ylim);
        // Outside lanes are replaced by 0 before their conversion.
        const v_float32 cx = v_select(inside, sx, vx_setzero_f32()), cy = v_select(inside, sy, vx_setzero_f32());
        const v_int32 x0 = v_trunc(cx), y0 = v_trunc(cy);
        const v_int32 wx = v_trunc((one - (cx - v_cvt_f32(x0))) * s2048);
        const v_int32 wy = v_trunc((one - (cy - v_cvt_f32(y0))) * s2048);
        v_store(xi, x0);
        v_store(yi, y0);
        v_store(wxi, wx);
        v_store(wyi, wy);
        v_store(pair, (wx & low16) | ((c2048 - wx) << 16));
        v_store(ok, v_reinterpret_as_s32(inside));
#if CV_SIMD256
        // Byte offsets of the top-left source pixels (the source fits an int).
        if (offsetsFit) v_store(offs, y0 * vstep + x0 * vsc);
#endif
#if CV_SIMD256
        // The whole block inside and away from the right edge: four pairs of
        // pixels without per-pixel tests, packed to bytes four pixels at a
        // time (the 12 bytes of three-channel pixels written with 4 bytes that
        // the next pixels rewrite).
        if ((SC == 3 || SC == 4) && (DC == 3 || DC == 4) && offsetsFit && (j + L) * DC + 4 <= W * DC &&
            v_check_all(v_reinterpret_as_s32(inside)) &&
            (SC == 4 || v_check_all(x0 + vx_setall_s32(1) < vx_setall_s32(srcW - 1)))) {
            for (int q = 0; q < L; q += 4) {
                const v_uint32x8 sa = warpTwoSums<SC>(src, step, offs + q, wyi + q, pair + q);
                const v_uint32x8 sb = warpTwoSums<SC>(src, step, offs + q + 2, wyi + q + 2, pair + q + 2);
                const v_uint32x8 qa = (sa >> 22) & v256_setall_u32(0xFF), qb = (sb >> 22) & v256_setall_u32(0xFF);
                if (F) {
                    const v_float32x8 k1 = v256_setall_f32(127.5f), k2 = v256_setall_f32(1.0f / 127.5f);
                    const v_float32x8 fa = (v_cvt_f32(v_reinterpret_as_s32(qa)) - k1) * k2;
                    const v_float32x8 fb = (v_cvt_f32(v_reinterpret_as_s32(qb)) - k1) * k2;
                    float* o = df + (j + q) * DC;
                    v_store_low(o, fa);
                    v_store_high(o + DC, fa);
                    v_store_low(o + 2 * DC, fb);
                    v_store_high(o + 3 * DC, fb);
                } else {
                    const v_uint16x16 w16 = v_pack(qa, qb);
                    v_uint8x32 b8v = v_pack(w16, w16);
                    if (DC == 3) b8v = v_pack_triplets(b8v);
                    v_store_low(d8 + (j + q) * DC, b8v);
                }
            }
            continue;
        }
#endif
        for (int q = 0; q < L; ++q) {
            const int jj = j + q;
#if CV_SIMD256
            // A three-byte pixel is read with the byte after it: not at a
            // row's end.
            if ((SC == 3 || SC == 4) && offsetsFit && q + 1 < L && ok[q] && ok[q + 1] &&
                !(SC == 3 && (xi[q] + 1 >= srcW - 1 || xi[q + 1] + 1 >= srcW - 1))) {
                warpTwo<SC, DC, F>(src, step, offs + q, wyi + q, pair + q, F ? nullptr : d8 + jj * DC,
                                   F ? df + jj * DC : nullptr);
                ++q;
                continue;
            }
#endif
            uint8_t* o8 = F ? nullptr : d8 + jj * DC;
            float* of = F ? df + jj * DC : nullptr;
            if (ok[q])
                warpOne<SC, DC, F>(src, step, srcW, xi[q], yi[q], wxi[q], wyi[q], pair[q], o8, of);
            else
                warpZeroT<DC, F>(o8, of);
        }
    }
#endif
    for (; j < W; ++j) {
        const float sx = mx[j] + bx + m2;
        const float sy = my[j] + by + m5;
        uint8_t* o8 = F ? nullptr : d8 + j * DC;
        float* of = F ? df + j * DC : nullptr;
        if (!(sx > -1.0f && sx < xl && sy > -1.0f && sy < yl)) {
            warpZeroT<DC, F>(o8, of);
            continue;
        }
        const int x0 = (int)sx, y0 = (int)sy;
        const int wx0 = (int)((1.0f - (sx - (float)x0)) * 2048.0f);  // in [0, 4096]
        const int wy0 = (int)((1.0f - (sy - (float)y0)) * 2048.0f);
        const int pairWord = (int)(((uint32_t)(2048 - wx0) << 16) | ((uint32_t)wx0 & 0xFFFFu));
        warpOne<SC, DC, F>(src, step, srcW, x0, y0, wx0, wy0, pairWord, o8, of);
    }
}

// Any other pair of channel counts (at most four each), pixel by pixel.
void warpRowGeneric(const WarpRow& r) {
    const float xl = (float)(r.srcW - 1), yl = (float)(r.srcH - 1);
    const int sc = r.srcC, dc = r.c;
    for (int j = 0; j < r.w; ++j) {
        const float sx = r.mx[j] + r.bx + r.m2;
        const float sy = r.my[j] + r.by + r.m5;
        const bool inside = sx > -1.0f && sx < xl && sy > -1.0f && sy < yl;
        uint32_t sums[4] = {0, 0, 0, 0};
        if (inside) {
            const int x0 = (int)sx, y0 = (int)sy;
            const uint32_t wx0 = (uint32_t)(int)((1.0f - (sx - (float)x0)) * 2048.0f);
            const uint32_t wy0 = (uint32_t)(int)((1.0f - (sy - (float)y0)) * 2048.0f);
            const uint32_t wx1 = 2048u - wx0, wy1 = 2048u - wy0;
            const uint8_t* p0 = r.src + (long long)y0 * r.srcStep + (long long)x0 * sc;
            const uint8_t* p1 = p0 + r.srcStep;
            for (int k = 0; k < dc; ++k)
                sums[k] = p0[k] * wx0 * wy0 + p1[k] * wx0 * wy1 + p0[sc + k] * wx1 * wy0 + p1[sc + k] * wx1 * wy1;
        }
        for (int k = 0; k < dc; ++k) {
            const uint8_t v = (uint8_t)(sums[k] >> 22);
            if (r.d8)
                r.d8[j * dc + k] = inside ? v : 0;
            else
                r.df[j * dc + k] = inside ? ((float)v - 127.5f) * (1.0f / 127.5f) : 0.0f;
        }
    }
}

template <int SC, int DC>
void warpRowC(const WarpRow& r) {
    if (r.d8)
        warpRowT<SC, DC, false>(r);
    else
        warpRowT<SC, DC, true>(r);
}

void warpRow(const WarpRow& r) {
    switch (r.srcC * 8 + r.c) {
        case 1 * 8 + 1: warpRowC<1, 1>(r); break;
        case 3 * 8 + 1: warpRowC<3, 1>(r); break;
        case 3 * 8 + 3: warpRowC<3, 3>(r); break;
        case 4 * 8 + 1: warpRowC<4, 1>(r); break;
        case 4 * 8 + 3: warpRowC<4, 3>(r); break;
        case 4 * 8 + 4: warpRowC<4, 4>(r); break;
        default: warpRowGeneric(r); break;
    }
}

// ---------------------------------------------------------------------------
// Box filter

void boxColumns(uint32_t* col, const uint8_t* add, const uint8_t* sub, int w) {
    int x = 0;
#if CV_SIMD
    const int n = v_uint8::nlanes, Q = v_uint32::nlanes;
    for (; x + n <= w; x += n) {
        v_uint16 a0, a1, s0, s1;
        v_expand(vx_load(add + x), a0, a1);
        v_expand(vx_load(sub + x), s0, s1);
        v_uint32 a[4], s[4];
        v_expand(a0, a[0], a[1]);
        v_expand(a1, a[2], a[3]);
        v_expand(s0, s[0], s[1]);
        v_expand(s1, s[2], s[3]);
        for (int q = 0; q < 4; ++q) {
            uint32_t* p = col + x + q * Q;
            v_store(p, vx_load(p) + a[q] - s[q]);
        }
    }
#endif
    for (; x < w; ++x) col[x] = col[x] + add[x] - sub[x];
}

inline uint8_t boxValue(uint32_t sum, double scale) { return (uint8_t)(int32_t)((double)(int32_t)sum * scale); }

#if CV_SIMD && CV_SIMD_64F
// trunc(v) of non-negative doubles. OpenCV 4.6's NEON v_trunc for doubles
// rounds to nearest (vcvtaq) instead of truncating; for v >= 0 the floor is
// the truncation, and its NEON form truncates correctly.
inline v_int32 truncNonNegative(const v_float64& v) {
#if CV_NEON
    return v_floor(v);
#else
    return v_trunc(v);
#endif
}

// trunc(sum * scale) in double for two vectors of window sums, as bytes.
inline void boxStore(const v_uint32& s0, const v_uint32& s1, const v_float64& sc, uint8_t* out) {
    const v_int32 a = v_reinterpret_as_s32(s0), b = v_reinterpret_as_s32(s1);
    const v_int32 q0 = v_combine_low(truncNonNegative(v_cvt_f64(a) * sc), truncNonNegative(v_cvt_f64_high(a) * sc));
    const v_int32 q1 = v_combine_low(truncNonNegative(v_cvt_f64(b) * sc), truncNonNegative(v_cvt_f64_high(b) * sc));
    v_pack_u_store(out, v_pack(q0, q1));
}
#endif

// Small windows: the sums of K neighbours straight from the column sums.
template <int K>
void boxRowK(const uint32_t* ext, int w, double scale, uint8_t* out) {
    int x = 0;
#if CV_SIMD && CV_SIMD_64F
    const int Q = v_uint32::nlanes;
    const v_float64 sc = vx_setall_f64(scale);
    for (; x + 2 * Q <= w; x += 2 * Q) {
        v_uint32 s0 = vx_load(ext + x), s1 = vx_load(ext + x + Q);
#pragma GCC unroll 9
        for (int t = 1; t < K; ++t) {
            s0 = s0 + vx_load(ext + x + t);
            s1 = s1 + vx_load(ext + x + Q + t);
        }
        boxStore(s0, s1, sc, out + x);
    }
#endif
    for (; x < w; ++x) {
        uint32_t s = 0;
        for (int t = 0; t < K; ++t) s += ext[x + t];
        out[x] = boxValue(s, scale);
    }
}

void boxRow(const uint32_t* ext, uint32_t* scratch, int w, int k, double scale, uint8_t* out) {
    switch (k) {
        case 1: boxRowK<1>(ext, w, scale, out); return;
        case 3: boxRowK<3>(ext, w, scale, out); return;
        case 5: boxRowK<5>(ext, w, scale, out); return;
        case 7: boxRowK<7>(ext, w, scale, out); return;
        case 9: boxRowK<9>(ext, w, scale, out); return;
        default: break;
    }
    // Larger windows: differences of prefix sums (exact modulo 2^32).
    uint32_t acc = 0;
    const int n = w + k - 1;
    scratch[0] = 0;
    for (int x = 0; x < n; ++x) {
        acc += ext[x];
        scratch[x + 1] = acc;
    }
    int x = 0;
#if CV_SIMD && CV_SIMD_64F
    const int Q = v_uint32::nlanes;
    const v_float64 sc = vx_setall_f64(scale);
    for (; x + 2 * Q <= w; x += 2 * Q)
        boxStore(vx_load(scratch + x + k) - vx_load(scratch + x), vx_load(scratch + x + Q + k) - vx_load(scratch + x + Q),
                 sc, out + x);
#endif
    for (; x < w; ++x) out[x] = boxValue(scratch[x + k] - scratch[x], scale);
}

void grayToRgbRow(const uint8_t* src, uint8_t* dst, int w) {
    int x = 0;
#if CV_SIMD
    const int N = v_uint8::nlanes;
    for (; x + N <= w; x += N) {
        const v_uint8 g = vx_load(src + x);
        v_store_interleave(dst + 3 * x, g, g, g);
    }
#endif
    for (; x < w; ++x) dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = src[x];
}

void rgb565Row(const uint8_t* src, uint8_t* dst, int w) {
    int x = 0;
#if CV_SIMD
    // Two registers of 16-bit pixels give one register of each channel.
    const int N = v_uint16::nlanes;
    const v_uint16 maskR = vx_setall_u16(0xF8), maskG = vx_setall_u16(0x7E0), maskB = vx_setall_u16(0x1F);
    for (; x + 2 * N <= w; x += 2 * N) {
        // Unaligned vector loads may read the byte buffer as 16-bit lanes.
        const uint16_t* lanes = reinterpret_cast<const uint16_t*>(src + 2 * x);
        const v_uint16 a = vx_load(lanes), b = vx_load(lanes + N);
        const v_uint8 r = v_pack((a >> 8) & maskR, (b >> 8) & maskR);
        const v_uint8 g = v_pack((a & maskG) >> 3, (b & maskG) >> 3);
        const v_uint8 bl = v_pack((a & maskB) << 3, (b & maskB) << 3);
        v_store_interleave(dst + 3 * x, r, g, bl);
    }
#endif
    for (; x < w; ++x) {
        uint16_t v;
        std::memcpy(&v, src + 2 * x, 2);
        dst[3 * x] = (uint8_t)((v >> 8) & 0xF8);
        dst[3 * x + 1] = (uint8_t)((v & 0x7E0) >> 3);
        dst[3 * x + 2] = (uint8_t)((v & 0x1F) << 3);
    }
}

// Sixteen DCT sums of one image row for two frequency rows at once:
// accA[j] += pxA[l] * tt[l * 16 + j] and accB[j] += pxB[l] * tt[l * 16 + j],
// l in order. Each sum takes its terms one after the other with a separate
// multiply and add, as the plain loop does; the two independent rows keep
// more additions in flight.
void dctAccumulate16x2(const double* __restrict pxA, const double* __restrict pxB, const double* __restrict tt,
                       int size, double* __restrict accA, double* __restrict accB) {
#if CV_SIMD_64F && !CV_SIMD512
    constexpr int L = v_float64::nlanes;
    static_assert(L == 2 || L == 4, "sixteen sums in four or eight registers");
    if (L == 4) {
        // Named registers (not an array), so that they are not kept in memory.
        v_float64 a0 = vx_load(accA), a1 = vx_load(accA + L), a2 = vx_load(accA + 2 * L), a3 = vx_load(accA + 3 * L);
        v_float64 b0 = vx_load(accB), b1 = vx_load(accB + L), b2 = vx_load(accB + 2 * L), b3 = vx_load(accB + 3 * L);
        for (int l = 0; l < size; ++l) {
            const v_float64 pa = vx_setall_f64(pxA[l]), pb = vx_setall_f64(pxB[l]);
            const double* t = tt + (size_t)l * 16;
            const v_float64 t0 = vx_load(t), t1 = vx_load(t + L), t2 = vx_load(t + 2 * L), t3 = vx_load(t + 3 * L);
            a0 = a0 + pa * t0;
            a1 = a1 + pa * t1;
            a2 = a2 + pa * t2;
            a3 = a3 + pa * t3;
            b0 = b0 + pb * t0;
            b1 = b1 + pb * t1;
            b2 = b2 + pb * t2;
            b3 = b3 + pb * t3;
        }
        v_store(accA, a0);
        v_store(accA + L, a1);
        v_store(accA + 2 * L, a2);
        v_store(accA + 3 * L, a3);
        v_store(accB, b0);
        v_store(accB + L, b1);
        v_store(accB + 2 * L, b2);
        v_store(accB + 3 * L, b3);
        return;
    }
    // Two lanes: one frequency row at a time in eight registers.
    for (int r = 0; r < 2; ++r) {
        const double* px = r ? pxB : pxA;
        double* acc = r ? accB : accA;
        v_float64 s0 = vx_load(acc), s1 = vx_load(acc + L), s2 = vx_load(acc + 2 * L), s3 = vx_load(acc + 3 * L);
        v_float64 s4 = vx_load(acc + 4 * L), s5 = vx_load(acc + 5 * L), s6 = vx_load(acc + 6 * L),
                  s7 = vx_load(acc + 7 * L);
        for (int l = 0; l < size; ++l) {
            const v_float64 p = vx_setall_f64(px[l]);
            const double* t = tt + (size_t)l * 16;
            s0 = s0 + p * vx_load(t);
            s1 = s1 + p * vx_load(t + L);
            s2 = s2 + p * vx_load(t + 2 * L);
            s3 = s3 + p * vx_load(t + 3 * L);
            s4 = s4 + p * vx_load(t + 4 * L);
            s5 = s5 + p * vx_load(t + 5 * L);
            s6 = s6 + p * vx_load(t + 6 * L);
            s7 = s7 + p * vx_load(t + 7 * L);
        }
        v_store(acc, s0);
        v_store(acc + L, s1);
        v_store(acc + 2 * L, s2);
        v_store(acc + 3 * L, s3);
        v_store(acc + 4 * L, s4);
        v_store(acc + 5 * L, s5);
        v_store(acc + 6 * L, s6);
        v_store(acc + 7 * L, s7);
    }
#else
    for (int l = 0; l < size; ++l) {
        const double* t = tt + (size_t)l * 16;
        for (int j = 0; j < 16; ++j) accA[j] += pxA[l] * t[j];
        for (int j = 0; j < 16; ++j) accB[j] += pxB[l] * t[j];
    }
#endif
}

}  // namespace VT_KERNEL_NS

extern const ImageKernels VT_KERNEL_TABLE;
const ImageKernels VT_KERNEL_TABLE = {
    VT_KERNEL_NAME,
    VT_KERNEL_NS::yuvRow,
    VT_KERNEL_NS::grayRow,
    VT_KERNEL_NS::resizeRow,
    VT_KERNEL_NS::verticalU8,
    VT_KERNEL_NS::verticalF32,
    VT_KERNEL_NS::resizeFused,
    VT_KERNEL_NS::warpRow,
    VT_KERNEL_NS::boxColumns,
    VT_KERNEL_NS::boxRow,
    VT_KERNEL_NS::grayToRgbRow,
    VT_KERNEL_NS::rgb565Row,
    VT_KERNEL_NS::dctAccumulate16x2,
};

}  // namespace detail
}  // namespace Vantrel
