// vantrel-run: builds a multitask object from a configuration directory and a
// list of businesses, runs it on image files and prints one JSON text per frame.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "VTBusinessImpl/VTMultitaskImpl.h"
#include "VTImageFile.h"
#include "VTUtils/VTMat.h"
#include "VTUtils/VTStringUtil.h"

namespace {

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: vantrel-run --config-dir DIR --business NAME [--business NAME ...] [--flags N] [--spam] "
                 "IMAGE...\n"
                 "  Runs every business on each image (PNG, JPEG, BMP) and prints the frame's JSON text.\n"
                 "  --flags N  detail flags: 1 lists the businesses, 2 adds debug members, 4 face detail\n"
                 "  --spam     also print {\"image\":...,\"spam\":true|false}, the spam verdict of the frame\n");
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool parseFlags(const char* text, unsigned& flags) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 0);
    if (end == text || *end != '\0' || v > 0xFFFFFFFFul) return false;
    flags = (unsigned)v;
    return true;
}

std::string jsonString(const std::string& s) { return "\"" + Vantrel::jsonEscape(s) + "\""; }

}  // namespace

int main(int argc, char** argv) {
    std::string configDir;
    std::vector<std::string> businesses;
    std::vector<std::string> images;
    unsigned flags = 0;
    bool spam = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--config-dir" || a == "--business" || a == "--flags") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vantrel-run: %s needs a value\n", a.c_str());
                return 2;
            }
            const char* v = argv[++i];
            if (a == "--config-dir") {
                configDir = v;
            } else if (a == "--business") {
                businesses.emplace_back(v);
            } else if (!parseFlags(v, flags)) {
                std::fprintf(stderr, "vantrel-run: --flags needs a number, got '%s'\n", v);
                return 2;
            }
        } else if (a == "--spam") {
            spam = true;
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "vantrel-run: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        } else {
            images.push_back(a);
        }
    }
    if (configDir.empty() || businesses.empty() || images.empty()) {
        std::fprintf(stderr, "vantrel-run: --config-dir, at least one --business and one image are required\n");
        usage(stderr);
        return 2;
    }
    if (!isDirectory(configDir)) {
        std::fprintf(stderr, "vantrel-run: configuration directory '%s' does not exist\n", configDir.c_str());
        return 2;
    }

    Vantrel::VTMultitaskImpl multitask(configDir, businesses);
    int failures = 0;
    for (const auto& path : images) {
        cv::Mat rgb;
        std::string error;
        if (!vttools::loadImage(path, rgb, error)) {
            std::fprintf(stderr, "vantrel-run: cannot read image '%s': %s\n", path.c_str(), error.c_str());
            ++failures;
            continue;
        }
        Vantrel::VTMat frame;
        vttools::borrowFrame(rgb, frame);
        std::printf("%s\n", multitask.predict(frame, flags).c_str());
        if (spam)
            std::printf("{\"image\":%s,\"spam\":%s}\n", jsonString(path).c_str(),
                        multitask.isSpam(frame) ? "true" : "false");
        std::fflush(stdout);
    }
    return failures ? 1 : 0;
}
