/*
 * Runs checkValid of VTRevidazImpl over a table of worked examples: six class scores and a list of
 * detected boxes go in, a verdict comes out. The helpers turn plain numbers into the containers
 * the method takes, and one instance serves the whole table. Several rows differ from another in a
 * single input, so a shifted threshold shows as a named failing row.
 */
#include <gtest/gtest.h>

#include "VTFace/VTRevidazImpl.h"

using namespace Vantrel;

namespace {

// Each score is labelled with its position, so p[5] becomes the pair "5" and its value.
std::vector<std::pair<std::string, float>> sixScores(std::vector<float> p) {
    std::vector<std::pair<std::string, float>> s;
    for (size_t i = 0; i < p.size(); ++i) s.emplace_back(std::to_string(i), p[i]);
    return s;
}

// Coordinates are stored unchecked, so a box of three values reaches the rule as it is. An empty
// input gives an empty list, not a null pointer.
std::shared_ptr<std::vector<DetectData>> boxes(std::vector<std::vector<float>> list) {
    auto d = std::make_shared<std::vector<DetectData>>();
    for (auto& b : list) {
        DetectData item;
        item.bbox = b;
        d->push_back(item);
    }
    return d;
}

}  // namespace

// The rule over the six class scores and the boxes, case by case.
TEST(RevidazRule, WorkedExamples) {
    // A business without configuration files: checkValid needs no model.
    VTRevidazImpl revidaz("/nonexistent", "revidaz");
    const auto none = boxes({});
    const auto one = boxes({{0, 0, 100, 100}});
    // Boxes are two corners: {10, 10, 90, 60} is 80 by 50, area 4000, and {10, 10, 70, 60} is 60
    // by 50, area 3000. In {100, 100, 0, 0} both sides are negative, yet their product is still
    // 10000.
    struct Case {
        const char* what;
        std::vector<float> p;
        std::shared_ptr<std::vector<DetectData>> dets;
        bool valid;
    } cases[] = {
        {"rule 1: all low", {0.2f, 0.005f, 0.1f, 0.1f, 0.05f, 0.1f}, none, true},
        {"rule 1: p5 above 0.5", {0.99f, 0.9f, 0.99f, 0.99f, 0.9f, 0.51f}, none, true},
        {"rule 2: no detections, p0 high, p5 low", {0.7f, 0, 0, 0, 0, 0.2f}, none, false},
        {"rule 2 needs no detections", {0.7f, 0, 0, 0, 0, 0.2f}, one, true},
        {"rule 2 in double: 0.66f is above 0.66", {0.66f, 0, 0, 0, 0, 0.2f}, none, false},
        {"rule 3: p4 above 0.79", {0.1f, 0.02f, 0.1f, 0.1f, 0.8f, 0.3f}, one, false},
        {"rule 3: p5 below 0.02", {0.1f, 0.02f, 0.1f, 0.1f, 0.1f, 0.01f}, one, false},
        {"rule 4: two votes", {0.1f, 0.34f, 0.1f, 0.63f, 0.1f, 0.3f}, one, false},
        {"rule 5: weak (v = 0.5) and three counts", {0.4f, 0, 0.95f, 0.4f, 0.1f, 0.3f}, none, false},
        {"rule 5: not weak, three counts pass", {0.4f, 0, 0.85f, 0.4f, 0.1f, 0.3f}, none, true},
        {"rule 5: four counts", {0.4f, 0, 0.4f, 0.4f, 0.4f, 0.3f}, none, false},
        {"rule 6: boxes too small to count", {0.6f, 0, 0, 0, 0, 0.3f}, boxes({{0, 0, 40, 200}, {0, 0, 60, 49}}),
         false},
        {"rule 6: areas 10000 and 4000", {0.6f, 0, 0, 0, 0, 0.3f}, boxes({{0, 0, 100, 100}, {10, 10, 90, 60}}), false},
        {"rule 6: areas 10000 and 3000", {0.6f, 0, 0, 0, 0, 0.3f}, boxes({{10, 10, 70, 60}, {100, 100, 0, 0}}), true},
        {"rule 6: boxes with fewer than four values are ignored", {0.6f, 0, 0, 0, 0, 0.3f},
         boxes({{0, 0, 100, 100}, {0, 0, 90}}), true},
        {"rule 7: p3 above 0.5 with p5 below 0.15", {0.1f, 0.02f, 0.1f, 0.55f, 0.1f, 0.14f}, one, false},
        {"rule 7: p5 at 0.15", {0.1f, 0.02f, 0.1f, 0.55f, 0.1f, 0.15f}, one, true},
    };
    for (auto& c : cases) {
        auto scores = sixScores(c.p);
        EXPECT_EQ(revidaz.checkValid(c.dets, scores), c.valid) << c.what;
    }
    // The scores of the first row again: a null list has to give the same verdict as the empty
    // one.
    auto scores = sixScores({0.2f, 0.005f, 0.1f, 0.1f, 0.05f, 0.1f});
    EXPECT_TRUE(revidaz.checkValid(nullptr, scores));  // no list: no detections
}
