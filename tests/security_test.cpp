/*
 * Checks the steps that turn an encrypted model file back into plain bytes: an in-place cipher on
 * 16-byte blocks, a digest comparison, the recovery of a key from digest and secret, and
 * decodeData, which joins them on a loaded file. The fixture tests take digest, secret and cipher
 * from packModel, write the cipher to disk, load it and decode it. Refused input must give an
 * error code and leave the buffer as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "VTConfigManager/VTSecurity.h"
#include "VTPack.h"
#include "VTUtils/VTBase64.h"
#include "VTUtils/VTMD5.h"

using namespace Vantrel;

TEST(Crypt, LengthRules) {
    unsigned char data[17] = {1, 2, 3};
    unsigned char key[16] = {0}, iv[16] = {0};
    EXPECT_EQ(VTCrypt::decrypt(data, 17, key, iv), -1);
    EXPECT_EQ(data[0], 1);
    // Zero is a multiple of 16, so an empty buffer is a success and not a length error.
    EXPECT_EQ(VTCrypt::decrypt(data, 0, key, iv), 0);
    EXPECT_EQ(VTCrypt::decrypt(data, 16, std::string(15, 'k'), std::string(16, 'v')), -1);
    EXPECT_EQ(VTCrypt::decrypt(data, 16, std::string(16, 'k'), std::string(17, 'v')), -1);
    EXPECT_EQ(data[0], 1);
}

TEST(Crypt, ChainsOnCipherBlocks) {
    // First cipher block equal to the chaining value with a zero key: zeros.
    std::string iv = "0123456789abcdef";
    // decrypt works in place, so block one turns to zeros although block two depends on its cipher
    // bytes. The first byte of block two shows which were used: 'A' ^ '0' is 0x41 ^ 0x30 = 0x71.
    std::string data = iv + std::string("ABCDEFGHIJKLMNOP");
    EXPECT_EQ(VTCrypt::decrypt(reinterpret_cast<unsigned char*>(&data[0]), 32, std::string(16, '\0'), iv), 0);
    EXPECT_EQ(data.substr(0, 16), std::string(16, '\0'));
    // Second plain block = cipher 1 XOR cipher 0 (the chaining value here).
    for (int j = 0; j < 16; ++j) EXPECT_EQ((unsigned char)data[16 + j], (unsigned char)("ABCDEFGHIJKLMNOP"[j] ^ iv[j]));
    // encrypt is the inverse.
    std::string plain(48, '\0');
    for (int i = 0; i < 48; ++i) plain[i] = (char)(i * 7);
    std::string buf = plain;
    std::string key = "kkkkkkkkkkkkkkkk";
    ASSERT_EQ(VTCrypt::encrypt(reinterpret_cast<unsigned char*>(&buf[0]), 48,
                               reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(iv.data())),
              0);
    // Without this, an encrypt and a decrypt that both did nothing would pass.
    EXPECT_NE(buf, plain);
    ASSERT_EQ(VTCrypt::decrypt(reinterpret_cast<unsigned char*>(&buf[0]), 48, key, iv), 0);
    EXPECT_EQ(buf, plain);
}

TEST(Security, DigestIsCaseSensitive) {
    std::string data = "model bytes";
    std::string md5 = VTMD5(data).hexdigest();
    std::string upper = md5;
    for (auto& ch : upper) ch = (char)toupper(ch);
    EXPECT_TRUE(VTSecurity(md5, "").verifyMD5(data.data(), (unsigned)data.size()));
    EXPECT_FALSE(VTSecurity(upper, "").verifyMD5(data.data(), (unsigned)data.size()));
}

TEST(Security, SecretsOfEveryLength) {
    std::string md5 = VTMD5(std::string("x")).hexdigest();
    // Only material longer than 16 bytes and a multiple of 16 yields a key.
    for (int len = 0; len <= 49; ++len) {
        // Of the lengths tried, 32 and 48 qualify and both give a 16-byte key; 16 itself does not.
        std::string secret = VTBase64::encode(std::string((size_t)len, 'q'));
        std::string key = VTSecurity(md5, secret).decodeKey();
        if (len > 16 && len % 16 == 0)
            EXPECT_EQ(key.size(), 16u) << len;
        else
            EXPECT_EQ(key, "") << len;
    }
    // 32 bytes of material passed in the loop, so here the digest is what prevents a key.
    EXPECT_EQ(VTSecurity("short", VTBase64::encode(std::string(32, 'q'))).decodeKey(), "");
}

class PackRoundTrip : public ::testing::Test {
protected:
    std::string iv_ = VTSecurity::iv_;
    // 19 + 37 = 56 bytes, not a multiple of 16, so packing has to pad.
    std::string plain_ = std::string("plain model image: ") + std::string(37, '\x5a');
};

TEST_F(PackRoundTrip, PackThenDecode) {
    PackedModel packed;
    std::string key = "0123456789ABCDEF";
    ASSERT_EQ(packModel(plain_, key, iv_, packed), 0);
    EXPECT_EQ(packed.size, (int)plain_.size());
    EXPECT_EQ(packed.cipher.size() % 16, 0u);
    EXPECT_EQ(VTSecurity(packed.md5, packed.secret).decodeKey(), key);

    vttest::TempDir dir;
    vttest::writeFile(dir.file("m.bin"), packed.cipher);
    VTFileUtil file(dir.file("m.bin").c_str());
    ASSERT_EQ(VTSecurity(packed.md5, packed.secret).decodeData(file), 0);
    // The decoded buffer still holds the padding; packed.size, the plain length, cuts it off.
    EXPECT_EQ(std::string(file.data(), (size_t)packed.size), plain_);
}

TEST_F(PackRoundTrip, FailuresLeaveTheFileUntouched) {
    PackedModel packed;
    ASSERT_EQ(packModel(plain_, randomKey(), iv_, packed), 0);
    vttest::TempDir dir;
    vttest::writeFile(dir.file("m.bin"), packed.cipher);

    vttest::LogCapture log;
    VTFileUtil file(dir.file("m.bin").c_str());
    std::string wrongMd5 = VTMD5(std::string("other")).hexdigest();
    EXPECT_EQ(VTSecurity(wrongMd5, packed.secret).decodeData(file), -1);
    EXPECT_TRUE(log.contains("md5 mismatch!"));
    EXPECT_EQ(std::string(file.data(), file.size()), packed.cipher);

    // A secret of exactly 16 bytes: digest passes, no key, -1.
    std::string sixteen = VTBase64::encode(std::string(16, 'k'));
    // The same file object can serve again because the mismatch above left its cipher bytes alone.
    EXPECT_EQ(VTSecurity(packed.md5, sixteen).decodeData(file), -1);
    EXPECT_EQ(std::string(file.data(), file.size()), packed.cipher);

    VTFileUtil empty;
    EXPECT_EQ(VTSecurity(packed.md5, packed.secret).decodeData(empty), -1);
    EXPECT_TRUE(log.contains("File invalid!"));

    // A stored file whose length is not a multiple of 16.
    std::string odd = packed.cipher + "x";
    vttest::writeFile(dir.file("odd.bin"), odd);
    VTFileUtil oddFile(dir.file("odd.bin").c_str());
    // The digest is taken over the odd bytes, so that the length is what fails.
    EXPECT_EQ(VTSecurity(VTMD5(odd).hexdigest(), packed.secret).decodeData(oddFile), -1);
    EXPECT_EQ(std::string(oddFile.data(), oddFile.size()), odd);
}
