// Models the runtime must refuse: each is turned down by the interpreter
// with exactly one message that names the problem, and nothing is read out
// of bounds on the way (the sanitizer builds check that part).
#include <random>

#include "harness.h"

using namespace vtlite_test;

namespace {

// input [1,4] -> RELU -> ADD(constant) -> output
std::string smallModel(ModelBuilder* out = nullptr) {
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {1, 4});
    int r = m.tensor(kTfLiteFloat32, {1, 4});
    int c = m.floats({4}, {1, 2, 3, 4});
    int y = m.tensor(kTfLiteFloat32, {1, 4});
    m.op(kRelu, {x}, {r});
    m.op(kAdd, {r, c}, {y}, addOptions());
    m.inputs({x});
    m.outputs({y});
    if (out) *out = m;
    return m.finish();
}

struct BadModel {
    const char* name;
    std::function<std::string()> make;
    const char* message;  // part of the one expected message
};

TEST(ModelChecks, RefusedWithOneMessage) {
    const BadModel cases[] = {
        {"truncated", [] { std::string s = smallModel(); return s.substr(0, s.size() / 2); }, "structure check failed"},
        {"not_a_model", [] { return std::string(64, '\0'); }, "structure check failed"},
        {"wrong_identifier", [] { std::string s = smallModel(); s[4] = 'X'; return s; }, "structure check failed"},
        {"old_version", [] { ModelBuilder m; smallModel(&m); m.version(2); return m.finish(); }, "version 2"},
        {"op_input_out_of_range", [] {
             ModelBuilder m;
             int x = m.tensor(kTfLiteFloat32, {4});
             int y = m.tensor(kTfLiteFloat32, {4});
             m.op(kRelu, {7}, {y});
             m.inputs({x});
             m.outputs({y});
             return m.finish();
         }, "reads tensor 7 of 2"},
        {"model_output_out_of_range", [] {
             ModelBuilder m;
             int x = m.tensor(kTfLiteFloat32, {4});
             int y = m.tensor(kTfLiteFloat32, {4});
             m.op(kRelu, {x}, {y});
             m.inputs({x});
             m.outputs({y, 5});
             return m.finish();
         }, "model output tensor index 5"},
        {"buffer_shorter_than_tensor", [] {
             ModelBuilder m;
             int x = m.tensor(kTfLiteFloat32, {4});
             int c = m.tensor(kTfLiteFloat32, {4}, {}, std::string(12, '\1'));
             int y = m.tensor(kTfLiteFloat32, {4});
             m.op(kAdd, {x, c}, {y});
             m.inputs({x});
             m.outputs({y});
             return m.finish();
         }, "needs 16 bytes but its buffer 1 holds 12"},
        {"negative_dimension", [] {
             ModelBuilder m;
             int x = m.tensor(kTfLiteFloat32, {1, -3});
             int y = m.tensor(kTfLiteFloat32, {1, 3});
             m.op(kRelu, {x}, {y});
             m.inputs({x});
             m.outputs({y});
             return m.finish();
         }, "negative dimension -3"},
        {"cyclic_graph", [] {
             ModelBuilder m;
             int x = m.tensor(kTfLiteFloat32, {4});
             int a = m.tensor(kTfLiteFloat32, {4});
             int b = m.tensor(kTfLiteFloat32, {4});
             int y = m.tensor(kTfLiteFloat32, {4});
             m.op(kAdd, {x, b}, {a});
             m.op(kRelu, {a}, {b});
             m.op(kRelu, {b}, {y});
             m.inputs({x});
             m.outputs({y});
             return m.finish();
         }, "cycle"},
        {"unsupported_builtin", [] {
             ModelBuilder m;
             int x = m.tensor(kTfLiteFloat32, {1, 4});
             int y = m.tensor(kTfLiteFloat32, {1, 4});
             m.op(kSvdf, {x}, {y});
             m.inputs({x});
             m.outputs({y});
             return m.finish();
         }, "unsupported operator SVDF"},
        {"unsupported_custom", [] {
             ModelBuilder m;
             int x = m.tensor(kTfLiteFloat32, {1, 4});
             int y = m.tensor(kTfLiteFloat32, {1, 4});
             m.custom("MyOwnOp", {x}, {y}, {});
             m.inputs({x});
             m.outputs({y});
             return m.finish();
         }, "unsupported custom operator MyOwnOp"},
        {"unsupported_type", [] {
             ModelBuilder m;
             int x = m.tensor(kTfLiteString, {1});
             m.inputs({x});
             m.outputs({x});
             return m.finish();
         }, "unsupported type STRING"},
        {"scales_do_not_match_channels", [] {
             ModelBuilder m;
             int x = m.tensor(kTfLiteInt8, {2, 3}, Quant{{0.1f, 0.2f}, {0, 0}, 1});
             m.inputs({x});
             m.outputs({x});
             return m.finish();
         }, "per-channel scales"},
        {"tensor_read_but_never_written", [] {
             ModelBuilder m;
             int x = m.tensor(kTfLiteFloat32, {4});
             int ghost = m.tensor(kTfLiteFloat32, {4});
             int y = m.tensor(kTfLiteFloat32, {4});
             m.op(kAdd, {x, ghost}, {y});
             m.inputs({x});
             m.outputs({y});
             return m.finish();
         }, "nothing defines"},
        {"two_writers", [] {
             ModelBuilder m;
             int x = m.tensor(kTfLiteFloat32, {4});
             int y = m.tensor(kTfLiteFloat32, {4});
             m.op(kRelu, {x}, {y});
             m.op(kRelu6, {x}, {y});
             m.inputs({x});
             m.outputs({y});
             return m.finish();
         }, "written by operators 0 and 1"},
        {"filter_of_wrong_rank", [] {
             ModelBuilder m;
             int x = m.tensor(kTfLiteFloat32, {1, 4, 4, 1});
             int f = m.floats({1, 3, 3}, std::vector<float>(9, 1));
             int y = m.tensor(kTfLiteFloat32, {1, 4, 4, 1});
             m.op(kConv2D, {x, f, -1}, {y}, convOptions(0, 1));
             m.inputs({x});
             m.outputs({y});
             return m.finish();
         }, "CONV_2D (operator 0): filter must have rank 4"},
        {"convolution_input_without_channels", [] {
             ModelBuilder m;
             int x = m.tensor(kTfLiteFloat32, {1, 4, 4, 0});
             int f = m.floats({2, 3, 3, 1}, std::vector<float>(18, 1));
             int y = m.tensor(kTfLiteFloat32, {1, 4, 4, 2});
             m.op(kConv2D, {x, f, -1}, {y}, convOptions(0, 1));
             m.inputs({x});
             m.outputs({y});
             return m.finish();
         }, "does not divide the input's 0 channels"},
        {"options_of_another_operator", [] {
             ModelBuilder m;
             int x = m.tensor(kTfLiteFloat32, {1, 4, 4, 1});
             int f = m.floats({1, 3, 3, 1}, std::vector<float>(9, 1));
             int y = m.tensor(kTfLiteFloat32, {1, 4, 4, 1});
             m.op(kConv2D, {x, f, -1}, {y}, poolOptions(0, 1, 3, 3));
             m.inputs({x});
             m.outputs({y});
             return m.finish();
         }, "options of the wrong kind"},
        {"reshape_changes_element_count", [] {
             ModelBuilder m;
             int x = m.tensor(kTfLiteFloat32, {2, 3});
             int y = m.tensor(kTfLiteFloat32, {4});
             m.op(kReshape, {x, m.ints({4})}, {y});
             m.inputs({x});
             m.outputs({y});
             return m.finish();
         }, "cannot reshape [2,3] into [4]"},
        {"shape_overflows", [] {
             ModelBuilder m;
             int x = m.tensor(kTfLiteFloat32, {65536, 65536, 65536});
             m.inputs({x});
             m.outputs({x});
             return m.finish();
         }, "too large"},
        // Sizes that wrap a 32-bit size_t to 0: 2^30 floats are 2^32 bytes,
        // 65536 x 65536 bytes are 2^32 elements.
        {"float_bytes_wrap_32_bits", [] {
             ModelBuilder m;
             int x = m.tensor(kTfLiteFloat32, {1 << 30});
             m.inputs({x});
             m.outputs({x});
             return m.finish();
         }, "too large"},
        {"elements_wrap_32_bits", [] {
             ModelBuilder m;
             int x = m.tensor(kTfLiteUInt8, {65536, 65536});
             m.inputs({x});
             m.outputs({x});
             return m.finish();
         }, "too large"},
        {"gather_index_out_of_range_is_a_run_time_error_not_this", [] {
             ModelBuilder m;
             int x = m.tensor(kTfLiteFloat32, {2, 2});
             int y = m.tensor(kTfLiteFloat32, {2, 2});
             m.op(kSoftmax, {x}, {y}, softmaxOptions(std::numeric_limits<float>::infinity()));
             m.inputs({x});
             m.outputs({y});
             return m.finish();
         }, "beta is not finite"},
    };
    for (const BadModel& k : cases) {
        SCOPED_TRACE(k.name);
        Loaded l;
        EXPECT_FALSE(l.load(k.make()));
        EXPECT_EQ(l.it, nullptr);
        ASSERT_EQ(l.errors.lines.size(), 1u) << l.errors.all();
        EXPECT_NE(l.errors.lines[0].find(k.message), std::string::npos) << l.errors.lines[0];
    }
}

