#include "VTBusiness/VTBitmapUtil.h"

#include <android/bitmap.h>

#include <cstdint>

#include "VTBusiness/VTFrameIntake.h"
#include "VTUtils/VTLog.h"

using namespace Vantrel;

VTBitmapUtil::VTBitmapUtil(JNIEnv* env, jobject bitmap) : env_(env), bitmap_(bitmap) {
    VTTimer timer(costTime_);
    int status;
    try {
        status = convertBitmap();
    } catch (...) {
        status = kIntakeException;
    }
    if (status == kIntakeException) raiseUnknown();
    clinic_.setStatus(status);
}

VTBitmapUtil::VTBitmapUtil(JNIEnv* env, jbyteArray data, int width, int height, int format)
    : env_(env), bitmap_(nullptr) {
    VTTimer timer(costTime_);
    int status;
    try {
        status = convertRaw(data, width, height, format);
    } catch (...) {
        status = kIntakeException;
    }
    if (status == kIntakeException) raiseUnknown();
    clinic_.setStatus(status);
}

VTBitmapUtil::~VTBitmapUtil() {
    if (locked_) {
        // Detach the view before the pixels may move.
        image_.data = nullptr;
        AndroidBitmap_unlockPixels(env_, bitmap_);
    }
}

int VTBitmapUtil::convertBitmap() {
    AndroidBitmapInfo info;
    if (bitmap_ == nullptr || AndroidBitmap_getInfo(env_, bitmap_, &info) != ANDROID_BITMAP_RESULT_SUCCESS)
        return kIntakeBadBitmap;
    void* pixels = nullptr;
    int rc = AndroidBitmap_lockPixels(env_, bitmap_, &pixels);
    if (rc != ANDROID_BITMAP_RESULT_SUCCESS) {
        VT_LOGE("bitmap pixels cannot be locked (%d)!\n", rc);
        return kIntakeBadBitmap;
    }
    locked_ = true;
    if (pixels == nullptr) return kIntakeBadBitmap;

    const int width = (int)info.width, height = (int)info.height;
    switch (info.format) {
        case ANDROID_BITMAP_FORMAT_RGBA_8888:
            image_.reset(height, width, (int)info.stride, VT_Uint8C4, false);
            image_.data = static_cast<unsigned char*>(pixels);
            return 0;
        case ANDROID_BITMAP_FORMAT_RGB_565:
            if ((int64_t)width * height > kMaxFramePixels) return kIntakeTooLarge;
            // Rows are read one stride apart: a padded bitmap is not sheared.
            return convertRGB565(static_cast<const unsigned char*>(pixels), width, height, info.stride, image_);
        default:
            return kIntakeUnsupported;
    }
}

int VTBitmapUtil::convertRaw(jbyteArray data, int width, int height, int format) {
    int rc = checkRawGeometry(width, height);
    if (rc != 0) return rc;
    if (data == nullptr) return kIntakeUnsupported;
    jbyte* bytes = env_->GetByteArrayElements(data, nullptr);
    if (bytes == nullptr) {
        // Out of memory in the JVM: report the frame as unreadable.
        env_->ExceptionClear();
        return kIntakeUnsupported;
    }
    const jsize length = env_->GetArrayLength(data);
    try {
        rc = convertRawFrame(reinterpret_cast<const unsigned char*>(bytes), length, width, height, format, image_);
    } catch (...) {
        rc = kIntakeException;
    }
    // The image never points into the array: nothing to copy back.
    env_->ReleaseByteArrayElements(data, bytes, JNI_ABORT);
    return rc;
}

void VTBitmapUtil::raiseUnknown() {
    VT_LOGE("frame conversion failed with an exception!\n");
    image_.release();
    if (env_->ExceptionCheck()) return;
    jclass cls = env_->FindClass("java/lang/Exception");
    if (cls == nullptr) return;  // NoClassDefFoundError is pending instead
    env_->ThrowNew(cls, "unknown");
    env_->DeleteLocalRef(cls);
}
