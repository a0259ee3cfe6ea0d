#include "VTConfigCheck.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <initializer_list>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "VTBusinessImpl/VTBSAbstract.h"
#include "VTBusinessImpl/VTBusinessCodes.h"
#include "VTBusinessImpl/VTMultitaskImpl.h"
#include "VTCodeText.h"
#include "VTConfigManager/VTSecurity.h"
#include "VTConfigText.h"
#include "VTEngine/VTEngineAbstract.h"
#include "VTFiles.h"
#include "VTFramework/VTPostProcessor.h"
#include "VTPack.h"
#include "VTToolIO.h"
#include "VTUtils/VTMD5.h"
#include "VTUtils/VTStringUtil.h"
#include "VantrelConf_generated.h"

namespace vttools {

using namespace Vantrel;

size_t CheckReport::errors() const {
    auto isError = [](const Finding& f) { return f.error; };
    return (size_t)(std::count_if(findings.begin(), findings.end(), isError) +
                    std::count_if(frameFindings.begin(), frameFindings.end(), isError));
}
size_t CheckReport::warnings() const { return findings.size() + frameFindings.size() - errors(); }

const std::vector<std::string>& knownIntegerKeys() {
    static const std::vector<std::string> keys = {
#include "VTKnownKeys.inc"
    };
    return keys;
}

const std::vector<std::string>& actionNames() {
    static const std::vector<std::string> names = {getActionWithLevel(0), getActionWithLevel(1), getActionWithLevel(2),
                                                   getActionWithLevel(3)};
    return names;
}

namespace {

std::string str(const flatbuffers::String* s) { return s ? s->str() : std::string(); }

std::string number(double v) {
    std::string t = stringFormat("%g", v);
    return t;
}

// What a loaded model looks like to the configuration.
struct ModelFacts {
    bool loaded = false;
    std::vector<int> inputDims;
    VDataType inputType = VT_NoType;
    int inputHeight = 0;  // as the engine describes it (NHWC)
    int outputs = 0;
    size_t firstOutputValues = 0;
    std::vector<int> firstOutputDims;
};

std::string shapeText(const std::vector<int>& dims) {
    std::string out = "[";
    for (size_t i = 0; i < dims.size(); ++i) out += (i ? "," : "") + std::to_string(dims[i]);
    return out + "]";
}

// The value of a named integer of the task (the first of a key), or none.
bool namedInteger(const conf_::ModelTaskConf& t, const char* key, int& value) {
    if (!t.kv_interger()) return false;
    for (auto kv : *t.kv_interger())
        if (kv->key() && kv->key()->str() == key) {
            value = kv->value();
            return true;
        }
    return false;
}

// Grid cells of a detection head of input side `size` over `strides`, as the
// library lays them out.
size_t gridCells(int size, std::initializer_list<int> strides) {
    size_t cells = 0;
    for (int stride : strides) {
        const size_t n = (size_t)std::ceil((float)size / (float)stride);
        cells += n * n;
    }
    return cells;
}

// Rows and row length of a head output as the library reads it: the last
// dimension above 1 is the row.
bool headShape(const std::vector<int>& dims, size_t values, size_t& rows, size_t& length) {
    size_t last = dims.size();
    while (last > 0 && dims[last - 1] == 1) --last;
    if (last == 0 || dims[last - 1] <= 0) return false;
    length = (size_t)dims[last - 1];
    rows = values / length;
    return rows * length == values;
}

class Checker {
public:
    // `file` holds the configuration's bytes, for the configuration manager.
    Checker(const std::string& dir, const std::string& name, const std::string& file, CheckReport& report)
        : dir_(dir), name_(name), report_(report) {
        QuietStreams quiet;
        const size_t slash = file.rfind('/');
        manager_.setDirectoryAndConfig(file.substr(0, slash + 1), file.substr(slash + 1));
    }

    void error(const std::string& text) { report_.findings.push_back({true, text}); }
    void warn(const std::string& text) { report_.findings.push_back({false, text}); }

