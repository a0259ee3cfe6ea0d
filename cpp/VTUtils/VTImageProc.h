// Image operations on VTMat: colour conversions of incoming frames, cropping,
// the affine warp of face alignment and the fixed-point bilinear resizers that
// prepare model inputs (letterbox padding, mean/scale normalisation).
//
// All functions are stateless and single-threaded. Results go into an output
// matrix given by the caller; messages are printed to standard output.
#pragma once

#include <string>
#include <vector>

#include "VTConfigManager/VTContext.h"
#include "VTUtils/VTMat.h"

namespace Vantrel {

// Copies the rectangle (x, y, w, h) of an 8-bit image into dst (packed).
// Parts of the rectangle outside the source are filled with byte 114; a zero
// width or height gives an empty h x w image without storage. Returns 0, or
// -1 for an empty or non-8-bit source or a negative width or height.
int crop(const VTMat& src, VTMat& dst, int x, int y, int w, int h);

// Gray to RGB in place (R = G = B). 0; -1 empty; -2 not VT_Uint8C1.
int gray2RGB(VTMat& mat);

// (77 R + 150 G + 29 B) >> 8 per pixel; a gray source is cloned.
// 0; -1 empty; -3 unsupported type.
int rgb2Gray(const VTMat& src, VTMat& dst);

// RGB of `width` 16-bit RGB565 pixels (processor byte order) into 3 * width
// bytes, the low bits left at zero: R = (v >> 8) & 0xF8, G = (v & 0x7E0) >> 3,
// B = (v & 0x1F) << 3.
void rgb565ToRGB888Row(const unsigned char* src, unsigned char* dst, int width);

// Exchanges channels 0 and 2 of every pixel. 1; -1 empty; -2 channel count
// not 3 or 4; -3 (two-matrix form) dst shaped differently from src.
int bgra2rgba(VTMat& mat);
int bgra2rgba(const VTMat& src, VTMat& dst);

// I420 (Y plane, then U, then V) to packed RGB of w x h pixels (dst holds
// w * h * 3 bytes). The chroma planes are (w+1)/2 x (h+1)/2, so the single
// buffer holds w * h + 2 * ((w+1)/2) * ((h+1)/2) bytes (1.5 * w * h for even
// sizes). 0; -1 for a null pointer or a size below 1.
int yuv420pToRGB888(const unsigned char* src, unsigned char* dst, int w, int h);
int yuv420pToRGB888(const unsigned char* y, const unsigned char* u, const unsigned char* v, unsigned char* dst,
                    int w, int h, int yStride, int uvStride);

// NV21 (Y plane, then interleaved V/U pairs) to packed RGB of w x h pixels.
// The chroma plane holds (h+1)/2 rows of (w+1)/2 pairs, so the single buffer
// holds w * h + 2 * ((w+1)/2) * ((h+1)/2) bytes. 0; -1 for a null pointer or
// a size below 1.
int yuv420spToRGB888(const unsigned char* src, unsigned char* dst, int w, int h);
int yuv420spToRGB888(const unsigned char* y, const unsigned char* vu, unsigned char* dst, int w, int h,
                     int yStride, int uvStride);

// Warps src into the caller-allocated dst: destination pixel (x, y) samples
// the source at (m0 x + m1 y + m2, m3 x + m4 y + m5), bilinear in fixed point;
// positions without a full 2x2 neighbourhood give 0. A float dst receives
// (v - 127.5) / 127.5 of the interpolated byte v (0 outside).
void warpAffine(const VTMat& src, VTMat& dst, std::vector<float> m);

// Bilinear resize of an 8-bit src into the caller-allocated dst (which gives
// the output size and channel count). padType >= 1 keeps the aspect ratio,
// 2 centres the content; the rest of dst holds padValue.
// 0; -1 when the inputs cannot be resized (empty, wrong element type, more
// channels wanted than the source has, a header larger than its storage).
int resizeBilinearUint8(const VTMat& src, VTMat& dst, CVPadType padType, int padValue);

// As resizeBilinearUint8 into a float dst; each content element becomes
// (v - means[k]) * stds[k], padding (padValue - means[k]) * stds[k].
int resizeBilinearFloat(const VTMat& src, VTMat& dst, CVPadType padType, int padValue, std::vector<float> means,
                        std::vector<float> stds);

// Allocates dst from its header when it has no storage and dispatches on its
// element type. -1 when dst has more channels than src.
int resizeBilinear(const VTMat& src, VTMat& dst, CVTransConfig config);

// "phash": 64x64 gray of the first source channel; any other mode resizes into
// dst's header with the default transform settings.
int resize(const VTMat& src, VTMat& dst, std::string mode);

}  // namespace Vantrel
