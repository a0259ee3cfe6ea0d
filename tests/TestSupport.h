// Helpers shared by the tests: captured log lines, temporary directories and
// configuration binaries built from JSON with flatc.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vttest {

// Captures the Android-log lines written while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    const std::vector<std::string>& lines() const { return lines_; }
    // Number of captured lines containing `part`.
    int count(const std::string& part) const;
    bool contains(const std::string& part) const { return count(part) > 0; }
    void clear() { lines_.clear(); }

private:
    static void sink(int prio, const char* tag, const char* text, void* user);
    std::vector<std::string> lines_;
};

// A fresh directory removed (with its content) at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// Turns a configuration JSON text into its binary with flatc; returns the
// binary bytes (empty on failure).
std::string configFromJson(const std::string& json);

// The configuration JSON of a one-model classification business (cvConfig
// preprocessing with normalisation preset 2, VTPostClassify and VTPostAggInfo)
// whose model is `modelName` with the given digest, secret and size.
std::string classifierBusinessJson(const std::string& name, const std::string& modelName, const std::string& md5,
                                   const std::string& secret, long long size, int engine, const std::string& shape);

// Path inside the shared model set, and whether it is present.
std::string sharedModel(const std::string& relative);
bool haveSharedModels();

}  // namespace vttest

namespace vttest {
// Whether the text parses as one JSON value (RapidJSON, strict).
bool isValidJson(const std::string& text);
// What fn prints to standard output (the toolkit prints its messages there).
std::string stdoutOf(const std::function<void()>& fn);
}  // namespace vttest

namespace vttest {
// One run of a command-line tool: exit status (-1 when it did not exit
// normally), standard output and standard error.
struct ToolRun {
    int status;
    std::string out, err;
};
// Runs `tool` with `args` (already quoted for the shell).
ToolRun runTool(const std::string& tool, const std::string& args);
// The text in double quotes for the shell.
std::string quoted(const std::string& s);
// A program of this build as a shell command: quoted, and after the emulator
// in cross builds (emulatorFor gives that prefix alone, or nothing).
std::string toolCommand(const std::string& tool);
std::string emulatorFor(const std::string& tool);
// The lines of a text, without their line feeds.
std::vector<std::string> lines(const std::string& text);
}  // namespace vttest
