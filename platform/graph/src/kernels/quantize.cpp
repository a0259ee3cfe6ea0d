// QUANTIZE: float32 to uint8/int8 (rounding half away from zero), and
// uint8/int8 to uint8/int8 through a 256-entry requantisation table.
#include "util.h"

namespace vtgraph {

namespace {

class QuantizeKernel : public Kernel {
public:
    bool prepare(Ctx& c) override {
        if (!c.checkIO(1, 1, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (!checkQuant8(c, out, "output")) return false;
        if (in.type == kFloat32) {
            fromFloat_ = true;
        } else if (isQuant8(in.type)) {
            if (!checkQuant8(c, in, "input")) return false;
            fromFloat_ = false;
            buildRequantTable(in, out);
        } else {
            return c.fail("input type %s is not supported", typeName(in.type));
        }
        return c.setShape(out, in.shape);
    }

    bool eval(Ctx& c) override {
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        const size_t n = in.count();
        uint8_t* o = out.data<uint8_t>();
        if (!fromFloat_) {
            const uint8_t* p = in.data<uint8_t>();
            for (size_t i = 0; i < n; ++i) o[i] = table_[p[i]];
            return true;
        }
        const float* p = in.data<float>();
        const float scale = out.scale();
        const int32_t zp = out.zeroPoint(), lo = qmin(out.type), hi = qmax(out.type);
        for (size_t i = 0; i < n; ++i) {
            o[i] = (uint8_t)clampI(saturateToInt(roundAway(p[i] / scale)) + zp, lo, hi);
        }
        return true;
    }

private:
    // Same-type requantisation with a scale ratio in [2^-8, 2^7] uses a
    // multiplier with 8 fraction bits, rounding half up:
    //   out = ((in - zp_in) * round(256 * ratio) + 128) >> 8, + zp_out
    // which is what the reference runtime's accelerated path computes.
    // Other conversions use the Q31 multiplier and shift.
    void buildRequantTable(const Tensor& in, const Tensor& out) {
        const int32_t lo = qmin(out.type), hi = qmax(out.type);
        const float ratio = in.scale() / out.scale();
        const bool q8 = in.type == out.type && ratio >= 0x1.0p-8f && ratio <= 0x1.0p+7f;
        int32_t m = 0;
        int sh = 0;
        if (q8)
            m = (int32_t)std::lrint(256.0f * ratio);
        else
            quantizeMultiplier((double)in.scale() / (double)out.scale(), &m, &sh);
        for (int raw = 0; raw < 256; ++raw) {
            const int32_t q = in.type == kInt8 ? (int32_t)(int8_t)(uint8_t)raw : raw;
            const int32_t d = q - in.zeroPoint();
            int32_t v;
            if (q8)
                v = ((d * m + 128) >> 8) + out.zeroPoint();
            else
                v = addZeroPoint(multiplyByQuantizedMultiplier(d, m, sh), out.zeroPoint());
            table_[raw] = (uint8_t)clampI(v, lo, hi);
        }
    }

    bool fromFloat_ = true;
    uint8_t table_[256] = {};
};

}  // namespace

std::unique_ptr<Kernel> makeQuantize() { return std::make_unique<QuantizeKernel>(); }

}  // namespace vtgraph
