// Status and result codes of the multitask runner and the businesses. A new
// code is added here.
#pragma once

namespace Vantrel {

// Initial status of every business; also a secondary model whose lazy load failed.
constexpr int kBusinessNotReady = 1;
// A business missing at run time; a recogniser input shape or a similarity
// block list that cannot be used.
constexpr int kBusinessConfigError = -2;
// Business settings out of range (human pose settings below 1).
constexpr int kBusinessBadSettings = -3;
// A keypoint or landmark count that does not fit the model.
constexpr int kBusinessCountMismatch = -4;
// A multitask object built from an empty list or a null handle.
constexpr int kMultitaskEmpty = -5;
// A face recognition model without inputs.
constexpr int kBusinessNoModelInput = -5;
// An empty image where one is needed (fingerprints).
constexpr int kBusinessEmptyImage = -12;
// A frame that the business cannot use (QR frame too small or of extreme aspect ratio).
constexpr int kBusinessBadFrame = -14;
// A computation step failed (gray conversion, fingerprint).
constexpr int kBusinessStepFailed = -15;
// A task the business needs produced no item list, or an inconsistent one.
constexpr int kBusinessMissingItems = -16;
// The number of detections differs from "need_objects_num".
constexpr int kBusinessDetectionCount = -17;
// Three-model face business: no detection list.
constexpr int kBusinessNoDetections = -114;

}  // namespace Vantrel