    void run(const conf_::VantrelConf& root) {
        const std::string business = str(root.business());
        const int sign = (int)root.factory_sign();
        const std::string signName = conf_::EnumNameBusinessFactorySign(root.factory_sign());
        bool hasCreator;
        {
            QuietStreams quiet;
            BusinessCache::getInstance();  // registers the creators
            hasCreator = BusinessFactory::getCreator(sign) != nullptr;
        }
        if (!hasCreator)
            error("the business sign " + (signName.empty() ? std::to_string(sign) : signName + " (" +
                                                                                        std::to_string(sign) + ")") +
                  " has no implementation in this build: the business is not built and its member carries "
                  "\"e_c\": " + std::to_string(sign));
        if (!business.empty() && business != name_)
            warn("the file belongs to business '" + name_ + "' but its \"business\" member says '" + business +
                 "': the library finds the file by its name and names its results after it, the member only "
                 "travels with the model information");

        const auto* tasks = root.modelTasks();
        const bool single = sign == conf_::BusinessFactorySign_CV_Single;
        const bool similar = sign == conf_::BusinessFactorySign_CV_Similar;
        if (!tasks || tasks->size() == 0) {
            if (single || similar) error("there is no model task: the business needs the task with ordinal 0");
            else warn("there is no model task");
            return;
        }
        std::set<int> ordinals;
        bool ordinalZero = false;
        for (flatbuffers::uoffset_t i = 0; i < tasks->size(); ++i) {
            const conf_::ModelTaskConf* t = tasks->Get(i);
            const int ordinal = t->ordinal();
            if (!ordinals.insert(ordinal).second)
                warn("task " + std::to_string(i) + " repeats ordinal " + std::to_string(ordinal) +
                     ": only the first task with an ordinal is used");
            if (ordinal == 0) ordinalZero = true;
            task(*t, (int)i, business, similar);
        }
        if ((single || similar) && !ordinalZero)
            error("no model task has ordinal 0, the task this business runs");
    }

private:
    void task(const conf_::ModelTaskConf& t, int index, const std::string& business, bool similar) {
        const std::string where = "task " + std::to_string(index) + " (ordinal " + std::to_string(t.ordinal()) + ")";
        const std::string tech = conf_::EnumNameTechnique(t.tech());
        if (tech.empty()) error(where + ": technique " + std::to_string((int)t.tech()) + " is not one of the schema's");

        // The library's own reading of the task's settings.
        {
            VTContext ctx;
            int code;
            {
                QuietStreams quiet;
                code = contextOf(t.ordinal(), ctx);
            }
            if (code != 0)
                error(where + ": the library rejects the task's settings (code " + std::to_string(code) + ", " +
                      codeMeaning(code) + ")" + preprocessHint(t));
        }

        ModelFacts facts;
        const bool deep = t.tech() != conf_::Technique_NoDeepModel && !similar;
        if (deep) {
            if (business.empty())
                error(where + ": the configuration has no \"business\" member, and a model task without one does "
                              "not load (code -2)");
            facts = model(t, where);
        }

        const auto* post = t.postprocess();
        std::vector<std::string> chain;
        if (post && post->chain())
            for (auto v : *post->chain()) chain.push_back(conf_::EnumNamePostProcessType((conf_::PostProcessType)v));
        checkChain(chain, where, tech);
        const conf_::PostProcessContent* content = post ? post->content() : nullptr;

        // The labels a top classification can carry: the model's labels (or
        // the class numbers when the list is empty) and the aliases.
        std::vector<std::string> labels;
        if (content && content->database() && content->database()->labels())
            for (auto s : *content->database()->labels()) labels.push_back(str(s));
        if (t.tech() == conf_::Technique_Classification && facts.loaded) {
            if (facts.outputs != 1)
                error(where + ": a classification model has one output, this one has " +
                      std::to_string(facts.outputs) + " (the task does not load: code -3)");
            else if (!labels.empty() && labels.size() != facts.firstOutputValues)
                error(where + ": " + std::to_string(labels.size()) + " labels for a model with " +
                      std::to_string(facts.firstOutputValues) +
                      " output values: there must be exactly one label per value (the task does not load: code -4)");
            else if (!isScoreVector(facts.firstOutputDims))
                warn(where + ": the output " + shapeText(facts.firstOutputDims) + " is not one vector of class "
                             "scores: the top of all " + std::to_string(facts.firstOutputValues) +
                             " values is taken as the class (RawInference reports the outputs as they are)");
        }
        checkDetection(t, facts, chain, content, labels, where);
        std::set<std::string> possible(labels.begin(), labels.end());
        bool labelsKnown = !labels.empty();
        if (labels.empty() && t.tech() == conf_::Technique_Classification && facts.loaded) {
            for (size_t i = 0; i < facts.firstOutputValues; ++i) possible.insert(std::to_string(i));
            labelsKnown = true;
        }
        if (similar) possible.insert("-1");

        std::multimap<std::string, std::pair<std::pair<float, float>, std::string>> windows;
        if (content && content->restrictions())
            for (auto r : *content->restrictions()) {
                const std::string label = str(r->label());
                const float low = r->threshold() ? r->threshold()->low() : 0.0f;
                const float high = r->threshold() ? r->threshold()->high() : 0.0f;
                windows.emplace(label, std::make_pair(std::make_pair(low, high), str(r->alias())));
                checkWindow(where, label, low, high, str(r->alias()), labelsKnown && label != "all" &&
                                                                           !possible.count(label));
            }
        for (const auto& w : windows) possible.insert(w.second.second);

        if (content && content->spam_labels()) checkSpam(*content->spam_labels(), where, chain, windows, possible,
                                                         labelsKnown, labels);
        if (t.kv_interger()) {
            const auto& known = knownIntegerKeys();
            for (auto kv : *t.kv_interger()) {
                const std::string key = str(kv->key());
                if (std::find(known.begin(), known.end(), key) == known.end())
                    warn(where + ": the named integer \"" + key + "\" is read by nothing in this build");
            }
        }
        if (similar) checkBlockList(content, where);
    }

