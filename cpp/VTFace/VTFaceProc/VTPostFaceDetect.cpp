/*
 * Passes a successful result with at least four outputs to the decoder for its output count, and
 * otherwise only logs the error code.
 */
#include "VTFace/VTFaceProc/VTPostFaceDetect.h"

#include "VTTechniques/VTPost/VTPostDetect.h"
#include "VTUtils/VTLog.h"

namespace Vantrel {

void VTPostFaceDetect::process(const VTContext& ctx, VTResult& result) {
    if (result.code == 0 && result.outputs && result.outputs->size() > 3) {
        // Any count above four takes the five-output path.
        if (result.outputs->size() == 4)
            process4Outputs(ctx, result);
        else
            process5Outputs(ctx, result);
        return;
    }
    VT_LOGE("Detect result error! no output tensors! ErrorCode = %d\n", result.code);
}

VT_POSTPROCESSOR_CREATOR(VTPostFaceDetect)

}  // namespace Vantrel
