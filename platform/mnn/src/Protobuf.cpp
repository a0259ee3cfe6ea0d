#include "Protobuf.h"

#include <cstring>

namespace MNN {
namespace rt {
namespace pb {

namespace {

bool readVarint(const uint8_t*& p, const uint8_t* end, uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (p >= end) return false;
        uint8_t b = *p++;
        if (shift == 63 && (b & 0x7E)) return false;  // more than 64 bits
        value |= (uint64_t)(b & 0x7F) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

}  // namespace

uint32_t Field::fixed32() const {
    uint32_t v = 0;
    if (payload.size() == 4) std::memcpy(&v, payload.data(), 4);
    return v;
}

uint64_t Field::fixed64() const {
    uint64_t v = 0;
    if (payload.size() == 8) std::memcpy(&v, payload.data(), 8);
    return v;
}

bool parse(std::string_view message, std::vector<Field>& out) {
    out.clear();
    const uint8_t* p = reinterpret_cast<const uint8_t*>(message.data());
    const uint8_t* end = p + message.size();
    while (p < end) {
        uint64_t tag = 0;
        if (!readVarint(p, end, tag)) return false;
        Field f;
        uint64_t number = tag >> 3;
        if (number == 0 || number > 0x1FFFFFFF) return false;
        f.number = (uint32_t)number;
        f.wire = (WireType)(tag & 7);
        switch (f.wire) {
            case kVarint:
                if (!readVarint(p, end, f.varint)) return false;
                break;
            case kFixed64:
                if (end - p < 8) return false;
                f.payload = std::string_view(reinterpret_cast<const char*>(p), 8);
                p += 8;
                break;
            case kFixed32:
                if (end - p < 4) return false;
                f.payload = std::string_view(reinterpret_cast<const char*>(p), 4);
                p += 4;
                break;
            case kBytes: {
                uint64_t len = 0;
                if (!readVarint(p, end, len)) return false;
                if (len > (uint64_t)(end - p)) return false;
                f.payload = std::string_view(reinterpret_cast<const char*>(p), (size_t)len);
                p += len;
                break;
            }
            default:
                return false;
        }
        out.push_back(f);
    }
    return true;
}

bool readPackedVarints(std::string_view payload, std::vector<uint64_t>& out) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(payload.data());
    const uint8_t* end = p + payload.size();
    while (p < end) {
        uint64_t v = 0;
        if (!readVarint(p, end, v)) return false;
        out.push_back(v);
    }
    return true;
}

}  // namespace pb
}  // namespace rt
}  // namespace MNN
