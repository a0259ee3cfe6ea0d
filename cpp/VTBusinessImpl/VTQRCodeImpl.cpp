#include "VTBusinessImpl/VTQRCodeImpl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <wechat_qrcode/DecoderMgr.h>

#include "VTUtils/VTImageProc.h"
#include "VTUtils/VTLog.h"

namespace Vantrel {

namespace {

// Detector input of about this many pixels, whatever the frame size.
constexpr double kDetectPixels = 160000.0;
// Crops below this many pixels are enlarged two-fold by the model.
constexpr int kSuperResolutionPixels = 160 * 160;

void appendModel(AdditionalInfo& info, const Config& cfg) {
    std::string name = cfg.model_name;
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name = name.substr(0, dot);
    info.models.push_back(name);
    info.modelVersions.push_back(cfg.model_version);
}

// Truncation toward zero of a finite value, held inside the int range.
int truncToInt(double v) {
    constexpr double lo = (double)std::numeric_limits<int>::min(), hi = (double)std::numeric_limits<int>::max();
    return (int)std::max(lo, std::min(v, hi));
}

}  // namespace

VTQRCodeImpl::VTQRCodeImpl(const std::string& name, const VTConfigManager& manager) { init(name, manager); }

VTQRCodeImpl::VTQRCodeImpl(const std::string& configDir, const std::string& name) {
    VTConfigManager manager(configDir, name);
    init(name, manager);
}

VTQRCodeImpl::~VTQRCodeImpl() = default;

void VTQRCodeImpl::init(const std::string& name, const VTConfigManager& manager) {
    std::lock_guard<std::mutex> lock(mutex_);
    detector_.reset(new VTCVInference(manager, 0));
    if (detector_->loadModel() != 0) {
        VT_LOGE("Load qr detect model error!!\n");
        clinic_.setStatus(kBusinessNotReady);
        return;
    }
    if (!additionalInfo_) additionalInfo_ = std::make_shared<AdditionalInfo>();
    appendModel(*additionalInfo_, detector_->cContextC().getConfigConst());
    minDetectSize_ = detector_->cContextC().getKVInteger("min_detect_size", 20);
    // Built now, loaded by the first crop that needs it.
    superResolution_.reset(new VTCVInference(manager, 1));
    appendModel(*additionalInfo_, superResolution_->cContextC().getConfigConst());
    additionalInfo_->business = name;
    additionalInfo_->selfEncode();
    clinic_.setStatus(0);
}

int VTQRCodeImpl::lazyLoad() {
    if (!superResolution_ || superResolution_->loadModel() != 0) {
        VT_LOGE("Load sr model error!!\n");
        clinic_.setStatus(kBusinessNotReady);
        return 1;
    }
    return 0;
}

bool VTQRCodeImpl::checkInputValid(int rows, int cols) const {
    if (rows < minDetectSize_ || cols < minDetectSize_ || rows <= 0 || cols <= 0) return false;
    const float ratio = (float)((double)rows / (double)cols);
    return ratio <= 20.0f && (double)ratio >= 0.05;
}

int VTQRCodeImpl::qrDetect(const VTMat& gray, int rows, int cols, VTResult& result) {
    const float s = (float)std::sqrt((double)rows * (double)cols / kDetectPixels);
    const int h = (int)((float)rows / s), w = (int)((float)cols / s);
    detector_->resizeModel({1, 1, h, w});
    detector_->predict(gray, result);
    return detector_->cContextC().errorCode();
}

bool VTQRCodeImpl::cropRect(const VTMat& gray, const std::vector<float>& bbox, int& left, int& top, int& width,
                            int& height) {
    if (gray.empty() || bbox.size() < 4) return false;
    for (size_t i = 0; i < 4; ++i)
        if (!std::isfinite(bbox[i])) return false;
    const double x1 = bbox[0], y1 = bbox[1], x2 = bbox[2], y2 = bbox[3];
    // The box size is taken in float, the detector's precision: in double a
    // width such as 153.2f - 0.2f + 1 falls just short of 154.
    const int w = truncToInt(bbox[2] - bbox[0] + 1), h = truncToInt(bbox[3] - bbox[1] + 1);
    const double px = std::max(0.1 * w, 15.0), py = std::max(0.1 * h, 15.0);
    left = std::max(truncToInt(x1 - px), 0);
    top = std::max(truncToInt(y1 - py), 0);
    const int right = std::min(truncToInt(x2 + px + 0.5), gray.w - 1);
    const int bottom = std::min(truncToInt(y2 + py + 0.5), gray.h - 1);
    // A box lying wholly outside the frame leaves nothing to cut.
    if (right < left || bottom < top) return false;
    width = right - left + 1;
    height = bottom - top + 1;
    return true;
}

int VTQRCodeImpl::qrCrop(const VTMat& gray, VTMat& cropped, const std::vector<float>& bbox) const {
    cropped.release();
    int left = 0, top = 0, width = 0, height = 0;
    if (!cropRect(gray, bbox, left, top, width, height)) return -1;
    return crop(gray, cropped, left, top, width, height) == 0 ? 0 : -1;
}

std::vector<float> VTQRCodeImpl::getScaleList(int cols, int rows) const {
    if (cols < 320 || rows < 320) return {1.0f, 2.0f, 0.5f};
    if (cols >= 640 || rows >= 640) return {0.5f, 1.0f};
    return {1.0f, 0.5f};
}

std::vector<float> VTQRCodeImpl::decodeScales(int cols, int rows) const {
    std::vector<float> out;
    const int longer = std::max(cols, rows);
    for (float scale : getScaleList(cols, rows)) {
        if ((double)longer * scale > kMaxDecodeSide) scale = (float)kMaxDecodeSide / (float)longer;
        // The truncated size of a lowered scale stays within the bound.
        while ((int)((float)longer * scale) > kMaxDecodeSide) scale = std::nextafter(scale, 0.0f);
        if (std::find(out.begin(), out.end(), scale) == out.end()) out.push_back(scale);
    }
    return out;
}

double VTQRCodeImpl::pixelLikeness(const VTMat& gray) {
    if (gray.empty() || gray.t != VT_Uint8C1 || gray.h < 2 || gray.w < 2) return 1.0;
    // Row pairs (r, r + 1) spread over the image.
    const int pairs = gray.h - 1, step = std::max(1, pairs / 256);
    long long n = 0, sum = 0, sumSq = 0, horizontal = 0, vertical = 0;
    for (int r = 0; r < pairs; r += step) {
        const unsigned char* a = gray.getRow<unsigned char>(r);
        const unsigned char* b = gray.getRow<unsigned char>(r + 1);
        long long s = 0, sq = 0, h = 0, v = 0;
        for (int x = 0; x < gray.w; ++x) {
            const int p = a[x], dv = b[x] - p;
            s += p;
            sq += p * p;
            v += dv * dv;
            if (x + 1 < gray.w) {
                const int dh = a[x + 1] - p;
                h += dh * dh;
            }
        }
        n += gray.w;
        sum += s;
        sumSq += sq;
        horizontal += h;
        vertical += v;
    }
    const double mean = (double)sum / (double)n;
    const double variance = (double)sumSq / (double)n - mean * mean;
    if (variance < 1e-6) return 1.0;
    const long long rowsUsed = n / gray.w;
    const double meanH = (double)horizontal / (double)(rowsUsed * (gray.w - 1));
    const double meanV = (double)vertical / (double)n;
    return 1.0 - (meanH + meanV) / (4.0 * variance);
}

void VTQRCodeImpl::scaleProcess(const VTMat& cropped, VTMat& scaled, float scale) {
    scaled.release();
    if (cropped.empty()) return;
    const int rows = cropped.h, cols = cropped.w;
    if (scale == 1.0f) {
        cloneVTMat(cropped, scaled);
        return;
    }
    if (scale == 2.0f && (long long)rows * cols < kSuperResolutionPixels) {
        superResolutionScale(cropped, scaled);
        return;
    }
    const int h = (int)((float)rows * scale), w = (int)((float)cols * scale);
    // Bilinear sampling reads two rows and two columns of the source.
    if (h <= 0 || w <= 0 || rows < 2 || cols < 2) return;
    scaled.reset(h, w, cropped.t, true);
    if (resizeBilinear(cropped, scaled, CVTransConfig()) != 0) scaled.release();
}

void VTQRCodeImpl::superResolutionScale(const VTMat& cropped, VTMat& scaled) {
    scaled.release();
    if (!superResolution_ || (!superResolution_->isHealth() && lazyLoad() != 0)) {
        VT_LOGE("lazy load sr model error!\n");
        return;
    }
    superResolution_->resizeModel({1, 1, cropped.h, cropped.w});
    VTResult sr;
    superResolution_->predict(cropped, sr);
    if (!sr.outputs || sr.outputs->empty()) {
        VT_LOGE("SR failed: output_ptr empty.\n");
        return;
    }
    const VTensor& out = sr.outputs->front();
    const std::vector<int> dims = out.getDims();
    if (dims.size() <= 3) {
        VT_LOGE("SR failed: output dims(%d) error.\n", (int)dims.size());
        return;
    }
    // [1, 1, H, W] as the engine describes it: (1, H, W, 1).
    const int h = out.height(), w = out.width();
    if (out.type() != VT_Float32 || h <= 0 || w <= 0 || out.channel() != 1 || (size_t)out.size() != (size_t)h * w) {
        VT_LOGE("SR failed: output of %d dims is not one %d x %d float plane.\n", (int)dims.size(), h, w);
        return;
    }
    scaled.reset(h, w, VT_Uint8C1, true);
    const float* v = out.data<float>();
    for (int r = 0; r < h; ++r) {
        unsigned char* row = scaled.getRow<unsigned char>(r);
        for (int c = 0; c < w; ++c) {
            const float x = v[(size_t)r * w + c] * 255.0f;
            // Clipped to 0..255 (a NaN becomes 0), then truncated.
            row[c] = x > 0.0f ? (unsigned char)std::min(x, 255.0f) : (unsigned char)0;
        }
    }
}

std::string VTQRCodeImpl::qrDecode(const VTMat& gray, const std::vector<float>& bbox) {
    // Noise has nothing to read at any scale, and the decoder's search for
    // finder patterns in it takes seconds: such a crop is looked at where it
    // lies in the frame and not cut out.
    int left = 0, top = 0, width = 0, height = 0;
    if (cropRect(gray, bbox, left, top, width, height) && gray.t == VT_Uint8C1) {
        VTMat region(height, width, 1, gray.step, VT_Uint8C1, false);
        region.data = const_cast<unsigned char*>(gray.at<unsigned char>(top, left));
        if (pixelLikeness(region) < kMinPixelLikeness) {
            VT_LOGI("QRCode decode skipped: the %d*%d crop is noise.\n", height, width);
            return std::string();
        }
    }
    VTMat cropped;
    qrCrop(gray, cropped, bbox);
    if (cropped.empty()) {
        VT_LOGE("QRCode decode failed: get empty cropped image.\n");
        return std::string();
    }
    for (float scale : decodeScales(cropped.w, cropped.h)) {
        VTMat scaled;
        scaleProcess(cropped, scaled, scale);
        if (scaled.empty()) {
            VT_LOGE("Super resolution failed, return empty image\n");
            continue;
        }
        // The decoder reads rows without gaps.
        VTMat packed;
        const VTMat* pixels = &scaled;
        if (scaled.step != scaled.w || scaled.t != VT_Uint8C1) {
            if (scaled.t != VT_Uint8C1) continue;
            packed.reset(scaled.h, scaled.w, VT_Uint8C1, true);
            for (int r = 0; r < scaled.h; ++r)
                std::memcpy(packed.getRow<unsigned char>(r), scaled.getRow<unsigned char>(r), (size_t)scaled.w);
            pixels = &packed;
        }
        wechat_qrcode::DecoderMgr decoder;
        std::string text;
        if (decoder.decodeImage(pixels->data, pixels->h, pixels->w, text) == 0) return text;
    }
    return std::string();
}

std::unique_ptr<VTResult> VTQRCodeImpl::predict(const VTMat& image) {
    std::unique_ptr<VTResult> result(new VTResult(businessKind(conf_::BusinessFactorySign_CV_QRCode)));
    double elapsed = 0.0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!clinic_.isHealth()) {
            result->code = clinic_.statusCode();
        } else {
            VTTimer timer(elapsed);
            const int rows = image.h, cols = image.w;
            VTMat gray;
            if (!checkInputValid(rows, cols)) {
                VT_LOGE("Input image size(%d*%d) invalid.\n", rows, cols);
                result->code = kBusinessBadFrame;
            } else if (rgb2Gray(image, gray) < 0) {
                VT_LOGE("Cvt image from rgb to gray error.\n");
                result->code = kBusinessStepFailed;
            } else {
                // A borrowed view: the detector's input is made from it
                // without a copy of the frame.
                VTMat view(gray.h, gray.w, VT_Uint8C1, gray.data, false);
                qrDetect(view, rows, cols, *result);
                if (!result->detects) {
                    VT_LOGE("Detector result erorr! lack element!\n");
                    result->code = kBusinessMissingItems;
                } else {
                    for (DetectData& d : *result->detects) d.label = qrDecode(gray, d.bbox);
                }
            }
        }
    }
    result->time = elapsed;
    result->additionalInfo = additionalInfo_;
    return result;
}

VT_BUSINESS_REGISTRATION(VTQRCodeImpl, CV_QRCode)

}  // namespace Vantrel
