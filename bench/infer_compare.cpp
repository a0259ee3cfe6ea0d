// vantrel_infer_bench: every shared model through the graph executor (ONNX
// and .mnn files through the MNN runtime, .tflite files through the
// TensorFlow Lite C interface) next to ONNX Runtime's C API in the same
// process, on the same input and thread count, in one run.
//
// For each model and thread count: the load (model bytes in memory to the
// end of the first inference) and its peak resident growth on both sides,
// each in fresh processes, then rounds that alternate a few timed inferences
// of ours with a few of ONNX Runtime's, so that the load of a shared machine
// falls on both alike; the medians of all timed inferences are compared.
// .mnn and .tflite models are compared with ONNX Runtime on their ONNX twin
// where the shared set has one, otherwise on the ONNX file
// bench/tflite_to_onnx.py made from them.
//
//   vantrel_infer_bench [--threads 1,4] [--rounds 10] [--per-round 5] [--filter TEXT] [--no-ort]
//
// ONNX Runtime: bench/setup_ort.sh unpacks it (VANTREL_ORT_DIR overrides
// where it is looked for); see bench/README.md.
#include <dlfcn.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchFiles.h"
#include "MNN/Interpreter.hpp"
#include "onnxruntime_c_api.h"
#include "tensorflow/lite/c/c_api.h"

namespace {

using Clock = std::chrono::steady_clock;

using vtbench::shared;
using vtbench::readAll;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

long statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
    return 0;
}

void resetPeak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

// ------------------------------------------------------------ ONNX Runtime

// The library, loaded at run time from the folder bench/setup_ort.sh fills;
// the header gives the C API's layout only.
std::string ortDir() {
    const char* env = std::getenv("VANTREL_ORT_DIR");
    return env && *env ? env : VANTREL_ORT_DIR;
}

const OrtApi* ortApi() {
    static const OrtApi* api = [] {
        const std::string lib = ortDir() + "/lib/libonnxruntime.so.1";
        void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            std::fprintf(stderr, "onnxruntime: %s\n", dlerror());
            return (const OrtApi*)nullptr;
        }
        using GetBase = const OrtApiBase* (*)();
        auto base = reinterpret_cast<GetBase>(dlsym(h, "OrtGetApiBase"));
        return base ? base()->GetApi(ORT_API_VERSION) : nullptr;
    }();
    return api;
}

// False (with the message) when `st` is an error.
bool ortOk(OrtStatus* st) {
    if (!st) return true;
    std::fprintf(stderr, "onnxruntime: %s\n", ortApi()->GetErrorMessage(st));
    ortApi()->ReleaseStatus(st);
    return false;
}

OrtEnv* ortEnv() {
    static OrtEnv* env = [] {
        OrtEnv* e = nullptr;
        if (!ortApi() || !ortOk(ortApi()->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "vantrel_infer_bench", &e))) return (OrtEnv*)nullptr;
        return e;
    }();
    return env;
}

