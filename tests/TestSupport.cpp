#include "TestSupport.h"

#include <android/log.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vttest {

LogCapture::LogCapture() { vantrel_android_log_set_sink(&LogCapture::sink, this); }
LogCapture::~LogCapture() { vantrel_android_log_set_sink(nullptr, nullptr); }

void LogCapture::sink(int, const char*, const char* text, void* user) {
    static_cast<LogCapture*>(user)->lines_.emplace_back(text);
}

int LogCapture::count(const std::string& part) const {
    int n = 0;
    for (const auto& l : lines_)
        if (l.find(part) != std::string::npos) ++n;
    return n;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX").string();
    char* p = mkdtemp(&tmpl[0]);
    path_ = p ? p : "";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string classifierBusinessJson(const std::string& name, const std::string& modelName, const std::string& md5,
                                   const std::string& secret, long long size, int engine, const std::string& shape) {
    return "{\"business\":\"" + name + "\",\"modelTasks\":[{\"engine\":" + std::to_string(engine) +
           ",\"tech\":\"Classification\",\"model_name\":\"" + modelName + "\",\"model_version\":\"1\",\"md5\":\"" +
           md5 + "\",\"secret\":\"" + secret + "\",\"size\":" + std::to_string(size) +
           ",\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":" + shape +
           ",\"transform\":{\"normType\":2}},\"postprocess\":{\"chain\":[\"VTPostClassify\",\"VTPostAggInfo\"]}}]}";
}

std::string configFromJson(const std::string& json) {
    TempDir dir;
    std::string jsonPath = dir.file("conf.json");
    writeFile(jsonPath, json);
    std::string cmd = std::string("\"") + VANTREL_FLATC + "\" -b -o \"" + dir.path() + "\" \"" + VANTREL_SCHEMA_FILE +
                      "\" \"" + jsonPath + "\" 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int rc = pclose(p);
    if (rc != 0) {
        std::fprintf(stderr, "flatc failed: %s\n", out.c_str());
        return "";
    }
    return readFile(dir.file("conf.bin"));
}

std::string sharedModel(const std::string& relative) { return std::string(VANTREL_SHARED_MODELS) + "/" + relative; }

bool haveSharedModels() { return std::filesystem::exists(sharedModel("README.md")); }

}  // namespace vttest

#include <rapidjson/document.h>

namespace vttest {
bool isValidJson(const std::string& text) {
    rapidjson::Document d;
    // Invalid UTF-8 is a parse error too.
    d.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
    return !d.HasParseError();
}
}  // namespace vttest

#include <gtest/gtest.h>

namespace vttest {
std::string stdoutOf(const std::function<void()>& fn) {
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}
}  // namespace vttest

#include <sys/wait.h>

namespace vttest {
ToolRun runTool(const std::string& tool, const std::string& args) {
    TempDir dir;
    std::string cmd = toolCommand(tool) + " " + args + " 2>" + quoted(dir.file("err"));
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {-1, "", ""};
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, readFile(dir.file("err"))};
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string emulatorFor(const std::string& tool) {
    // Programs of this build run under the cross build's emulator; the build
    // machine's own programs run as they are.
    const std::string emulator = VANTREL_TOOL_EMULATOR, build = VANTREL_BINARY_DIR;
    if (emulator.empty() || tool.compare(0, build.size(), build) != 0) return "";
    return emulator + " ";
}

std::string toolCommand(const std::string& tool) { return emulatorFor(tool) + quoted(tool); }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}
}  // namespace vttest
