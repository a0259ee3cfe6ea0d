// One 1280x720 frame holding one QR code through the QR business (run + JSON)
// next to OpenCV's WeChatQRCode with its own detector and super-resolution
// models doing the same job on the same frame; and frames of noise through the
// business next to that real frame.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/wechat_qrcode.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "BenchFiles.h"
#include "VTBusinessImpl/VTMultitaskImpl.h"
#include "VTCaffeBundle.h"
#include "VTConfigManager/VTSecurity.h"
#include "VTPack.h"
#include "VTUtils/VTStringUtil.h"
#include "VantrelConf_generated.h"

using namespace Vantrel;

namespace {

// Measures one frame through two QR readers, the Vantrel business and OpenCV's WeChatQRCode, and
// reports the ratio of their times. QrDir first writes a temporary configuration directory: two
// enciphered model bundles plus a FlatBuffers description naming them. VTMultitaskImpl is then
// opened on that directory, while the reference reader loads the plain Caffe files. Both get the
// same picture from qrFrame(), in RGB for one and BGR for the other, and both must return kPayload
// before timing starts.
const std::string kModels = VANTREL_SHARED_MODELS;
const std::string kPayload = "https://example.com/vantrel/qr-benchmark?frame=1280x720";

using vtbench::readAll;

// A configuration directory holding the two enciphered Caffe bundles and the
// QR business over them.
struct QrDir {
    std::string path;
    bool ok = false;
    QrDir() {
        // The process id in the name keeps two benchmark processes running at once out of each
        // other's directory.
        path = (std::filesystem::temp_directory_path() / ("vantrel-qr-bench-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(path);
        PackedModel det, sr;
        // Stops at the first bundle that can't be built and leaves ok false, so BM_QrFrame skips
        // instead of opening a directory without qr.bin.
        if (!pack(VANTREL_QR_DETECT_ROWS, kModels + "/caffe/qr_detect.caffemodel", "qr_detect.bin", det) ||
            !pack(kModels + "/caffe/qr_sr.prototxt", kModels + "/caffe/qr_sr.caffemodel", "qr_sr.bin", sr))
            return;
        flatbuffers::FlatBufferBuilder b;
        // Adds one model entry to the buffer. FlatBuffers doesn't allow nested building, so the
        // transform, the preprocessing config and the entry are finished in that order, innermost
        // first. A post of 0 is a null offset and leaves that field out of the table.
        auto task = [&b](int ordinal, conf_::Technique tech, const char* name, const PackedModel& p,
                         flatbuffers::Offset<conf_::PostProcessConfig> post) {
            // Grey pixels in as x / 255.
            std::vector<float> means{0.0f}, stds{1.0f / 255.0f};
            std::vector<int> shape{1, 1, 384, 384};
            auto transform = conf_::CreateCVTransConfigDirect(b, 3, &means, &stds, 0, 0, "GRAY");
            auto pre = conf_::CreateCVPreConfigDirect(b, &shape, transform);
            return conf_::CreateModelTaskConfDirect(b, 2, tech, name, "1", p.size, p.md5.c_str(), p.secret.c_str(),
                                                    (int8_t)ordinal, conf_::PreProcessConfig_cvConfig, pre.Union(),
                                                    post);
        };
        auto db = conf_::CreateFeatureDatabaseDirect(b, nullptr, 0, 0, 0, nullptr, 0.3f);
        auto content = conf_::CreatePostProcessContentDirect(b, 0, nullptr, db, nullptr, nullptr, nullptr, "QRCode");
        std::vector<int8_t> chain{conf_::PostProcessType_VTPostDetect2};
        auto post = conf_::CreatePostProcessConfigDirect(b, &chain, content);
        // The ordinals 0 and 1 follow the order of the list. The post-processing chain is attached
        // to the detector entry; the second entry carries none.
        std::vector<flatbuffers::Offset<conf_::ModelTaskConf>> tasks{
            task(0, conf_::Technique_Detection, "qr_detect.bin", det, post),
            task(1, conf_::Technique_RawInference, "qr_sr.bin", sr, 0)};
        // "qr" is also the stem of qr.bin and the name passed to VTMultitaskImpl, so change all
        // three together.
        auto root = conf_::CreateVantrelConfDirect(b, "qr", conf_::BusinessFactorySign_CV_QRCode, &tasks);
        // The buffer pointer and size read below are valid only once the buffer is finished.
        conf_::FinishVantrelConfBuffer(b, root);
        std::ofstream(path + "/qr.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(b.GetBufferPointer()), (std::streamsize)b.GetSize());
        ok = true;
    }
    // Joins the network text and weights into one bundle, enciphers it under a fresh random key
    // and writes the cipher as name. The size, md5 and secret left in p go into the model entry,
    // so pack() must run before task().
    bool pack(const std::string& text, const std::string& weights, const std::string& name, PackedModel& p) {
        std::string bundle;
        if (!packCaffeBundle(readAll(text), readAll(weights), bundle)) return false;
        if (packModel(bundle, randomKey(), VTSecurity::iv_, p) != 0) return false;
        std::ofstream(path + "/" + name, std::ios::binary) << p.cipher;
        return true;
    }
    ~QrDir() { std::filesystem::remove_all(path); }
};

// The function-local static is built on the first call and reused afterwards, so repeated calls of
// the benchmark don't encipher the models again. The directory is removed when the process exits.
QrDir& qrDir() {
    static QrDir dir;
    return dir;
}

// The kite photograph stretched to 1280x720 (RGB) with one code of 5 pixels
// per module pasted on it.
cv::Mat qrFrame() {
    cv::Mat photo = cv::imread(kModels + "/images/kite_and_cold.jpg", cv::IMREAD_COLOR);
    if (photo.empty()) return photo;
    cv::Mat frame;
    cv::resize(photo, frame, cv::Size(1280, 720), 0, 0, cv::INTER_AREA);
    cv::cvtColor(frame, frame, cv::COLOR_BGR2RGB);
    cv::Mat code;
    cv::QRCodeEncoder::create()->encode(kPayload, code);
    // Nearest-neighbour scaling keeps the module edges hard; an interpolating filter would add
    // grey pixels between black and white.
    cv::resize(code, code, cv::Size(), 5, 5, cv::INTER_NEAREST);
    // The white margin adds 40 pixels to each dimension and sets the code off from the photograph.
    cv::copyMakeBorder(code, code, 20, 20, 20, 20, cv::BORDER_CONSTANT, cv::Scalar(255));
    cv::cvtColor(code, code, cv::COLOR_GRAY2RGB);
    // The pasted picture must fit between (760, 260) and the frame's corner, which leaves 520x460.
    // Less the margin, that is 420 pixels of height, or 84 modules of 5 pixels. A longer payload
    // that needs more would make the rectangle invalid.
    code.copyTo(frame(cv::Rect(760, 260, code.cols, code.rows)));
    return frame;
}

// One frame through the multitask object: run and JSON text.
std::string frameText(VTMultitaskImpl& mt, const VTMat& frame, unsigned flags) {
    MultitaskResult_t r = mt.run(frame);
    AggInfo agg;
    return mt.encodeMultiTaskResult(r, agg, flags);
}

}  // namespace

// Both sides alternately in every iteration, timed by the wall clock (both
// run their networks on worker threads, 4 each: the engine's getNumOfCores()
// and cv::setNumThreads(4) for OpenCV's own loops). ratio = ours / theirs.
static void BM_QrFrame(benchmark::State& state) {
    const QrDir& dir = qrDir();
    cv::Mat rgb = qrFrame();
    if (!dir.ok || rgb.empty()) {
        state.SkipWithError("shared QR models, the adapted detector text or the photograph missing");
        return;
    }
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    const int threads = cv::getNumThreads();
    cv::setNumThreads(4);
    cv::wechat_qrcode::WeChatQRCode reference(kModels + "/caffe/qr_detect.prototxt",
                                              kModels + "/caffe/qr_detect.caffemodel",
                                              kModels + "/caffe/qr_sr.prototxt", kModels + "/caffe/qr_sr.caffemodel");
    VTMultitaskImpl mt(dir.path, {"qr"});
    VTMat frame(rgb.rows, rgb.cols, VT_Uint8C3, rgb.data, false);

    // Both must read the code before they are timed.
    const std::string text = frameText(mt, frame, 1);
    const std::vector<std::string> theirs = reference.detectAndDecode(bgr);
    if (text.find("\"bbox_cls\":\"" + kPayload + "\"") == std::string::npos || theirs.size() != 1 ||
        theirs[0] != kPayload) {
        state.SkipWithError(("the code was not read by both: " + text).c_str());
        cv::setNumThreads(threads);
        return;
    }

    using Clock = std::chrono::steady_clock;
    double ours = 0, ref = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        std::string json = frameText(mt, frame, 0);
        auto b = Clock::now();
        std::vector<std::string> decoded = reference.detectAndDecode(bgr);
        auto c = Clock::now();
        benchmark::DoNotOptimize(json.data());
        benchmark::DoNotOptimize(decoded.data());
        ours += std::chrono::duration<double, std::micro>(b - a).count();
        ref += std::chrono::duration<double, std::micro>(c - b).count();
        state.SetIterationTime(std::chrono::duration<double>(c - a).count());
    }
    cv::setNumThreads(threads);
    const double n = (double)state.iterations();
    state.counters["ours_us"] = ours / n;
    state.counters["theirs_us"] = ref / n;
    state.counters["ratio"] = ref > 0 ? ours / ref : 0;
}
BENCHMARK(BM_QrFrame)->Name("qr_frame/1280x720/vs_wechat_qrcode")->UseManualTime()->Unit(benchmark::kMillisecond);

// A square RGB frame of uniform noise, the same bytes in every run.
static cv::Mat noiseFrame(int side) {
    cv::Mat frame(side, side, CV_8UC3);
    cv::RNG rng(0x5eed + (uint64_t)side);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    return frame;
}

// The real frame and a noise frame of side x side pixels alternately through
// one multitask object holding the QR business (run + JSON, flags 0).
// ratio = noise / real: the bound the business keeps is 3.
static void BM_QrNoise(benchmark::State& state) {
    const QrDir& dir = qrDir();
    cv::Mat rgb = qrFrame();
    if (!dir.ok || rgb.empty()) {
        state.SkipWithError("shared QR models, the adapted detector text or the photograph missing");
        return;
    }
    const int side = (int)state.range(0);
    cv::Mat noise = noiseFrame(side);
    VTMultitaskImpl mt(dir.path, {"qr"});
    VTMat real(rgb.rows, rgb.cols, VT_Uint8C3, rgb.data, false);
    VTMat hostile(noise.rows, noise.cols, VT_Uint8C3, noise.data, false);
    // The real frame must be read and the noise frame must read nothing.
    const std::string first = frameText(mt, real, 1), none = frameText(mt, hostile, 1);
    if (first.find("\"bbox_cls\":\"" + kPayload + "\"") == std::string::npos ||
        none.find("\"bbox_cls\":\"\"") == std::string::npos && none.find("\"objects\":[]") == std::string::npos) {
        state.SkipWithError(("unexpected texts: " + first + " / " + none).c_str());
        return;
    }

    using Clock = std::chrono::steady_clock;
    double ours = 0, ref = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        const std::string r = frameText(mt, real, 0);
        auto b = Clock::now();
        const std::string n = frameText(mt, hostile, 0);
        auto c = Clock::now();
        benchmark::DoNotOptimize(r.size() + n.size());
        ref += std::chrono::duration<double, std::micro>(b - a).count();
        ours += std::chrono::duration<double, std::micro>(c - b).count();
        state.SetIterationTime(std::chrono::duration<double>(c - a).count());
    }
    const double n = (double)state.iterations();
    state.counters["noise_us"] = ours / n;
    state.counters["real_us"] = ref / n;
    state.counters["ratio"] = ref > 0 ? ours / ref : 0;
}
BENCHMARK(BM_QrNoise)
    ->Name("qr_noise/vs_real_1280x720")
    ->Arg(512)
    ->Arg(2048)
    ->Arg(4096)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
