// Test-only native library for the Java tests: a probe business under the
// unassigned sign 5 that reports what it was given, so that the tests can see
// the converted frame through the JSON text. Linked against libvantrel_jni and
// loaded after it; never part of the product.
//
// The probe's named integer "mode" selects its report:
//   0  the label "h<rows>w<cols>c<channels>s<step>t<type>o<owns>x<digest>":
//      the image header, whether the image owns its storage, and the 32-bit
//      FNV-1a digest of its pixel bytes row by row (padding excluded);
//   1  the label "0" and nothing else (no work on the frame);
//   2  a label holding an emoji and bytes that are not UTF-8;
//   3  the label "0", after waiting at the gate while it is closed (see
//      vantrel_probe_close_gate): a run that lasts until the test lets it end.
// "spam" 1 marks every frame as spam.
#include <jni.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "VTBusinessImpl/VTBSAbstract.h"
#include "VTFramework/VTResult.h"

using namespace Vantrel;

namespace {

std::atomic<int> g_live{0};
std::atomic<int> g_created{0};
std::atomic<int> g_predictions{0};

// The gate of mode 3: open unless a test closed it.
std::mutex g_gateMutex;
std::condition_variable g_gateChanged;
bool g_gateOpen = true;
int g_waiting = 0;

void passGate() {
    std::unique_lock<std::mutex> lock(g_gateMutex);
    ++g_waiting;
    g_gateChanged.notify_all();
    g_gateChanged.wait(lock, [] { return g_gateOpen; });
    --g_waiting;
}

uint32_t digest(const VTMat& image) {
    uint32_t h = 2166136261u;
    if (image.empty()) return h;
    const int rowBytes = image.w * image.c * image.elemSize;
    for (int r = 0; r < image.h; ++r) {
        const unsigned char* p = image.getRow<unsigned char>(r);
        for (int i = 0; i < rowBytes; ++i) h = (h ^ p[i]) * 16777619u;
    }
    return h;
}

class ProbeBusiness : public VTBSAbstract {
public:
    explicit ProbeBusiness(const VTConfigManager& manager) {
        VTContext ctx;
        manager.updateContext(0, ctx);
        mode_ = ctx.getKVInteger("mode", 0);
        spam_ = ctx.getKVInteger("spam", 0) != 0;
        ++g_live;
        ++g_created;
    }
    ~ProbeBusiness() override { --g_live; }

    std::unique_ptr<VTResult> predict(const VTMat& image) override {
        std::lock_guard<std::mutex> lock(mtx_);
        ++g_predictions;
        std::string label = "0";
        if (mode_ == 0) {
            char text[128];
            std::snprintf(text, sizeof text, "h%dw%dc%ds%dt%do%dx%08x", image.h, image.w, image.c, image.step,
                          (int)image.t, image.ownsData() ? 1 : 0, digest(image));
            label = text;
        } else if (mode_ == 3) {
            passGate();
        } else if (mode_ == 2) {
            // U+1F600, a lone 0xFF, a truncated three-byte sequence and an
            // encoded surrogate.
            label = "A\xF0\x9F\x98\x80" "B\xFF" "C\xE2\x82" "D\xED\xA0\x80" "E";
        }
        std::unique_ptr<VTResult> r(new VTResult(0, 0.0, ""));
        r->aggInfo = std::make_shared<AggInfo>();
        r->aggInfo->labelSet.insert(label);
        r->aggInfo->spamInfo.isSpam = spam_;
        if (spam_) r->aggInfo->spamInfo.spamLabel = label;
        return r;
    }

private:
    int mode_ = 0;
    bool spam_ = false;
    std::mutex mtx_;
};

class ProbeCreator : public BusinessFactory::Creator {
public:
    VTBSAbstract* onCreate(const std::string&, const VTConfigManager& manager) const override {
        return new ProbeBusiness(manager);
    }
};

const bool g_registered = BusinessFactory::addCreator(5, new ProbeCreator);

}  // namespace

// For the native harness, which links this library directly.
extern "C" JNIEXPORT int vantrel_probe_registered() { return g_registered ? 1 : 0; }
extern "C" JNIEXPORT int vantrel_probe_live() { return g_live.load(); }
extern "C" JNIEXPORT int vantrel_probe_created() { return g_created.load(); }
extern "C" JNIEXPORT int vantrel_probe_predictions() { return g_predictions.load(); }
extern "C" JNIEXPORT void vantrel_probe_close_gate() {
    std::lock_guard<std::mutex> lock(g_gateMutex);
    g_gateOpen = false;
}
extern "C" JNIEXPORT void vantrel_probe_open_gate() {
    std::lock_guard<std::mutex> lock(g_gateMutex);
    g_gateOpen = true;
    g_gateChanged.notify_all();
}
// Waits up to `ms` milliseconds until `n` runs wait at the gate; 1 when they do.
extern "C" JNIEXPORT int vantrel_probe_await_waiting(int n, int ms) {
    std::unique_lock<std::mutex> lock(g_gateMutex);
    return g_gateChanged.wait_for(lock, std::chrono::milliseconds(ms), [n] { return g_waiting >= n; }) ? 1 : 0;
}

namespace {

jboolean registered(JNIEnv*, jclass) { return vantrel_probe_registered() ? JNI_TRUE : JNI_FALSE; }
jint liveProbes(JNIEnv*, jclass) { return vantrel_probe_live(); }
jint createdProbes(JNIEnv*, jclass) { return vantrel_probe_created(); }
jint predictions(JNIEnv*, jclass) { return vantrel_probe_predictions(); }
void closeGate(JNIEnv*, jclass) { vantrel_probe_close_gate(); }
void openGate(JNIEnv*, jclass) { vantrel_probe_open_gate(); }
// Gives the free pages the C allocator keeps back to the system.
void trimNativeHeap(JNIEnv*, jclass) { malloc_trim(0); }
jboolean awaitWaiting(JNIEnv*, jclass, jint n, jint ms) { return vantrel_probe_await_waiting(n, ms) ? JNI_TRUE : JNI_FALSE; }

JNINativeMethod kNatives[] = {
    {const_cast<char*>("registered"), const_cast<char*>("()Z"), reinterpret_cast<void*>(registered)},
    {const_cast<char*>("liveProbes"), const_cast<char*>("()I"), reinterpret_cast<void*>(liveProbes)},
    {const_cast<char*>("createdProbes"), const_cast<char*>("()I"), reinterpret_cast<void*>(createdProbes)},
    {const_cast<char*>("predictions"), const_cast<char*>("()I"), reinterpret_cast<void*>(predictions)},
    {const_cast<char*>("closeGate"), const_cast<char*>("()V"), reinterpret_cast<void*>(closeGate)},
    {const_cast<char*>("openGate"), const_cast<char*>("()V"), reinterpret_cast<void*>(openGate)},
    {const_cast<char*>("awaitWaiting"), const_cast<char*>("(II)Z"), reinterpret_cast<void*>(awaitWaiting)},
    {const_cast<char*>("trimNativeHeap"), const_cast<char*>("()V"), reinterpret_cast<void*>(trimNativeHeap)},
};

}  // namespace

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) return -1;
    jclass cls = env->FindClass("com/pellux/vantrel/ProbeKit");
    if (cls == nullptr) {
        // Loaded by the native harness, which has no use for these methods.
        env->ExceptionClear();
        return JNI_VERSION_1_6;
    }
    jint rc = env->RegisterNatives(cls, kNatives, (jint)(sizeof kNatives / sizeof kNatives[0]));
    env->DeleteLocalRef(cls);
    return rc == JNI_OK ? JNI_VERSION_1_6 : -1;
}
