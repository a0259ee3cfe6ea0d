// Offline checks of a business configuration and its model files, each
// problem explained in a sentence.
#pragma once

#include <string>
#include <vector>

namespace vttools {

struct Finding {
    bool error;  // the business will not work as configured; otherwise a warning
    std::string text;
};

struct CheckReport {
    std::vector<Finding> findings;
    // The library's own verdict, when it was asked: the business's load code
    // (0 loaded), whether it was built at all, and what the inference
    // runtime said when it refused a model.
    bool libraryAsked = false;
    int libraryCode = 0;
    bool libraryBuilt = false;
    std::string runtimeSaid;
    // The run of a generated frame, when the business loaded and nothing
    // else was wrong: whether it ran, and what it showed.
    bool frameRun = false;
    std::vector<Finding> frameFindings;
    size_t errors() const;
    size_t warnings() const;
};

// The frame a loaded business is run on: kFrameWidth x kFrameHeight RGB, a
// gradient in every channel.
constexpr int kFrameWidth = 640, kFrameHeight = 480;

// Checks the configuration `binary` of business `name` whose model files lie
// in `dir`. With `askLibrary` the library then builds the business from
// dir/name.bin (or dir/name/name.bin) as a multitask object would, and its
// load code completes the report; a business that loads and has no error is
// run on the generated frame, and a code other than 0 or an error the
// library logs becomes a finding.
CheckReport checkConfig(const std::string& binary, const std::string& dir, const std::string& name, bool askLibrary);

// The named-integer keys the library reads (collected from its sources).
const std::vector<std::string>& knownIntegerKeys();

// The action names of spam classes, in level order.
const std::vector<std::string>& actionNames();

}  // namespace vttools
