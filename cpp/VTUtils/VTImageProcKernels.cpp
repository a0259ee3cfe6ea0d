// Baseline build of the image kernels (SSE2 on x86-64, NEON on ARM) and the
// choice of the kernel set.
#include <atomic>
#include <cstdint>
#include <cstring>

#include <opencv2/core/hal/intrin.hpp>

#include "VTUtils/VTImageProcKernels.h"

#define VT_KERNEL_NS baseline
#define VT_KERNEL_TABLE kBaselineKernels
#define VT_KERNEL_NAME "baseline"
#include "VTUtils/VTImageProcKernels.inl"

namespace Vantrel {
namespace detail {

namespace {

#if defined(__x86_64__) || defined(__i386__)
bool haveAvx2() {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}
#endif

const ImageKernels* best() {
    static const ImageKernels* const chosen = kernelsAt(1) ? kernelsAt(1) : &kBaselineKernels;
    return chosen;
}

std::atomic<const ImageKernels*> g_override{nullptr};

}  // namespace

const ImageKernels* kernelsAt(int level) {
    if (level == 0) return &kBaselineKernels;
#if defined(__x86_64__) || defined(__i386__)
    if (level == 1 && haveAvx2() && kAvx2Kernels.yuvRow != nullptr) return &kAvx2Kernels;
#endif
    return nullptr;
}

const ImageKernels& kernels() {
    const ImageKernels* k = g_override.load(std::memory_order_relaxed);
    return k ? *k : *best();
}

void setKernels(const ImageKernels* k) { g_override.store(k, std::memory_order_relaxed); }

}  // namespace detail
}  // namespace Vantrel