TEST(ModelChecks, TensorMemoryBeyondTheLimitFailsAtAllocation) {
    // Each tensor is within the per-tensor limit, all three together are not.
    ModelBuilder m;
    const int n = 100 * 1024 * 1024;  // 400 MB of float each
    int a = m.tensor(kTfLiteFloat32, {n});
    int b = m.tensor(kTfLiteFloat32, {n});
    int y = m.tensor(kTfLiteFloat32, {n});
    m.op(kAdd, {a, b}, {y});
    m.inputs({a, b});
    m.outputs({y});
    Loaded l;
    EXPECT_FALSE(l.load(m.finish()));
    ASSERT_NE(l.it, nullptr);  // the model itself is fine
    ASSERT_EQ(l.errors.lines.size(), 1u) << l.errors.all();
    EXPECT_NE(l.errors.lines[0].find("could not allocate"), std::string::npos);
}

TEST(ModelChecks, InvokeNeedsAllocatedTensors) {
    std::string bytes = smallModel();
    Errors errors;
    vtlite::Options o;
    o.reporter = errors.reporter();
    auto it = vtlite::Interpreter::create(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), o);
    ASSERT_NE(it, nullptr);
    EXPECT_FALSE(it->invoke());
    ASSERT_EQ(errors.lines.size(), 1u);
    EXPECT_TRUE(it->allocateTensors());
    EXPECT_TRUE(it->invoke());
    // Allocating again moves the buffers; the kernels follow.
    EXPECT_TRUE(it->allocateTensors());
    vtlite::Tensor& in = it->tensors[it->inputs[0]];
    const float v[4] = {-1, 0, 1, 2};
    std::memcpy(in.data<float>(), v, sizeof v);
    ASSERT_TRUE(it->invoke());
    const float* out = it->tensors[it->outputs[0]].data<float>();
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{1, 2, 4, 6}));
}

