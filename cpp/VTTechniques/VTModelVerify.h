// Load-time checks of a model's outputs against the task's technique and its
// post-processing data, selected by the technique's name text.
#pragma once

#include <string>

#include "VTConfigManager/VTContext.h"

namespace Vantrel {

using VerifyFunc = int (*)(VTContext&);

// The check of a technique name, or null when it has none.
VerifyFunc verifyFuncMap(const std::string& techniqueName);

int verifyClassify(VTContext& ctx);
int verifyDetect(VTContext& ctx);
int verifyDKUnion(VTContext& ctx);
int verifyFeature(VTContext& ctx);

}  // namespace Vantrel
