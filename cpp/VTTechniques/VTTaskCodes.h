// Error codes of a model task (held in its context; 0 is ready). Codes of
// the configuration and of the engines pass through unchanged. A new task
// code is added here.
#pragma once

namespace Vantrel {

// Constructed, not yet loaded.
constexpr int kTaskNotLoaded = 1;
// Business name, configuration directory or model name empty.
constexpr int kTaskSettingsEmpty = -2;
// The first input tensor cannot be seen as an image; output count or type
// not fitting the technique.
constexpr int kTaskInputNotImage = -3;
constexpr int kTaskOutputsMismatch = -3;
// Labels or feature length not fitting the model.
constexpr int kTaskDataMismatch = -4;
// No engine.
constexpr int kTaskNoEngine = -5;
// Model digest or deciphering failed, or a configured size beyond the file.
constexpr int kTaskDecryptFailed = -6;

}  // namespace Vantrel
