// Fuzzes frame intake through the conversions the natives call: a raw frame
// of arbitrary width, height, format code and byte count (convertRawFrame,
// as r2/ism2 reach it), and RGB565 bitmap pixels with an arbitrary row stride
// (convertRGB565, as r1/ism1 reach it). The frame bytes are the input after
// a 14-byte header; the byte count handed over never exceeds them.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VTBusiness/VTFrameIntake.h"

using namespace Vantrel;

namespace {
int32_t read32(const uint8_t* p) { return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24); }

// A broken invariant is a finding: stop with a report.
void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "intake_fuzz: %s\n", what);
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 14) return 0;
    const uint8_t mode = data[0];
    // Small sizes most of the time (so that frames fit the input), any int now and then.
    int32_t width = read32(data + 1), height = read32(data + 5);
    if (!(mode & 0x80)) {
        width = (int16_t)width;
        height = (int16_t)height;
    }
    const int format = (int8_t)data[9];
    const uint32_t declared = (uint32_t)read32(data + 10) >> 8;  // 24 bits
    const uint8_t* frame = data + 14;
    const size_t available = size - 14;
    const int64_t length = (mode & 0x40) ? (int64_t)available : (int64_t)std::min<size_t>(declared, available);

    VTMat image;
    const int rc = convertRawFrame(frame, length, width, height, format, image);
    require(rc == 0 || rc == kIntakeTooLarge || rc == kIntakeUnsupported || rc == kIntakeException, "unknown status");
    if (rc == 0) {
        require(image.h == height && image.w == width, "image size differs from the frame");
        require(image.data != nullptr && image.data != frame, "image does not own its pixels");
        require(format == VT_RawRGBA ? image.t == VT_Uint8C4 : image.t == VT_Uint8C3, "unexpected image type");
        if (format == VT_RawRGB)
            for (int r = 0; r < height; ++r)
                require(std::memcmp(image.getRow<unsigned char>(r), frame + (size_t)r * width * 3, (size_t)width * 3) == 0,
                        "RGB frame not copied as it is");
        if (format == VT_RawGray)
            for (int r = 0; r < height; ++r) {
                const unsigned char* p = image.getRow<unsigned char>(r);
                for (int c = 0; c < width; ++c)
                    require(p[3 * c] == frame[(size_t)r * width + c] && p[3 * c + 1] == p[3 * c] && p[3 * c + 2] == p[3 * c],
                            "gray frame not expanded to R = G = B");
            }
    } else {
        require(checkRawGeometry(width, height) != 0 || rawBytesPerPixel(format) == 0.0f ||
                    length < rawBytesNeeded(width, height, format) || rc == kIntakeException,
                "a frame that fits its array was refused");
    }

    // Bitmap pixels: rows `stride` bytes apart, as many rows as the bytes hold.
    if (width > 0 && width <= 4096 && (mode & 1)) {
        const int64_t stride = 2LL * width + (mode >> 1 & 7) * 2;
        const int rows = (int)std::min<int64_t>(4096, (int64_t)available / stride);
        if (rows > 0) {
            VTMat bitmap;
            require(convertRGB565(frame, width, rows, stride, bitmap) == 0, "RGB565 conversion failed");
            uint16_t v;
            std::memcpy(&v, frame + (size_t)(rows - 1) * stride, 2);
            const unsigned char* p = bitmap.getRow<unsigned char>(rows - 1);
            require(p[0] == ((v >> 8) & 0xF8) && p[1] == ((v & 0x7E0) >> 3) && p[2] == ((v & 0x1F) << 3),
                    "RGB565 pixel expanded wrongly");
        }
    }
    return 0;
}
