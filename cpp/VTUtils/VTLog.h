// Library logger: every line goes to the Android log (tag "VantrelKit") and to
// standard error, prefixed with the source file's base name and line.
#pragma once

#include <android/log.h>
#include <cstdio>

namespace Vantrel {

constexpr const char* kLogTag = "VantrelKit";

// Text after the last '/', computed at compile time where possible.
constexpr const char* logBaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/') base = p + 1;
    return base;
}

}  // namespace Vantrel

#define VT_LOG_IMPL_(prio, letter, fmt, ...)                                                       \
    do {                                                                                          \
        constexpr const char* vtLogFile_ = ::Vantrel::logBaseName(__FILE__);                      \
        __android_log_print(prio, ::Vantrel::kLogTag, "[" letter "] %s:%d | " fmt, vtLogFile_,    \
                            __LINE__, ##__VA_ARGS__);                                             \
        std::fprintf(stderr, "VantrelKit [" letter "] %s:%d] ", vtLogFile_, __LINE__);            \
        std::fprintf(stderr, fmt, ##__VA_ARGS__);                                                 \
    } while (0)

#define VT_LOGE(fmt, ...) VT_LOG_IMPL_(ANDROID_LOG_ERROR, "E", fmt, ##__VA_ARGS__)
#define VT_LOGI(fmt, ...) VT_LOG_IMPL_(ANDROID_LOG_INFO, "I", fmt, ##__VA_ARGS__)