// One ONNX Runtime session on one input, as an application drives it: CPU,
// graph optimisation "all", `threads` intra-op threads, sequential; each run
// lets ONNX Runtime allocate its outputs and releases them.
class Theirs {
public:
    ~Theirs() {
        const OrtApi* a = ortApi();
        if (!a) return;
        releaseOutputs();
        if (input_) a->ReleaseValue(input_);
        if (mem_) a->ReleaseMemoryInfo(mem_);
        if (session_) a->ReleaseSession(session_);
        if (options_) a->ReleaseSessionOptions(options_);
    }
    // Session from the model bytes in memory and the first run.
    bool load(const std::string& model, const std::string& input, const std::string& name, const std::vector<int>& shape,
              bool uint8, int threads) {
        const OrtApi* a = ortApi();
        if (!a || !ortEnv()) return false;
        if (!ortOk(a->CreateSessionOptions(&options_)) || !ortOk(a->SetIntraOpNumThreads(options_, threads)) ||
            !ortOk(a->SetInterOpNumThreads(options_, 1)) || !ortOk(a->SetSessionExecutionMode(options_, ORT_SEQUENTIAL)) ||
            !ortOk(a->SetSessionGraphOptimizationLevel(options_, ORT_ENABLE_ALL)))
            return false;
        // VANTREL_ORT_PROFILE=PREFIX: ONNX Runtime's own per-operator profile
        // (a JSON file per session, PREFIX_<date>.json).
        const char* profile = std::getenv("VANTREL_ORT_PROFILE");
        if (profile && *profile && !ortOk(a->EnableProfiling(options_, profile))) return false;
        if (!ortOk(a->CreateSessionFromArray(ortEnv(), model.data(), model.size(), options_, &session_))) return false;
        size_t n = 0;
        OrtAllocator* alloc = nullptr;
        if (!ortOk(a->GetAllocatorWithDefaultOptions(&alloc)) || !ortOk(a->SessionGetOutputCount(session_, &n))) return false;
        for (size_t i = 0; i < n; ++i) {
            char* s = nullptr;
            if (!ortOk(a->SessionGetOutputName(session_, i, alloc, &s))) return false;
            outNames_.emplace_back(s);
            ortOk(a->AllocatorFree(alloc, s));
        }
        for (const std::string& s : outNames_) outPtrs_.push_back(s.c_str());
        outs_.assign(n, nullptr);
        name_ = name;
        uint8_ = uint8;
        if (!ortOk(a->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem_))) return false;
        return setInput(input, shape) && run();
    }
    bool run() {
        releaseOutputs();
        const char* in = name_.c_str();
        return ortOk(ortApi()->Run(session_, nullptr, &in, &input_, 1, outPtrs_.data(), outPtrs_.size(), outs_.data()));
    }
    // The first run at a new input size, on zeros; later runs use it.
    double reshape(const std::vector<int>& shape) {
        size_t n = uint8_ ? 1 : 4;
        for (int d : shape) n *= (size_t)d;
        if (!setInput(std::string(n, '\0'), shape)) return -1;
        const auto t0 = Clock::now();
        return run() ? msSince(t0) : -1;
    }
    // Output k of the last run as floats (uint8 outputs as their bytes).
    std::vector<float> output(size_t k) const {
        std::vector<float> r;
        const OrtApi* a = ortApi();
        if (k >= outs_.size() || !outs_[k]) return r;
        OrtTensorTypeAndShapeInfo* info = nullptr;
        size_t count = 0;
        ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
        void* data = nullptr;
        if (ortOk(a->GetTensorTypeAndShape(outs_[k], &info))) {
            ortOk(a->GetTensorShapeElementCount(info, &count));
            ortOk(a->GetTensorElementType(info, &type));
            a->ReleaseTensorTypeAndShapeInfo(info);
        }
        if (!ortOk(a->GetTensorMutableData(outs_[k], &data))) return r;
        if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
            r.assign((const float*)data, (const float*)data + count);
        else if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8)
            r.assign((const uint8_t*)data, (const uint8_t*)data + count);
        return r;
    }
    size_t outputs() const { return outs_.size(); }

private:
    bool setInput(const std::string& bytes, const std::vector<int>& shape) {
        const OrtApi* a = ortApi();
        if (input_) a->ReleaseValue(input_);
        input_ = nullptr;
        inputBytes_ = bytes;
        std::vector<int64_t> dims(shape.begin(), shape.end());
        return ortOk(a->CreateTensorWithDataAsOrtValue(
            mem_, inputBytes_.data(), inputBytes_.size(), dims.data(), dims.size(),
            uint8_ ? ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input_));
    }
    void releaseOutputs() {
        for (OrtValue*& v : outs_) {
            if (v) ortApi()->ReleaseValue(v);
            v = nullptr;
        }
    }
    OrtSessionOptions* options_ = nullptr;
    OrtSession* session_ = nullptr;
    OrtMemoryInfo* mem_ = nullptr;
    OrtValue* input_ = nullptr;
    std::string inputBytes_, name_;
    bool uint8_ = false;
    std::vector<std::string> outNames_;
    std::vector<const char*> outPtrs_;
    std::vector<OrtValue*> outs_;
};

// ------------------------------------------------------------ our side

struct Ours {
    virtual ~Ours() = default;
    virtual bool run() = 0;
    // A new input size and the first run at it (on zeros): the time of both
    // in ms, without the caller's writing of the new input (ONNX Runtime's
    // side makes its input before its clock starts too); below 0 on failure.
    virtual double reshape(const std::vector<int>&) { return -1; }
};

