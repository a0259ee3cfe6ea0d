/*
 * Compares a frame's 256-bit fingerprint with a block list and reports the first row that is
 * similar enough. init reads the list and its threshold into the context and accepts only rows of
 * 32 unsigned bytes, which the scan relies on. predict computes the fingerprint, searches the
 * list, stores label and similarity, then passes the result through the configured post-processing
 * chain. The context's error code is the business status: init sets it to 0 as its last step, and
 * predict does no matching while it is nonzero.
 */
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

// First row of `count` 32-byte rows within `threshold` of `fp`, the
// similarity written to `best`. Compiled twice below: once for the baseline
// instruction set and once with the hardware population count, chosen at run
// time (a plain function pointer: resolvers that run before the program
// starts break sanitizer runtimes).
inline __attribute__((always_inline)) int scanRows(const unsigned char* rows, int count, const unsigned char* fp,
                                                   float threshold, float& best) {
    // The similarity 1 - d/256 only depends on the distance d and falls as d
    // grows: the rows are scanned for distances, and the similarity is
    // computed once, with the same float and double steps, from the result.
    const float n = 8.0f * VTSimilarImpl::kFingerprintBytes;
    // The distance counts differing bits out of 256, so d = 64 gives 0.75 and d = 0 gives 1.
    auto similarity = [n](int d) { return (float)(1.0 - (double)((float)d / n)); };
    // With a threshold of 0.9 the limit is 25, as 1 - 25/256 is about 0.902 and 26 gives about
    // 0.898. A threshold above 1 leaves -1, so no row can match; one of 0 or less ends at 256, so
    // the first row matches.
    int limit = -1;  // largest distance whose similarity reaches the threshold
    while (limit < 256 && similarity(limit + 1) >= threshold) ++limit;
    // memcpy reads the bytes as 64-bit words without demanding alignment of the row pointer. Byte
    // order does not matter, since only differing bits are counted.
    uint64_t f[4];
    std::memcpy(f, fp, sizeof f);
    auto distance = [&f](const unsigned char* row) {
        uint64_t r[4];
        std::memcpy(r, row, sizeof r);
        return __builtin_popcountll(r[0] ^ f[0]) + __builtin_popcountll(r[1] ^ f[1]) +
               __builtin_popcountll(r[2] ^ f[2]) + __builtin_popcountll(r[3] ^ f[3]);
    };
    const size_t stride = VTSimilarImpl::kFingerprintBytes;
    // One more than the largest possible distance, so it marks that no row was looked at; an empty
    // list then reports a similarity of 0.
    int nearest = 257;
    int i = 0;
    // Four rows per step with one branch; a step holding a qualifying row is
    // rescanned row by row so that the first one wins.
    for (; i + 4 <= count; i += 4) {
        const unsigned char* p = rows + (size_t)i * stride;
        const int d0 = distance(p), d1 = distance(p + stride), d2 = distance(p + 2 * stride),
                  d3 = distance(p + 3 * stride);
        const int m = std::min(std::min(d0, d1), std::min(d2, d3));
        // Leaves i at the start of this group for the loop below. With a limit of 25 and distances
        // 40, 20, 10, 50, the second row is returned although the third is nearer.
        if (m <= limit) break;
        nearest = std::min(nearest, m);
    }
    // Also covers the last one to three rows when count is not a multiple of four.
    for (; i < count; ++i) {
        const int d = distance(rows + (size_t)i * stride);
        if (d <= limit) {
            best = similarity(d);
            return i;
        }
        nearest = std::min(nearest, d);
    }
    // No row qualified: the best similarity seen, never below 0.
    best = nearest > 256 ? 0.0f : std::max(0.0f, similarity(nearest));
    return -1;
}

using ScanFn = int (*)(const unsigned char*, int, const unsigned char*, float, float&);

int scanRowsBaseline(const unsigned char* rows, int count, const unsigned char* fp, float threshold, float& best) {
    return scanRows(rows, count, fp, threshold, best);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The forced inlining puts the scan body inside this function, where the target attribute lets the
// popcount builtins become the hardware instruction. A processor lacking it would fault, so call
// this only through pickScan.
__attribute__((target("popcnt"))) int scanRowsPopcnt(const unsigned char* rows, int count, const unsigned char* fp,
                                                     float threshold, float& best) {
    return scanRows(rows, count, fp, threshold, best);
}
ScanFn pickScan() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") ? &scanRowsPopcnt : &scanRowsBaseline;
}
#else
ScanFn pickScan() { return &scanRowsBaseline; }
#endif

}  // namespace

VTSimilarImpl::VTSimilarImpl(const std::string& name, const VTConfigManager& manager) { init(name, manager); }

VTSimilarImpl::VTSimilarImpl(const std::string& configDir, const std::string& name) {
    VTConfigManager manager(configDir, name);
    init(name, manager);
}

// Each failed check stores a code and returns before the chain and the additional information are
// set up.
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
        ctx_.setErrorCode(kBusinessConfigError);
        return;
    }
    // Rows are fingerprints: any other width or element type cannot be compared.
    if (blocks.width() != kFingerprintBytes || blocks.type() != VT_Uint8) {
        VT_LOGE("Similar's blk rows must be %d bytes, got %d elements of %s. \n", kFingerprintBytes, blocks.width(),
                EnumNameVDataType(blocks.type()));
        ctx_.setErrorCode(kBusinessConfigError);
        return;
    }
    // The links are added only once the block list has passed its checks.
    chain_.addProcessors(ctx_.getPostpConfig().chain);
    if (!additionalInfo_) additionalInfo_ = std::make_shared<AdditionalInfo>();
    additionalInfo_->business = name;
    additionalInfo_->selfEncode();
    ctx_.setErrorCode(0);
}

