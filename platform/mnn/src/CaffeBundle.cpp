/*
 * Packs a Caffe network text and its weights into one byte string, and locates both parts again
 * without copying them. Writing a bundle file reads both inputs, packs them, then opens the
 * output. The unpacking side checks the magic and lengths that the packer writes, so the two must
 * change together.
 */
#include "VTCaffeBundle.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace Vantrel {

namespace {

// Appends the low byte first whatever the host's byte order: 300 (0x12C) becomes 2C 01 00 00.
void putU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back((char)((v >> (8 * i)) & 0xFF));
}

uint32_t getU32(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

bool readWhole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    // An empty file sets the failure flag on the string stream, not on `in`, so it counts as read
    // and gives an empty string.
    ss << in.rdbuf();
    if (in.bad()) return false;
    out = ss.str();
    return true;
}

}  // namespace

bool isCaffeBundle(const void* data, size_t size) {
    return data && size >= sizeof kCaffeBundleMagic && std::memcmp(data, kCaffeBundleMagic, sizeof kCaffeBundleMagic) == 0;
}

bool packCaffeBundle(const std::string& prototxt, const std::string& caffemodel, std::string& out) {
    if (prototxt.empty() || prototxt.size() > 0xFFFFFFFFu || caffemodel.size() > 0xFFFFFFFFu) return false;
    std::string b;
    b.reserve(kCaffeBundleHeaderSize + prototxt.size() + caffemodel.size());
    b.append(kCaffeBundleMagic, sizeof kCaffeBundleMagic);
    putU32(b, (uint32_t)prototxt.size());
    putU32(b, (uint32_t)caffemodel.size());
    b += prototxt;
    b += caffemodel;
    out.swap(b);
    return true;
}

int writeCaffeBundleFile(const std::string& prototxtPath, const std::string& caffemodelPath, const std::string& outPath) {
    std::string proto, weights, bundle;
    if (!readWhole(prototxtPath, proto) || !readWhole(caffemodelPath, weights)) return -1;
    if (!packCaffeBundle(proto, weights, bundle)) return -2;
    // Opened after reading and packing have succeeded, so results -1 and -2 leave an existing file
    // as it was.
    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    if (!out) return -3;
    out.write(bundle.data(), (std::streamsize)bundle.size());
    // Closing flushes buffered bytes, so a late write failure shows in the stream state tested
    // next.
    out.close();
    return out ? 0 : -3;
}

bool unpackCaffeBundle(const void* data, size_t size, const char** prototxt, size_t* prototxtSize, const char** caffemodel,
                       size_t* caffemodelSize) {
    if (!isCaffeBundle(data, size) || size < kCaffeBundleHeaderSize) return false;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // Held in 64 bits so that 16 plus two 32-bit lengths cannot wrap; lengths 10 and 4 need a size
    // of exactly 30.
    uint64_t protoLen = getU32(p + 8), modelLen = getU32(p + 12);
    if (protoLen == 0 || kCaffeBundleHeaderSize + protoLen + modelLen != (uint64_t)size) return false;
    const char* base = reinterpret_cast<const char*>(p) + kCaffeBundleHeaderSize;
    if (prototxt) *prototxt = base;
    if (prototxtSize) *prototxtSize = (size_t)protoLen;
    if (caffemodel) *caffemodel = base + protoLen;
    if (caffemodelSize) *caffemodelSize = (size_t)modelLen;
    return true;
}

}  // namespace Vantrel
