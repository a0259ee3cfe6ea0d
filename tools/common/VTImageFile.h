// Image files for the command-line tools: checked for completeness, decoded
// with OpenCV into the 8-bit RGB or RGBA frames the library takes, and found
// in folders.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "VTUtils/VTMat.h"

namespace vttools {

// Whether the bytes of an image file are whole: a JPEG up to its end-of-image
// marker, a PNG up to its IEND chunk. Files of other formats are left to the
// decoder and pass. On false, `why` says what is missing.
bool imageBytesComplete(const std::string& bytes, std::string& why);

// Reads `path` and decodes it into continuous 8-bit RGB, or RGBA when the
// file has alpha. False with a message in `error` when the file cannot be
// read, is larger than kMaxImagePixels, is cut short or holds damaged JPEG
// data (both analysed anyway with `allowCorrupt`; `damaged` tells these
// refusals apart), or cannot be decoded.
bool loadImage(const std::string& path, cv::Mat& rgb, std::string& error, bool allowCorrupt = false,
               bool* damaged = nullptr);

// What the tools that take --allow-corrupt add to the refusal of a damaged
// image.
constexpr const char* kAllowCorruptHint = "; --allow-corrupt analyses it anyway";

// A frame borrowing the decoded pixels.
void borrowFrame(const cv::Mat& rgb, Vantrel::VTMat& frame);

// Whether the file name ends with an extension the decoder reads
// (case-insensitive).
bool hasImageExtension(const std::string& name);

// The image files directly inside `dir` (hidden files and other extensions
// left out), sorted by name, as paths joined to `dir`. False when the folder
// cannot be read.
bool listImages(const std::string& dir, std::vector<std::string>& paths, std::string& error);

bool isDirectory(const std::string& path);

}  // namespace vttools
