#include "GraphLowering.h"

#include <algorithm>
#include <cstring>

namespace MNN {
namespace rt {

std::vector<float> filterToOhwi(const float* src, int oc, int kh, int kw, int gic, int group, bool transposed) {
    std::vector<float> w((size_t)oc * kh * kw * gic);
    const int goc = oc / group;
    for (int o = 0; o < oc; ++o)
        for (int ky = 0; ky < kh; ++ky)
            for (int kx = 0; kx < kw; ++kx)
                for (int i = 0; i < gic; ++i) {
                    size_t from;
                    if (transposed) {
                        const int g = o / goc, og = o % goc, ic = g * gic + i;
                        from = (((size_t)ic * goc + og) * kh + ky) * kw + kx;
                    } else {
                        from = (((size_t)o * gic + i) * kh + ky) * kw + kx;
                    }
                    w[(((size_t)o * kh + ky) * kw + kx) * gic + i] = src[from];
                }
    return w;
}

vtgraph::Shape planesToLast(const vtgraph::Tensor& t, uint8_t* dst) {
    vtgraph::Shape s = t.shape;
    while (s.size() < 4) s.insert(s.begin(), 1);
    const size_t es = vtgraph::typeSize(t.type);
    const uint8_t* src = t.data<uint8_t>();
    for (int n = 0; n < s[0]; ++n)
        for (int c = 0; c < s[1]; ++c)
            for (int y = 0; y < s[2]; ++y)
                for (int x = 0; x < s[3]; ++x)
                    std::memcpy(dst + ((((size_t)n * s[2] + y) * s[3] + x) * s[1] + c) * es,
                                src + ((((size_t)n * s[1] + c) * s[2] + y) * s[3] + x) * es, es);
    return {s[0], s[2], s[3], s[1]};
}

bool setConvActivation(vtgraph::Node& conv, int act, float lo, float hi) {
    if (conv.attrs.i("activation") != 0) return false;
    conv.attrs.set("activation", (int64_t)act);
    if (act == 6) {
        conv.attrs.setFloat("act_min", lo);
        conv.attrs.setFloat("act_max", hi);
    }
    return true;
}

bool scaleConvolution(vtgraph::Executor& ex, vtgraph::Node& conv, const std::vector<float>& mul,
                      const std::vector<float>* add) {
    const size_t C = mul.size();
    vtgraph::Tensor& w = ex.tensors[conv.graphInputs[1]];
    vtgraph::Tensor& b = ex.tensors[conv.graphInputs[2]];
    if (conv.attrs.i("activation") != 0 || w.shape[0] != (int)C || b.count() != C) return false;
    const size_t per = w.count() / C;
    float* wp = w.data<float>();
    float* bp = b.data<float>();
    for (size_t c = 0; c < C; ++c) {
        for (size_t k = 0; k < per; ++k) wp[c * per + k] *= mul[c];
        bp[c] = bp[c] * mul[c] + (add ? (*add)[c] : 0.0f);
    }
    return true;
}

std::vector<int64_t> lastFormPermutation(const std::vector<int64_t>& perm) {
    // Channel-last position of each channel-plane dimension.
    static const int64_t kPlaneOf[4] = {0, 3, 1, 2};
    std::vector<int64_t> q(4);
    for (int j = 0; j < 4; ++j) q[j] = kPlaneOf[perm[j]];
    return q;
}

bool unsqueezeAxes(std::vector<int64_t>& axes, int inRank, const char** why) {
    const int outRank = inRank + (int)axes.size();
    for (int64_t& v : axes) {
        if (v < 0) v += outRank;
        if (v < 0 || v >= outRank) return *why = "axis is out of range", false;
    }
    std::sort(axes.begin(), axes.end());
    if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) return *why = "axes repeat", false;
    return true;
}

}  // namespace rt
}  // namespace MNN