    // The detection post-processors against the technique, the model's
    // outputs, the head, the labels and the thresholds: faults that leave
    // every frame without objects, or that make a frame take minutes.
    void checkDetection(const conf_::ModelTaskConf& t, const ModelFacts& facts, const std::vector<std::string>& chain,
                        const conf_::PostProcessContent* content, const std::vector<std::string>& labels,
                        const std::string& where) {
        auto has = [&](const char* n) { return std::find(chain.begin(), chain.end(), n) != chain.end(); };
        const bool ssd = has("VTPostDetect"), head = has("VTPostDetect2"), faces = has("VTPostFaceDetect");
        if (t.tech() == conf_::Technique_Detection && !ssd && !head && !faces)
            error(where + ": a Detection task whose chain has no detection post-processor reports no objects" +
                  std::string(has("VTPostClassify") ? " (VTPostClassify classifies, it finds no boxes)" : "") +
                  ": VTPostDetect reads a detection stage's outputs (boxes, classes, scores, count), VTPostDetect2 "
                  "decodes a raw head (\"head_type\")");
        if (ssd && facts.loaded && facts.outputs < 4)
            error(where + ": VTPostDetect reads the four outputs of a detection stage (boxes, classes, scores, "
                          "count) but the model has " + std::to_string(facts.outputs) +
                  ": no frame gets an object (VTPostDetect2 decodes a raw head)");
        if (!head) return;

        const std::string type = content && content->head_type() ? content->head_type()->str() : "";
        std::string named = type;
        for (const char* known : {"YOLOX", "QRCode"})
            if (type != known && strcasecmpEqual(type, known)) {
                error(where + ": \"head_type\" \"" + type + "\" is not a head name (the names are case-sensitive: \"" +
                      known + "\"): the NanoDet head decodes the outputs instead");
                named = known;  // judge the rest as meant
            }
        const bool yolox = named == "YOLOX", qr = named == "QRCode";
        const std::string nano = type.empty() ? "the NanoDet head (\"head_type\" is absent)"
                                              : "the NanoDet head (\"head_type\" \"" + type + "\" names no other)";
        size_t rows = 0, length = 0;
        const bool shaped = facts.loaded && headShape(facts.firstOutputDims, facts.firstOutputValues, rows, length);
        const int S = facts.inputHeight;
        const size_t yoloCells = gridCells(S, {8, 16, 32}), nanoCells = gridCells(S, {8, 16, 32, 64});
        const std::string out = "output 0 " + shapeText(facts.firstOutputDims);
        size_t proposals = 0;
        if (shaped && qr) {
            if (length < 6)
                error(where + ": the QRCode head reads rows of (class, score, x0, y0, x1, y1); " + out + " has rows of " +
                      std::to_string(length) + ": no frame gets an object");
            return;  // the QR head reads no named integers
        }
        if (shaped && yolox) {
            if (rows != yoloCells || length < 5)
                error(where + ": the YOLOX head reads one row of 5 + classes values for each of the " +
                      std::to_string(yoloCells) + " grid cells of input " + std::to_string(S) + "; " + out +
                      " holds " + std::to_string(rows) + " rows of " + std::to_string(length) +
                      ": no frame gets an object");
            else if (!labels.empty() && labels.size() < length - 5)
                error(where + ": " + std::to_string(labels.size()) + " labels for the model's " +
                      std::to_string(length - 5) + " classes: the YOLOX head reports nothing (one label per class)");
            else
                proposals = rows * (length - 5);
        }
        if (shaped && !yolox && !qr) {
            if (rows == yoloCells && length >= 5 && length != labels.size() + 32)
                error(where + ": " + out + " is the layout of a YOLOX head (one row of 5 + classes values per grid "
                              "cell of strides 8, 16, 32) but " + nano + " decodes it: set \"head_type\": \"YOLOX\"");
            else if (labels.empty())
                error(where + ": " + nano + " takes its class count from the labels, and there are none: no frame "
                              "gets an object");
            else if (rows != nanoCells || length != labels.size() + 32)
                error(where + ": " + nano + " reads one row of " + std::to_string(labels.size()) + " class scores and "
                              "32 distance values for each of the " + std::to_string(nanoCells) +
                      " grid cells of input " + std::to_string(S) + "; " + out + " holds " + std::to_string(rows) +
                      " rows of " + std::to_string(length) + ": no frame gets an object");
            else
                proposals = rows;
        }

        int conf = 0, nms = 0;
        const bool haveConf = namedInteger(t, "conf_thresh", conf), haveNms = namedInteger(t, "nms_thresh", nms);
        if (haveConf && conf > 100)
            error(where + ": \"conf_thresh\" " + std::to_string(conf) + " is above 100 (hundredths of a score): no "
                          "score reaches it, the task never reports an object");
        if (!haveConf || conf <= 0) {
            const std::string what = haveConf ? "\"conf_thresh\" " + std::to_string(conf) + " lets every score pass"
                                              : "without \"conf_thresh\" every score passes";
            const std::string count = proposals ? "every one of the " + std::to_string(proposals) + " proposals"
                                                : "every proposal";
            const std::string text = where + ": " + what + ": " + count + " of a frame goes to the suppression, "
                                     "which compares them pairwise (give a score threshold in hundredths, such as 30)";
            // Tens of thousands of proposals take minutes a frame.
            if (proposals > 10000) error(text + ": a frame takes minutes");
            else warn(text);
        }
        const std::string keeps = yolox ? "only the best box of a frame" : "only the best box of each class";
        if (!haveNms)
            warn(where + ": without \"nms_thresh\" the suppression keeps " + keeps +
                 " (give an overlap limit in hundredths, such as 45)");
        else if (nms < 0)
            warn(where + ": \"nms_thresh\" " + std::to_string(nms) + " is below 0: the suppression keeps " + keeps);
        else if (nms > 100)
            warn(where + ": \"nms_thresh\" " + std::to_string(nms) + " is above 100 (hundredths of an overlap): no "
                         "box is ever suppressed, overlapping boxes are all reported");
    }

