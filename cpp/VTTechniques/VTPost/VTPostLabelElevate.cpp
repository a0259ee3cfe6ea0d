/*
 * Turns the scores of a multi-label classifier into a moderation verdict through a fixed set of
 * threshold rules. The first output tensor is checked, the highest score over selected positions
 * is taken, and the rules decide between the code "0" and a comma-joined list of codes starting
 * with "1-12-33". The verdict overwrites label and score in result.classify and is then entered in
 * result.aggInfo, where a code other than "0" also blocks.
 */
#include "VTTechniques/VTPost/VTPostLabelElevate.h"

#include <algorithm>

#include "VTUtils/VTLog.h"

namespace Vantrel {

void VTPostLabelElevate::process(const VTContext& ctx, VTResult& result) { updateLabelInfo(ctx, result); }

void VTPostLabelElevate::updateLabelInfo(const VTContext&, VTResult& result) {
    if (!result.outputs || result.outputs->empty()) return;
    const VTensor& t = result.outputs->front();
    // A short or wrongly typed tensor leaves the result as it came, so an earlier classification
    // keeps its label. The size test also bounds the fixed indexes used below, the highest of
    // which is 123.
    if (t.type() != VT_Float32 || t.size() < kScoreCount || !t.data<float>()) {
        VT_LOGE("Label elevation needs %u float scores, got %u of type %s!\n", kScoreCount, t.size(),
                EnumNameVDataType(t.type()));
        return;
    }
    const float* s = t.data<float>();
    static const int kTopPositions[20] = {1,   2,   4,   5,   7,   8,   9,   13,  14,  15,
                                          114, 115, 116, 117, 118, 119, 120, 121, 122, 123};
    float top = 0.0f;
    for (int p : kTopPositions)
        if (s[p] > top) top = s[p];

    std::string text;
    // One firing rule is enough, and its name plays no part here. With a rule firing, s[16] at
    // 0.35 and s[17] at 0.2, text becomes "1-12-33,1-12-31".
    if (!elevateLabels(s).empty()) {
        text = "1-12-33";
        if ((double)s[16] >= 0.3) text += ",1-12-31";
        if ((double)s[17] >= 0.4) text += ",1-12-32";
    }
    if (text.empty()) text = "0";
    // Normally created by the classifier earlier in the chain; without one the
    // label still needs a place, as a default classification would give it.
    if (!result.classify) result.classify = std::make_shared<ClassifyData>();
    result.classify->label = text;
    result.classify->score = top;
    updateAggInfo(text, top, result);
}

std::vector<std::string> VTPostLabelElevate::elevateLabels(const float* s) {
    // Every comparison is made in double precision against the decimal constant.
    auto d = [s](int i) { return (double)s[i]; };
    const double A = std::max({d(13), d(14), d(15)});
    const double B = std::max({d(103), d(104), d(106), d(107)});
    std::vector<std::string> fired;
    auto rule = [&fired](bool holds, const char* name) {
        if (holds) fired.emplace_back(name);
    };
    rule(d(93) >= 0.9 || d(94) >= 0.8 || d(34) >= 0.9 || d(80) >= 0.85, "genital_ass_lowerbareness");
    rule((d(110) >= 0.6 || d(111) >= 0.95) && d(16) >= 0.3 && B < 0.7, "male_upper_bareness");
    rule(A >= 0.8 && d(72) >= 0.6 && d(17) >= 0.4, "female_upper_bareness");
    // A float is widened before the test, so 0.7f, which is about 0.69999999, does not reach 0.7,
    // while 0.8f, about 0.80000001, does reach 0.8.
    rule(d(32) >= 0.7, "focus_private");
    rule(d(118) >= 0.8 && (d(88) >= 0.5 || d(90) >= 0.5 || d(89) >= 0.5 || d(31) >= 0.5), "breast1");
    rule(A >= 0.5 && d(118) >= 0.8, "breast2");
    rule(d(33) >= 0.9 && (d(82) >= 0.5 || d(83) >= 0.5) && d(17) >= 0.4, "leg1");
    rule(d(33) >= 0.9 || (d(33) >= 0.5 && d(54) >= 0.5 && d(123) >= 0.3), "leg2");
    rule(A >= 0.6 && (d(116) >= 0.3 || d(120) >= 0.3 || d(121) >= 0.3), "leg3");
    rule(A >= 0.6 && d(87) <= 0.5, "leg4");
    rule(d(120) >= 0.5 && (d(116) >= 0.3 || d(120) >= 0.3 || d(121) >= 0.3), "leg5");
    rule(d(123) >= 0.4, "leg6");
    rule(d(35) >= 0.5 && d(17) >= 0.4 && (d(114) >= 0.5 || d(116) >= 0.5 || d(123) >= 0.5), "feet1");
    rule(d(121) >= 0.5 && (d(114) >= 0.5 || d(54) >= 0.4), "feet2");
    rule(d(4) >= 0.9, "nottrueman");
    return fired;
}

void VTPostLabelElevate::updateAggInfo(std::string label, float score, VTResult& result) {
    if (!result.aggInfo) result.aggInfo = std::make_shared<AggInfo>();
    AggInfo& agg = *result.aggInfo;
    agg.labelSet.insert(label);
    // A "0" is only recorded in the set; a spam mark already present from an earlier step stays as
    // it is.
    if (label == "0") return;
    agg.spamInfo.isSpam = true;
    agg.spamInfo.action = "Block";
    agg.spamInfo.spamLabel = label;
    agg.labels.emplace_back(label, score, 2);
}

VT_POSTPROCESSOR_CREATOR(VTPostLabelElevate)

}  // namespace Vantrel
