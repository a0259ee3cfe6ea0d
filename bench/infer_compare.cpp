// vantrel_infer_bench: every shared model through the graph executor (ONNX
// files through the MNN runtime, .tflite files through the TensorFlow Lite
// C interface) next to ONNX Runtime (bench/ort_worker.js, a Node process) on
// the same input and thread count, in one run.
//
// For each model and thread count: the load (model bytes in memory to the
// end of the first inference) and its peak resident growth on both sides,
// then rounds that alternate a few timed inferences of ours with a few of
// ONNX Runtime's, so that the load of a shared machine falls on both alike;
// the medians of all timed inferences are compared. .tflite models are
// compared with ONNX Runtime on their ONNX twin where the shared set has
// one; the others are timed alone.
//
//   vantrel_infer_bench [--threads 1,4] [--rounds 10] [--per-round 5] [--filter TEXT] [--no-ort]
//
// ONNX Runtime: NODE_PATH must name a node_modules folder holding
// onnxruntime-node and onnxruntime-common (see bench/README.md).
#include <malloc.h>
#include <rapidjson/document.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BenchFiles.h"
#include "MNN/Interpreter.hpp"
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

// ------------------------------------------------------------ ONNX Runtime worker

class OrtWorker {
public:
    bool start() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execlp("node", "node", "--expose-gc", VANTREL_ORT_WORKER, (char*)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
        return to_ && from_;
    }
    ~OrtWorker() {
        if (to_) fclose(to_);
        if (from_) fclose(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    // Sends one request, returns the parsed answer (an "error" member on failure).
    bool ask(const std::string& request, rapidjson::Document& answer) {
        if (!to_ || !from_) return false;
        std::fputs(request.c_str(), to_);
        std::fputc('\n', to_);
        std::fflush(to_);
        std::string line;
        int ch;
        while ((ch = std::fgetc(from_)) != EOF && ch != '\n') line.push_back((char)ch);
        if (line.empty()) return false;
        answer.Parse(line.c_str());
        if (answer.HasParseError() || !answer.IsObject()) return false;
        if (answer.HasMember("error")) {
            std::fprintf(stderr, "onnxruntime: %s\n", answer["error"].GetString());
            return false;
        }
        return true;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

std::string quoted(const std::string& s) {
    std::string r = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') r += '\\';
        r += c;
    }
    return r + "\"";
}

// ------------------------------------------------------------ our side

struct Ours {
    virtual ~Ours() = default;
    virtual bool run() = 0;
    // A new input size and the first run at it (on zeros): the time of both
    // in ms, without the caller's writing of the new input (ONNX Runtime's
    // side makes its input before its clock starts too); below 0 on failure.
    virtual double reshape(const std::vector<int>&) { return -1; }
};

// ONNX through the MNN runtime (as MNNCore drives it).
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
};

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
        for (const auto& d : g["inputs"][0]["shape"].GetArray()) m.shape.push_back(d.GetInt());
        onnx.push_back(m);
    }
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
    for (const auto& t : tflite) {
        Model m;
        m.label = std::string(t.first) + ".tflite";
        m.tflite = true;
        m.ours = shared(std::string("tflite/") + t.first + ".tflite");
        m.oursInput = shared(std::string("golden/tflite/inputs/") + t.first + "__image.bin");
        if (t.second)
            for (const Model& o : onnx)
                if (o.label == t.second) {
                    m.ort = o.ort;
                    m.ortInput = o.ortInput;
                    m.ortName = o.ortName;
                    m.shape = o.shape;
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

// In a fresh process: load model `index` with `threads` threads, run it
// once, print the time and the peak resident growth.
int measureLoad(int index, int threads) {
    const std::vector<Model> all = models();
    if (index < 0 || (size_t)index >= all.size()) return 1;
    const Model& m = all[index];
    const std::string bytes = readAll(m.ours), input = readAll(m.oursInput);
    const long base = statusKb("VmRSS");
    resetPeak();
    const auto t0 = Clock::now();
    std::unique_ptr<Ours> ours = loadOurs(m, bytes, input, threads);
    const double load = msSince(t0);
    const double peak = (statusKb("VmHWM") - base) / 1024.0;
    if (!ours) return 1;
    std::printf("%f %f\n", load, peak);
    return 0;
}

bool measureInChild(size_t index, int threads, double* load, double* peak) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = 0;
    const std::string cmd = "'" + std::string(exe) + "' --measure-load " + std::to_string(index) + " " + std::to_string(threads);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    const bool ok = std::fscanf(p, "%lf %lf", load, peak) == 2;
    return pclose(p) == 0 && ok;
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
    bool haveTheirs = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> threadCounts{1, 4};
    int rounds = 10, perRound = 5;
    if (argc == 4 && std::string(argv[1]) == "--measure-load") return measureLoad(std::atoi(argv[2]), std::atoi(argv[3]));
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
    std::vector<Row> rows;
    const std::vector<Model> all = models();
    for (size_t mi = 0; mi < all.size(); ++mi) {
        const Model& m = all[mi];
        if (!filter.empty() && m.label.find(filter) == std::string::npos) continue;
        const std::string bytes = readAll(m.ours), input = readAll(m.oursInput);
        for (int threads : threadCounts) {
            Row row;
            row.label = m.label;
            row.threads = threads;
            std::fprintf(stderr, "%s, %d thread(s)\n", m.label.c_str(), threads);
            // Load and peak memory of each side in fresh processes (the
            // median of three: the first run with several threads waits for
            // newly made workers, which a busy machine schedules late).
            {
                std::vector<double> loads, peaks;
                for (int k = 0; k < 3; ++k) {
                    double l = 0, p = 0;
                    if (!measureInChild(mi, threads, &l, &p)) break;
                    loads.push_back(l);
                    peaks.push_back(p);
                }
                if (loads.size() != 3) {
                    std::fprintf(stderr, "  our runtime failed on %s\n", m.label.c_str());
                    continue;
                }
                row.oursLoad = median(loads);
                row.oursPeak = median(peaks);
            }
            std::unique_ptr<Ours> ours = loadOurs(m, bytes, input, threads);
            if (!ours) continue;
            rapidjson::Document answer;
            std::string loadRequest;
            OrtWorker ort;
            row.haveTheirs = useOrt && !m.ort.empty();
            if (row.haveTheirs) {
                std::string shape;
                for (size_t k = 0; k < m.shape.size(); ++k) shape += (k ? "," : "") + std::to_string(m.shape[k]);
                loadRequest = "{\"cmd\":\"load\",\"model\":" + quoted(m.ort) + ",\"threads\":" + std::to_string(threads) +
                              ",\"input\":" + quoted(m.ortInput) + ",\"name\":" + quoted(m.ortName) + ",\"shape\":[" +
                              shape + "]}";
                // Two workers only loaded, then the one the timed runs use:
                // the median of the three loads.
                std::vector<double> loads, peaks;
                for (int k = 0; k < 2 && row.haveTheirs; ++k) {
                    OrtWorker w;
                    if (!w.start() || !w.ask(loadRequest, answer)) {
                        row.haveTheirs = false;
                        break;
                    }
                    loads.push_back(answer["load_ms"].GetDouble());
                    peaks.push_back(answer["peak_mb"].GetDouble());
                }
                if (row.haveTheirs && ort.start() && ort.ask(loadRequest, answer)) {
                    loads.push_back(answer["load_ms"].GetDouble());
                    peaks.push_back(answer["peak_mb"].GetDouble());
                    row.theirsLoad = median(loads);
                    row.theirsPeak = median(peaks);
                } else {
                    row.haveTheirs = false;
                }
            }
            // Warm-up, then alternating rounds.
            for (int k = 0; k < 3; ++k) ours->run();
            if (row.haveTheirs) ort.ask("{\"cmd\":\"run\",\"n\":3}", answer);
            std::vector<double> mine, theirs;
            for (int r = 0; r < rounds; ++r) {
                for (int k = 0; k < perRound; ++k) {
                    const auto t = Clock::now();
                    ours->run();
                    mine.push_back(msSince(t));
                }
                if (row.haveTheirs && ort.ask("{\"cmd\":\"run\",\"n\":" + std::to_string(perRound) + "}", answer))
                    for (const auto& v : answer["times"].GetArray()) theirs.push_back(v.GetDouble());
            }
            // A new input size: our shape propagation, plan and first run
            // against ONNX Runtime's first run at that size.
            row.newSize = otherSize(m.label);
            if (!row.newSize.empty()) {
                row.oursResize = ours->reshape(row.newSize);
                const bool ok2 = row.oursResize >= 0;
                std::string shape;
                for (size_t k = 0; k < row.newSize.size(); ++k) shape += (k ? "," : "") + std::to_string(row.newSize[k]);
                if (row.haveTheirs && ort.ask("{\"cmd\":\"reshape\",\"shape\":[" + shape + "]}", answer))
                    row.theirsResize = answer["first_ms"].GetDouble();
                // Then the steady time at that size, alternating as above.
                std::vector<double> mineNew, theirsNew;
                for (int r = 0; ok2 && r < 3; ++r) {
                    for (int k = 0; k < perRound; ++k) {
                        const auto t1 = Clock::now();
                        ours->run();
                        mineNew.push_back(msSince(t1));
                    }
                    if (row.haveTheirs && ort.ask("{\"cmd\":\"run\",\"n\":" + std::to_string(perRound) + "}", answer))
                        for (const auto& v : answer["times"].GetArray()) theirsNew.push_back(v.GetDouble());
                }
                row.oursAtNew = mineNew.empty() ? -1 : median(mineNew);
                row.theirsAtNew = theirsNew.empty() ? -1 : median(theirsNew);
            }
            if (row.haveTheirs) ort.ask("{\"cmd\":\"close\"}", answer);
            ours.reset();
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