    // Whether an output is one vector of scores: at most one dimension
    // above 1.
    static bool isScoreVector(const std::vector<int>& dims) {
        return std::count_if(dims.begin(), dims.end(), [](int d) { return d > 1; }) <= 1;
    }

    // Fills a context as the configuration manager does: 0 or its code.
    int contextOf(int ordinal, VTContext& ctx) { return manager_.updateContext(ordinal, ctx); }

    static std::string preprocessHint(const conf_::ModelTaskConf& t) {
        const auto* pre = t.preprocess_as_cvConfig();
        if (!pre || !pre->transform()) return "";
        const auto* tr = pre->transform();
        if (tr->normType() == 3)
            return ": normType 3 needs \"means\" and \"stds\", two lists of the same length";
        if (tr->normType() < 0 || tr->normType() > 3) return ": normType must be 0, 1, 2 or 3";
        return "";
    }

    ModelFacts model(const conf_::ModelTaskConf& t, const std::string& where) {
        ModelFacts facts;
        const std::string file = str(t.model_name());
        if (file.empty()) {
            error(where + ": \"model_name\" is missing: the task has no model file (code -2)");
            return facts;
        }
        const int engine = t.engine();
        if (engine != VT_EngineTFLite && engine != VT_EngineMNN)
            warn(where + ": engine " + std::to_string(engine) +
                 " is neither 1 (TensorFlow Lite) nor 2 (MNN): the TensorFlow Lite engine is used");
        const std::string path = dir_ + "/" + file;
        std::string bytes, why;
        if (!readFileBounded(path, FileKind::Model, bytes, why)) {
            error(where + ": the model file " + path + " is missing or unreadable (" + why + ")");
            return facts;
        }
        if (bytes.empty() || bytes.size() % 16 != 0) {
            error(where + ": " + path + " is not an enciphered model file: its length " + std::to_string(bytes.size()) +
                  " is not a positive multiple of 16 (pack the model with vantrel-pack)");
            return facts;
        }
        const std::string md5 = str(t.md5()), secret = str(t.secret());
        const std::string digest = VTMD5(bytes.data(), (unsigned)bytes.size()).hexdigest();
        if (digest != md5) {
            error(where + ": the digest of " + path + " is " + digest + " but the configuration's \"md5\" is \"" +
                  md5 + "\": the file was packed again or is damaged; use the members vantrel-pack printed for it");
            return facts;
        }
        VTSecurity security(md5, secret);
        const std::string key = security.decodeKey();
        if (key.size() != 16) {
            error(where + ": the \"secret\" does not give a file key (it is not the one vantrel-pack printed for "
                          "this file)");
            return facts;
        }
        if (VTCrypt::decrypt(reinterpret_cast<unsigned char*>(&bytes[0]), (int)bytes.size(), key, VTSecurity::iv_) !=
            0) {
            error(where + ": " + path + " cannot be deciphered");
            return facts;
        }
        const int size = t.size();
        if (size <= 0 || (size_t)size > bytes.size()) {
            error(where + ": \"size\" is " + std::to_string(size) + " but the deciphered file holds " +
                  std::to_string(bytes.size()) + " bytes: use the size vantrel-pack printed");
            return facts;
        }
        const ModelFormat format = detectModelFormat(bytes.substr(0, (size_t)size));
        if (format == ModelFormat::Unknown) {
            // Packing pads the model with up to 15 zero bytes: a model found
            // at another length means the key is right and the size is not.
            size_t shortest = bytes.size();
            while (shortest > 0 && bytes.size() - shortest < 15 && bytes[shortest - 1] == '\0') --shortest;
            for (size_t n = shortest; n <= bytes.size(); ++n)
                if (n != (size_t)size && detectModelFormat(bytes.substr(0, n)) != ModelFormat::Unknown) {
                    error(where + ": \"size\" is " + std::to_string(size) + " but the model in " + path +
                          " is " + (n > (size_t)size ? "longer" : "shorter") + " (it is whole with " +
                          std::to_string(n) + " of the " + std::to_string(bytes.size()) +
                          " deciphered bytes): use the size vantrel-pack printed");
                    return facts;
                }
            error(where + ": the deciphered " + path + " is no TensorFlow Lite, ONNX, MNN or Caffe bundle model: the "
                          "\"secret\" belongs to another file, or this build's chaining value (VANTREL_MODEL_IV) "
                          "is not the one the file was packed with");
            return facts;
        }
        const int wanted = engineForFormat(format);
        const int used = engine == VT_EngineMNN ? VT_EngineMNN : VT_EngineTFLite;
        if (wanted != used) {
            error(where + ": the model is a " + std::string(modelFormatName(format)) + " model, which engine " +
                  std::to_string(wanted) + " runs, but the task asks for engine " + std::to_string(engine));
            return facts;
        }
        bytes.resize((size_t)size);
        std::unique_ptr<VTEngineAbstract> e;
        int code;
        std::vector<std::string> said;
        {
            QuietStreams quiet;
            LogLines log;
            e.reset(VTEngineFactory::createEngine((unsigned)used));
            code = e ? e->loadModel(bytes.data(), (unsigned)bytes.size(), 1) : -5;
            said = log.runtime();
        }
        if (code != 0) {
            error(where + ": the engine cannot load the model (code " + std::to_string(code) + ", " +
                  codeMeaning(code) + ")" + (said.empty() ? "" : "; the runtime says: " + said.front()));
            return facts;
        }
        facts.loaded = true;
        std::vector<VTensor> inputs = e->getInputsInfo(), outputs = e->getOutputsInfo();
        if (!inputs.empty()) {
            facts.inputDims = inputs[0].dims();
            facts.inputType = inputs[0].type();
            facts.inputHeight = inputs[0].height();
        }
        facts.outputs = (int)outputs.size();
        facts.firstOutputValues = outputs.empty() ? 0 : outputs[0].size();
        if (!outputs.empty()) facts.firstOutputDims = outputs[0].dims();
        const auto* pre = t.preprocess_as_cvConfig();
        if (!pre) warn(where + ": there is no \"cvConfig\" preprocessing section: frames get the default one "
                               "(normType 0, RGB)");
        return facts;
    }

