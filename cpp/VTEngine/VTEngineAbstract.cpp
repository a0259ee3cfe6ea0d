#include "VTEngine/VTEngineAbstract.h"

#include "VTEngine/VTTFLiteCore.h"
#include "VTUtils/VTLog.h"

#if __has_include("VTEngine/VTMNNCore.h")
#include "VTEngine/VTMNNCore.h"
#define VANTREL_HAVE_MNN_ENGINE 1
#endif

namespace Vantrel {

VTEngineAbstract* VTEngineFactory::createEngine(unsigned type) {
    if (type == 2) {
#ifdef VANTREL_HAVE_MNN_ENGINE
        return new MNNCore();
#else
        VT_LOGI("MNN engine is not built in: Use TFLite.\n");
        return new TFCore();
#endif
    }
    if (type == 1) return new TFCore();
    VT_LOGI("Unsupported Engine Type: Use TFLite Default.\n");
    return new TFCore();
}

}  // namespace Vantrel
