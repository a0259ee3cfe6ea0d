// Every shared .tflite model against the outputs the reference runtime
// produced on the same input bytes (golden/README.md): float outputs within
// 1e-4 of each output's value range, quantised outputs within one step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "tensorflow/lite/c/c_api.h"

namespace {

// Each name builds the model path "tflite/<name>.tflite", the image input path and the golden file
// names, so a new entry needs matching files for its image and for every output under the three
// input kinds.
const char* const kModels[] = {
    "blazeface_short_range",       "mobilefacenet_112",       "mobilenet_v1_0.25_128_quant",
    "mobilenet_v2_1.0_224_quant",  "pose_hourglass_48x48x14", "ultraface_rfb320_raw",
    "yunet_120x160_float32",       "yunet_120x160_full_integer_quant",
};

// Holds the model bytes together with the C API objects built on them. The model keeps reading
// from the buffer it was created from, so bytes must stay unchanged while model lives. The
// destructor body runs before members are destroyed, so bytes is freed last, also when a failed
// assertion leaves the test early.
struct Session {
    std::string bytes;
    TfLiteModel* model = nullptr;
    TfLiteInterpreterOptions* options = nullptr;
    TfLiteInterpreter* it = nullptr;
    ~Session() {
        // The interpreter was built from the model and the options, so it is released before both.
        TfLiteInterpreterDelete(it);
        TfLiteInterpreterOptionsDelete(options);
        TfLiteModelDelete(model);
    }
};

// Fills the input as golden/README.md defines "const", "ramp" and "image".
bool fillInput(TfLiteTensor* in, const std::string& model, const std::string& kind) {
    // The file is copied without conversion, so it must already hold the tensor's element type.
    // The size comparison keeps the copy inside the tensor.
    if (kind == "image") {
        std::string b = vttest::readFile(vttest::sharedModel("golden/tflite/inputs/" + model + "__image.bin"));
        if (b.size() != in->bytes) return false;
        std::memcpy(in->data.raw, b.data(), b.size());
        return true;
    }
    const bool ramp = kind == "ramp";
    if (in->type == kTfLiteFloat32) {
        const size_t n = in->bytes / 4;
        // 37 shares no factor with 256, so the ramp visits all 256 levels before it repeats.
        // Element 7 gives 259 % 256 = 3, stored as 3 / 255.
        for (size_t i = 0; i < n; ++i) in->data.f[i] = ramp ? (float)((double)((i * 37) % 256) / 255.0) : 0.5f;
    } else if (in->type == kTfLiteUInt8) {
        // The quantised ramp uses the same sequence unscaled, so element 7 is byte 3.
        for (size_t i = 0; i < in->bytes; ++i) in->data.uint8[i] = ramp ? (uint8_t)((i * 37) % 256) : 128;
    } else {
        return false;
    }
    return true;
}

// The thread count takes no part in the golden file names, so runs with 1 and 4 threads must meet
// the same expected outputs.
struct GoldenCase {
    const char* model;
    int threads;
};

class Golden : public testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, OutputsMatchTheReferenceRuntime) {
    if (!vttest::haveSharedModels()) GTEST_SKIP() << "shared models not present";
    const std::string name = GetParam().model;
    Session r;
    r.bytes = vttest::readFile(vttest::sharedModel("tflite/" + name + ".tflite"));
    ASSERT_FALSE(r.bytes.empty());
    r.model = TfLiteModelCreate(r.bytes.data(), r.bytes.size());
    r.options = TfLiteInterpreterOptionsCreate();
    TfLiteInterpreterOptionsSetNumThreads(r.options, GetParam().threads);
    r.it = TfLiteInterpreterCreate(r.model, r.options);
    ASSERT_NE(r.it, nullptr);
    // Tensor memory exists only after this call, so it has to come before the input is filled.
    ASSERT_EQ(TfLiteInterpreterAllocateTensors(r.it), kTfLiteOk);
    ASSERT_EQ(TfLiteInterpreterGetInputTensorCount(r.it), 1);
    TfLiteTensor* in = TfLiteInterpreterGetInputTensor(r.it, 0);
    // One interpreter serves the three kinds in turn, so anything left over from an earlier input
    // would show up in a later comparison.
    for (const char* kind : {"const", "ramp", "image"}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(fillInput(in, name, kind));
        ASSERT_EQ(TfLiteInterpreterInvoke(r.it), kTfLiteOk);
        const int outputs = TfLiteInterpreterGetOutputTensorCount(r.it);
        for (int k = 0; k < outputs; ++k) {
            SCOPED_TRACE(k);
            const TfLiteTensor* out = TfLiteInterpreterGetOutputTensor(r.it, k);
            const std::string golden = vttest::readFile(
                vttest::sharedModel("golden/tflite/" + name + "__" + kind + "__" + std::to_string(k) + ".bin"));
            // Both loops below take their length from the golden file, so equal sizes keep them
            // inside the output tensor.
            ASSERT_EQ(out->bytes, golden.size());
            if (out->type == kTfLiteFloat32) {
                const float* a = out->data.f;
                const float* g = reinterpret_cast<const float*>(golden.data());
                const size_t n = golden.size() / 4;
                const auto mm = std::minmax_element(g, g + n);
                // A golden range of -2 to 3 allows a difference of 5e-4. The floor of 1e-6 keeps
                // the tolerance above zero for a constant output.
                const double tol = 1e-4 * std::max(1e-6f, *mm.second - *mm.first);
                double worst = 0;
                for (size_t i = 0; i < n; ++i) worst = std::max(worst, (double)std::fabs(a[i] - g[i]));
                EXPECT_LE(worst, tol);
            } else {
                ASSERT_EQ(out->type, kTfLiteUInt8);
                int worst = 0;
                // char may be signed, so the golden byte goes through uint8_t first; byte 200
                // could otherwise count as -56.
                for (size_t i = 0; i < golden.size(); ++i)
                    worst = std::max(worst, std::abs((int)out->data.uint8[i] - (int)(uint8_t)golden[i]));
                EXPECT_LE(worst, 1);
            }
        }
        // The input survives the invocation: running again without a new
        // input gives the same bytes.
        std::vector<std::string> first;
        // The outputs are copied because the next invocation writes to the tensors again.
        for (int k = 0; k < outputs; ++k) {
            const TfLiteTensor* out = TfLiteInterpreterGetOutputTensor(r.it, k);
            first.emplace_back(out->data.raw, out->bytes);
        }
        ASSERT_EQ(TfLiteInterpreterInvoke(r.it), kTfLiteOk);
        // Here the bytes must be identical, with no tolerance as in the golden comparison.
        for (int k = 0; k < outputs; ++k) {
            const TfLiteTensor* out = TfLiteInterpreterGetOutputTensor(r.it, k);
            EXPECT_TRUE(std::string(out->data.raw, out->bytes) == first[k]) << "output " << k << " changed on a second run";
        }
    }
}

