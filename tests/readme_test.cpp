// The README's walks, run as written: from a model file to a flagged frame
// and a picture of it, and the hand-written configuration example.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "TestSupport.h"

using vttest::quoted;
using vttest::runTool;
using vttest::ToolRun;

namespace {

// The first fenced block of `kind` after `heading`.
std::string block(const std::string& readme, const std::string& heading, const std::string& kind) {
    // Returns an empty string when either the heading or the fence is missing, so callers check
    // the text before they run it. With an empty `kind` the search is for three backticks directly
    // followed by a newline. A closing fence has that form too, so an untagged block must come
    // before any tagged one under its heading.
    size_t at = readme.find(heading);
    if (at == std::string::npos) return "";
    size_t start = readme.find("```" + kind + "\n", at);
    if (start == std::string::npos) return "";
    // Skips the three backticks, the kind and the newline: 4 + 4 = 8 characters for "json". The
    // newline before the closing fence stays in the result, so the last command is still a
    // complete line.
    start += 4 + kind.size();
    return readme.substr(start, readme.find("```", start) - start);
}

// A checkout-like layout in a temporary directory: repo/build/bin, repo/schema
// and ../shared/models as the README's commands name them.
struct Checkout {
    // Must stay declared before `repo`, whose initializer calls it; members are initialized in
    // declaration order.
    vttest::TempDir root;
    std::string repo = root.file("repo");
    Checkout() {
        namespace fs = std::filesystem;
        // Stops at build, because creating the link below fails if build/bin already exists.
        fs::create_directories(repo + "/build");
        fs::create_directories(root.file("shared"));
        const fs::path bin = fs::path(VANTREL_RUN_TOOL).parent_path();
        const std::string emulator = vttest::emulatorFor(VANTREL_RUN_TOOL);
        if (emulator.empty()) {
            fs::create_directory_symlink(bin, repo + "/build/bin");
        } else {
            // Cross builds: each tool through the emulator, under its own name.
            fs::create_directories(repo + "/build/bin");
            // The emulator text and the quoted path are joined without a space, so one of the two
            // helpers has to supply it. "$@" passes arguments holding spaces on unsplit.
            for (const auto& e : fs::directory_iterator(bin)) {
                const std::string wrapper = repo + "/build/bin/" + e.path().filename().string();
                vttest::writeFile(wrapper, "#!/bin/sh\nexec " + emulator + quoted(e.path().string()) + " \"$@\"\n");
                fs::permissions(wrapper, fs::perms::owner_all, fs::perm_options::add);
            }
        }
        fs::create_directory_symlink(std::string(VANTREL_SOURCE_DIR) + "/schema", repo + "/schema");
        // Made absolute because a relative link target would be resolved from the link's own
        // directory, not from the directory the test runs in.
        fs::create_directory_symlink(fs::absolute(VANTREL_SHARED_MODELS), root.file("shared/models"));
    }
    // Runs the script from the repo directory, with flatc's directory first in PATH. `set -e` ends
    // it at the first failing command, so the status covers every plain command and not just the
    // last. Files persist between calls on one Checkout.
    ToolRun shell(const std::string& script) const {
        const std::string flatcDir = std::filesystem::path(VANTREL_FLATC).parent_path().string();
        vttest::writeFile(root.file("script.sh"), "set -e\ncd '" + repo + "'\nPATH='" + flatcDir + "':$PATH\n" + script);
        return runTool("/bin/sh", quoted(root.file("script.sh")));
    }
};

}  // namespace

TEST(Readme, FromAModelFileToAFlaggedFrameAndItsPicture) {
    if (!vttest::haveSharedModels()) GTEST_SKIP() << "shared model set missing";
    const std::string readme = vttest::readFile(std::string(VANTREL_SOURCE_DIR) + "/README.md");
    const std::string walk = block(readme, "## From a model file to a flagged frame", "");
    // An empty block would run as an empty script and exit with 0, so the extraction is checked
    // first.
    ASSERT_NE(walk.find("vantrel-config new"), std::string::npos) << walk;
    Checkout c;
    ToolRun r = c.shell(walk);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"spam_info\":{\"is_spam\":1,\"spam_label\":\"macaw\",\"action\":\"Block\"}"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{\"image\":\"../shared/models/images/parrot.jpg\",\"spam\":true}"), std::string::npos);
    EXPECT_NE(r.out.find("{\"image\":\"../shared/models/images/face.jpg\",\"spam\":false}"), std::string::npos);
    EXPECT_NE(r.out.find("parrots: 0 errors, 0 warnings"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(c.repo + "/pictures/parrot.png"));
    EXPECT_TRUE(std::filesystem::exists(c.repo + "/pictures/face.png"));
}

TEST(Readme, TheConfigurationExampleWorksAsWritten) {
    if (!vttest::haveSharedModels()) GTEST_SKIP() << "shared model set missing";
    const std::string readme = vttest::readFile(std::string(VANTREL_SOURCE_DIR) + "/README.md");
    std::string json = block(readme, "## Configuration files", "json");
    ASSERT_NE(json.find("\"spam_labels\""), std::string::npos);
    // The commands after the sentence that says to replace the three members.
    std::string commands = block(readme, "are the members `vantrel-pack` prints", "");
    ASSERT_NE(commands.find("vantrel-pack"), std::string::npos);
    // Splits the block after the line that runs vantrel-pack, since the configuration can only be
    // completed with what that line prints.
    const size_t pack = commands.find("build/bin/vantrel-pack");
    const size_t packEnd = commands.find('\n', pack);
    Checkout c;
    // Pack first, then put the printed members in place of the example's.
    ToolRun packed = c.shell(commands.substr(0, packEnd + 1));
    ASSERT_EQ(packed.status, 0) << packed.err;
    std::smatch m;
    // The match refers into `packed.out`, which therefore has to outlive `m`.
    ASSERT_TRUE(std::regex_search(packed.out, m, std::regex("(\"md5\": \"[0-9a-f]{32}\",\n\"secret\": \"[^\"]+\",\n"
                                                            "\"size\": [0-9]+)")));
    // Matches the example's three members whatever their values and indentation. The match ends at
    // the digits of the size, so a comma after them is kept. If nothing matches, the text comes
    // back unchanged.
    json = std::regex_replace(json, std::regex("\"md5\": [^\n]*\n *\"secret\": [^\n]*\n *\"size\": [0-9]+"),
                              m[1].str());
    vttest::writeFile(c.repo + "/classifier.json", json);
    // Uses the same Checkout, so the files left by the first half and classifier.json are in
    // place.
    ToolRun r = c.shell(commands.substr(packEnd + 1));
    ASSERT_EQ(r.status, 0) << json << r.out << r.err;
    EXPECT_NE(r.out.find("classifier: 0 errors, 0 warnings"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{\"image\":\"../shared/models/images/parrot.jpg\",\"spam\":true}"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;  // flatc --no-warnings
}