// ONNX and .mnn files through the MNN runtime (as MNNCore drives it).
struct OursOnnx : Ours {
    std::unique_ptr<MNN::Interpreter> net;
    MNN::Session* session = nullptr;
    bool load(const std::string& bytes, const std::vector<int>& shape, const std::string& input, int threads) {
        net.reset(MNN::Interpreter::createFromBuffer(bytes.data(), bytes.size()));
        if (!net) return false;
        MNN::ScheduleConfig config;
        config.numThread = threads;
        session = net->createSession(config);
        if (!session) return false;
        MNN::Tensor* t = net->getSessionInput(session, nullptr);
        if (t->shape() != shape) {
            net->resizeTensor(t, shape);
            net->resizeSession(session);
        }
        if (t->size() != input.size()) return false;
        std::memcpy(t->host<char>(), input.data(), input.size());
        return run();
    }
    bool run() override { return net->runSession(session) == MNN::NO_ERROR; }
    double reshape(const std::vector<int>& shape) override {
        const auto t0 = Clock::now();
        MNN::Tensor* t = net->getSessionInput(session, nullptr);
        net->resizeTensor(t, shape);
        net->resizeSession(session);
        const double resized = msSince(t0);
        if (t->shape() != shape) return -1;
        std::memset(t->host<char>(), 0, t->size());
        const auto t1 = Clock::now();
        return run() ? resized + msSince(t1) : -1;
    }
};

struct OursTflite : Ours {
    TfLiteModel* model = nullptr;
    TfLiteInterpreterOptions* options = nullptr;
    TfLiteInterpreter* it = nullptr;
    ~OursTflite() override {
        TfLiteInterpreterDelete(it);
        TfLiteInterpreterOptionsDelete(options);
        TfLiteModelDelete(model);
    }
    bool load(const std::string& bytes, const std::string& input, int threads) {
        model = TfLiteModelCreate(bytes.data(), bytes.size());
        options = TfLiteInterpreterOptionsCreate();
        TfLiteInterpreterOptionsSetNumThreads(options, threads);
        it = TfLiteInterpreterCreate(model, options);
        if (!it || TfLiteInterpreterAllocateTensors(it) != kTfLiteOk) return false;
        TfLiteTensor* t = TfLiteInterpreterGetInputTensor(it, 0);
        if (TfLiteTensorCopyFromBuffer(t, input.data(), input.size()) != kTfLiteOk) return false;
        return run();
    }
    bool run() override { return TfLiteInterpreterInvoke(it) == kTfLiteOk; }
};

// ------------------------------------------------------------ models

struct Model {
    std::string label;      // row name
    std::string ours;       // file run by the executor
    std::string oursInput;  // its input bytes (golden image input)
    bool tflite = false;
    std::string ort;        // ONNX file for ONNX Runtime, empty when none
    std::string ortInput;
    std::string ortName;
    std::vector<int> shape;  // NCHW input shape of the ONNX file
    bool ortUint8 = false;   // uint8 input (the converted quantised models)
    std::string golden;      // output k of ONNX Runtime is checked against golden + k + ".bin"
};

std::vector<int> intArray(const rapidjson::Value& v) {
    std::vector<int> r;
    for (const auto& d : v.GetArray()) r.push_back(d.GetInt());
    return r;
}