    void checkChain(const std::vector<std::string>& chain, const std::string& where, const std::string& tech) {
        int classifyAt = -1;
        for (size_t k = 0; k < chain.size(); ++k) {
            const std::string& n = chain[k];
            if (n.empty()) {
                error(where + ": chain entry " + std::to_string(k) + " is a value that names no post-processor");
                continue;
            }
            bool known;
            {
                QuietStreams quiet;
                known = VTPostProcessorFactory::getCreator(n) != nullptr;
            }
            if (!known) error(where + ": the post-processor " + n + " is not implemented in this build: the chain "
                                       "leaves it out");
            if (n == "VTPostClassify" && classifyAt < 0) classifyAt = (int)k;
            if ((n == "VTPostThreshold" || n == "VTPostLabelElevate") && classifyAt < 0)
                warn(where + ": " + n + " runs before VTPostClassify, so there is no classification for it yet");
        }
        if (tech == "Classification" && classifyAt < 0 && !chain.empty())
            warn(where + ": a classification task without VTPostClassify in its chain reports no label");
    }

    void checkWindow(const std::string& where, const std::string& label, float low, float high,
                     const std::string& alias, bool unknownLabel) {
        const std::string w = "the window [" + number(low) + ", " + number(high) + ") of the restriction of \"" +
                              label + "\"";
        if (!(low < high)) {
            warn(where + ": " + w + " holds no score (a score s is renamed when low <= s < high)");
            return;
        }
        if (high == 1.0f)
            warn(where + ": " + w + " leaves out a score of exactly 1.0, which a saturated 8-bit output reaches "
                                    "(255 x 1/255): a high above 1, such as 1.01, takes it in");
        if (alias.empty()) warn(where + ": " + w + " has no alias: scores in it get the empty label");
        if (unknownLabel)
            warn(where + ": the restriction label \"" + label + "\" is not a label of the model (labels are the "
                         "texts of the \"database\" labels, or the class numbers when there are none)");
    }

