#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../src/main/native/VTBusiness/VTJniText.h"
#include "TestSupport.h"
#include "VTUtils/VTBase64.h"
#include "VTUtils/VTCommon.h"
#include "VTUtils/VTFileUtil.h"
#include "VTUtils/VTMD5.h"
#include "VTUtils/VTStringUtil.h"

using namespace Vantrel;

TEST(Base64, EncodeDecodeTable) {
    struct Case {
        std::string plain, text;
    } cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\x10", 3), "AP8Q"}};
    for (const auto& c : cases) {
        EXPECT_EQ(VTBase64::encode(c.plain), c.text);
        EXPECT_EQ(VTBase64::decode(c.text), c.plain) << c.text;
    }
}

TEST(Base64, PartialGroupsAndForeignCharacters) {
    // A last group of two characters without padding decodes like "==" padding.
    EXPECT_EQ(VTBase64::decode("Zm9vYg"), VTBase64::decode("Zm9vYg=="));
    // A single leftover character yields nothing.
    EXPECT_EQ(VTBase64::decode("Zm9vY"), "foo");
    // The string forms stop at the first character outside the alphabet.
    EXPECT_EQ(VTBase64::decode("Zm9v*Zm9v"), "foo");
    // The pointer form maps it to 255 instead and goes on (no read beyond len).
    unsigned char out[16];
    unsigned n = 0;
    const unsigned char text[] = "Zm9v*Zm9";
    VTBase64::decode(text, 8, out, n);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(std::string((char*)out, 3), "foo");
}

TEST(MD5, KnownDigests) {
    struct Case {
        std::string text, hex;
    } cases[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
                 {"a", "0cc175b9c0f1b6a831c399e269772661"},
                 {"abc", "900150983cd24fb0d6963f7d28e17f72"},
                 {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
                 {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
                 {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                  "57edf4a22be3c955ac49da2e2107b67a"}};
    for (const auto& c : cases) EXPECT_EQ(VTMD5(c.text).hexdigest(), c.hex) << c.text.size();
    // Streaming in odd pieces gives the same digest.
    VTMD5 md5;
    std::string text = cases[5].text;
    md5.update(text.data(), 7);
    md5.update(text.data() + 7, 64);
    md5.update(text.data() + 71, (unsigned)text.size() - 71);
    EXPECT_EQ(md5.hexdigest(), "");
    md5.finalize();
    EXPECT_EQ(md5.hexdigest(), cases[5].hex);
}

TEST(StringUtil, FormatStartMatch) {
    EXPECT_EQ(stringFormat("%d-%s", 7, "x"), "7-x");
    std::string longText = stringFormat("%s", std::string(200, 'z').c_str());
    EXPECT_EQ(longText, std::string(127, 'z'));
    EXPECT_TRUE(startWith("BGR888", "BGR"));
    EXPECT_TRUE(startWith("abc", ""));
    EXPECT_FALSE(startWith("BG", "BGR"));
    EXPECT_TRUE(strMatch("a,b,c", ",b"));
    EXPECT_FALSE(strMatch("abc", "d"));
}

TEST(StringUtil, SplitStringToInt) {
    struct Case {
        std::string text;
        std::vector<int> values;
        int rc;
    } cases[] = {{"", {}, 0},
                 {"1,2,-3", {1, 2, -3}, 0},
                 {"4,5,", {4, 5}, 0},
                 {"7,,8", {7, 8}, -1},
                 {"1,x,2", {1, 2}, -1},
                 {"99999999999", {}, -1}};
    for (const auto& c : cases) {
        std::vector<int> out{42};
        EXPECT_EQ(splitStringToInt(c.text, out, ','), c.rc) << c.text;
        std::vector<int> expect{42};
        expect.insert(expect.end(), c.values.begin(), c.values.end());
        EXPECT_EQ(out, expect) << c.text;
    }
}

TEST(StringUtil, ReadFileLinesPadsToSixteen) {
    vttest::TempDir dir;
    vttest::writeFile(dir.file("labels.txt"), "a\nb\nc\n");
    std::vector<std::string> lines{"old"};
    unsigned count = 0;
    ASSERT_TRUE(readFileLines(dir.file("labels.txt"), &lines, &count));
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[2], "c");
    EXPECT_EQ(lines[3], "");
    vttest::LogCapture log;
    EXPECT_FALSE(readFileLines(dir.file("missing.txt"), &lines, &count));
    EXPECT_TRUE(log.contains("Labels file " + dir.file("missing.txt") + " not found."));
}

TEST(StringUtil, JsonEscape) {
    EXPECT_EQ(jsonEscape("plain label"), "plain label");
    EXPECT_EQ(jsonEscape("a\"b\\c"), "a\\\"b\\\\c");
    EXPECT_EQ(jsonEscape(std::string("\n\t\x01", 3)), "\\n\\t\\u0001");
    EXPECT_EQ(jsonEscape("Grüße €"), "Grüße €");
}

// Bytes that are not UTF-8 (from a configuration's labels, a model's names or
// a decoded text) become U+FFFD exactly where the Java bridge puts them, so a
// C++ caller reads the same text as the app.
TEST(StringUtil, InvalidUtf8BecomesReplacementCharacters) {
    const std::string R = "\xEF\xBF\xBD";
    const struct {
        const char* what;
        std::string bytes, expected;
    } cases[] = {
        {"valid four bytes stay", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"stray continuation bytes", "a\x80\xBF" "b", "a" + R + R + "b"},
        {"truncated three bytes before a quote", "\xE2\x82\"", R + "\\\""},
        {"truncated at the end", "x\xF0\x9F\x98", "x" + R},
        {"overlong", "\xC0\x80", R + R},
        {"encoded surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"bytes that never occur, then a control character", "\xFE\xFF\x01", R + R + "\\u0001"},
        {"lead byte where a continuation is due", "\xE2\xE2\x82\xAC", R + "\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        const std::string escaped = jsonEscape(c.bytes);
        EXPECT_EQ(escaped, c.expected) << c.what;
        // Well-formed: a round trip through UTF-16 changes nothing.
        EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(escaped)), escaped) << c.what;
        // Without the escapes, the same characters the Java side decodes.
        const std::string plain = validUtf8(c.bytes);
        EXPECT_EQ(utf8ToUtf16(plain), utf8ToUtf16(c.bytes)) << c.what;
        EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(plain)), plain) << c.what;
    }
}