std::vector<Model> models() {
    std::vector<Model> r;
    std::string text = readAll(shared("golden/manifest.json"));
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    if (doc.HasParseError() || !doc.HasMember("goldens")) return r;
    std::vector<Model> onnx;
    for (const auto& g : doc["goldens"].GetArray()) {
        if (std::string(g["input"].GetString()) != "image" || std::string(g["format"].GetString()) != "onnx") continue;
        Model m;
        m.label = g["model"].GetString();
        m.ours = m.ort = shared(g["model_file"].GetString());
        m.oursInput = m.ortInput = shared("golden/onnx/inputs/" + m.label + "__image.bin");
        m.ortName = g["inputs"][0]["name"].GetString();
        m.shape = intArray(g["inputs"][0]["shape"]);
        m.golden = shared("golden/onnx/" + m.label + "__image__");
        onnx.push_back(m);
    }
    // The .tflite models without an ONNX twin, converted by bench/tflite_to_onnx.py.
    rapidjson::Document conv;
    const std::string convText = readAll(ortDir() + "/models/manifest.json");
    conv.Parse(convText.c_str());
    const bool haveConv = !conv.HasParseError() && conv.IsObject() && conv.HasMember("models");
    // .tflite models, with their ONNX twins where the set has one.
    const std::pair<const char*, const char*> tflite[] = {
        {"blazeface_short_range", nullptr},
        {"mobilefacenet_112", nullptr},
        {"mobilenet_v1_0.25_128_quant", nullptr},
        {"mobilenet_v2_1.0_224_quant", nullptr},
        {"pose_hourglass_48x48x14", nullptr},
        {"ultraface_rfb320_raw", "ultraface_rfb320_raw"},
        {"yunet_120x160_float32", "yunet_120x160"},
        {"yunet_120x160_full_integer_quant", nullptr},
    };
    r = onnx;
    // The shared MNN file, next to ONNX Runtime on its raw ONNX twin (the
    // same network and input).
    for (const Model& o : onnx)
        if (o.label == "ultraface_rfb320_raw") {
            Model m = o;
            m.label = "ultraface_rfb320.mnn";
            m.ours = shared("mnn/ultraface_rfb320.mnn");
            r.push_back(m);
        }
    for (const auto& t : tflite) {
        Model m;
        m.label = std::string(t.first) + ".tflite";
        m.tflite = true;
        m.ours = shared(std::string("tflite/") + t.first + ".tflite");
        m.oursInput = shared(std::string("golden/tflite/inputs/") + t.first + "__image.bin");
        if (t.second) {
            for (const Model& o : onnx)
                if (o.label == t.second) {
                    m.ort = o.ort;
                    m.ortInput = o.ortInput;
                    m.ortName = o.ortName;
                    m.shape = o.shape;
                    m.golden = o.golden;
                }
        } else if (haveConv) {
            for (const auto& c : conv["models"].GetArray()) {
                if (std::string(c["tflite"].GetString()) != t.first) continue;
                const std::string dir = ortDir() + "/models/";
                m.ort = dir + c["onnx"].GetString();
                m.ortInput = dir + c["input"]["file"].GetString();
                m.ortName = c["input"]["name"].GetString();
                m.shape = intArray(c["input"]["shape"]);
                m.ortUint8 = std::string(c["input"]["dtype"].GetString()) == "uint8";
                m.golden = shared(std::string("golden/tflite/") + t.first + "__image__");
            }
        }
        r.push_back(m);
    }
    return r;
}

std::unique_ptr<Ours> loadOurs(const Model& m, const std::string& bytes, const std::string& input, int threads) {
    if (m.tflite) {
        auto p = std::make_unique<OursTflite>();
        if (!p->load(bytes, input, threads)) return nullptr;
        return p;
    }
    auto p = std::make_unique<OursOnnx>();
    if (!p->load(bytes, m.shape, input, threads)) return nullptr;
    return p;
}

std::unique_ptr<Theirs> loadTheirs(const Model& m, const std::string& bytes, const std::string& input, int threads) {
    auto p = std::make_unique<Theirs>();
    if (!p->load(bytes, input, m.ortName, m.shape, m.ortUint8, threads)) return nullptr;
    return p;
}

// The largest difference between ONNX Runtime's outputs and the goldens
// (in quantisation steps for uint8 outputs); below 0 when none compares.
double goldenDiff(const Model& m, const Theirs& t) {
    double worst = -1;
    for (size_t k = 0; k < t.outputs(); ++k) {
        const std::vector<float> got = t.output(k);
        const std::string g = readAll(m.golden + std::to_string(k) + ".bin");
        if (got.empty() || (g.size() != got.size() && g.size() != 4 * got.size())) return -1;
        double most = 0;
        size_t differ = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            float want;
            if (g.size() == got.size())
                want = (uint8_t)g[i];
            else
                std::memcpy(&want, g.data() + 4 * i, 4);
            const double d = std::fabs(got[i] - want);
            most = std::max(most, d);
            differ += d > 0;
        }
        std::fprintf(stderr, "  ONNX Runtime output %zu against its golden: max |diff| %g, %zu of %zu values differ\n", k,
                     most, differ, got.size());
        worst = std::max(worst, most);
    }
    return worst;
}

// In a fresh process: load model `index` with `threads` threads on our side
// (or ONNX Runtime's), run it once, print the time and the peak resident
// growth. ONNX Runtime's library and environment are loaded before, as ours
// is linked in.
int measureLoad(int index, int threads, bool theirs) {
    const std::vector<Model> all = models();
    if (index < 0 || (size_t)index >= all.size()) return 1;
    const Model& m = all[index];
    if (theirs && (m.ort.empty() || !ortEnv())) return 1;
    const std::string bytes = readAll(theirs ? m.ort : m.ours), input = readAll(theirs ? m.ortInput : m.oursInput);
    const long base = statusKb("VmRSS");
    resetPeak();
    const auto t0 = Clock::now();
    std::unique_ptr<Ours> ours;
    std::unique_ptr<Theirs> ort;
    if (theirs)
        ort = loadTheirs(m, bytes, input, threads);
    else
        ours = loadOurs(m, bytes, input, threads);
    const double load = msSince(t0);
    const double peak = (statusKb("VmHWM") - base) / 1024.0;
    if (!ours && !ort) return 1;
    std::printf("%f %f\n", load, peak);
    return 0;
}