// The XOR leaves a 1 for each differing bit and v &= v - 1 clears the lowest one, so the loop runs
// once per difference: 1100 against 1010 leaves 0110 and returns 2.
int VTSimilarImpl::getHammingDistance(unsigned char a, unsigned char b) {
    unsigned v = (unsigned)(a ^ b);
    int n = 0;
    while (v) {
        v &= v - 1;
        ++n;
    }
    return n;
}

// out must have room for 32 bytes and is written only after every step has succeeded, so a failure
// leaves the caller's buffer as it was.
int similarFingerprint(const VTMat& image, unsigned char* out) {
    if (image.empty()) {
        VT_LOGE("Get fp failed: input image empty. \n");
        return kBusinessEmptyImage;
    }
    VTMat gray;
    if (rgb2Gray(image, gray) < 0) {
        VT_LOGE("Get fp failed: cvt image from rgb to gray error. \n");
        return kBusinessStepFailed;
    }
    if (meanfilter(gray, 7) < 0) {
        VT_LOGE("Get fp failed: meanfilter error. \n");
        return kBusinessStepFailed;
    }
    VTMat small;
    if (resize(gray, small, "phash") < 0) {
        VT_LOGE("Get fp failed: phash resize error. \n");
        return kBusinessStepFailed;
    }
    std::vector<double> c = dctTrans(small, 64, 16);
    // Each of the 16 x 16 coefficients supplies one bit, so any other count cannot fill 32 bytes.
    if (c.size() != 256) {
        VT_LOGE("Get fp failed: DCT transformation error. \n");
        return kBusinessStepFailed;
    }
    // Selection reorders its input, while the bits below depend on the original coefficient
    // positions, hence the copy.
    std::vector<double> sorted(c);
    std::nth_element(sorted.begin(), sorted.begin() + 128, sorted.end());
    const double upper = sorted[128];
    // After the selection, index 128 holds the 129th smallest value and nothing before it is
    // larger. The largest of those first 128 is therefore the 128th smallest, and the median of
    // 256 values is the mean of the two.
    const double lower = *std::max_element(sorted.begin(), sorted.begin() + 128);
    const double median = (lower + upper) / 2;
    for (int j = 0; j < VTSimilarImpl::kFingerprintBytes; ++j) {
        unsigned byte = 0;
        // The first of eight coefficients lands in the highest bit, and a value equal to the
        // median gives 0. Block-list rows must follow the same bit order, or the distances mean
        // nothing.
        for (int k = 0; k < 8; ++k) byte = (byte << 1) | (c[8 * j + k] > median ? 1u : 0u);
        out[j] = (unsigned char)byte;
    }
    return 0;
}

int VTSimilarImpl::getFingerprint(const VTMat& image, unsigned char* out) { return similarFingerprint(image, out); }

int VTSimilarImpl::getFingerprint(const VTMat& image, VTensor& fingerprint) {
    unsigned char bytes[kFingerprintBytes];
    int rc = getFingerprint(image, bytes);
    // Folds each failure into one code, so predict reports an empty image as a failed step too.
    if (rc != 0) return kBusinessStepFailed;
    fingerprint.create({kFingerprintBytes}, reinterpret_cast<char*>(bytes), VT_Uint8, true);
    return 0;
}

int VTSimilarImpl::searchBlockList(const unsigned char* rows, int count, const unsigned char* fp, float threshold,
                                   float& best) {
    // The processor is queried on the first call only; initialisation of a local static is
    // thread-safe.
    static const ScanFn scan = pickScan();
    return scan(rows, count, fp, threshold, best);
}

// The classifies list receives one entry on every path: label "-1" with the best similarity seen
// when nothing matched, or with 0 when the frame failed. classify is set here only for a match.
std::unique_ptr<VTResult> VTSimilarImpl::predict(const VTMat& image) {
    std::unique_ptr<VTResult> result(new VTResult(businessKind(conf_::BusinessFactorySign_CV_Similar)));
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
                // A list with fewer labels than rows falls back to the row index: row 5 with three
                // labels is reported as "5".
                label = (size_t)row < db.labels.size() ? db.labels[(size_t)row] : std::to_string(row);
                if (!result->classify) result->classify = std::make_shared<ClassifyData>(label, best);
            }
            if (!result->outputs) result->outputs = std::make_shared<std::vector<VTensor>>();
            // The tensor is moved out, so this has to follow the search that reads it.
            result->outputs->push_back(std::move(fingerprint));
            result->code = 0;
        }
    }
    result->classifies = std::make_shared<std::vector<ClassifyData>>(1, ClassifyData(label, best));
    result->time = elapsed;
    result->additionalInfo = additionalInfo_;
    // The links also run for failed frames, so they must cope with a result that carries an error
    // code and no fingerprint.
    for (const auto& link : chain_.getChain())
        if (link) link->process(ctx_, *result);
    return result;
}

VT_BUSINESS_REGISTRATION(VTSimilarImpl, CV_Similar)

}  // namespace Vantrel
