// Model file integrity and deciphering: MD5 check of the stored file, key
// derivation from the configuration's secret, and in-place XOR-chain deciphering.
#pragma once

#include <string>

#include "VTUtils/VTFileUtil.h"

namespace Vantrel {

class VTCrypt {
public:
    // plain block i = cipher block i XOR key XOR cipher block i-1 (block -1 = iv).
    // Returns 0, or -1 (data untouched) when len is not a multiple of 16.
    static int decrypt(unsigned char* data, int len, unsigned char* key, unsigned char* iv);
    // -1 unless len is a multiple of 16 and key and iv are exactly 16 bytes.
    static int decrypt(unsigned char* data, const int& len, const std::string& key, const std::string& iv);
    // The inverse of decrypt (used by the packing tool and tests).
    static int encrypt(unsigned char* data, int len, const unsigned char* key, const unsigned char* iv);
};

class VTSecurity {
public:
    VTSecurity() = default;
    VTSecurity(const std::string& md5, const std::string& secret) : md5_(md5), secret_(secret) {}

    bool verifyMD5(const char* data, const unsigned& len);
    // The 16-byte file key, or the empty text when it cannot be derived.
    std::string decodeKey();
    // Checks and deciphers the loaded file in place: 0, or -1 on any failure.
    int decodeData(VTFileUtil& file);

    // Initial chaining value of every model file: a deployment setting fixed
    // when the library is built.
    static const std::string iv_;

private:
    std::string md5_;
    std::string secret_;
};

}  // namespace Vantrel
