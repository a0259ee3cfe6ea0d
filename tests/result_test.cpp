/*
 * Pins the exact JSON text that results, their items and the aggregated information encode to. The
 * tests fill the public fields of a result by hand, call an encoder and compare the whole string
 * or search it for a fragment, so member order and the number of decimals are part of what is
 * checked. They start with the envelope, go on to the aggregate, the single items and the list
 * encoders, and end with escaping and invalid UTF-8. A result's kind picks its list member, and
 * the flag bits decide which details are added.
 */
#include <gtest/gtest.h>

#include <limits>

#include "TestSupport.h"
#include "VTFramework/VTResult.h"

using namespace Vantrel;

namespace {
DetectData box(float x1, float y1, float x2, float y2, const std::string& label, float score) {
    DetectData d;
    d.bbox = {x1, y1, x2, y2};
    d.label = label;
    d.score = score;
    return d;
}

// Passes the text on to the failure message, because the reported line is this one and not the
// caller's.
void expectJson(const std::string& text) { EXPECT_TRUE(vttest::isValidJson(text)) << text; }
}  // namespace

TEST(ResultEnvelope, ErrorAndDefaultTexts) {
    EXPECT_EQ(VTResult().encode(0), "{\"e_c\":1,\"time\":0.000}");
    VTResult err(-5, 0.0, "");
    // An error result prints the same text under every flag value tried here.
    for (unsigned flags : {0u, 1u, 2u, 7u}) EXPECT_EQ(err.encode(flags), "{\"e_c\":-5,\"time\":0.000}");
    EXPECT_EQ(err.encodeWithAggInfo(3), "{\"e_c\":-5,\"time\":0.000,\"v\":\"3.2.5\"}");
    // The version is printed even without an aggregate, while image_info appears only once one is
    // set.
    err.aggInfo = std::make_shared<AggInfo>();
    EXPECT_EQ(err.encodeWithAggInfo(0),
              "{\"e_c\":-5,\"time\":0.000,\"v\":\"3.2.5\",\"image_info\":{\"label\":\"0\",\"labels\":[],"
              "\"spam_info\":{\"is_spam\":0,\"action\":\"None\"}}}");
}

TEST(ResultEnvelope, MembersByKindAndFlags) {
    VTResult det(0, 3.127, "Detection");
    det.detects = std::make_shared<std::vector<DetectData>>();
    // The score of 0.5 is stored but shows only under flag 2: the text for flag 0 ends after
    // bbox_cls.
    det.detects->push_back(box(10, 20, 110, 220, "0", 0.5f));
    EXPECT_EQ(det.encode(0),
              "{\"e_c\":0,\"time\":3.127,\"objects\":[{\"bbox\":[10.0000,20.0000,110.0000,220.0000],\"bbox_cls\":\"0\"}]}");
    EXPECT_NE(det.encode(2).find(",\"bbox_score\":0.500000}"), std::string::npos);

    // Each case is a result with no data, so these texts show what a kind prints when nothing was
    // attached: an empty list, an empty object for CV_Similar, or no member at all. KeyPoint gives
    // its list for flag 2 but not for flag 1. Kinds are matched with case, so "detection" prints
    // just the code and the time.
    struct Case {
        const char* kind;
        unsigned flags;
        const char* expect;
    } cases[] = {
        {"KeyPoint", 2, "{\"e_c\":1,\"time\":0.000,\"keypoints\":[]}"},
        {"KeyPoint", 1, "{\"e_c\":1,\"time\":0.000}"},
        {"RawInference", 2, "{\"e_c\":1,\"time\":0.000,\"raw\":[]}"},
        {"DKUnion", 2, "{\"e_c\":1,\"time\":0.000,\"objects\":[]}"},
        {"CV_Similar", 0, "{\"e_c\":1,\"time\":0.000}"},
        {"CV_Similar", 2, "{\"e_c\":1,\"time\":0.000,\"similar\":{}}"},
        {"CV_FaceReg2", 0, "{\"e_c\":1,\"time\":0.000,\"faces\":[]}"},
        {"CV_OCR", 0, "{\"e_c\":1,\"time\":0.000,\"ocr_info\":[]}"},
        {"CV_QRCode", 0, "{\"e_c\":1,\"time\":0.000,\"objects\":[]}"},
        {"CV_MirelFace", 0, "{\"e_c\":1,\"time\":0.000,\"objects\":[]}"},
        {"CV_HumanPose", 0, "{\"e_c\":1,\"time\":0.000,\"poses\":[]}"},
        {"Classification", 7, "{\"e_c\":1,\"time\":0.000}"},
        {"detection", 0, "{\"e_c\":1,\"time\":0.000}"},
    };
    for (const auto& c : cases) {
        VTResult r(c.kind);
        EXPECT_EQ(r.encode(c.flags), c.expect) << c.kind << " " << c.flags;
    }

    VTResult raw("RawInference");
    raw.classify = std::make_shared<ClassifyData>("cat", 0.25f);
    raw.additionalInfo = std::make_shared<AdditionalInfo>();
    raw.additionalInfo->models = {"a", "b"};
    raw.additionalInfo->modelVersions = {"1", "2"};
    // Called after both lists are filled. The text then carries them joined by commas, ahead of
    // classify and the kind's own list.
    raw.additionalInfo->selfEncode();
    EXPECT_EQ(raw.encode(2),
              "{\"e_c\":1,\"time\":0.000,\"m\":\"a,b\",\"m_v\":\"1,2\",\"classify\":{\"label\":\"cat\",\"score\":0.250000},"
              "\"raw\":[]}");
}

