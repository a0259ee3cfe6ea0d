#include "VTImageCheck.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

namespace vttools {

namespace {

const unsigned char* at(const std::string& b, size_t offset) {
    return reinterpret_cast<const unsigned char*>(b.data()) + offset;
}
uint32_t be16(const unsigned char* p) { return ((uint32_t)p[0] << 8) | p[1]; }
uint32_t be32(const unsigned char* p) { return (be16(p) << 16) | be16(p + 2); }
uint32_t le16(const unsigned char* p) { return ((uint32_t)p[1] << 8) | p[0]; }
uint32_t le32(const unsigned char* p) { return (le16(p + 2) << 16) | le16(p); }
uint32_t le24(const unsigned char* p) { return ((uint32_t)p[2] << 16) | le16(p); }

bool startsWith(const std::string& b, size_t offset, const char* text) {
    const size_t n = std::strlen(text);
    return b.size() >= offset + n && b.compare(offset, n, text) == 0;
}

bool jpegSize(const std::string& b, uint64_t& w, uint64_t& h) {
    size_t pos = 2;
    while (pos + 4 <= b.size()) {
        if (*at(b, pos) != 0xFF) return false;
        const unsigned marker = *at(b, pos + 1);
        if (marker == 0xFF) {
            ++pos;  // fill byte
            continue;
        }
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;
            continue;
        }
        const size_t length = be16(at(b, pos + 2));
        // Start of frame: every SOFn but the table markers C4, C8 and CC.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            if (pos + 9 > b.size()) return false;
            h = be16(at(b, pos + 5));
            w = be16(at(b, pos + 7));
            return w > 0 && h > 0;
        }
        if (marker == 0xDA || marker == 0xD9 || length < 2) return false;
        pos += 2 + length;
    }
    return false;
}

bool webpSize(const std::string& b, uint64_t& w, uint64_t& h) {
    if (startsWith(b, 12, "VP8 ") && b.size() >= 30 && be16(at(b, 23)) == 0x9D01 && *at(b, 25) == 0x2A) {
        w = le16(at(b, 26)) & 0x3FFF;
        h = le16(at(b, 28)) & 0x3FFF;
    } else if (startsWith(b, 12, "VP8L") && b.size() >= 25 && *at(b, 20) == 0x2F) {
        const uint32_t bits = le32(at(b, 21));
        w = (bits & 0x3FFF) + 1;
        h = ((bits >> 14) & 0x3FFF) + 1;
    } else if (startsWith(b, 12, "VP8X") && b.size() >= 30) {
        w = (uint64_t)le24(at(b, 24)) + 1;
        h = (uint64_t)le24(at(b, 27)) + 1;
    } else {
        return false;
    }
    return true;
}

// P1 to P6: the width and height follow the magic number, separated by
// white space and comments.
bool pnmSize(const std::string& b, uint64_t& w, uint64_t& h) {
    size_t pos = 2;
    uint64_t values[2];
    for (uint64_t& v : values) {
        for (;;) {
            while (pos < b.size() && std::strchr(" \t\r\n\v\f", b[pos])) ++pos;
            if (pos < b.size() && b[pos] == '#') {
                while (pos < b.size() && b[pos] != '\n') ++pos;
                continue;
            }
            break;
        }
        if (pos >= b.size() || b[pos] < '0' || b[pos] > '9') return false;
        v = 0;
        while (pos < b.size() && b[pos] >= '0' && b[pos] <= '9' && v < (1ull << 40)) v = v * 10 + (uint64_t)(b[pos++] - '0');
    }
    w = values[0];
    h = values[1];
    return true;
}

