#include "VTBusiness/VTBSMultitask.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "VTBusiness/VTBitmapUtil.h"
#include "VTBusiness/VTHandle.h"
#include "VTBusiness/VTJniText.h"
#include "VTBusinessImpl/VTMultitaskImpl.h"
#include "VTFramework/VTResult.h"
#include "VTUtils/VTLog.h"

using Vantrel::AggInfo;
using Vantrel::MultitaskResult_t;
using Vantrel::VTMultitaskImpl;
using Vantrel::VTResult;

namespace {

const char kClassName[] = "com/pellux/vantrel/VTMtUtil";

// The live handles of the process. A handle is still the object's address
// widened to a jlong, but only a handle listed here is ever used as one: an
// unknown or released value answers like a handle that could not be built.
// Every call holds a share of its object for its whole length, so an rm
// during a run takes the handle out of the table at once and the object goes
// when the last running call on it ends.
class HandleTable {
public:
    static HandleTable& instance() {
        // Never destroyed: calls may still arrive while the process exits.
        static HandleTable* table = new HandleTable;
        return *table;
    }

    // The handle of a new object, 0 when it cannot be listed.
    jlong add(std::unique_ptr<VTMultitaskImpl> object) {
        std::shared_ptr<VTMultitaskImpl> shared(std::move(object));
        const jlong handle = (jlong)Vantrel::handleOfAddress(shared.get());
        std::lock_guard<std::mutex> lock(mutex_);
        live_[handle] = std::move(shared);
        return handle;
    }

    // A share of the object of a live handle, or null.
    std::shared_ptr<VTMultitaskImpl> find(jlong handle) const {
        if (handle == 0) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = live_.find(handle);
        return it == live_.end() ? nullptr : it->second;
    }

