#include "VTImageFile.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "VTFiles.h"
#include "VTImageCheck.h"

namespace vttools {

namespace {

const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Walks the JPEG marker segments and the entropy-coded data of every scan up
// to the end-of-image marker. The decoder fills a file that ends early with
// grey and only warns, so a cut file would be analysed as if it were whole.
bool jpegComplete(const unsigned char* b, size_t n, std::string& why) {
    size_t pos = 2;  // after the start-of-image marker
    for (;;) {
        // Bytes between segments that are not a marker are skipped, as the
        // decoder does; a marker may be preceded by fill bytes 0xFF.
        while (pos < n && b[pos] != 0xFF) ++pos;
        while (pos < n && b[pos] == 0xFF) ++pos;
        if (pos >= n) break;
        const unsigned char marker = b[pos++];
        if (marker == 0xD9) return true;  // end of image
        if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        if (pos + 2 > n) break;
        const size_t length = ((size_t)b[pos] << 8) | b[pos + 1];
        if (length < 2) {
            why = "a JPEG segment with a bad length";
            return false;
        }
        if (pos + length > n) break;
        pos += length;
        if (marker != 0xDA) continue;
        // Entropy-coded data of a scan: 0xFF is followed by a stuffed 0x00,
        // a restart marker or fill bytes; any other marker ends the scan.
        while (pos < n) {
            if (b[pos] != 0xFF) {
                ++pos;
                continue;
            }
            if (pos + 1 >= n) break;
            const unsigned char next = b[pos + 1];
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                pos += 2;
            } else if (next == 0xFF) {
                ++pos;
            } else {
                break;
            }
        }
    }
    why = "the JPEG data ends before its end-of-image marker (truncated file)";
    return false;
}

uint32_t be32(const unsigned char* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

bool pngComplete(const unsigned char* b, size_t n, std::string& why) {
    size_t pos = 8;  // after the signature
    while (pos + 12 <= n) {
        const size_t length = be32(b + pos);
        const bool end = std::memcmp(b + pos + 4, "IEND", 4) == 0;
        if (length > n - pos - 12) break;
        if (end) return true;
        pos += 12 + length;
    }
    why = "the PNG data ends before its IEND chunk (truncated file)";
    return false;
}

}  // namespace

bool imageBytesComplete(const std::string& bytes, std::string& why) {
    const unsigned char* b = bytesOf(bytes);
    const size_t n = bytes.size();
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return jpegComplete(b, n, why);
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (n >= 8 && std::memcmp(b, kPng, 8) == 0) return pngComplete(b, n, why);
    return true;
}

bool loadImage(const std::string& path, cv::Mat& rgb, std::string& error, bool allowCorrupt, bool* damaged) {
    if (damaged) *damaged = false;
    error.clear();
    std::string bytes;
    if (!readFileBounded(path, FileKind::Image, bytes, error)) return false;
    if (bytes.empty()) {
        error = "an empty file";
        return false;
    }
    uint64_t width = 0, height = 0;
    if (imageDimensions(bytes, width, height) && width * height > kMaxImagePixels) {
        error = tooLargeText(width, height);
        return false;
    }
    if (!allowCorrupt) {
        // The decoder fills data that is cut short or damaged with grey and
        // only warns: such a frame would be analysed as if it were whole.
        const std::string corrupt = imageBytesComplete(bytes, error) ? jpegCorruption(bytes) : error;
        if (!corrupt.empty()) {
            if (error.empty()) error = "the JPEG data is damaged (" + corrupt + ")";
            if (damaged) *damaged = true;
            return false;
        }
    }
    cv::Mat img;
    try {
        img = cv::imdecode(cv::Mat(1, (int)bytes.size(), CV_8UC1, &bytes[0]), cv::IMREAD_UNCHANGED);
        if (img.empty()) {
            error = "not an image the decoder can read (PNG, JPEG, BMP, ...)";
            return false;
        }
        if ((uint64_t)img.cols * (uint64_t)img.rows > kMaxImagePixels) {
            error = tooLargeText((uint64_t)img.cols, (uint64_t)img.rows);
            return false;
        }
        if (img.depth() != CV_8U) img.convertTo(img, CV_8U, img.depth() == CV_16U ? 1.0 / 257.0 : 1.0);
        switch (img.channels()) {
            case 1: cv::cvtColor(img, rgb, cv::COLOR_GRAY2RGB); break;
            case 3: cv::cvtColor(img, rgb, cv::COLOR_BGR2RGB); break;
            case 4: cv::cvtColor(img, rgb, cv::COLOR_BGRA2RGBA); break;
            default: error = "unsupported channel count " + std::to_string(img.channels()); return false;
        }
        if (!rgb.isContinuous()) rgb = rgb.clone();
    } catch (const std::bad_alloc&) {
        error = "not enough memory to decode the image";
        return false;
    } catch (const cv::Exception& e) {
        // The decoder refuses sizes above its own limits with an assertion.
        error = e.msg.find("validateInputImageSize") != std::string::npos
                    ? "image too large (limit " + std::to_string(kMaxImagePixels) + " pixels)"
                    : "the decoder failed: " + e.msg;
        return false;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

void borrowFrame(const cv::Mat& rgb, Vantrel::VTMat& frame) {
    frame.reset(rgb.rows, rgb.cols, rgb.channels() == 4 ? Vantrel::VT_Uint8C4 : Vantrel::VT_Uint8C3, rgb.data, false);
}

bool hasImageExtension(const std::string& name) {
    static const char* const kExtensions[] = {"png", "jpg",  "jpeg", "jpe", "bmp", "dib", "webp", "tif", "tiff",
                                              "pbm", "pgm",  "ppm",  "pnm", "pxm", "sr",  "ras",  "jp2", "hdr",
                                              "pic", "exr"};
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    for (auto& ch : ext) ch = (char)std::tolower((unsigned char)ch);
    for (const char* e : kExtensions)
        if (ext == e) return true;
    return false;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool listImages(const std::string& dir, std::vector<std::string>& paths, std::string& error) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
        error = std::string("cannot open the folder: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || !hasImageExtension(name)) continue;
        std::string full = dir + (dir.back() == '/' ? "" : "/") + name;
        struct stat st;
        if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(full);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    paths.insert(paths.end(), names.begin(), names.end());
    return true;
}

}  // namespace vttools