    void checkSpam(const flatbuffers::Vector<flatbuffers::Offset<conf_::Classes>>& classes, const std::string& where,
                   const std::vector<std::string>& chain,
                   const std::multimap<std::string, std::pair<std::pair<float, float>, std::string>>& windows,
                   const std::set<std::string>& possible, bool labelsKnown, const std::vector<std::string>& labels) {
        if (classes.size() > 0 && std::find(chain.begin(), chain.end(), "VTPostAggInfo") == chain.end())
            warn(where + ": the spam classes have no effect: the chain has no VTPostAggInfo, which applies them");
        std::set<std::string> spam;
        for (auto c : classes)
            if (c->labels())
                for (auto l : *c->labels()) spam.insert(str(l));
        const auto& actions = actionNames();
        for (auto c : classes) {
            const std::string action = str(c->name());
            if (std::find(actions.begin(), actions.end(), action) == actions.end()) {
                std::string hint;
                for (const auto& a : actions)
                    if (strcasecmpEqual(a, action)) hint = " (the names are case-sensitive: \"" + a + "\")";
                warn(where + ": the spam class \"" + action + "\" is not an action name (None, Warn, Block, Exempt)" +
                     hint + ": its labels still make a frame spam, with the action \"" + action + "\" at level 0");
            }
            if (!c->labels()) continue;
            for (auto l : *c->labels()) {
                const std::string label = str(l);
                spamLabel(where, label, windows, possible, labelsKnown, labels, spam);
            }
        }
    }

