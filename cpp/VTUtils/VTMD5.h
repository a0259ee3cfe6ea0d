// MD5 message digest (RFC 1321).
#pragma once

#include <cstdint>
#include <string>

namespace Vantrel {

class VTMD5 {
public:
    VTMD5();
    VTMD5(const char* data, unsigned len);
    explicit VTMD5(const std::string& text);

    void init();
    void update(const unsigned char* input, unsigned len);
    void update(const char* input, unsigned len);
    VTMD5& finalize();
    // 32 lower-case hexadecimal digits, or the empty text before finalize().
    std::string hexdigest() const;

    static const char HEX_NUMBER[17];
    static const unsigned char PADDING[64];

private:
    void transform(const unsigned char block[64]);

    bool finalized_ = false;
    unsigned char buffer_[64];
    uint32_t count_[2];
    uint32_t state_[4];
    unsigned char digest_[16];
};

}  // namespace Vantrel
