// DENSIFY: a sparse constant (its stored values as a 1-D input) expanded
// into its dense shape, zeros elsewhere.
//
// The sparse layout comes as options: "dense_shape"; the traversal of the
// dense dimensions and block dimensions ("traversal_order", a permutation of
// 0 .. rank + blocks - 1; block dimension j blocks dense dimension
// "block_map"[j]); and per traversed level its format ("dim_format": 0
// dense, 1 compressed) with "dim_dense_size" for dense levels and
// "segments_<level>" / "indices_<level>" (CSR) for compressed ones. Every
// size, segment and index is checked before any element is written.
#include "util.h"

namespace vtgraph {

namespace {

// Expands sparse values into a zero-filled dense tensor by descending the layout one traversal
// level at a time. prepare turns the options into a table of levels, the size of each expanded
// dimension and the link from dense dimensions to their blocks, and counts positions level by
// level until they must equal the number of stored values. eval clears the output, computes
// strides and starts the recursive walk, which fills a shared coordinate array on the way down and
// copies one element at each leaf. The walk does no bounds checks of its own, so eval depends on a
// successful prepare.
class DensifyKernel : public Kernel {
public:
    bool prepare(Ctx& c) override {
        if (!c.checkIO(1, 1, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (!c.checkType(out, in.type, "output")) return false;
        if (typeSize(in.type) == 0) return c.fail("type %s is not supported", typeName(in.type));
        const Attrs& a = c.attrs();
        const std::vector<int64_t>* dense = a.ints("dense_shape");
        const std::vector<int64_t>* order = a.ints("traversal_order");
        const std::vector<int64_t>* blockMap = a.ints("block_map");
        const std::vector<int64_t>* format = a.ints("dim_format");
        const std::vector<int64_t>* sizes = a.ints("dim_dense_size");
        if (!dense || !order || !format || !sizes) return c.fail("sparse layout is missing");
        const int rank = (int)dense->size();
        const int blocks = blockMap ? (int)blockMap->size() : 0;
        const int levels = rank + blocks;
        if (rank < 1 || rank > kMaxRank) return c.fail("dense rank %d is not supported", rank);
        if ((int)order->size() != levels || (int)format->size() != levels || (int)sizes->size() != levels)
            return c.fail("sparse layout describes %zu levels for %d dimensions and %d blocks", order->size(), rank,
                          blocks);
        Shape os;
        for (int64_t d : *dense) {
            if (d < 0 || d > INT32_MAX) return c.fail("dense dimension %lld is invalid", (long long)d);
            os.push_back((int)d);
        }
        // Sizes of the expanded dimensions: dense dimensions divided by their
        // block size, then the block dimensions.
        std::vector<int64_t> blockOf(rank, 1);
        // -1 marks a dense dimension without a block. The same array exposes duplicates in the
        // loop below, since a dimension can be blocked at most once.
        blockDim_.assign(rank, -1);
        for (int j = 0; j < blocks; ++j) {
            const int64_t d = (*blockMap)[j];
            if (d < 0 || d >= rank || blockDim_[d] >= 0) return c.fail("block map entry %lld is invalid", (long long)d);
            blockDim_[d] = rank + j;
        }
        std::vector<bool> seen(levels, false);
        level_.assign(levels, Level());
        // Indexed by dimension, not by level: entries 0 to rank - 1 are dense dimensions counted
        // in blocks, and the rest are block dimensions. With dense shape [4, 4] and 2x2 blocks all
        // four entries become 2.
        expanded_.assign(levels, 0);
        for (int l = 0; l < levels; ++l) {
            const int64_t d = (*order)[l];
            if (d < 0 || d >= levels || seen[d]) return c.fail("traversal order is not a permutation");
            seen[d] = true;
            level_[l].dim = (int)d;
        }
        // Block sizes are given by the dense sizes of the block levels.
        for (int l = 0; l < levels; ++l) {
            // This needs a pass of its own because a block level may come anywhere in the
            // traversal order, while the division below needs every block size first.
            const int d = level_[l].dim;
            if (d >= rank) {
                if ((*format)[l] != 0) return c.fail("block dimension %d must be dense", d);
                const int64_t b = (*sizes)[l];
                if (b < 1 || b > INT32_MAX) return c.fail("block size %lld is invalid", (long long)b);
                expanded_[d] = b;
                blockOf[(*blockMap)[d - rank]] = b;
            }
        }
        for (int d = 0; d < rank; ++d) {
            if ((*dense)[d] % blockOf[d] != 0)
                return c.fail("dimension %d of size %lld is not a multiple of its block %lld", d, (long long)(*dense)[d],
                              (long long)blockOf[d]);
            expanded_[d] = (*dense)[d] / blockOf[d];
        }
        // Walk the levels: `parents` positions at each level, every index
        // checked against its dimension.
        size_t parents = 1;
        // `parents` starts at 1 for the root. A dense level multiplies it by its size; a
        // compressed level replaces it with its number of indices. Two dense rows followed by a
        // compressed level with segments [0, 2, 3] and indices [0, 3, 1] take it from 1 to 2 to 3,
        // so three values are expected.
        for (int l = 0; l < levels; ++l) {
            Level& lv = level_[l];
            const int64_t dimSize = expanded_[lv.dim];
            lv.compressed = (*format)[l] != 0;
            if (!lv.compressed) {
                if ((*format)[l] != 0) return c.fail("level %d has unknown format %lld", l, (long long)(*format)[l]);
                if ((*sizes)[l] != dimSize)
                    return c.fail("dense level %d has size %lld, its dimension %lld", l, (long long)(*sizes)[l],
                                  (long long)dimSize);
                // Dividing the limit instead of multiplying keeps the test itself from
                // overflowing. A zero dimension skips the division and makes `parents` 0, after
                // which a compressed level needs the single segment entry 0.
                if (dimSize != 0 && parents > kMaxTensorBytes / (size_t)dimSize) return c.fail("sparse layout is too large");
                parents *= (size_t)dimSize;
                continue;
            }
            const std::string seg = "segments_" + std::to_string(l), idx = "indices_" + std::to_string(l);
            const std::vector<int64_t>* s = a.ints(seg.c_str());
            const std::vector<int64_t>* x = a.ints(idx.c_str());
            if (!s || !x) return c.fail("compressed level %d has no segments or indices", l);
            // Position p owns the range from segment p to segment p + 1, hence one entry more than
            // there are positions.
            if (s->size() != parents + 1) return c.fail("level %d has %zu segments for %zu positions", l, s->size(), parents);
            if ((*s)[0] != 0) return c.fail("level %d does not start its segments at 0", l);
            for (size_t k = 1; k < s->size(); ++k)
                if ((*s)[k] < (*s)[k - 1]) return c.fail("level %d has decreasing segments", l);
            // Together with the start at 0 and the non-decreasing order, this keeps every j that
            // walk takes from the segments inside the index list.
            if ((uint64_t)s->back() != x->size())
                return c.fail("level %d: segments end at %lld, %zu indices", l, (long long)s->back(), x->size());
            for (int64_t v : *x)
                if (v < 0 || v >= dimSize) return c.fail("level %d has index %lld outside [0, %lld)", l, (long long)v,
                                                         (long long)dimSize);
            lv.segments = s;
            lv.indices = x;
            parents = x->size();
        }
        // Leaf positions run from 0 to `parents` - 1, so this equality is what keeps the value
        // reads in walk within the input.
        if (parents != in.count())
            return c.fail("sparse layout holds %zu values, the input %zu", parents, in.count());
        rank_ = rank;
        return c.setShape(out, os);
    }

    bool eval(Ctx& c) override {
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        // walk writes only the stored elements, so the zeros everywhere else come from here.
        std::memset(out.data<void>(), 0, out.bytes);
        strides_.assign(rank_, 1);
        // Row-major strides in elements, not bytes: shape [2, 3, 4] gives [12, 4, 1]. For rank 1
        // the loop does not run and the stride stays 1.
        for (int d = rank_ - 2; d >= 0; --d) strides_[d] = strides_[d + 1] * (size_t)out.shape[d + 1];
        coord_.assign(level_.size(), 0);
        walk(0, 0, in.data<uint8_t>(), out, typeSize(in.type));
        return true;
    }

private:
    // One step of the traversal: the expanded dimension it moves along and how its positions are
    // stored. The pointers are set only for compressed levels and refer to the attribute vectors
    // without owning them, so those vectors must stay alive and unchanged from prepare to eval.
    struct Level {
        int dim = 0;
        bool compressed = false;
        const std::vector<int64_t>* segments = nullptr;
        const std::vector<int64_t>* indices = nullptr;
    };

    // `pos` is the position reached among those of level l, and `es` is the element size in bytes.
    // Recursion depth equals the number of levels, and each call overwrites only its own dimension
    // in coord_, so the coordinates of outer levels stay valid.
    void walk(size_t l, size_t pos, const uint8_t* values, Tensor& out, size_t es) {
        if (l == level_.size()) {
            size_t o = 0;
            for (int d = 0; d < rank_; ++d) {
                int64_t v = coord_[d];
                // Joins block number and place within the block. In a 4x4 output with 2x2 blocks,
                // coordinates (1, 0, 0, 1) give row 1 * 2 + 0 = 2 and column 0 * 2 + 1 = 1, so
                // element 2 * 4 + 1 = 9.
                if (blockDim_[d] >= 0) v = v * expanded_[blockDim_[d]] + coord_[blockDim_[d]];
                o += (size_t)v * strides_[d];
            }
            std::memcpy(out.data<uint8_t>() + o * es, values + pos * es, es);
            return;
        }
        const Level& lv = level_[l];
        if (!lv.compressed) {
            const size_t n = (size_t)expanded_[lv.dim];
            for (size_t i = 0; i < n; ++i) {
                coord_[lv.dim] = (int64_t)i;
                // A dense level stores no indices, so each parent has n consecutive children:
                // parent 2 with n = 3 owns positions 6, 7 and 8.
                walk(l + 1, pos * n + i, values, out, es);
            }
            return;
        }
        for (int64_t j = (*lv.segments)[pos]; j < (*lv.segments)[pos + 1]; ++j) {
            coord_[lv.dim] = (*lv.indices)[j];
            // For a compressed level the place in the index list is itself the position handed to
            // the next level.
            walk(l + 1, (size_t)j, values, out, es);
        }
    }

    int rank_ = 0;
    std::vector<Level> level_;
    // coord_ is scratch space for walk, indexed by expanded dimension like expanded_, not by
    // level.
    std::vector<int64_t> expanded_, coord_;
    std::vector<int> blockDim_;
    std::vector<size_t> strides_;
};

}  // namespace

std::unique_ptr<Kernel> makeDensify() { return std::make_unique<DensifyKernel>(); }

}  // namespace vtgraph
