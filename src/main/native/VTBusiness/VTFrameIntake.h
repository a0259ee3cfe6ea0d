// The conversions of frame intake once the bytes are in hand: checking a raw
// frame's size against its array, copying or converting it into an RGB or
// RGBA VTMat, and expanding RGB565 pixels. VTBitmapUtil wraps them with the
// JNI and bitmap calls; they are kept free of JNI so that they can be tested
// and benchmarked without a virtual machine.
#pragma once

#include <cstdint>
#include <cstring>

#include "VTUtils/VTImageProc.h"
#include "VTUtils/VTMat.h"

namespace Vantrel {

// Frames above this many pixels (4096 x 4096) are refused.
constexpr int64_t kMaxFramePixels = 16777216;

// Format codes of raw frames.
enum VTRawFormat : int {
    VT_RawGray = 1,
    VT_RawRGB = 2,
    VT_RawRGBA = 3,
    VT_RawRGB565 = 4,
    VT_RawI420 = 5,
    VT_RawNV21 = 6,
};

// Status codes of frame intake.
constexpr int kIntakeBadBitmap = -12;
constexpr int kIntakeTooLarge = -13;
constexpr int kIntakeUnsupported = -14;
constexpr int kIntakeException = -15;

// Nominal bytes per pixel of a raw format, 0 for an unknown code.
inline float rawBytesPerPixel(int format) {
    switch (format) {
        case VT_RawGray: return 1.0f;
        case VT_RawRGB: return 3.0f;
        case VT_RawRGBA: return 4.0f;
        case VT_RawRGB565: return 2.0f;
        case VT_RawI420:
        case VT_RawNV21: return 1.5f;
        default: return 0.0f;
    }
}

// Bytes the conversion of a raw format actually reads. For 4:2:0 frames of
// odd width or height the chroma planes round up, so this is more than the
// nominal 1.5 bytes per pixel.
inline int64_t rawBytesNeeded(int width, int height, int format) {
    const int64_t pixels = (int64_t)width * height;
    switch (format) {
        case VT_RawGray: return pixels;
        case VT_RawRGB: return 3 * pixels;
        case VT_RawRGBA: return 4 * pixels;
        case VT_RawRGB565: return 2 * pixels;
        case VT_RawI420:
        case VT_RawNV21: return pixels + 2 * (((int64_t)width + 1) / 2) * (((int64_t)height + 1) / 2);
        default: return 0;
    }
}

// The checks made before the array is touched: -14 for a width or height
// below 1, -13 above 16777216 pixels, otherwise 0.
inline int checkRawGeometry(int width, int height) {
    if (width <= 0 || height <= 0) return kIntakeUnsupported;
    if ((int64_t)width * height > kMaxFramePixels) return kIntakeTooLarge;
    return 0;
}

// Whether an array of `length` bytes holds the frame. The nominal size is
// compared in single precision, as the Java side expects; the exact byte count
// of the conversion is checked as well, since single precision rounds large
// sizes and odd 4:2:0 sizes need the rounded-up chroma planes.
inline bool rawLengthSufficient(int64_t length, int width, int height, int format) {
    const float bpp = rawBytesPerPixel(format);
    if (bpp == 0.0f) return false;
    if ((float)length < (float)(width * height) * bpp) return false;
    return length >= rawBytesNeeded(width, height, format);
}

// R = (v >> 8) & 0xF8, G = (v & 0x7E0) >> 3, B = (v & 0x1F) << 3: the low bits
// are left at zero, not replicated.
inline void expandRGB565Row(const unsigned char* src, unsigned char* dst, int width) {
    rgb565ToRGB888Row(src, dst, width);
}

// Expands RGB565 pixels (rows `rowBytes` apart, 16-bit values in the
// processor's byte order) into a new packed VT_Uint8C3 image. 0, or -15 when
// the storage cannot be allocated.
inline int convertRGB565(const unsigned char* pixels, int width, int height, int64_t rowBytes, VTMat& image) {
    image.reset(height, width, 3 * width, VT_Uint8C3, true);
    if (image.data == nullptr) return kIntakeException;
    for (int r = 0; r < height; ++r)
        expandRGB565Row(pixels + r * rowBytes, image.getRow<unsigned char>(r), width);
    return 0;
}

// Converts a tightly packed raw frame of `length` bytes into `image`
// (VT_Uint8C3 for gray, RGB, RGB565, I420 and NV21, VT_Uint8C4 for RGBA; always
// owned storage, never a view of `data`). 0; -13 or -14 as checkRawGeometry;
// -14 for an unknown format, a null or too short array; -15 when the storage
// cannot be allocated.
inline int convertRawFrame(const unsigned char* data, int64_t length, int width, int height, int format,
                           VTMat& image) {
    int rc = checkRawGeometry(width, height);
    if (rc != 0) return rc;
    if (data == nullptr || !rawLengthSufficient(length, width, height, format)) return kIntakeUnsupported;
    unsigned char* src = const_cast<unsigned char*>(data);  // only read: the copies below take a copy
    switch (format) {
        case VT_RawGray:
            image.reset(height, width, VT_Uint8C1, src, true);
            if (image.data == nullptr || gray2RGB(image) != 0) return kIntakeException;
            return 0;
        case VT_RawRGB:
            image.reset(height, width, VT_Uint8C3, src, true);
            return image.data ? 0 : kIntakeException;
        case VT_RawRGBA:
            image.reset(height, width, VT_Uint8C4, src, true);
            return image.data ? 0 : kIntakeException;
        case VT_RawRGB565:
            return convertRGB565(data, width, height, 2LL * width, image);
        case VT_RawI420:
        case VT_RawNV21:
            image.reset(height, width, 3 * width, VT_Uint8C3, true);
            if (image.data == nullptr) return kIntakeException;
            if (format == VT_RawI420)
                yuv420pToRGB888(data, image.data, width, height);
            else
                yuv420spToRGB888(data, image.data, width, height);
            return 0;
        default:
            return kIntakeUnsupported;
    }
}

}  // namespace Vantrel
