// Fuzzes the JSON writers with arbitrary labels, names, identities, model
// names, recognised texts and numbers: results of every kind, their
// aggregated information and the multitask envelope around them, with every
// detail flag. Every text must parse as JSON and be valid UTF-8.
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "VTBusinessImpl/VTMultitaskImpl.h"
#include "VTFramework/VTResult.h"

using namespace Vantrel;

namespace {

class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    uint8_t byte() { return i_ < n_ ? p_[i_++] : 0; }
    // A text of up to 63 bytes.
    std::string text() {
        size_t len = byte() & 63;
        len = std::min(len, n_ - i_);
        std::string s(reinterpret_cast<const char*>(p_ + i_), len);
        i_ += len;
        return s;
    }
    // Any bit pattern now and then (NaN, infinities, huge values), small values otherwise.
    float number() {
        uint8_t k = byte();
        if (k & 0x80) {
            uint32_t bits = (uint32_t)byte() | (uint32_t)byte() << 8 | (uint32_t)byte() << 16 | (uint32_t)byte() << 24;
            float v;
            std::memcpy(&v, &bits, 4);
            return v;
        }
        return (float)(int8_t)k / 8.0f;
    }
    std::vector<float> numbers(size_t max) {
        std::vector<float> v(byte() % (max + 1));
        for (float& x : v) x = number();
        return v;
    }
    size_t count(size_t max) { return byte() % (max + 1); }
    // Times are measured by the library, never read from outside: finite and
    // not negative.
    double time() { return (double)(byte() | byte() << 8) / 16.0; }

private:
    const uint8_t* p_;
    size_t n_;
    size_t i_ = 0;
};

void check(const std::string& text, const char* where) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
    if (d.HasParseError()) {
        std::fprintf(stderr, "json_fuzz: %s is not valid JSON (%s at %zu): %s\n", where,
                     rapidjson::GetParseError_En(d.GetParseError()), d.GetErrorOffset(), text.c_str());
        std::abort();
    }
}

DetectData detection(Reader& r) {
    DetectData d;
    d.bbox = {r.number(), r.number(), r.number(), r.number()};
    d.label = r.text();
    d.score = r.number();
    return d;
}

VTensor tensor(Reader& r) {
    std::vector<float> v = r.numbers(8);
    VTensor t;
    if (!v.empty()) t.create({1, (int)v.size()}, reinterpret_cast<char*>(v.data()), VT_Float32, true);
    return t;
}

std::shared_ptr<AggInfo> aggregated(Reader& r) {
    auto agg = std::make_shared<AggInfo>();
    for (size_t i = r.count(3); i > 0; --i) agg->labelSet.insert(r.text());
    for (size_t i = r.count(3); i > 0; --i) agg->labels.emplace_back(r.text(), r.number(), (int)r.byte() - 128);
    agg->spamInfo.isSpam = r.byte() & 1;
    agg->spamInfo.spamLabel = r.text();
    agg->spamInfo.action = r.text();
    if (r.byte() & 1) {
        agg->faceInfo.reset(new faces_info_t);
        for (size_t i = r.count(2); i > 0; --i) {
            FaceData f;
            f.faceId = r.text();
            f.faceScore = r.number();
            agg->faceInfo->faces.push_back(std::move(f));
        }
        agg->faceInfo->faceCount = (int)agg->faceInfo->faces.size();
    }
    return agg;
}

const char* const kKinds[] = {"Classification", "Detection", "KeyPoint", "DKUnion", "RawInference", "CV_Similar",
                              "CV_FaceReg2", "CV_FaceReg3", "CV_OCR", "CV_QRCode", "CV_HumanPose", "CV_MirelFace",
                              "CV_Revidaz", ""};

std::unique_ptr<VTResult> result(Reader& r) {
    auto res = std::make_unique<VTResult>((int)r.byte() - 128, r.time(),
                                          kKinds[r.byte() % (sizeof kKinds / sizeof kKinds[0])]);
    if (r.byte() & 1) {
        res->additionalInfo = std::make_shared<AdditionalInfo>();
        for (size_t i = r.count(2); i > 0; --i) {
            res->additionalInfo->models.push_back(r.text());
            res->additionalInfo->modelVersions.push_back(r.text());
        }
        res->additionalInfo->selfEncode();
    }
    if (r.byte() & 1) {
        res->classify = std::make_shared<ClassifyData>(r.text(), r.number());
        for (size_t i = r.count(3); i > 0; --i) res->classify->scores.emplace_back(r.text(), r.number());
    }
    const size_t n = r.count(3);
    res->detects = std::make_shared<std::vector<DetectData>>();
    res->kpts = std::make_shared<std::vector<KPTData>>();
    res->classifies = std::make_shared<std::vector<ClassifyData>>();
    res->features = std::make_shared<std::vector<VTensor>>();
    res->outputs = std::make_shared<std::vector<VTensor>>();
    res->ocrs = std::make_shared<std::vector<OCRData>>();
    res->dks = std::make_shared<std::vector<DKData>>();
    for (size_t i = 0; i < n; ++i) {
        res->detects->push_back(detection(r));
        KPTData k;
        k.kpts = r.numbers(6);
        res->kpts->push_back(k);
        res->classifies->emplace_back(r.text(), r.number());
        res->features->push_back(tensor(r));
        res->outputs->push_back(tensor(r));
        OCRData o((int)r.byte());
        for (int p = 0; p < 4; ++p) o.bbox.push_back({(int)r.byte() - 128, (int)r.byte() - 128});
        o.bboxScore = r.number();
        o.text = r.text();
        o.textScores = r.numbers(4);
        res->ocrs->push_back(o);
        DKData dk;
        dk.bbox = {r.number(), r.number(), r.number(), r.number()};
        dk.score = r.number();
        dk.kptsScores = r.numbers(3);
        for (size_t j = 0; j < 2 * dk.kptsScores.size(); ++j) dk.kpts.push_back(r.number());
        res->dks->push_back(dk);
    }
    // Lists of differing sizes are part of what the encoders must survive.
    if (r.byte() & 1 && !res->kpts->empty()) res->kpts->pop_back();
    if (r.byte() & 1) res->aggInfo = aggregated(r);
    return res;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader r(data, size);
    static VTMultitaskImpl empty(std::vector<std::pair<std::string, std::string>>{});
    MultitaskResult_t frame;
    frame.time = r.time();
    for (size_t i = r.count(3); i > 0; --i) {
        std::string name = r.text();
        frame.results.emplace_back(name, result(r));
    }
    for (unsigned flags = 0; flags < 8; ++flags) {
        for (const auto& entry : frame.results) {
            check(entry.second->encode(flags), "encode");
            check(entry.second->encodeWithAggInfo(flags), "encodeWithAggInfo");
        }
        AggInfo agg;
        check(empty.encodeMultiTaskResult(frame, agg, flags), "the multitask text");
    }
    return 0;
}
