#include "VTFramework/VTResult.h"

#include <cmath>
#include <cstdio>
#include <map>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "VTUtils/VTLog.h"
#include "VTUtils/VTStringUtil.h"
#include "VantrelConf_generated.h"

namespace Vantrel {


bool encodeBusinessDetail(unsigned flags) { return (flags & 3u) != 0; }
bool encodeDebugBusinessDetail(unsigned flags) { return (flags & 2u) != 0; }
bool encodeFaceDetail(unsigned flags) { return (flags & 4u) != 0; }

namespace {

void append6(std::string& s, float v) { appendFixed(s, v, 6); }
void append4(std::string& s, float v) { appendFixed(s, v, 4); }
void append2(std::string& s, float v) { appendFixed(s, v, 2); }

void appendQuoted(std::string& s, const std::string& text) {
    s += '"';
    appendJsonEscaped(s, text);
    s += '"';
}

void dropComma(std::string& s) {
    if (!s.empty() && s.back() == ',') s.pop_back();
}

void appendBbox4(std::string& s, const std::vector<float>& bbox) {
    s += '[';
    for (size_t i = 0; i < 4; ++i) {
        append4(s, i < bbox.size() ? bbox[i] : 0.0f);
        if (i < 3) s += ',';
    }
    s += ']';
}

// A tensor as a JSON value: types without a list form (integer tensors, an
// empty embedding) would leave nothing after the member name, so they are
// written as an empty list.
std::string tensorJson(const VTensor& t) {
    std::string s = t.dumps(0);
    return s.empty() ? "[]" : s;
}

// The JSON array of a list's item texts: "[" the texts, comma-separated, "]";
// "[]" for a missing or empty list. Every list of items is written here.
template <typename T, typename Encode>
std::string encodeList(const std::vector<T>* list, Encode encode) {
    std::string s = "[";
    if (list) {
        for (const T& item : *list) {
            s += encode(item);
            s += ',';
        }
    }
    dropComma(s);
    s += ']';
    return s;
}

// Replaces the closing brace of an object text by a comma.
void openObject(std::string& s) {
    if (!s.empty() && s.back() == '}') s.back() = ',';
}

}  // namespace

// ---- items ----------------------------------------------------------------

std::string ClassifyData::encode() const {
    std::string s;
    s.reserve(40 + scores.size() * 24);
    s += "{\"label\":";
    appendQuoted(s, label);
    s += ",\"score\":";
    append6(s, score);
    if (!scores.empty()) {
        s += ",\"scores\":{";
        for (const auto& e : scores) {
            appendQuoted(s, e.first);
            s += ':';
            append6(s, e.second);
            s += ',';
        }
        dropComma(s);
        s += '}';
    }
    s += '}';
    return s;
}

std::string DetectData::encode() const {
    std::string s = "{\"bbox\":";
    appendBbox4(s, bbox);
    s += ",\"bbox_cls\":";
    appendQuoted(s, label);
    s += ",\"bbox_score\":";
    append6(s, score);
    s += '}';
    return s;
}

std::string DetectData::encode(unsigned flags) const {
    std::string s = "{\"bbox\":";
    appendBbox4(s, bbox);
    s += ",\"bbox_cls\":";
    appendQuoted(s, label);
    if (encodeDebugBusinessDetail(flags)) {
        s += ",\"bbox_score\":";
        append6(s, score);
    }
    s += '}';
    return s;
}

std::string KPTData::encode() const {
    std::string s = "[";
    for (float v : kpts) {
        append2(s, v);
        s += ',';
    }
    dropComma(s);
    s += ']';
    return s;
}

std::string DKData::encode() const {
    std::string s = "{\"bbox\":";
    appendBbox4(s, bbox);
    s += ",\"bbox_scores\":";
    append6(s, score);
    s += ",\"kpts\":[";
    // Two values per joint; a list shorter than the scores writes what it holds.
    for (size_t j = 0; j < kptsScores.size() && 2 * j + 1 < kpts.size(); ++j) {
        append4(s, kpts[2 * j]);
        s += ',';
        append4(s, kpts[2 * j + 1]);
        s += ',';
    }
    dropComma(s);
    s += "],\"kpts_scores\":[";
    for (float v : kptsScores) {
        append4(s, v);
        s += ',';
    }
    dropComma(s);
    s += "]}";
    return s;
}

namespace {
void addOcrBbox(rapidjson::Value& obj, const std::vector<std::vector<int>>& bbox,
                rapidjson::Document::AllocatorType& a) {
    rapidjson::Value arr(rapidjson::kArrayType);
    for (size_t i = 0; i < 4; ++i) {
        rapidjson::Value pt(rapidjson::kArrayType);
        const std::vector<int>* p = i < bbox.size() ? &bbox[i] : nullptr;
        pt.PushBack(p && p->size() > 0 ? (*p)[0] : 0, a);
        pt.PushBack(p && p->size() > 1 ? (*p)[1] : 0, a);
        arr.PushBack(pt, a);
    }
    obj.AddMember("bbox", arr, a);
}

// RapidJSON escapes the text but copies its bytes as they are: a recognised
// text is made valid UTF-8 first.
void addOcrText(rapidjson::Value& obj, const std::string& text, rapidjson::Document::AllocatorType& a) {
    const std::string valid = validUtf8(text);
    obj.AddMember("text", rapidjson::Value(valid.c_str(), (rapidjson::SizeType)valid.size(), a), a);
}

// A score as a JSON number; one that is not finite is written as null, as in
// every other item.
rapidjson::Value ocrScore(float v) { return std::isfinite(v) ? rapidjson::Value((double)v) : rapidjson::Value(); }

std::string writeDoc(const rapidjson::Document& d) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.SetMaxDecimalPlaces(2);
    d.Accept(w);
    return std::string(sb.GetString(), sb.GetSize());
}
}  // namespace

