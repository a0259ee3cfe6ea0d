// Integer arithmetic shared by the quantised convolution and fully
// connected kernels: the int32 sum of (input - zero point) x (weight - zero
// point) plus the int32 bias, times the float scale input_scale *
// weight_scale / output_scale of its channel, clamped to the fused
// activation's range less the output zero point, rounded to nearest even,
// plus the output zero point (what XNNPACK's quantised operators compute).
#pragma once

#include "util.h"

namespace vtgraph {

// Per-output-channel requantisation of an int32 accumulator.
struct Requant {
    std::vector<float> scale;
    std::vector<int32_t> bias;
    int32_t inZp = 0, outZp = 0, actMin = 0, actMax = 0;
};

// Checks the quantisation of input, weights, bias and output and fills the
// requantisation table for `channels` outputs. `axis` is the weights'
// channel dimension.
inline bool prepareRequant(const Ctx& c, const Tensor& in, const Tensor& w, const Tensor* bias, const Tensor& out,
                    int channels, int axis, int act, Requant* rq) {
    if (!checkQuant8(c, in, "input") || !checkQuant8(c, out, "output")) return false;
    if (out.type != in.type) return c.checkType(out, in.type, "output");
    if (w.type != in.type) return c.checkType(w, in.type, "filter");
    if (!w.quant.present()) return c.fail("filter is not quantised");
    const size_t ns = w.quant.scale.size();
    if (ns != 1 && (ns != (size_t)channels || w.quant.axis != axis))
        return c.fail("filter has %zu scales along dimension %d for %d output channels", ns, w.quant.axis, channels);
    for (size_t k = 0; k < ns; ++k) {
        if (!(w.quant.scale[k] > 0.0f)) return c.fail("filter scale %zu is not positive", k);
        int32_t z = w.quant.zeroPoint[k];
        if (z < qmin(w.type) || z > qmax(w.type)) return c.fail("filter zero point %d is outside its type", z);
        if (ns > 1 && z != w.quant.zeroPoint[0]) return c.fail("per-channel filter zero points must be equal");
    }
    if (bias) {
        if (!c.checkType(*bias, kInt32, "bias")) return false;
        if (bias->count() != (size_t)channels) return c.fail("bias has %zu values for %d channels", bias->count(), channels);
    }
    rq->inZp = in.zeroPoint();
    rq->outZp = out.zeroPoint();
    if (!quantActivation(c, act, out, &rq->actMin, &rq->actMax)) return false;
    rq->scale.resize(channels);
    rq->bias.assign(channels, 0);
    for (int ch = 0; ch < channels; ++ch) {
        const float s = in.scale() * w.quant.scale[ns == 1 ? 0 : ch] / out.scale();
        if (!(s > 0.0f) || !std::isfinite(s)) return c.fail("requantisation scale of channel %d is not usable", ch);
        rq->scale[ch] = s;
    }
    return true;
}

// Loads constant int32 bias values (or zeros) once the data is known.
inline void loadBias(const Tensor* bias, Requant* rq) {
    if (!bias || !bias->data<int32_t>()) return;
    const int32_t* b = bias->data<int32_t>();
    for (size_t ch = 0; ch < rq->bias.size(); ++ch) rq->bias[ch] = b[ch];
}

inline int32_t requantize(int32_t acc, const Requant& rq, int ch) {
    float v = (float)acc * rq.scale[ch];
    v = std::max(v, (float)(rq.actMin - rq.outZp));
    v = std::min(v, (float)(rq.actMax - rq.outZp));
    return (int32_t)std::lrint(v) + rq.outZp;
}

// Weights minus their zero point, widened to int16, in the given order.
inline std::vector<int16_t> widenWeights(const Tensor& w) {
    const size_t n = w.count();
    std::vector<int16_t> r(n);
    const int32_t zp = w.zeroPoint();
    if (w.type == kUInt8) {
        const uint8_t* p = w.data<uint8_t>();
        for (size_t i = 0; i < n; ++i) r[i] = (int16_t)((int32_t)p[i] - zp);
    } else {
        const int8_t* p = w.data<int8_t>();
        for (size_t i = 0; i < n; ++i) r[i] = (int16_t)((int32_t)p[i] - zp);
    }
    return r;
}

// Sums wrap around instead of overflowing, like the hardware's adds.
inline uint32_t dotI16(const int16_t* a, const int16_t* b, int n) {
    uint32_t acc = 0;
    for (int k = 0; k < n; ++k) acc += (uint32_t)((int32_t)a[k] * (int32_t)b[k]);
    return acc;
}

}  // namespace vtgraph
