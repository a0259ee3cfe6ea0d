// VTResult: the outcome of one business or model task, its result items and
// their JSON texts (the envelope, the aggregated information and every item).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VTEngine/VTensor.h"

namespace Vantrel {

class VTMat;

constexpr const char kVantrelVersion[] = "3.2.5";

// Detail flags: bit 0 business detail, bit 1 debug detail, bit 2 face detail.
bool encodeBusinessDetail(unsigned flags);
bool encodeDebugBusinessDetail(unsigned flags);
bool encodeFaceDetail(unsigned flags);

class DataAbstract {
public:
    DataAbstract() = default;
    DataAbstract(const DataAbstract&) = default;
    DataAbstract& operator=(const DataAbstract&) = default;
    DataAbstract(DataAbstract&&) = default;
    DataAbstract& operator=(DataAbstract&&) = default;
    virtual ~DataAbstract() = default;
    virtual std::string encode() const = 0;
};

class ClassifyData : public DataAbstract {
public:
    ClassifyData() = default;
    ClassifyData(const std::string& l, float s) : label(l), score(s) {}
    std::string encode() const override;

    std::vector<std::pair<std::string, float>> scores;
    std::string label = "0";
    float score = 0.0f;
};

class DetectData : public DataAbstract {
public:
    std::string encode() const override;
    std::string encode(unsigned flags) const;

    std::vector<float> bbox;
    std::string label = "0";
    float score = 0.0f;
};

class KPTData : public DataAbstract {
public:
    std::string encode() const override;
    std::vector<float> kpts;
};

class DKData : public DataAbstract {
public:
    std::string encode() const override;

    std::vector<float> bbox;
    std::vector<float> center;
    std::vector<float> scale;
    std::vector<float> kpts;
    std::vector<float> kptsScores;
    float score = 0.0f;
};

class OCRData : public DataAbstract {
public:
    OCRData() = default;
    explicit OCRData(int cls) : ocrCls(cls) {}
    std::string encode() const override;
    std::string detailEncode() const;

    std::vector<std::vector<int>> bbox;
    float bboxScore = 0.0f;
    int ocrCls = 0;
    std::string text;
    std::vector<float> textScores;
};

class AdditionalInfo : public DataAbstract {
public:
    std::string encode() const override;
    void selfEncode() { encoded = encode(); }

    std::vector<std::string> models;
    std::vector<std::string> modelVersions;
    std::string business;
    std::string encoded = "{}";
};

struct label_info_t {
    label_info_t(const std::string& l, float s, int lv) : label(l), score(s), level(lv) {}
    std::string encode() const;

    std::string label;
    float score;
    int level;
};

struct spam_info_t {
    std::string encode() const;

    std::string action = "None";
    std::string spamLabel;
    bool isSpam = false;
};

struct FaceData {
    FaceData() = default;
    FaceData(FaceData&&) = default;
    FaceData& operator=(FaceData&&) = default;
    std::string encode() const;
    std::string detailEncode() const;

    DetectData det;
    KPTData landmarks;
    VTensor emb;
    std::string faceId;
    float faceScore = 0.0f;
};

struct faces_info_t {
    std::string encode() const;

    std::vector<FaceData> faces;
    int faceCount = 0;
};

struct AggInfo {
    AggInfo() = default;
    std::string encode(unsigned flags) const;

    std::set<std::string> labelSet;
    std::vector<label_info_t> labels;
    std::unique_ptr<faces_info_t> faceInfo;
    spam_info_t spamInfo;
};

int getLevelWithAction(const std::string& action);
std::string getActionWithLevel(int level);

class VTResult {
public:
    VTResult() = default;
    explicit VTResult(const std::string& k) : kind(k) {}
    VTResult(int c, double t, const std::string& k) : code(c), time(t), kind(k) {}
    VTResult(const VTResult&) = delete;
    VTResult& operator=(const VTResult&) = delete;

    std::string encode(unsigned flags) const;
    std::string encodeWithAggInfo(unsigned flags) const;

    std::string rawOutputEncode() const;
    std::string kptEncode() const;
    std::string dkUnionEncode() const;
    std::string similarEncode() const;
    std::string faceEncode(unsigned flags) const;
    std::string ocrEncode(unsigned flags) const;
    std::string detectEncode(unsigned flags) const;
    std::string hmKptEncode() const;

    std::shared_ptr<AdditionalInfo> additionalInfo;
    std::shared_ptr<AggInfo> aggInfo;
    std::shared_ptr<ClassifyData> classify;
    std::shared_ptr<std::vector<VTensor>> outputs;
    std::shared_ptr<std::vector<ClassifyData>> classifies;
    std::shared_ptr<std::vector<DetectData>> detects;
    std::shared_ptr<std::vector<KPTData>> kpts;
    std::shared_ptr<std::vector<DKData>> dks;
    std::shared_ptr<std::vector<VTensor>> features;
    std::shared_ptr<std::vector<OCRData>> ocrs;
    const VTMat* image = nullptr;
    int code = 1;
    double time = 0.0;
    std::string version = kVantrelVersion;
    std::string kind;
};

// Ties a frame to a result while the post-processing chain runs.
class VTResultTieMatAssistant {
public:
    VTResultTieMatAssistant(const VTMat& image, VTResult& result) : result_(result) { result_.image = &image; }
    ~VTResultTieMatAssistant() { result_.image = nullptr; }
    VTResultTieMatAssistant(const VTResultTieMatAssistant&) = delete;
    VTResultTieMatAssistant& operator=(const VTResultTieMatAssistant&) = delete;

private:
    VTResult& result_;
};

}  // namespace Vantrel
