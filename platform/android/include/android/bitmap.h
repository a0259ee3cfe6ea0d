/* Host stand-in for the Android bitmap access interface: the subset the
 * library uses. On the host it works on our own Java class
 * android.graphics.Bitmap (test class path only), whose pixels live in a
 * direct java.nio.ByteBuffer. */
#ifndef VANTREL_HOST_ANDROID_BITMAP_H
#define VANTREL_HOST_ANDROID_BITMAP_H

#include <jni.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Pixel formats of a bitmap (the value of AndroidBitmapInfo.format). */
enum AndroidBitmapFormat {
    ANDROID_BITMAP_FORMAT_NONE = 0,
    ANDROID_BITMAP_FORMAT_RGBA_8888 = 1,
    ANDROID_BITMAP_FORMAT_RGB_565 = 4,
    ANDROID_BITMAP_FORMAT_RGBA_4444 = 7,
    ANDROID_BITMAP_FORMAT_A_8 = 8,
};

/* Results of the functions below. */
enum {
    ANDROID_BITMAP_RESULT_SUCCESS = 0,
    ANDROID_BITMAP_RESULT_BAD_PARAMETER = -1,
    ANDROID_BITMAP_RESULT_JNI_EXCEPTION = -2,
    ANDROID_BITMAP_RESULT_ALLOCATION_FAILED = -3,
};

typedef struct {
    uint32_t width;  /* pixels per row */
    uint32_t height; /* rows */
    uint32_t stride; /* bytes from one row to the next */
    int32_t format;  /* an AndroidBitmapFormat */
    uint32_t flags;  /* unused on the host, 0 */
} AndroidBitmapInfo;

/* Fills *info from the bitmap. BAD_PARAMETER for a null argument, an object
 * that is not a bitmap or negative dimensions. */
int AndroidBitmap_getInfo(JNIEnv* env, jobject jbitmap, AndroidBitmapInfo* info);

/* Stores the address of the first pixel in *addrPtr (when addrPtr is not
 * null). Fails with BAD_PARAMETER (and *addrPtr untouched) when the bitmap has
 * no direct pixel buffer, or one smaller than stride x height bytes, or a
 * stride shorter than one row of its format. Every successful lock must be
 * paired with one unlock. */
int AndroidBitmap_lockPixels(JNIEnv* env, jobject jbitmap, void** addrPtr);

/* Ends one successful lock. */
int AndroidBitmap_unlockPixels(JNIEnv* env, jobject jbitmap);

#ifdef __cplusplus
}
#endif

#endif
