// The shared models through the plain kernels only (no XNNPACK): the
// fallback path gives the reference runtime's outputs too (bytes for the
// quantised models, 1e-4 of the value range for float ones).
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "harness.h"

using namespace vtlite_test;

namespace {

// rel is joined to the root with a slash, so it must be a relative path.
std::string shared(const std::string& rel) { return std::string(VANTREL_SHARED_MODELS) + "/" + rel; }

// A file that cannot be opened gives an empty string and no error, which the test relies on to see
// that the models are absent. Binary mode keeps the bytes as they are on platforms that translate
// line ends.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The parameter is a model's base name, from which the paths of the model, its input image and its
// expected outputs are built.
class PlainGolden : public testing::TestWithParam<const char*> {};

TEST_P(PlainGolden, MatchesTheReferenceOutputs) {
    const std::string name = GetParam();
    const std::string bytes = readAll(shared("tflite/" + name + ".tflite"));
    // Only an absent model skips the test. If the model is there but its image or an expected
    // output is not, the size checks below fail.
    if (bytes.empty()) GTEST_SKIP() << "shared models not present";
    Loaded l;
    ASSERT_TRUE(l.load(bytes, {false, 2})) << l.errors.all();
    vtlite::Tensor& in = l.input(0);
    const std::string image = readAll(shared("golden/tflite/inputs/" + name + "__image.bin"));
    // The copy below takes its length from the file, so a mismatch has to stop the test before it
    // runs past the tensor.
    ASSERT_EQ(image.size(), in.bytes);
    std::memcpy(in.data<void>(), image.data(), image.size());
    ASSERT_TRUE(l.invoke());
    for (size_t k = 0; k < l.it->outputs.size(); ++k) {
        SCOPED_TRACE(k);
        const vtlite::Tensor& out = l.output((int)k);
        const std::string g = readAll(shared("golden/tflite/" + name + "__image__" + std::to_string(k) + ".bin"));
        ASSERT_EQ(g.size(), out.bytes);
        // uint8 outputs must match to the byte. Other types go on to the comparison below, which
        // reads four bytes per element as float.
        if (out.type == vtgraph::kUInt8) {
            EXPECT_EQ(std::memcmp(out.data<void>(), g.data(), g.size()), 0);
            continue;
        }
        const float* a = out.data<float>();
        const float* e = reinterpret_cast<const float*>(g.data());
        const size_t n = g.size() / 4;
        float lo = e[0], hi = e[0], worst = 0;
        for (size_t i = 0; i < n; ++i) {
            lo = std::min(lo, e[i]);
            hi = std::max(hi, e[i]);
            worst = std::max(worst, std::fabs(a[i] - e[i]));
        }
        // Expected values from -2 to 8 allow an error of 1e-4 x 10 = 0.001. When they are all
        // equal the allowance is 0 and the match must be exact.
        EXPECT_LE(worst, 1e-4f * (hi - lo));
    }
}

INSTANTIATE_TEST_SUITE_P(SharedModels, PlainGolden,
                         testing::Values("mobilenet_v1_0.25_128_quant", "mobilenet_v2_1.0_224_quant",
                                         "yunet_120x160_full_integer_quant", "yunet_120x160_float32",
                                         "ultraface_rfb320_raw", "blazeface_short_range"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // mobilenet_v1_0.25_128_quant becomes mobilenet_v1_0_25_128_quant.
                             // Names must stay distinct after the replacement.
                             std::string n = info.param;
                             for (char& ch : n)
                                 if (!std::isalnum((unsigned char)ch)) ch = '_';
                             return n;
                         });

}  // namespace
