// Helpers of the operators that move elements without arithmetic: strided
// copies over a rank-6 index space, row-major strides, axis normalisation.
#pragma once

#include <numeric>

#include "util.h"

namespace vtgraph {

// One row of a strided copy: n elements `step` apart.
template <typename T>
inline void copyRow(const uint8_t* in, int64_t step, size_t n, uint8_t* out) {
    const T* s = reinterpret_cast<const T*>(in);
    T* d = reinterpret_cast<T*>(out);
    if (step == 2) {
        // every other element (strided slices of a width): a constant
        // stride lets the loop vectorise
        for (size_t i = 0; i < n; ++i) std::memcpy(d + i, s + 2 * i, sizeof(T));
        return;
    }
    for (size_t i = 0; i < n; ++i) std::memcpy(d + i, s + (int64_t)i * step, sizeof(T));
}

// out[i] = in[base + sum(idx_k * stride_k)] over a rank-6 index space, for
// the rows (runs of dims[5] elements) [first, last) of the output.
inline void stridedCopyRows(const uint8_t* in, int64_t base, const int64_t* stride, const size_t* dims, uint8_t* out,
                            size_t es, size_t first, size_t last) {
    size_t idx[5];
    size_t rest = first;
    for (int k = 4; k >= 0; --k) {
        idx[k] = rest % dims[k];
        rest /= dims[k];
    }
    const bool contiguous = stride[5] == 1;
    for (size_t r = first; r < last; ++r) {
        const int64_t p = base + (int64_t)idx[0] * stride[0] + (int64_t)idx[1] * stride[1] + (int64_t)idx[2] * stride[2] +
                          (int64_t)idx[3] * stride[3] + (int64_t)idx[4] * stride[4];
        const uint8_t* src = in + p * (int64_t)es;
        uint8_t* dst = out + r * dims[5] * es;
        if (contiguous) {
            std::memcpy(dst, src, dims[5] * es);
        } else {
            switch (es) {
                case 1: copyRow<uint8_t>(src, stride[5], dims[5], dst); break;
                case 2: copyRow<uint16_t>(src, stride[5], dims[5], dst); break;
                case 4: copyRow<uint32_t>(src, stride[5], dims[5], dst); break;
                case 8: copyRow<uint64_t>(src, stride[5], dims[5], dst); break;
                default:
                    for (size_t i5 = 0; i5 < dims[5]; ++i5)
                        std::memcpy(dst + i5 * es, in + (p + (int64_t)i5 * stride[5]) * (int64_t)es, es);
            }
        }
        for (int k = 4; k >= 0; --k) {
            if (++idx[k] < dims[k]) break;
            idx[k] = 0;
        }
    }
}

// Element strides of a row-major shape.
inline std::vector<int64_t> stridesOf(const Shape& s) {
    std::vector<int64_t> st(s.size());
    int64_t acc = 1;
    for (int i = (int)s.size() - 1; i >= 0; --i) {
        st[i] = acc;
        acc *= s[i];
    }
    return st;
}

// A view of `in` (start, per-dimension step and count), copied to `out`.
struct View {
    int64_t base = 0;
    std::vector<int64_t> stride;
    Shape dims;
    // Shared out on `pool` (if any) by runs of rows of at least 16 KiB.
    void copy(const uint8_t* in, uint8_t* out, size_t es, pthreadpool_t pool = nullptr) const {
        int64_t st[kMaxRank];
        size_t d[kMaxRank];
        const int pad = kMaxRank - (int)dims.size();
        for (int i = 0; i < kMaxRank; ++i) {
            st[i] = i < pad ? 0 : stride[i - pad];
            d[i] = i < pad ? 1 : (size_t)dims[i - pad];
        }
        for (int i = 0; i < kMaxRank; ++i)
            if (d[i] == 0) return;
        const size_t rows = d[0] * d[1] * d[2] * d[3] * d[4];
        const size_t grain = std::max<size_t>(1, (16384 + d[5] * es - 1) / (d[5] * es));
        parallelFor(pool, rows, grain,
                    [&](size_t first, size_t last) { stridedCopyRows(in, base, st, d, out, es, first, last); });
    }
};

inline int normAxis(int axis, int rank) { return axis < 0 ? axis + rank : axis; }

inline bool sameQuant(const Tensor& a, const Tensor& b) {
    return a.scale() == b.scale() && a.zeroPoint() == b.zeroPoint();
}

}  // namespace vtgraph
