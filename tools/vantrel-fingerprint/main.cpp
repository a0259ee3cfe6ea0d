// vantrel-fingerprint: prints the 256-bit perceptual fingerprint of image
// files, or writes the block-list ("database") section of a similarity
// configuration for labelled images.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "VTBusinessImpl/VTSimilarImpl.h"
#include "VTFiles.h"
#include "VTImageFile.h"
#include "VTToolIO.h"
#include "VTUtils/VTMat.h"
#include "VTUtils/VTStringUtil.h"

namespace {

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: vantrel-fingerprint [--allow-corrupt] IMAGE...\n"
                 "       vantrel-fingerprint [--allow-corrupt] --database [--threshold T] LABEL=IMAGE...\n"
                 "  Without --database: one line per image, 64 hexadecimal digits then the path.\n"
                 "  With --database: the JSON \"database\" section of a similarity configuration\n"
                 "  (type 2, feature_size 32, one row and label per image, threshold T, default 0.9).\n"
                 "  Images are regular files of at most %zu MiB; those cut short or with damaged data are\n"
                 "  refused unless --allow-corrupt is given. -- ends the options.\n",
                 (size_t)(vttools::fileLimit(vttools::FileKind::Image) >> 20));
}

bool fingerprint(const std::string& path, unsigned char* out, bool allowCorrupt) {
    cv::Mat rgb;
    std::string error;
    bool damaged = false;
    if (!vttools::loadImage(path, rgb, error, allowCorrupt, &damaged)) {
        std::fprintf(stderr, "vantrel-fingerprint: cannot read image '%s': %s%s\n", path.c_str(), error.c_str(),
                     damaged ? vttools::kAllowCorruptHint : "");
        return false;
    }
    Vantrel::VTMat frame;
    vttools::borrowFrame(rgb, frame);
    if (Vantrel::similarFingerprint(frame, out) != 0) {
        std::fprintf(stderr, "vantrel-fingerprint: no fingerprint for '%s'\n", path.c_str());
        return false;
    }
    return true;
}

int fingerprints(int argc, char** argv) {
    bool database = false, allowCorrupt = false;
    double threshold = 0.9;
    std::vector<std::string> items;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            items.insert(items.end(), argv + i + 1, argv + argc);
            break;
        }
        if (a == "--database") {
            database = true;
        } else if (a == "--allow-corrupt") {
            allowCorrupt = true;
        } else if (a == "--threshold") {
            char* end = nullptr;
            if (i + 1 >= argc || (threshold = std::strtod(argv[++i], &end), *end != '\0') || threshold < 0 ||
                threshold > 1) {
                std::fprintf(stderr, "vantrel-fingerprint: --threshold needs a number between 0 and 1\n");
                return 2;
            }
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "vantrel-fingerprint: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        } else {
            items.push_back(a);
        }
    }
    if (items.empty()) {
        usage(stderr);
        return 2;
    }
    unsigned char fp[Vantrel::VTSimilarImpl::kFingerprintBytes];
    if (!database) {
        int failures = 0;
        for (const auto& path : items) {
            if (!fingerprint(path, fp, allowCorrupt)) {
                ++failures;
                continue;
            }
            for (unsigned char b : fp) std::printf("%02x", b);
            std::printf("  %s\n", path.c_str());
        }
        return failures ? 1 : 0;
    }
    std::string labels, data;
    for (const auto& item : items) {
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) {
            std::fprintf(stderr, "vantrel-fingerprint: '%s' is not LABEL=IMAGE\n", item.c_str());
            return 2;
        }
        if (!fingerprint(item.substr(eq + 1), fp, allowCorrupt)) return 1;
        labels += std::string(labels.empty() ? "" : ", ") + "\"" + Vantrel::jsonEscape(item.substr(0, eq)) + "\"";
        for (unsigned char b : fp) data += std::string(data.empty() ? "" : ",") + std::to_string(b);
    }
    std::printf("\"database\": {\"type\": 2, \"size\": %zu, \"feature_size\": 32, \"threshold\": %g,\n"
                " \"labels\": [%s],\n \"data\": [%s]}\n",
                items.size(), threshold, labels.c_str(), data.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return vttools::guardedMain("vantrel-fingerprint", 1, [&] { return fingerprints(argc, argv); });
}
