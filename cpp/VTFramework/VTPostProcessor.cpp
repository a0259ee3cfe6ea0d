#include "VTFramework/VTPostProcessor.h"

#include "VTUtils/VTLog.h"

namespace Vantrel {

std::mutex VTPostProcessorFactory::ppfMtx_;
bool VTPostChain::postprocessorsRegisted = false;

// Registration functions of the post-processors, each beside its class.
bool __VTPostClassify_regist();
bool __VTPostDetect_regist();
bool __VTPostKeyPoint_regist();
bool __VTPostThreshold_regist();
bool __VTPostFaceRecog_regist();
bool __VTPostAggInfo_regist();
bool __VTPostAggFaceInfo_regist();
bool __VTPostOCR_regist();
bool __VTPostDetect2_regist();
bool __VTPostFaceDetect_regist();
bool __VTPostLabelElevate_regist();

VTPostProcessorFactory* VTPostProcessorFactory::getInstance() {
    // Never destroyed: its creators live until the process ends.
    static VTPostProcessorFactory* instance = new VTPostProcessorFactory;
    return instance;
}

bool VTPostProcessorFactory::addCreator(const std::string& name, Creator* creator) {
    VTPostProcessorFactory* f = getInstance();
    std::lock_guard<std::mutex> lock(ppfMtx_);
    return f->creators_.emplace(name, creator).second;
}

VTPostProcessorFactory::Creator* VTPostProcessorFactory::getCreator(const std::string& name) {
    VTPostProcessorFactory* f = getInstance();
    std::lock_guard<std::mutex> lock(ppfMtx_);
    auto it = f->creators_.find(name);
    if (it == f->creators_.end()) {
        VT_LOGE("%s get creator error\n", name.c_str());
        return nullptr;
    }
    return it->second;
}

void VTPostChain::addProcessor(VTPostProcessor* processor) { chain_.emplace_back(processor); }

void VTPostChain::addProcessor(const std::string& name) {
    if (VTPostProcessorFactory::Creator* creator = VTPostProcessorFactory::getCreator(name)) chain_.emplace_back(creator->onCreate());
}

void VTPostChain::addProcessors(const std::vector<std::string>& names) {
    for (const auto& n : names) addProcessor(n);
}

bool postprocessorRegisterFunc() {
    __VTPostClassify_regist();
    __VTPostDetect_regist();
    __VTPostKeyPoint_regist();
    __VTPostThreshold_regist();
    __VTPostFaceRecog_regist();
    __VTPostAggInfo_regist();
    __VTPostAggFaceInfo_regist();
    __VTPostOCR_regist();
    __VTPostDetect2_regist();
    __VTPostFaceDetect_regist();
    __VTPostLabelElevate_regist();
    return true;
}

namespace {
struct PostprocessorRegistration {
    PostprocessorRegistration() { VTPostChain::postprocessorsRegisted = postprocessorRegisterFunc(); }
} g_postprocessorRegistration;
}  // namespace

}  // namespace Vantrel
