// Helpers shared by the face businesses: the five-point reference template of
// an aligned face, the image that receives a warped face, and the model list
// of a business's additional information.
#pragma once

#include <vector>

#include "VTEngine/VTensor.h"
#include "VTFramework/VTResult.h"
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

}  // namespace Vantrel
