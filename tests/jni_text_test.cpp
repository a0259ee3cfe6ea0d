// UTF-8 <-> UTF-16 conversions of the Java bridge.
#include <gtest/gtest.h>

#include <string>

#include "../src/main/native/VTBusiness/VTJniText.h"

using namespace Vantrel;

namespace {

struct DecodeCase {
    const char* what;
    std::string bytes;
    std::u16string expected;
};

// Short name that keeps the expected sequences below readable; one R stands for one replacement
// character.
const char16_t R = kReplacementChar;

}  // namespace

// The number of replacements matters as well as their place. A sequence that starts correctly but
// breaks off gives one for the whole prefix, so E2 82 before "D" is a single R. Where the second
// byte is already not allowed after the lead, as in E0 80 80, each byte gives its own. The byte
// that breaks a sequence is not swallowed: it is decoded afresh, as the second E2 in the last row
// shows.
TEST(JniText, Utf8ToUtf16) {
    // Some literals are split because a hex escape takes every hex digit that follows, so "\xBFb"
    // would be one escape. Text with a NUL inside needs an explicit length.
    const DecodeCase cases[] = {
        {"empty", "", u""},
        {"ascii", "{\"e_c\":0}", u"{\"e_c\":0}"},
        {"embedded NUL stays one character", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"two bytes", "\xC3\xA9", u"\u00E9"},
        {"three bytes", "\xE5\x90\x8D", u"\u540D"},
        {"last of the basic plane", "\xEF\xBF\xBF", u"\uFFFF"},
        {"emoji becomes a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"stray continuation bytes", "a\x80\xBF" "b", {u'a', R, R, u'b'}},
        {"lone lead byte before ASCII", "\xC3" "a", {R, u'a'}},
        {"truncated three-byte sequence is one replacement", "\xE2\x82" "D", {R, u'D'}},
        {"truncated four-byte sequence at the end", "x\xF0\x9F\x98", {u'x', R}},
        {"overlong two bytes", "\xC0\x80\xC1\xBF", {R, R, R, R}},
        {"overlong three bytes", "\xE0\x80\x80", {R, R, R}},
        {"overlong four bytes", "\xF0\x80\x80\x80", {R, R, R, R}},
        {"encoded surrogate", "\xED\xA0\x80", {R, R, R}},
        {"encoded surrogate pair (modified UTF-8)", "\xED\xA0\xBD\xED\xB8\x80", {R, R, R, R, R, R}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
        {"bytes that never occur", "\xF5\xFE\xFF", {R, R, R}},
        {"valid after invalid", "\xFF\xF0\x9F\x98\x80", {R, 0xD83D, 0xDE00}},
        {"lead byte where a continuation is due", "\xE2\xE2\x82\xAC", {R, u'\u20AC'}},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8ToUtf16(c.bytes), c.expected) << c.what;
}

// A surrogate without its partner becomes EF BF BD, and the unit after it is still converted, so
// the "b" behind a lone D83D survives. NUL must stay one byte, since the decoder rejects the
// two-byte form C0 80.
TEST(JniText, Utf16ToUtf8) {
    const struct {
        const char* what;
        std::u16string text;
        std::string expected;
    } cases[] = {
        {"ascii", u"probe_1", "probe_1"},
        {"two and three bytes", u"d\u00e9j\u00e0-\u540D", "d\xC3\xA9j\xC3\xA0-\xE5\x90\x8D"},
        {"surrogate pair becomes four bytes", u"\U0001F4C1", "\xF0\x9F\x93\x81"},
        {"NUL stays one byte", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        {"lone high surrogate", {u'a', 0xD83D, u'b'}, "a\xEF\xBF\xBD" "b"},
        {"lone low surrogate", {0xDE00}, "\xEF\xBF\xBD"},
        {"high surrogate at the end", {u'a', 0xD83D}, "a\xEF\xBF\xBD"},
        {"reversed pair", {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf16ToUtf8(c.text), c.expected) << c.what;
}

TEST(JniText, EveryCodePointRoundTrips) {
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Lone surrogates are turned into replacements and so cannot come back unchanged.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::u16string wide;
        if (cp < 0x10000) {
            wide.push_back((char16_t)cp);
        } else {
            // For U+1F600 the offset is 0xF600: its upper bits 0x3D give D83D, its lower ten bits
            // 0x200 give DE00.
            wide.push_back((char16_t)(0xD800 + ((cp - 0x10000) >> 10)));
            wide.push_back((char16_t)(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
        const std::string utf8 = utf16ToUtf8(wide);
        // The length pins the shortest form, which a round trip alone would not prove. ASSERT
        // stops at the first bad code point instead of reporting up to a million.
        ASSERT_EQ(utf8.size(), cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u) << std::hex << cp;
        ASSERT_EQ(utf8ToUtf16(utf8), wide) << std::hex << cp;
    }
}
