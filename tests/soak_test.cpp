// Soaks of shared handles: threads create multitask handles from random
// subsets of businesses, run frames through them and release them, in a
// loop, while another thread damages and restores the configuration and model
// files. Every text must be valid JSON; at the end every business must build
// and run again, and resident memory and open file descriptors must not have
// grown beyond small bounds since the warm-up (the live heap in sanitizer
// builds, whose allocators dominate resident memory).
//
// SharedHandlesOnSixteenThreads: a TensorFlow Lite classifier, an ONNX
// classifier through the MNN engine, the similarity business and a business
// without a file, on small frames. RealBusinessesOnSixThreads: the examples'
// detector, pose, face recognition, recommend (which enrols every face it
// sees into its face business), OCR and QR businesses on photographs, a code
// and noise.
//
// VANTREL_SOAK_SECONDS sets the duration of each (default 20 s, the short form
// the suite runs); scripts/soak.sh runs them for minutes in the plain, ASan
// and TSan builds. The random choices come from fixed seeds.
#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "VTBusinessImpl/VTMultitaskImpl.h"
#include "VTConfigManager/VTSecurity.h"
#include "VTPack.h"
#include "VTUtils/VTStringUtil.h"

using namespace Vantrel;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VT_SOAK_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VT_SOAK_SANITIZER 1
#endif
#endif
#ifdef VT_SOAK_SANITIZER
// The sanitizer runtimes' allocator statistics (gcc ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

