// Log lines of the runtime: to the Android log (tag "MNN") and standard error.
#pragma once

namespace MNN {
namespace rt {

void logError(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace rt
}  // namespace MNN
