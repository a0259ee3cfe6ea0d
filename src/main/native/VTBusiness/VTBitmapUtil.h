// VTBitmapUtil: turns what the Java side hands over, an android.graphics.Bitmap
// or a raw byte[] frame, into a VTMat (8-bit RGB or RGBA). One converter is
// built per native call and destroyed before the call returns; it records
// whether the conversion worked and how long it took.
//
// Status codes: 0 image ready; -12 null or unreadable bitmap; -13 frame above
// 16777216 pixels; -14 unsupported format, bad raw frame size or array too
// short; -15 conversion failed with an exception (a java.lang.Exception
// "unknown" is then pending when the native call returns).
#pragma once

#include <jni.h>

#include "VTUtils/VTCommon.h"
#include "VTUtils/VTMat.h"

class VTBitmapUtil {
public:
    // RGBA_8888 bitmaps are borrowed (rows keep the bitmap's stride, the
    // pixels stay locked until destruction); RGB_565 bitmaps are expanded into
    // owned storage.
    VTBitmapUtil(JNIEnv* env, jobject bitmap);
    // Raw frame of `height` rows and `width` columns, tightly packed, in a
    // format of 1..6 (gray, RGB, RGBA, RGB565, I420, NV21); always copied or
    // converted into owned storage.
    VTBitmapUtil(JNIEnv* env, jbyteArray data, int width, int height, int format);
    ~VTBitmapUtil();

    VTBitmapUtil(const VTBitmapUtil&) = delete;
    VTBitmapUtil& operator=(const VTBitmapUtil&) = delete;

    const Vantrel::VTMat& imageMat() const { return image_; }
    const Vantrel::VTClinic& clinic() const { return clinic_; }
    // Milliseconds spent converting, also after a failure.
    const double& costTime() const { return costTime_; }

private:
    int convertBitmap();
    int convertRaw(jbyteArray data, int width, int height, int format);
    void raiseUnknown();

    JNIEnv* env_;
    jobject bitmap_;
    Vantrel::VTMat image_;
    Vantrel::VTClinic clinic_;
    double costTime_ = 0.0;
    bool locked_ = false;
};
