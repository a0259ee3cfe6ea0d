// Error codes of the configuration manager. A new code is added here.
#pragma once

namespace Vantrel {

// Configuration file missing or unreadable.
constexpr int kConfigUnreadable = -1;
// Configuration fails verification, no task with the ordinal, preprocessing
// section rejected, sub-business list missing.
constexpr int kConfigRejected = -2;
// Configuration file identifier wrong.
constexpr int kConfigIdentifier = -8;

}  // namespace Vantrel
