// OCR: the detector's post-processing (probability map to boxes) on the real
// map of the shared sample next to the same steps written with OpenCV alone,
// and one whole OCR frame of the sample split into its stages.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "BenchFiles.h"
#include "VTConfigManager/VTSecurity.h"
#include "VTOCR/VTOCRImpl.h"
#include "VTOCR/VTOCRProc/VTOCRGeometry.h"
#include "VTOCR/VTOCRProc/VTPostOCR.h"
#include "VTPack.h"
#include "VTUtils/VTStringUtil.h"
#include "VantrelConf_generated.h"

using namespace Vantrel;

namespace {

using Clock = std::chrono::steady_clock;

// Microseconds from a to b, with fractions; negative if b is the earlier point.
double us(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

using vtbench::readAll;

// Takes its vector by value because nth_element reorders it. An even count gives the upper of the
// two middle values, so {1, 2, 3, 4} yields 3; an empty vector yields 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + (long)(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Must stay above kDetMap, which is built from it during static initialisation.
const std::string kShared = VANTREL_SHARED_MODELS;
// The detector's map of the sample at 320 x 480 (ONNX Runtime), and the
// sample's size.
const std::string kDetMap = kShared + "/golden/onnx/ocr_det_en_ppocrv3__image__0.bin";
// The map and the frame differ by a factor of about 1.67 in both directions; DetPostProcess is
// given both sizes.
constexpr int kMapRows = 320, kMapCols = 480, kFrameRows = 533, kFrameCols = 800;

// The same candidate steps with OpenCV alone: threshold, contours,
// minimum-area rectangles and the mean score inside each rectangle.
size_t opencvBoxes(const cv::Mat& pred, float boxThresh, std::vector<cv::RotatedRect>& out) {
    cv::Mat bitmap;
    // The result is still a float image of 0 and 255. findContours needs 8-bit input in this mode,
    // hence the conversion that follows.
    cv::threshold(pred, bitmap, 0.3, 255, cv::THRESH_BINARY);
    bitmap.convertTo(bitmap, CV_8U);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    out.clear();
    for (const auto& c : contours) {
        // One or two points enclose no area. The check on the rectangle below likewise drops
        // anything less than 3 map pixels across its shorter side.
        if (c.size() <= 2) continue;
        cv::RotatedRect rect = cv::minAreaRect(c);
        if (std::min(rect.size.width, rect.size.height) < 3) continue;
        cv::Point2f corners[4];
        rect.points(corners);
        // Scoring is confined to the contour's bounding box, so the mask stays small and the mean
        // does not scan the whole map for each contour.
        cv::Rect window = cv::boundingRect(c) & cv::Rect(0, 0, pred.cols, pred.rows);
        cv::Mat mask = cv::Mat::zeros(window.size(), CV_8UC1);
        cv::Point pts[4];
        // Corners are cut to whole pixels and moved into the window: x = 120.7 with a window
        // starting at 118 becomes 2. A corner of the tilted rectangle may fall outside the window;
        // fillConvexPoly clips it.
        for (int k = 0; k < 4; ++k) pts[k] = cv::Point((int)corners[k].x - window.x, (int)corners[k].y - window.y);
        cv::fillConvexPoly(mask, pts, 4, cv::Scalar(1));
        // The mean runs over the rectangle, not over the contour itself, so background between the
        // two lowers the score.
        if (cv::mean(pred(window), mask)[0] >= boxThresh) out.push_back(rect);
    }
    return out.size();
}

}  // namespace

// Both sides alternately in every iteration: ratio = ours / OpenCV only.
static void BM_OcrDetPost(benchmark::State& state) {
    std::string bytes = readAll(kDetMap);
    // 320 x 480 floats make 614400 bytes. An empty string from a missing file fails this test too.
    if (bytes.size() != sizeof(float) * kMapRows * kMapCols) {
        state.SkipWithError("golden detector map missing");
        return;
    }
    // pred is only a view of the bytes, so the string must stay alive and unchanged for as long as
    // the map is used.
    cv::Mat pred(kMapRows, kMapCols, CV_32FC1, &bytes[0]);
    DetConf conf;
    // The OpenCV side is handed this same threshold, so both sides filter by the same score.
    conf.boxThresh = 0.6f;
    conf.unclipRatio = 1.5f;
    conf.minBoxLen = 4;
    conf.maxBoxNum = 100;
    conf.maxCandidates = 10000;
    conf.useDilation = 0;
    conf.usePolygon = 0;
    std::vector<double> ours, theirs;
    size_t oursBoxes = 0, theirBoxes = 0;
    std::vector<TextBox> boxes;
    std::vector<float> scores;
    std::vector<cv::RotatedRect> rects;
    for (auto _ : state) {
        // Clearing the results counts towards our side, just as opencvBoxes clears its own output
        // within its time.
        auto a = Clock::now();
        boxes.clear();
        scores.clear();
        DetPostProcess(boxes, scores, pred.ptr<float>(), kMapRows, kMapCols, kFrameRows, kFrameCols, conf);
        auto b = Clock::now();
        theirBoxes = opencvBoxes(pred, conf.boxThresh, rects);
        auto c = Clock::now();
        oursBoxes = boxes.size();
        ours.push_back(us(a, b));
        theirs.push_back(us(b, c));
        // The reported time covers both sides together; the comparison has to be read from the
        // counters.
        state.SetIterationTime(std::chrono::duration<double>(c - a).count());
    }
    // Medians over the iterations: one call is short enough for a preemption
    // to outweigh it on the shared machine.
    const double o = median(ours), t = median(theirs);
    state.counters["ours_us"] = o;
    state.counters["theirs_us"] = t;
    // Below 1 means our side is faster: 300 us against 400 us gives 0.75.
    state.counters["ratio"] = t > 0 ? o / t : 0;
    state.counters["boxes"] = (double)oursBoxes;
    state.counters["opencv_boxes"] = (double)theirBoxes;
}
// Manual time is what makes the benchmark use the values passed to SetIterationTime.
BENCHMARK(BM_OcrDetPost)->Name("ocr_detpost/ppocr_map_320x480/vs_opencv")->UseManualTime()->Unit(benchmark::kMicrosecond);

namespace {

// A configuration directory with the three shared OCR models (the recogniser
// in its five-output form from the build tree) and the business "ocr".
struct OcrDir {
    // ok turns true only after the last file is written. Every early return in the constructor
    // leaves it false, and the destructor still removes whatever was created.
    std::string path;
    bool ok = false;
    OcrDir() {
        // The process id keeps two runs on one machine out of each other's directory.
        path = (std::filesystem::temp_directory_path() / ("vantrel-ocr-bench-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(path);
        // The order detector, classifier, recogniser is fixed: the index t below selects shapes,
        // normalisation, labels and file name, and BM_OcrFrame opens the tasks by the same numbers
        // 0, 1 and 2.
        const std::string models[3] = {kShared + "/onnx/ocr_det_en_ppocrv3.onnx",
                                       kShared + "/onnx/ocr_cls_ppocr_mobile_v2.onnx", VANTREL_OCR_REC5};
        std::vector<std::string> labels{"blank"};
        unsigned n = 0;
        if (!readFileLines(kShared + "/onnx/ocr_en_dict.txt", &labels, &n)) return;
        // Keeps "blank" at index 0 plus the n dictionary lines, then the space goes last. A
        // dictionary of 95 lines gives 97 labels. The order matters because decoding looks up a
        // class number in this list.
        labels.resize(n + 1);
        labels.push_back(" ");
        flatbuffers::FlatBufferBuilder b;
        std::vector<flatbuffers::Offset<conf_::ModelTaskConf>> tasks;
        const std::vector<float> half(3, 127.5f), halfScale(3, 1.0f / 127.5f);
        const std::vector<float> imagenet{123.675f, 116.28f, 103.53f};
        // The usual ImageNet statistics rescaled to byte values: 255 in the first channel becomes
        // (255 - 123.675) / 58.395, about 2.25. The classifier and recogniser use the plain range
        // from -1 to 1 instead.
        const std::vector<float> imagenetScale{1 / (0.229f * 255), 1 / (0.224f * 255), 1 / (0.225f * 255)};
        // Shapes are flat runs of channel, height, width. The recogniser lists six of them, one
        // for each width that BM_OcrFrame uses.
        const std::vector<int> shapes[3] = {{3, 960, 960}, {3, 48, 192},
                                            {3, 32, 160, 3, 32, 320, 3, 32, 480, 3, 32, 640, 3, 32, 800, 3, 32, 960}};
        for (int t = 0; t < 3; ++t) {
            std::string plain = readAll(models[t]);
            if (plain.empty()) return;
            PackedModel p;
            // Each model is packed with a key of its own. The size, digest and secret entered in
            // the task below come from this same PackedModel, so the file and its entry must
            // always be written from one packing.
            packModel(plain, randomKey(), VTSecurity::iv_, p);
            const std::string name = "m" + std::to_string(t) + ".bin";
            std::ofstream(path + "/" + name, std::ios::binary) << p.cipher;
            std::vector<flatbuffers::Offset<flatbuffers::String>> l;
            if (t == 2)
                for (const auto& s : labels) l.push_back(b.CreateString(s));
            // FlatBuffers are built from the inside out: strings, vectors and child tables have to
            // be finished before the table that refers to them is started, which fixes the order
            // of the calls in this loop.
            auto db = conf_::CreateFeatureDatabaseDirect(b, nullptr, 0, 0, 0, t == 2 ? &l : nullptr,
                                                         t == 0 ? 0.6f : 0.5f);
            auto content = conf_::CreatePostProcessContentDirect(b, 0, nullptr, db);
            std::vector<int8_t> chain{conf_::PostProcessType_VTPostOCR};
            auto post = conf_::CreatePostProcessConfigDirect(b, &chain, content);
            auto transform = conf_::CreateCVTransConfigDirect(b, 3, t == 0 ? &imagenet : &half,
                                                              t == 0 ? &imagenetScale : &halfScale, 0, 0, "BGR");
            auto pre = conf_::CreateCVPreConfigDirect(b, &shapes[t], transform);
            tasks.push_back(conf_::CreateModelTaskConfDirect(b, 2, conf_::Technique_RawInference, name.c_str(), "1",
                                                             p.size, p.md5.c_str(), p.secret.c_str(), (int8_t)t,
                                                             conf_::PreProcessConfig_cvConfig, pre.Union(), post));
        }
        auto root = conf_::CreateVantrelConfDirect(b, "ocr", conf_::BusinessFactorySign_CV_OCR, &tasks);
        conf_::FinishVantrelConfBuffer(b, root);
        // The file is named after the business, "ocr", the name under which BM_OcrFrame opens this
        // directory. The temporary stream closes at the end of the statement, so the data is
        // written out before ok is set.
        std::ofstream(path + "/ocr.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(b.GetBufferPointer()), (std::streamsize)b.GetSize());
        ok = true;
    }
    ~OcrDir() { std::filesystem::remove_all(path); }
};

// Built on first use, so a run that filters out the frame benchmark never packs the models. The
// directory is deleted when the process ends.
OcrDir& ocrDir() {
    static OcrDir dir;
    return dir;
}

// The stages of one frame, run as the business runs them, each timed.
struct Stages {
    // Sums in microseconds over all iterations; they are divided by the iteration count only when
    // the counters are set.
    double detector = 0, crops = 0, orientation = 0, recogniser = 0, post = 0;
};

}  // namespace

// One whole frame of the sample through the business (frame_ms), then the
// same frame stage by stage with tasks of the same configuration: the
// detector, the crops (cutting, turning and resizing), the orientation
// classifier, the recogniser (each model stage with its preprocessing,
// inference and output copies) and the post-processing (the detector's boxes,
// CTC decoding and the JSON). ratio = the library's own stages (crops and
// post-processing) / all stages.
static void BM_OcrFrame(benchmark::State& state) {
    if (!ocrDir().ok) {
        state.SkipWithError("shared OCR models or the five-output recogniser missing");
        return;
    }
    cv::Mat bgr = cv::imread(kShared + "/images/ppocr_sample.jpg", cv::IMREAD_COLOR), rgb;
    if (bgr.empty()) {
        state.SkipWithError("sample image missing");
        return;
    }
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    VTMat frame(rgb.rows, rgb.cols, VT_Uint8C3, rgb.data, false);

    // The business measured as a whole. The tasks that follow are separate instances from the same
    // configuration, so timing the stages leaves the state of ocr alone.
    VTOCRImpl ocr(ocrDir().path, "ocr");
    VTConfigManager manager(ocrDir().path, "ocr");
    VTCVInference det(manager, 0), cls(manager, 1);
    // One recogniser for each width, resized once here, so that the stage timings contain no
    // resizing of the recogniser.
    std::vector<std::unique_ptr<VTCVInference>> recs;
    const std::vector<int> widths{160, 320, 480, 640, 800, 960};
    bool loaded = ocr.statusCode() == 0 && det.loadModel() == 0 && cls.loadModel() == 0;
    cls.resizeModel({1, 3, 48, 192});
    std::vector<float> ratios;
    for (int w : widths) {
        recs.emplace_back(new VTCVInference(manager, 2));
        loaded = loaded && recs.back()->loadModel() == 0;
        recs.back()->resizeModel({1, 3, 32, w});
        // Width over height at the recogniser's input height of 32: 5, 10, 15, 20, 25 and 30.
        ratios.push_back((float)w / 32.0f);
    }
    if (!loaded) {
        state.SkipWithError("OCR models did not load");
        return;
    }
    // A reference into the first recogniser's configuration, valid only while recs[0] exists.
    const std::vector<std::string>& labels = recs[0]->cContextC().getPostpConfig().database.labels;
    // Loads the business's classifier and recognisers and every model size.
    for (int i = 0; i < 2; ++i) ocr.predict(frame);

    auto runStages = [&](Stages& s) {
        auto t0 = Clock::now();
        int h = 0, w = 0;
        // The matrix serves only to pass the frame's size. Choosing the input size and resizing
        // the detector both count as detector time.
        getDetInputSize(cv::Mat(rgb.rows, rgb.cols, CV_8UC3), h, w, 960);
        det.resizeModel({1, 3, h, w});
        VTResult result("CV_OCR");
        det.predict(frame, result);
        auto t1 = Clock::now();
        // The detector's post-processing again, on its own: counted as
        // post-processing, not as the detector.
        const VTensor& map = result.outputs->front();
        std::vector<TextBox> boxes;
        std::vector<float> scores;
        DetConf conf;
        setDetConfig(det.cContextC(), conf);
        DetPostProcess(boxes, scores, map.data<float>(), map.height(), map.width(), rgb.rows, rgb.cols, conf);
        auto t2 = Clock::now();
        // predict already includes the box step, so the time of the repeat is taken off again: 50
        // ms for predict and 1 ms for the repeat count as 49 ms detector and 1 ms post-processing.
        s.detector += us(t0, t1) - us(t1, t2);
        s.post += us(t1, t2);
        // Runs from the last box to the first. Testing before decrementing keeps the unsigned
        // index valid and skips the loop when there are no boxes.
        for (size_t n = result.ocrs->size(); n-- > 0;) {
            OCRData& item = (*result.ocrs)[n];
            TextBox box;
            for (size_t k = 0; k < 4; ++k) box[k] = cv::Point(item.bbox[k][0], item.bbox[k][1]);
            auto c0 = Clock::now();
            cv::Mat crop = GetRotateCropImage(rgb, box);
            cv::Mat clsIn = ClsResizeImg(crop, {3, 48, 192});
            auto c1 = Clock::now();
            VTResult fresh;
            cls.predict(VTMat(clsIn.rows, clsIn.cols, VT_Uint8C3, clsIn.data, false), fresh);
            auto c2 = Clock::now();
            // Class 1 marks text that is upside down. The full crop is turned, not the
            // classifier's resized copy, because the recogniser's input is cut from it next.
            if (fresh.ocrs->front().ocrCls == 1) cv::rotate(crop, crop, cv::ROTATE_180);
            // Picks the narrowest width whose ratio is at least that of the crop: 400 x 40 has
            // ratio 10 and goes to 320. Anything above 25 ends in the last bucket, 960, even a
            // ratio of 40.
            size_t bucket = 0;
            while (bucket + 1 < ratios.size() && (float)crop.cols / (float)crop.rows > ratios[bucket]) ++bucket;
            cv::Mat recIn = CrnnResizeImg(crop, {3, 32, widths[bucket]});
            auto c3 = Clock::now();
            recs[bucket]->predict(VTMat(recIn.rows, recIn.cols, VT_Uint8C3, recIn.data, false), fresh);
            auto c4 = Clock::now();
            // Index 4 is the last of the recogniser's five outputs, which is why the five-output
            // form of the model is required.
            const VTensor& probs = fresh.outputs->at(4);
            auto text = RecPostProcess(probs.data<float>(), probs.dims()[1], probs.dims()[2], labels);
            benchmark::DoNotOptimize(text);
            auto c5 = Clock::now();
            s.crops += us(c0, c1) + us(c2, c3);
            s.orientation += us(c1, c2);
            // As with the detector, the separately timed decoding is subtracted from the
            // recogniser and booked as post-processing, so it is not counted twice.
            s.recogniser += us(c3, c4) - us(c4, c5);
            s.post += us(c4, c5);
        }
        auto j0 = Clock::now();
        benchmark::DoNotOptimize(result.encode(2));
        s.post += us(j0, Clock::now());
    };

    double frameUs = 0;
    Stages s;
    for (auto _ : state) {
        auto a = Clock::now();
        std::unique_ptr<VTResult> r = ocr.predict(frame);
        std::string text = r->encode(2);
        auto b = Clock::now();
        benchmark::DoNotOptimize(text);
        runStages(s);
        frameUs += us(a, b);
        // Only the whole frame including its JSON is reported as time; runStages lies outside the
        // interval from a to b.
        state.SetIterationTime(std::chrono::duration<double>(b - a).count());
    }
    const double n = (double)state.iterations();
    const double own = (s.crops + s.post) / n;
    // The denominator is the sum of the separately timed stages, not frame_ms, which comes from a
    // different run of the same image.
    const double stages = (s.detector + s.crops + s.orientation + s.recogniser + s.post) / n;
    state.counters["frame_ms"] = frameUs / n / 1000;
    state.counters["detector_ms"] = s.detector / n / 1000;
    state.counters["crops_ms"] = s.crops / n / 1000;
    state.counters["orientation_ms"] = s.orientation / n / 1000;
    state.counters["recogniser_ms"] = s.recogniser / n / 1000;
    state.counters["post_ms"] = s.post / n / 1000;
    // The ratio table shows the library's own stages against the whole frame.
    state.counters["ours_us"] = own;
    state.counters["theirs_us"] = stages;
    state.counters["ratio"] = stages > 0 ? own / stages : 0;
}
BENCHMARK(BM_OcrFrame)->Name("ocr_frame/ppocr_sample/own_stages_vs_frame")->UseManualTime()->Unit(benchmark::kMillisecond);