// Load time and peak of one side: the medians of three fresh processes (the
// first run with several threads waits for newly made workers, which a busy
// machine schedules late).
bool measureInChildren(size_t index, int threads, bool theirs, double* load, double* peak) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = 0;
    const std::string cmd = "'" + std::string(exe) + "' " + (theirs ? "--measure-load-ort " : "--measure-load ") +
                            std::to_string(index) + " " + std::to_string(threads);
    std::vector<double> loads, peaks;
    for (int k = 0; k < 3; ++k) {
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return false;
        double l = 0, pk = 0;
        const bool ok = std::fscanf(p, "%lf %lf", &l, &pk) == 2;
        if (pclose(p) != 0 || !ok) return false;
        loads.push_back(l);
        peaks.push_back(pk);
    }
    *load = median(loads);
    *peak = median(peaks);
    return true;
}

// A second input size for the models that leave theirs open.
std::vector<int> otherSize(const std::string& label) {
    if (label == "ocr_det_en_ppocrv3") return {1, 3, 480, 640};
    if (label == "ocr_rec_en_number_v2") return {1, 3, 32, 480};
    if (label == "ocr_cls_ppocr_mobile_v2") return {1, 3, 48, 240};
    return {};
}

struct Row {
    std::string label;
    std::vector<int> newSize;
    double oursResize = 0, theirsResize = 0;
    double oursAtNew = 0, theirsAtNew = 0;  // medians of later runs at the new size
    int threads = 1;
    double ours = 0, theirs = 0, oursLoad = 0, theirsLoad = 0, oursPeak = 0, theirsPeak = 0;
    double check = -1;  // ONNX Runtime against the goldens
    bool haveTheirs = false;
};

// Rounds that alternate `perRound` timed runs of each side. Each side's
// round starts after a pause in which the other side's pool workers stop
// spinning and go to sleep (both runtimes' workers spin for a while after
// each parallel operator, on the same CPUs), then one untimed run that takes
// the other side's leftovers in the caches.
void restPause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

