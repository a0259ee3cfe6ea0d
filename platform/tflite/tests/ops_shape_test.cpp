// Shape operators, reductions, shape propagation from the inputs and the
// detection post-processing operator.
#define FLATBUFFERS_LOCALE_INDEPENDENT 0
#include <flatbuffers/flexbuffers.h>

#include <numeric>

#include "harness.h"

using namespace vtlite_test;

namespace {

// Returns 0, 1, ..., n-1 as floats. Used as a tensor's content, each value equals its own
// row-major position, so an expected list below reads as the list of source positions an operator
// must pick.
std::vector<float> iota(size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

// One operator from a [2,3,4] ramp (0..23) to one output.
struct ShapeCase {
    const char* name;
    fb::BuiltinOperator code;
    // Adds the operator's constant inputs to the model and returns their tensor indices, which
    // follow the ramp in the operator's input list. An empty function (nullptr in the table)
    // leaves the ramp as the only input.
    std::function<std::vector<int>(ModelBuilder&)> extraInputs;
    ModelBuilder::Options options;
    // The shape the output must have once the model is loaded, before anything has run.
    vtlite::Shape shape;
    // Row-major values compared for exact equality; they are whole numbers or halves, which a
    // float holds without rounding.
    std::vector<float> expected;
};

TEST(ShapeOps, OneOperatorOnARamp) {
    // Element [i, j, k] of the ramp is 12i + 4j + k, which gives the expected lists. In
    // "strided_reverse", axis 1 starts at -1 (row 2) and its end -4 lies just before row 0, so
    // rows 2, 1, 0 are taken; axis 2 takes columns 3 and 1, because the end 0 is exclusive: 11, 9,
    // 7, 5, 3, 1. In "sum_drop", adding over j gives 36i + 12 + 3k, so 12 for the first element
    // and 48 for the first of i = 1.
    const ShapeCase cases[] = {
        {"reshape_infer", kReshape, [](ModelBuilder& m) { return std::vector<int>{m.ints({4, -1})}; }, nullptr, {4, 6}, iota(24)},
        {"squeeze_none", kSqueeze, nullptr, squeezeOptions({}), {2, 3, 4}, iota(24)},
        {"expand_last", kExpandDims, [](ModelBuilder& m) { return std::vector<int>{m.ints({-1}, {1})}; }, nullptr, {2, 3, 4, 1}, iota(24)},
        {"transpose", kTranspose, [](ModelBuilder& m) { return std::vector<int>{m.ints({2, 0, 1})}; }, nullptr, {4, 2, 3},
         {0, 4, 8, 12, 16, 20, 1, 5, 9, 13, 17, 21, 2, 6, 10, 14, 18, 22, 3, 7, 11, 15, 19, 23}},
        {"slice_to_end", kSlice, [](ModelBuilder& m) { return std::vector<int>{m.ints({1, 1, 2}), m.ints({1, -1, 2})}; }, nullptr,
         {1, 2, 2}, {18, 19, 22, 23}},
        {"strided_reverse", kStridedSlice,
         [](ModelBuilder& m) { return std::vector<int>{m.ints({0, -1, 3}), m.ints({1, -4, 0}), m.ints({1, -1, -2})}; },
         stridedSliceOptions(0, 0, 0), {1, 3, 2}, {11, 9, 7, 5, 3, 1}},
        {"strided_shrink_masks", kStridedSlice,
         [](ModelBuilder& m) { return std::vector<int>{m.ints({1, 0, 1}), m.ints({2, 0, 4}), m.ints({1, 1, 2})}; },
         stridedSliceOptions(2, 2, 1), {3, 2}, {13, 15, 17, 19, 21, 23}},
        {"mean_keep", kMean, [](ModelBuilder& m) { return std::vector<int>{m.ints({0, 2})}; }, reducerOptions(true), {1, 3, 1},
         {7.5f, 11.5f, 15.5f}},
        {"sum_drop", kSum, [](ModelBuilder& m) { return std::vector<int>{m.ints({1})}; }, reducerOptions(false), {2, 4},
         {12, 15, 18, 21, 48, 51, 54, 57}},
        {"pad", kPad, [](ModelBuilder& m) { return std::vector<int>{m.ints({0, 0, 0, 0, 1, 1}, {3, 2})}; }, nullptr, {2, 3, 6},
         {0, 0, 1, 2, 3, 0, 0, 4, 5, 6, 7, 0, 0, 8, 9, 10, 11, 0, 0, 12, 13, 14, 15, 0, 0, 16, 17, 18, 19, 0, 0, 20, 21, 22, 23, 0}},
        {"padv2_value", kPadV2,
         [](ModelBuilder& m) { return std::vector<int>{m.ints({1, 0, 0, 0, 0, 0}, {3, 2}), m.floats({}, {-1})}; }, nullptr,
         {3, 3, 4}, [] {
             // One unit of padding in front of axis 0 is a whole 3x4 plane, so 12 copies of the
             // padding value -1 precede the unchanged ramp.
             std::vector<float> v(12, -1.0f);
             for (float x : iota(24)) v.push_back(x);
             return v;
         }()},
    };
    // Each case gets its own model and interpreter. A failed ASSERT leaves the whole test, so the
    // cases after it don't run; a failed EXPECT lets them continue.
    for (const ShapeCase& k : cases) {
        SCOPED_TRACE(k.name);
        ModelBuilder m;
        int x = m.tensor(kTfLiteFloat32, {2, 3, 4});
        std::vector<int> ins{x};
        if (k.extraInputs)
            for (int t : k.extraInputs(m)) ins.push_back(t);
        // The output is declared as {1} although no case produces that shape; the real one has to
        // come from the operator's inputs and options.
        int y = m.tensor(kTfLiteFloat32, {1});
        m.op(k.code, ins, {y}, k.options);
        m.inputs({x});
        m.outputs({y});
        Loaded l;
        ASSERT_TRUE(l.load(m.finish())) << l.errors.all();
        // Checked before the first invocation: the inputs that determine the shape are constants,
        // so loading alone must settle it.
        EXPECT_EQ(l.output(0).shape, k.shape);
        l.set(0, iota(24));
        ASSERT_TRUE(l.invoke());
        EXPECT_EQ(l.get<float>(0), k.expected);
    }
}

// Runs four operators in one model, with ARG_MAX reading the result of the concatenation, so the
// test also covers a value passed on within one invocation.
TEST(ShapeOps, ConcatPackSplitAndArgMax) {
    ModelBuilder m;
    int a = m.tensor(kTfLiteFloat32, {2, 2});
    int b = m.tensor(kTfLiteFloat32, {2, 1});
    int cat = m.tensor(kTfLiteFloat32, {1});
    int pk = m.tensor(kTfLiteFloat32, {1});
    // One constant serves two operators that expect it at different places: SPLIT takes the axis
    // as its first input, ARG_MAX as its second.
    int axis = m.scalar(1);
    int s0 = m.tensor(kTfLiteFloat32, {1}), s1 = m.tensor(kTfLiteFloat32, {1});
    int am = m.tensor(kTfLiteInt32, {1});
    // Axis -1 is the last one: {2, 2} and {2, 1} join to {2, 3}, each row of a followed by the one
    // value of b.
    m.op(kConcatenation, {a, b}, {cat}, concatOptions(-1));
    // The same tensor is packed twice along a new axis 1, so every row of a appears two times in a
    // row in the {2, 2, 2} result.
    m.op(kPack, {a, a}, {pk}, packOptions(2, 1));
    m.op(kSplit, {axis, a}, {s0, s1}, splitOptions(2));
    m.op(kArgMax, {cat, axis}, {am});
    m.inputs({a, b});
    m.outputs({cat, pk, s0, s1, am});
    Loaded l;
    ASSERT_TRUE(l.load(m.finish())) << l.errors.all();
    l.set(0, std::vector<float>{1, 5, 7, 2});
    // Chosen to create ties: the concatenated rows become {1, 5, 5} and {7, 2, 7}, each with its
    // maximum at two positions.
    l.set(1, std::vector<float>{5, 7});
    ASSERT_TRUE(l.invoke());
    EXPECT_EQ(l.output(0).shape, (vtlite::Shape{2, 3}));
    EXPECT_EQ(l.get<float>(0), (std::vector<float>{1, 5, 5, 7, 2, 7}));
    EXPECT_EQ(l.output(1).shape, (vtlite::Shape{2, 2, 2}));
    EXPECT_EQ(l.get<float>(1), (std::vector<float>{1, 5, 1, 5, 7, 2, 7, 2}));
    EXPECT_EQ(l.get<float>(2), (std::vector<float>{1, 7}));
    EXPECT_EQ(l.get<float>(3), (std::vector<float>{5, 2}));
    EXPECT_EQ(l.get<int32_t>(4), (std::vector<int32_t>{1, 0}));  // ties: the first index
}

TEST(ShapeOps, SpaceToBatchAndBackRestoresTheImage) {
    // Dilated convolution as converters write it: pad and split into blocks,
    // then put the blocks back and crop.
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {1, 3, 3, 2});
    int block = m.ints({2, 2});
    // One row of padding above and one column to the right turn the 3x3 image into 4x4, which the
    // 2x2 block divides. The same tensor serves as the crops of the way back, so exactly this
    // border is removed again.
    int pads = m.ints({1, 0, 0, 1}, {2, 2});
    int s2b = m.tensor(kTfLiteFloat32, {1});
    int y = m.tensor(kTfLiteFloat32, {1});
    m.op(kSpaceToBatchND, {x, block, pads}, {s2b});
    m.op(kBatchToSpaceND, {s2b, block, pads}, {y});
    m.inputs({x});
    // The intermediate tensor is a model output too, so that its layout can be checked as well as
    // the round trip. Two matching errors in the operators could otherwise cancel out.
    m.outputs({s2b, y});
    Loaded l;
    ASSERT_TRUE(l.load(m.finish())) << l.errors.all();
    // The batch grows by the number of positions in a block, 1 * 2 * 2 = 4, while each side of the
    // padded image shrinks to 4 / 2 = 2.
    EXPECT_EQ(l.output(0).shape, (vtlite::Shape{4, 2, 2, 2}));
    EXPECT_EQ(l.output(1).shape, (vtlite::Shape{1, 3, 3, 2}));
    l.set(0, iota(18));
    ASSERT_TRUE(l.invoke());
    EXPECT_EQ(l.get<float>(1), iota(18));
    // Block (0,0) of the padded 4x4 image holds rows 0 and 2, columns 0 and 2:
    // row 0 is padding, row 2 is image row 1.
    const std::vector<float> blocks = l.get<float>(0);
    // Image row 1 starts at element 1 * 3 * 2 = 6, so its column 0 holds 6, 7 and its column 2
    // holds 10, 11. The padded row 0 supplies the four zeros in front.
    EXPECT_EQ(std::vector<float>(blocks.begin(), blocks.begin() + 8), (std::vector<float>{0, 0, 0, 0, 6, 7, 10, 11}));
}

// The indices are a model input, so their values are unknown while loading and a bad one can only
// be reported by the invocation.
TEST(ShapeOps, GatherChecksIndicesWhenRunning) {
    ModelBuilder m;
    int p = m.floats({3, 2}, {1, 2, 3, 4, 5, 6});
    int idx = m.tensor(kTfLiteInt32, {2});
    int y = m.tensor(kTfLiteFloat32, {1});
    m.op(kGather, {p, idx}, {y});
    m.inputs({idx});
    m.outputs({y});
    Loaded l;
    ASSERT_TRUE(l.load(m.finish())) << l.errors.all();
    // Each index selects a whole row of the {3, 2} table: 2 gives {5, 6} and 0 gives {1, 2}.
    l.set(0, std::vector<int32_t>{2, 0});
    ASSERT_TRUE(l.invoke());
    EXPECT_EQ(l.get<float>(0), (std::vector<float>{5, 6, 1, 2}));
    // Index 1 is valid, but 3 lies outside the rows 0 to 2; one bad index is enough to fail the
    // invocation.
    l.set(0, std::vector<int32_t>{1, 3});
    EXPECT_FALSE(l.invoke());
    // Must be an ASSERT: the next line reads the first message, which doesn't exist if nothing was
    // reported.
    ASSERT_EQ(l.errors.lines.size(), 1u);
    EXPECT_NE(l.errors.lines[0].find("GATHER"), std::string::npos);
}

// Output shapes computed while preparing: SHAPE -> STRIDED_SLICE -> PACK ->
// RESHAPE turn a placeholder output shape into the real one, and every step
// is folded into a constant.
TEST(ShapeOps, ShapeChainsFixPlaceholderOutputShapes) {
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {1, 6, 5, 4});
    int shp = m.tensor(kTfLiteInt32, {4});
    int batch = m.tensor(kTfLiteInt32, {});
    int target = m.tensor(kTfLiteInt32, {3});
    // Declared as {1, 1, 4}, which holds 4 elements while x holds 120. Trusting this shape would
    // give a buffer that is far too small.
    int y = m.tensor(kTfLiteFloat32, {1, 1, 4}, {}, std::string(), "Identity");
    m.op(kShape, {x}, {shp}, shapeOptions(kTfLiteInt32));
    // Takes element 0 of the shape {1, 6, 5, 4}. The last option drops the sliced axis, so the
    // result is the scalar 1 that PACK needs beside its two other scalars.
    m.op(kStridedSlice, {shp, m.ints({0}), m.ints({1}), m.ints({1})}, {batch}, stridedSliceOptions(0, 0, 1));
    // Builds the target {1, -1, 4}; RESHAPE resolves the -1 to 120 / (1 * 4) = 30.
    m.op(kPack, {batch, m.scalar(-1), m.scalar(4)}, {target}, packOptions(3, 0));
    m.op(kReshape, {x, target}, {y});
    m.inputs({x});
    m.outputs({y});
    Loaded l;
    ASSERT_TRUE(l.load(m.finish())) << l.errors.all();
    EXPECT_EQ(l.output(0).shape, (vtlite::Shape{1, 30, 4}));
    // The public tensor is a separate description of the output, so it has to show the corrected
    // shape and byte size as well.
    const TfLiteTensor& pub = *l.it->publicTensor(l.it->outputs[0]);
    ASSERT_EQ(pub.dims->size, 3);
    EXPECT_EQ(pub.dims->data[1], 30);
    // 1 * 30 * 4 floats of 4 bytes each.
    EXPECT_EQ(pub.bytes, 480u);
    // Nodes are numbered in the order they were added: 0 to 2 are SHAPE, STRIDED_SLICE and PACK.
    // RESHAPE is node 3 and depends on the model input's values, so it is not among them.
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(l.it->nodes[k].folded) << k;
    l.set(0, iota(120));
    ASSERT_TRUE(l.invoke());
    EXPECT_EQ(l.get<float>(0), iota(120));
}

