/*
 * Converts between bytes and Base64 text by regrouping three 8-bit bytes as four 6-bit values and
 * back. Encoding walks the full groups and pads the rest; the decoding forms share one loop that
 * differs only in how it treats a character outside the alphabet. With the pointer forms the
 * caller provides the output buffer, and the number of bytes written comes back in outLen.
 */
#include "VTUtils/VTBase64.h"

namespace Vantrel {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

unsigned char lookup(unsigned char ch) {
    if (ch >= 'A' && ch <= 'Z') return (unsigned char)(ch - 'A');
    if (ch >= 'a' && ch <= 'z') return (unsigned char)(ch - 'a' + 26);
    if (ch >= '0' && ch <= '9') return (unsigned char)(ch - '0' + 52);
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return 255;
}

// Shared decoder: `stopAtForeign` ends the text at the first character outside
// the alphabet (string forms); otherwise such characters decode as 255.
void decodeImpl(const unsigned char* text, unsigned len, unsigned char* out, unsigned& outLen, bool stopAtForeign) {
    outLen = 0;
    unsigned char a4[4];
    unsigned char a3[3];
    int n = 0;
    for (unsigned i = 0; i < len; ++i) {
        unsigned char ch = text[i];
        if (ch == '=') break;
        unsigned char v = lookup(ch);
        if (v == 255 && stopAtForeign) break;
        a4[n++] = v;
        if (n == 4) {
            a4_to_a3(a4, a3);
            out[outLen++] = a3[0];
            out[outLen++] = a3[1];
            out[outLen++] = a3[2];
            n = 0;
        }
    }
    // A tail of n characters holds n - 1 whole bytes; a single one has just 6 bits and is dropped.
    // For "TWE=" the values 19, 22 and 4 are completed with a zero and give 77 and 97, the bytes
    // of "Ma".
    if (n >= 2) {
        for (int j = n; j < 4; ++j) a4[j] = 0;
        a4_to_a3(a4, a3);
        for (int j = 0; j < n - 1; ++j) out[outLen++] = a3[j];
    }
}
}  // namespace

void a3_to_a4(unsigned char* a3, unsigned char* a4) {
    a4[0] = (unsigned char)((a3[0] & 0xfc) >> 2);
    a4[1] = (unsigned char)(((a3[0] & 0x03) << 4) + ((a3[1] & 0xf0) >> 4));
    a4[2] = (unsigned char)(((a3[1] & 0x0f) << 2) + ((a3[2] & 0xc0) >> 6));
    a4[3] = (unsigned char)(a3[2] & 0x3f);
}

void a4_to_a3(unsigned char* a4, unsigned char* a3) {
    // The cast keeps the low 8 bits of each sum, which discards what the shift pushes past them.
    a3[0] = (unsigned char)((a4[0] << 2) + ((a4[1] & 0x30) >> 4));
    a3[1] = (unsigned char)(((a4[1] & 0xf) << 4) + ((a4[2] & 0x3c) >> 2));
    a3[2] = (unsigned char)(((a4[2] & 0x3) << 6) + a4[3]);
}

std::string VTBase64::encode(const unsigned char* data, unsigned len) {
    std::string out;
    if (!data) return out;
    out.reserve((len + 2) / 3 * 4);
    unsigned char a3[3];
    unsigned char a4[4];
    unsigned i = 0;
    for (; i + 3 <= len; i += 3) {
        a3[0] = data[i];
        a3[1] = data[i + 1];
        a3[2] = data[i + 2];
        a3_to_a4(a3, a4);
        for (int k = 0; k < 4; ++k) out += kAlphabet[a4[k]];
    }
    unsigned rest = len - i;
    if (rest) {
        a3[0] = data[i];
        // Missing bytes count as zero so that the unused low bits of the last character are zero.
        // One leftover byte gives two characters and "==", two give three and "=".
        a3[1] = rest > 1 ? data[i + 1] : 0;
        a3[2] = 0;
        a3_to_a4(a3, a4);
        for (unsigned k = 0; k < rest + 1; ++k) out += kAlphabet[a4[k]];
        out.append(3 - rest, '=');
    }
    return out;
}

std::string VTBase64::encode(const std::string& data) {
    return encode(reinterpret_cast<const unsigned char*>(data.data()), (unsigned)data.size());
}

void VTBase64::decode(const unsigned char* text, unsigned len, unsigned char* out, unsigned& outLen) {
    outLen = 0;
    if (!text || !out) return;
    decodeImpl(text, len, out, outLen, false);
}

void VTBase64::decode(const std::string& text, unsigned char* out, unsigned& outLen) {
    outLen = 0;
    if (!out) return;
    decodeImpl(reinterpret_cast<const unsigned char*>(text.data()), (unsigned)text.size(), out, outLen, true);
}

std::string VTBase64::decode(const std::string& text) {
    // Room for the full groups plus 3 bytes covers an unfinished group and keeps &out[0] usable
    // for empty text; the string is then cut to the bytes decoded.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    unsigned n = 0;
    decode(text, reinterpret_cast<unsigned char*>(&out[0]), n);
    out.resize(n);
    return out;
}

}  // namespace Vantrel
