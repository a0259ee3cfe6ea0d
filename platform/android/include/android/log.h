/* Host stand-in for the Android log interface: the subset the library uses. */
#ifndef VANTREL_HOST_ANDROID_LOG_H
#define VANTREL_HOST_ANDROID_LOG_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT,
    ANDROID_LOG_VERBOSE,
    ANDROID_LOG_DEBUG,
    ANDROID_LOG_INFO,
    ANDROID_LOG_WARN,
    ANDROID_LOG_ERROR,
    ANDROID_LOG_FATAL,
    ANDROID_LOG_SILENT
} android_LogPriority;

int __android_log_print(int prio, const char* tag, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap);

/* Host-only: receives every formatted line (priority, tag, text without a
 * trailing newline added). Null restores the default sink. The default sink
 * appends to the file named by VANTREL_ANDROID_LOG when that variable is set,
 * and discards the line otherwise (the library also writes every line to
 * standard error itself). */
typedef void (*vantrel_log_sink)(int prio, const char* tag, const char* text, void* user);
void vantrel_android_log_set_sink(vantrel_log_sink sink, void* user);

#ifdef __cplusplus
}
#endif

#endif
