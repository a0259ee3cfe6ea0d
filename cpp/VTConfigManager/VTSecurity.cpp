/*
 * Checks a stored model file against its MD5 and deciphers it in place. VTSecurity::decodeData
 * hashes the bytes, derives the file key from the MD5 text and the configured secret, then calls
 * VTCrypt with that key and the fixed iv_. VTCrypt chains 16-byte blocks through the preceding
 * cipher block, so they must be handled in order.
 */
#include "VTConfigManager/VTSecurity.h"

#include "VTUtils/VTBase64.h"
#include "VTUtils/VTLog.h"
#include "VTUtils/VTMD5.h"

#ifndef VANTREL_MODEL_IV
#error "VANTREL_MODEL_IV (16 characters) must be defined by the build"
#endif

namespace Vantrel {

static_assert(sizeof(VANTREL_MODEL_IV) == 17, "VANTREL_MODEL_IV must be exactly 16 characters");
const std::string VTSecurity::iv_ = VANTREL_MODEL_IV;

int VTCrypt::decrypt(unsigned char* data, int len, unsigned char* key, unsigned char* iv) {
    if (len < 0 || len % 16 != 0) return -1;
    if (len == 0) return 0;
    if (!data || !key || !iv) return -1;
    unsigned char prev[16];
    for (int j = 0; j < 16; ++j) prev[j] = iv[j];
    for (int off = 0; off < len; off += 16) {
        unsigned char* block = data + off;
        for (int j = 0; j < 16; ++j) {
            // The cipher byte is saved before it is overwritten because the next block is chained
            // on it: 0xAA with key 0x0F and previous 0xF0 gives 0x55, and prev becomes 0xAA.
            unsigned char c = block[j];
            block[j] = (unsigned char)(c ^ key[j] ^ prev[j]);
            prev[j] = c;
        }
    }
    return 0;
}

int VTCrypt::decrypt(unsigned char* data, const int& len, const std::string& key, const std::string& iv) {
    if (len < 0 || len % 16 != 0 || key.size() != 16 || iv.size() != 16) return -1;
    unsigned char k[16], v[16];
    for (int j = 0; j < 16; ++j) {
        k[j] = (unsigned char)key[j];
        v[j] = (unsigned char)iv[j];
    }
    return decrypt(data, len, k, v);
}

int VTCrypt::encrypt(unsigned char* data, int len, const unsigned char* key, const unsigned char* iv) {
    if (len < 0 || len % 16 != 0) return -1;
    if (len == 0) return 0;
    if (!data || !key || !iv) return -1;
    const unsigned char* prev = iv;
    for (int off = 0; off < len; off += 16) {
        unsigned char* block = data + off;
        for (int j = 0; j < 16; ++j) block[j] = (unsigned char)(block[j] ^ key[j] ^ prev[j]);
        // The block now holds cipher bytes, which is what the next one must be chained on.
        prev = block;
    }
    return 0;
}

bool VTSecurity::verifyMD5(const char* data, const unsigned& len) {
    if (!data && len) return false;
    VTMD5 md5(data, len);
    return md5.hexdigest() == md5_;
}

std::string VTSecurity::decodeKey() {
    if (md5_.size() < 16) return "";
    std::string k1 = md5_.substr(0, 16);
    std::string s = VTBase64::decode(secret_);
    // As decrypt also demands a multiple of 16, the decoded secret must have at least 32 bytes;
    // the first 16 after deciphering are the key.
    if (s.size() <= 16) return "";
    int rc = VTCrypt::decrypt(reinterpret_cast<unsigned char*>(&s[0]), (int)s.size(), k1, k1);
    if (rc != 0) return "";
    return s.substr(0, 16);
}

int VTSecurity::decodeData(VTFileUtil& file) {
    if (!file.valid()) {
        VT_LOGE("File invalid!\n");
        return -1;
    }
    // Must precede deciphering: the MD5 covers the stored bytes, which decrypt overwrites.
    if (!verifyMD5(file.data(), file.size())) {
        VT_LOGE("md5 mismatch!\n");
        return -1;
    }
    // An empty key is not tested here; decrypt refuses it because its length is not 16.
    std::string key = decodeKey();
    if (file.size() > 0x7FFFFFFFu) return -1;
    return VTCrypt::decrypt(reinterpret_cast<unsigned char*>(file.data()), (int)file.size(), key, iv_);
}

}  // namespace Vantrel
