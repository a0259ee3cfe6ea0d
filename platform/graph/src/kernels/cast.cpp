// CAST between float32, float16 (as input), int32, int64, int16, uint8,
// int8 and bool. Float to integer truncates toward zero and saturates at the
// target's range (NaN gives 0); anything to bool is "not zero".
#include "util.h"

namespace vtgraph {

namespace {

bool castable(DataType t) {
    switch (t) {
        case kFloat32:
        case kInt32:
        case kInt64:
        case kInt16:
        case kUInt8:
        case kInt8:
        case kBool:
            return true;
        default:
            return false;
    }
}

double readAt(const void* p, DataType t, size_t i) {
    switch (t) {
        case kFloat32: return static_cast<const float*>(p)[i];
        case kFloat16: return halfToFloat(static_cast<const uint16_t*>(p)[i]);
        case kInt32: return static_cast<const int32_t*>(p)[i];
        case kInt64: return (double)static_cast<const int64_t*>(p)[i];
        case kInt16: return static_cast<const int16_t*>(p)[i];
        case kUInt8: return static_cast<const uint8_t*>(p)[i];
        case kInt8: return static_cast<const int8_t*>(p)[i];
        case kBool: return static_cast<const uint8_t*>(p)[i] != 0 ? 1.0 : 0.0;
        default: return 0.0;
    }
}

template <typename T>
T saturate(double v) {
    if (!(v == v)) return T(0);
    v = std::trunc(v);
    if (v <= (double)std::numeric_limits<T>::lowest()) return std::numeric_limits<T>::lowest();
    if (v >= (double)std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
    return (T)v;
}

void writeAt(void* p, DataType t, size_t i, double v) {
    switch (t) {
        case kFloat32: static_cast<float*>(p)[i] = (float)v; break;
        case kInt32: static_cast<int32_t*>(p)[i] = saturate<int32_t>(v); break;
        case kInt64: static_cast<int64_t*>(p)[i] = saturate<int64_t>(v); break;
        case kInt16: static_cast<int16_t*>(p)[i] = saturate<int16_t>(v); break;
        case kUInt8: static_cast<uint8_t*>(p)[i] = saturate<uint8_t>(v); break;
        case kInt8: static_cast<int8_t*>(p)[i] = saturate<int8_t>(v); break;
        case kBool: static_cast<uint8_t*>(p)[i] = v != 0.0 ? 1 : 0; break;
        default: break;
    }
}

class CastKernel : public Kernel {
public:
    bool prepare(Ctx& c) override {
        if (!c.checkIO(1, 1, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (!castable(in.type) && in.type != kFloat16) return c.fail("input type %s is not supported", typeName(in.type));
        if (!castable(out.type)) return c.fail("output type %s is not supported", typeName(out.type));
        return c.setShape(out, in.shape);
    }

    bool eval(Ctx& c) override {
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        const size_t n = in.count();
        if (in.type == out.type) {
            if (in.bytes) std::memcpy(out.data<void>(), in.data<void>(), in.bytes);
            return true;
        }
        if (in.type == kInt64 && out.type == kInt32) {
            const int64_t* p = in.data<int64_t>();
            int32_t* o = out.data<int32_t>();
            for (size_t i = 0; i < n; ++i)
                o[i] = (int32_t)std::max<int64_t>(std::min<int64_t>(p[i], INT32_MAX), INT32_MIN);
            return true;
        }
        if (in.type == kInt32 && out.type == kInt64) {
            const int32_t* p = in.data<int32_t>();
            int64_t* o = out.data<int64_t>();
            for (size_t i = 0; i < n; ++i) o[i] = p[i];
            return true;
        }
        for (size_t i = 0; i < n; ++i) writeAt(out.data<void>(), out.type, i, readAt(in.data<void>(), in.type, i));
        return true;
    }
};

}  // namespace

std::unique_ptr<Kernel> makeCast() { return std::make_unique<CastKernel>(); }

}  // namespace vtgraph
