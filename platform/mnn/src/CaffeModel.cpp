#include "CaffeModel.h"

#include <cctype>
#include <cstdlib>
#include <set>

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
    long x = std::strtol(v.c_str(), &end, 10);
    if (end == v.c_str() || *end || x <= 0 || x > 0x7FFFFFFF) return false;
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

}  // namespace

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