void alternate(Ours& ours, Theirs* theirs, int rounds, int perRound, std::vector<double>& mine,
               std::vector<double>& their) {
    for (int r = 0; r < rounds; ++r) {
        if (theirs) restPause();
        ours.run();
        for (int k = 0; k < perRound; ++k) {
            const auto t = Clock::now();
            ours.run();
            mine.push_back(msSince(t));
        }
        if (!theirs) continue;
        restPause();
        theirs->run();
        for (int k = 0; k < perRound; ++k) {
            const auto t = Clock::now();
            theirs->run();
            their.push_back(msSince(t));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> threadCounts{1, 4};
    int rounds = 10, perRound = 5;
    if (argc == 4 && std::string(argv[1]) == "--measure-load")
        return measureLoad(std::atoi(argv[2]), std::atoi(argv[3]), false);
    if (argc == 4 && std::string(argv[1]) == "--measure-load-ort")
        return measureLoad(std::atoi(argv[2]), std::atoi(argv[3]), true);
    std::string filter;
    bool useOrt = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--threads") {
            threadCounts.clear();
            std::stringstream ss(next());
            std::string t;
            while (std::getline(ss, t, ',')) threadCounts.push_back(std::max(1, std::atoi(t.c_str())));
        } else if (a == "--rounds") {
            rounds = std::max(1, std::atoi(next().c_str()));
        } else if (a == "--per-round") {
            perRound = std::max(1, std::atoi(next().c_str()));
        } else if (a == "--filter") {
            filter = next();
        } else if (a == "--no-ort") {
            useOrt = false;
        } else {
            std::fprintf(stderr, "usage: %s [--threads 1,4] [--rounds N] [--per-round K] [--filter TEXT] [--no-ort]\n", argv[0]);
            return 2;
        }
    }
    if (useOrt && !ortEnv()) {
        std::fprintf(stderr, "ONNX Runtime not found under %s (bench/setup_ort.sh); use --no-ort\n", ortDir().c_str());
        return 1;
    }
    std::vector<Row> rows;
    const std::vector<Model> all = models();
    for (size_t mi = 0; mi < all.size(); ++mi) {
        const Model& m = all[mi];
        if (!filter.empty() && m.label.find(filter) == std::string::npos) continue;
        const std::string bytes = readAll(m.ours), input = readAll(m.oursInput);
        const std::string ortBytes = m.ort.empty() ? "" : readAll(m.ort), ortInput = m.ort.empty() ? "" : readAll(m.ortInput);
        for (int threads : threadCounts) {
            Row row;
            row.label = m.label;
            row.threads = threads;
            std::fprintf(stderr, "%s, %d thread(s)\n", m.label.c_str(), threads);
            if (!measureInChildren(mi, threads, false, &row.oursLoad, &row.oursPeak)) {
                std::fprintf(stderr, "  our runtime failed on %s\n", m.label.c_str());
                continue;
            }
            row.haveTheirs = useOrt && !m.ort.empty() &&
                             measureInChildren(mi, threads, true, &row.theirsLoad, &row.theirsPeak);
            std::unique_ptr<Ours> ours = loadOurs(m, bytes, input, threads);
            if (!ours) continue;
            std::unique_ptr<Theirs> ort = row.haveTheirs ? loadTheirs(m, ortBytes, ortInput, threads) : nullptr;
            row.haveTheirs = ort != nullptr;
            if (ort) {
                row.check = goldenDiff(m, *ort);
            }
            // Warm-up, then alternating rounds.
            for (int k = 0; k < 3; ++k) ours->run();
            for (int k = 0; ort && k < 3; ++k) ort->run();
            std::vector<double> mine, theirs;
            alternate(*ours, ort.get(), rounds, perRound, mine, theirs);
            // A new input size: our shape propagation, plan and first run
            // against ONNX Runtime's first run at that size, then the steady
            // time at that size, alternating as above.
            row.newSize = otherSize(m.label);
            if (!row.newSize.empty()) {
                // Each side's first run at the new size starts after the
                // pause of a round too: the other side's workers would
                // still be spinning on the CPUs it runs on.
                restPause();
                row.oursResize = ours->reshape(row.newSize);
                restPause();
                if (ort) row.theirsResize = ort->reshape(row.newSize);
                std::vector<double> mineNew, theirsNew;
                if (row.oursResize >= 0) alternate(*ours, row.theirsResize >= 0 ? ort.get() : nullptr, 3, perRound, mineNew, theirsNew);
                row.oursAtNew = mineNew.empty() ? -1 : median(mineNew);
                row.theirsAtNew = theirsNew.empty() ? -1 : median(theirsNew);
            }
            ours.reset();
            ort.reset();
            row.ours = median(mine);
            row.theirs = median(theirs);
            rows.push_back(row);
        }
    }
    std::printf("| Model | threads | executor ms | ONNX Runtime ms | ratio | executor load ms | ORT load ms | "
                "executor peak MB | ORT peak MB |\n|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& r : rows) {
        if (r.haveTheirs)
            std::printf("| %s | %d | %.3f | %.3f | %.2f | %.1f | %.1f | %.1f | %.1f |\n", r.label.c_str(), r.threads, r.ours,
                        r.theirs, r.ours / r.theirs, r.oursLoad, r.theirsLoad, r.oursPeak, r.theirsPeak);
        else
            std::printf("| %s | %d | %.3f | – | – | %.1f | – | %.1f | – |\n", r.label.c_str(), r.threads, r.ours,
                        r.oursLoad, r.oursPeak);
    }
    std::printf("\n| Model | threads | new input size | executor resize + first run ms | ORT first run ms | "
                "executor ms at that size | ORT ms at that size |\n|---|---|---|---|---|---|---|\n");
    for (const Row& r : rows) {
        if (r.newSize.empty()) continue;
        std::string d;
        for (size_t k = 0; k < r.newSize.size(); ++k) d += (k ? "x" : "") + std::to_string(r.newSize[k]);
        std::printf("| %s | %d | %s | %.1f | %.1f | %.2f | %.2f |\n", r.label.c_str(), r.threads, d.c_str(), r.oursResize,
                    r.theirsResize, r.oursAtNew, r.theirsAtNew);
    }
    return 0;
}