// Bytes of live heap allocations: the sanitizer's allocator count in its
// builds, glibc's otherwise.
long heapKb() {
#ifdef VT_SOAK_SANITIZER
    return (long)(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    return (long)(mallinfo2().uordblks / 1024);
#endif
}

// Resident memory, after the allocator gave back the free pages it keeps (in
// the plain build: glibc holds freed memory of its many thread arenas, which
// the models' loads and runs leave behind in pieces).
long residentKb() {
#ifndef VT_SOAK_SANITIZER
    malloc_trim(0);
#endif
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n - 1;  // the directory stream itself
}

double soakSeconds() {
    const char* s = std::getenv("VANTREL_SOAK_SECONDS");
    double v = s ? std::atof(s) : 0.0;
    return v > 0 ? v : 20.0;
}

// One business's files: the good bytes, kept to restore them.
struct BusinessFiles {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // path, good bytes
};

class SoakTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (vttest::haveSharedModels()) {
            const std::string plain =
                vttest::readFile(vttest::sharedModel("tflite/mobilenet_v1_0.25_128_quant.tflite"));
            ASSERT_FALSE(plain.empty());
            addModelBusiness("soak_tflite", "mobilenet.model", plain, 1, "[1,128,128,3]");
        }
        const std::string onnx = vttest::readFile(std::string(VANTREL_TEST_DATA) + "/mnn/classes_1000.onnx");
        ASSERT_FALSE(onnx.empty());
        addModelBusiness("soak_onnx", "classes.model", onnx, 2, "[1,3,8,8]");

        std::string data;
        for (int i = 0; i < 32; ++i) data += (i ? "," : "") + std::to_string(i * 7 % 256);
        addConfig("soak_similar",
                  "{\"business\":\"soak_similar\",\"factory_sign\":\"CV_Similar\",\"modelTasks\":[{\"postprocess\":"
                  "{\"chain\":[\"VTPostAggInfo\"],\"content\":{\"spam_labels\":[{\"name\":\"Block\",\"labels\":"
                  "[\"dup\"]}],\"database\":{\"type\":2,\"size\":1,\"feature_size\":32,\"threshold\":0.9,"
                  "\"labels\":[\"dup\"],\"data\":[" + data + "]}}}}]}",
                  {});
        names_.push_back("soak_absent");  // no file at all
    }

    void addModelBusiness(const std::string& name, const std::string& modelName, const std::string& plain, int engine,
                          const std::string& shape) {
        PackedModel p;
        ASSERT_EQ(packModel(plain, "0123456789abcdef", VTSecurity::iv_, p), 0);
        const std::string json =
            vttest::classifierBusinessJson(name, modelName, p.md5, p.secret, (long long)p.size, engine, shape);
        addConfig(name, json, {{dir_.file(modelName), p.cipher}});
    }

    void addConfig(const std::string& name, const std::string& json,
                   std::vector<std::pair<std::string, std::string>> files) {
        const std::string bin = vttest::configFromJson(json);
        ASSERT_FALSE(bin.empty()) << json;
        files.emplace_back(dir_.file(name + ".bin"), bin);
        for (const auto& f : files) vttest::writeFile(f.first, f.second);
        businesses_.push_back(BusinessFiles{name, std::move(files)});
        names_.push_back(name);
    }

    // Replaces a file through a new one renamed over it (readers see the old
    // or the new bytes) or by rewriting it in place (readers may see a short
    // file).
    static void put(const std::string& path, const std::string& bytes, bool inPlace) {
        if (inPlace) {
            vttest::writeFile(path, bytes);
            return;
        }
        const std::string tmp = path + ".new";
        vttest::writeFile(tmp, bytes);
        std::rename(tmp.c_str(), path.c_str());
    }

    // One damage or repair of a random file.
    void mutate(std::mt19937& rng) {
        if (businesses_.empty()) return;
        const BusinessFiles& b = businesses_[rng() % businesses_.size()];
        const auto& f = b.files[rng() % b.files.size()];
        std::string bytes = f.second;
        if (bytes.empty()) return;
        switch (rng() % 6) {
            case 0: std::remove(f.first.c_str()); return;
            case 1: bytes.resize(bytes.size() / 2); break;
            case 2: bytes[rng() % bytes.size()] ^= (char)(1 + rng() % 255); break;
            case 3: bytes.assign(bytes.size(), '\x5a'); break;
            default: break;  // restore
        }
        put(f.first, bytes, rng() % 2);
    }

    void restoreAll() {
        for (const auto& b : businesses_)
            for (const auto& f : b.files) put(f.first, f.second, false);
    }

    // The soak itself: `threads` workers on random subsets of `names` and
    // one to `maxFrames` of the given frames (shared read-only) per handle
    // for soakSeconds(), with the mutator; at least `minRounds` handles must
    // have been used; then the final rebuild and the bounds.
    void soak(const std::vector<std::string>& names, const std::vector<std::unique_ptr<VTMat>>& frames, int threads,
              int maxFrames, long minRounds);

    // Copies the real businesses' directory into the test's directory and
    // registers each business with its configuration and model files; their
    // names, or none when the build has no such directory.
    std::vector<std::string> addRealBusinesses();

    vttest::TempDir dir_;
    std::vector<BusinessFiles> businesses_;
    std::vector<std::string> names_;
};

// The business members of a multitask text written with flags 1, by name.
bool businessCodes(const std::string& text, std::vector<std::pair<std::string, int>>& codes) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
    if (d.HasParseError() || !d.IsObject()) return false;
    codes.clear();
    for (auto m = d.MemberBegin(); m != d.MemberEnd(); ++m) {
        if (!m->value.IsObject() || !m->value.HasMember("e_c") || !m->value["e_c"].IsInt()) continue;
        codes.emplace_back(m->name.GetString(), m->value["e_c"].GetInt());
    }
    return true;
}

}  // namespace

