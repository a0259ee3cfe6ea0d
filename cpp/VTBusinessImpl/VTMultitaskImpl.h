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

// How one business of the construction list came out: `built` when the
// registry returned a business (code is then its own status, 0 when ready),
// otherwise code is what its error member carries (a negative configuration
// code, or the sign that has no implementation).
struct BusinessStatus_t {
    std::string name;
    int code = 0;
    bool built = false;
};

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
    // Every business of the construction list, the built ones first (in list
    // order), then those that could not be built. Read it while no frame runs.
    std::vector<BusinessStatus_t> businessStatus() const;

private:
    std::vector<std::pair<std::string, std::shared_ptr<VTBSAbstract>>> businesses_;
    std::string failedJson_;
    std::vector<std::pair<std::string, int>> failed_;
    VTClinic clinic_;
    std::mutex taskMtx_;
};

}  // namespace Vantrel