std::string OCRData::encode() const {
    rapidjson::Document d(rapidjson::kObjectType);
    auto& a = d.GetAllocator();
    addOcrBbox(d, bbox, a);
    addOcrText(d, text, a);
    return writeDoc(d);
}

std::string OCRData::detailEncode() const {
    rapidjson::Document d(rapidjson::kObjectType);
    auto& a = d.GetAllocator();
    addOcrBbox(d, bbox, a);
    d.AddMember("bbox_score", ocrScore(bboxScore), a);
    d.AddMember("ocr_cls", ocrCls, a);
    addOcrText(d, text, a);
    rapidjson::Value scores(rapidjson::kArrayType);
    for (float v : textScores) scores.PushBack(ocrScore(v), a);
    d.AddMember("text_scores", scores, a);
    return writeDoc(d);
}

std::string AdditionalInfo::encode() const {
    std::string s = "\"m\":\"";
    for (size_t i = 0; i < models.size(); ++i) {
        if (i) s += ',';
        appendJsonEscaped(s, models[i]);
    }
    s += "\",\"m_v\":\"";
    for (size_t i = 0; i < modelVersions.size(); ++i) {
        if (i) s += ',';
        appendJsonEscaped(s, modelVersions[i]);
    }
    s += '"';
    return s;
}

std::string label_info_t::encode() const {
    std::string s = "{\"label\":";
    appendQuoted(s, label);
    s += ",\"score\":";
    append6(s, score);
    s += ",\"level\":" + std::to_string(level) + "}";
    return s;
}

std::string spam_info_t::encode() const {
    std::string s = "{\"is_spam\":";
    s += isSpam ? '1' : '0';
    if (!spamLabel.empty()) {
        s += ",\"spam_label\":";
        appendQuoted(s, spamLabel);
    }
    s += ",\"action\":";
    appendQuoted(s, action);
    s += '}';
    return s;
}

std::string FaceData::encode() const {
    std::string s = "{\"face_id\":";
    appendQuoted(s, faceId);
    s += ",\"face_score\":";
    append6(s, faceScore);
    s += '}';
    return s;
}

std::string FaceData::detailEncode() const {
    std::string s = "{\"bbox\":";
    appendBbox4(s, det.bbox);
    s += ",\"bbox_score\":";
    append6(s, det.score);
    s += ",\"kpts\":" + landmarks.encode();
    s += ",\"face_id\":";
    appendQuoted(s, faceId);
    s += ",\"face_score\":";
    append6(s, faceScore);
    s += ",\"emb\":" + tensorJson(emb) + "}";
    return s;
}

std::string faces_info_t::encode() const {
    return "{\"face_count\":" + std::to_string(faceCount) +
           ",\"faces\":" + encodeList(&faces, [](const FaceData& f) { return f.encode(); }) + "}";
}

std::string AggInfo::encode(unsigned) const {
    std::string s = "{\"label\":\"";
    if (labelSet.empty()) {
        s += '0';
    } else {
        bool first = true;
        for (const auto& l : labelSet) {
            if (!first) s += ',';
            appendJsonEscaped(s, l);
            first = false;
        }
    }
    s += "\",\"labels\":" + encodeList(&labels, [](const label_info_t& l) { return l.encode(); });
    s += ",\"spam_info\":" + spamInfo.encode();
    if (faceInfo) s += ",\"face_info\":" + faceInfo->encode();
    s += '}';
    return s;
}

namespace {
const std::map<std::string, int>& actionLevels() {
    static const std::map<std::string, int> table = {{"None", 0}, {"Warn", 1}, {"Block", 2}, {"Exempt", 3}};
    return table;
}
}  // namespace

int getLevelWithAction(const std::string& action) {
    const auto& t = actionLevels();
    auto it = t.find(action);
    return it == t.end() ? 0 : it->second;
}

std::string getActionWithLevel(int level) {
    static const char* const kActions[4] = {"None", "Warn", "Block", "Exempt"};
    return (level >= 0 && level <= 3) ? kActions[level] : "None";
}

// ---- result ---------------------------------------------------------------

namespace {
// A result's kind is the name text of its business's sign, or of its task's
// technique for the businesses that hand back a task's own result.
bool isKind(const std::string& kind, conf_::BusinessFactorySign sign) {
    return kind == conf_::EnumNameBusinessFactorySign(sign);
}
bool isKind(const std::string& kind, conf_::Technique tech) { return kind == conf_::EnumNameTechnique(tech); }
}  // namespace

