#include "VTPack.h"

#include <random>

#include <flatbuffers/flatbuffers.h>

#include "VTConfigManager/VTSecurity.h"
#include "VTEngine/VTEngineAbstract.h"
#include "VTUtils/VTBase64.h"
#include "VTUtils/VTMD5.h"
#include "VTCaffeBundle.h"
#include "mnn_model_generated.h"
#include "tflite_model_generated.h"

namespace Vantrel {

int packModel(const std::string& plain, const std::string& key, const std::string& iv, PackedModel& out) {
    if (key.size() != 16 || iv.size() != 16) return -1;
    if (plain.size() > 0x7FFFFFF0u) return -1;
    std::string cipher = plain;
    cipher.resize((plain.size() + 15) / 16 * 16, '\0');
    if (VTCrypt::encrypt(reinterpret_cast<unsigned char*>(&cipher[0]), (int)cipher.size(),
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 0)
        return -1;
    std::string md5 = VTMD5(cipher.data(), (unsigned)cipher.size()).hexdigest();
    // Key material: the file key followed by one filler block, enciphered with
    // the first 16 digest characters as key and chaining value.
    std::string k1 = md5.substr(0, 16);
    std::string material = key + std::string(16, '\0');
    for (int j = 0; j < 16; ++j) material[16 + j] = (char)(0xA5 ^ j);
    VTCrypt::encrypt(reinterpret_cast<unsigned char*>(&material[0]), (int)material.size(),
                     reinterpret_cast<const unsigned char*>(k1.data()),
                     reinterpret_cast<const unsigned char*>(k1.data()));
    out.cipher = std::move(cipher);
    out.md5 = md5;
    out.secret = VTBase64::encode(material);
    out.size = (int)plain.size();
    return 0;
}

std::string randomKey() {
    std::random_device rd;
    std::string key(16, '\0');
    for (auto& ch : key) ch = (char)(rd() & 0xFF);
    return key;
}

namespace {

// Reads one base-128 varint; false past the end or beyond 10 bytes.
bool varint(const unsigned char*& p, const unsigned char* end, uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
        if (p >= end) return false;
        const unsigned char b = *p++;
        v |= (uint64_t)(b & 0x7F) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

// An ONNX model is a protocol buffer (ModelProto) whose fields run exactly to
// the end of the file: an IR version (field 1, varint) and a graph (field 7,
// length-delimited) among them.
bool looksLikeOnnx(const std::string& bytes) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* end = p + bytes.size();
    bool irVersion = false, graph = false;
    while (p < end) {
        uint64_t key = 0;
        if (!varint(p, end, key)) return false;
        const uint64_t field = key >> 3;
        const unsigned wire = (unsigned)(key & 7);
        if (field == 0) return false;
        uint64_t v = 0;
        switch (wire) {
            case 0:
                if (!varint(p, end, v)) return false;
                if (field == 1) irVersion = true;
                break;
            case 1:
                if (end - p < 8) return false;
                p += 8;
                break;
            case 2:
                if (!varint(p, end, v) || v > (uint64_t)(end - p)) return false;
                if (field == 7 && v > 0) graph = true;
                p += v;
                break;
            case 5:
                if (end - p < 4) return false;
                p += 4;
                break;
            default: return false;  // groups and unknown wire types are not in ONNX files
        }
    }
    return irVersion && graph;
}

}  // namespace

ModelFormat detectModelFormat(const std::string& bytes) {
    const char* caffeText = nullptr;
    const char* caffeWeights = nullptr;
    size_t textSize = 0, weightsSize = 0;
    if (isCaffeBundle(bytes.data(), bytes.size()))
        return unpackCaffeBundle(bytes.data(), bytes.size(), &caffeText, &textSize, &caffeWeights, &weightsSize)
                   ? ModelFormat::CaffeBundle
                   : ModelFormat::Unknown;
    if (bytes.size() >= 8 && vtlite::fb::ModelBufferHasIdentifier(bytes.data())) {
        flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        return vtlite::fb::VerifyModelBuffer(verifier) ? ModelFormat::TFLite : ModelFormat::Unknown;
    }
    if (looksLikeOnnx(bytes)) return ModelFormat::ONNX;
    // MNN nets carry no identifier: a verified net with operators.
    if (bytes.size() >= 16) {
        flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        if (vtmnn::fb::VerifyNetBuffer(verifier)) {
            const vtmnn::fb::Net* net = vtmnn::fb::GetNet(bytes.data());
            if (net->operators() && net->operators()->size() > 0) return ModelFormat::MNN;
        }
    }
    return ModelFormat::Unknown;
}

const char* modelFormatName(ModelFormat format) {
    switch (format) {
        case ModelFormat::TFLite: return "TensorFlow Lite";
        case ModelFormat::ONNX: return "ONNX";
        case ModelFormat::MNN: return "MNN";
        case ModelFormat::CaffeBundle: return "Caffe bundle";
        case ModelFormat::Unknown: break;
    }
    return "unknown";
}

int engineForFormat(ModelFormat format) {
    switch (format) {
        case ModelFormat::TFLite: return VT_EngineTFLite;
        case ModelFormat::ONNX:
        case ModelFormat::MNN:
        case ModelFormat::CaffeBundle: return VT_EngineMNN;
        case ModelFormat::Unknown: break;
    }
    return 0;
}

}  // namespace Vantrel
