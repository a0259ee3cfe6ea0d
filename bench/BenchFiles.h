// Files the benchmarks read: the shared model set and whole files as bytes.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace vtbench {

// A path inside the shared model set (VANTREL_SHARED_MODELS is set by the build).
inline std::string shared(const std::string& rel) { return std::string(VANTREL_SHARED_MODELS) + "/" + rel; }

// The whole file, or an empty string when it cannot be read.
inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace vtbench
