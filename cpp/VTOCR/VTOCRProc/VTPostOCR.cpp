#include "VTOCR/VTOCRProc/VTPostOCR.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <opencv2/imgproc.hpp>

#include "VTTechniques/VTTaskCodes.h"
#include "VTUtils/VTLog.h"
#include "VTUtils/VTMat.h"

namespace Vantrel {

namespace {

// The recogniser's scores are its fifth output.
constexpr size_t kRecOutputIndex = 4;

void detect(const VTContext& ctx, VTResult& result) {
    const VTensor& map = result.outputs->front();
    const int H = map.height(), W = map.width();
    // One probability per pixel of an H x W map (the first channel plane of a
    // map with more channels).
    if (map.type() != VT_Float32 || !map.data<float>() || H <= 0 || W <= 0 ||
        (unsigned long long)H * (unsigned long long)W > map.size()) {
        VT_LOGE("OCR detector output error! a %s tensor of %u elements is no %d x %d float map\n",
                EnumNameVDataType(map.type()), map.size(), H, W);
        result.code = kTaskOutputsMismatch;
        return;
    }
    if (!result.image || result.image->h <= 0 || result.image->w <= 0) {
        VT_LOGE("OCR detector result error! no frame tied to the result\n");
        return;
    }
    DetConf conf;
    setDetConfig(ctx, conf);
    std::vector<TextBox> boxes;
    std::vector<float> scores;
    DetPostProcess(boxes, scores, map.data<float>(), H, W, result.image->h, result.image->w, conf);
    const size_t count = std::min(boxes.size(), (size_t)conf.maxBoxNum);
    if (count == 0) return;
    std::vector<OCRData>& items = *result.ocrs;
    items.resize(count);
    for (size_t i = 0; i < count; ++i) {
        items[i].bbox.assign(4, std::vector<int>(2));
        for (size_t k = 0; k < 4; ++k) items[i].bbox[k] = {boxes[i][k].x, boxes[i][k].y};
        items[i].bboxScore = scores[i];
    }
}

void classify(const VTContext& ctx, VTResult& result) {
    const VTensor& t = result.outputs->front();
    if (t.type() != VT_Float32 || (t.size() > 0 && !t.data<float>())) {
        VT_LOGE("OCR orientation output error! %s scores are not read\n", EnumNameVDataType(t.type()));
        return;
    }
    const float* s = t.data<float>();
    float best = 0.0f;
    unsigned index = 0;
    for (unsigned k = 0; k < t.size(); ++k) {
        if (s[k] > best) {
            best = s[k];
            index = k;
        }
    }
    const int cls = (index % 2 == 1 && best > ctx.getPostpConfig().database.threshold) ? 1 : 0;
    result.ocrs->emplace_back(cls);
}

void recognise(const VTContext& ctx, VTResult& result) {
    if (result.outputs->size() <= kRecOutputIndex) {
        VT_LOGE("OCR recognizer output error! the text is read from output %zu, the model has %zu outputs\n",
                kRecOutputIndex, result.outputs->size());
        return;
    }
    const VTensor& t = (*result.outputs)[kRecOutputIndex];
    const std::vector<int>& d = t.dims();
    const std::vector<std::string>& labels = ctx.getPostpConfig().database.labels;
    if (t.type() != VT_Float32 || d.size() != 3 || d[1] < 0 || d[2] <= 0 || !t.data<float>() ||
        (unsigned long long)d[1] * (unsigned long long)d[2] != t.size()) {
        VT_LOGE("OCR recognizer output error! a %s tensor of %u elements is no [1, T, C] float tensor\n",
                EnumNameVDataType(t.type()), t.size());
        return;
    }
    if (result.ocrs->empty()) {
        VT_LOGE("OCR recognizer result error! no text item to fill\n");
        return;
    }
    auto decoded = RecPostProcess(t.data<float>(), d[1], d[2], labels);
    OCRData& item = result.ocrs->front();
    item.text = std::move(decoded.first);
    item.textScores = std::move(decoded.second);
}

// The smallest float p with p * 255 >= 77 in float arithmetic: the
// product grows with p, so p * 255 >= 77 exactly when p reaches it.
float foregroundThreshold() {
    static const float t = [] {
        float v = 77.0f / 255.0f;
        while (v * 255.0f >= 77.0f) v = std::nextafter(v, 0.0f);
        while (v * 255.0f < 77.0f) v = std::nextafter(v, 1.0f);
        return v;
    }();
    return t;
}

}  // namespace

void DetPostProcess(std::vector<TextBox>& boxes, std::vector<float>& scores, const float* probs, int H, int W,
                    int rows, int cols, const DetConf& conf) {
    // The map is only read: wrapped, not copied.
    const cv::Mat pred(H, W, CV_32FC1, const_cast<float*>(probs));
    // Foreground where the byte trunc(p * 255) is above 76.5 (0.3 of 255),
    // that is where p * 255 >= 77: where p reaches the smallest float for
    // which that product does. What is not a number is background.
    cv::Mat bitmap;
    cv::compare(pred, (double)foregroundThreshold(), bitmap, cv::CMP_GE);
    if (conf.useDilation == 1)
        cv::dilate(bitmap, bitmap, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2, 2)));
    boxes = BoxesFromBitmap(scores, pred, bitmap, conf);
    FilterTagDetRes(boxes, scores, (float)H / (float)rows, (float)W / (float)cols, rows, cols, conf.minBoxLen);
}

std::pair<std::string, std::vector<float>> RecPostProcess(const float* probs, int T, int C,
                                                          const std::vector<std::string>& labels) {
    std::string text;
    std::vector<float> charScores;
    int previous = 0, unlabelled = 0, firstUnlabelled = 0;
    for (int t = 0; t < T; ++t) {
        const float* row = probs + (size_t)t * (size_t)C;
        const int index = Argmax(row, row + C);
        if (index > 0 && (t == 0 || index != previous)) {
            if ((size_t)index < labels.size()) {
                text += labels[(size_t)index];
                charScores.push_back(row[index]);
            } else if (unlabelled++ == 0) {
                firstUnlabelled = index;
            }
        }
        previous = index;
    }
    if (unlabelled > 0)
        VT_LOGE("OCR recognizer labels error! %d characters skipped: class %d and others past the %zu labels\n",
                unlabelled, firstUnlabelled, labels.size());
    return {text, charScores};
}

void VTPostOCR::process(const VTContext& ctx, VTResult& result) {
    if (!result.outputs || result.outputs->empty()) {
        VT_LOGE("OCR result error! no output tensors! ErrorCode = %d\n", result.code);
        return;
    }
    if (!result.ocrs) result.ocrs = std::make_shared<std::vector<OCRData>>();
    try {
        switch (ctx.getConfigConst().ordinal) {
            case 0: detect(ctx, result); break;
            case 1: classify(ctx, result); break;
            case 2: recognise(ctx, result); break;
            default: break;
        }
    } catch (const std::exception& e) {
        // Out of memory or an OpenCV refusal: no items, never an exception
        // through the model task.
        VT_LOGE("OCR post-processing failed: %s\n", e.what());
    }
}

VT_POSTPROCESSOR_CREATOR(VTPostOCR)

}  // namespace Vantrel
