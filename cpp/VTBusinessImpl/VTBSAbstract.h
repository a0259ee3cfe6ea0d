// Business interface, the sign -> creator registry and the by-name cache of
// live businesses shared between multitask objects.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "VTBusinessImpl/VTBusinessCodes.h"
#include "VTConfigManager/VTConfigManager.h"
#include "VTFramework/VTResult.h"
#include "VTUtils/VTMat.h"
#include "VantrelConf_generated.h"

namespace Vantrel {

class VTBSAbstract {
public:
    virtual ~VTBSAbstract() = default;
    // Never returns null; a business that failed to initialise answers with
    // a result whose code is its status.
    virtual std::unique_ptr<VTResult> predict(const VTMat& image) = 0;
    // 0 when the business was built and loaded its models, otherwise the code
    // its results carry. Read it while no frame runs; a business without a
    // status of its own reports 0.
    virtual int statusCode() const { return 0; }
};

class BusinessFactory {
public:
    class Creator {
    public:
        virtual ~Creator() = default;
        virtual VTBSAbstract* onCreate(const std::string& name, const VTConfigManager& manager) const = 0;
    };

    static BusinessFactory* getInstance();
    // Stores the creator under the sign; false (and the creator is left to the
    // caller) when the sign already has one.
    static bool addCreator(int sign, Creator* creator);
    static Creator* getCreator(int sign);

private:
    BusinessFactory() = default;
    std::unordered_map<int, Creator*> creators_;
    static std::mutex bsfMtx_;
};

class BusinessCache {
public:
    static BusinessCache* getInstance();
    // The live business of that name if any multitask object holds one,
    // otherwise a new one built by the sign's creator (or null).
    static std::shared_ptr<VTBSAbstract> getBusiness(const std::string& name, const VTConfigManager& manager,
                                                     int sign);

    static bool bussinessRegisted;

private:
    BusinessCache() = default;
    std::unordered_map<std::string, std::weak_ptr<VTBSAbstract>> cache_;
    static std::mutex mtx_;
};

// Registers every business creator by sign; returns true.
bool businessRegisterFunc();

// The name text of a business sign: the kind of the results the business creates.
inline const char* businessKind(conf_::BusinessFactorySign sign) { return conf_::EnumNameBusinessFactorySign(sign); }

// Defines the registration function __<Class>_<Sign> of a business, which adds
// one <Class>Creator under the sign's value. The function is listed in the
// registration list of VTBSAbstract.cpp.
#define VT_BUSINESS_REGISTRATION(Class, Sign)                                                     \
    bool __##Class##_##Sign() {                                                                   \
        return BusinessFactory::addCreator(conf_::BusinessFactorySign_##Sign, new Class##Creator); \
    }

}  // namespace Vantrel
