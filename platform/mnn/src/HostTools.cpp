#include "VTMnnHost.h"

#include "OnnxGraph.h"
#include "OnnxCheck.h"

#include <map>

namespace Vantrel {

std::string mnnHostExecutorOps(const void* data, size_t size) {
    if (!data || !size || !MNN::rt::looksLikeOnnx(static_cast<const uint8_t*>(data), size)) return {};
    try {
        MNN::rt::OnnxGraphModel model;
        if (!model.load(static_cast<const uint8_t*>(data), size, nullptr)) return {};
        std::vector<std::string> order;
        std::map<std::string, int> counts;
        for (const auto& n : model.graph().nodes) {
            const std::string name = vtgraph::opName(n.op);
            if (!counts.count(name)) order.push_back(name);
            ++counts[name];
        }
        std::string r;
        for (const auto& name : order) r += name + " " + std::to_string(counts[name]) + "\n";
        return r;
    } catch (...) {
        return {};
    }
}

}  // namespace Vantrel