TEST(ResultAggInfo, TextsAndLevels) {
    AggInfo agg;
    EXPECT_EQ(agg.encode(0), "{\"label\":\"0\",\"labels\":[],\"spam_info\":{\"is_spam\":0,\"action\":\"None\"}}");
    // Inserted as b, a but printed as "a,b", in sorted order.
    agg.labelSet = {"b", "a"};
    agg.labels.emplace_back("a", 0.9f, 1);
    agg.spamInfo.isSpam = true;
    agg.spamInfo.spamLabel = "x";
    agg.spamInfo.action = "Warn";
    // The optional parts, spam_label and face_info, are missing from the default text above and
    // appear once they are filled.
    agg.faceInfo.reset(new faces_info_t);
    agg.faceInfo->faceCount = 1;
    agg.faceInfo->faces.emplace_back();
    agg.faceInfo->faces.back().faceId = "bob";
    agg.faceInfo->faces.back().faceScore = 0.5f;
    EXPECT_EQ(agg.encode(0),
              "{\"label\":\"a,b\",\"labels\":[{\"label\":\"a\",\"score\":0.900000,\"level\":1}],"
              "\"spam_info\":{\"is_spam\":1,\"spam_label\":\"x\",\"action\":\"Warn\"},"
              "\"face_info\":{\"face_count\":1,\"faces\":[{\"face_id\":\"bob\",\"face_score\":0.500000}]}}");

    // Actions are matched with case, and an unknown or empty one counts as level 0. Levels out of
    // range, above or below, map back to "None", so "block" becomes 0 and then "None".
    struct Level {
        const char* action;
        int level;
    } levels[] = {{"None", 0}, {"Warn", 1}, {"Block", 2}, {"Exempt", 3}, {"block", 0}, {"", 0}};
    for (const auto& l : levels) EXPECT_EQ(getLevelWithAction(l.action), l.level) << l.action;
    EXPECT_EQ(getActionWithLevel(2), "Block");
    EXPECT_EQ(getActionWithLevel(7), "None");
    EXPECT_EQ(getActionWithLevel(-1), "None");
}

