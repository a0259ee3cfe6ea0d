// Helpers shared by the face businesses: the five-point reference template of
// an aligned face, the image that receives a warped face, the model list of a
// business's additional information, the detector task every face business
// starts with, a run under the business's lock and status, and the per-face
// step of the recognition businesses.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VTBusinessImpl/VTBSAbstract.h"
#include "VTEngine/VTensor.h"
#include "VTFramework/VTResult.h"
#include "VTUtils/VTCommon.h"
#include "VTUtils/VTLog.h"
#include "VTUtils/VTMat.h"

namespace Vantrel {

// Reference positions (x, y) of the eyes, the nose tip and the mouth corners
// in a 112x112 aligned face, as ten floats; built once, read-only.
const std::vector<float>& faceTemplate();

// Gives `aligned` (when still empty) the height and width of the model input
// `input`, with the 8-bit type of its channel count (VT_MatNone for a count
// other than 1, 3 or 4), with storage. The recognition task's preprocessing
// turns it into the model's input type with its configured normalisation.
void prepareAlignedFace(const VTensor& input, VTMat& aligned);

class VTCVInference;
// Appends the task's model file name without its extension (the text before
// the last '.') and its model version.
void appendModelInfo(AdditionalInfo& info, const VTCVInference& task);

// The first step of a face business's initialisation: model task 0 (the
// detector) created and loaded, and named in the additional information
// (created when absent). False after the log line "Load detect model
// error!!" with the load code in the status.
bool loadDetectTask(const VTConfigManager& manager, std::unique_ptr<VTCVInference>& detect,
                    std::shared_ptr<AdditionalInfo>& info, VTClinic& clinic);

// The last step: the business's name in the additional information, which
// encodes itself once, and a healthy status.
void finishInit(const std::string& name, AdditionalInfo& info, VTClinic& clinic);

// One run of a business: a result of the business's kind; under the
// business's lock, an unhealthy business answers with its status (after the
// log line `initError`), a healthy one runs `body` on the result, timed. The
// result carries the time and the additional information.
template <typename Body>
std::unique_ptr<VTResult> runUnderStatus(conf_::BusinessFactorySign sign, std::mutex& mutex, const VTClinic& clinic,
                                         const char* initError, const std::shared_ptr<AdditionalInfo>& info,
                                         Body body) {
    std::unique_ptr<VTResult> result(new VTResult(businessKind(sign)));
    double elapsed = 0.0;
    {
        // The status is read under the lock: a run on another thread may
        // change it.
        std::lock_guard<std::mutex> lock(mutex);
        if (!clinic.isHealth()) {
            VT_LOGE("%s", initError);
            result->code = clinic.statusCode();
        } else {
            VTTimer timer(elapsed);
            body(*result);
        }
    }
    result->time = elapsed;
    result->additionalInfo = info;
    return result;
}

// The per-face step of the face recognition businesses, for the faces of one
// frame, in detection order: a face's landmarks onto the reference template,
// the frame warped into the aligned face (sized to the recognition input on
// first use), and the recognition run, whose chain appends the face's
// identity and embedding to the result.
//
// The result's identities and embeddings (and, with `landmarkEntries`, its
// landmark entries) stay parallel to the detections, which the face
// aggregation and the face items pair by index: a face that is skipped or not
// recognised gets the identity ("-1", 0), an empty embedding (and an empty
// landmark entry where it has none) in its own place.
class VTFaceSteps {
public:
    VTFaceSteps(const VTMat& image, VTResult& result, VTCVInference& recog, VTMat& aligned, VTClinic& clinic,
                bool landmarkEntries)
        : image_(image), result_(result), recog_(recog), aligned_(aligned), clinic_(clinic),
          landmarkEntries_(landmarkEntries), firstFailure_(result.code) {}

    // The next face: `marks` are its landmarks (null when none were found),
    // which `toFrame` maps to frame pixels in place. False when the run stops
    // at this face: landmarks other than ten values (-4) or a recognition
    // model without inputs (-5), both kept in the status, or the frame marked
    // as spam.
    bool recognise(std::vector<float>* marks, const std::function<void(std::vector<float>&)>& toFrame);
    // The next face has nothing to recognise it from: unknown, in its place.
    void skip();
    // A model task has just run on this frame's result (landmarks).
    void ran();
    // The frame's code: that of the failure that stopped the run, else 0
    // when every task run of the frame succeeded, else the first failure's.
    int code() const { return stopCode_ != 0 ? stopCode_ : firstFailure_; }

private:
    bool stop(int code);
    // The face just handled has an identity and an embedding (and a
    // landmark entry) at its index: what it lacks is added as unknown.
    void keepPlace();

    const VTMat& image_;
    VTResult& result_;
    VTCVInference& recog_;
    VTMat& aligned_;
    VTClinic& clinic_;
    const bool landmarkEntries_;
    size_t face_ = 0;  // faces handled so far
    int firstFailure_;
    int stopCode_ = 0;
};

}  // namespace Vantrel
