#include "VTConfigNew.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include <MNN/Interpreter.hpp>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "VTConfigCheck.h"
#include "VTConfigManager/VTSecurity.h"
#include "VTConfigText.h"
#include "VTEngine/VTEngineAbstract.h"
#include "VTFiles.h"
#include "VTImageFile.h"
#include "VTCaffeBundle.h"
#include "VTOnnxInput.h"
#include "VTPack.h"
#include "VTToolIO.h"

namespace vttools {

using namespace Vantrel;

namespace {

bool readLabels(const std::string& path, std::vector<std::string>& labels, std::string& error) {
    std::string text, why;
    if (!readFileBounded(path, FileKind::Labels, text, why)) {
        error = "cannot read the labels file " + path + ": " + why;
        return false;
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        labels.push_back(line);
    }
    while (!labels.empty() && labels.back().empty()) labels.pop_back();
    if (labels.empty()) {
        error = "the labels file " + path + " holds no label";
        return false;
    }
    return true;
}

// Whether a file that is no model looks like a part of a Caffe network.
bool looksLikeCaffe(const std::string& path, const std::string& bytes) {
    auto endsWith = [&](const char* tail) {
        const size_t n = std::strlen(tail);
        return path.size() >= n && path.compare(path.size() - n, n, tail) == 0;
    };
    if (endsWith(".prototxt") || endsWith(".caffemodel")) return true;
    const std::string head = bytes.substr(0, 4096);
    return head.find("layer {") != std::string::npos || head.find("input:") != std::string::npos;
}

// Decimal digits naming one of `values` classes. Read without a conversion
// that can overflow: any number of digits is only too large.
bool isClassNumber(const std::string& s, size_t values) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long long v = 0;  // below `values` before each step: never wraps
    for (char ch : s) {
        v = v * 10 + (unsigned long long)(ch - '0');
        if (v >= values) return false;
    }
    return true;
}

using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

void key(Writer& w, const char* k) { w.Key(k); }
void text(Writer& w, const std::string& s) { w.String(s.c_str(), (rapidjson::SizeType)s.size()); }

}  // namespace

