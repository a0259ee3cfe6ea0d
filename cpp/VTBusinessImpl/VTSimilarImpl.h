// VTSimilarImpl: near-duplicate detection against a configured block list of
// 256-bit perceptual fingerprints (gray, 7x7 box filter, 64x64 resize, 16x16
// DCT coefficients against their median). No model runs.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "VTBusinessImpl/VTBSAbstract.h"
#include "VTFramework/VTPostProcessor.h"

namespace Vantrel {

class VTSimilarImpl : public VTBSAbstract {
public:
    static constexpr int kFingerprintBytes = 32;

    VTSimilarImpl(const std::string& name, const VTConfigManager& manager);
    VTSimilarImpl(const std::string& configDir, const std::string& name);
    void init(const std::string& name, const VTConfigManager& manager);
    std::unique_ptr<VTResult> predict(const VTMat& image) override;
    int statusCode() const override { return ctx_.errorCode(); }

    // 0, or -15 when a step of the fingerprint fails.
    int getFingerprint(const VTMat& image, VTensor& fingerprint);
    // Into a caller's 32 bytes: 0, -12 for an empty image, -15 otherwise.
    int getFingerprint(const VTMat& image, unsigned char* out);
    int getHammingDistance(unsigned char a, unsigned char b);

    // Index of the first row of `rows` x 32 bytes whose similarity to `fp`
    // reaches `threshold`, or -1; `best` receives that similarity, or the best
    // one seen when no row qualifies.
    static int searchBlockList(const unsigned char* rows, int count, const unsigned char* fp, float threshold,
                               float& best);

private:
    std::shared_ptr<AdditionalInfo> additionalInfo_;
    VTPostChain chain_;
    VTContext ctx_;
    std::mutex mutex_;
};

class VTSimilarImplCreator : public BusinessFactory::Creator {
public:
    VTBSAbstract* onCreate(const std::string& name, const VTConfigManager& manager) const override {
        return new VTSimilarImpl(name, manager);
    }
};

bool __VTSimilarImpl_CV_Similar();

// The 32-byte fingerprint of an image without a business (tools use it):
// 0, -12 for an empty image, -15 when a step fails.
int similarFingerprint(const VTMat& image, unsigned char* out);

}  // namespace Vantrel
