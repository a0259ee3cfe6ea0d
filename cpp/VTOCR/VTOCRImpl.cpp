#include "VTOCR/VTOCRImpl.h"

#include <algorithm>
#include <exception>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "VTBusinessImpl/VTBusinessCodes.h"
#include "VTOCR/VTOCRProc/VTOCRGeometry.h"
#include "VTUtils/VTLog.h"

namespace Vantrel {

namespace {

// The frame's pixels as an OpenCV header (no copy); empty for element types
// OpenCV has no depth for.
cv::Mat asCvMat(const VTMat& m) {
    if (m.empty() || m.c < 1 || m.c > 4) return cv::Mat();
    int depth;
    if (m.elemType == VT_Uint8)
        depth = CV_8U;
    else if (m.elemType == VT_Float32)
        depth = CV_32F;
    else
        return cv::Mat();
    return cv::Mat(m.h, m.w, CV_MAKETYPE(depth, m.c), m.data, (size_t)m.step * (size_t)m.elemSize);
}

// A continuous 8-bit three-channel image as a borrowed VTMat.
VTMat asVTMat(const cv::Mat& m) { return VTMat(m.rows, m.cols, VT_Uint8C3, m.data, false); }

}  // namespace

VTOCRImpl::VTOCRImpl(const std::string& name, const VTConfigManager& manager) { init(name, manager); }

VTOCRImpl::VTOCRImpl(const std::string& configDir, const std::string& name) {
    VTConfigManager manager(configDir, name);
    init(name, manager);
}

void VTOCRImpl::addModelInfo(const VTCVInference& task) {
    const Config& cfg = task.cContextC().getConfigConst();
    std::string model = cfg.model_name;
    const size_t dot = model.rfind('.');
    if (dot != std::string::npos) model.erase(dot);
    additionalInfo_->models.push_back(model);
    additionalInfo_->modelVersions.push_back(cfg.model_version);
    // Encoded at once: a business that stops initialising later still writes
    // the models it named.
    additionalInfo_->selfEncode();
}

void VTOCRImpl::init(const std::string& name, const VTConfigManager& manager) {
    std::lock_guard<std::mutex> lock(mutex_);
    detector_.reset(new VTCVInference(manager, 0));
    const int code = detector_->loadModel();
    if (code != 0) {
        VT_LOGE("Load ocr detect model error!!\n");
        clinic_.setStatus(code);
        return;
    }
    if (!additionalInfo_) additionalInfo_ = std::make_shared<AdditionalInfo>();
    addModelInfo(*detector_);
    const std::vector<int>& detShape = detector_->cContextC().getPrepConfig().cvConfig.inputShape;
    if (detShape.size() == 3) detMaxSide_ = std::max(std::max(detShape[1], detShape[2]), 320);

    classifier_.reset(new VTCVInference(manager, 1));
    addModelInfo(*classifier_);

    recognisers_.clear();
    recShapes_.clear();
    recognisers_.push_back(std::make_shared<VTCVInference>(manager, 2));
    addModelInfo(*recognisers_.front());
    const std::vector<int> shape = recognisers_.front()->cContextC().getPrepConfig().cvConfig.inputShape;
    if (!shape.empty()) {
        if (shape.size() % 3 != 0) {
            VT_LOGE("Load ocr recognize model failed: error input shape config!\n");
            clinic_.setStatus(kBusinessConfigError);
            return;
        }
        for (size_t k = 0; k < shape.size() / 3; ++k) {
            recShapes_.push_back({shape[3 * k], shape[3 * k + 1], shape[3 * k + 2]});
            if (k >= 1) recognisers_.push_back(std::make_shared<VTCVInference>(manager, 2));
        }
        if (recognisers_.size() != recShapes_.size()) {
            VT_LOGE("Resize OCR rec model failed: model.size() != conf_shape.size()!\n");
            clinic_.setStatus(kBusinessConfigError);
            return;
        }
    }
    additionalInfo_->business = name;
    additionalInfo_->selfEncode();
    clinic_.setStatus(0);
}

int VTOCRImpl::lazyLoad() {
    if (classifier_->loadModel() != 0) {
        VT_LOGE("Load OCR orientation classify model error!!\n");
        clinic_.setStatus(kBusinessNotReady);
        return kBusinessNotReady;
    }
    clsShape_ = classifier_->cContextC().getPrepConfig().cvConfig.inputShape;
    if (clsShape_.size() == 3)
        classifier_->resizeModel({1, clsShape_[0], clsShape_[1], clsShape_[2]});
    else
        classifier_->resizeModel({1, kClsDefaultShape[0], kClsDefaultShape[1], kClsDefaultShape[2]});
    ratios_.clear();
    for (size_t i = 0; i < recognisers_.size(); ++i) {
        VTCVInference& rec = *recognisers_[i];
        if (rec.loadModel() != 0) {
            VT_LOGE("Load OCR rec model error!!\n");
            clinic_.setStatus(kBusinessNotReady);
            return kBusinessNotReady;
        }
        // The text is read from the fifth output: a model with fewer cannot
        // be read, now or on any later frame.
        const int outputs = rec.cContextC().getModelInfo().outputsSize;
        if (outputs < kRecOutputs) {
            VT_LOGE("OCR rec model has %d outputs, the text is read from output %d!\n", outputs, kRecOutputs - 1);
            VT_LOGE("Load OCR rec model error!!\n");
            clinic_.setStatus(kBusinessNotReady);
            return kBusinessNotReady;
        }
        if (!recShapes_.empty()) {
            const std::array<int, 3>& s = recShapes_[i];
            rec.resizeModel({1, s[0], s[1], s[2]});
            ratios_.push_back((float)s[2] / (float)s[1]);
        }
    }
    return 0;
}

int VTOCRImpl::getRatioIndex(int rows, int cols) const {
    const float ratio = rows > 0 ? (float)cols / (float)rows : std::numeric_limits<float>::infinity();
    const int n = (int)ratios_.size();
    int i = 0;
    while (i < n - 1 && ratio > ratios_[(size_t)i]) ++i;
    return i;
}

std::unique_ptr<VTResult> VTOCRImpl::predict(const VTMat& image) { return runOCR(image); }

std::unique_ptr<VTResult> VTOCRImpl::runOCR(const VTMat& image) {
    std::unique_ptr<VTResult> result(new VTResult(businessKind(conf_::BusinessFactorySign_CV_OCR)));
    double elapsed = 0.0;
    {
        // The health is read under the lock: a lazy load on another thread
        // may be changing it.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!clinic_.isHealth()) {
            VT_LOGE("VTOCRImpl init error!\n");
            result->code = clinic_.statusCode();
        } else {
            VTTimer timer(elapsed);
            try {
                readText(image, *result);
            } catch (const std::exception& e) {
                VT_LOGE("OCR run failed: %s\n", e.what());
                result->code = kBusinessStepFailed;
            }
        }
    }
    result->time = elapsed;
    result->additionalInfo = additionalInfo_;
    return result;
}

