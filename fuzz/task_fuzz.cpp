// Fuzzes a model task's file loading: the digest check, the key derivation,
// the configured size and the engine's load, then one prediction. The input
// is a control byte, a size adjustment, optional digest and key texts, and
// the plain model bytes; the harness enciphers the model as a shipped file
// and writes it with a configuration beside it, so that mutations reach the
// engines' parsers as well as the checks in front of them:
//   byte 0: bits 0-1 engine (0 none, 1 TensorFlow Lite, 2 MNN, 3 unknown),
//           bit 2 digest from the input (else the right one), bit 3 key text
//           from the input (else the right one), bit 4 size adjusted (else
//           the plain size), bit 5 file cut to a length that is not a
//           multiple of 16, bit 6 no prediction, bit 7 technique from byte 1.
//   bytes 1-4: size adjustment (int32), byte 5 technique.
//   then, when asked for: a length byte and the digest text, a length byte
//   and the key text; the rest is the plain model.
#include <opencv2/core/utils/logger.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "VTConfigManager/VTConfigManager.h"
#include "VTPack.h"
#include "VTTechniques/VTCVInference.h"
#include "VTUtils/VTMD5.h"
#include "VTUtils/VTMat.h"
#include "VantrelConf_generated.h"

using namespace Vantrel;

namespace {

const std::string& scratchDir() {
    static const std::string dir = [] {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string d = std::string(base) + "/vantrel-task-fuzz-" + std::to_string(getpid());
        mkdir(d.c_str(), 0700);
        return d;
    }();
    return dir;
}

bool writeFile(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

std::string configuration(int engine, int tech, int size, const std::string& md5, const std::string& secret) {
    flatbuffers::FlatBufferBuilder fbb;
    auto name = fbb.CreateString("model.bin");
    auto version = fbb.CreateString("1");
    auto digest = fbb.CreateString(md5);
    auto key = fbb.CreateString(secret);
    std::vector<int32_t> shape{1, 32, 32, 3};
    auto transform = conf_::CreateCVTransConfig(fbb, (int8_t)(tech & 3));
    auto pre = conf_::CreateCVPreConfig(fbb, fbb.CreateVector(shape), transform);
    conf_::ModelTaskConfBuilder task(fbb);
    task.add_engine((int8_t)engine);
    task.add_tech((conf_::Technique)tech);
    task.add_model_name(name);
    task.add_model_version(version);
    task.add_size(size);
    task.add_md5(digest);
    task.add_secret(key);
    task.add_preprocess_type(conf_::PreProcessConfig_cvConfig);
    task.add_preprocess(pre.Union());
    std::vector<flatbuffers::Offset<conf_::ModelTaskConf>> tasks{task.Finish()};
    auto business = fbb.CreateString("fuzz");
    auto root = conf_::CreateVantrelConf(fbb, business, conf_::BusinessFactorySign_CV_Single, fbb.CreateVector(tasks));
    conf_::FinishVantrelConfBuffer(fbb, root);
    return std::string(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const uint8_t control = data[0];
    const int32_t adjust = (int32_t)((uint32_t)data[1] | (uint32_t)data[2] << 8 | (uint32_t)data[3] << 16 |
                                     (uint32_t)data[4] << 24);
    const int tech = (control & 0x80) ? (int8_t)data[5] : 0;
    size_t at = 6;
    auto text = [&](std::string& out) {
        if (at >= size) return;
        size_t len = std::min<size_t>(data[at++], size - at);
        out.assign(reinterpret_cast<const char*>(data + at), len);
        at += len;
    };
    std::string md5Text, secretText;
    if (control & 0x04) text(md5Text);
    if (control & 0x08) text(secretText);
    const std::string plain(reinterpret_cast<const char*>(data + at), size - at);

    PackedModel packed;
    static const std::string key = "fuzz-model-key-0";
    if (packModel(plain, key, VANTREL_FUZZ_MODEL_IV, packed) != 0) return 0;
    std::string file = packed.cipher;
    if ((control & 0x20) && !file.empty()) file.resize(file.size() - 1 - adjust % 15u);
    const std::string md5 = (control & 0x04) ? md5Text : VTMD5(file).hexdigest();
    const std::string secret = (control & 0x08) ? secretText : packed.secret;
    const int modelSize = (control & 0x10) ? (int)((int64_t)packed.size + adjust) : packed.size;
    const int engine = (control & 3) == 3 ? 7 : control & 3;

    const std::string dir = scratchDir();
    if (!writeFile(dir + "/model.bin", file) ||
        !writeFile(dir + "/fuzz.bin", configuration(engine, tech, modelSize, md5, secret)))
        return 0;
    VTConfigManager manager(dir, "fuzz");
    VTCVInference task(manager, 0);
    task.loadModel();
    if (!(control & 0x40)) {
        VTMat frame(24, 32, VT_Uint8C3, true);
        if (frame.data)
            for (int i = 0; i < 24 * 32 * 3; ++i) frame.data[i] = (unsigned char)(i * 7);
        VTResult result(conf_::EnumNameTechnique((conf_::Technique)tech));
        task.predict(frame, result);
    }
    return 0;
}
