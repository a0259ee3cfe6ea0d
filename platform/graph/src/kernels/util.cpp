#include "util.h"

#include <cstdio>

#include "vtgraph/threads.h"

namespace vtgraph {

bool floatActivation(const Ctx& c, int act, float* lo, float* hi) {
    switch (act) {
        case kActNone:
            *lo = -std::numeric_limits<float>::infinity();
            *hi = std::numeric_limits<float>::infinity();
            return true;
        case kActRelu:
            *lo = 0.0f;
            *hi = std::numeric_limits<float>::infinity();
            return true;
        case kActReluN1To1:
            *lo = -1.0f;
            *hi = 1.0f;
            return true;
        case kActRelu6:
            *lo = 0.0f;
            *hi = 6.0f;
            return true;
        case kActClamp:
            *lo = c.attrs().f("act_min", -std::numeric_limits<float>::infinity());
            *hi = c.attrs().f("act_max", std::numeric_limits<float>::infinity());
            if (!(*lo <= *hi)) return c.fail("activation bounds are not ordered");
            return true;
        default:
            return c.fail("fused activation %d is not supported", act);
    }
}

bool quantActivation(const Ctx& c, int act, const Tensor& out, int32_t* lo, int32_t* hi) {
    const int32_t tmin = qmin(out.type), tmax = qmax(out.type);
    const float scale = out.scale();
    const int32_t zp = out.zeroPoint();
    auto quantize = [&](float f) -> int32_t {
        float q = roundAway(f / scale);
        if (q > 1e9f) q = 1e9f;
        if (q < -1e9f) q = -1e9f;
        return zp + (int32_t)q;
    };
    switch (act) {
        case kActNone:
            *lo = tmin;
            *hi = tmax;
            break;
        case kActRelu:
            *lo = std::max(tmin, quantize(0.0f));
            *hi = tmax;
            break;
        case kActRelu6:
            *lo = std::max(tmin, quantize(0.0f));
            *hi = std::min(tmax, quantize(6.0f));
            break;
        case kActReluN1To1:
            *lo = std::max(tmin, quantize(-1.0f));
            *hi = std::min(tmax, quantize(1.0f));
            break;
        default:
            return c.fail("fused activation %d is not supported", act);
    }
    if (*lo > *hi) return c.fail("fused activation range is empty for the output quantisation");
    return true;
}

bool convGeometry(const Ctx& c, int padding, int in, int kernel, int stride, int dilation, int* out, int* padBefore,
                  int* padAfter) {
    if (stride < 1 || dilation < 1 || kernel < 1) return c.fail("stride, dilation and kernel size must be positive");
    if (in < 1) return c.fail("spatial input size must be positive");
    int64_t effective = (int64_t)(kernel - 1) * dilation + 1;
    int64_t o;
    if (padding == kPadSame) {
        o = ((int64_t)in + stride - 1) / stride;
    } else if (padding == kPadValid) {
        o = ((int64_t)in - effective + stride) / stride;
    } else {
        return c.fail("padding kind %d is not supported", padding);
    }
    if (o < 1) return c.fail("window of %lld exceeds the input size %d", (long long)effective, in);
    int64_t total = std::max<int64_t>((o - 1) * stride + effective - in, 0);
    if (padding == kPadValid) total = 0;
    if (effective > (1 << 24) || total > (1 << 24)) return c.fail("window is too large");
    *out = (int)o;
    *padBefore = (int)(total / 2);
    *padAfter = (int)(total - total / 2);
    return true;
}

bool explicitPadding(const Ctx& c, int padding, const int* absorbed, int* out) {
    static const char* const keys[4] = {"pad_top", "pad_bottom", "pad_left", "pad_right"};
    for (int k = 0; k < 4; ++k) {
        int64_t v = padding == kPadExplicit ? c.attrs().i(keys[k]) : 0;
        if (v < 0 || v > (1 << 16)) return c.fail("padding %lld is invalid", (long long)v);
        out[k] = (int)v + absorbed[k];
    }
    return true;
}

bool constInts(const Ctx& c, const Tensor& t, std::vector<int64_t>& values, const char* what) {
    if (!t.isConst) return c.fail("%s must be a constant", what);
    size_t n = t.count();
    values.resize(n);
    if (t.type == kInt32) {
        const int32_t* p = t.data<int32_t>();
        for (size_t i = 0; i < n; ++i) values[i] = p[i];
    } else if (t.type == kInt64) {
        const int64_t* p = t.data<int64_t>();
        for (size_t i = 0; i < n; ++i) values[i] = p[i];
    } else {
        return c.fail("%s must be INT32 or INT64, not %s", what, typeName(t.type));
    }
    return true;
}

bool checkQuant8(const Ctx& c, const Tensor& t, const char* what) {
    if (!isQuant8(t.type)) return c.fail("%s has type %s, expected UINT8 or INT8", what, typeName(t.type));
    if (!t.quant.present() || !(t.scale() > 0.0f)) return c.fail("%s has no usable quantisation scale", what);
    if (t.perChannel()) return c.fail("%s must have one scale, has %zu", what, t.quant.scale.size());
    int32_t zp = t.zeroPoint();
    if (zp < qmin(t.type) || zp > qmax(t.type)) return c.fail("%s has zero point %d outside its type", what, zp);
    return true;
}

namespace {
struct ParallelJob {
    const std::function<void(size_t, size_t)>* fn;
    size_t n;
};
void runTile(void* ctx, size_t start, size_t tile) {
    auto* job = static_cast<ParallelJob*>(ctx);
    size_t end = std::min(job->n, start + tile);
    (*job->fn)(start, end);
}

struct EachJob {
    const std::function<void(size_t)>* fn;
};
void runEach(void* ctx, size_t i) {
    auto* job = static_cast<EachJob*>(ctx);
    (*job->fn)(i);
}
}  // namespace

void parallelEach(pthreadpool_t pool, size_t n, const std::function<void(size_t)>& fn) {
    if (!pool || pthreadpool_get_threads_count(pool) <= 1 || n <= 1 || PoolWork::active()) {
        for (size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    EachJob job{&fn};
    pthreadpool_parallelize_1d(pool, runEach, &job, n, 0);
}

void parallelFor(pthreadpool_t pool, size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    size_t threads = pool && !PoolWork::active() ? pthreadpool_get_threads_count(pool) : 1;
    if (threads <= 1 || n <= grain) {
        fn(0, n);
        return;
    }
    // A few tiles per thread keeps the load balanced.
    size_t tile = std::max(grain, (n + threads * 4 - 1) / (threads * 4));
    ParallelJob job{&fn, n};
    pthreadpool_parallelize_1d_tile_1d(pool, runTile, &job, n, tile, 0);
}

void quantizeMultiplier(double m, int32_t* q, int* shift) {
    if (m == 0.0 || !std::isfinite(m)) {
        *q = 0;
        *shift = 0;
        return;
    }
    int exp = 0;
    const double frac = std::frexp(m, &exp);
    int64_t fixed = (int64_t)std::round(frac * (double)(1ll << 31));
    if (fixed == (1ll << 31)) {
        fixed /= 2;
        ++exp;
    }
    if (exp < -31) {
        exp = 0;
        fixed = 0;
    }
    if (exp > 30) {
        exp = 30;
        fixed = (1ll << 31) - 1;
    }
    *q = (int32_t)fixed;
    *shift = exp;
}

bool broadcastShapes(const Shape& a, const Shape& b, Shape* out) {
    size_t r = std::max(a.size(), b.size());
    if (r > (size_t)kMaxRank) return false;
    Shape o(r);
    for (size_t i = 0; i < r; ++i) {
        int da = i < r - a.size() ? 1 : a[i - (r - a.size())];
        int db = i < r - b.size() ? 1 : b[i - (r - b.size())];
        if (da == db || db == 1)
            o[i] = da;
        else if (da == 1)
            o[i] = db;
        else
            return false;
    }
    *out = o;
    return true;
}

Broadcast makeBroadcast(const Shape& a, const Shape& b, const Shape& out) {
    Broadcast bc;
    bc.same = (a == out && b == out);
    bc.count = flatSize(out);
    auto fill = [&](const Shape& s, size_t* stride) {
        size_t pad = kMaxRank - s.size();
        size_t st = 1;
        for (int i = kMaxRank - 1; i >= 0; --i) {
            int d = i < (int)pad ? 1 : s[i - pad];
            stride[i] = d == 1 ? 0 : st;
            st *= (size_t)d;
        }
    };
    size_t pad = kMaxRank - out.size();
    for (int i = 0; i < kMaxRank; ++i) bc.outDims[i] = i < (int)pad ? 1 : (size_t)out[i - pad];
    fill(a, bc.aStride);
    fill(b, bc.bStride);
    return bc;
}

float halfToFloat(uint16_t h) {
    const uint32_t sign = (uint32_t)(h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1Fu;
    uint32_t mant = h & 0x3FFu;
    uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {
            // Subnormal: normalise.
            int e = -1;
            do {
                ++e;
                mant <<= 1;
            } while ((mant & 0x400u) == 0);
            mant &= 0x3FFu;
            bits = sign | ((uint32_t)(127 - 15 - e) << 23) | (mant << 13);
        }
    } else if (exp == 0x1F) {
        bits = sign | 0x7F800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace vtgraph
