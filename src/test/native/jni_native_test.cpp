// Native harness of the Java bridge: a JVM embedded with JNI_CreateJavaVM,
// and the natives called directly with its environment, so that sanitizers
// see the bridge, the bitmap layer and the businesses (java itself is not
// instrumented). Needs the compiled stand-in classes on the JVM's class path
// and the probe business library.
#include <gtest/gtest.h>
#include <jni.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VTBusiness/VTBSMultitask.h"
#include "VTBusiness/VTBitmapUtil.h"
#include "VTBusiness/VTFrameIntake.h"
#include "VTBusiness/VTJniText.h"

extern "C" int vantrel_probe_registered();
extern "C" int vantrel_probe_live();
extern "C" int vantrel_probe_created();
extern "C" void vantrel_probe_close_gate();
extern "C" void vantrel_probe_open_gate();
extern "C" int vantrel_probe_await_waiting(int n, int ms);

// Allocation failures on demand: the array forms of operator new and delete
// are replaced for the whole process, and large array allocations fail on a
// thread that asks for it. The library allocates its image storage this way.
namespace {
thread_local size_t t_failAbove = 0;
}  // namespace

void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    if (t_failAbove != 0 && n > t_failAbove) return nullptr;
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n) {
    void* p = operator new[](n, std::nothrow);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

JavaVM* g_vm = nullptr;

class Jvm : public ::testing::Environment {
public:
    void SetUp() override {
        // No attach listener thread (nothing attaches, and it races with
        // itself at exit under TSan); no handlers for the shell's signals.
        std::vector<std::string> texts = {"-Djava.class.path=" VANTREL_TEST_CLASSPATH, "-Xrs",
                                          "-XX:+DisableAttachMechanism"};
#if VANTREL_CHECK_JNI
        texts.push_back("-Xcheck:jni");
#endif
        if (const char* extra = std::getenv("VANTREL_JVM_OPTIONS")) {
            std::istringstream in(extra);
            for (std::string o; in >> o;) texts.push_back(o);
        }
        std::vector<JavaVMOption> options(texts.size());
        for (size_t i = 0; i < texts.size(); ++i) options[i].optionString = const_cast<char*>(texts[i].c_str());
        JavaVMInitArgs args;
        args.version = JNI_VERSION_1_6;
        args.nOptions = (jint)options.size();
        args.options = options.data();
        args.ignoreUnrecognized = JNI_FALSE;
        JNIEnv* env = nullptr;
        ASSERT_EQ(JNI_CreateJavaVM(&g_vm, reinterpret_cast<void**>(&env), &args), JNI_OK);
    }
};

const ::testing::Environment* const g_jvm = ::testing::AddGlobalTestEnvironment(new Jvm);

// The environment of the calling thread, attached on first use.
JNIEnv* env() {
    JNIEnv* e = nullptr;
    if (g_vm->GetEnv(reinterpret_cast<void**>(&e), JNI_VERSION_1_6) == JNI_OK) return e;
    g_vm->AttachCurrentThread(reinterpret_cast<void**>(&e), nullptr);
    return e;
}

// Local references of one step, freed together.
class LocalFrame {
public:
    explicit LocalFrame(JNIEnv* e) : env_(e) { env_->PushLocalFrame(32); }
    ~LocalFrame() { env_->PopLocalFrame(nullptr); }

private:
    JNIEnv* env_;
};

std::string text(JNIEnv* e, jstring s) {
    if (s == nullptr) return "<null>";
    const jsize n = e->GetStringLength(s);
    const jchar* chars = e->GetStringChars(s, nullptr);
    std::string out = Vantrel::utf16ToUtf8(reinterpret_cast<const char16_t*>(chars), (size_t)n);
    e->ReleaseStringChars(s, chars);
    return out;
}

std::string label(const std::string& json) {
    const std::string key = "\"image_info\":{\"label\":\"";
    size_t at = json.find(key);
    if (at == std::string::npos) return "<no label>";
    at += key.size();
    return json.substr(at, json.find('"', at) - at);
}

int code(const std::string& json) {
    int c = 1;
    return std::sscanf(json.c_str(), "{\"e_c\":%d", &c) == 1 ? c : 1;
}

// The probe's label of an image (see the probe business).
std::string probeLabel(const Vantrel::VTMat& image) {
    uint32_t h = 2166136261u;
    for (int r = 0; r < image.h; ++r) {
        const unsigned char* p = image.getRow<unsigned char>(r);
        for (int i = 0; i < image.w * image.c; ++i) h = (h ^ p[i]) * 16777619u;
    }
    char out[128];
    std::snprintf(out, sizeof out, "h%dw%dc%ds%dt%do%dx%08x", image.h, image.w, image.c, image.step, (int)image.t,
                  image.ownsData() ? 1 : 0, h);
    return out;
}

std::vector<unsigned char> bytes(size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = (unsigned char)(x >> 24);
    }
    return v;
}

