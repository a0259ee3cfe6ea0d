// VTConfigManager: owns one business's configuration file (read once) and
// answers questions about it; every answer verifies the buffer first.
#pragma once

#include <string>
#include <vector>

#include "VTConfigManager/VTContext.h"
#include "VTUtils/VTFileUtil.h"

namespace Vantrel {
namespace conf_ {
struct CVPreConfig;
struct PostProcessConfig;
struct VantrelConf;
}  // namespace conf_

class VTConfigManager {
public:
    VTConfigManager() = default;
    // Reads <configDir>/<business>.bin, or else <configDir>/<business>/<business>.bin
    // (configDir then keeps the extended form).
    VTConfigManager(const std::string& configDir, const std::string& business);
    VTConfigManager(VTConfigManager&&) = default;
    VTConfigManager& operator=(VTConfigManager&&) = default;
    VTConfigManager(const VTConfigManager&) = delete;
    VTConfigManager& operator=(const VTConfigManager&) = delete;

    // Reads the file at dir + file (no separator inserted).
    void setDirectoryAndConfig(const std::string& dir, const std::string& file);

    std::string getConfigDir() const { return configDir_; }
    // factory_sign, or -1 (not loaded), -8 (identifier), -2 (verification).
    int getBusinessSign() const;
    int getSubBusinesses(std::vector<std::string>& names) const;
    int updateContext(int ordinal, VTContext& context) const;
    int updatePreConfig(PrepConfig& prep, const conf_::CVPreConfig* section) const;
    int updatePostConfig(PostpConfig& post, const conf_::PostProcessConfig* section) const;

private:
    // 0 with the verified root, or the failure code after its log line.
    int checkBuffer(const conf_::VantrelConf** root) const;

    std::string configDir_;
    VTFileUtil configFile_;
};

}  // namespace Vantrel
