#include "VTConfigText.h"

#include <flatbuffers/idl.h>

#include "VTConfigManager/VTConfigCodes.h"
#include "VTSchemaText.h"
#include "VantrelConf_generated.h"

namespace vttools {

namespace {

bool schemaParser(flatbuffers::Parser& parser, std::string& error) {
    if (!parser.Parse(kConfigSchemaText)) {
        error = "the embedded schema does not parse: " + parser.error_;
        return false;
    }
    return true;
}

flatbuffers::IDLOptions options() {
    flatbuffers::IDLOptions o;
    o.strict_json = true;
    o.natural_utf8 = true;
    o.indent_step = 2;
    o.output_default_scalars_in_json = true;  // what the library reads, defaults included
    o.no_warnings = true;  // the schema's member names are fixed by the file format
    return o;
}

}  // namespace

int verifyConfigBinary(const std::string& binary) {
    const uint8_t* buf = reinterpret_cast<const uint8_t*>(binary.data());
    if (binary.size() < 8 || !Vantrel::conf_::VantrelConfBufferHasIdentifier(buf)) return Vantrel::kConfigIdentifier;
    flatbuffers::Verifier verifier(buf, binary.size(), 64, 1000000, true);
    return Vantrel::conf_::VerifyVantrelConfBuffer(verifier) ? 0 : Vantrel::kConfigRejected;
}

bool configJsonToBinary(const std::string& json, std::string& binary, std::string& error) {
    flatbuffers::Parser parser(options());
    if (!schemaParser(parser, error)) return false;
    if (!parser.Parse(json.c_str())) {
        error = parser.error_;
        return false;
    }
    binary.assign(reinterpret_cast<const char*>(parser.builder_.GetBufferPointer()), parser.builder_.GetSize());
    if (verifyConfigBinary(binary) != 0) {
        error = "the text does not make a configuration (root table or identifier missing)";
        return false;
    }
    return true;
}

bool configBinaryToJson(const std::string& binary, std::string& json, std::string& error) {
    int code = verifyConfigBinary(binary);
    if (code == Vantrel::kConfigIdentifier) {
        error = "not a configuration file: its identifier is not \"VT02\"";
        return false;
    }
    if (code != 0) {
        error = "the configuration file fails verification (damaged, or not a configuration of this schema)";
        return false;
    }
    flatbuffers::Parser parser(options());
    if (!schemaParser(parser, error)) return false;
    json.clear();
    if (!flatbuffers::GenerateText(parser, binary.data(), &json)) {
        error = "the configuration holds text that is not UTF-8";
        return false;
    }
    return true;
}

}  // namespace vttools
