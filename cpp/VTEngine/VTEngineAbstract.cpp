/*
 * Turns the engine number of a task's configuration into a concrete engine object; a further
 * engine needs its own branch ahead of the TensorFlow Lite fallback.
 */
#include "VTEngine/VTEngineAbstract.h"

#include "VTEngine/VTMNNCore.h"
#include "VTEngine/VTTFLiteCore.h"
#include "VTUtils/VTLog.h"

namespace Vantrel {

VTEngineAbstract* VTEngineFactory::createEngine(unsigned type) {
    if (type == VT_EngineMNN) return new MNNCore();
    if (type == VT_EngineTFLite) return new TFCore();
    VT_LOGI("Unsupported Engine Type: Use TFLite Default.\n");
    return new TFCore();
}

}  // namespace Vantrel
