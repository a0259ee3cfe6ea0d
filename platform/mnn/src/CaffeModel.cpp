#include "CaffeModel.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "Protobuf.h"
#include "VTCaffeBundle.h"

namespace MNN {
namespace rt {

namespace {

struct TextNode {
    std::string key;
    std::string value;  // scalar value (strings unquoted)
    bool block = false;
    std::vector<TextNode> children;
};

class TextParser {
public:
    explicit TextParser(const std::string& s) : s_(s) {}

    bool parseAll(std::vector<TextNode>& out) { return parseFields(out, 0) && atEnd(); }

private:
    static constexpr int kMaxDepth = 64;

    void skipSpace() {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == '#') {
                while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
            } else if (std::isspace((unsigned char)c)) {
                ++pos_;
            } else {
                break;
            }
        }
    }
    bool atEnd() {
        skipSpace();
        return pos_ >= s_.size();
    }
    bool word(std::string& w) {
        skipSpace();
        size_t start = pos_;
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (std::isspace((unsigned char)c) || c == ':' || c == '{' || c == '}' || c == '"' || c == '\'' || c == '#' ||
                c == ';' || c == ',')
                break;
            ++pos_;
        }
        w = s_.substr(start, pos_ - start);
        return !w.empty();
    }
    bool quoted(std::string& v) {
        char q = s_[pos_++];
        v.clear();
        while (pos_ < s_.size() && s_[pos_] != q) {
            if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
            v.push_back(s_[pos_++]);
        }
        if (pos_ >= s_.size()) return false;
        ++pos_;
        return true;
    }
    bool parseFields(std::vector<TextNode>& out, int depth) {
        if (depth > kMaxDepth) return false;
        for (;;) {
            skipSpace();
            if (pos_ >= s_.size() || s_[pos_] == '}') return true;
            TextNode n;
            if (!word(n.key)) return false;
            skipSpace();
            bool colon = false;
            if (pos_ < s_.size() && s_[pos_] == ':') {
                ++pos_;
                colon = true;
                skipSpace();
            }
            if (pos_ < s_.size() && s_[pos_] == '{') {
                ++pos_;
                n.block = true;
                if (!parseFields(n.children, depth + 1)) return false;
                skipSpace();
                if (pos_ >= s_.size() || s_[pos_] != '}') return false;
                ++pos_;
            } else {
                if (!colon || pos_ >= s_.size()) return false;
                if (s_[pos_] == '"' || s_[pos_] == '\'') {
                    if (!quoted(n.value)) return false;
                } else if (!word(n.value)) {
                    return false;
                }
            }
            skipSpace();
            if (pos_ < s_.size() && (s_[pos_] == ';' || s_[pos_] == ',')) ++pos_;
            out.push_back(std::move(n));
        }
    }

    const std::string& s_;
    size_t pos_ = 0;
};

bool toDim(const std::string& v, int& d) {
    char* end = nullptr;
    errno = 0;
    // long long: a 32-bit long would clamp a larger value to 2^31 - 1.
    long long x = std::strtoll(v.c_str(), &end, 10);
    if (end == v.c_str() || *end || errno == ERANGE || x <= 0 || x > 0x7FFFFFFF) return false;
    d = (int)x;
    return true;
}

bool shapeDims(const TextNode& shape, std::vector<int>& dims) {
    dims.clear();
    for (const auto& c : shape.children) {
        if (c.key != "dim" || c.block) continue;
        int d;
        if (!toDim(c.value, d)) return false;
        dims.push_back(d);
    }
    return !dims.empty();
}

// Field numbers of the Caffe weight messages read here.
namespace net_f {
constexpr uint32_t kLayersV1 = 2, kLayer = 100;
}
namespace layer_f {
constexpr uint32_t kName = 1, kBlobs = 7;
constexpr uint32_t kNameV1 = 4, kBlobsV1 = 6;
}
namespace blob_f {
constexpr uint32_t kNum = 1, kChannels = 2, kHeight = 3, kWidth = 4, kData = 5, kShape = 7, kRawDataType = 10,
                   kRawData = 12;
constexpr uint32_t kShapeDim = 1;
constexpr uint64_t kTypeFloat = 1, kTypeFloat16 = 2;
}

