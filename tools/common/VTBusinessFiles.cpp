#include "VTBusinessFiles.h"

#include <set>

#include <flatbuffers/flatbuffers.h>

#include "VantrelConf_generated.h"

namespace vttools {

namespace {

void collect(const std::string& configDir, const std::string& name, std::set<std::string>& seen,
             std::vector<NamedPath>& out) {
    if (!seen.insert(configDir + "\n" + name).second) return;
    std::string dir = configDir.empty() ? "." : configDir;
    std::string path = dir + "/" + name + ".bin", bytes, error;
    if (!readFileBounded(path, FileKind::Configuration, bytes, error)) {
        dir += "/" + name;
        path = dir + "/" + name + ".bin";
        if (!readFileBounded(path, FileKind::Configuration, bytes, error)) return;
    }
    out.emplace_back(path, "the configuration of business '" + name + "'");
    const uint8_t* buf = reinterpret_cast<const uint8_t*>(bytes.data());
    if (bytes.size() < 8 || !Vantrel::conf_::VantrelConfBufferHasIdentifier(buf)) return;
    flatbuffers::Verifier verifier(buf, bytes.size(), 64, 1000000, true);
    if (!Vantrel::conf_::VerifyVantrelConfBuffer(verifier)) return;
    const auto* root = Vantrel::conf_::GetVantrelConf(buf);
    if (const auto* tasks = root->modelTasks())
        for (const auto* t : *tasks)
            if (t->model_name() && t->model_name()->size() > 0)
                out.emplace_back(dir + "/" + t->model_name()->str(), "the model of business '" + name + "'");
    if (const auto* subs = root->sub_business())
        for (const auto* s : *subs)
            if (s) collect(dir, s->str(), seen, out);
}

}  // namespace

std::vector<NamedPath> businessFiles(const std::string& configDir, const std::vector<std::string>& names) {
    std::vector<NamedPath> out;
    std::set<std::string> seen;
    for (const auto& name : names) collect(configDir, name, seen, out);
    return out;
}

}  // namespace vttools