jbyteArray javaBytes(JNIEnv* e, const std::vector<unsigned char>& v) {
    jbyteArray a = e->NewByteArray((jsize)v.size());
    e->SetByteArrayRegion(a, 0, (jsize)v.size(), reinterpret_cast<const jbyte*>(v.data()));
    return a;
}

// A stand-in bitmap over native memory the caller owns.
jobject javaBitmap(JNIEnv* e, int w, int h, int stride, int format, void* pixels, size_t capacity) {
    jclass cls = e->FindClass("android/graphics/Bitmap");
    jmethodID ctor = e->GetMethodID(cls, "<init>", "(IIIILjava/nio/ByteBuffer;)V");
    jobject buffer = e->NewDirectByteBuffer(pixels, (jlong)capacity);
    return e->NewObject(cls, ctor, w, h, stride, format, buffer);
}

int callInt(JNIEnv* e, jobject obj, const char* method) {
    jclass cls = e->GetObjectClass(obj);
    jmethodID m = e->GetMethodID(cls, method, "()I");
    const int v = e->CallIntMethod(obj, m);
    if (e->ExceptionCheck()) {
        e->ExceptionDescribe();
        return -1;
    }
    return v;
}

const int kRGBA8888 = 1, kRGB565 = 4;

// A directory with one probe business; removed at destruction.
class ProbeDir {
public:
    explicit ProbeDir(const std::string& config) {
        char tmpl[] = "/tmp/vantrel-jni-native-XXXXXX";
        path_ = mkdtemp(tmpl);
        static std::atomic<int> counter{0};
        name_ = config + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
        std::ifstream in(std::string(VANTREL_PROBE_CONFIGS) + "/" + config + ".bin", std::ios::binary);
        std::ofstream out(path_ + "/" + name_ + ".bin", std::ios::binary);
        out << in.rdbuf();
    }
    ~ProbeDir() {
        std::remove((path_ + "/" + name_ + ".bin").c_str());
        rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    const std::string& name() const { return name_; }

    jlong handle(JNIEnv* e) const {
        LocalFrame frame(e);
        jclass string = e->FindClass("java/lang/String");
        jobjectArray names = e->NewObjectArray(1, string, e->NewStringUTF(name_.c_str()));
        return createMultitaskOneDir(e, nullptr, e->NewStringUTF(path_.c_str()), names);
    }

private:
    std::string path_, name_;
};

}  // namespace

TEST(JniNative, ProbeIsRegistered) { EXPECT_EQ(vantrel_probe_registered(), 1); }

TEST(JniNative, RgbaBitmapPixelsAreBorrowed) {
    JNIEnv* e = env();
    LocalFrame frame(e);
    const int w = 5, h = 3, stride = 24;
    std::vector<unsigned char> pixels = bytes((size_t)stride * h, 1);
    jobject bitmap = javaBitmap(e, w, h, stride, kRGBA8888, pixels.data(), pixels.size());
    {
        VTBitmapUtil util(e, bitmap);
        ASSERT_TRUE(util.clinic().isHealth());
        EXPECT_EQ(util.imageMat().data, pixels.data());  // not copied
        EXPECT_EQ(util.imageMat().step, stride);
        EXPECT_EQ(util.imageMat().t, Vantrel::VT_Uint8C4);
        EXPECT_EQ(callInt(e, bitmap, "outstandingLocks"), 1);  // locked while the converter lives
    }
    EXPECT_EQ(callInt(e, bitmap, "outstandingLocks"), 0);
    EXPECT_EQ(callInt(e, bitmap, "unbalancedUnlocks"), 0);
}

