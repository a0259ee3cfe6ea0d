// DEQUANTIZE: uint8/int8 (per-tensor or per-channel) and float16 to
// float32. Constant inputs (float16 weights) are folded while preparing.
#include "util.h"

namespace vtgraph {

namespace {

// Converts half floats or 8-bit quantised values to float32 element by element, keeping the shape.
// prepare limits the input to these types and checks the zero points, so eval can treat whatever
// is not float16 as 8-bit data.
class DequantizeKernel : public Kernel {
public:
    bool prepare(Ctx& c) override {
        if (!c.checkIO(1, 1, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (!c.checkType(out, kFloat32, "output")) return false;
        // Half floats need no quantisation parameters, so this branch has nothing to check.
        if (in.type == kFloat16) {
        } else if (isQuant8(in.type)) {
            if (!in.quant.present()) return c.fail("input is not quantised");
            for (size_t k = 0; k < in.quant.zeroPoint.size(); ++k) {
                const int32_t z = in.quant.zeroPoint[k];
                // With both the value and the zero point in the 8-bit range, their difference in
                // eval stays small and converts to float exactly.
                if (z < qmin(in.type) || z > qmax(in.type)) return c.fail("zero point %d is outside the input type", z);
            }
        } else {
            return c.fail("input type %s is not supported", typeName(in.type));
        }
        return c.setShape(out, in.shape);
    }

    bool eval(Ctx& c) override {
        const Tensor& in = c.in(0);
        float* o = c.out(0).data<float>();
        const size_t n = in.count();
        if (in.type == kFloat16) {
            const uint16_t* p = in.data<uint16_t>();
            for (size_t i = 0; i < n; ++i) o[i] = halfToFloat(p[i]);
            return true;
        }
        // Per-channel scales repeat every `inner` elements along their axis.
        const size_t channels = in.quant.scale.size();
        size_t inner = 1;
        if (channels > 1)
            for (int d = in.quant.axis + 1; d < in.rank(); ++d) inner *= (size_t)in.shape[d];
        for (size_t i = 0; i < n; ++i) {
            // Finds the channel from the flat index. For shape [2, 3] with axis 0, `inner` is 3
            // and element 4 belongs to channel 4 / 3 = 1; with axis 1, `inner` is 1 and the same
            // element gives 4 % 3 = 1. A single scale always uses entry 0.
            const size_t ch = channels > 1 ? (i / inner) % channels : 0;
            const int32_t q = in.type == kUInt8 ? (int32_t)in.data<uint8_t>()[i] : (int32_t)in.data<int8_t>()[i];
            o[i] = (float)(q - in.quant.zeroPoint[ch]) * in.quant.scale[ch];
        }
        return true;
    }
};

}  // namespace

std::unique_ptr<Kernel> makeDequantize() { return std::make_unique<DequantizeKernel>(); }

}  // namespace vtgraph