// Through the C interface the model may go before its interpreter.
TEST(ModelChecks, InterpreterOutlivesItsModel) {
    std::string bytes = smallModel();
    TfLiteModel* model = TfLiteModelCreate(bytes.data() + 0, bytes.size());
    ASSERT_NE(model, nullptr);
    TfLiteInterpreter* it = TfLiteInterpreterCreate(model, nullptr);
    TfLiteModelDelete(model);
    ASSERT_NE(it, nullptr);
    ASSERT_EQ(TfLiteInterpreterAllocateTensors(it), kTfLiteOk);
    const float v[4] = {-1, 0, 1, 2};
    EXPECT_EQ(TfLiteTensorCopyFromBuffer(TfLiteInterpreterGetInputTensor(it, 0), v, sizeof v), kTfLiteOk);
    EXPECT_EQ(TfLiteTensorCopyFromBuffer(TfLiteInterpreterGetInputTensor(it, 0), v, 3), kTfLiteError);
    ASSERT_EQ(TfLiteInterpreterInvoke(it), kTfLiteOk);
    float out[4];
    ASSERT_EQ(TfLiteTensorCopyToBuffer(TfLiteInterpreterGetOutputTensor(it, 0), out, sizeof out), kTfLiteOk);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{1, 2, 4, 6}));
    EXPECT_EQ(TfLiteInterpreterGetInputTensor(it, 1), nullptr);
    EXPECT_EQ(TfLiteInterpreterGetOutputTensor(it, -1), nullptr);
    TfLiteInterpreterDelete(it);
}

// Random byte changes of a valid model: whatever the bytes, the model is
// either refused with one message or runs.
TEST(ModelChecks, MutatedModelsAreRefusedOrRun) {
    const std::string base = smallModel();
    std::mt19937 rng(7);
    int refused = 0, ran = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = base;
        const int flips = 1 + (int)(rng() % 4);
        for (int k = 0; k < flips; ++k) bytes[rng() % bytes.size()] = (char)(rng() & 0xFF);
        Loaded l;
        if (l.load(bytes)) {
            for (size_t i = 0; i < l.it->inputs.size(); ++i)
                std::fill(l.input((int)i).data<uint8_t>(), l.input((int)i).data<uint8_t>() + l.input((int)i).bytes, 0);
            l.invoke();
            ++ran;
        } else if (!l.it) {
            ASSERT_EQ(l.errors.lines.size(), 1u) << "round " << round << ": " << l.errors.all();
            ++refused;
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(ran, 0);
}

}  // namespace