    static bool strcasecmpEqual(const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
        return true;
    }

    void spamLabel(const std::string& where, const std::string& label,
                   const std::multimap<std::string, std::pair<std::pair<float, float>, std::string>>& windows,
                   const std::set<std::string>& possible, bool labelsKnown, const std::vector<std::string>& labels,
                   const std::set<std::string>& spam) {
        if (labelsKnown && !possible.count(label)) {
            std::string hint;
            char* end = nullptr;
            long index = std::strtol(label.c_str(), &end, 10);
            if (!label.empty() && *end == '\0' && index >= 0 && (size_t)index < labels.size())
                hint = "; class " + label + " is labelled \"" + labels[(size_t)index] + "\"";
            error(where + ": the spam label \"" + label + "\" can never occur: it is neither a label of the model "
                         "nor an alias of a restriction (spam classes name the label after the restrictions "
                         "renamed it" + hint + ")");
            return;
        }
        // The restrictions rename the top label before the spam classes are
        // looked up: the label's own windows, or those of "all".
        auto range = windows.equal_range(label);
        if (range.first == range.second) range = windows.equal_range("all");
        std::vector<std::pair<float, float>> covered;
        for (auto it = range.first; it != range.second; ++it) {
            const auto& w = it->second;
            if (!(w.first.first < w.first.second) || w.second == label) continue;
            covered.push_back(w.first);
            // Renaming to the normal label "0" is how a window says "not
            // sure enough": those frames are meant to pass.
            if (spam.count(w.second) || w.second == "0") continue;
            warn(where + ": the spam label \"" + label + "\" is renamed to \"" + w.second + "\" for scores from " +
                 number(w.first.first) + " up to (not including) " + number(w.first.second) + " by the restriction of \"" +
                 it->first + "\" before the spam classes are looked up: such frames are not flagged; list \"" +
                 w.second + "\" in the spam class to flag them");
        }
        // Windows that together hold every score from 0 to 1 leave the label
        // nothing.
        std::sort(covered.begin(), covered.end());
        float reach = 0.0f;
        bool gap = false;
        for (const auto& c : covered) {
            if (c.first > reach) {
                gap = true;
                break;
            }
            reach = std::max(reach, c.second);
        }
        if (!covered.empty() && !gap && reach > 1.0f)
            error(where + ": the spam label \"" + label + "\" can never occur: the restrictions rename every score "
                                                          "from 0 to 1");
    }

    void checkBlockList(const conf_::PostProcessContent* content, const std::string& where) {
        const conf_::FeatureDatabase* db = content ? content->database() : nullptr;
        if (!db || db->feature_size() <= 0 || db->size() <= 0) {
            error(where + ": the similarity business needs a block list: a \"database\" with \"size\" rows of "
                          "\"feature_size\" 32 bytes (vantrel-fingerprint --database writes one)");
            return;
        }
        if (db->type() != VT_Uint8 || db->feature_size() != 32)
            error(where + ": the block list rows must be 32 bytes (\"type\" 2, \"feature_size\" 32), not " +
                  std::to_string(db->feature_size()) + " elements of type " + std::to_string((int)db->type()));
        const size_t need = (size_t)db->size() * (size_t)db->feature_size() * std::max(1u, vdataTypeSize((VDataType)db->type()));
        const size_t have = db->data() ? db->data()->size() : 0;
        if (have < need)
            error(where + ": the block list \"data\" holds " + std::to_string(have) + " bytes, " +
                  std::to_string(need) + " are needed for " + std::to_string(db->size()) + " rows");
        const size_t labels = db->labels() ? db->labels()->size() : 0;
        if (labels != (size_t)db->size())
            warn(where + ": the block list has " + std::to_string(db->size()) + " rows but " + std::to_string(labels) +
                 " labels: a row without a label is reported by its number");
    }