void SoakTest::soak(const std::vector<std::string>& names, const std::vector<std::unique_ptr<VTMat>>& frames,
                    int kThreads, int maxFrames, long minRounds) {
    const double seconds = soakSeconds();
    std::atomic<bool> stop{false}, warm{false};
    std::atomic<long> rounds{0}, texts{0}, bad{0};
    std::atomic<int> firstBadShown{0};
    auto report = [&](const std::string& what) {
        ++bad;
        if (firstBadShown.fetch_add(1) < 3) ADD_FAILURE() << what.substr(0, 400);
    };

    auto worker = [&](int t) {
        std::mt19937 rng(1234 + t);
        while (!stop.load()) {
            std::vector<std::string> chosen;
            for (const auto& n : names)
                if (rng() % 2) chosen.push_back(n);
            if (chosen.empty()) chosen.push_back(names[rng() % names.size()]);
            std::unique_ptr<VTMultitaskImpl> mt(new VTMultitaskImpl(dir_.path(), chosen));
            // The stop is looked at between frames too: a frame of the real
            // businesses takes long in the sanitizer builds.
            for (int i = 0, n = 1 + (int)(rng() % (unsigned)maxFrames); i < n && !stop.load(); ++i) {
                const VTMat& frame = *frames[rng() % frames.size()];
                const unsigned flags = 1u | (unsigned)(rng() % 8);
                const std::string text = mt->predict(frame, flags);
                std::vector<std::pair<std::string, int>> codes;
                if (!businessCodes(text, codes)) report("not JSON: " + text);
                ++texts;
                mt->isSpam(frame);
            }
            mt.reset();
            ++rounds;
        }
    };

    const long rssStart = residentKb(), heapStart = heapKb();
    const int fdStart = openDescriptors();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    std::thread mutator([&] {
        std::mt19937 rng(99);
        while (!stop.load()) {
            if (warm.load()) mutate(rng);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    // Warm-up: a tenth of the time (at least 2 s), then the reference figures.
    const auto begin = std::chrono::steady_clock::now();
    const auto warmUntil = begin + std::chrono::duration<double>(std::max(2.0, seconds / 10));
    std::this_thread::sleep_until(warmUntil);
    const long rssWarm = residentKb(), heapWarm = heapKb();
    const int fdWarm = openDescriptors();
    warm = true;
    std::this_thread::sleep_until(begin + std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& th : threads) th.join();
    mutator.join();
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    restoreAll();

    // With the files restored and every handle gone, every business builds
    // and runs again.
    {
        VTMultitaskImpl mt(dir_.path(), names);
        std::vector<std::pair<std::string, int>> codes;
        const std::string text = mt.predict(*frames[0], 1);
        ASSERT_TRUE(businessCodes(text, codes)) << text;
        EXPECT_EQ(codes.size(), names.size()) << text;
        for (const auto& c : codes) {
            if (c.first == "soak_absent")
                EXPECT_EQ(c.second, -1) << text;
            else
                EXPECT_EQ(c.second, 0) << c.first << ": " << text;
        }
    }

    const long rssEnd = residentKb(), heapEnd = heapKb();
    const int fdEnd = openDescriptors();
    std::printf("soak: %.0f s (%.0f s with the last rounds), %d threads, %zu businesses, %ld handles, %ld texts; "
                "live heap %ld KB at start, %ld KB after warm-up, %ld KB at the end (%+ld KB); resident %ld KB, %ld KB, "
                "%ld KB (%+ld KB); descriptors %d, %d, %d\n",
                seconds, ran, kThreads, names.size(), rounds.load(), texts.load(), heapStart, heapWarm, heapEnd,
                heapEnd - heapWarm, rssStart, rssWarm, rssEnd, rssEnd - rssWarm, fdStart, fdWarm, fdEnd);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GE(rounds.load(), minRounds);
    // Bounds against the warm-up, when handles were alive: the live heap may
    // grow by a tenth or 16 MB (caches of the runtimes), no descriptor may
    // stay open. Resident memory may grow by a quarter or 64 MB in plain
    // builds; in sanitizer builds it is dominated by the sanitizer (ASan holds
    // freed memory in a quarantine of 256 MB, TSan keeps shadow and history),
    // so there the live heap is the measure, and LeakSanitizer checks at exit.
    EXPECT_LE(heapEnd, heapWarm + std::max(heapWarm / 10, 16L * 1024)) << "live heap grew";
#ifndef VT_SOAK_SANITIZER
    EXPECT_LE(rssEnd, rssWarm + std::max(rssWarm / 4, 64L * 1024)) << "resident memory grew";
#endif
    EXPECT_LE(fdEnd, fdWarm) << "file descriptors stayed open";
}

std::vector<std::string> SoakTest::addRealBusinesses() {
    std::vector<std::string> names;
#ifdef VANTREL_SOAK_BUSINESSES
    namespace fs = std::filesystem;
    const std::string from = VANTREL_SOAK_BUSINESSES;
    if (!fs::is_directory(from)) return names;
    for (const auto& entry : fs::directory_iterator(from))
        if (entry.is_regular_file())
            vttest::writeFile(dir_.file(entry.path().filename().string()), vttest::readFile(entry.path().string()));
    for (const char* name : {"detector", "pose", "recommend_faces", "recommend", "ocr", "qrcode"}) {
        // The JSON text next to each binary names its model files.
        rapidjson::Document d;
        const std::string json = vttest::readFile(from + "/" + name + ".json");
        d.Parse(json.c_str(), json.size());
        if (d.HasParseError() || !d.IsObject() || !d.HasMember("modelTasks")) continue;
        BusinessFiles b{name, {}};
        b.files.emplace_back(dir_.file(std::string(name) + ".bin"), vttest::readFile(dir_.file(std::string(name) + ".bin")));
        for (const auto& task : d["modelTasks"].GetArray())
            if (task.HasMember("model_name") && task["model_name"].IsString()) {
                const std::string model = dir_.file(task["model_name"].GetString());
                b.files.emplace_back(model, vttest::readFile(model));
            }
        businesses_.push_back(std::move(b));
        names.push_back(name);
    }
#endif
    return names;
}

TEST_F(SoakTest, SharedHandlesOnSixteenThreads) {
    // Frames of a few sizes, shared read-only by every thread.
    std::vector<std::unique_ptr<VTMat>> frames;
    for (auto wh : {std::pair<int, int>{64, 48}, {160, 120}, {33, 17}}) {
        frames.emplace_back(new VTMat(wh.second, wh.first, VT_Uint8C3, true));
        for (int i = 0; i < wh.first * wh.second * 3; ++i) frames.back()->data[i] = (unsigned char)(i * 13 % 251);
    }
    soak(names_, frames, 16, 4, 17);
}

TEST_F(SoakTest, RealBusinessesOnSixThreads) {
    // Only the real businesses' files are damaged here.
    businesses_.clear();
    std::vector<std::string> names = addRealBusinesses();
    if (names.size() < 6 || !vttest::haveSharedModels())
        GTEST_SKIP() << "the real businesses are not in this build (a cross build or no shared model set)";
    names.push_back("soak_absent");
    // Frames, RGB: the group photograph first (faces to enrol), a person for
    // the pose, the text sample, a code on the kite photograph, noise for the
    // QR business and a small synthetic frame.
    std::vector<std::unique_ptr<VTMat>> frames;
    std::vector<cv::Mat> keep;
    auto add = [&](cv::Mat bgr, double scale) {
        ASSERT_FALSE(bgr.empty());
        cv::Mat rgb;
        if (scale != 1.0) cv::resize(bgr, bgr, cv::Size(), scale, scale, cv::INTER_AREA);
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        keep.push_back(rgb);
        frames.emplace_back(new VTMat(rgb.rows, rgb.cols, VT_Uint8C3, rgb.data, false));
    };
    auto image = [](const char* name) { return cv::imread(vttest::sharedModel(std::string("images/") + name)); };
    add(image("face.jpg"), 1.0);
    add(image("squat.bmp"), 0.6);
    add(image("ppocr_sample.jpg"), 0.6);
    cv::Mat kite, code = image("qr_hello.png");
    cv::resize(image("kite_and_cold.jpg"), kite, cv::Size(640, 360), 0, 0, cv::INTER_AREA);
    code.copyTo(kite(cv::Rect(400, 120, code.cols, code.rows)));
    add(kite, 1.0);
    cv::Mat noise(256, 256, CV_8UC3);
    cv::RNG(5).fill(noise, cv::RNG::UNIFORM, 0, 256);
    add(noise, 1.0);
    cv::Mat small(48, 64, CV_8UC3, cv::Scalar(40, 90, 160));
    add(small, 1.0);
    // A round of these businesses takes seconds in the sanitizer builds:
    // every thread must finish one at least.
    soak(names, frames, 6, 2, 6);
}
