// Configuration files as JSON text: strict JSON from a binary and a binary
// from JSON, through the configuration schema embedded in the tool.
#pragma once

#include <string>

namespace vttools {

// The binary of a configuration JSON text (flatc's reading: member names of
// the schema, enumerations by name or number). False with the parser's
// message in `error`.
bool configJsonToBinary(const std::string& json, std::string& binary, std::string& error);

// Strict JSON (quoted member names, two-space indentation) of a verified
// configuration binary. False with a message when the bytes are no
// configuration or hold text that is not UTF-8.
bool configBinaryToJson(const std::string& binary, std::string& json, std::string& error);

// Checks the identifier and verifies the whole buffer as the library does
// before reading it: 0, -8 (identifier) or -2 (verification).
int verifyConfigBinary(const std::string& binary);

}  // namespace vttools
