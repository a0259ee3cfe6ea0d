#include "VTDraw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <rapidjson/document.h>

namespace vttools {

namespace {

using Value = rapidjson::Value;

// Distinct colours (BGR) for the businesses, in list order.
const cv::Scalar kPalette[] = {{0, 200, 255},  {255, 160, 0},  {80, 220, 80},   {255, 80, 255},
                               {80, 80, 255},  {255, 255, 80}, {160, 120, 255}, {0, 140, 255}};
const cv::Scalar kRed(40, 40, 230), kGreen(60, 200, 60), kWhite(255, 255, 255), kBlack(0, 0, 0);

// Hershey fonts draw ASCII only: every other UTF-8 sequence becomes one '?'.
std::string printable(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char ch = (unsigned char)text[i];
        if (ch >= 0x20 && ch < 0x7F) {
            out += (char)ch;
        } else if (ch >= 0xC0) {
            out += '?';
            while (i + 1 < text.size() && ((unsigned char)text[i + 1] & 0xC0) == 0x80) ++i;
        } else {
            out += '?';  // control characters and stray continuation bytes
        }
    }
    return out;
}

std::string fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

bool number(const Value& v, double& out) {
    if (!v.IsNumber()) return false;
    out = v.GetDouble();
    return std::isfinite(out);
}

const Value* member(const Value& obj, const char* name) {
    if (!obj.IsObject()) return nullptr;
    auto it = obj.FindMember(name);
    return it == obj.MemberEnd() ? nullptr : &it->value;
}

std::string stringOf(const Value& obj, const char* name) {
    const Value* v = member(obj, name);
    return v && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : std::string();
}

bool numberOf(const Value& obj, const char* name, double& out) {
    const Value* v = member(obj, name);
    return v && number(*v, out);
}

// The numbers of an array (non-numbers end the list).
std::vector<double> numbers(const Value* v) {
    std::vector<double> out;
    if (!v || !v->IsArray()) return out;
    for (const auto& e : v->GetArray()) {
        double d;
        if (!number(e, d)) break;
        out.push_back(d);
    }
    return out;
}

struct Painter {
    cv::Mat& img;
    int thickness;
    double fontScale;
    int lineHeight;

    explicit Painter(cv::Mat& m) : img(m) {
        const int side = std::max(1, std::min(m.cols, m.rows));
        thickness = std::max(1, (int)std::lround(side / 320.0));
        fontScale = std::max(0.35, side / 900.0);
        int base = 0;
        lineHeight = cv::getTextSize("Ag", cv::FONT_HERSHEY_SIMPLEX, fontScale, thickness, &base).height + base + 6;
    }

    cv::Point pt(double x, double y) const {
        auto clampi = [](double v) { return (int)std::lround(std::max(-1e6, std::min(1e6, v))); };
        return {clampi(x), clampi(y)};
    }

    // Text on a filled label box whose top-left corner is at `at`, kept
    // inside the picture.
    void label(const std::string& text, cv::Point at, const cv::Scalar& colour) {
        if (text.empty()) return;
        const std::string t = printable(text);
        int base = 0;
        cv::Size size = cv::getTextSize(t, cv::FONT_HERSHEY_SIMPLEX, fontScale, thickness, &base);
        int w = size.width + 6, h = size.height + base + 6;
        int x = std::max(0, std::min(at.x, img.cols - w));
        int y = std::max(0, std::min(at.y, img.rows - h));
        cv::rectangle(img, cv::Rect(x, y, w, h), colour, cv::FILLED);
        const double luma = 0.114 * colour[0] + 0.587 * colour[1] + 0.299 * colour[2];
        cv::putText(img, t, cv::Point(x + 3, y + 3 + size.height), cv::FONT_HERSHEY_SIMPLEX, fontScale,
                    luma > 128 ? kBlack : kWhite, thickness, cv::LINE_AA);
    }

