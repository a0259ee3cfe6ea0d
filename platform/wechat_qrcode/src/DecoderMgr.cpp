#include "wechat_qrcode/DecoderMgr.h"

#include <android/log.h>

#include <climits>
#include <cstdio>
#include <exception>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/wechat_qrcode.hpp>

namespace wechat_qrcode {

namespace {
// One line to the Android log (tag "wechat_qrcode") and to standard error;
// exception texts of OpenCV span several lines.
void logError(const char* what, const char* detail) {
    std::string line = std::string(what) + (detail ? std::string(": ") + detail : std::string());
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    __android_log_print(ANDROID_LOG_ERROR, "wechat_qrcode", "%s", line.c_str());
    std::fprintf(stderr, "wechat_qrcode [E] %s\n", line.c_str());
}
}  // namespace

struct DecoderMgr::Reader {
    // Without model paths the reader neither detects nor enlarges: it decodes
    // the image it is given as one region.
    cv::wechat_qrcode::WeChatQRCode qr;
};

DecoderMgr::DecoderMgr() {
    try {
        reader_.reset(new Reader);
    } catch (const std::exception& e) {
        logError("decoder construction failed", e.what());
    } catch (...) {
        logError("decoder construction failed", nullptr);
    }
}

DecoderMgr::~DecoderMgr() = default;

int DecoderMgr::decodeImage(const unsigned char* pixels, int rows, int cols, std::string& result) {
    result.clear();
    // The reader throws on an empty image; a size whose pixel count does not
    // fit an int cannot describe a real buffer either.
    if (!pixels || rows <= 0 || cols <= 0 || (long long)rows * (long long)cols > (long long)INT_MAX) return kBadInput;
    if (!reader_) return kDecoderError;
    try {
        // A borrowed 8-bit single-channel view: the reader only reads it.
        const cv::Mat image(rows, cols, CV_8UC1, const_cast<unsigned char*>(pixels));
        std::vector<std::string> texts = reader_->qr.detectAndDecode(image);
        if (texts.empty()) return kNotFound;
        result = std::move(texts.front());
        return 0;
    } catch (const std::exception& e) {
        logError("decoding failed", e.what());
    } catch (...) {
        logError("decoding failed", nullptr);
    }
    result.clear();
    return kDecoderError;
}

}  // namespace wechat_qrcode
