#include "VTToolIO.h"

#include <fcntl.h>
#include <unistd.h>

namespace vttools {

FILE* claimStdout() {
    std::fflush(stdout);
    int json = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (json < 0) return nullptr;
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(json);
        return nullptr;
    }
    FILE* out = fdopen(json, "w");
    if (!out) close(json);
    // Messages printed to standard output now go out line by line, in step
    // with the log lines on standard error.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return out;
}

}  // namespace vttools
