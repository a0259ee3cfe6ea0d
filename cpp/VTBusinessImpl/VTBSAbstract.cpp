#include "VTBusinessImpl/VTBSAbstract.h"

#include "VTUtils/VTLog.h"

namespace Vantrel {

// Every business as (class, sign name), in sign order. A new business adds its
// line here; its registration function comes from VT_BUSINESS_REGISTRATION
// beside its class.
#define VT_BUSINESS_LIST(X)              \
    X(VTSingleImpl, CV_Single)           \
    X(VTFaceRecogImpl, CV_FaceReg2)      \
    X(VTFaceRecogImpl3, CV_FaceReg3)     \
    X(VTSimilarImpl, CV_Similar)         \
    X(VTRecommend, CV_Recommend)         \
    X(VTOCRImpl, CV_OCR)                 \
    X(VTHumanPoseImpl, CV_HumanPose)     \
    X(VTQRCodeImpl, CV_QRCode)           \
    X(VTRevidazImpl, CV_Revidaz)         \
    X(VTMirelFaceImpl, CV_MirelFace)

#define VT_DECLARE_BUSINESS_REGISTRATION(Class, Sign) bool __##Class##_##Sign();
VT_BUSINESS_LIST(VT_DECLARE_BUSINESS_REGISTRATION)
#undef VT_DECLARE_BUSINESS_REGISTRATION

std::mutex BusinessFactory::bsfMtx_;
std::mutex BusinessCache::mtx_;
bool BusinessCache::bussinessRegisted = false;

BusinessFactory* BusinessFactory::getInstance() {
    // Never destroyed: the creators it holds live until the process ends, and
    // businesses released during exit may still look them up.
    static BusinessFactory* instance = new BusinessFactory;
    return instance;
}

bool BusinessFactory::addCreator(int sign, Creator* creator) {
    BusinessFactory* f = getInstance();
    std::lock_guard<std::mutex> lock(bsfMtx_);
    if (f->creators_.count(sign)) {
        VT_LOGE("%d type has be added\n", sign);
        return false;
    }
    f->creators_[sign] = creator;
    return true;
}

BusinessFactory::Creator* BusinessFactory::getCreator(int sign) {
    BusinessFactory* f = getInstance();
    std::lock_guard<std::mutex> lock(bsfMtx_);
    auto it = f->creators_.find(sign);
    if (it == f->creators_.end()) {
        VT_LOGE("%d get creator error\n", sign);
        return nullptr;
    }
    return it->second;
}

BusinessCache* BusinessCache::getInstance() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!bussinessRegisted) bussinessRegisted = businessRegisterFunc();
    });
    static BusinessCache instance;
    return &instance;
}

std::shared_ptr<VTBSAbstract> BusinessCache::getBusiness(const std::string& name, const VTConfigManager& manager,
                                                         int sign) {
    BusinessCache* cache = getInstance();
    std::lock_guard<std::mutex> lock(mtx_);
    auto it = cache->cache_.find(name);
    if (it != cache->cache_.end()) {
        if (auto live = it->second.lock()) return live;
    }
    BusinessFactory::Creator* creator = BusinessFactory::getCreator(sign);
    if (!creator) {
        VT_LOGE("sign %d has no creator! business = %s.\n", sign, name.c_str());
        return nullptr;
    }
    std::shared_ptr<VTBSAbstract> business;
    try {
        business.reset(creator->onCreate(name, manager));
    } catch (...) {
        // A creator that throws (out of memory while loading a model) must not
        // unwind through the caller's construction.
        VT_LOGE("create business %s (sign %d) failed with an exception!\n", name.c_str(), sign);
        return nullptr;
    }
    if (!business) return nullptr;
    cache->cache_[name] = business;
    return business;
}

bool businessRegisterFunc() {
    // In sign order; each call allocates one creator and adds it to the factory.
#define VT_CALL_BUSINESS_REGISTRATION(Class, Sign) __##Class##_##Sign();
    VT_BUSINESS_LIST(VT_CALL_BUSINESS_REGISTRATION)
#undef VT_CALL_BUSINESS_REGISTRATION
    return true;
}

namespace {
// Load-time registration of every business creator.
struct BusinessRegistration {
    BusinessRegistration() { BusinessCache::bussinessRegisted = businessRegisterFunc(); }
} g_businessRegistration;
}  // namespace

}  // namespace Vantrel
