// Minimal protobuf wire-format reader and writer: enough to walk the few
// messages of a model file that the runtime rewrites, and to copy every
// other field verbatim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace MNN {
namespace rt {
namespace pb {

enum WireType : uint8_t {
    kVarint = 0,
    kFixed64 = 1,
    kBytes = 2,
    kFixed32 = 5,
};

struct Field {
    uint32_t number = 0;
    WireType wire = kVarint;
    uint64_t varint = 0;          // value of a varint field
    std::string_view payload;     // content of a bytes or fixed field
    std::string_view encoded;     // the whole field: tag, length and content

    uint32_t fixed32() const;
    uint64_t fixed64() const;
};

// Splits one message into its fields. False on any malformed byte: a
// truncated field, an overlong varint, a group or unknown wire type, or
// field number 0. `out` is cleared first.
bool parse(std::string_view message, std::vector<Field>& out);

// Reads a packed or single varint payload into `out` (appending).
bool readPackedVarints(std::string_view payload, std::vector<uint64_t>& out);

void putVarint(std::string& out, uint64_t value);
void putTag(std::string& out, uint32_t number, WireType wire);
void putVarintField(std::string& out, uint32_t number, uint64_t value);
void putBytesField(std::string& out, uint32_t number, std::string_view payload);
void putFixed32Field(std::string& out, uint32_t number, uint32_t bits);

}  // namespace pb
}  // namespace rt
}  // namespace MNN
