// Text conversions between the library's UTF-8 and the UTF-16 of Java
// strings. The JNI's own UTF functions use "modified UTF-8" (a NUL as two
// bytes, characters beyond U+FFFF as two encoded surrogates), which turns an
// emoji into garbage and makes CheckJNI abort on bytes that are not UTF-8; the
// bridge therefore converts itself and hands UTF-16 to the JVM.
//
// Header-only and free of JNI so that the conversions can be tested and
// benchmarked without a virtual machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vantrel {

constexpr char16_t kReplacementChar = 0xFFFD;

// Decodes UTF-8. Every maximal ill-formed subsequence (a stray continuation
// byte, a truncated sequence, an overlong form, an encoded surrogate, a value
// above U+10FFFF, bytes F5..FF) becomes one U+FFFD; decoding resumes at the
// first byte that does not belong to it.
inline std::u16string utf8ToUtf16(const char* text, size_t length) {
    std::u16string out;
    out.reserve(length);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        const unsigned b0 = s[i];
        if (b0 < 0x80) {
            out.push_back((char16_t)b0);
            ++i;
            continue;
        }
        int more;
        unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        uint32_t cp;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            more = 1;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            more = 2;
            cp = b0 & 0x0F;
            if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
            if (b0 == 0xED) hi = 0x9F;  // no surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            more = 3;
            cp = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;  // no overlong forms
            if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            out.push_back(kReplacementChar);
            ++i;
            continue;
        }
        ++i;
        bool complete = true;
        for (int k = 0; k < more; ++k) {
            if (i >= length || s[i] < lo || s[i] > hi) {
                complete = false;
                break;
            }
            cp = (cp << 6) | (s[i] & 0x3F);
            ++i;
            lo = 0x80;
            hi = 0xBF;
        }
        if (!complete) {
            out.push_back(kReplacementChar);
        } else if (cp < 0x10000) {
            out.push_back((char16_t)cp);
        } else {
            cp -= 0x10000;
            out.push_back((char16_t)(0xD800 + (cp >> 10)));
            out.push_back((char16_t)(0xDC00 + (cp & 0x3FF)));
        }
    }
    return out;
}

inline std::u16string utf8ToUtf16(const std::string& text) { return utf8ToUtf16(text.data(), text.size()); }

// Encodes UTF-16 as UTF-8; a surrogate without its partner becomes U+FFFD.
inline std::string utf16ToUtf8(const char16_t* text, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t)(text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacementChar;
        }
        if (cp < 0x80) {
            out.push_back((char)cp);
        } else if (cp < 0x800) {
            out.push_back((char)(0xC0 | (cp >> 6)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back((char)(0xE0 | (cp >> 12)));
            out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        } else {
            out.push_back((char)(0xF0 | (cp >> 18)));
            out.push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

inline std::string utf16ToUtf8(const std::u16string& text) { return utf16ToUtf8(text.data(), text.size()); }

}  // namespace Vantrel