    // A box with its caption above it (inside it when there is no room).
    void box(const std::vector<double>& b, const std::string& caption, const cv::Scalar& colour) {
        if (b.size() < 4) return;
        cv::Point p1 = pt(b[0], b[1]), p2 = pt(b[2], b[3]);
        cv::rectangle(img, p1, p2, colour, thickness, cv::LINE_AA);
        int top = std::min(p1.y, p2.y) - lineHeight;
        if (top < 0) top = std::min(p1.y, p2.y) + thickness;
        label(caption, cv::Point(std::min(p1.x, p2.x), top), colour);
    }

    void points(const std::vector<double>& xy, const cv::Scalar& colour) {
        const int r = std::max(2, thickness * 2);
        for (size_t i = 0; i + 1 < xy.size(); i += 2) {
            cv::circle(img, pt(xy[i], xy[i + 1]), r, kBlack, cv::FILLED, cv::LINE_AA);
            cv::circle(img, pt(xy[i], xy[i + 1]), std::max(1, r - 1), colour, cv::FILLED, cv::LINE_AA);
        }
    }
};

std::string scored(const std::string& text, const Value& obj, const char* scoreName) {
    double s;
    if (!numberOf(obj, scoreName, s)) return text;
    return (text.empty() ? std::string() : text + " ") + fixed(s, 2);
}

// Box corners of a quadrilateral [[x, y] x 4].
std::vector<cv::Point> quad(const Painter& p, const Value* v) {
    std::vector<cv::Point> out;
    if (!v || !v->IsArray()) return out;
    for (const auto& corner : v->GetArray()) {
        std::vector<double> xy = numbers(&corner);
        if (xy.size() < 2) return {};
        out.push_back(p.pt(xy[0], xy[1]));
    }
    return out;
}

// Draws the items of one business member and returns its banner line.
std::string drawBusiness(Painter& p, const std::string& name, const Value& b, const cv::Scalar& colour) {
    std::vector<std::string> notes;
    double code = 0;
    if (numberOf(b, "e_c", code) && code != 0) notes.push_back("error " + fixed(code, 0));

    if (const Value* c = member(b, "classify"); c && c->IsObject())
        notes.push_back("class " + scored(stringOf(*c, "label"), *c, "score"));
    if (const Value* s = member(b, "similar"); s && s->IsObject()) {
        std::string label = stringOf(*s, "label");
        notes.push_back(label == "-1" || label.empty() ? "no match " + scored("", *s, "score") + " best"
                                                       : "match " + scored(label, *s, "score"));
    }

    size_t objects = 0;
    if (const Value* arr = member(b, "objects"); arr && arr->IsArray()) {
        for (const auto& o : arr->GetArray()) {
            p.box(numbers(member(o, "bbox")), scored(stringOf(o, "bbox_cls"), o, "bbox_score"), colour);
            p.points(numbers(member(o, "kpts")), colour);
            ++objects;
        }
        notes.push_back(std::to_string(objects) + (objects == 1 ? " object" : " objects"));
    }
    if (const Value* arr = member(b, "keypoints"); arr && arr->IsArray()) {
        for (const auto& k : arr->GetArray()) p.points(numbers(&k), colour);
        notes.push_back(std::to_string(arr->Size()) + " keypoint sets");
    }
    if (const Value* arr = member(b, "poses"); arr && arr->IsArray()) {
        for (const auto& pose : arr->GetArray()) {
            p.box(numbers(member(pose, "bbox")), scored("person", pose, "bbox_scores"), colour);
            std::vector<double> xy = numbers(member(pose, "kpts"));
            std::vector<double> scores = numbers(member(pose, "kpts_scores"));
            for (size_t j = 0; 2 * j + 1 < xy.size(); ++j) {
                // Joints the model is unsure of are drawn hollow.
                const bool sure = j >= scores.size() || scores[j] >= 0.3;
                const cv::Point c = p.pt(xy[2 * j], xy[2 * j + 1]);
                const int r = std::max(3, p.thickness * 3);
                cv::circle(p.img, c, r, kBlack, sure ? cv::FILLED : p.thickness + 2, cv::LINE_AA);
                cv::circle(p.img, c, std::max(1, r - 1), colour, sure ? cv::FILLED : p.thickness, cv::LINE_AA);
            }
        }
        notes.push_back(std::to_string(arr->Size()) + (arr->Size() == 1 ? " person" : " persons"));
    }
    if (const Value* arr = member(b, "faces"); arr && arr->IsArray()) {
        for (const auto& f : arr->GetArray()) {
            std::string who = stringOf(f, "face_id");
            if (who.empty()) who = stringOf(f, "label");
            std::string caption = who.empty() ? "face" : who;
            if (member(f, "score")) caption = scored(caption, f, "score");
            else if (member(f, "face_score")) caption = scored(caption, f, "face_score");
            p.box(numbers(member(f, "bbox")), caption, colour);
            p.points(numbers(member(f, "kpts")), colour);
        }
        notes.push_back(std::to_string(arr->Size()) + (arr->Size() == 1 ? " face" : " faces"));
    }
    if (const Value* arr = member(b, "ocr_info"); arr && arr->IsArray()) {
        for (const auto& line : arr->GetArray()) {
            std::vector<cv::Point> corners = quad(p, member(line, "bbox"));
            if (corners.size() < 3) continue;
            cv::polylines(p.img, corners, true, colour, p.thickness, cv::LINE_AA);
            int top = corners[0].y;
            int left = corners[0].x;
            for (const auto& c : corners) {
                top = std::min(top, c.y);
                left = std::min(left, c.x);
            }
            int y = top - p.lineHeight;
            p.label(stringOf(line, "text"), cv::Point(left, y < 0 ? top : y), colour);
        }
        notes.push_back(std::to_string(arr->Size()) + " text lines");
    }
    std::string text = name + ":";
    for (const auto& n : notes) text += " " + n;
    if (notes.empty()) text += " ok";
    return text;
}

}  // namespace

