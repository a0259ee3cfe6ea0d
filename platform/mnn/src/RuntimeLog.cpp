#include "RuntimeLog.h"

#include <android/log.h>

#include <cstdarg>
#include <cstdio>

namespace MNN {
namespace rt {

void logError(const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // One line: exception texts of the importer span several.
    for (char* c = text; *c; ++c)
        if (*c == '\n' || *c == '\r') *c = ' ';
    __android_log_print(ANDROID_LOG_ERROR, "MNN", "%s", text);
    std::fprintf(stderr, "MNN [E] %s\n", text);
}

}  // namespace rt
}  // namespace MNN
