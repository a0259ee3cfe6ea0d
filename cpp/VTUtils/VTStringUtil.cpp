#include "VTUtils/VTStringUtil.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <climits>
#include <cstdarg>
#include <cstdint>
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

#if !defined(__ANDROID__)
namespace {
std::atomic<int> g_hostNumOfCores{0};
}  // namespace

void setHostNumOfCores(int threads) { g_hostNumOfCores.store(threads > 0 ? threads : 0); }
#endif

int getNumOfCores() {
#if !defined(__ANDROID__)
    if (int host = g_hostNumOfCores.load()) return host;
#endif
    // The CPUs this process may run on (an app in a background cpuset, a
    // container, taskset), not every CPU of the device.
    static const int cores = [] {
        int n = 0;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
        if (n <= 0) n = (int)std::thread::hardware_concurrency();
        if (n <= 0) n = 1;
        return n > 4 ? 4 : n;
    }();
    return cores;
}

namespace {
// The printf text of a value that is exactly a float below 2000 in magnitude,
// with at most six digits after the point: the float's 24-bit mantissa times
// 10^precision fits 64 bits, so the decimal digits and the rounding (to
// nearest, ties to even, on the exact value, as printf does) come out of
// integer arithmetic. Results texts hold thousands of such scores.
bool appendFixedFloat(std::string& out, double v, int precision) {
    static const uint64_t kPow10[7] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    if (precision < 0 || precision > 6 || (double)(float)v != v || !(std::fabs(v) < 2000.0)) return false;
    const bool negative = std::signbit(v);
    const double a = std::fabs(v);
    uint64_t q = 0;
    if (a != 0.0) {
        int e = 0;
        const double frac = std::frexp(a, &e);                      // a = frac * 2^e, frac in [0.5, 1)
        const uint64_t m = (uint64_t)std::ldexp(frac, 24);          // exact: at most 24 significant bits
        const int shift = 24 - e;                                   // a = m / 2^shift, shift >= 13 here
        const uint64_t prod = m * kPow10[precision];                // below 2^44
        if (shift < 64) {
            q = prod >> shift;
            const uint64_t rem = prod & ((uint64_t(1) << shift) - 1), half = uint64_t(1) << (shift - 1);
            if (rem > half || (rem == half && (q & 1))) ++q;
        }
    }
    char buf[32];
    char* p = buf + sizeof buf;
    uint64_t fracPart = q % kPow10[precision], intPart = q / kPow10[precision];
    for (int d = 0; d < precision; ++d) {
        *--p = (char)('0' + fracPart % 10);
        fracPart /= 10;
    }
    if (precision > 0) *--p = '.';
    do {
        *--p = (char)('0' + intPart % 10);
        intPart /= 10;
    } while (intPart);
    if (negative) *--p = '-';
    out.append(p, (size_t)(buf + sizeof buf - p));
    return true;
}
}  // namespace

void appendFixed(std::string& out, double v, int precision) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    if (appendFixedFloat(out, v, precision)) return;
    // Correctly rounded like printf, without its per-call locale and format
    // parsing.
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

namespace {
const char kReplacementUtf8[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the
// bytes there are ill-formed; `skip` then receives the length of the maximal
// ill-formed subsequence, which one U+FFFD replaces (the rule of the Java
// bridge's decoder).
size_t utf8SequenceAt(const unsigned char* p, size_t left, size_t& skip) {
    const unsigned b0 = p[0];
    skip = 1;
    if (b0 < 0x80) return 1;
    int more;
    unsigned lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        more = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        more = 2;
        if (b0 == 0xE0) lo = 0xA0;  // overlong forms
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        more = 3;
        if (b0 == 0xF0) lo = 0x90;  // overlong forms
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    size_t i = 1;
    for (int k = 0; k < more; ++k, ++i) {
        if (i >= left || p[i] < lo || p[i] > hi) {
            skip = i;
            return 0;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    return i;
}
}  // namespace

void appendValidUtf8(std::string& out, const std::string& text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const size_t run = i;
        size_t skip = 0;
        while (i < n) {
            size_t len = utf8SequenceAt(p + i, n - i, skip);
            if (len == 0) break;
            i += len;
        }
        out.append(text, run, i - run);
        if (i < n) {
            out += kReplacementUtf8;
            i += skip;
        }
    }
}

std::string validUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    appendValidUtf8(out, text);
    return out;
}

void appendJsonEscaped(std::string& out, const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        // Copy the run of characters that need no change in one piece.
        const size_t run = i;
        size_t skip = 0, len = 0;
        while (i < n) {
            const unsigned char ch = p[i];
            if (ch < 0x80) {
                if (ch < 0x20 || ch == '"' || ch == '\\') break;
                ++i;
            } else {
                len = utf8SequenceAt(p + i, n - i, skip);
                if (len == 0) break;
                i += len;
            }
        }
        out.append(text, run, i - run);
        if (i == n) break;
        const unsigned char ch = p[i];
        if (ch >= 0x80) {
            out += kReplacementUtf8;
            i += skip;
            continue;
        }
        ++i;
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