// The reshaped tensor sits between two other operators, so neither side of RESHAPE is a model
// input or output and the pair can share memory.
TEST(ShapeOps, ReshapeSharesItsInputBuffer) {
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {2, 8});
    int a = m.tensor(kTfLiteFloat32, {2, 8});
    int r = m.tensor(kTfLiteFloat32, {16});
    int y = m.tensor(kTfLiteFloat32, {16});
    m.op(kRelu, {x}, {a});
    m.op(kReshape, {a, m.ints({16})}, {r});
    m.op(kRelu6, {r}, {y});
    m.inputs({x});
    m.outputs({y});
    Loaded l;
    ASSERT_TRUE(l.load(m.finish())) << l.errors.all();
    // Equal addresses show that the reshape needs no second buffer. The builder's tensor numbers
    // are used directly as indices into the interpreter's tensors.
    EXPECT_EQ(l.it->tensors[a].data<void>(), l.it->tensors[r].data<void>());
    std::vector<float> in(16);
    // Covers -4 to 11, so some values fall below 0 and some above 6, and both limits take effect.
    for (int i = 0; i < 16; ++i) in[i] = (float)i - 4;
    l.set(0, in);
    ASSERT_TRUE(l.invoke());
    std::vector<float> expected;
    for (float v : in) expected.push_back(std::min(std::max(v, 0.0f), 6.0f));
    EXPECT_EQ(l.get<float>(0), expected);
}