// One stored blob: its shape (the legacy four sizes when any is given, else
// its shape message, else a scalar) must have 1 to 32 positive dimensions and
// exactly as many elements as it stores, as 32-bit floats or as raw float or
// half values.
bool blobConsistent(std::string_view blob) {
    std::vector<pb::Field> fields;
    if (!pb::parse(blob, fields)) return false;
    int64_t legacy[4] = {0, 0, 0, 0};
    bool hasLegacy = false, hasShape = false, hasRaw = false;
    std::vector<int64_t> shape;
    unsigned long long floats = 0;
    size_t rawSize = 0;
    uint64_t rawType = 0;
    for (const auto& f : fields) {
        switch (f.number) {
            case blob_f::kNum: case blob_f::kChannels: case blob_f::kHeight: case blob_f::kWidth:
                if (f.wire != pb::kVarint) return false;
                legacy[f.number - blob_f::kNum] = (int64_t)(int32_t)(uint32_t)f.varint;
                hasLegacy = true;
                break;
            case blob_f::kData:
                if (f.wire == pb::kFixed32)
                    ++floats;
                else if (f.wire == pb::kBytes && f.payload.size() % 4 == 0)
                    floats += f.payload.size() / 4;
                else
                    return false;
                break;
            case blob_f::kShape: {
                if (f.wire != pb::kBytes) return false;
                std::vector<pb::Field> dims;
                if (!pb::parse(f.payload, dims)) return false;
                hasShape = true;
                shape.clear();
                for (const auto& d : dims) {
                    if (d.number != blob_f::kShapeDim) continue;
                    std::vector<uint64_t> v;
                    if (d.wire == pb::kVarint)
                        v.push_back(d.varint);
                    else if (d.wire != pb::kBytes || !pb::readPackedVarints(d.payload, v))
                        return false;
                    for (uint64_t x : v) shape.push_back((int64_t)x);
                }
                break;
            }
            case blob_f::kRawDataType:
                if (f.wire != pb::kVarint) return false;
                rawType = f.varint;
                break;
            case blob_f::kRawData:
                if (f.wire != pb::kBytes) return false;
                hasRaw = true;
                rawSize = f.payload.size();
                break;
            default:
                break;
        }
    }
    std::vector<int64_t> dims;
    if (hasLegacy)
        dims.assign(legacy, legacy + 4);
    else if (hasShape)
        dims = shape;
    else
        dims = {1};
    if (dims.empty() || dims.size() > 32) return false;
    unsigned long long total = 1;
    for (int64_t d : dims) {
        if (d < 1 || d > 0x7FFFFFFF) return false;
        total *= (unsigned long long)d;
        if (total > 0x7FFFFFFFull) return false;
    }
    if (floats > 0) return floats == total;
    if (!hasRaw) return false;
    if (rawType == blob_f::kTypeFloat) return rawSize == total * 4;
    if (rawType == blob_f::kTypeFloat16) return rawSize == total * 2;
    return false;
}

// Layers of the network text that the importer builds from their weights
// without checking that there are any (a deconvolution without weights is
// dereferenced when its output shape is computed).
bool needsWeights(const std::string& type) {
    return type == "Convolution" || type == "CONVOLUTION" || type == "ConvolutionDepthwise" ||
           type == "Deconvolution" || type == "DECONVOLUTION";
}

// Integer parameters the importer computes sizes with (and divides by): each
// given value must lie in [lo, hi].
struct IntParamRule {
    const char* name;
    long long lo, hi;
};
constexpr long long kMaxWindow = 1 << 16;
const IntParamRule kConvolutionRules[] = {
    {"num_output", 1, 1 << 24}, {"group", 1, kMaxWindow},    {"kernel_size", 1, kMaxWindow},
    {"kernel_h", 1, kMaxWindow}, {"kernel_w", 1, kMaxWindow}, {"stride", 1, kMaxWindow},
    {"stride_h", 1, kMaxWindow}, {"stride_w", 1, kMaxWindow}, {"dilation", 1, kMaxWindow},
    {"pad", 0, kMaxWindow},      {"pad_h", 0, kMaxWindow},    {"pad_w", 0, kMaxWindow},
};
const IntParamRule kPoolingRules[] = {
    {"kernel_size", 1, kMaxWindow}, {"kernel_h", 1, kMaxWindow}, {"kernel_w", 1, kMaxWindow},
    {"stride", 1, kMaxWindow},      {"stride_h", 1, kMaxWindow}, {"stride_w", 1, kMaxWindow},
    {"pad", 0, kMaxWindow},         {"pad_h", 0, kMaxWindow},    {"pad_w", 0, kMaxWindow},
};
const IntParamRule kInnerProductRules[] = {{"num_output", 1, 1 << 24}};

bool integerValue(const std::string& text, long long& v) {
    char* end = nullptr;
    errno = 0;
    v = std::strtoll(text.c_str(), &end, 10);
    return end != text.c_str() && *end == '\0' && errno == 0;
}

