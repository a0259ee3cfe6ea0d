/*
 * Runs a list of named businesses on one image and joins their answers into one JSON text. init
 * takes each business from BusinessCache, so several objects can share one, and records those that
 * could not be created in failed_ and failedJson_. predict calls run and then
 * encodeMultiTaskResult, while isSpam walks the businesses itself and stops at the first hit.
 * init, run and isSpam hold taskMtx_, so they take turns on one object.
 */
#include "VTBusinessImpl/VTMultitaskImpl.h"

#include "VTConfigManager/VTConfigManager.h"
#include "VTUtils/VTLog.h"
#include "VTUtils/VTStringUtil.h"

namespace Vantrel {

namespace {
// Built once when the library is loaded.
const std::string kEnvelopePrefix = std::string("{\"e_c\":0,\"v\":\"") + kVantrelVersion + "\",\"time\":";

// Callers may use the result without a null check: an exception and a null answer both become a
// result with kBusinessConfigError.
std::unique_ptr<VTResult> safePredict(VTBSAbstract& business, const VTMat& image) {
    std::unique_ptr<VTResult> r;
    try {
        r = business.predict(image);
    } catch (...) {
        // Out of memory inside a business: report it as that business's
        // failure rather than unwinding into the caller.
        VT_LOGE("business predict failed with an exception!\n");
        r.reset(new VTResult(kBusinessConfigError, 0.0, ""));
    }
    if (!r) r.reset(new VTResult(kBusinessConfigError, 0.0, ""));
    return r;
}
}  // namespace

VTMultitaskImpl::VTMultitaskImpl(const std::string& configDir, const std::vector<std::string>& businessNames) {
    init(configDir, businessNames);
}

VTMultitaskImpl::VTMultitaskImpl(const std::vector<std::pair<std::string, std::string>>& businesses) {
    init(businesses);
}

void VTMultitaskImpl::init(const std::string& configDir, const std::vector<std::string>& businessNames) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(businessNames.size());
    // The pair is (name, config directory), the reverse of this method's argument order.
    for (const auto& name : businessNames) pairs.emplace_back(name, configDir);
    init(pairs);
}

void VTMultitaskImpl::init(const std::vector<std::pair<std::string, std::string>>& businesses) {
    std::lock_guard<std::mutex> lock(taskMtx_);
    if (businesses.empty()) {
        clinic_.setStatus(kMultitaskEmpty);
        return;
    }
    for (const auto& entry : businesses) {
        const std::string& name = entry.first;
        VTConfigManager manager(entry.second, name);
        int sign = manager.getBusinessSign();
        // The cache searches by name alone, so a live business of that name is returned whichever
        // directory this entry gives.
        std::shared_ptr<VTBSAbstract> business = BusinessCache::getBusiness(name, manager, sign);
        if (business) {
            // The cache keeps only a weak pointer; this list is what keeps the business alive.
            businesses_.emplace_back(name, std::move(business));
        } else {
            VTResult failed(sign, 0.0, "");
            // Encoded once here and reused by each later predict. The trailing comma is part of
            // the format that encodeMultiTaskResult expects.
            failedJson_ += "\"" + jsonEscape(name) + "\": " + failed.encode(0) + ",";
            failed_.emplace_back(name, sign);
        }
    }
    // Reached even when some businesses failed: the object stays usable and reports those failures
    // beside the other results.
    clinic_.setStatus(0);
}

std::vector<BusinessStatus_t> VTMultitaskImpl::businessStatus() const {
    std::vector<BusinessStatus_t> out;
    for (const auto& entry : businesses_)
        out.push_back({entry.first, entry.second ? entry.second->statusCode() : -2, true});
    // For a business that was never created, the second field is its sign rather than a status;
    // the final false tells the two kinds apart.
    for (const auto& entry : failed_) out.push_back({entry.first, entry.second, false});
    return out;
}

