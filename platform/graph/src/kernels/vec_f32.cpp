#include "vec_f32.h"

namespace vtgraph {

int vectorLanesF32() {
#if defined(VT_VEC_X86)
    // Read once (a plain check, no resolver: the thread sanitizer's runtime
    // is not up when resolvers run).
    static const int n = __builtin_cpu_supports("avx512f")                                        ? 16
                         : (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) ? 8
                                                                                              : 0;
    return n;
#else
    return 0;
#endif
}

}  // namespace vtgraph