bool drawResults(const cv::Mat& rgb, const std::string& json, cv::Mat& bgr, std::string& error) {
    if (rgb.empty() || rgb.depth() != CV_8U || (rgb.channels() != 3 && rgb.channels() != 4)) {
        error = "no 8-bit RGB or RGBA frame to draw on";
        return false;
    }
    rapidjson::Document doc;
    doc.Parse(json.c_str(), json.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        error = "the result is not a JSON object";
        return false;
    }
    cv::cvtColor(rgb, bgr, rgb.channels() == 4 ? cv::COLOR_RGBA2BGR : cv::COLOR_RGB2BGR);
    Painter p(bgr);

    std::vector<std::pair<std::string, cv::Scalar>> banner;
    if (const Value* info = member(doc, "image_info")) {
        std::string line = "label " + stringOf(*info, "label");
        const Value* spam = member(*info, "spam_info");
        double isSpam = 0;
        if (spam && numberOf(*spam, "is_spam", isSpam) && isSpam != 0) {
            std::string why = stringOf(*spam, "action");
            std::string which = stringOf(*spam, "spam_label");
            if (!which.empty()) why += ", " + which;
            banner.emplace_back(line + "  SPAM (" + why + ")", kRed);
        } else {
            banner.emplace_back(line + "  not spam", kGreen);
        }
    }
    size_t index = 0;
    for (const auto& m : doc.GetObject()) {
        if (!m.value.IsObject() || !member(m.value, "e_c")) continue;
        const cv::Scalar colour = kPalette[index++ % (sizeof kPalette / sizeof kPalette[0])];
        const std::string name(m.name.GetString(), m.name.GetStringLength());
        banner.emplace_back(drawBusiness(p, name, m.value, colour), colour);
    }
    // The banner goes on last so that no box covers it.
    int y = 0;
    for (const auto& line : banner) {
        p.label(line.first, cv::Point(0, y), line.second);
        y += p.lineHeight;
    }
    return true;
}

}  // namespace vttools