    std::string dir_, name_;
    CheckReport& report_;
    VTConfigManager manager_;
};

}  // namespace

namespace {

// Codes a business gives for what a frame holds (nothing found where
// something is needed), not for how it is configured.
bool contentCode(int code) {
    return code == kBusinessMissingItems || code == kBusinessDetectionCount || code == kBusinessNoDetections;
}

// Runs the business once on the generated frame: a code other than 0 is an
// error (a warning for the codes of a frame's content), and so is an error
// the library logs while the code stays 0.
void runFrame(VTMultitaskImpl& multitask, LogLines& log, CheckReport& report) {
    VTMat frame(kFrameHeight, kFrameWidth, VT_Uint8C3, true);
    for (int y = 0; y < frame.h; ++y) {
        unsigned char* row = frame.getRow<unsigned char>(y);
        for (int x = 0; x < frame.w; ++x) {
            row[3 * x] = (unsigned char)(x * 255 / (frame.w - 1));
            row[3 * x + 1] = (unsigned char)(y * 255 / (frame.h - 1));
            row[3 * x + 2] = (unsigned char)((x + y) % 256);
        }
    }
    MultitaskResult_t result = multitask.run(frame);
    if (result.results.empty() || !result.results[0].second) return;
    report.frameRun = true;
    const int code = result.results[0].second->code;
    const std::string on = "on a generated " + std::to_string(kFrameWidth) + "x" + std::to_string(kFrameHeight) +
                           " frame ";
    const std::vector<std::string> logged = log.library();
    const std::string said = logged.empty() ? "" : "; the library logs: " + logged.front();
    if (code != 0 && contentCode(code))
        report.frameFindings.push_back({false, on + "the business answers code " + std::to_string(code) + " (" +
                                                   codeMeaning(code) + "): that can be the frame's content" + said});
    else if (code != 0)
        report.frameFindings.push_back({true, on + "the business answers code " + std::to_string(code) + " (" +
                                                  codeMeaning(code) + "), as it will on every frame" + said});
    else
        for (const auto& line : logged)
            report.frameFindings.push_back({false, on + "the library logs an error: " + line});
}

}  // namespace

CheckReport checkConfig(const std::string& binary, const std::string& dir, const std::string& name, bool askLibrary) {
    CheckReport report;
    const int code = verifyConfigBinary(binary);
    if (code == -8) {
        report.findings.push_back({true, "this is not a configuration file: its identifier is not \"VT02\" (code -8)"});
        return report;
    }
    if (code != 0) {
        report.findings.push_back(
            {true, "the configuration file fails verification: it is damaged or not of this schema (code -2)"});
        return report;
    }
    // The configuration manager reads files: it gets a private copy.
    char tmpl[] = "/tmp/vantrel-config-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) {
        const bool written = write(fd, binary.data(), binary.size()) == (ssize_t)binary.size();
        close(fd);
        if (written) {
            Checker checker(dir, name, tmpl, report);
            checker.run(*conf_::GetVantrelConf(binary.data()));
        }
        unlink(tmpl);
        if (!written) report.findings.push_back({true, "the checks could not write their temporary copy"});
    }
    if (fd < 0) report.findings.push_back({true, "no temporary file for the checks"});
    if (askLibrary) {
        QuietStreams quiet;
        LogLines log;
        VTMultitaskImpl multitask(dir, {name});
        std::vector<BusinessStatus_t> status = multitask.businessStatus();
        if (!status.empty()) {
            report.libraryAsked = true;
            report.libraryCode = status[0].code;
            report.libraryBuilt = status[0].built;
            const std::vector<std::string> said = log.runtime();
            if (!said.empty()) report.runtimeSaid = said.front();
        }
        if (report.libraryAsked && report.libraryBuilt && report.libraryCode == 0 && report.errors() == 0) {
            log.clear();
            runFrame(multitask, log, report);
        }
    }
    return report;
}

}  // namespace vttools
