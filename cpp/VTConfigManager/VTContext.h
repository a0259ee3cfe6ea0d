// VTContext: the run-time settings and state of one model task.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "VTEngine/VTensor.h"

namespace Vantrel {

enum CVPadType : int {
    CV_PadNone = 0,
    CV_PadTopLeft = 1,
    CV_PadCenter = 2,
};

// Filled from one model task by VTConfigManager::updateContext; configDir is the manager's
// directory at that moment.
struct Config {
    std::string business;
    std::string configDir;
    std::string model_name;
    std::string model_version;
    std::string md5;
    std::string secret;
    int ordinal = 0;
    int size = 0;
    int tech = 0;
    int engine = 0;
};

struct ModelInfo {
    int inputsSize = 0;
    int outputsSize = 0;
    std::vector<VTensor> inputsInfo;
    std::vector<VTensor> outputsInfo;

    ModelInfo() = default;
    ModelInfo(ModelInfo&& o) noexcept { *this = std::move(o); }
    // The counts are zeroed by hand because moving an int leaves the source unchanged; otherwise a
    // moved-from object would report tensors that its emptied lists no longer hold.
    ModelInfo& operator=(ModelInfo&& o) noexcept {
        if (this == &o) return *this;
        inputsSize = o.inputsSize;
        outputsSize = o.outputsSize;
        inputsInfo = std::move(o.inputsInfo);
        outputsInfo = std::move(o.outputsInfo);
        o.inputsSize = 0;
        o.outputsSize = 0;
        o.inputsInfo.clear();
        o.outputsInfo.clear();
        return *this;
    }
    // Being move-only, this member also makes VTContext non-copyable.
    ModelInfo(const ModelInfo&) = delete;
    ModelInfo& operator=(const ModelInfo&) = delete;
};

// How an image becomes the model input. Element c of a normalised input is
// (v - means[c]) * stds[c]; stds holds multipliers, not deviations.
struct CVTransConfig {
    int normType = 0;
    // These defaults equal preset 0 of the configuration manager, in line with normType 0; keep
    // the two in step.
    std::vector<float> means{127.5f, 127.5f, 127.5f, 127.5f};
    std::vector<float> stds{0.0078f, 0.0078f, 0.0078f, 0.0078f};
    int padType = CV_PadNone;
    int padValue = 0;
    std::string colorSpace = "RGB";
    // With four or more entries preprocessMNN resizes to [0] rows by [1] columns and cuts the
    // centred window of [2] rows by [3] columns.
    std::vector<int> transShape;
};

struct PrepConfig {
    struct CVConfig {
        std::vector<int> inputShape;
        CVTransConfig transform;
    };
    CVConfig cvConfig;
};

struct ThresholdConfig {
    std::string label;
    std::string alias;
    // The low bound comes first, then the high one; updatePostConfig stores 0 for both when a
    // restriction has no threshold.
    std::pair<float, float> range{0.0f, 0.0f};

    ThresholdConfig(const std::string& l, const std::string& a, float low, float high)
        : label(l), alias(a), range(low, high) {}
};

struct DatabaseConfig {
    VTensor features;
    std::vector<std::string> labels;
    float threshold = 0.0f;
};

struct PostpConfig {
    std::vector<std::string> chain;
    std::vector<std::pair<std::string, std::vector<int>>> landmarks;
    // Maps a label to the name of its class; updatePostConfig lets the first class that lists a
    // label keep it.
    std::map<std::string, std::string> spam_labels;
    // A multimap, so one label may carry several ranges.
    std::multimap<std::string, ThresholdConfig> restrictions;
    DatabaseConfig database;
    std::vector<std::string> exempt_data;
    std::string head_type;
};

class VTContext {
public:
    VTContext() = default;

    int errorCode() const { return errorCode_; }
    void setErrorCode(int code) { errorCode_ = code; }

    Config& getConfigRef() { return config_; }
    const Config& getConfigConst() const { return config_; }

    const ModelInfo& getModelInfo() const { return modelInfo_; }
    void setModelInfo(ModelInfo&& info) { modelInfo_ = std::move(info); }

    PrepConfig& getPrepConfig() { return prepConfig_; }
    const PrepConfig& getPrepConfig() const { return prepConfig_; }
    void setPrepConfig(const PrepConfig& p) { prepConfig_ = p; }

    PostpConfig& getPostPConfig() { return postpConfig_; }
    const PostpConfig& getPostpConfig() const { return postpConfig_; }
    // Moves out of its argument, unlike setPrepConfig, so the caller must not count on the old
    // contents afterwards.
    void setPostpConfig(PostpConfig& p) { postpConfig_ = std::move(p); }

    // emplace does not overwrite: after ("k", 1) a call with ("k", 2) leaves 1.
    void setKVInteger(const std::string& key, int value) { kvIntegers_.emplace(key, value); }
    int getKVInteger(const std::string& key, int def) const {
        auto it = kvIntegers_.find(key);
        return it == kvIntegers_.end() ? def : it->second;
    }

private:
    // Starts non-zero, so a context on which no result has been set does not read as 0.
    int errorCode_ = 1;
    Config config_;
    ModelInfo modelInfo_;
    PrepConfig prepConfig_;
    PostpConfig postpConfig_;
    std::map<std::string, int> kvIntegers_;
};

}  // namespace Vantrel