// Eight models with two thread counts give 16 cases.
std::vector<GoldenCase> goldenCases() {
    std::vector<GoldenCase> v;
    for (const char* m : kModels)
        for (int t : {1, 4}) v.push_back({m, t});
    return v;
}

// Test names may not contain dots, so "mobilenet_v1_0.25_128_quant" with 4 threads becomes
// "mobilenet_v1_0_25_128_quant_threads4".
std::string caseName(const testing::TestParamInfo<GoldenCase>& info) {
    std::string n = info.param.model;
    for (char& ch : n)
        if (!std::isalnum((unsigned char)ch)) ch = '_';
    return n + "_threads" + std::to_string(info.param.threads);
}

INSTANTIATE_TEST_SUITE_P(SharedModels, Golden, testing::ValuesIn(goldenCases()), caseName);

// The UltraFace file declares [1,1,4] and [1,1,2] outputs; the real shapes
// come from the computation and are known once the tensors are allocated.
TEST(GoldenShapes, PlaceholderOutputShapesAreResolved) {
    if (!vttest::haveSharedModels()) GTEST_SKIP() << "shared models not present";
    Session r;
    r.bytes = vttest::readFile(vttest::sharedModel("tflite/ultraface_rfb320_raw.tflite"));
    r.model = TfLiteModelCreate(r.bytes.data(), r.bytes.size());
    // Null options select the runtime's defaults.
    r.it = TfLiteInterpreterCreate(r.model, nullptr);
    ASSERT_NE(r.it, nullptr);
    ASSERT_EQ(TfLiteInterpreterAllocateTensors(r.it), kTfLiteOk);
    const TfLiteTensor* boxes = TfLiteInterpreterGetOutputTensor(r.it, 0);
    const TfLiteTensor* scores = TfLiteInterpreterGetOutputTensor(r.it, 1);
    ASSERT_EQ(TfLiteTensorNumDims(boxes), 3);
    EXPECT_EQ(TfLiteTensorDim(boxes, 1), 4420);
    EXPECT_EQ(TfLiteTensorDim(boxes, 2), 4);
    EXPECT_EQ(TfLiteTensorDim(scores, 1), 4420);
    // Two 4-byte values for each of the 4420 rows make 35360 bytes.
    EXPECT_EQ(TfLiteTensorByteSize(scores), 4420u * 2 * 4);
    EXPECT_STREQ(TfLiteTensorName(boxes), "Identity");
}

}  // namespace