void VTOCRImpl::readText(const VTMat& image, VTResult& result) {
    const cv::Mat frame = asCvMat(image);
    int h = 0, w = 0;
    getDetInputSize(frame, h, w, detMaxSide_);
    if (h <= 0 || w <= 0) return;
    detector_->resizeModel({1, 3, h, w});
    detector_->predict(image, result);
    if (!result.ocrs) {
        VT_LOGE("OCR detector result erorr! lack element!\n");
        result.code = kBusinessMissingItems;
        return;
    }
    if (result.ocrs->empty()) return;
    if (!classifier_->isHealth() && !recognisers_.front()->isHealth()) {
        const int code = lazyLoad();
        if (code != 0) {
            VT_LOGE("lazy load error!\n");
            result.code = code;
            return;
        }
    }
    // Crops are cut from three 8-bit channels: a fourth is dropped, a gray
    // frame is spread over three; a frame of two channels has no colours to
    // cut from (read as three, it would be read past its end).
    cv::Mat rgb;
    if (frame.depth() != CV_8U) {
        VT_LOGE("OCR frame error! the text of a frame of %s elements is not read\n",
                EnumNameVDataType(image.elemType));
        return;
    }
    if (frame.channels() == 2) {
        VT_LOGE("OCR frame error! the text of a frame of 2 channels is not read\n");
        return;
    }
    if (frame.channels() == 4)
        cv::cvtColor(frame, rgb, cv::COLOR_RGBA2RGB);
    else if (frame.channels() == 1)
        cv::cvtColor(frame, rgb, cv::COLOR_GRAY2RGB);
    else
        rgb = frame;

    std::vector<OCRData>& items = *result.ocrs;
    for (size_t n = items.size(); n-- > 0;) {
        OCRData& item = items[n];
        if (item.bbox.size() < 4) continue;
        TextBox box;
        for (size_t k = 0; k < 4; ++k)
            box[k] = item.bbox[k].size() >= 2 ? cv::Point(item.bbox[k][0], item.bbox[k][1]) : cv::Point();
        cv::Mat crop = GetRotateCropImage(rgb, box);
        if (crop.empty()) continue;
        const cv::Mat clsInput = ClsResizeImg(crop, clsShape_);
        if (clsInput.empty()) continue;
        VTResult fresh;
        classifier_->predict(asVTMat(clsInput), fresh);
        // Without a direction the crop is not read: the item keeps its box.
        if (!fresh.ocrs || fresh.ocrs->empty()) continue;
        const int cls = fresh.ocrs->front().ocrCls;
        if (cls == 1) cv::rotate(crop, crop, cv::ROTATE_180);
        item.ocrCls = cls;
        cv::Mat recInput;
        if (recShapes_.empty()) {
            recInput = CrnnResizeImg(crop, std::vector<int>());
            if (recInput.empty()) continue;
            recognisers_.front()->resizeModel({1, 3, recInput.rows, recInput.cols});
            recognisers_.front()->predict(asVTMat(recInput), fresh);
        } else {
            const int b = getRatioIndex(crop.rows, crop.cols);
            const std::array<int, 3>& s = recShapes_[(size_t)b];
            recInput = CrnnResizeImg(crop, {s[0], s[1], s[2]});
            if (recInput.empty()) continue;
            recognisers_[(size_t)b]->predict(asVTMat(recInput), fresh);
        }
        const OCRData& read = fresh.ocrs->front();
        item.text = read.text;
        item.textScores = read.textScores;
    }
}

VT_BUSINESS_REGISTRATION(VTOCRImpl, CV_OCR)

}  // namespace Vantrel
