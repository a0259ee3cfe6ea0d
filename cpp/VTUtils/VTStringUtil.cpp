#include "VTUtils/VTStringUtil.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <thread>

#include "VTUtils/VTLog.h"

namespace Vantrel {

std::string stringFormat(const char* fmt, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return std::string();
    return std::string(buf, (size_t)(n < 127 ? n : 127));
}

bool startWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

bool strMatch(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

namespace {
bool parseInt(const std::string& piece, int& value) {
    if (piece.empty()) return false;
    const char* s = piece.c_str();
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (end == s || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    value = (int)v;
    return true;
}
}  // namespace

int splitStringToInt(const std::string& text, std::vector<int>& out, char delimiter) {
    if (text.empty()) return 0;
    int rc = 0;
    size_t start = 0;
    while (true) {
        size_t pos = text.find(delimiter, start);
        bool last = pos == std::string::npos;
        std::string piece = text.substr(start, last ? std::string::npos : pos - start);
        if (!(last && piece.empty())) {
            int v = 0;
            if (parseInt(piece, v)) {
                out.push_back(v);
            } else {
                VT_LOGE("Not a number: \"%s\"\n", piece.c_str());
                rc = -1;
            }
        }
        if (last) break;
        start = pos + 1;
    }
    return rc;
}

bool readFileLines(const std::string& path, std::vector<std::string>* lines, unsigned* count) {
    std::ifstream in(path);
    if (!in.is_open()) {
        VT_LOGE("Labels file %s not found.\n", path.c_str());
        return false;
    }
    if (!lines) return false;
    lines->clear();
    std::string line;
    while (std::getline(in, line)) lines->push_back(line);
    if (count) *count = (unsigned)lines->size();
    while (lines->size() % 16 != 0) lines->emplace_back();
    return true;
}

int getNumOfCores() {
    static const int cores = [] {
        unsigned n = std::thread::hardware_concurrency();
        if (n == 0) n = 1;
        return (int)(n > 4 ? 4 : n);
    }();
    return cores;
}

void appendFixed(std::string& out, double v, int precision) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // Correctly rounded like printf, without its per-call locale and format
    // parsing: result texts carry thousands of numbers.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    if (res.ec == std::errc()) {
        out.append(buf, (size_t)(res.ptr - buf));
    } else {
        char tmp[512];
        int n = std::snprintf(tmp, sizeof tmp, "%.*f", precision, v);
        if (n > 0) out.append(tmp, (size_t)std::min(n, (int)sizeof tmp - 1));
    }
}

void appendJsonEscaped(std::string& out, const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        // Copy the run of characters that need no escape in one piece.
        const char* run = p;
        while (p < end && (unsigned char)*p >= 0x20 && *p != '"' && *p != '\\') ++p;
        out.append(run, (size_t)(p - run));
        if (p == end) break;
        unsigned char ch = (unsigned char)*p++;
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[ch >> 4];
                out += kHex[ch & 15];
        }
    }
}

std::string jsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    appendJsonEscaped(out, text);
    return out;
}

}  // namespace Vantrel
