// The files a business is made of, as the library finds them.
#pragma once

#include <string>
#include <vector>

#include "VTFiles.h"

namespace vttools {

// The configuration file of each business (DIR/NAME.bin, else
// DIR/NAME/NAME.bin) and the model files its tasks name, with those of its
// sub-businesses, each with what it is. Files that are not there or do not
// verify are left out: the library refuses them on its own.
std::vector<NamedPath> businessFiles(const std::string& configDir, const std::vector<std::string>& names);

}  // namespace vttools