TEST(JniNative, AllocationFailureRaisesUnknown) {
    JNIEnv* e = env();
    LocalFrame frame(e);
    ProbeDir dir("probe_idle");
    jlong handle = dir.handle(e);
    ASSERT_NE(handle, 0);
    const int w = 512, h = 512;
    std::vector<unsigned char> pixels(2u * w * h, 0x5A);
    jobject bitmap = javaBitmap(e, w, h, 2 * w, kRGB565, pixels.data(), pixels.size());
    jbyteArray gray = javaBytes(e, std::vector<unsigned char>((size_t)w * h, 7));

    const struct {
        const char* what;
        bool raw;
    } cases[] = {{"RGB_565 bitmap", false}, {"raw gray frame", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            t_failAbove = 1 << 16;
            VTBitmapUtil util = c.raw ? VTBitmapUtil(e, gray, w, h, Vantrel::VT_RawGray) : VTBitmapUtil(e, bitmap);
            t_failAbove = 0;
            EXPECT_EQ(util.clinic().statusCode(), -15);
            EXPECT_GE(util.costTime(), 0.0);
            EXPECT_TRUE(util.imageMat().empty());
            EXPECT_TRUE(e->ExceptionCheck());
        }
        // The pending exception survives the unlocking of the pixels.
        jthrowable thrown = e->ExceptionOccurred();
        ASSERT_NE(thrown, nullptr);
        e->ExceptionClear();
        jclass exceptionClass = e->FindClass("java/lang/Exception");
        EXPECT_TRUE(e->IsSameObject(e->GetObjectClass(thrown), exceptionClass));
        jmethodID getMessage = e->GetMethodID(exceptionClass, "getMessage", "()Ljava/lang/String;");
        jobject message = e->CallObjectMethod(thrown, getMessage);
        ASSERT_FALSE(e->ExceptionCheck());
        EXPECT_EQ(text(e, static_cast<jstring>(message)), "unknown");

        // Through the natives: no text (the exception is the answer), no spam.
        t_failAbove = 1 << 16;
        jstring r = c.raw ? runRawData(e, nullptr, handle, gray, h, w, Vantrel::VT_RawGray, 0)
                          : run(e, nullptr, handle, bitmap, 0);
        t_failAbove = 0;
        EXPECT_EQ(r, nullptr);
        EXPECT_TRUE(e->ExceptionCheck());
        e->ExceptionClear();
        t_failAbove = 1 << 16;
        jboolean spam = c.raw ? isSpamRawData(e, nullptr, handle, gray, h, w, Vantrel::VT_RawGray)
                              : isSpam(e, nullptr, handle, bitmap);
        t_failAbove = 0;
        EXPECT_FALSE(spam);
        EXPECT_TRUE(e->ExceptionCheck());
        e->ExceptionClear();
    }
    EXPECT_EQ(callInt(e, bitmap, "outstandingLocks"), 0);
    EXPECT_EQ(callInt(e, bitmap, "unbalancedUnlocks"), 0);
    // Afterwards the same frames convert.
    EXPECT_EQ(code(text(e, run(e, nullptr, handle, bitmap, 0))), 0);
    EXPECT_EQ(code(text(e, runRawData(e, nullptr, handle, gray, h, w, Vantrel::VT_RawGray, 0))), 0);
    releaseMultitask(e, nullptr, handle);
}

namespace {

// One thread's frame and the label the probe must report for it.
struct Frame {
    int format = 0, w = 0, h = 0, stride = 0;  // format 0: RGBA bitmap
    std::vector<unsigned char> data;
    std::string expected;