bool tiffSize(const std::string& b, uint64_t& w, uint64_t& h) {
    const bool little = b[0] == 'I';
    auto u16 = [&](size_t o) { return little ? le16(at(b, o)) : be16(at(b, o)); };
    auto u32 = [&](size_t o) { return little ? le32(at(b, o)) : be32(at(b, o)); };
    const size_t ifd = u32(4);
    if (ifd > b.size() || b.size() - ifd < 2) return false;
    const size_t count = u16(ifd);
    bool haveW = false, haveH = false;
    for (size_t k = 0; k < count; ++k) {
        const size_t e = ifd + 2 + 12 * k;
        if (e + 12 > b.size()) return false;
        const uint32_t tag = u16(e), type = u16(e + 2);
        if (tag != 256 && tag != 257) continue;
        const uint64_t v = type == 3 ? u16(e + 8) : type == 4 ? u32(e + 8) : 0;
        (tag == 256 ? w : h) = v;
        (tag == 256 ? haveW : haveH) = true;
    }
    return haveW && haveH;
}

// The JPEG decoder's warnings that do not mean damaged image data.
bool harmlessWarning(int code) { return code == JWRN_ADOBE_XFORM || code == JWRN_JFIF_MAJOR; }

struct JpegErrors {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
    bool complained;
};

extern "C" void jpegFatal(j_common_ptr cinfo) {
    JpegErrors* e = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->text);
    e->complained = true;
    std::longjmp(e->jump, 1);
}

extern "C" void jpegMessage(j_common_ptr cinfo, int level) {
    JpegErrors* e = reinterpret_cast<JpegErrors*>(cinfo->err);
    if (level >= 0 || e->complained || harmlessWarning(cinfo->err->msg_code)) return;
    (*cinfo->err->format_message)(cinfo, e->text);
    e->complained = true;
}

}  // namespace

bool imageDimensions(const std::string& b, uint64_t& width, uint64_t& height) {
    if (b.size() >= 3 && *at(b, 0) == 0xFF && *at(b, 1) == 0xD8 && *at(b, 2) == 0xFF) return jpegSize(b, width, height);
    if (b.size() >= 24 && startsWith(b, 0, "\x89PNG\r\n\x1a\n") && startsWith(b, 12, "IHDR")) {
        width = be32(at(b, 16));
        height = be32(at(b, 20));
        return true;
    }
    if (b.size() >= 26 && startsWith(b, 0, "BM")) {
        if (le32(at(b, 14)) == 12) {
            width = le16(at(b, 18));
            height = le16(at(b, 20));
        } else {
            const int32_t w = (int32_t)le32(at(b, 18)), h = (int32_t)le32(at(b, 22));
            width = (uint64_t)(w < 0 ? -(int64_t)w : w);
            height = (uint64_t)(h < 0 ? -(int64_t)h : h);
        }
        return true;
    }
    if (startsWith(b, 0, "RIFF") && startsWith(b, 8, "WEBP")) return webpSize(b, width, height);
    if (b.size() >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6') return pnmSize(b, width, height);
    if (b.size() >= 8 && (startsWith(b, 0, "II*") || startsWith(b, 0, "MM"))) {
        const bool magic = b[0] == 'I' ? b[3] == 0 : b[2] == 0 && b[3] == 42;
        return magic && tiffSize(b, width, height);
    }
    if (b.size() >= 12 && be32(at(b, 0)) == 0x59A66A95) {
        width = be32(at(b, 4));
        height = be32(at(b, 8));
        return true;
    }
    return false;
}

std::string tooLargeText(uint64_t width, uint64_t height) {
    return "image too large (" + std::to_string(width) + "\u00d7" + std::to_string(height) + ", limit " +
           std::to_string(kMaxImagePixels) + " pixels)";
}

std::string jpegCorruption(const std::string& bytes) {
    if (bytes.size() < 3 || *at(bytes, 0) != 0xFF || *at(bytes, 1) != 0xD8) return "";
    jpeg_decompress_struct cinfo;
    JpegErrors errors;
    std::memset(&errors, 0, sizeof errors);
    cinfo.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = jpegFatal;
    errors.mgr.emit_message = jpegMessage;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return errors.text;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, at(bytes, 0), (unsigned long)bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    // The coefficients of every scan: all of the entropy-coded data is read,
    // without the inverse transform and colour conversion of a decode.
    jpeg_read_coefficients(&cinfo);
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return errors.complained ? errors.text : "";
}

}  // namespace vttools