// The parameter block `block` of a layer: every value of a named parameter in
// range. False with the parameter's name in `bad`.
template <size_t N>
bool paramsInRange(const TextNode& layer, const char* block, const IntParamRule (&rules)[N], std::string& bad) {
    for (const auto& b : layer.children) {
        if (b.key != block || !b.block) continue;
        for (const auto& p : b.children) {
            for (const auto& r : rules) {
                if (p.key != r.name) continue;
                long long v = 0;
                if (p.block || !integerValue(p.value, v) || v < r.lo || v > r.hi) {
                    bad = r.name;
                    return false;
                }
            }
        }
    }
    return true;
}

// A parameter's value (the last one given), or `fallback`.
long long paramValue(const TextNode& layer, const char* block, const char* name, long long fallback) {
    long long v = fallback;
    for (const auto& b : layer.children)
        if (b.key == block && b.block)
            for (const auto& p : b.children) {
                long long x;
                if (p.key == name && !p.block && integerValue(p.value, x)) v = x;
            }
    return v;
}

// Convolution, pooling and inner-product parameters: the importer divides by
// a group count, a window or an output count of 0.
bool layerParamsValid(const TextNode& layer, const std::string& type, std::string* error) {
    std::string bad;
    auto fail = [&](const std::string& what) {
        if (error) *error = "Caffe " + what;
        return false;
    };
    if (needsWeights(type)) {
        if (!paramsInRange(layer, "convolution_param", kConvolutionRules, bad))
            return fail("convolution layer has a " + bad + " out of range");
        if (paramValue(layer, "convolution_param", "num_output", 1) % paramValue(layer, "convolution_param", "group", 1))
            return fail("convolution layer has a group count that does not divide its outputs");
    } else if (type == "Pooling" || type == "POOLING") {
        if (!paramsInRange(layer, "pooling_param", kPoolingRules, bad)) return fail("pooling layer has a " + bad + " out of range");
    } else if (type == "InnerProduct" || type == "INNER_PRODUCT") {
        if (!paramsInRange(layer, "inner_product_param", kInnerProductRules, bad))
            return fail("inner product layer has a " + bad + " out of range");
    }
    return true;
}

}  // namespace

bool checkCaffeWeights(const std::string& prototxt, std::string_view weights, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    std::vector<TextNode> root;
    if (!TextParser(prototxt).parseAll(root)) return fail("Caffe network text cannot be read");
    // Names of the weight layers that hold blobs (the importer takes the
    // first of a name that has any).
    std::set<std::string> withBlobs;
    std::vector<pb::Field> net;
    if (!pb::parse(weights, net)) return fail("Caffe weights are not a valid protobuf message");
    for (const auto& f : net) {
        if (f.number != net_f::kLayer && f.number != net_f::kLayersV1) continue;
        if (f.wire != pb::kBytes) return fail("Caffe weights have a malformed layer");
        std::vector<pb::Field> layer;
        if (!pb::parse(f.payload, layer)) return fail("Caffe weights have a malformed layer");
        const bool v1 = f.number == net_f::kLayersV1;
        const uint32_t blobs = v1 ? layer_f::kBlobsV1 : layer_f::kBlobs;
        const uint32_t name = v1 ? layer_f::kNameV1 : layer_f::kName;
        std::string_view layerName;
        bool any = false;
        for (const auto& b : layer) {
            if (b.number == name && b.wire == pb::kBytes) layerName = b.payload;
            if (b.number != blobs) continue;
            if (b.wire != pb::kBytes || !blobConsistent(b.payload))
                return fail("Caffe weights hold a blob whose values do not match its shape");
            any = true;
        }
        if (any) withBlobs.insert(std::string(layerName));
    }
    for (const auto& n : root) {
        if ((n.key != "layer" && n.key != "layers") || !n.block) continue;
        std::string name, type;
        for (const auto& c : n.children) {
            if (c.key == "name" && !c.block) name = c.value;
            if (c.key == "type" && !c.block) type = c.value;
        }
        if (needsWeights(type) && !withBlobs.count(name)) return fail("Caffe convolution layer without weights");
        if (!layerParamsValid(n, type, error)) return false;
    }
    return true;
}

