#include "VTDraw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <opencv2/freetype.hpp>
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
std::string asciiOnly(const std::string& text) {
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

// Well-formed UTF-8 without control characters: anything else becomes '?'.
std::string cleanUtf8(const std::string& text) {
    std::string out;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char ch = b[i];
        size_t len = ch < 0x80 ? 1 : (ch >> 5) == 0x6 ? 2 : (ch >> 4) == 0xE ? 3 : (ch >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) ok = (b[i + k] & 0xC0) == 0x80;
        if (ok && len == 2) ok = ch >= 0xC2;
        if (ok && len == 3) ok = !(ch == 0xE0 && b[i + 1] < 0xA0) && !(ch == 0xED && b[i + 1] >= 0xA0);
        if (ok && len == 4) ok = !(ch == 0xF0 && b[i + 1] < 0x90) && ch <= 0xF4 && !(ch == 0xF4 && b[i + 1] >= 0x90);
        if (!ok || (len == 1 && (ch < 0x20 || ch == 0x7F))) {
            out += '?';
            i += ok ? len : 1;
            continue;
        }
        out.append(text, i, len);
        i += len;
    }
    return out;
}

// Text in DejaVu Sans through FreeType when the font is installed (every
// script it covers), otherwise in OpenCV's Hershey font (ASCII).
class Font {
public:
    explicit Font(int side) {
        height_ = std::max(11, side / 38);
        thickness_ = std::max(1, (int)std::lround(side / 500.0));
        hersheyScale_ = height_ / 22.0;
        static cv::Ptr<cv::freetype::FreeType2> shared = [] {
            cv::Ptr<cv::freetype::FreeType2> ft;
            try {
                ft = cv::freetype::createFreeType2();
                ft->loadFontData(kFontFile, 0);
            } catch (const cv::Exception&) {
                ft.release();
            }
            return ft;
        }();
        ft_ = shared;
    }
    // Width and height (ascent and descent) of a line of text.
    cv::Size size(const std::string& text) const {
        int base = 0;
        if (ft_) {
            cv::Size s = ft_->getTextSize(cleanUtf8(text), height_, -1, &base);
            return {s.width, height_ + height_ / 4};
        }
        cv::Size s = cv::getTextSize(asciiOnly(text), cv::FONT_HERSHEY_SIMPLEX, hersheyScale_, thickness_, &base);
        return {s.width, s.height + base};
    }
    // Draws text whose box has its top-left corner at `at`.
    void put(cv::Mat& img, const std::string& text, cv::Point at, const cv::Scalar& colour) const {
        if (ft_) {
            ft_->putText(img, cleanUtf8(text), cv::Point(at.x, at.y + height_), height_, colour, -1, cv::LINE_AA,
                         true);
            return;
        }
        int base = 0;
        cv::Size s = cv::getTextSize(asciiOnly(text), cv::FONT_HERSHEY_SIMPLEX, hersheyScale_, thickness_, &base);
        cv::putText(img, asciiOnly(text), cv::Point(at.x, at.y + s.height), cv::FONT_HERSHEY_SIMPLEX, hersheyScale_,
                    colour, thickness_, cv::LINE_AA);
    }

private:
    static constexpr const char* kFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    cv::Ptr<cv::freetype::FreeType2> ft_;
    int height_;
    int thickness_;
    double hersheyScale_;
};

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
    Font font;
    int thickness;
    int lineHeight;

    explicit Painter(cv::Mat& m) : img(m), font(std::max(1, std::min(m.cols, m.rows))) {
        const int side = std::max(1, std::min(m.cols, m.rows));
        thickness = std::max(1, (int)std::lround(side / 320.0));
        lineHeight = font.size("Ag").height + 6;
    }

    cv::Point pt(double x, double y) const {
        auto clampi = [](double v) { return (int)std::lround(std::max(-1e6, std::min(1e6, v))); };
        return {clampi(x), clampi(y)};
    }

    // Text on a filled label box whose top-left corner is at `at`, kept
    // inside the picture.
    void label(const std::string& text, cv::Point at, const cv::Scalar& colour) { label(img, text, at, colour); }
    void label(cv::Mat& on, const std::string& text, cv::Point at, const cv::Scalar& colour) {
        if (text.empty()) return;
        cv::Size size = font.size(text);
        int w = size.width + 6, h = size.height + 6;
        int x = std::max(0, std::min(at.x, on.cols - w));
        int y = std::max(0, std::min(at.y, on.rows - h));
        cv::rectangle(on, cv::Rect(x, y, w, h), colour, cv::FILLED);
        const double luma = 0.114 * colour[0] + 0.587 * colour[1] + 0.299 * colour[2];
        font.put(on, text, cv::Point(x + 3, y + 3), luma > 128 ? kBlack : kWhite);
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
        const int r = std::max(3, thickness * 2);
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

    // A similarity business names its match in "classify" too: "similar" says it.
    if (const Value* c = member(b, "classify"); c && c->IsObject() && !member(b, "similar")) {
        const std::string label = stringOf(*c, "label");
        notes.push_back(label == "0" ? "normal label 0 " + scored("", *c, "score") : "class " + scored(label, *c, "score"));
    }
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
        notes.push_back(std::to_string(arr->Size()) + (arr->Size() == 1 ? " keypoint set" : " keypoint sets"));
    }
    if (const Value* arr = member(b, "poses"); arr && arr->IsArray()) {
        for (const auto& pose : arr->GetArray()) {
            p.box(numbers(member(pose, "bbox")), scored("person", pose, "bbox_scores"), colour);
            p.points(numbers(member(pose, "kpts")), colour);
        }
        notes.push_back(std::to_string(arr->Size()) + (arr->Size() == 1 ? " person" : " persons"));
    }
    if (const Value* arr = member(b, "faces"); arr && arr->IsArray()) {
        for (const auto& f : arr->GetArray()) {
            std::string who = stringOf(f, "face_id");
            if (who.empty()) who = stringOf(f, "label");
            // "-1" is the identity of a face that matches nobody in the database.
            std::string caption = who.empty() ? "face" : who == "-1" ? "unknown" : who;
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
        notes.push_back(std::to_string(arr->Size()) + (arr->Size() == 1 ? " text line" : " text lines"));
    }
    std::string text = name + ":";
    for (const auto& n : notes) text += " " + n;
    if (notes.empty()) text += " ok";
    return text;
}

}  // namespace

bool drawResults(const cv::Mat& rgb, const std::string& json, cv::Mat& bgr, std::string& error,
                 std::vector<std::string>* lines) {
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
    // The banner goes into a strip below the frame, so that it covers
    // nothing; the strip is as wide as its longest line.
    int width = bgr.cols;
    for (const auto& line : banner) width = std::max(width, p.font.size(line.first).width + 6);
    cv::Mat canvas(bgr.rows + (int)banner.size() * p.lineHeight, width, CV_8UC3, cv::Scalar(32, 32, 32));
    bgr.copyTo(canvas(cv::Rect(0, 0, bgr.cols, bgr.rows)));
    int y = bgr.rows;
    for (const auto& line : banner) {
        p.label(canvas, line.first, cv::Point(0, y), line.second);
        y += p.lineHeight;
        if (lines) lines->push_back(line.first);
    }
    bgr = canvas;
    return true;
}

}  // namespace vttools
