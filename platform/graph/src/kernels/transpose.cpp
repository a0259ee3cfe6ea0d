// TRANSPOSE by a constant permutation, on any element type by bytes.
//
// Unit dimensions are dropped and dimensions that stay neighbours are
// merged first. A permutation that then keeps the order moves no element
// (the output shares the input's buffer); one that swaps the last two of at
// most three dimensions (a batch of matrices, as channel-plane <->
// channel-last conversions are) runs as tiled matrix transposes on the
// thread pool, or for two to four rows of 4-byte elements (the planes of an
// image) as one interleaving pass; anything else is a strided copy.
#include "view.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vtgraph {

namespace {

#if defined(__SSE2__)
// 4-byte elements in 4 x 4 blocks through vector registers.
void transposeTiles4(const uint32_t* in, uint32_t* out, size_t rows, size_t cols, size_t r0, size_t r1, size_t c0, size_t c1) {
    constexpr size_t kTile = 32;
    for (size_t rb = r0; rb < r1; rb += kTile) {
        const size_t re = std::min(rb + kTile, r1);
        for (size_t cb = c0; cb < c1; cb += kTile) {
            const size_t ce = std::min(cb + kTile, c1);
            size_t r = rb;
            for (; r + 4 <= re; r += 4) {
                size_t c = cb;
                for (; c + 4 <= ce; c += 4) {
                    __m128 a = _mm_loadu_ps(reinterpret_cast<const float*>(in + r * cols + c));
                    __m128 b = _mm_loadu_ps(reinterpret_cast<const float*>(in + (r + 1) * cols + c));
                    __m128 d = _mm_loadu_ps(reinterpret_cast<const float*>(in + (r + 2) * cols + c));
                    __m128 e = _mm_loadu_ps(reinterpret_cast<const float*>(in + (r + 3) * cols + c));
                    _MM_TRANSPOSE4_PS(a, b, d, e);
                    _mm_storeu_ps(reinterpret_cast<float*>(out + c * rows + r), a);
                    _mm_storeu_ps(reinterpret_cast<float*>(out + (c + 1) * rows + r), b);
                    _mm_storeu_ps(reinterpret_cast<float*>(out + (c + 2) * rows + r), d);
                    _mm_storeu_ps(reinterpret_cast<float*>(out + (c + 3) * rows + r), e);
                }
                for (; c < ce; ++c)
                    for (size_t k = 0; k < 4; ++k) out[c * rows + r + k] = in[(r + k) * cols + c];
            }
            for (; r < re; ++r)
                for (size_t c = cb; c < ce; ++c) out[c * rows + r] = in[r * cols + c];
        }
    }
}
#endif

// A few rows (channel planes of an image) to interleaved columns: every
// output column is one element of each row.
template <int R>
void planesToInterleaved(const uint32_t* in, uint32_t* out, size_t cols, size_t c0, size_t c1) {
    const uint32_t* p[R];
    for (int r = 0; r < R; ++r) p[r] = in + r * cols;
    for (size_t c = c0; c < c1; ++c)
        for (int r = 0; r < R; ++r) out[c * R + r] = p[r][c];
}

template <typename T>
void transposeTiles(const T* in, T* out, size_t rows, size_t cols, size_t r0, size_t r1, size_t c0, size_t c1) {
    constexpr size_t kTile = 32;
    for (size_t rb = r0; rb < r1; rb += kTile) {
        const size_t re = std::min(rb + kTile, r1);
        for (size_t cb = c0; cb < c1; cb += kTile) {
            const size_t ce = std::min(cb + kTile, c1);
            for (size_t r = rb; r < re; ++r) {
                const T* src = in + r * cols;
                for (size_t c = cb; c < ce; ++c) out[c * rows + r] = src[c];
            }
        }
    }
}

class TransposeKernel : public Kernel {
public:
    bool readsInputsWhenRun() const override { return true; }
    bool prepare(Ctx& c) override {
        if (!c.checkIO(2, 2, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (!c.checkType(out, in.type, "output")) return false;
        std::vector<int64_t> perm;
        if (!constInts(c, c.in(1), perm, "permutation")) return false;
        if ((int)perm.size() != in.rank()) return c.fail("permutation has %zu entries for rank %d", perm.size(), in.rank());
        const std::vector<int64_t> st = stridesOf(in.shape);
        std::vector<bool> seen(in.rank(), false);
        view_ = View();
        for (int64_t p : perm) {
            if (p < 0 || p >= in.rank() || seen[p]) return c.fail("invalid permutation");
            seen[p] = true;
            view_.dims.push_back(in.shape[p]);
            view_.stride.push_back(st[p]);
        }
        // Input dimensions in output order, without unit dimensions, with
        // neighbours merged.
        std::vector<int> order;
        for (int64_t p : perm)
            if (in.shape[p] != 1) order.push_back((int)p);
        std::vector<std::vector<int>> groups;
        for (int d : order) {
            if (!groups.empty() && groups.back().back() + 1 == d)
                groups.back().push_back(d);
            else
                groups.push_back({d});
        }
        // Sizes of the merged input dimensions, in input order.
        std::vector<size_t> size(groups.size());
        std::vector<int> rankOf(groups.size());
        {
            std::vector<int> byFirst(groups.size());
            std::iota(byFirst.begin(), byFirst.end(), 0);
            std::sort(byFirst.begin(), byFirst.end(), [&](int a, int b) { return groups[a][0] < groups[b][0]; });
            for (size_t k = 0; k < byFirst.size(); ++k) rankOf[byFirst[k]] = (int)k;
            for (size_t g = 0; g < groups.size(); ++g) {
                size_t n = 1;
                for (int d : groups[g]) n *= (size_t)in.shape[d];
                size[rankOf[g]] = n;
            }
        }
        identity_ = true;
        for (size_t g = 0; g < groups.size(); ++g)
            if (rankOf[g] != (int)g) identity_ = false;
        matrix_ = false;
        if (!identity_ && (groups.size() == 2 || groups.size() == 3) && rankOf[groups.size() - 1] == (int)groups.size() - 2 &&
            rankOf[groups.size() - 2] == (int)groups.size() - 1) {
            matrix_ = true;
            batch_ = groups.size() == 3 ? size[0] : 1;
            rows_ = size[groups.size() - 2];
            cols_ = size[groups.size() - 1];
        }
        return c.setShape(out, view_.dims);
    }

    bool aliasesInput(const Ctx&) const override { return identity_; }

    bool eval(Ctx& c) override {
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        const size_t es = typeSize(in.type);
        if (identity_) {
            if (out.data<void>() != in.data<void>() && in.bytes) std::memcpy(out.data<void>(), in.data<void>(), in.bytes);
            return true;
        }
        if (matrix_ && es == 4 && rows_ >= 2 && rows_ <= 4) {
            const uint32_t* src = in.data<uint32_t>();
            uint32_t* dst = out.data<uint32_t>();
            const size_t rows = rows_, cols = cols_, plane = rows * cols;
            const size_t chunk = 4096, chunks = (cols + chunk - 1) / chunk;
            parallelFor(c.pool(), batch_ * chunks, 1, [&](size_t s, size_t e) {
                for (size_t k = s; k < e; ++k) {
                    const size_t b = k / chunks, c0 = (k % chunks) * chunk, c1 = std::min(cols, c0 + chunk);
                    const uint32_t* i = src + b * plane;
                    uint32_t* o = dst + b * plane;
                    if (rows == 2) planesToInterleaved<2>(i, o, cols, c0, c1);
                    else if (rows == 3) planesToInterleaved<3>(i, o, cols, c0, c1);
                    else planesToInterleaved<4>(i, o, cols, c0, c1);
                }
            });
            return true;
        }
        if (matrix_ && (es == 1 || es == 2 || es == 4 || es == 8)) {
            const uint8_t* src = in.data<uint8_t>();
            uint8_t* dst = out.data<uint8_t>();
            const size_t rows = rows_, cols = cols_, plane = rows * cols * es;
            // Work items: batches x row bands x column bands.
            const size_t band = 64, bands = (rows + band - 1) / band;
            const size_t cband = 2048, cbands = (cols + cband - 1) / cband;
            parallelFor(c.pool(), batch_ * bands * cbands, 1, [&](size_t s, size_t e) {
                for (size_t k = s; k < e; ++k) {
                    const size_t b = k / (bands * cbands), rb = (k / cbands) % bands, cbk = k % cbands;
                    const size_t r0 = rb * band, r1 = std::min(rows, r0 + band);
                    const size_t c0 = cbk * cband, c1 = std::min(cols, c0 + cband);
                    const uint8_t* i = src + b * plane;
                    uint8_t* o = dst + b * plane;
                    switch (es) {
                        case 1: transposeTiles((const uint8_t*)i, (uint8_t*)o, rows, cols, r0, r1, c0, c1); break;
                        case 2: transposeTiles((const uint16_t*)i, (uint16_t*)o, rows, cols, r0, r1, c0, c1); break;
#if defined(__SSE2__)
                        case 4: transposeTiles4((const uint32_t*)i, (uint32_t*)o, rows, cols, r0, r1, c0, c1); break;
#else
                        case 4: transposeTiles((const uint32_t*)i, (uint32_t*)o, rows, cols, r0, r1, c0, c1); break;
#endif
                        default: transposeTiles((const uint64_t*)i, (uint64_t*)o, rows, cols, r0, r1, c0, c1); break;
                    }
                }
            });
            return true;
        }
        view_.copy(in.data<uint8_t>(), out.data<uint8_t>(), es);
        return true;
    }

private:
    View view_;
    bool identity_ = false, matrix_ = false;
    size_t batch_ = 1, rows_ = 0, cols_ = 0;
};

}  // namespace

std::unique_ptr<Kernel> makeTranspose() { return std::make_unique<TransposeKernel>(); }

}  // namespace vtgraph
