// Pieces of reading a model into the graph executor that every front-end of
// the runtime shares (the ONNX and the .mnn readers): weight and constant
// layouts, and what is folded into a convolution.
#pragma once

#include <cstdint>
#include <vector>

#include "vtgraph/executor.h"

namespace MNN {
namespace rt {

// Convolution filters to the executor's [out, kh, kw, in / group]: from
// [out, in / group, kh, kw], or from [in, out / group, kh, kw] for
// transposed convolutions. `src` holds oc * gic * kh * kw values.
std::vector<float> filterToOhwi(const float* src, int oc, int kh, int kw, int gic, int group, bool transposed);

// A constant of rank 4 or less in channel-plane order (lower ranks take
// leading unit dimensions, as broadcasting reads them), written channel-last
// into `dst` (t.bytes bytes); its channel-last dimensions.
vtgraph::Shape planesToLast(const vtgraph::Tensor& t, uint8_t* dst);

// Makes `act` (1 ReLU, 3 ReLU6, 6 clamp to [lo, hi]) the convolution's fused
// activation; false when it has one already. The caller prepares it again.
bool setConvActivation(vtgraph::Node& conv, int act, float lo, float hi);

// x * mul[c] (+ add[c]) after a convolution, folded into its filter and bias
// (graph inputs 1 and 2); false when the convolution has an activation or
// other output channels.
bool scaleConvolution(vtgraph::Executor& ex, vtgraph::Node& conv, const std::vector<float>& mul,
                      const std::vector<float>* add);

// Axis `axis` of a 4-D channel-plane tensor in its channel-last form.
inline int64_t lastFormAxis(int64_t axis) { return axis == 0 ? 0 : axis == 1 ? 3 : axis - 1; }

// A permutation `perm` of a 4-D channel-plane tensor applied to its
// channel-last form instead (the order to transpose that form by).
std::vector<int64_t> lastFormPermutation(const std::vector<int64_t>& perm);

// Axes of an unsqueeze of a rank-`inRank` tensor: negative ones counted from
// the end of the output, then sorted; false when one is out of range or
// repeats (with the reason).
bool unsqueezeAxes(std::vector<int64_t>& axes, int inRank, const char** why);

}  // namespace rt
}  // namespace MNN
