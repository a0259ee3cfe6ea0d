// vantrel-pack: enciphers a plain model file for shipping and prints the
// "md5", "secret" and "size" members of its configuration task.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "VTCaffeBundle.h"
#include "VTPack.h"

#ifndef VANTREL_DEFAULT_IV
#define VANTREL_DEFAULT_IV ""
#endif

namespace {

void usage() {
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
                 "  --any-format pack INPUT even when it is not a TensorFlow Lite, ONNX or Caffe bundle model\n"
                 "  The model's format and its engine number go to standard error.\n");
}

bool readAll(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return !in.bad();
}

// Reads a model input: false after a message for a folder, an unreadable
// or (unless `mayBeEmpty`) an empty file.
bool readInput(const std::string& path, std::string& out, bool mayBeEmpty = false) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "vantrel-pack: %s is a folder, not a model file\n", path.c_str());
        return false;
    }
    errno = 0;
    if (!readAll(path, out)) {
        std::fprintf(stderr, "vantrel-pack: cannot read %s%s%s\n", path.c_str(), errno ? ": " : "",
                     errno ? std::strerror(errno) : "");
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

}  // namespace

int main(int argc, char** argv) {
    std::string iv = VANTREL_DEFAULT_IV;
    std::string key;
    bool printKey = false;
    bool anyFormat = false;
    std::string input, output, caffeText, caffeWeights;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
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
            std::string path = argv[++i];
            if (!readAll(path, key) || key.size() != 16) {
                std::fprintf(stderr, "vantrel-pack: %s must hold exactly 16 bytes\n", path.c_str());
                return 2;
            }
        } else if (a == "--print-key") {
            printKey = true;
        } else if (a == "--any-format") {
            anyFormat = true;
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "vantrel-pack: unknown option %s\n", a.c_str());
            usage();
            return 2;
        } else if (input.empty() && caffeText.empty()) {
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
                     "vantrel-pack: %s is not a model of a known format (TensorFlow Lite, ONNX, or a Caffe network "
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
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(packed.cipher.data(), (std::streamsize)packed.cipher.size());
    out.close();
    if (!out) {
        std::fprintf(stderr, "vantrel-pack: cannot write %s\n", output.c_str());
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
