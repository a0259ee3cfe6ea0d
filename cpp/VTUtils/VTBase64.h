// Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks).
#pragma once

#include <string>

namespace Vantrel {

void a3_to_a4(unsigned char* a3, unsigned char* a4);
void a4_to_a3(unsigned char* a4, unsigned char* a3);

class VTBase64 {
public:
    static std::string encode(const unsigned char* data, unsigned len);
    static std::string encode(const std::string& data);
    // Pointer forms: characters outside the alphabet decode as 255; the output
    // buffer must hold at least (len / 4 + 1) * 3 bytes.
    static void decode(const unsigned char* text, unsigned len, unsigned char* out, unsigned& outLen);
    // Stops at the first '=' or at the first character outside the alphabet.
    static void decode(const std::string& text, unsigned char* out, unsigned& outLen);
    static std::string decode(const std::string& text);
};

}  // namespace Vantrel
