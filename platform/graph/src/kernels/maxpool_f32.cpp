#include "maxpool_f32.h"

#include <algorithm>
#include <limits>

#include "vec_f32.h"

namespace vtgraph {

#if defined(VT_VEC_X86)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
namespace mp512 {
using namespace v512;
#define VT_TARGET VT_TARGET_512
#include "maxpool_f32_body.inc"
#undef VT_TARGET
}  // namespace mp512

namespace mp256 {
using namespace v256;
#define VT_TARGET VT_TARGET_256
#include "maxpool_f32_body.inc"
#undef VT_TARGET
}  // namespace mp256
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

bool MaxPoolF32::available() { return vectorLanesF32() > 0; }

void MaxPoolF32::run(const PoolGeometry& g, const float* in, float* out, size_t r0, size_t r1) {
#if defined(VT_VEC_X86)
    if (vectorLanesF32() == 16) return mp512::rows(g, in, out, r0, r1);
    if (vectorLanesF32() == 8) return mp256::rows(g, in, out, r0, r1);
#else
    (void)g, (void)in, (void)out, (void)r0, (void)r1;
#endif
}

}  // namespace vtgraph
