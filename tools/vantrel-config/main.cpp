// vantrel-config: makes a working business from a model file, checks a
// configuration and its model files offline, and writes a configuration
// binary as strict JSON.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "VTCodeText.h"
#include "VTConfigCheck.h"
#include "VTConfigNew.h"
#include "VTConfigText.h"
#include "VTFramework/VTResult.h"
#include "VTFiles.h"
#include "VTImageFile.h"
#include "VTToolIO.h"

namespace {

void usage(FILE* to) {
    std::fprintf(
        to,
        "usage: vantrel-config new (--model FILE | --caffe-bundle PROTOTXT CAFFEMODEL) --name NAME --out DIR\n"
        "                          [--labels FILE] [--spam LABEL[,LABEL...]]\n"
        "                          [--action ACTION] [--min-score S] [--norm 0|1|2] [--bgr]\n"
        "                          [--tech Classification|RawInference] [--input-size WxH] [--force]\n"
        "       vantrel-config check CONFIG.bin | CONFIG.json | DIR NAME\n"
        "       vantrel-config dump CONFIG.bin\n"
        "  new    packs the model into DIR/NAME.model and writes DIR/NAME.json and DIR/NAME.bin: a single-model\n"
        "         business with the model's own input shape, the labels (one per line), and a spam class of the\n"
        "         --spam labels with the action None, Warn, Block (default) or Exempt; --min-score folds tops\n"
        "         scoring below S into the normal label \"0\". Then it checks the result. An existing business of\n"
        "         the name is replaced only with --force; nothing is written over the model or labels file.\n"
        "         --input-size sets the sizes an ONNX model's input leaves open (else each is 256).\n"
        "  check  checks a configuration and its model files and explains each problem, then lets the library\n"
        "         load the business and run it on a generated 640x480 frame; the exit status is 1 when there is\n"
        "         an error (warnings alone give 0), 2 when the file cannot be read.\n"
        "  dump   writes the configuration as strict JSON to standard output (no file is written).\n"
        "  Only regular files are read, of at most:\n"
        "  %s.\n",
        vttools::fileLimitsText().c_str());
}

// Reads a configuration file; false after a message on standard error.
bool readConfig(const std::string& path, std::string& out) {
    std::string error;
    if (vttools::readFileBounded(path, vttools::FileKind::Configuration, out, error)) return true;
    std::fprintf(stderr, "vantrel-config: cannot read %s: %s\n", path.c_str(), error.c_str());
    return false;
}

bool isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string dirName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string stem(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Prints a report; returns the exit status (0 or 1).
int printReport(const std::string& name, const vttools::CheckReport& r, bool json) {
    for (const auto& f : r.findings)
        std::printf("%s: %s: %s\n", name.c_str(), f.error ? "error" : "warning", f.text.c_str());
    bool libraryFailed = false;
    if (r.libraryAsked) {
        const std::string code = "code " + std::to_string(r.libraryCode) + ", " +
                                 vttools::loadFailureText(r.libraryCode, r.libraryBuilt) +
                                 (r.runtimeSaid.empty() ? "" : "; the runtime says: " + r.runtimeSaid);
        if (r.libraryCode == 0 && r.libraryBuilt) {
            std::printf("%s: the library loads the business%s\n", name.c_str(),
                        r.frameRun && r.frameFindings.empty()
                            ? (" and runs it on a generated " + std::to_string(vttools::kFrameWidth) + "x" +
                               std::to_string(vttools::kFrameHeight) + " frame")
                                  .c_str()
                            : "");
        } else if (r.errors() > 0) {
            std::printf("%s: the library does not load the business either: %s\n", name.c_str(), code.c_str());
        } else {
            libraryFailed = true;
            std::printf("%s: error: the library does not load the business: %s\n", name.c_str(), code.c_str());
        }
        for (const auto& f : r.frameFindings)
            std::printf("%s: %s: %s\n", name.c_str(), f.error ? "error" : "warning", f.text.c_str());
    } else if (json) {
        std::printf("%s: the library reads binaries only: build %s.bin from the JSON (flatc --no-warnings -b) to let it "
                    "load the business\n",
                    name.c_str(), name.c_str());
    }
    const size_t errors = r.errors() + (libraryFailed ? 1 : 0), warnings = r.warnings();
    std::printf("%s: %zu error%s, %zu warning%s\n", name.c_str(), errors, errors == 1 ? "" : "s", warnings,
                warnings == 1 ? "" : "s");
    return errors ? 1 : 0;
}

// A JSON text beside the binary that says something else: edited, and the
// binary not rebuilt. The library reads only the binary.
void staleJson(const std::string& binaryPath, const std::string& binary, vttools::CheckReport& report) {
    const std::string jsonPath = binaryPath.substr(0, binaryPath.size() - 4) + ".json";
    if (!endsWith(binaryPath, ".bin") || !isFile(jsonPath)) return;
    std::string text, fromJson, a, b, error;
    if (!vttools::readFileBounded(jsonPath, vttools::FileKind::Configuration, text, error)) return;
    const std::string rebuild = "rebuild the binary (flatc --no-warnings -b -o " + dirName(binaryPath) +
                                " schema/VantrelConf.fbs " + jsonPath + ")";
    if (!vttools::configJsonToBinary(text, fromJson, error)) {
        report.findings.insert(report.findings.begin(),
                               {false, jsonPath + " beside the binary is not a configuration (" + error +
                                           "): the library reads the binary; fix the JSON and " + rebuild});
        return;
    }
    if (vttools::configBinaryToJson(fromJson, a, error) && vttools::configBinaryToJson(binary, b, error) && a != b)
        report.findings.insert(report.findings.begin(),
                               {false, jsonPath + " differs from the binary beside it: the library reads the binary, "
                                                  "so the JSON's edits are not in effect and this check is of the "
                                                  "binary; " + rebuild});
}

int check(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) {
        usage(stderr);
        return 2;
    }
    std::string path, dir, name;
    if (args.size() == 2) {
        dir = args[0];
        name = args[1];
        path = dir + "/" + name + ".bin";
        if (!isFile(path) && isFile(dir + "/" + name + "/" + name + ".bin")) {
            dir += "/" + name;
            path = dir + "/" + name + ".bin";
        }
    } else {
        path = args[0];
        dir = dirName(path);
        name = stem(path);
    }
    std::string bytes;
    if (!readConfig(path, bytes)) return 2;
    const bool json = endsWith(path, ".json");
    if (json) {
        std::string binary, error;
        if (!vttools::configJsonToBinary(bytes, binary, error)) {
            std::printf("%s: error: the JSON text is not a configuration: %s\n", name.c_str(), error.c_str());
            std::printf("%s: 1 error, 0 warnings\n", name.c_str());
            return 1;
        }
        bytes.swap(binary);
    }
    vttools::CheckReport report = vttools::checkConfig(bytes, dir, name, !json);
    if (!json) staleJson(path, bytes, report);
    return printReport(name, report, json);
}

int dump(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        usage(stderr);
        return 2;
    }
    std::string bytes, json, error;
    if (!readConfig(args[0], bytes)) return 2;
    if (!vttools::configBinaryToJson(bytes, json, error)) {
        std::fprintf(stderr, "vantrel-config: %s: %s\n", args[0].c_str(), error.c_str());
        return 1;
    }
    std::fwrite(json.data(), 1, json.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// The labels of a comma-separated list; false when one of them is empty.
bool splitList(const std::string& text, std::vector<std::string>& out) {
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item.empty()) return false;
        out.push_back(item);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// The text as one word for a POSIX shell: as it is when it holds only safe
// characters, otherwise in single quotes.
std::string shellWord(const std::string& text) {
    if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                "_-./+,:=@%") == std::string::npos)
        return text;
    std::string out = "'";
    for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

int makeNew(const std::vector<std::string>& args) {
    vttools::NewBusiness b;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--bgr") {
            b.colorSpace = "BGR";
            continue;
        }
        if (a == "--force") {
            b.force = true;
            continue;
        }
        if (a == "--") {
            std::fprintf(stderr, "vantrel-config: new takes no file names besides its options\n");
            return 2;
        }
        if (a == "--caffe-bundle") {
            if (i + 2 >= args.size()) {
                std::fprintf(stderr, "vantrel-config: --caffe-bundle needs PROTOTXT and CAFFEMODEL\n");
                return 2;
            }
            b.model = args[++i];
            b.caffeWeights = args[++i];
            continue;
        }
        if (i + 1 >= args.size()) {
            std::fprintf(stderr, "vantrel-config: %s needs a value\n", a.c_str());
            return 2;
        }
        const std::string& v = args[++i];
        char* end = nullptr;
        if (a == "--model") b.model = v;
        else if (a == "--name") b.name = v;
        else if (a == "--out") b.outDir = v;
        else if (a == "--labels") b.labels = v;
        else if (a == "--spam") {
            if (!splitList(v, b.spam)) {
                std::fprintf(stderr, "vantrel-config: --spam needs labels separated by commas, without an empty one; "
                                     "got '%s'\n", v.c_str());
                return 2;
            }
        } else if (a == "--action") b.action = v;
        else if (a == "--tech") b.tech = v;
        else if (a == "--min-score") {
            b.minScore = std::strtod(v.c_str(), &end);
            if (end == v.c_str() || *end || !(b.minScore >= 0 && b.minScore <= 1)) {
                std::fprintf(stderr, "vantrel-config: --min-score needs a number from 0 to 1, got '%s'\n", v.c_str());
                return 2;
            }
        } else if (a == "--input-size") {
            char* mid = nullptr;
            const long w = std::strtol(v.c_str(), &mid, 10);
            const long h = mid && *mid == 'x' ? std::strtol(mid + 1, &end, 10) : 0;
            if (!mid || *mid != 'x' || !end || *end || w < 1 || h < 1 || w > 16384 || h > 16384) {
                std::fprintf(stderr, "vantrel-config: --input-size needs WIDTHxHEIGHT, each 1 to 16384, got '%s'\n",
                             v.c_str());
                return 2;
            }
            b.inputWidth = (int)w;
            b.inputHeight = (int)h;
        } else if (a == "--norm") {
            b.normType = (int)std::strtol(v.c_str(), &end, 10);
            if (end == v.c_str() || *end || b.normType < 0 || b.normType > 2) {
                std::fprintf(stderr, "vantrel-config: --norm needs 0, 1 or 2, got '%s'\n", v.c_str());
                return 2;
            }
        } else {
            std::fprintf(stderr, "vantrel-config: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (b.model.empty() || b.name.empty() || b.outDir.empty()) {
        std::fprintf(stderr, "vantrel-config: new needs --model (or --caffe-bundle), --name and --out\n");
        usage(stderr);
        return 2;
    }
    // Nothing is written over an input, nor over an existing business
    // unless asked.
    const std::string base = b.outDir + "/" + b.name;
    const std::vector<vttools::NamedPath> outputs = {
        {base + ".model", "the model output"}, {base + ".json", "the JSON output"}, {base + ".bin", "the binary output"}};
    std::vector<vttools::NamedPath> inputs = {{b.model, "the model"}};
    if (!b.caffeWeights.empty()) inputs.emplace_back(b.caffeWeights, "the Caffe weights");
    if (!b.labels.empty()) inputs.emplace_back(b.labels, "the labels file");
    const std::string conflict = vttools::outputConflict(inputs, outputs);
    if (!conflict.empty()) {
        std::fprintf(stderr, "vantrel-config: %s; nothing was written\n", conflict.c_str());
        return 2;
    }
    if (!b.force)
        for (const auto& o : outputs)
            if (vttools::pathExists(o.first)) {
                std::fprintf(stderr,
                             "vantrel-config: %s exists: the business %s is there already (--force replaces it and "
                             "enciphers the model with a new key)\n",
                             o.first.c_str(), b.name.c_str());
                return 2;
            }
    std::vector<std::string> notes;
    std::string error;
    if (!vttools::makeBusiness(b, notes, error)) {
        std::fprintf(stderr, "vantrel-config: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s: wrote %s.json, %s.bin and the enciphered model %s.model\n", b.name.c_str(), base.c_str(),
                base.c_str(), base.c_str());
    for (const auto& n : notes) std::printf("%s: note: %s\n", b.name.c_str(), n.c_str());
    std::string bytes;
    if (!readConfig(base + ".bin", bytes)) return 1;
    int rc = printReport(b.name, vttools::checkConfig(bytes, b.outDir, b.name, true), false);
    if (rc == 0)
        std::printf("%s: run it: vantrel-run --config-dir %s --business %s%s IMAGE...\n", b.name.c_str(),
                    shellWord(b.outDir).c_str(), shellWord(b.name).c_str(), b.spam.empty() ? "" : " --spam");
    return rc;
}

// The operands of check and dump: "--" ends the options (they have none).
std::vector<std::string> operands(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") {
            out.insert(out.end(), args.begin() + (long)i + 1, args.end());
            break;
        }
        out.push_back(args[i]);
    }
    return out;
}

int configTool(int argc, char** argv) {
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    const std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "-h" || command == "--help") {
        usage(stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("vantrel-config %s\n", Vantrel::kVantrelVersion);
        return 0;
    }
    if (command == "new") return makeNew(args);
    if (command == "check") return check(operands(args));
    if (command == "dump") return dump(operands(args));
    std::fprintf(stderr, "vantrel-config: unknown command %s\n", command.c_str());
    usage(stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    return vttools::guardedMain("vantrel-config", 1, [&] { return configTool(argc, argv); });
}
