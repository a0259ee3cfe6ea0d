// AVX2 build of the image kernels, used when the processor has AVX2. The
// intrinsics are put into their own namespace (cv::hal_AVX2) so that nothing
// compiled here is shared with the baseline code.
// Everything the intrinsics header pulls in is included first, so that the
// inline functions of these headers keep the baseline instruction set.
#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <opencv2/core/cvdef.h>

#include "VTUtils/VTImageProcKernels.h"

#if defined(__x86_64__) || defined(__i386__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include <immintrin.h>

// The instruction-set switches of OpenCV's headers (set to 0 by cvdef.h for
// this compilation's baseline flags) describe what the code below may use.
#define CV_CPU_DISPATCH_MODE AVX2
#undef CV_SSE3
#define CV_SSE3 1
#undef CV_SSSE3
#define CV_SSSE3 1
#undef CV_SSE4_1
#define CV_SSE4_1 1
#undef CV_SSE4_2
#define CV_SSE4_2 1
#undef CV_POPCNT
#define CV_POPCNT 1
#undef CV_AVX
#define CV_AVX 1
#undef CV_AVX2
#define CV_AVX2 1
#include <opencv2/core/hal/intrin.hpp>

#define VT_KERNEL_NS avx2
#define VT_KERNEL_TABLE kAvx2Kernels
#define VT_KERNEL_NAME "avx2"
#include "VTUtils/VTImageProcKernels.inl"

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