// A chain of same-sized operators needs two live buffers at any time besides
// the model input, which stays intact for the whole invocation, so the plan
// keeps the arena near three tensors however long the chain is.
TEST(ShapeOps, MemoryPlanReusesActivationBuffers) {
    ModelBuilder m;
    // 65536 floats make 262144 bytes per tensor, large enough for tensor buffers to outweigh small
    // extras in the arena.
    const int n = 64 * 1024;
    int prev = m.tensor(kTfLiteFloat32, {n});
    m.inputs({prev});
    for (int k = 0; k < 10; ++k) {
        int next = m.tensor(kTfLiteFloat32, {n});
        // The ten operators add ten tensors to the input. Without any reuse the arena would need
        // eleven tensors' worth of memory.
        m.op(k % 2 ? kRelu : kRelu6, {prev}, {next});
        prev = next;
    }
    m.outputs({prev});
    Loaded l;
    ASSERT_TRUE(l.load(m.finish())) << l.errors.all();
    const size_t one = n * sizeof(float);
    // The lower bound is the input plus the two live buffers, 786432 bytes. The upper bound leaves
    // less than one tensor of slack, so a single unnecessary activation buffer fails the test.
    EXPECT_GE(l.it->arenaBytes(), 3 * one);
    EXPECT_LT(l.it->arenaBytes(), 4 * one);
    std::vector<float> in(n);
    // Values cycle through -8 to 8, which reaches both limits of the clamping.
    for (int i = 0; i < n; ++i) in[i] = (float)(i % 17) - 8;
    l.set(0, in);
    ASSERT_TRUE(l.invoke());
    std::vector<float> out = l.get<float>(0);
    // Clamping an already clamped value changes nothing, so the result of the whole chain equals
    // one clamp to [0, 6]. The step 997 samples the output instead of reporting every element.
    for (int i = 0; i < n; i += 997) EXPECT_EQ(out[i], std::min(std::max(in[i], 0.0f), 6.0f));
}