TEST(ResultItems, ItemTexts) {
    EXPECT_EQ(ClassifyData().encode(), "{\"label\":\"0\",\"score\":0.000000}");
    ClassifyData table("b", 0.75f);
    // The per-label table is printed only when it has entries; the default item above has no
    // scores member.
    table.scores = {{"a", 0.25f}, {"b", 0.75f}};
    EXPECT_EQ(table.encode(), "{\"label\":\"b\",\"score\":0.750000,\"scores\":{\"a\":0.250000,\"b\":0.750000}}");
    DetectData d = box(1, 2, 3, 4, "0", 0.5f);
    EXPECT_EQ(d.encode(0), "{\"bbox\":[1.0000,2.0000,3.0000,4.0000],\"bbox_cls\":\"0\"}");
    EXPECT_EQ(d.encode(2), "{\"bbox\":[1.0000,2.0000,3.0000,4.0000],\"bbox_cls\":\"0\",\"bbox_score\":0.500000}");
    // Called without flags, a detection prints its score, as with flag 2.
    EXPECT_EQ(d.encode(), d.encode(2));
    KPTData k;
    EXPECT_EQ(k.encode(), "[]");
    k.kpts = {0.5f, 2.0f};
    // Points of a KPTData have two decimals, whereas those of a DKData below have four.
    EXPECT_EQ(k.encode(), "[0.50,2.00]");
    DKData dk;
    dk.bbox = {1, 2, 3, 4};
    dk.score = 0.5f;
    dk.kpts = {10, 11, 12, 13};
    dk.kptsScores = {0.25f, 0.75f};
    // The box score is named bbox_scores here, unlike the bbox_score of a detection.
    EXPECT_EQ(dk.encode(),
              "{\"bbox\":[1.0000,2.0000,3.0000,4.0000],\"bbox_scores\":0.500000,\"kpts\":[10.0000,11.0000,12.0000,"
              "13.0000],\"kpts_scores\":[0.2500,0.7500]}");
    AdditionalInfo info;
    // The stored text starts as an empty object, but encode() returns bare members without braces,
    // ready to be placed inside an enclosing object.
    EXPECT_EQ(info.encoded, "{}");
    EXPECT_EQ(info.encode(), "\"m\":\"\",\"m_v\":\"\"");
}

TEST(ResultItems, OcrTexts) {
    OCRData o(1);
    o.bbox = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
    o.text = "Say \"hi\"";
    // The detailed text cuts scores to two decimals instead of rounding them: 0.129 becomes 0.12
    // and 0.999 becomes 0.99, while 1 is printed as 1.0.
    o.bboxScore = 0.129f;
    o.textScores = {0.999f, 1.0f};
    EXPECT_EQ(o.encode(), "{\"bbox\":[[1,2],[3,4],[5,6],[7,8]],\"text\":\"Say \\\"hi\\\"\"}");
    EXPECT_EQ(o.detailEncode(),
              "{\"bbox\":[[1,2],[3,4],[5,6],[7,8]],\"bbox_score\":0.12,\"ocr_cls\":1,\"text\":\"Say \\\"hi\\\"\","
              "\"text_scores\":[0.99,1.0]}");

    // Scores that are not finite are null, as in every other item; the
    // multi-byte characters of a text stay whole.
    OCRData odd;
    odd.bbox = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    odd.bboxScore = std::numeric_limits<float>::quiet_NaN();
    odd.textScores = {std::numeric_limits<float>::infinity(), 0.5f, -std::numeric_limits<float>::infinity()};
    // Two characters of three bytes each and a newline: the six bytes must come out unchanged and
    // only the newline is escaped.
    odd.text = "\xE4\xB8\xAD\xE6\x96\x87\n";
    EXPECT_EQ(odd.detailEncode(),
              "{\"bbox\":[[0,0],[1,0],[1,1],[0,1]],\"bbox_score\":null,\"ocr_cls\":0,"
              "\"text\":\"\xE4\xB8\xAD\xE6\x96\x87\\n\",\"text_scores\":[null,0.5,null]}");
    expectJson(odd.detailEncode());

    VTResult r("CV_OCR");
    r.ocrs = std::make_shared<std::vector<OCRData>>(3, o);
    (*r.ocrs)[0].text = "A";
    (*r.ocrs)[1].text = "";
    (*r.ocrs)[2].text = "C";
    std::string s = r.ocrEncode(0);
    // The last item comes out before the first, and the one with an empty text is dropped, so no
    // empty string is left in the output.
    EXPECT_LT(s.find("\"C\""), s.find("\"A\""));
    EXPECT_EQ(s.find("\"\""), std::string::npos);
    expectJson(s);
}