TEST(StringUtil, CoresCappedAtFour) {
    int n = getNumOfCores();
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 4);
    EXPECT_EQ(n, getNumOfCores());
}

TEST(FileUtil, ReadsWholeFileAndLogsFailures) {
    vttest::TempDir dir;
    vttest::writeFile(dir.file("f.bin"), std::string("\x00\x01\x02", 3));
    VTFileUtil f(dir.file("f.bin").c_str());
    ASSERT_TRUE(f.valid());
    EXPECT_EQ(f.size(), 3u);
    EXPECT_EQ(f.data()[2], 2);
    VTFileUtil moved(std::move(f));
    EXPECT_FALSE(f.valid());
    EXPECT_EQ(f.size(), 0u);
    EXPECT_TRUE(moved.valid());

    vttest::LogCapture log;
    VTFileUtil missing(dir.file("nope").c_str());
    EXPECT_FALSE(missing.valid());
    EXPECT_TRUE(log.contains("Could not open " + dir.file("nope") + "."));
    VTFileUtil directory(dir.path().c_str());
    EXPECT_FALSE(directory.valid());
}

TEST(FileUtil, ReadsOnlyRegularFilesWithinTheBound) {
    vttest::TempDir dir;
    vttest::writeFile(dir.file("ten.bin"), std::string(10, 'x'));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", dir.file("zero").c_str()), 0);
    // Sparse: no disk space, one byte above the library's bound.
    vttest::writeFile(dir.file("huge.bin"), "");
    ASSERT_EQ(truncate(dir.file("huge.bin").c_str(), (off_t)VTFileUtil::kMaxFileBytes + 1), 0);
    struct {
        std::string path;
        size_t bound;
        bool valid;
        std::string log;
    } cases[] = {
        {dir.file("ten.bin"), 10, true, ""},
        {dir.file("ten.bin"), 9, false, "ten.bin of 10 bytes is larger than the 9 bytes it may have."},
        {dir.file("ten.bin"), 0, false, "larger than the 0 bytes"},
        {dir.file("fifo"), 100, false, "Failed to get file size of " + dir.file("fifo") + "."},
        {dir.file("zero"), 100, false, "Failed to get file size of " + dir.file("zero") + "."},
        {"/dev/zero", VTFileUtil::kMaxFileBytes, false, "Failed to get file size of /dev/zero."},
        {dir.file("huge.bin"), (size_t)-1, false, "of 268435457 bytes is larger than the 268435456 bytes it may have."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.bound));
        vttest::LogCapture log;
        VTFileUtil f(c.path.c_str(), c.bound);
        EXPECT_EQ(f.valid(), c.valid);
        EXPECT_EQ(f.size(), c.valid ? 10u : 0u);
        if (!c.log.empty()) {
            EXPECT_TRUE(log.contains(c.log)) << (log.lines().empty() ? "" : log.lines().back());
        }
    }
}

TEST(Common, ClinicAndTimer) {
    VTClinic c;
    EXPECT_EQ(c.statusCode(), 1);
    EXPECT_FALSE(c.isHealth());
    c.setStatus(0);
    EXPECT_TRUE(c.isHealth());
    EXPECT_TRUE(c.match(0));
    double ms = -1;
    {
        VTTimer t(ms);
    }
    EXPECT_GE(ms, 0.0);
    EXPECT_LT(ms, 1000.0);
}

TEST(StringUtil, AppendFixedMatchesPrintf) {
    std::vector<double> values = {0.0, -0.0, 0.5, -1.25, 1e-7, 5e-7, 2.5e-7, 0.0000005, 0.1234565, 123456.789,
                                  1e30, -3.4e38, 0.999999999, 255.0 / 256.0};
    uint32_t state = 12345;
    for (int i = 0; i < 20000; ++i) {
        state = state * 1664525u + 1013904223u;
        float f;
        uint32_t bits = state & 0x7f7fffffu;  // finite floats of both signs
        std::memcpy(&f, &bits, sizeof f);
        values.push_back(f);
        values.push_back((double)(state % 2000000) / 1e6);  // many exact ties of the last digit
    }
    // Exact ties of the last digit for floats: odd multiples of 2^-7 (six
    // digits), 2^-5 (four) and 2^-3 (two), of both signs, and tiny values.
    for (int k = 1; k < 4000; k += 2) {
        for (double step : {1.0 / 128, 1.0 / 32, 1.0 / 8}) {
            values.push_back(k * step);
            values.push_back(-k * step);
        }
    }
    for (double tiny : {1e-30, -1e-30, 4.9e-7, -5e-7, 1.4e-45, 1999.9999, -1999.99995})
        values.push_back((double)(float)tiny);
    for (int precision : {0, 2, 3, 4, 6}) {
        for (double v : values) {
            std::string got;
            appendFixed(got, v, precision);
            char want[512];
            std::snprintf(want, sizeof want, "%.*f", precision, v);
            ASSERT_EQ(got, want) << precision << " " << v;
        }
    }
    std::string s;
    appendFixed(s, std::nan(""), 6);
    appendFixed(s, -INFINITY, 2);
    EXPECT_EQ(s, "nullnull");
}