    explicit Frame(int index) {
        format = index % 7;
        w = 12 + 2 * index;
        h = 10 + index;
        if (format == 0) {
            stride = 4 * w + 12;
            data = bytes((size_t)stride * h, (unsigned)index);
            Vantrel::VTMat view(h, w, 4, stride, Vantrel::VT_Uint8C4, false);
            view.data = data.data();
            expected = probeLabel(view);
            view.data = nullptr;
        } else {
            data = bytes((size_t)Vantrel::rawBytesNeeded(w, h, format), (unsigned)index);
            Vantrel::VTMat image;
            Vantrel::convertRawFrame(data.data(), (int64_t)data.size(), w, h, format, image);
            expected = probeLabel(image);
        }
    }
};

void runFrames(jlong handle, const Frame& f, int iterations, std::atomic<int>& failures) {
    JNIEnv* e = env();
    LocalFrame outer(e);
    jobject input = f.format == 0 ? javaBitmap(e, f.w, f.h, f.stride, kRGBA8888, const_cast<unsigned char*>(f.data.data()),
                                               f.data.size())
                                  : javaBytes(e, f.data);
    for (int k = 0; k < iterations; ++k) {
        LocalFrame frame(e);
        jstring r = f.format == 0 ? run(e, nullptr, handle, input, k % 3)
                                  : runRawData(e, nullptr, handle, static_cast<jbyteArray>(input), f.h, f.w, f.format, k % 3);
        if (label(text(e, r)) != f.expected) ++failures;
        jboolean spam = f.format == 0 ? isSpam(e, nullptr, handle, input)
                                      : isSpamRawData(e, nullptr, handle, static_cast<jbyteArray>(input), f.h, f.w, f.format);
        if (spam) ++failures;
    }
}

}  // namespace

TEST(JniNative, ConcurrentCallsOnOneHandle) {
    ProbeDir dir("probe_digest");
    jlong handle = dir.handle(env());
    ASSERT_NE(handle, 0);
    const int threads = 6;
    std::vector<Frame> frames;
    for (int i = 0; i < threads; ++i) frames.emplace_back(i);
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            runFrames(handle, frames[i], 40, failures);
            g_vm->DetachCurrentThread();
        });
    for (auto& t : pool) t.join();
    EXPECT_EQ(failures.load(), 0);
    releaseMultitask(env(), nullptr, handle);
}

TEST(JniNative, ConcurrentHandlesSharingABusiness) {
    ProbeDir dir("probe_digest");
    const int threads = 6;
    std::vector<Frame> frames;
    for (int i = 0; i < threads; ++i) frames.emplace_back(i + 1);
    const int live = vantrel_probe_live(), created = vantrel_probe_created();
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            // Each thread builds, uses and releases its own handle, at the
            // same time as the others.
            JNIEnv* e = env();
            jlong handle = dir.handle(e);
            if (handle == 0) ++failures;
            else runFrames(handle, frames[i], 40, failures);
            releaseMultitask(e, nullptr, handle);
            g_vm->DetachCurrentThread();
        });
    for (auto& t : pool) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(vantrel_probe_created(), created + 1);
    EXPECT_EQ(vantrel_probe_live(), live);
}

TEST(JniNative, LoopReleasesEverything) {
    JNIEnv* e = env();
    ProbeDir dir("probe_digest");
    const int live = vantrel_probe_live();
    Frame nv21(6);
    for (int k = 0; k < 1000; ++k) {
        LocalFrame frame(e);
        jlong handle = dir.handle(e);
        jbyteArray data = javaBytes(e, nv21.data);
        EXPECT_EQ(label(text(e, runRawData(e, nullptr, handle, data, nv21.h, nv21.w, nv21.format, 1))), nv21.expected);
        EXPECT_EQ(code(text(e, runRawData(e, nullptr, handle, data, nv21.h, nv21.w, 9, 1))), -14);
        isSpamRawData(e, nullptr, handle, data, nv21.h, nv21.w, nv21.format);
        releaseMultitask(e, nullptr, handle);
        if (HasFailure()) break;
    }
    EXPECT_EQ(vantrel_probe_live(), live);
}