MultitaskResult_t VTMultitaskImpl::run(const VTMat& image) {
    MultitaskResult_t result;
    double elapsed = 0.0;
    {
        std::lock_guard<std::mutex> lock(taskMtx_);
        VTTimer timer(elapsed);
        result.results.reserve(businesses_.size());
        for (auto& entry : businesses_) {
            if (entry.second)
                result.results.emplace_back(entry.first, safePredict(*entry.second, image));
            else
                result.results.emplace_back(entry.first, std::unique_ptr<VTResult>(new VTResult(kBusinessConfigError, 0.0, "")));
        }
    }
    // Read after the inner block, when the timer has ended and the lock is released.
    result.time = elapsed;
    return result;
}

std::string VTMultitaskImpl::predict(const VTMat& image, unsigned flags) {
    if (!clinic_.isHealth()) {
        VTResult failed(clinic_.statusCode(), 0.0, "");
        return failed.encodeWithAggInfo(flags);
    }
    MultitaskResult_t result = run(image);
    AggInfo agg;
    return encodeMultiTaskResult(result, agg, flags);
}

std::string VTMultitaskImpl::encodeMultiTaskResult(const MultitaskResult_t& result, AggInfo& agg, unsigned flags) {
    std::string members;
    for (const auto& entry : result.results) {
        VTResult* r = entry.second.get();
        if (!r) continue;
        if (r->aggInfo) {
            // The merge follows business order and writes through the result's pointer, which the
            // const on `result` does not prevent. The first face info found is moved out of its
            // business's result, and that happens before r->encode below.
            AggInfo& ra = *r->aggInfo;
            agg.labelSet.insert(ra.labelSet.begin(), ra.labelSet.end());
            agg.labels.insert(agg.labels.end(), ra.labels.begin(), ra.labels.end());
            bool wasSpam = agg.spamInfo.isSpam;
            agg.spamInfo.isSpam = wasSpam || ra.spamInfo.isSpam;
            // The first non-empty label from a spam result wins; later spam results do not replace
            // it.
            if (agg.spamInfo.spamLabel.empty() && ra.spamInfo.isSpam) agg.spamInfo.spamLabel = ra.spamInfo.spamLabel;
            // The action with the highest level wins, and on a tie the earlier one stays.
            if (getLevelWithAction(agg.spamInfo.action) < getLevelWithAction(ra.spamInfo.action))
                agg.spamInfo.action = ra.spamInfo.action;
            if (ra.faceInfo && !agg.faceInfo) agg.faceInfo = std::move(ra.faceInfo);
        }
        members += "\"" + jsonEscape(entry.first) + "\":" + r->encode(flags) + ",";
    }
    members += failedJson_;
    // Each member ends in a comma, so exactly one is left over, whether the last came from a
    // result or from failedJson_.
    if (!members.empty() && members.back() == ',') members.pop_back();

    // "0" stays only when it is the sole label: {"0", "7"} becomes {"7"}, while {"0"} is
    // unchanged. The list in agg.labels is not filtered.
    if (agg.labelSet.size() >= 2) agg.labelSet.erase("0");

    // The prefix opens the object and ends at the time value, so a time of 12.3456 continues it as
    // 12.346; the closing brace is added below.
    std::string out = kEnvelopePrefix + stringFormat("%.3f", result.time) + ",\"image_info\":" + agg.encode(flags);
    if (encodeBusinessDetail(flags) && !members.empty()) out += "," + members;
    out += '}';
    return out;
}

bool VTMultitaskImpl::isSpam(const VTMat& image) {
    if (!clinic_.isHealth()) {
        VT_LOGE("Instance init error!\n");
        return false;
    }
    std::lock_guard<std::mutex> lock(taskMtx_);
    for (auto& entry : businesses_) {
        if (!entry.second) continue;
        std::unique_ptr<VTResult> r = safePredict(*entry.second, image);
        // Returns at the first spam result, so the businesses after it do not run for this image.
        if (r->aggInfo && r->aggInfo->spamInfo.isSpam) return true;
    }
    return false;
}

}  // namespace Vantrel