bool makeBusiness(const NewBusiness& b, std::vector<std::string>& notes, std::string& error) {
    if (b.name.empty() || b.name.find('/') != std::string::npos || b.name[0] == '.') {
        error = "the business name must be a plain file name";
        return false;
    }
    if (b.tech != "Classification" && b.tech != "RawInference") {
        error = "the technique must be Classification or RawInference, not " + b.tech;
        return false;
    }
    std::string plain, why;
    if (!readFileBounded(b.model, FileKind::Model, plain, why)) {
        error = "cannot read the model file " + b.model + ": " + why;
        return false;
    }
    if (plain.empty()) {
        error = "the model file " + b.model + " is empty";
        return false;
    }
    if (!b.caffeWeights.empty()) {
        // A Caffe network text and its weights, bundled as vantrel-pack does.
        std::string weights, bundle;
        if (!readFileBounded(b.caffeWeights, FileKind::Model, weights, why)) {
            error = "cannot read the Caffe weights " + b.caffeWeights + ": " + why;
            return false;
        }
        if (!packCaffeBundle(plain, weights, bundle)) {
            error = "cannot bundle " + b.model + " and " + b.caffeWeights;
            return false;
        }
        plain.swap(bundle);
    }
    const ModelFormat format = detectModelFormat(plain);
    if (format == ModelFormat::Unknown) {
        error = b.model + " is not a TensorFlow Lite, ONNX, MNN or Caffe bundle model" +
                (looksLikeCaffe(b.model, plain)
                     ? std::string(": a Caffe network text or weights go in together, --caffe-bundle PROTOTXT CAFFEMODEL")
                     : std::string());
        return false;
    }
    const int engine = engineForFormat(format);

    // An ONNX input whose sizes are open runs at the runtime's default size
    // for each; --input-size fixes them in the packed copy.
    OnnxInput onnxInput;
    bool openSizes = false;
    if (format == ModelFormat::ONNX && onnxFirstInput(plain, onnxInput))
        for (int64_t d : onnxInput.dims) openSizes = openSizes || d == 0;
    if (b.inputWidth > 0) {
        if (!openSizes) {
            error = "--input-size sets the sizes an ONNX model leaves open, and " + b.model + " leaves none open";
            return false;
        }
        if (onnxInput.dims.size() != 4) {
            error = "--input-size sets the height and width of an NCHW input; the input of " + b.model + " has " +
                    std::to_string(onnxInput.dims.size()) + " dimensions";
            return false;
        }
        std::string fixed;
        if (!fixOnnxInputSizes(plain, {1, 3, b.inputHeight, b.inputWidth}, fixed)) {
            error = "cannot set the input sizes of " + b.model;
            return false;
        }
        plain.swap(fixed);
        notes.push_back("the packed model is a copy of " + b.model + " with its open input sizes set (batch 1, " +
                        "3 channels, " + std::to_string(b.inputWidth) + "x" + std::to_string(b.inputHeight) + ")");
    }

    // The model's own input and outputs, as the engine sees them.
    std::unique_ptr<VTEngineAbstract> e;
    int code;
    std::vector<std::string> said;
    {
        QuietStreams quiet;
        LogLines log;
        e.reset(VTEngineFactory::createEngine((unsigned)engine));
        code = e ? e->loadModel(plain.data(), (unsigned)plain.size(), 1) : -5;
        said = log.runtime();
    }
    if (code != 0 || e->getInputsSize() < 1) {
        error = "the " + std::string(modelFormatName(format)) + " engine cannot load " + b.model + " (code " +
                std::to_string(code) + ")" + (said.empty() ? "" : ": the runtime says: " + said.front());
        return false;
    }
    const std::vector<VTensor> inputs = e->getInputsInfo(), outputs = e->getOutputsInfo();
    const VTensor& input = inputs.front();
    if (openSizes && b.inputWidth == 0)
        notes.push_back("the model leaves sizes of its input open: the runtime makes an open batch 1 and every "
                        "other open size " + std::to_string(MNN::Interpreter::kDefaultOpenDimension) +
                        ", so frames go in at " + std::to_string(input.width()) + "x" +
                        std::to_string(input.height()) + "; --input-size WxH sets them");
    const size_t values = outputs.empty() ? 0 : outputs.front().size();
    const bool classify = b.tech == "Classification";
    // What a model that is no classifier needs instead.
    const std::string otherwise = ": --tech RawInference reports the outputs as they are; a detector needs a "
                                  "Detection task with the post-processor of its head (the README's detector "
                                  "example, made by scripts/make-examples.py)";
    if (classify && outputs.size() != 1) {
        error = "a classification model has one output; " + b.model + " has " + std::to_string(outputs.size()) +
                otherwise;
        return false;
    }
    const bool scoreVector = outputs.empty() || std::count_if(outputs.front().dims().begin(),
                                                              outputs.front().dims().end(),
                                                              [](int d) { return d > 1; }) <= 1;
    std::string outputShape = "[";
    for (int d : outputs.empty() ? std::vector<int>() : outputs.front().dims())
        outputShape += (outputShape.size() > 1 ? "," : "") + std::to_string(d);
    outputShape += "]";

    std::vector<std::string> labels;
    if (!b.labels.empty()) {
        if (!readLabels(b.labels, labels, error)) return false;
        if (classify && labels.size() != values) {
            error = "the labels file has " + std::to_string(labels.size()) + " labels but the model gives " +
                    std::to_string(values) + " scores: there must be one label per score" +
                    (scoreVector ? std::string() : "; the output " + outputShape +
                                                       " is not one vector of class scores" + otherwise);
            return false;
        }
    }
    if (classify && !scoreVector)
        notes.push_back("the output " + outputShape + " is not one vector of class scores, and the business takes the "
                        "top of its " + std::to_string(values) + " values as the class" + otherwise);
    for (const auto& s : b.spam) {
        const bool present = labels.empty() ? isClassNumber(s, values)
                                            : std::find(labels.begin(), labels.end(), s) != labels.end();
        if (!present) {
            error = "the spam label \"" + s + "\" is not " +
                    (labels.empty() ? "a class number of the model" : "one of the labels");
            return false;
        }
    }
    const auto& actions = actionNames();
    if (std::find(actions.begin(), actions.end(), b.action) == actions.end()) {
        error = "the action must be one of None, Warn, Block, Exempt (case-sensitive), not \"" + b.action + "\"";
        return false;
    }
    if (b.minScore > 1.0) {
        error = "the minimum score must lie between 0 and 1";
        return false;
    }

    int normType = b.normType;
    if (normType < 0) {
        normType = input.type() == VT_Uint8 ? 2 : 0;
        notes.push_back(input.type() == VT_Uint8
                            ? "the model takes 8-bit input: frames go in as bytes (normType 2)"
                            : "the model takes float input: frames are scaled to [-1, 1] (normType 0); --norm 1 "
                              "(ImageNet means and deviations) or --norm 2 (0..255) if it was trained otherwise");
    }

    // The MNN engine puts a frame stretched over the input (padType 0) into
    // the model as it is, in its own channels; only a frame first resized
    // into the model's input image, here letterboxed at the top left, goes
    // into a model of one channel.
    int padType = 0;
    if (engine == VT_EngineMNN && input.channel() == 1) {
        padType = 1;
        notes.push_back("the model takes one channel: frames go in as their first channel, resized with their "
                        "aspect ratio kept and the rest filled with 0 (padType 1), as the MNN engine needs");
    }

    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.SetIndent(' ', 2);
    w.SetFormatOptions(rapidjson::kFormatSingleLineArray);
    w.StartObject();
    key(w, "business");
    text(w, b.name);
    key(w, "factory_sign");
    w.String("CV_Single");
    key(w, "modelTasks");
    w.StartArray();
    w.StartObject();

    const std::string modelFile = b.name + ".model";
    PackedModel packed;
    if (packModel(plain, randomKey(), VTSecurity::iv_, packed) != 0) {
        error = "cannot encipher the model";
        return false;
    }
    key(w, "engine");
    w.Int(engine);
    key(w, "tech");
    text(w, b.tech);
    key(w, "ordinal");
    w.Int(0);
    key(w, "model_name");
    text(w, modelFile);
    key(w, "model_version");
    text(w, b.version);
    key(w, "md5");
    text(w, packed.md5);
    key(w, "secret");
    text(w, packed.secret);
    key(w, "size");
    w.Int(packed.size);
    key(w, "preprocess_type");
    w.String("cvConfig");
    key(w, "preprocess");
    w.StartObject();
    key(w, "inputShape");
    w.StartArray();
    // The model's own layout: the TensorFlow Lite engine leaves out a batch
    // of one, the MNN engine describes an NCHW input as NHWC.
    std::vector<int> shape = input.dims();
    if (engine == VT_EngineTFLite && shape.size() == 3) shape.insert(shape.begin(), 1);
    if (engine == VT_EngineMNN && shape.size() == 4) shape = {shape[0], shape[3], shape[1], shape[2]};
    for (int d : shape) w.Int(d);
    w.EndArray();
    key(w, "transform");
    w.StartObject();
    key(w, "normType");
    w.Int(normType);
    key(w, "padType");
    w.Int(padType);
    key(w, "padValue");
    w.Int(0);
    key(w, "colorSpace");
    text(w, b.colorSpace);
    w.EndObject();
    w.EndObject();
    key(w, "postprocess");
    w.StartObject();
    key(w, "chain");
    w.StartArray();
    if (classify) {
        w.String("VTPostClassify");
        if (b.minScore >= 0) w.String("VTPostThreshold");
        w.String("VTPostAggInfo");
    }
    w.EndArray();
    key(w, "content");
    w.StartObject();
    if (!labels.empty()) {
        key(w, "database");
        w.StartObject();
        key(w, "labels");
        w.StartArray();
        for (const auto& l : labels) text(w, l);
        w.EndArray();
        w.EndObject();
    }
    if (classify && b.minScore >= 0) {
        // Tops scoring below the minimum become the normal label "0".
        key(w, "restrictions");
        w.StartArray();
        w.StartObject();
        key(w, "label");
        w.String("all");
        key(w, "threshold");
        w.StartObject();
        key(w, "low");
        w.Double(0.0);
        key(w, "high");
        w.Double(b.minScore);
        w.EndObject();
        key(w, "alias");
        w.String("0");
        w.EndObject();
        w.EndArray();
    }
    if (classify && !b.spam.empty()) {
        key(w, "spam_labels");
        w.StartArray();
        w.StartObject();
        key(w, "name");
        text(w, b.action);
        key(w, "labels");
        w.StartArray();
        for (const auto& s : b.spam) text(w, s);
        w.EndArray();
        w.EndObject();
        w.EndArray();
    }
    w.EndObject();
    w.EndObject();
    w.EndObject();
    w.EndArray();
    w.EndObject();
    const std::string json = std::string(buffer.GetString(), buffer.GetSize()) + "\n";

    std::string binary;
    if (!configJsonToBinary(json, binary, error)) {
        error = "the configuration does not build: " + error;
        return false;
    }
    if (!makeDirectory(b.outDir, why)) {
        error = "cannot create " + b.outDir + ": " + why;
        return false;
    }
    // The three files are written beside their places first and then put
    // in place one after the other, so that a failed write leaves the old
    // business as it was.
    const std::string base = b.outDir + "/" + b.name;
    const std::pair<std::string, const std::string*> files[] = {
        {base + ".model", &packed.cipher}, {base + ".json", &json}, {base + ".bin", &binary}};
    ReplacingFile out[3];
    for (int k = 0; k < 3; ++k) {
        const std::string& bytes = *files[k].second;
        if (!out[k].open(files[k].first, error)) return false;
        if (std::fwrite(bytes.data(), 1, bytes.size(), out[k].stream()) != bytes.size()) {
            error = "cannot write " + files[k].first + errnoText(errno);
            return false;
        }
    }
    for (auto& f : out)
        if (!f.commit(error)) return false;
    if (labels.empty() && classify)
        notes.push_back("no labels file: the labels are the class numbers \"0\" to \"" + std::to_string(values - 1) +
                        "\"");
    return true;
}

}  // namespace vttools