// The input is read only by the first operator; later results must not take
// its bytes, or a second invocation without a new input computes from
// garbage (and drifts further with every call).
TEST(ShapeOps, InputsSurviveInvocation) {
    // Repeated for each backend, since each one runs the model with its own settings; the thread
    // count labels the failures.
    for (const Backend& b : allBackends()) {
        SCOPED_TRACE(b.threads);
        ModelBuilder m;
        const int n = 4096;
        int x = m.tensor(kTfLiteFloat32, {n});
        int half = m.floats({1}, {0.5f});
        int prev = x;
        for (int k = 0; k < 6; ++k) {
            int next = m.tensor(kTfLiteFloat32, {n});
            // Adding and halving alternate, starting with the addition. Unlike a clamp, repeating
            // this chain on its own result keeps changing the values, so an overwritten input
            // shows up in the next round.
            m.op(k % 2 ? kMul : kAdd, {prev, half}, {next});
            prev = next;
        }
        m.inputs({x});
        m.outputs({prev});
        Loaded l;
        ASSERT_TRUE(l.load(m.finish(), b)) << l.errors.all();
        std::vector<float> in(n);
        for (int i = 0; i < n; ++i) in[i] = (float)(i % 29) - 14.0f;
        // Set once, outside the rounds: every later invocation has to find the input where the
        // first one left it.
        l.set(0, in);
        std::vector<float> expected(n);
        for (int i = 0; i < n; ++i) {
            float v = in[i];
            // Follows the operators step by step. An input of 14 goes through 14.5, 7.25, 7.75,
            // 3.875 and 4.375 to 2.1875; all these are exact in binary, which allows the
            // comparison for equality.
            for (int k = 0; k < 6; ++k) v = k % 2 ? v * 0.5f : v + 0.5f;
            expected[i] = v;
        }
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(round);
            ASSERT_TRUE(l.invoke());
            EXPECT_EQ(l.get<float>(0), expected);
            // Looks at the input's own bytes after the run, which catches a change even where the
            // output still happens to be right.
            const float* now = l.input(0).data<float>();
            EXPECT_TRUE(std::equal(in.begin(), in.end(), now));
        }
    }
}

