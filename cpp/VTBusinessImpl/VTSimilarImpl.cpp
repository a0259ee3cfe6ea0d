#include "VTBusinessImpl/VTSimilarImpl.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "VTUtils/VTCommon.h"
#include "VTUtils/VTFilter.h"
#include "VTUtils/VTImageProc.h"
#include "VTUtils/VTLog.h"

namespace Vantrel {

namespace {

// Differing bits of two 32-byte fingerprints, 64 bits at a time.
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target_clones("popcnt", "default")))
#endif
int distance32(const unsigned char* a, const unsigned char* b) {
    int d = 0;
    for (int w = 0; w < 4; ++w) {
        uint64_t x, y;
        std::memcpy(&x, a + 8 * w, 8);
        std::memcpy(&y, b + 8 * w, 8);
        d += __builtin_popcountll(x ^ y);
    }
    return d;
}

}  // namespace

VTSimilarImpl::VTSimilarImpl(const std::string& name, const VTConfigManager& manager) { init(name, manager); }

VTSimilarImpl::VTSimilarImpl(const std::string& configDir, const std::string& name) {
    VTConfigManager manager(configDir, name);
    init(name, manager);
}

void VTSimilarImpl::init(const std::string& name, const VTConfigManager& manager) {
    std::lock_guard<std::mutex> lock(mutex_);
    int code = manager.updateContext(0, ctx_);
    if (code != 0) {
        ctx_.setErrorCode(code);
        VT_LOGE("Config analysis failed, read context error!!\n");
        return;
    }
    const VTensor& blocks = ctx_.getPostpConfig().database.features;
    if (blocks.size() == 0) {
        VT_LOGE("Load Similar's blk file error. \n");
        ctx_.setErrorCode(-2);
        return;
    }
    // Rows are fingerprints: any other width or element type cannot be compared.
    if (blocks.width() != kFingerprintBytes || blocks.type() != VT_Uint8) {
        VT_LOGE("Similar's blk rows must be %d bytes, got %d elements of %s. \n", kFingerprintBytes, blocks.width(),
                EnumNameVDataType(blocks.type()));
        ctx_.setErrorCode(-2);
        return;
    }
    chain_.addProcessors(ctx_.getPostpConfig().chain);
    if (!additionalInfo_) additionalInfo_ = std::make_shared<AdditionalInfo>();
    additionalInfo_->business = name;
    additionalInfo_->selfEncode();
    ctx_.setErrorCode(0);
}

int VTSimilarImpl::getHammingDistance(unsigned char a, unsigned char b) {
    unsigned v = (unsigned)(a ^ b);
    int n = 0;
    while (v) {
        v &= v - 1;
        ++n;
    }
    return n;
}

int similarFingerprint(const VTMat& image, unsigned char* out) {
    if (image.empty()) {
        VT_LOGE("Get fp failed: input image empty. \n");
        return -12;
    }
    VTMat gray;
    if (rgb2Gray(image, gray) < 0) {
        VT_LOGE("Get fp failed: cvt image from rgb to gray error. \n");
        return -15;
    }
    if (meanfilter(gray, 7) < 0) {
        VT_LOGE("Get fp failed: meanfilter error. \n");
        return -15;
    }
    VTMat small;
    if (resize(gray, small, "phash") < 0) {
        VT_LOGE("Get fp failed: phash resize error. \n");
        return -15;
    }
    std::vector<double> c = dctTrans(small, 64, 16);
    if (c.size() != 256) {
        VT_LOGE("Get fp failed: DCT transformation error. \n");
        return -15;
    }
    std::vector<double> sorted(c);
    std::nth_element(sorted.begin(), sorted.begin() + 128, sorted.end());
    const double upper = sorted[128];
    const double lower = *std::max_element(sorted.begin(), sorted.begin() + 128);
    const double median = (lower + upper) / 2;
    for (int j = 0; j < VTSimilarImpl::kFingerprintBytes; ++j) {
        unsigned byte = 0;
        for (int k = 0; k < 8; ++k) byte = (byte << 1) | (c[8 * j + k] > median ? 1u : 0u);
        out[j] = (unsigned char)byte;
    }
    return 0;
}

int VTSimilarImpl::getFingerprint(const VTMat& image, unsigned char* out) { return similarFingerprint(image, out); }

int VTSimilarImpl::getFingerprint(const VTMat& image, VTensor& fingerprint) {
    unsigned char bytes[kFingerprintBytes];
    int rc = getFingerprint(image, bytes);
    if (rc != 0) return -15;
    fingerprint.create({kFingerprintBytes}, reinterpret_cast<char*>(bytes), VT_Uint8, true);
    return 0;
}

int VTSimilarImpl::searchBlockList(const unsigned char* rows, int count, const unsigned char* fp, float threshold,
                                   float& best) {
    const float n = 8.0f * kFingerprintBytes;
    best = 0.0f;
    for (int i = 0; i < count; ++i) {
        const int d = distance32(rows + (size_t)i * kFingerprintBytes, fp);
        const float x = (float)(1.0 - (double)((float)d / n));
        if (x >= threshold) {
            best = x;
            return i;
        }
        best = std::max(best, x);
    }
    return -1;
}

std::unique_ptr<VTResult> VTSimilarImpl::predict(const VTMat& image) {
    std::unique_ptr<VTResult> result(new VTResult("CV_Similar"));
    std::string label = "-1";
    float best = 0.0f;
    double elapsed = 0.0;
    if (ctx_.errorCode() != 0) {
        result->code = ctx_.errorCode();
        VT_LOGE("VTSimilarImpl init error.\n");
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        VTTimer timer(elapsed);
        VTensor fingerprint;
        int rc = getFingerprint(image, fingerprint);
        if (rc < 0) {
            VT_LOGE("Similar predict failed: get fp error.\n");
            result->code = rc;
        } else {
            const DatabaseConfig& db = ctx_.getPostpConfig().database;
            int row = searchBlockList(db.features.data<unsigned char>(), db.features.height(),
                                      fingerprint.data<unsigned char>(), db.threshold, best);
            if (row >= 0) {
                label = (size_t)row < db.labels.size() ? db.labels[(size_t)row] : std::to_string(row);
                if (!result->classify) result->classify = std::make_shared<ClassifyData>(label, best);
            }
            if (!result->outputs) result->outputs = std::make_shared<std::vector<VTensor>>();
            result->outputs->push_back(std::move(fingerprint));
            result->code = 0;
        }
    }
    result->classifies = std::make_shared<std::vector<ClassifyData>>(1, ClassifyData(label, best));
    result->time = elapsed;
    result->additionalInfo = additionalInfo_;
    for (const auto& link : chain_.getChain())
        if (link) link->process(ctx_, *result);
    return result;
}

bool __VTSimilarImpl_CV_Similar() { return BusinessFactory::addCreator(12, new VTSimilarImplCreator); }

}  // namespace Vantrel
