// VTMultitaskImpl: the object behind one Java handle. Owns its businesses,
// runs them in order on a frame, merges their aggregated information into one
// JSON text and answers whether a frame is spam.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "VTBusinessImpl/VTBSAbstract.h"
#include "VTFramework/VTResult.h"
#include "VTUtils/VTCommon.h"
#include "VTUtils/VTMat.h"

namespace Vantrel {

struct MultitaskResult_t {
    std::vector<std::pair<std::string, std::unique_ptr<VTResult>>> results;
    double time = 0.0;
};

class VTMultitaskImpl {
public:
    VTMultitaskImpl(const std::string& configDir, const std::vector<std::string>& businessNames);
    explicit VTMultitaskImpl(const std::vector<std::pair<std::string, std::string>>& businesses);

    void init(const std::string& configDir, const std::vector<std::string>& businessNames);
    void init(const std::vector<std::pair<std::string, std::string>>& businesses);

    MultitaskResult_t run(const VTMat& image);
    std::string predict(const VTMat& image, unsigned flags);
    std::string encodeMultiTaskResult(const MultitaskResult_t& result, AggInfo& agg, unsigned flags);
    bool isSpam(const VTMat& image);

    // Status of construction: 0 built, -5 empty list.
    int statusCode() const { return clinic_.statusCode(); }

private:
    std::vector<std::pair<std::string, std::shared_ptr<VTBSAbstract>>> businesses_;
    std::string failedJson_;
    VTClinic clinic_;
    std::mutex taskMtx_;
};

}  // namespace Vantrel