TEST(ShapeOps, TileRepeatsAlongEachDimension) {
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {2, 3});
    int y = m.tensor(kTfLiteFloat32, {});
    int z = m.tensor(kTfLiteFloat32, {});
    // The multiples stand for one axis each: {2, 1} repeats the block of rows, {1, 2} repeats each
    // row within itself. The two outputs hold the same values in a different order.
    m.op(kTile, {x, m.ints({2, 1})}, {y});
    m.op(kTile, {x, m.ints({1, 2})}, {z});
    m.inputs({x});
    m.outputs({y, z});
    Loaded l;
    ASSERT_TRUE(l.load(m.finish())) << l.errors.all();
    EXPECT_EQ(l.output(0).shape, (vtlite::Shape{4, 3}));
    EXPECT_EQ(l.output(1).shape, (vtlite::Shape{2, 6}));
    l.set(0, iota(6));
    ASSERT_TRUE(l.invoke());
    EXPECT_EQ(l.get<float>(0), (std::vector<float>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(l.get<float>(1), (std::vector<float>{0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}));

    // Rank 3, every dimension repeated, int32 elements.
    ModelBuilder m3;
    int a = m3.tensor(kTfLiteInt32, {1, 2, 2});
    int b = m3.tensor(kTfLiteInt32, {});
    m3.op(kTile, {a, m3.ints({2, 2, 2})}, {b});
    m3.inputs({a});
    m3.outputs({b});
    Loaded l3;
    ASSERT_TRUE(l3.load(m3.finish())) << l3.errors.all();
    EXPECT_EQ(l3.output(0).shape, (vtlite::Shape{2, 4, 4}));
    l3.set(0, std::vector<int32_t>{1, 2, 3, 4});
    ASSERT_TRUE(l3.invoke());
    // One 4x4 plane: row {1, 2} becomes {1, 2, 1, 2}, row {3, 4} becomes {3, 4, 3, 4}, and this
    // pair of rows appears twice. Repeating axis 0 then appends the same plane again.
    const std::vector<int32_t> plane{1, 2, 1, 2, 3, 4, 3, 4, 1, 2, 1, 2, 3, 4, 3, 4};
    std::vector<int32_t> want = plane;
    want.insert(want.end(), plane.begin(), plane.end());
    EXPECT_EQ(l3.get<int32_t>(0), want);
}

TEST(ShapeOps, CastTruncatesAndSaturates) {
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {6});
    int i = m.tensor(kTfLiteInt32, {6});
    int u = m.tensor(kTfLiteUInt8, {6});
    int back = m.tensor(kTfLiteFloat32, {6});
    m.op(kCast, {x}, {i});
    m.op(kCast, {x}, {u});
    // Reads the int32 result and not x, so the values that come back are the truncated and limited
    // ones.
    m.op(kCast, {i}, {back});
    m.inputs({x});
    m.outputs({i, u, back});
    Loaded l;
    ASSERT_TRUE(l.load(m.finish())) << l.errors.all();
    // 1.9 and -1.9 show rounding toward zero, 300.5 and -5 leave the range of uint8 on either
    // side, and 3e10 exceeds int32 as well.
    l.set(0, std::vector<float>{1.9f, -1.9f, 0.0f, 300.5f, -5.0f, 3e10f});
    ASSERT_TRUE(l.invoke());
    EXPECT_EQ(l.get<int32_t>(0), (std::vector<int32_t>{1, -1, 0, 300, -5, INT32_MAX}));
    EXPECT_EQ(l.get<uint8_t>(1), (std::vector<uint8_t>{1, 0, 0, 255, 0, 255}));
    // INT32_MAX is 2147483647, which a float cannot hold; the nearest float is 2147483648.
    EXPECT_EQ(l.get<float>(2), (std::vector<float>{1, -1, 0, 300, -5, 2147483648.0f}));
}

