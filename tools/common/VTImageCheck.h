// Checks of an image file's bytes before the tools decode it: the size its
// header declares, and the entropy-coded data of a JPEG file.
#pragma once

#include <cstdint>
#include <string>

namespace vttools {

// The largest image the tools decode, in pixels: the library's frame limit.
constexpr uint64_t kMaxImagePixels = 16777216;

// Width and height from the header of a JPEG, PNG, BMP, WebP, PNM, TIFF or
// Sun raster file. False for other formats and headers cut short.
bool imageDimensions(const std::string& bytes, uint64_t& width, uint64_t& height);

// "image too large (W×H, limit N pixels)".
std::string tooLargeText(uint64_t width, uint64_t height);

// Decodes the entropy-coded data of a JPEG file (no pixels are made) and
// returns the decoder's first complaint about it: corrupt or missing data,
// which the decoder would otherwise fill in with grey and only warn about.
// Empty when the data is whole, or the bytes are no JPEG file.
std::string jpegCorruption(const std::string& bytes);

}  // namespace vttools
