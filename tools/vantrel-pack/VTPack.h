// Enciphering of model files for shipping: the inverse of the library's
// model loading (digest check, key derivation, XOR-chain deciphering).
#pragma once

#include <string>

namespace Vantrel {

struct PackedModel {
    std::string cipher;  // enciphered file bytes (a multiple of 16)
    std::string md5;     // digest of the enciphered file
    std::string secret;  // Base64 key material for the configuration
    int size = 0;        // plain model bytes
};

// key and iv must be exactly 16 bytes. Returns 0, or -1 on bad arguments.
int packModel(const std::string& plain, const std::string& key, const std::string& iv, PackedModel& out);

// 16 random bytes from the system's random source.
std::string randomKey();

// Model formats the engines load.
enum class ModelFormat { Unknown, TFLite, ONNX, MNN, CaffeBundle };

// The format of a plain model file: a verified TensorFlow Lite flatbuffer
// ("TFL3"), a verified MNN net (a flatbuffer without identifier holding
// operators), an ONNX model (a protocol buffer that parses to its end with a
// graph), or a Caffe bundle of vantrel-pack --caffe-bundle.
ModelFormat detectModelFormat(const std::string& bytes);
// "TensorFlow Lite", "ONNX", "MNN", "Caffe bundle" or "unknown".
const char* modelFormatName(ModelFormat format);
// The configuration's engine number for a format: 1 TensorFlow Lite, 2 MNN
// (ONNX, MNN, Caffe bundles); 0 for an unknown format.
int engineForFormat(ModelFormat format);

}  // namespace Vantrel