    // The table's share of a live handle (null for an unknown one); the
    // caller drops it outside the table's lock.
    std::shared_ptr<VTMultitaskImpl> remove(jlong handle) {
        if (handle == 0) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = live_.find(handle);
        if (it == live_.end()) return nullptr;
        std::shared_ptr<VTMultitaskImpl> object = std::move(it->second);
        live_.erase(it);
        return object;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<jlong, std::shared_ptr<VTMultitaskImpl>> live_;
};

jlong toHandle(VTMultitaskImpl* mt) { return HandleTable::instance().add(std::unique_ptr<VTMultitaskImpl>(mt)); }
std::shared_ptr<VTMultitaskImpl> fromHandle(jlong handle) { return HandleTable::instance().find(handle); }

// Clears a pending Java exception; true when there was one.
bool clearException(JNIEnv* env) {
    if (!env->ExceptionCheck()) return false;
    env->ExceptionClear();
    return true;
}

// Reads a Java string as UTF-8 (not the JNI's modified UTF-8, so that names
// with characters beyond U+FFFF reach the file system as they are written).
bool readJavaString(JNIEnv* env, jstring text, std::string& out) {
    // A null string leaves `out` as it was and returns false, whereas an empty Java string
    // succeeds with an empty result.
    if (text == nullptr) return false;
    const jsize length = env->GetStringLength(text);
    const jchar* chars = env->GetStringChars(text, nullptr);
    // Null here means that the JVM ran out of memory and has raised an exception; it is cleared so
    // that the caller can go on using the JNI.
    if (chars == nullptr) {
        clearException(env);
        return false;
    }
    out = Vantrel::utf16ToUtf8(reinterpret_cast<const char16_t*>(chars), (size_t)length);
    env->ReleaseStringChars(text, chars);
    return true;
}

// A Java string from UTF-8; invalid bytes become U+FFFD. Null (with an
// OutOfMemoryError pending) when the JVM has no memory for it.
jstring newJavaString(JNIEnv* env, const std::string& text) {
    const std::u16string wide = Vantrel::utf8ToUtf16(text);
    return env->NewString(reinterpret_cast<const jchar*>(wide.data()), (jsize)wide.size());
}

// Only memory exhaustion can make the library throw: the Java caller gets a
// java.lang.Exception "unknown" instead of an unwinding through the JVM.
void raiseUnknown(JNIEnv* env) {
    VT_LOGE("VTBSMultitask call failed with an exception!\n");
    // An exception that is already pending is kept: it says more than "unknown", and FindClass may
    // not be called while one is pending.
    if (env->ExceptionCheck()) return;
    jclass cls = env->FindClass("java/lang/Exception");
    // A failed lookup has raised its own exception, which then reaches the Java caller instead.
    if (cls == nullptr) return;
    env->ThrowNew(cls, "unknown");
    env->DeleteLocalRef(cls);
}

// The JSON returned for a handle of 0: a result with the status kMultitaskEmpty and a time of 0.
std::string handleErrorText() {
    VTResult failed(Vantrel::kMultitaskEmpty, 0.0, "");
    return failed.encodeWithAggInfo(0);
}

// The JSON text of one converted frame: the conversion's error envelope, or
// the multitask text with the conversion time added to the run time.
std::string frameText(VTMultitaskImpl& mt, const VTBitmapUtil& frame, jint flags) {
    if (!frame.clinic().isHealth()) {
        VTResult failed(frame.clinic().statusCode(), frame.costTime(), "");
        VT_LOGE("VTBSMultitask preprocess image error!\n");
        return failed.encodeWithAggInfo(0);
    }
    MultitaskResult_t result = mt.run(frame.imageMat());
    // The reported time thus covers the conversion as well as the run, as it does in the error
    // envelope above.
    result.time += frame.costTime();
    AggInfo agg;
    return mt.encodeMultiTaskResult(result, agg, (unsigned)flags);
}

// A frame that could not be converted counts as not spam; only the log tells this apart from a
// real negative answer.
bool frameSpam(VTMultitaskImpl& mt, const VTBitmapUtil& frame) {
    if (!frame.clinic().isHealth()) {
        VT_LOGE("VTBSMultitask preprocess image error!\n");
        return false;
    }
    return mt.isSpam(frame.imageMat());
}

// The text as the Java result. While an exception is pending (a failed
// conversion raised one) no string may be created: the caller sees the
// exception and no value.
jstring returnText(JNIEnv* env, const std::string& text) {
    if (env->ExceptionCheck()) return nullptr;
    return newJavaString(env, text);
}

}  // namespace

// Creates an engine whose businesses share one configuration directory. Returns 0 when the
// directory or the array cannot be read; a single unreadable name is only skipped, so the engine
// may get fewer names than Java passed, or none.
jlong createMultitaskOneDir(JNIEnv* env, jclass, jstring configDir, jobjectArray businessNames) {
    try {
        std::string dir;
        if (!readJavaString(env, configDir, dir)) {
            VT_LOGE("VTBSMultitask configuration directory cannot be read!\n");
            return 0;
        }
        if (businessNames == nullptr) {
            VT_LOGE("VTBSMultitask business names are null!\n");
            return 0;
        }
        const jsize n = env->GetArrayLength(businessNames);
        std::vector<std::string> names;
        names.reserve((size_t)n);
        for (jsize i = 0; i < n; ++i) {
            jstring item = static_cast<jstring>(env->GetObjectArrayElement(businessNames, i));
            // Checked before the next JNI call, since most of them may not be made while an
            // exception is pending.
            if (clearException(env)) return 0;
            std::string name;
            const bool ok = readJavaString(env, item, name);
            // Released in every round: local references otherwise pile up until the native method
            // returns, and a long array could exhaust their table.
            if (item) env->DeleteLocalRef(item);
            if (!ok) {
                VT_LOGE("VTBSMultitask business name %d is null, skipped!\n", (int)i);
                continue;
            }
            names.push_back(std::move(name));
        }
        return toHandle(new VTMultitaskImpl(dir, names));
    } catch (...) {
        raiseUnknown(env);
        return 0;
    }
}

// Creates an engine from a List of Pair(business name, directory), so each business can have its
// own directory. The list is read through its Java methods and fields. Failing to read the list
// itself returns 0, while an unusable pair is skipped.
jlong createMultitask(JNIEnv* env, jclass, jobject pairList) {
    try {
        if (pairList == nullptr) {
            VT_LOGE("VTBSMultitask business list is null!\n");
            return 0;
        }
        jclass listClass = env->GetObjectClass(pairList);
        jclass pairClass = env->FindClass("android/util/Pair");
        // Needed for the type checks below: the fields of a Pair are plain Objects and must be
        // proven to be strings before they are cast.
        jclass stringClass = pairClass ? env->FindClass("java/lang/String") : nullptr;
        // Each lookup runs only when the previous one worked: a failed one
        // leaves an exception pending, under which the JNI may not be used.
        jfieldID first = stringClass ? env->GetFieldID(pairClass, "first", "Ljava/lang/Object;") : nullptr;
        jfieldID second = first ? env->GetFieldID(pairClass, "second", "Ljava/lang/Object;") : nullptr;
        jmethodID get = (listClass && second) ? env->GetMethodID(listClass, "get", "(I)Ljava/lang/Object;") : nullptr;
        jmethodID size = get ? env->GetMethodID(listClass, "size", "()I") : nullptr;
        // `size` is the last link of the lookup chain, so it is null if any of the earlier lookups
        // failed, and this one test covers them all.
        if (size == nullptr) {
            clearException(env);
            VT_LOGE("VTBSMultitask business list cannot be read!\n");
            return 0;
        }
        const jint n = env->CallIntMethod(pairList, size);
        if (clearException(env)) return 0;
        std::vector<std::pair<std::string, std::string>> pairs;
        // A negative size must not be cast to size_t, where it would become a huge reservation;
        // the loop below then runs zero times.
        pairs.reserve(n > 0 ? (size_t)n : 0);
        for (jint i = 0; i < n; ++i) {
            jobject pair = env->CallObjectMethod(pairList, get, i);
            // An exception from get() ends the creation, because the list itself is failing and
            // not just one entry.
            if (clearException(env)) {
                VT_LOGE("VTBSMultitask business list cannot be read!\n");
                return 0;
            }
            jobject name = nullptr, dir = nullptr;
            // The field IDs belong to Pair and may be used only on its instances. For a null or
            // foreign element both fields stay null, and the entry is skipped below.
            if (pair != nullptr && env->IsInstanceOf(pair, pairClass)) {
                name = env->GetObjectField(pair, first);
                dir = env->GetObjectField(pair, second);
            }
            std::string nameText, dirText;
            // The order matters: null checks first, then the type checks, and only then the casts
            // and reads. The first failure stops the chain.
            const bool ok = name && dir && env->IsInstanceOf(name, stringClass) &&
                            env->IsInstanceOf(dir, stringClass) &&
                            readJavaString(env, static_cast<jstring>(name), nameText) &&
                            readJavaString(env, static_cast<jstring>(dir), dirText);
            if (name) env->DeleteLocalRef(name);
            if (dir) env->DeleteLocalRef(dir);
            if (pair) env->DeleteLocalRef(pair);
            if (!ok) {
                VT_LOGE("VTBSMultitask pair %d has no business name or directory, skipped!\n", (int)i);
                continue;
            }
            pairs.emplace_back(std::move(nameText), std::move(dirText));
        }
        env->DeleteLocalRef(stringClass);
        env->DeleteLocalRef(pairClass);
        env->DeleteLocalRef(listClass);
        return toHandle(new VTMultitaskImpl(pairs));
    } catch (...) {
        raiseUnknown(env);
        return 0;
    }
}

void releaseMultitask(JNIEnv*, jclass, jlong handle) {
    // An unknown or already released handle is left alone. Destruction only
    // frees memory and releases shared businesses: it does not throw.
    try {
        std::shared_ptr<VTMultitaskImpl> object = HandleTable::instance().remove(handle);
        if (!object && handle != 0) VT_LOGE("VTBSMultitask release of an unknown handle ignored!\n");
    } catch (...) {
        VT_LOGE("VTBSMultitask call failed with an exception!\n");
    }
}

jstring run(JNIEnv* env, jclass, jlong handle, jobject bitmap, jint flags) {
    try {
        std::shared_ptr<VTMultitaskImpl> mt = fromHandle(handle);
        if (mt == nullptr) {
            VT_LOGE("VTBSMultitask init error!\n");
            return returnText(env, handleErrorText());
        }
        std::string text;
        {
            VTBitmapUtil frame(env, bitmap);
            text = frameText(*mt, frame, flags);
        }  // the bitmap's pixels are unlocked here
        return returnText(env, text);
    } catch (...) {
        raiseUnknown(env);
        return nullptr;
    }
}

jstring runRawData(JNIEnv* env, jclass, jlong handle, jbyteArray data, jint height, jint width, jint format,
                   jint flags) {
    try {
        std::shared_ptr<VTMultitaskImpl> mt = fromHandle(handle);
        if (mt == nullptr) {
            VT_LOGE("VTBSMultitask init error!\n");
            return returnText(env, handleErrorText());
        }
        std::string text;
        {
            VTBitmapUtil frame(env, data, width, height, format);
            text = frameText(*mt, frame, flags);
        }
        return returnText(env, text);
    } catch (...) {
        raiseUnknown(env);
        return nullptr;
    }
}

jboolean isSpam(JNIEnv* env, jclass, jlong handle, jobject bitmap) {
    try {
        std::shared_ptr<VTMultitaskImpl> mt = fromHandle(handle);
        if (mt == nullptr) {
            VT_LOGE("VTBSMultitask init error!\n");
            return JNI_FALSE;
        }
        VTBitmapUtil frame(env, bitmap);
        return frameSpam(*mt, frame) ? JNI_TRUE : JNI_FALSE;
    } catch (...) {
        raiseUnknown(env);
        return JNI_FALSE;
    }
}

jboolean isSpamRawData(JNIEnv* env, jclass, jlong handle, jbyteArray data, jint height, jint width,
                       jint format) {
    try {
        std::shared_ptr<VTMultitaskImpl> mt = fromHandle(handle);
        if (mt == nullptr) {
            VT_LOGE("VTBSMultitask init error!\n");
            return JNI_FALSE;
        }
        VTBitmapUtil frame(env, data, width, height, format);
        return frameSpam(*mt, frame) ? JNI_TRUE : JNI_FALSE;
    } catch (...) {
        raiseUnknown(env);
        return JNI_FALSE;
    }
}

jstring vantrelVersion(JNIEnv* env, jclass) {
    try {
        return newJavaString(env, Vantrel::kVantrelVersion);
    } catch (...) {
        raiseUnknown(env);
        return nullptr;
    }
}

namespace {

// Registration table, in this order.
JNINativeMethod kNatives[] = {
    {const_cast<char*>("c1"), const_cast<char*>("(Ljava/lang/String;[Ljava/lang/String;)J"),
     reinterpret_cast<void*>(createMultitaskOneDir)},
    {const_cast<char*>("c2"), const_cast<char*>("(Ljava/util/List;)J"), reinterpret_cast<void*>(createMultitask)},
    {const_cast<char*>("rm"), const_cast<char*>("(J)V"), reinterpret_cast<void*>(releaseMultitask)},
    {const_cast<char*>("r1"), const_cast<char*>("(JLandroid/graphics/Bitmap;I)Ljava/lang/String;"),
     reinterpret_cast<void*>(run)},
    {const_cast<char*>("r2"), const_cast<char*>("(J[BIIII)Ljava/lang/String;"), reinterpret_cast<void*>(runRawData)},
    {const_cast<char*>("ism1"), const_cast<char*>("(JLandroid/graphics/Bitmap;)Z"), reinterpret_cast<void*>(isSpam)},
    {const_cast<char*>("ism2"), const_cast<char*>("(J[BIII)Z"), reinterpret_cast<void*>(isSpamRawData)},
    {const_cast<char*>("v"), const_cast<char*>("()Ljava/lang/String;"), reinterpret_cast<void*>(vantrelVersion)},
};

}  // namespace

// Called by the JVM when the library is loaded. Returning -1 makes the loading fail, so a missing
// class or a mismatched method shows up at once and not at the first native call.
extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK || env == nullptr) return -1;
    jclass cls = env->FindClass(kClassName);
    if (cls == nullptr) {
        clearException(env);
        VT_LOGE("class %s not found!\n", kClassName);
        return -1;
    }
    // Names and signatures in the table must match the native methods declared in the Java class;
    // one entry without a counterpart fails the registration. The count follows from the size of
    // the table, so new entries are picked up by themselves.
    const jint rc = env->RegisterNatives(cls, kNatives, (jint)(sizeof kNatives / sizeof kNatives[0]));
    env->DeleteLocalRef(cls);
    if (rc != JNI_OK) {
        clearException(env);
        VT_LOGE("natives of %s cannot be registered!\n", kClassName);
        return -1;
    }
    return JNI_VERSION_1_6;
}