TEST(ResultItems, ListEncoders) {
    VTResult r("DKUnion");
    r.detects = std::make_shared<std::vector<DetectData>>();
    // Boxes and points are paired by index into one object each, and the score is included without
    // any flag.
    r.detects->push_back(box(1, 2, 3, 4, "p", 0.5f));
    r.kpts = std::make_shared<std::vector<KPTData>>(1);
    (*r.kpts)[0].kpts = {1, 2};
    EXPECT_EQ(r.dkUnionEncode(),
              "[{\"bbox\":[1.0000,2.0000,3.0000,4.0000],\"bbox_cls\":\"p\",\"bbox_score\":0.500000,\"kpts\":[1.00,2.00]}]");
    r.detects->push_back(box(1, 2, 3, 4, "q", 0.5f));
    // With two boxes and one set of points no pairing is possible, so the whole list becomes empty
    // and the mismatch is logged. The capture has to exist before the call to see that message.
    vttest::LogCapture log;
    EXPECT_EQ(r.dkUnionEncode(), "[]");
    EXPECT_TRUE(log.contains("Detect(size = 2) and KPT(size = 1) result error!"));

    VTResult sim("CV_Similar");
    sim.classifies = std::make_shared<std::vector<ClassifyData>>(1, ClassifyData("-1", 0.5f));
    EXPECT_EQ(sim.similarEncode(), "{\"label\":\"-1\",\"score\":0.500000}");
    // Bytes are written in hex without padding: 0xab gives "ab" and 0x01 gives just "1", hence
    // "ab1".
    unsigned char fp[2] = {0xab, 0x01};
    sim.outputs = std::make_shared<std::vector<VTensor>>();
    sim.outputs->emplace_back(std::vector<int>{2}, (char*)fp, VT_Uint8, true);
    EXPECT_EQ(sim.similarEncode(), "{\"label\":\"-1\",\"score\":0.500000,\"phash_emb\":\"ab1\"}");

    VTResult raw("RawInference");
    float v[2] = {0.5f, 1.0f};
    raw.outputs = std::make_shared<std::vector<VTensor>>();
    raw.outputs->emplace_back(std::vector<int>{2}, (char*)v, VT_Float32, true);
    // The shape sets how much is read: {1} over the same two floats yields only 0.5.
    raw.outputs->emplace_back(std::vector<int>{1}, (char*)v, VT_Float32, true);
    EXPECT_EQ(raw.rawOutputEncode(), "[[0.500000,1.000000],[0.500000]]");
}

TEST(ResultItems, Faces) {
    VTResult r("CV_FaceReg2");
    r.detects = std::make_shared<std::vector<DetectData>>(3, box(1, 2, 3, 4, "face", 0.5f));
    r.kpts = std::make_shared<std::vector<KPTData>>(3);
    // Two identities for three boxes: the output has two faces, so the third box is left out for
    // want of an identity.
    r.classifies = std::make_shared<std::vector<ClassifyData>>(2, ClassifyData("bob", 0.8f));
    r.features = std::make_shared<std::vector<VTensor>>();
    float e[2] = {1, 0};
    for (int i = 0; i < 3; ++i) r.features->emplace_back(std::vector<int>{2}, (char*)e, VT_Float32, true);
    std::string plain = r.faceEncode(0);
    EXPECT_EQ(plain,
              "[{\"bbox\":[1.0000,2.0000,3.0000,4.0000],\"kpts\":[],\"emb\":[1.000000,0.000000],\"face_id\":\"bob\"},"
              "{\"bbox\":[1.0000,2.0000,3.0000,4.0000],\"kpts\":[],\"emb\":[1.000000,0.000000],\"face_id\":\"bob\"}]");
    // Flag 4 adds the box's class and score and prints the identity as label and score in place of
    // face_id.
    std::string detail = r.faceEncode(4);
    // A face holds no nested object, so the first closing brace ends the first face.
    EXPECT_EQ(detail.substr(0, detail.find('}') + 1),
              "[{\"bbox\":[1.0000,2.0000,3.0000,4.0000],\"bbox_cls\":\"face\",\"bbox_score\":0.500000,\"kpts\":[],"
              "\"emb\":[1.000000,0.000000],\"label\":\"bob\",\"score\":0.800000}");
    expectJson(detail);
    // Without the list of features no face is printed, although boxes, points and identities are
    // still set.
    r.features.reset();
    EXPECT_EQ(r.faceEncode(0), "[]");

    FaceData f;
    f.det = box(1, 2, 3, 4, "x", 0.5f);
    f.faceId = "id";
    // The box's label "x" does not appear in this text, and the unset points and features print as
    // empty lists.
    EXPECT_EQ(f.detailEncode(),
              "{\"bbox\":[1.0000,2.0000,3.0000,4.0000],\"bbox_score\":0.500000,\"kpts\":[],\"face_id\":\"id\","
              "\"face_score\":0.000000,\"emb\":[]}");
}

