// Host stand-in for the QR decoder library: `wechat_qrcode::DecoderMgr`
// decodes one grey image that is expected to hold a QR code (a crop around a
// detected code). It runs OpenCV's WeChatQRCode reader without its detector
// and super-resolution models, so the whole image is one candidate region.
//
// No exception leaves this interface.
#pragma once

#include <memory>
#include <string>

namespace wechat_qrcode {

class DecoderMgr {
public:
    // Results of decodeImage other than 0.
    static constexpr int kBadInput = -1;     // null pixels or a size that is not a positive image
    static constexpr int kNotFound = -2;     // no code could be read
    static constexpr int kDecoderError = -3; // the reader failed (an exception inside it)

    DecoderMgr();
    ~DecoderMgr();
    DecoderMgr(const DecoderMgr&) = delete;
    DecoderMgr& operator=(const DecoderMgr&) = delete;

    // pixels: rows x cols 8-bit single-channel values, row after row without
    // gaps. Returns 0 and the content of the first code read (its bytes as the
    // reader delivers them, normally UTF-8) in `result`; otherwise one of the
    // codes above, with `result` emptied.
    int decodeImage(const unsigned char* pixels, int rows, int cols, std::string& result);

private:
    struct Reader;
    std::unique_ptr<Reader> reader_;
};

}  // namespace wechat_qrcode
