// Minimal protobuf wire-format reader: enough to walk the messages of an
// ONNX model file.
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

    uint32_t fixed32() const;
    uint64_t fixed64() const;
};

// Splits one message into its fields. False on any malformed byte: a
// truncated field, an overlong varint, a group or unknown wire type, or
// field number 0. `out` is cleared first.
bool parse(std::string_view message, std::vector<Field>& out);

// Reads a packed or single varint payload into `out` (appending).
bool readPackedVarints(std::string_view payload, std::vector<uint64_t>& out);

}  // namespace pb
}  // namespace rt
}  // namespace MNN