// Encodes the custom operator's options as a FlexBuffers map. The flag selects the suppression
// method; everything else stays the same, so both methods can be held to one set of expected
// results.
std::vector<uint8_t> detectionOptions(bool regular) {
    flexbuffers::Builder fbx;
    fbx.Map([&] {
        fbx.Int("max_detections", 3);
        fbx.Int("max_classes_per_detection", 1);
        fbx.Int("detections_per_class", 3);
        fbx.Bool("use_regular_nms", regular);
        fbx.Float("nms_score_threshold", 0.3f);
        fbx.Float("nms_iou_threshold", 0.5f);
        fbx.Int("num_classes", 2);
        fbx.Float("y_scale", 10.0f);
        fbx.Float("x_scale", 10.0f);
        fbx.Float("h_scale", 5.0f);
        fbx.Float("w_scale", 5.0f);
    });
    // The buffer may be fetched only after Finish, which writes the root of the map.
    fbx.Finish();
    return fbx.GetBuffer();
}

TEST(ShapeOps, DetectionPostProcessDecodesAndSuppresses) {
    for (bool regular : {false, true}) {
        SCOPED_TRACE(regular);
        ModelBuilder m;
        int boxes = m.tensor(kTfLiteFloat32, {1, 4, 4});
        // Three scores per anchor although num_classes is 2: the first column is the background.
        int scores = m.tensor(kTfLiteFloat32, {1, 4, 3});
        // Anchors (y, x, h, w): two overlapping at the same place, two apart.
        int anchors = m.floats({4, 4}, {0.5f, 0.5f, 0.2f, 0.2f, 0.5f, 0.5f, 0.2f, 0.2f, 0.2f, 0.2f, 0.1f, 0.1f,
                                        0.8f, 0.8f, 0.1f, 0.1f});
        int ob = m.tensor(kTfLiteFloat32, {1}), oc = m.tensor(kTfLiteFloat32, {1}), os = m.tensor(kTfLiteFloat32, {1}),
            on = m.tensor(kTfLiteFloat32, {1});
        m.custom("TFLite_Detection_PostProcess", {boxes, scores, anchors}, {ob, oc, os, on}, detectionOptions(regular));
        m.inputs({boxes, scores});
        m.outputs({ob, oc, os, on});
        Loaded l;
        ASSERT_TRUE(l.load(m.finish())) << l.errors.all();
        // The box output has room for max_detections = 3 boxes of 4 coordinates, whatever number
        // is found.
        EXPECT_EQ(l.output(0).shape, (vtlite::Shape{1, 3, 4}));
        // Anchor 0 moved by +1 (scaled by 10 -> 0.1 of the anchor height, i.e. 0.02).
        l.set(0, std::vector<float>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        // Scores (background, class 0, class 1).
        l.set(1, std::vector<float>{0, 0.9f, 0.1f, 0, 0.8f, 0.2f, 0, 0.1f, 0.7f, 0, 0.2f, 0.25f});
        ASSERT_TRUE(l.invoke());
        EXPECT_EQ(l.get<float>(3), (std::vector<float>{2}));  // anchor 1 suppressed by 0, anchor 3 below threshold
        // Box 0: the centre y is 0.5 + 0.02 = 0.52 and half the height is 0.1, which gives 0.42 to
        // 0.62; x stays at 0.4 to 0.6. It overlaps box 1 by 0.18 / 0.22, about 0.82, above the
        // limit of 0.5. The second result is anchor 2, 0.2 plus and minus 0.05, and the unused
        // third slot is zero.
        EXPECT_FLOATS_NEAR((std::vector<float>{0.42f, 0.4f, 0.62f, 0.6f, 0.15f, 0.15f, 0.25f, 0.25f, 0, 0, 0, 0}),
                           l.get<float>(0), 1e-6);
        // Classes are counted without the background, so the first real class is 0. The last 0
        // belongs to the unused slot and is no detection; only the count tells them apart.
        EXPECT_EQ(l.get<float>(1), (std::vector<float>{0, 1, 0}));
        EXPECT_FLOATS_NEAR((std::vector<float>{0.9f, 0.7f, 0}), l.get<float>(2), 1e-6);
    }
}

}  // namespace