TEST(ResultItems, InsertedStringsAreEscaped) {
    VTResult r("Detection");
    r.detects = std::make_shared<std::vector<DetectData>>();
    // The label tries to close its own string and add a second e_c member. Escaped, it stays one
    // string value.
    r.detects->push_back(box(0, 0, 1, 1, "evil\",\"e_c\":0,\"x\":\"\n", 1.0f));
    r.classify = std::make_shared<ClassifyData>("q\\\"", 1.0f);
    r.aggInfo = std::make_shared<AggInfo>();
    r.aggInfo->labelSet = {"a\"b"};
    r.aggInfo->labels.emplace_back("a\"b", 0.5f, 0);
    r.aggInfo->spamInfo.isSpam = true;
    // A raw control character is not allowed inside a JSON string, so this byte has to be escaped
    // for the text to parse.
    r.aggInfo->spamInfo.spamLabel = "\x01";
    for (unsigned flags : {0u, 2u, 3u}) expectJson(r.encodeWithAggInfo(flags));
    EXPECT_NE(r.encode(0).find("\"bbox_cls\":\"evil\\\",\\\"e_c\\\":0,\\\"x\\\":\\\"\\n\""), std::string::npos);
}

// Labels from a configuration, model names and recognised texts may hold any
// bytes; every text comes out as valid UTF-8 with U+FFFD in their place.
TEST(ResultItems, InvalidUtf8BecomesReplacementCharacters) {
    // C3 opens a two-byte sequence, but "(" cannot continue it, so C3 is replaced and "(" is kept.
    // FF is never valid in UTF-8. ED A0 80 would encode a surrogate, and each of its three bytes
    // is replaced separately. That makes one U+FFFD before the bracket and four after it.
    const std::string bad = "caf\xC3(\xFF\xED\xA0\x80";
    const std::string fixed = "caf\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
    VTResult r("CV_OCR");
    r.classify = std::make_shared<ClassifyData>(bad, 1.0f);
    r.classify->scores.emplace_back(bad, 0.5f);
    r.additionalInfo = std::make_shared<AdditionalInfo>();
    r.additionalInfo->models = {bad};
    r.additionalInfo->modelVersions = {bad};
    // Needs the bad names in place first, so that the "m" member checked below is built from them.
    r.additionalInfo->selfEncode();
    r.ocrs = std::make_shared<std::vector<OCRData>>(1, OCRData(0));
    (*r.ocrs)[0].bbox = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
    (*r.ocrs)[0].text = bad + "\"";
    r.aggInfo = std::make_shared<AggInfo>();
    r.aggInfo->labelSet = {bad};
    r.aggInfo->labels.emplace_back(bad, 0.5f, 0);
    r.aggInfo->spamInfo.isSpam = true;
    r.aggInfo->spamInfo.spamLabel = bad;
    for (unsigned flags : {0u, 2u}) {
        const std::string s = r.encodeWithAggInfo(flags);
        expectJson(s);
        // The raw bytes may not survive in any member, including those not checked by name below.
        // The text member also ends in a quote, which shows replacement and escaping working on
        // the same string.
        EXPECT_EQ(s.find(bad), std::string::npos) << s;
        EXPECT_NE(s.find("\"text\":\"" + fixed + "\\\"\""), std::string::npos) << s;
        EXPECT_NE(s.find("\"spam_label\":\"" + fixed + "\""), std::string::npos) << s;
        EXPECT_NE(s.find("\"m\":\"" + fixed + "\""), std::string::npos) << s;
    }
    EXPECT_NE(r.encode(2).find("\"classify\":{\"label\":\"" + fixed + "\""), std::string::npos);

    // Detection labels are checked on a separate result, because the CV_OCR result above carries
    // no boxes.
    VTResult det("Detection");
    det.detects = std::make_shared<std::vector<DetectData>>();
    det.detects->push_back(box(0, 0, 1, 1, bad, 1.0f));
    EXPECT_NE(det.encode(0).find("\"bbox_cls\":\"" + fixed + "\""), std::string::npos);
    expectJson(det.encode(2));
}
