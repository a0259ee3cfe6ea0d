// Host stand-in for the Android bitmap access interface, over our own Java
// class android.graphics.Bitmap: int fields "width", "height", "stride" and
// "format", the pixels in the java.nio.ByteBuffer field "pixels" (direct),
// and the methods onLock()/onUnlock() that count the outstanding locks.
#include <android/bitmap.h>

#include <cstdint>

namespace {

const char kBitmapClass[] = "android/graphics/Bitmap";

struct Fields {
    jint width = 0, height = 0, stride = 0, format = 0;
    jobject pixels = nullptr;
};

// Bytes of one row for the formats the stand-in knows, 0 otherwise.
int64_t rowBytes(jint format, jint width) {
    switch (format) {
        case ANDROID_BITMAP_FORMAT_RGBA_8888: return 4LL * width;
        case ANDROID_BITMAP_FORMAT_RGB_565:
        case ANDROID_BITMAP_FORMAT_RGBA_4444: return 2LL * width;
        case ANDROID_BITMAP_FORMAT_A_8: return width;
        default: return 0;
    }
}

// Clears a pending Java exception; true when there was one.
bool clearException(JNIEnv* env) {
    if (!env->ExceptionCheck()) return false;
    env->ExceptionClear();
    return true;
}

// True when the object is one of our bitmaps. A missing class (a class path
// without the stand-in) is not an error of the caller: it clears the
// NoClassDefFoundError and answers false.
bool isBitmap(JNIEnv* env, jobject obj) {
    if (env == nullptr || obj == nullptr) return false;
    jclass cls = env->FindClass(kBitmapClass);
    if (cls == nullptr) {
        clearException(env);
        return false;
    }
    bool is = env->IsInstanceOf(obj, cls) == JNI_TRUE;
    env->DeleteLocalRef(cls);
    return is;
}

int readFields(JNIEnv* env, jobject bitmap, Fields& f, bool withPixels) {
    if (!isBitmap(env, bitmap)) return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
    jclass cls = env->GetObjectClass(bitmap);
    jfieldID w = env->GetFieldID(cls, "width", "I");
    jfieldID h = w ? env->GetFieldID(cls, "height", "I") : nullptr;
    jfieldID s = h ? env->GetFieldID(cls, "stride", "I") : nullptr;
    jfieldID fmt = s ? env->GetFieldID(cls, "format", "I") : nullptr;
    jfieldID px = (fmt && withPixels) ? env->GetFieldID(cls, "pixels", "Ljava/nio/ByteBuffer;") : nullptr;
    env->DeleteLocalRef(cls);
    if (fmt == nullptr || (withPixels && px == nullptr)) {
        clearException(env);
        return ANDROID_BITMAP_RESULT_JNI_EXCEPTION;
    }
    f.width = env->GetIntField(bitmap, w);
    f.height = env->GetIntField(bitmap, h);
    f.stride = env->GetIntField(bitmap, s);
    f.format = env->GetIntField(bitmap, fmt);
    if (withPixels) f.pixels = env->GetObjectField(bitmap, px);
    if (f.width < 0 || f.height < 0 || f.stride < 0) return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
    return ANDROID_BITMAP_RESULT_SUCCESS;
}

int callCounter(JNIEnv* env, jobject bitmap, const char* method) {
    jclass cls = env->GetObjectClass(bitmap);
    jmethodID m = env->GetMethodID(cls, method, "()V");
    env->DeleteLocalRef(cls);
    if (m == nullptr) {
        clearException(env);
        return ANDROID_BITMAP_RESULT_JNI_EXCEPTION;
    }
    env->CallVoidMethod(bitmap, m);
    return clearException(env) ? ANDROID_BITMAP_RESULT_JNI_EXCEPTION : ANDROID_BITMAP_RESULT_SUCCESS;
}

}  // namespace

extern "C" int AndroidBitmap_getInfo(JNIEnv* env, jobject jbitmap, AndroidBitmapInfo* info) {
    if (info == nullptr) return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
    Fields f;
    int rc = readFields(env, jbitmap, f, false);
    if (rc != ANDROID_BITMAP_RESULT_SUCCESS) return rc;
    info->width = (uint32_t)f.width;
    info->height = (uint32_t)f.height;
    info->stride = (uint32_t)f.stride;
    info->format = f.format;
    info->flags = 0;
    return ANDROID_BITMAP_RESULT_SUCCESS;
}

extern "C" int AndroidBitmap_lockPixels(JNIEnv* env, jobject jbitmap, void** addrPtr) {
    Fields f;
    int rc = readFields(env, jbitmap, f, true);
    if (rc != ANDROID_BITMAP_RESULT_SUCCESS) {
        if (f.pixels) env->DeleteLocalRef(f.pixels);
        return rc;
    }
    void* address = nullptr;
    jlong capacity = -1;
    if (f.pixels != nullptr) {
        address = env->GetDirectBufferAddress(f.pixels);
        capacity = env->GetDirectBufferCapacity(f.pixels);
        env->DeleteLocalRef(f.pixels);
    }
    // Every row must fit its stride and all rows the buffer, so that a view
    // of stride x height bytes stays inside the pixels.
    const int64_t row = rowBytes(f.format, f.width);
    if (address == nullptr || capacity < 0 || (int64_t)f.stride < row ||
        (int64_t)f.stride * f.height > (int64_t)capacity)
        return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
    rc = callCounter(env, jbitmap, "onLock");
    if (rc != ANDROID_BITMAP_RESULT_SUCCESS) return rc;
    if (addrPtr) *addrPtr = address;
    return ANDROID_BITMAP_RESULT_SUCCESS;
}

extern "C" int AndroidBitmap_unlockPixels(JNIEnv* env, jobject jbitmap) {
    if (env == nullptr) return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
    // The caller may unlock while an exception of its own is pending (a failed
    // conversion raises one before the pixels are released): keep it aside
    // while the JNI is used, and raise it again afterwards.
    jthrowable pending = env->ExceptionOccurred();
    if (pending) env->ExceptionClear();
    int rc = isBitmap(env, jbitmap) ? callCounter(env, jbitmap, "onUnlock") : ANDROID_BITMAP_RESULT_BAD_PARAMETER;
    if (pending) {
        env->Throw(pending);
        env->DeleteLocalRef(pending);
    }
    return rc;
}
