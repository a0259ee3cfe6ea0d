// Post-processing framework: the post-processor interface, the registry of
// creators by name and the chain a model task runs over its result.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VTConfigManager/VTContext.h"
#include "VTFramework/VTResult.h"

namespace Vantrel {

class VTPostProcessor {
public:
    virtual ~VTPostProcessor() = default;
    virtual void process(const VTContext& context, VTResult& result) = 0;
    virtual std::string name() const { return "VTPostProcessor"; }
};

class VTPostProcessorFactory {
public:
    class Creator {
    public:
        virtual ~Creator() = default;
        virtual VTPostProcessor* onCreate() const = 0;
    };

    static VTPostProcessorFactory* getInstance();
    // false (silently) when the name already has a creator.
    static bool addCreator(const std::string& name, Creator* creator);
    static Creator* getCreator(const std::string& name);

private:
    VTPostProcessorFactory() = default;
    std::map<std::string, Creator*> creators_;
    static std::mutex ppfMtx_;
};

class VTPostChain {
public:
    VTPostChain() = default;
    VTPostChain(const VTPostChain&) = delete;
    VTPostChain& operator=(const VTPostChain&) = delete;

    const std::vector<std::unique_ptr<VTPostProcessor>>& getChain() const { return chain_; }
    void addProcessor(VTPostProcessor* processor);
    void addProcessor(const std::string& name);
    void addProcessors(const std::vector<std::string>& names);

    static bool postprocessorsRegisted;

private:
    std::vector<std::unique_ptr<VTPostProcessor>> chain_;
};

// Registers every post-processor creator by name; returns true.
bool postprocessorRegisterFunc();

// Declares the creator class of a post-processor and its registration function
// __<Class>_regist, which adds one creator under the class's name text.
#define VT_POSTPROCESSOR_CREATOR(Class)                                                   \
    class Class##Creator : public VTPostProcessorFactory::Creator {                       \
    public:                                                                               \
        VTPostProcessor* onCreate() const override { return new Class(); }                \
    };                                                                                    \
    bool __##Class##_regist() { return VTPostProcessorFactory::addCreator(#Class, new Class##Creator); }

}  // namespace Vantrel
