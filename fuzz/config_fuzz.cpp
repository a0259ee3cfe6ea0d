// Fuzzes configuration loading: arbitrary bytes as a business's file through
// every query of the configuration manager.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "VTConfigManager/VTConfigManager.h"

namespace {
std::string scratchPath() {
    static const std::string path = [] {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(dir) + "/vantrel-config-fuzz-" + std::to_string(getpid()) + ".bin";
    }();
    return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = scratchPath();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);

    Vantrel::VTConfigManager manager;
    manager.setDirectoryAndConfig("", path);
    (void)manager.getBusinessSign();
    std::vector<std::string> subs;
    (void)manager.getSubBusinesses(subs);
    for (int ordinal : {0, 1, -1, 127}) {
        Vantrel::VTContext ctx;
        (void)manager.updateContext(ordinal, ctx);
    }
    return 0;
}
