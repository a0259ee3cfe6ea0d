// Sparse constants expanded by DENSIFY: compressed rows, block-sparse
// layouts, and layouts that must be refused because an index, a segment or
// a count does not fit (one message each, nothing read out of bounds).
#include "harness.h"

using namespace vtlite_test;

namespace {

// dense [3, 4]:  0 1 0 2 / 0 0 0 0 / 3 0 4 0, rows dense, columns compressed.
Sparsity csrRows() {
    // Row r owns the column indices from segment r up to segment r + 1. Row 0 has entries 0 and 1
    // (columns 1 and 3), row 1 has the empty range 2 to 2, and row 2 has entries 2 and 3 (columns
    // 0 and 2). The four values are supplied separately, in the same order.
    Sparsity s;
    s.traversalOrder = {0, 1};
    s.levels = {denseLevel(3), csrLevel({0, 2, 2, 4}, {1, 3, 0, 2})};
    return s;
}

// Reads the densified constant through ADD with an input of zeros.
struct Densified {
    Loaded l;
    // Builds and loads the model; false means that it was refused, with the reasons in l.errors.
    // DENSIFY is added first and is therefore node 0.
    bool load(TfLiteType type, std::vector<int> shape, const std::vector<float>& values, Sparsity s) {
        ModelBuilder m;
        int sp = m.sparse(type, shape, values, std::move(s));
        int d = m.tensor(kTfLiteFloat32, shape);
        int x = m.tensor(kTfLiteFloat32, shape);
        int y = m.tensor(kTfLiteFloat32, shape);
        m.op(kDensify, {sp}, {d});
        m.op(kAdd, {x, d}, {y});
        m.inputs({x});
        m.outputs({y});
        return l.load(m.finish());
    }
    // Needs a successful load. With zeros as the other operand, the sum is the expanded constant
    // itself.
    std::vector<float> run() {
        l.set(0, std::vector<float>(l.input(0).count(), 0.0f));
        EXPECT_TRUE(l.invoke());
        return l.get<float>(0);
    }
};

TEST(Sparse, CompressedRowsAreExpanded) {
    Densified d;
    ASSERT_TRUE(d.load(kTfLiteFloat32, {3, 4}, {1, 2, 3, 4}, csrRows())) << d.l.errors.all();
    // The sparse input is constant, so the expansion has to be done while loading and not by each
    // invocation.
    EXPECT_TRUE(d.l.it->nodes[0].folded);
    EXPECT_EQ(d.run(), (std::vector<float>{0, 1, 0, 2, 0, 0, 0, 0, 3, 0, 4, 0}));
}

TEST(Sparse, BlocksAreExpandedInTraversalOrder) {
    // dense [4, 4] in 2x2 blocks; block rows dense, block columns
    // compressed: block (0,0) and block (1,1) are stored.
    Sparsity s;
    s.traversalOrder = {0, 1, 2, 3};
    s.blockMap = {0, 1};
    // One level per entry of the traversal order: block rows, block columns, then the rows and
    // columns inside a block. Segments {0, 1, 2} give each block row one stored block, at block
    // columns 0 and 1.
    s.levels = {denseLevel(2), csrLevel({0, 1, 2}, {0, 1}), denseLevel(2), denseLevel(2)};
    Densified d;
    ASSERT_TRUE(d.load(kTfLiteFloat32, {4, 4}, {1, 2, 3, 4, 5, 6, 7, 8}, s)) << d.l.errors.all();
    EXPECT_EQ(d.run(), (std::vector<float>{1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 5, 6, 0, 0, 7, 8}));

    // The same matrix traversed column-major inside each block.
    Sparsity t = s;
    // Only the two inner dimensions swap places. Both have size 2, so the levels stay valid, and
    // the first block is now stored as 1, 3, 2, 4.
    t.traversalOrder = {0, 1, 3, 2};
    Densified e;
    ASSERT_TRUE(e.load(kTfLiteFloat32, {4, 4}, {1, 3, 2, 4, 5, 7, 6, 8}, t)) << e.l.errors.all();
    EXPECT_EQ(e.run(), (std::vector<float>{1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 5, 6, 0, 0, 7, 8}));
}

TEST(Sparse, LayoutsThatDoNotFitAreRefused) {
    struct Case {
        const char* name;
        Sparsity layout;
        size_t values;
        const char* message;
    };
    // Replaces only the column level of the valid layout, so each case made with it has its fault
    // in the segments or the indices.
    auto with = [](std::vector<int32_t> seg, std::vector<int32_t> idx) {
        Sparsity s = csrRows();
        s.levels[1] = csrLevel(std::move(seg), std::move(idx));
        return s;
    };
    Sparsity badOrder = csrRows();
    badOrder.traversalOrder = {1, 1};
    Sparsity badDense = csrRows();
    badDense.levels[0] = denseLevel(5);
    Sparsity badBlock = csrRows();
    // Dimension 0 has 3 rows, which blocks of 2 cannot divide. The traversal order and the levels
    // grow by one entry to match the added block dimension.
    badBlock.blockMap = {0};
    badBlock.traversalOrder = {0, 1, 2};
    badBlock.levels.push_back(denseLevel(2));
    // In the segment cases, three rows need four segment entries, the entries must not fall (2
    // then 1), and the last one may not exceed the number of indices (5 against 4).
    const Case cases[] = {
        {"index_outside_dimension", with({0, 2, 2, 4}, {1, 4, 0, 2}), 4, "index 4 outside [0, 4)"},
        {"decreasing_segments", with({0, 2, 1, 4}, {1, 3, 0, 2}), 4, "decreasing segments"},
        {"too_few_segments", with({0, 2, 4}, {1, 3, 0, 2}), 4, "3 segments for 3 positions"},
        {"segments_past_indices", with({0, 2, 2, 5}, {1, 3, 0, 2}), 4, "segments end at 5"},
        {"values_do_not_match", csrRows(), 5, "holds 4 values, the input 5"},
        {"traversal_not_a_permutation", badOrder, 4, "not a permutation"},
        {"dense_level_of_wrong_size", badDense, 4, "dense level 0 has size 5"},
        {"block_not_dividing", badBlock, 4, "not a multiple of its block"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Densified d;
        EXPECT_FALSE(d.load(kTfLiteFloat32, {3, 4}, std::vector<float>(k.values, 1.0f), k.layout));
        // Exactly one message is expected, so a refusal must not set off further reports; the
        // check also protects the access to the first line below.
        ASSERT_EQ(d.l.errors.lines.size(), 1u) << d.l.errors.all();
        EXPECT_NE(d.l.errors.lines[0].find(k.message), std::string::npos) << d.l.errors.lines[0];
    }
    // A sparse tensor read by anything but DENSIFY.
    ModelBuilder m;
    // Layout and values agree here, so the refusal can only come from the operator that reads the
    // tensor.
    int sp = m.sparse(kTfLiteFloat32, {3, 4}, std::vector<float>{1, 2, 3, 4}, csrRows());
    int x = m.tensor(kTfLiteFloat32, {3, 4});
    int y = m.tensor(kTfLiteFloat32, {3, 4});
    m.op(kAdd, {x, sp}, {y});
    m.inputs({x});
    m.outputs({y});
    Loaded l;
    EXPECT_FALSE(l.load(m.finish()));
    ASSERT_EQ(l.errors.lines.size(), 1u) << l.errors.all();
    EXPECT_NE(l.errors.lines[0].find("only DENSIFY takes sparse tensors"), std::string::npos) << l.errors.lines[0];
}

}  // namespace
