// Host stand-in for the Android log service.
#include <android/log.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {
std::mutex g_mutex;
vantrel_log_sink g_sink = nullptr;
void* g_user = nullptr;

// Indexed by android_LogPriority, so the order must follow the enum: ANDROID_LOG_WARN is 5 and
// gives 'W'.
const char kPriorityLetters[] = "??VDIWEFS";

void defaultSink(int prio, const char* tag, const char* text) {
    // Read once, at the first line that gets here; a later change of the variable has no effect.
    static const char* path = std::getenv("VANTREL_ANDROID_LOG");
    if (!path || !*path) return;
    FILE* f = std::fopen(path, "a");
    if (!f) return;
    char letter = (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? kPriorityLetters[prio] : '?';
    std::fprintf(f, "%c/%s: %s\n", letter, tag ? tag : "", text);
    std::fclose(f);
}
}  // namespace

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    char stackBuf[1024];
    // vsnprintf uses up its va_list, and a text of 1024 bytes or more needs a second pass from ap.
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(stackBuf, sizeof stackBuf, fmt ? fmt : "", copy);
    va_end(copy);
    std::string text;
    if (n < 0) {
        text = "";
    } else if ((size_t)n < sizeof stackBuf) {
        text.assign(stackBuf, (size_t)n);
    } else {
        // One extra byte for the terminator vsnprintf writes, cut off again below.
        text.resize((size_t)n + 1);
        std::vsnprintf(&text[0], text.size(), fmt, ap);
        text.resize((size_t)n);
    }
    // Held while the sink runs: lines arrive one at a time, and a sink must not log or set a sink
    // itself.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_sink)
        g_sink(prio, tag ? tag : "", text.c_str(), g_user);
    else
        defaultSink(prio, tag, text.c_str());
    return (int)text.size();
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return n;
}

extern "C" void vantrel_android_log_set_sink(vantrel_log_sink sink, void* user) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sink = sink;
    g_user = user;
}
