/*
 * Joins the parallel lists of a result into one record per identified face, pairing entries by
 * detection index. The finished record is attached at the end, and its presence makes later calls
 * leave it alone.
 */
#include "VTFace/VTFaceProc/VTPostAggFaceInfo.h"

namespace Vantrel {

VTPostAggFaceInfo* VTPostAggFaceInfo::getInstance() {
    static VTPostAggFaceInfo instance;
    return &instance;
}

void VTPostAggFaceInfo::process(const VTContext&, VTResult& result) {
    if (!result.aggInfo) result.aggInfo = std::make_shared<AggInfo>();
    if (!result.detects || result.detects->empty() || result.aggInfo->faceInfo) return;
    std::unique_ptr<faces_info_t> info(new faces_info_t);
    const auto& dets = *result.detects;
    for (size_t i = 0; i < dets.size(); ++i) {
        FaceData face;
        face.det = dets[i];
        // The lists may be shorter than the detections; a face beyond the end of classifies has no
        // identity and is skipped below.
        if (result.classifies && i < result.classifies->size()) {
            face.faceId = (*result.classifies)[i].label;
            face.faceScore = (*result.classifies)[i].score;
        }
        if (face.faceId.empty() || face.faceId == "-1") continue;
        if (result.kpts && i < result.kpts->size()) face.landmarks = (*result.kpts)[i];
        if (result.features && i < result.features->size()) face.emb = (*result.features)[i].clone();
        info->faces.push_back(std::move(face));
    }
    // Counts detections, not kept faces: three boxes with one "-1" give faceCount 3 and two faces.
    info->faceCount = (int)dets.size();
    result.aggInfo->faceInfo = std::move(info);
}

VT_POSTPROCESSOR_CREATOR(VTPostAggFaceInfo)

}  // namespace Vantrel
