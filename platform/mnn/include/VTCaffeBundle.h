// Caffe bundle: a Caffe network text and its weights in one file, so that a
// Caffe model travels like every other model image.
//
// Layout (little-endian):
//   bytes 0..7    "VTCAFFE1"
//   bytes 8..11   uint32 length P of the network text (prototxt)
//   bytes 12..15  uint32 length W of the weights (caffemodel, may be 0)
//   then P bytes of text, then W bytes of weights, and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vantrel {

constexpr char kCaffeBundleMagic[8] = {'V', 'T', 'C', 'A', 'F', 'F', 'E', '1'};
constexpr size_t kCaffeBundleHeaderSize = 16;

// True when the bytes start with the bundle's magic.
bool isCaffeBundle(const void* data, size_t size);

// Builds a bundle from the text and the weights. False (out untouched) when
// the text is empty or either part does not fit a 32-bit length.
bool packCaffeBundle(const std::string& prototxt, const std::string& caffemodel, std::string& out);

// Reads the two files and writes the bundle to `outPath`. Returns 0, or -1
// when an input cannot be read, -2 when the parts cannot be packed, -3 when
// the output cannot be written.
int writeCaffeBundleFile(const std::string& prototxtPath, const std::string& caffemodelPath,
                         const std::string& outPath);

// Locates the two parts inside a bundle. False when the magic is missing or
// the lengths do not add up exactly to the size.
bool unpackCaffeBundle(const void* data, size_t size, const char** prototxt, size_t* prototxtSize,
                       const char** caffemodel, size_t* caffemodelSize);

}  // namespace Vantrel