namespace {
const char kHandleError[] = "{\"e_c\":-5,\"time\":0.000,\"v\":\"3.2.5\"}";
}  // namespace

TEST(JniNative, UnknownAndReleasedHandlesAnswerLikeUnbuiltOnes) {
    JNIEnv* e = env();
    LocalFrame frame(e);
    ProbeDir dir("probe_digest");
    const int live = vantrel_probe_live();
    jlong kept = dir.handle(e), released = dir.handle(e);
    ASSERT_NE(released, 0);
    Frame nv21(6);
    jbyteArray data = javaBytes(e, nv21.data);
    releaseMultitask(e, nullptr, released);
    for (jlong h : {released, (jlong)1, (jlong)12345, (jlong)-1, (jlong)140000000000000LL, kept + 16}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(text(e, runRawData(e, nullptr, h, data, nv21.h, nv21.w, nv21.format, 1)), kHandleError);
        EXPECT_FALSE(isSpamRawData(e, nullptr, h, data, nv21.h, nv21.w, nv21.format));
        releaseMultitask(e, nullptr, h);
    }
    EXPECT_EQ(label(text(e, runRawData(e, nullptr, kept, data, nv21.h, nv21.w, nv21.format, 1))), nv21.expected);
    releaseMultitask(e, nullptr, kept);
    EXPECT_EQ(vantrel_probe_live(), live);
}

TEST(JniNative, ReleaseDuringARunTakesEffectWhenItEnds) {
    ProbeDir dir("probe_hold");
    const int live = vantrel_probe_live();
    jlong handle = dir.handle(env());
    ASSERT_NE(handle, 0);
    Frame nv21(6);
    std::string answer;
    vantrel_probe_close_gate();
    std::thread runner([&] {
        JNIEnv* e = env();
        {
            LocalFrame frame(e);
            answer = text(e, runRawData(e, nullptr, handle, javaBytes(e, nv21.data), nv21.h, nv21.w, nv21.format, 1));
        }
        g_vm->DetachCurrentThread();
    });
    EXPECT_EQ(vantrel_probe_await_waiting(1, 10000), 1);
    {
        JNIEnv* e = env();
        LocalFrame frame(e);
        releaseMultitask(e, nullptr, handle);
        EXPECT_EQ(vantrel_probe_live(), live + 1);  // the running call holds it
        jbyteArray data = javaBytes(e, nv21.data);
        EXPECT_EQ(text(e, runRawData(e, nullptr, handle, data, nv21.h, nv21.w, nv21.format, 0)), kHandleError);
    }
    vantrel_probe_open_gate();
    runner.join();
    EXPECT_EQ(code(answer), 0) << answer;
    EXPECT_NE(answer.find("\"" + dir.name() + "\":{\"e_c\":0"), std::string::npos) << answer;
    EXPECT_EQ(vantrel_probe_live(), live);
}

TEST(JniNative, ReleaseRacingCallsOnManyThreads) {
    ProbeDir dir("probe_digest");
    const int live = vantrel_probe_live();
    Frame nv21(6);
    std::atomic<int> failures{0};
    for (int round = 0; round < 20; ++round) {
        jlong handle = dir.handle(env());
        ASSERT_NE(handle, 0);
        std::vector<std::thread> pool;
        for (int i = 0; i < 4; ++i)
            pool.emplace_back([&] {
                JNIEnv* e = env();
                {
                    LocalFrame outer(e);
                    jbyteArray data = javaBytes(e, nv21.data);
                    for (int k = 0; k < 10; ++k) {
                        LocalFrame inner(e);
                        const std::string t =
                            text(e, runRawData(e, nullptr, handle, data, nv21.h, nv21.w, nv21.format, 0));
                        if (t != kHandleError && label(t) != nv21.expected) ++failures;
                        isSpamRawData(e, nullptr, handle, data, nv21.h, nv21.w, nv21.format);
                    }
                }
                g_vm->DetachCurrentThread();
            });
        if (round % 2) std::this_thread::yield();
        releaseMultitask(env(), nullptr, handle);
        for (auto& t : pool) t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(vantrel_probe_live(), live);
}
