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
    // (0 loaded) and whether it was built at all.
    bool libraryAsked = false;
    int libraryCode = 0;
    bool libraryBuilt = false;
    size_t errors() const;
    size_t warnings() const;
};

// Checks the configuration `binary` of business `name` whose model files lie
// in `dir`. With `askLibrary` the library then builds the business from
// dir/name.bin (or dir/name/name.bin) as a multitask object would, and its
// load code completes the report.
CheckReport checkConfig(const std::string& binary, const std::string& dir, const std::string& name, bool askLibrary);

// The named-integer keys the library reads (collected from its sources).
const std::vector<std::string>& knownIntegerKeys();

// The action names of spam classes, in level order.
const std::vector<std::string>& actionNames();

}  // namespace vttools
