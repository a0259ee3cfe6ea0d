// vantrel-pack: enciphers a plain model file for shipping and prints the
// "md5", "secret" and "size" members of its configuration task.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "VTCaffeBundle.h"
#include "VTFiles.h"
#include "VTPack.h"
#include "VTToolIO.h"

#ifndef VANTREL_DEFAULT_IV
#define VANTREL_DEFAULT_IV ""
#endif

namespace {

void usage() {
    const std::string limit = std::to_string(vttools::fileLimit(vttools::FileKind::Model) >> 20) + " MiB";
    std::fprintf(stderr,
                 "usage: vantrel-pack [--iv IV16] [--key HEX32 | --key-file FILE] [--print-key] [--any-format] INPUT "
                 "OUTPUT\n"
                 "       vantrel-pack [options] --caffe-bundle PROTOTXT CAFFEMODEL OUTPUT\n"
                 "  Enciphers INPUT (or a bundle of a Caffe network text and its weights, which the\n"
                 "  MNN engine loads) into OUTPUT and prints the md5, secret and size members\n"
                 "  to paste into a model task of a configuration's JSON text.\n"
                 "  --iv        16-character chaining value (default: the value this build was configured with)\n"
                 "  --key       the 16-byte file key as 32 hexadecimal digits (default: a random key)\n"
                 "  --key-file  read the 16-byte file key from FILE\n"
                 "  --print-key also print the file key (hexadecimal) on standard error\n"
                 "  --any-format pack INPUT even when it is not a TensorFlow Lite, ONNX, MNN or Caffe bundle model\n"
                 "  --          ends the options\n"
                 "  The model's format and its engine number go to standard error. OUTPUT is replaced in one\n"
                 "  step and never written when it is an input. Inputs are regular files of at most %s.\n",
                 limit.c_str());
}

// Reads a model input: false after a message for a folder, a file that is
// not a regular file or too large, an unreadable or (unless `mayBeEmpty`)
// an empty file.
bool readInput(const std::string& path, std::string& out, bool mayBeEmpty = false) {
    std::string error;
    if (!vttools::readFileBounded(path, vttools::FileKind::Model, out, error)) {
        std::fprintf(stderr, "vantrel-pack: cannot read %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    if (out.empty() && !mayBeEmpty) {
        std::fprintf(stderr, "vantrel-pack: %s is empty\n", path.c_str());
        return false;
    }
    return true;
}

bool parseHexKey(const char* hex, std::string& key) {
    if (std::strlen(hex) != 32) return false;
    key.assign(16, '\0');
    for (int i = 0; i < 16; ++i) {
        unsigned v = 0;
        if (std::sscanf(hex + 2 * i, "%2x", &v) != 1) return false;
        char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
        if (!std::isxdigit((unsigned char)pair[0]) || !std::isxdigit((unsigned char)pair[1])) return false;
        key[i] = (char)v;
    }
    return true;
}

int pack(int argc, char** argv) {
    std::string iv = VANTREL_DEFAULT_IV;
    std::string key;
    bool printKey = false;
    bool anyFormat = false;
    std::string input, output, caffeText, caffeWeights, keyFile;
    std::vector<std::string> operands;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            // Every later argument is a file, even one that starts with '-'.
            operands.insert(operands.end(), argv + i + 1, argv + argc);
            break;
        }
        if (a == "--caffe-bundle") {
            if (i + 2 >= argc) {
                std::fprintf(stderr, "vantrel-pack: --caffe-bundle needs PROTOTXT and CAFFEMODEL\n");
                return 2;
            }
            caffeText = argv[++i];
            caffeWeights = argv[++i];
            continue;
        }
        if ((a == "--iv" || a == "--key" || a == "--key-file") && i + 1 >= argc) {
            std::fprintf(stderr, "vantrel-pack: %s needs a value\n", a.c_str());
            return 2;
        }
        if (a == "--iv") {
            iv = argv[++i];
        } else if (a == "--key") {
            if (!parseHexKey(argv[++i], key)) {
                std::fprintf(stderr, "vantrel-pack: --key needs 32 hexadecimal digits\n");
                return 2;
            }
        } else if (a == "--key-file") {
            keyFile = argv[++i];
            std::string error;
            if (!vttools::readFileBounded(keyFile, vttools::FileKind::Key, key, error) || key.size() != 16) {
                std::fprintf(stderr, "vantrel-pack: %s must hold exactly 16 bytes%s%s\n", keyFile.c_str(),
                             error.empty() ? "" : ": ", error.c_str());
                return 2;
            }
        } else if (a == "--print-key") {
            printKey = true;
        } else if (a == "--any-format") {
            anyFormat = true;
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "vantrel-pack: unknown option %s\n", a.c_str());
            usage();
            return 2;
        } else {
            operands.push_back(a);
        }
    }
    for (const auto& a : operands) {
        if (input.empty() && caffeText.empty()) {
            input = a;
        } else if (output.empty()) {
            output = a;
        } else {
            usage();
            return 2;
        }
    }
    if ((input.empty() && caffeText.empty()) || output.empty()) {
        usage();
        return 2;
    }
    if (iv.size() != 16) {
        std::fprintf(stderr, "vantrel-pack: the chaining value must be exactly 16 characters (got %zu)\n", iv.size());
        return 2;
    }
    std::vector<vttools::NamedPath> inputs;
    if (caffeText.empty()) inputs.emplace_back(input, "the input");
    else inputs = {{caffeText, "the network text"}, {caffeWeights, "the weights"}};
    if (!keyFile.empty()) inputs.emplace_back(keyFile, "the key file");
    const std::string conflict = vttools::outputConflict(inputs, {{output, "the output"}});
    if (!conflict.empty()) {
        std::fprintf(stderr, "vantrel-pack: %s; nothing was written\n", conflict.c_str());
        return 2;
    }
    std::string plain;
    if (!caffeText.empty()) {
        std::string text, weights;
        if (!readInput(caffeText, text) || !readInput(caffeWeights, weights, true)) return 1;
        if (!Vantrel::packCaffeBundle(text, weights, plain)) {
            std::fprintf(stderr, "vantrel-pack: cannot bundle %s and %s\n", caffeText.c_str(), caffeWeights.c_str());
            return 1;
        }
    } else if (!readInput(input, plain)) {
        return 1;
    }
    const std::string source = caffeText.empty() ? input : caffeText;
    const Vantrel::ModelFormat format = Vantrel::detectModelFormat(plain);
    if (format == Vantrel::ModelFormat::Unknown && !anyFormat) {
        std::fprintf(stderr,
                     "vantrel-pack: %s is not a model of a known format (TensorFlow Lite, ONNX, MNN, or a Caffe network "
                     "and weights with --caffe-bundle); --any-format packs it anyway\n",
                     source.c_str());
        return 1;
    }
    if (key.empty()) key = Vantrel::randomKey();
    Vantrel::PackedModel packed;
    if (Vantrel::packModel(plain, key, iv, packed) != 0) {
        std::fprintf(stderr, "vantrel-pack: cannot encipher %s\n", input.c_str());
        return 1;
    }
    std::string error;
    if (!vttools::writeFileReplacing(output, packed.cipher, error)) {
        std::fprintf(stderr, "vantrel-pack: %s\n", error.c_str());
        return 1;
    }
    if (format == Vantrel::ModelFormat::Unknown)
        std::fprintf(stderr, "vantrel-pack: packed %s (%zu bytes) of unknown format\n", source.c_str(), plain.size());
    else
        std::fprintf(stderr, "vantrel-pack: packed the %s model (%zu bytes) for engine %d into %s\n",
                     Vantrel::modelFormatName(format), plain.size(), Vantrel::engineForFormat(format),
                     output.c_str());
    if (printKey) {
        std::fprintf(stderr, "key: ");
        for (unsigned char ch : key) std::fprintf(stderr, "%02x", ch);
        std::fprintf(stderr, "\n");
    }
    std::printf("\"md5\": \"%s\",\n\"secret\": \"%s\",\n\"size\": %d\n", packed.md5.c_str(), packed.secret.c_str(),
                packed.size);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return vttools::guardedMain("vantrel-pack", 1, [&] { return pack(argc, argv); });
}