bool readPrototxtInputs(const std::string& text, std::vector<TensorDesc>& inputs,
                        std::vector<std::pair<std::string, std::string>>& layerTops, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    std::vector<TextNode> root;
    if (!TextParser(text).parseAll(root)) return fail("Caffe network text cannot be read");
    inputs.clear();
    layerTops.clear();
    std::vector<std::string> names;
    std::vector<int> inputDim;
    std::vector<std::vector<int>> inputShapes;
    for (const auto& n : root) {
        if (n.key == "input" && !n.block) names.push_back(n.value);
        if (n.key == "input_dim" && !n.block) {
            int d;
            if (!toDim(n.value, d)) return fail("Caffe network text has an invalid input_dim");
            inputDim.push_back(d);
        }
        if (n.key == "input_shape" && n.block) {
            std::vector<int> dims;
            if (!shapeDims(n, dims)) return fail("Caffe network text has an invalid input_shape");
            inputShapes.push_back(dims);
        }
    }
    for (size_t i = 0; i < names.size(); ++i) {
        TensorDesc s;
        s.name = s.netName = names[i];
        if (inputShapes.size() == names.size())
            s.dims = inputShapes[i];
        else if (inputDim.size() == 4 * names.size())
            s.dims.assign(inputDim.begin() + 4 * i, inputDim.begin() + 4 * i + 4);
        else
            return fail("Caffe network text declares inputs without their dimensions");
        inputs.push_back(std::move(s));
    }
    for (const auto& n : root) {
        if ((n.key != "layer" && n.key != "layers") || !n.block) continue;
        std::string name, type;
        std::vector<std::string> tops;
        const TextNode* param = nullptr;
        for (const auto& c : n.children) {
            if (c.key == "name" && !c.block) name = c.value;
            if (c.key == "type" && !c.block) type = c.value;
            if (c.key == "top" && !c.block) tops.push_back(c.value);
            if (c.key == "input_param" && c.block) param = &c;
        }
        if (!tops.empty()) layerTops.emplace_back(name, tops[0]);
        if (type != "Input") continue;
        std::vector<std::vector<int>> shapes;
        if (param)
            for (const auto& c : param->children)
                if (c.key == "shape" && c.block) {
                    std::vector<int> dims;
                    if (!shapeDims(c, dims)) return fail("Caffe Input layer has an invalid shape");
                    shapes.push_back(dims);
                }
        if (tops.empty() || shapes.empty() || (shapes.size() != 1 && shapes.size() != tops.size()))
            return fail("Caffe Input layer without tops or shape");
        for (size_t i = 0; i < tops.size(); ++i) {
            TensorDesc s;
            s.name = s.netName = tops[i];
            s.dims = shapes.size() == 1 ? shapes[0] : shapes[i];
            inputs.push_back(std::move(s));
        }
    }
    if (inputs.empty()) return fail("Caffe network text declares no input");
    std::set<std::string> seen;
    for (const auto& s : inputs)
        if (!seen.insert(s.name).second) return fail("Caffe network text names an input twice");
    return true;
}

bool CaffeModel::load(const uint8_t* data, size_t size, std::string* error) {
    formatName_ = "Caffe";
    const char *proto = nullptr, *weights = nullptr;
    size_t protoSize = 0, weightsSize = 0;
    if (!Vantrel::unpackCaffeBundle(data, size, &proto, &protoSize, &weights, &weightsSize)) {
        if (error) *error = "Caffe bundle header does not match its size";
        return false;
    }
    prototxt_.assign(proto, protoSize);
    weights_.assign(weights, weightsSize);
    std::vector<std::pair<std::string, std::string>> layerTops;
    if (!readPrototxtInputs(prototxt_, inputs_, layerTops, error)) return false;
    // The importer leaks what it parsed when a blob does not match its shape,
    // and dereferences the weights of a deconvolution that has none.
    if (!checkCaffeWeights(prototxt_, weights_, error)) return false;
    // The importer checks the network and names the outputs.
    cv::dnn::Net net = makeNet({});
    std::vector<std::string> outs = net.getUnconnectedOutLayersNames();
    if (outs.empty()) {
        if (error) *error = "Caffe network has no outputs";
        return false;
    }
    outputs_.clear();
    std::set<std::string> seen;
    for (const auto& layer : outs) {
        TensorDesc s;
        s.netName = layer;
        s.name = layer;
        for (const auto& lt : layerTops)
            if (lt.first == layer) s.name = lt.second;
        if (!seen.insert(s.name).second) s.name = layer;
        outputs_.push_back(std::move(s));
    }
    return true;
}

cv::dnn::Net CaffeModel::makeNet(const std::vector<std::vector<int>>&) const {
    return cv::dnn::readNetFromCaffe(prototxt_.data(), prototxt_.size(), weights_.empty() ? nullptr : weights_.data(),
                                     weights_.size());
}

}  // namespace rt
}  // namespace MNN