std::string VTResult::encode(unsigned flags) const {
    using namespace conf_;
    std::string s = "{\"e_c\":" + std::to_string(code) + ",\"time\":" + stringFormat("%.3f", time);
    if (additionalInfo) s += "," + additionalInfo->encoded;
    if (encodeDebugBusinessDetail(flags)) {
        if (classify) s += ",\"classify\":" + classify->encode();
        if (isKind(kind, Technique_RawInference))
            s += ",\"raw\":" + rawOutputEncode();
        else if (isKind(kind, Technique_KeyPoint))
            s += ",\"keypoints\":" + kptEncode();
        else if (isKind(kind, Technique_DKUnion))
            s += ",\"objects\":" + dkUnionEncode();
        else if (isKind(kind, BusinessFactorySign_CV_Similar))
            s += ",\"similar\":" + similarEncode();
    }
    if (isKind(kind, BusinessFactorySign_CV_FaceReg2) || isKind(kind, BusinessFactorySign_CV_FaceReg3))
        s += ",\"faces\":" + faceEncode(flags);
    else if (isKind(kind, BusinessFactorySign_CV_OCR))
        s += ",\"ocr_info\":" + ocrEncode(flags);
    else if (isKind(kind, BusinessFactorySign_CV_QRCode) || isKind(kind, Technique_Detection) ||
             isKind(kind, BusinessFactorySign_CV_MirelFace))
        s += ",\"objects\":" + detectEncode(flags);
    else if (isKind(kind, BusinessFactorySign_CV_HumanPose))
        s += ",\"poses\":" + hmKptEncode();
    s += '}';
    return s;
}

std::string VTResult::encodeWithAggInfo(unsigned flags) const {
    std::string s = encode(flags);
    s.back() = ',';
    s += "\"v\":\"" + version + "\"";
    if (aggInfo) s += ",\"image_info\":" + aggInfo->encode(flags);
    s += '}';
    return s;
}

std::string VTResult::rawOutputEncode() const { return encodeList(outputs.get(), tensorJson); }

std::string VTResult::kptEncode() const {
    return encodeList(kpts.get(), [](const KPTData& k) { return k.encode(); });
}

std::string VTResult::detectEncode(unsigned flags) const {
    return encodeList(detects.get(), [flags](const DetectData& d) { return d.encode(flags); });
}

std::string VTResult::hmKptEncode() const {
    return encodeList(dks.get(), [](const DKData& d) { return d.encode(); });
}

std::string VTResult::ocrEncode(unsigned flags) const {
    std::string s = "[";
    if (ocrs) {
        bool debug = encodeDebugBusinessDetail(flags);
        for (auto it = ocrs->rbegin(); it != ocrs->rend(); ++it) {
            if (it->text.empty()) continue;
            s += (debug ? it->detailEncode() : it->encode()) + ",";
        }
    }
    dropComma(s);
    s += ']';
    return s;
}

std::string VTResult::dkUnionEncode() const {
    if (!detects || !kpts) return "[]";
    if (detects->size() != kpts->size()) {
        VT_LOGE("Detect(size = %zu) and KPT(size = %zu) result error!", detects->size(), kpts->size());
        return "[]";
    }
    std::string s = "[";
    for (size_t i = 0; i < detects->size(); ++i) {
        std::string d = (*detects)[i].encode();
        openObject(d);
        s += d + "\"kpts\":" + (*kpts)[i].encode() + "},";
    }
    dropComma(s);
    s += ']';
    return s;
}

std::string VTResult::similarEncode() const {
    // Without a classification there is nothing to describe: an empty object
    // keeps the text valid JSON.
    if (!classifies || classifies->empty()) return "{}";
    std::string s = classifies->front().encode();
    if (outputs && !outputs->empty()) {
        openObject(s);
        s += "\"phash_emb\":\"" + outputs->front().dumps(2) + "\"}";
    }
    return s;
}

std::string VTResult::faceEncode(unsigned flags) const {
    if (!detects || !kpts || !classifies || !features) return "[]";
    size_t n = std::min(std::min(detects->size(), kpts->size()), std::min(classifies->size(), features->size()));
    bool detail = encodeFaceDetail(flags);
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) {
        const DetectData& d = (*detects)[i];
        if (!detail) {
            s += "{\"bbox\":";
            appendBbox4(s, d.bbox);
            s += ",\"kpts\":" + (*kpts)[i].encode() + ",\"emb\":" + tensorJson((*features)[i]) + ",\"face_id\":";
            appendQuoted(s, (*classifies)[i].label);
            s += '}';
        } else {
            std::string det = d.encode();
            openObject(det);
            std::string cls = (*classifies)[i].encode();
            s += det + "\"kpts\":" + (*kpts)[i].encode() + ",\"emb\":" + tensorJson((*features)[i]) + "," +
                 cls.substr(1);
        }
        s += ',';
    }
    dropComma(s);
    s += ']';
    return s;
}

}  // namespace Vantrel
