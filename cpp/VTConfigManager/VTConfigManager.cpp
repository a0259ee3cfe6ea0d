/*
 * Loads one business's FlatBuffers configuration and turns the task with a given ordinal into the
 * settings of a VTContext. The constructor or setDirectoryAndConfig reads the file; a query such
 * as updateContext then goes through checkBuffer, which hands back a root pointing into the file's
 * bytes. updateContext copies the task's plain fields and passes the nested sections to
 * updatePreConfig and updatePostConfig. Negative results report failures, while a task without a
 * postprocess section still succeeds.
 */
#include "VTConfigManager/VTConfigManager.h"

#include <cstring>

#include "VTConfigManager/VTConfigCodes.h"
#include "VTUtils/VTLog.h"
#include "VantrelConf_generated.h"

namespace Vantrel {

namespace {
// An absent FlatBuffers string field is a null pointer; it becomes empty text here so that callers
// need no check of their own.
std::string str(const flatbuffers::String* s) { return s ? s->str() : std::string(); }

// Rows are indexed by normType 0 to 2, columns by channel. In row 0 a pixel of 255 becomes (255 -
// 127.5) * 0.0078 = 0.9945 and 0 becomes -0.9945; row 2 leaves values as they are.
const float kPresetMeans[3][4] = {
    {127.5f, 127.5f, 127.5f, 127.5f},
    {123.675f, 116.28f, 103.53f, 127.5f},
    {0.0f, 0.0f, 0.0f, 0.0f},
};
const float kPresetStds[3][4] = {
    {0.0078f, 0.0078f, 0.0078f, 0.0078f},
    {0.01713f, 0.01743f, 0.01751f, 0.017f},
    {1.0f, 1.0f, 1.0f, 1.0f},
};
}  // namespace

VTConfigManager::VTConfigManager(const std::string& configDir, const std::string& business) {
    // An empty directory is the current one, not the file-system root that
    // joining it with "/" would name.
    configDir_ = configDir.empty() ? std::string(".") : configDir;
    std::string path = configDir_ + "/" + business + ".bin";
    configFile_ = VTFileUtil(path.c_str());
    if (!configFile_.valid()) {
        // With configDir "models" and business "face" the first try is models/face.bin and the
        // second models/face/face.bin. updateContext later hands the extended directory on as
        // Config.configDir.
        configDir_ += "/" + business;
        path = configDir_ + "/" + business + ".bin";
        VTFileUtil second(path.c_str());
        if (second.valid()) configFile_ = std::move(second);
    }
}

// Replaces the held file even when the new one cannot be read; the failure shows at the next
// query, through checkBuffer.
void VTConfigManager::setDirectoryAndConfig(const std::string& dir, const std::string& file) {
    configDir_ = dir;
    std::string path = dir + file;
    configFile_ = VTFileUtil(path.c_str());
}

// On success *root points into configFile_'s bytes, so it must not be used after that file is
// replaced or destroyed. On failure *root is left untouched.
int VTConfigManager::checkBuffer(const conf_::VantrelConf** root) const {
    if (!configFile_.valid()) {
        VT_LOGE("Load config file error!\n");
        return kConfigUnreadable;
    }
    const uint8_t* buf = reinterpret_cast<const uint8_t*>(configFile_.data());
    size_t len = configFile_.size();
    // A FlatBuffers file starts with a 4-byte root offset followed by the 4-byte identifier, so a
    // shorter buffer cannot be probed without reading past its end.
    if (len < 8 || !conf_::VantrelConfBufferHasIdentifier(buf)) {
        VT_LOGE("Config identifier error!\n");
        return kConfigIdentifier;
    }
    // Limits nesting to a depth of 64 and the total to 1,000,000 tables, and checks alignment. The
    // generated accessors do no bounds checks, so no field may be read before this passes.
    flatbuffers::Verifier verifier(buf, len, 64, 1000000, true);
    if (!conf_::VerifyVantrelConfBuffer(verifier)) {
        VT_LOGE("Verify config data error!\n");
        return kConfigRejected;
    }
    *root = conf_::GetVantrelConf(buf);
    return 0;
}

int VTConfigManager::getBusinessSign() const {
    const conf_::VantrelConf* root = nullptr;
    int rc = checkBuffer(&root);
    if (rc != 0) return rc;
    return (int)root->factory_sign();
}

int VTConfigManager::getSubBusinesses(std::vector<std::string>& names) const {
    const conf_::VantrelConf* root = nullptr;
    int rc = checkBuffer(&root);
    if (rc != 0) return rc;
    const auto* subs = root->sub_business();
    // An absent list is an error, while an empty one succeeds and adds nothing. Names are appended
    // to what the caller's vector already holds.
    if (!subs) {
        VT_LOGE("Read sub businesses error, maybe configure version too old!\n");
        return kConfigRejected;
    }
    for (const auto* s : *subs) names.push_back(str(s));
    return 0;
}

int VTConfigManager::updateContext(int ordinal, VTContext& context) const {
    const conf_::VantrelConf* root = nullptr;
    int rc = checkBuffer(&root);
    if (rc != 0) {
        context.setErrorCode(rc);
        return rc;
    }
    const conf_::ModelTaskConf* task = nullptr;
    if (const auto* tasks = root->modelTasks()) {
        for (const auto* t : *tasks) {
            // The first task with this ordinal wins; a later duplicate is not looked at.
            if ((int)t->ordinal() == ordinal) {
                task = t;
                break;
            }
        }
    }
    if (!task) {
        VT_LOGE("No framework or ordinal match! business: %s, ordinal: %d\n", str(root->business()).c_str(), ordinal);
        context.setErrorCode(kConfigRejected);
        return kConfigRejected;
    }
    Config& cfg = context.getConfigRef();
    cfg.business = str(root->business());
    cfg.configDir = configDir_;
    cfg.engine = task->engine();
    cfg.tech = task->tech();
    cfg.model_name = str(task->model_name());
    cfg.model_version = str(task->model_version());
    cfg.md5 = str(task->md5());
    cfg.secret = str(task->secret());
    cfg.ordinal = task->ordinal();
    cfg.size = task->size();

    // setKVInteger keeps the first value of a repeated key, both within this list and for keys the
    // context already holds.
    if (const auto* kvs = task->kv_interger()) {
        for (const auto* kv : *kvs) context.setKVInteger(str(kv->key()), kv->value());
    }
    // The preprocess field is a union, so it may be read as a cvConfig only under this type tag.
    // With another tag the context keeps the preprocessing settings it had.
    if (task->preprocess_type() == conf_::PreProcessConfig_cvConfig) {
        rc = updatePreConfig(context.getPrepConfig(), task->preprocess_as_cvConfig());
        if (rc < 0) return rc;
    }
    if (task->postprocess()) return updatePostConfig(context.getPostPConfig(), task->postprocess());
    VT_LOGI("Has no postprocess config!!\n");
    return 0;
}

int VTConfigManager::updatePreConfig(PrepConfig& prep, const conf_::CVPreConfig* section) const {
    // Built aside and moved into prep at the end, so a rejected section leaves prep as it was. A
    // missing transform section yields the defaults of CVTransConfig, not earlier settings.
    PrepConfig::CVConfig built;
    if (section) {
        if (const auto* shape = section->inputShape()) built.inputShape.assign(shape->begin(), shape->end());
    }
    const conf_::CVTransConfig* tr = section ? section->transform() : nullptr;
    if (tr) {
        CVTransConfig& t = built.transform;
        t.normType = tr->normType();
        t.padType = tr->padType();
        t.padValue = tr->padValue();
        t.colorSpace = str(tr->colorSpace());
        t.transShape.clear();
        if (const auto* ts = tr->transShape()) t.transShape.assign(ts->begin(), ts->end());
        // normType 3 takes its numbers from the file. Both lists must be non-empty and equally
        // long, because entry c of one is used with entry c of the other.
        if (t.normType == 3) {
            const auto* means = tr->means();
            const auto* stds = tr->stds();
            if (!means || !stds || means->size() == 0 || stds->size() == 0) {
                VT_LOGI("CVPreProcess config error: means or stds emoty!\n");
                return kConfigRejected;
            }
            if (means->size() != stds->size()) {
                VT_LOGI("CVPreProcess config error: len(means) != len(stds)!\n");
                return kConfigRejected;
            }
            t.means.assign(means->begin(), means->end());
            t.stds.assign(stds->begin(), stds->end());
        } else if (t.normType >= 0 && t.normType <= 2) {
            t.means.assign(kPresetMeans[t.normType], kPresetMeans[t.normType] + 4);
            t.stds.assign(kPresetStds[t.normType], kPresetStds[t.normType] + 4);
            // The preset is in red, green, blue order, so a colour space starting with BGR needs
            // entries 0 and 2 exchanged: the means become 103.53, 116.28, 123.675. Presets 0 and 2
            // are the same for each channel and need no exchange.
            if (t.normType == 1 && t.colorSpace.compare(0, 3, "BGR") == 0) {
                std::swap(t.means[0], t.means[2]);
                std::swap(t.stds[0], t.stds[2]);
            }
        } else {
            VT_LOGI("CVPreProcess config error: normType %d has no preset!\n", t.normType);
            return kConfigRejected;
        }
    }
    prep.cvConfig = std::move(built);
    return 0;
}

// Adds to the lists and maps in post without clearing them, so a second call on the same object
// accumulates entries.
int VTConfigManager::updatePostConfig(PostpConfig& post, const conf_::PostProcessConfig* section) const {
    if (!section) return 0;
    if (const auto* chain = section->chain()) {
        for (auto v : *chain) post.chain.emplace_back(conf_::EnumNamePostProcessType((conf_::PostProcessType)v));
    }
    const auto* content = section->content();
    if (!content) {
        VT_LOGI("Has no postprocess data!!\n");
        return 0;
    }
    if (const auto* db = content->database()) {
        if (const auto* labels = db->labels())
            for (const auto* l : *labels) post.database.labels.push_back(str(l));
        if (db->feature_size() > 0) {
            VDataType type = (VDataType)db->type();
            unsigned elem = vdataTypeSize(type);
            unsigned long long rows = db->size() > 0 ? (unsigned long long)db->size() : 0;
            // For example, 1000 rows of 512 floats need 1000 * 512 * 4 = 2,048,000 bytes. A
            // negative row count was taken as 0, and surplus data bytes are accepted.
            unsigned long long need = rows * (unsigned long long)db->feature_size() * elem;
            size_t have = db->data() ? db->data()->size() : 0;
            // No rows is a valid database (one that enrolment fills at run
            // time); data shorter than the rows it must hold is not.
            if (elem == 0 || need > have || need > 0x7FFFFFFFull) {
                VT_LOGE("Feature database error: type %d, %d rows of %d, %zu data bytes!\n", (int)db->type(),
                        (int)db->size(), (int)db->feature_size(), have);
                return kConfigRejected;
            }
            // With no rows the data vector may be absent, so it is not dereferenced then.
            const char* bytes = need > 0 ? reinterpret_cast<const char*>(db->data()->data()) : nullptr;
            post.database.features.create({1, (int)rows, (int)db->feature_size(), 1}, const_cast<char*>(bytes),
                                          type, true);
        }
        post.database.threshold = db->threshold();
    }
    if (const auto* lms = content->landmarks()) {
        if (const auto* list = lms->landmarks()) {
            for (const auto* lm : *list) {
                std::vector<int> pts;
                if (const auto* p = lm->points()) pts.assign(p->begin(), p->end());
                post.landmarks.emplace_back(str(lm->label()), std::move(pts));
            }
        }
    }
    if (const auto* rs = content->restrictions()) {
        for (const auto* r : *rs) {
            float low = r->threshold() ? r->threshold()->low() : 0.0f;
            float high = r->threshold() ? r->threshold()->high() : 0.0f;
            std::string label = str(r->label());
            post.restrictions.emplace(label, ThresholdConfig(label, str(r->alias()), low, high));
        }
    }
    if (const auto* spam = content->spam_labels()) {
        // Inverts the lists: class "x" with labels a and b becomes the entries a to x and b to x.
        for (const auto* cls : *spam) {
            std::string name = str(cls->name());
            if (const auto* labels = cls->labels())
                for (const auto* l : *labels) post.spam_labels.emplace(str(l), name);
        }
    }
    if (const auto* ex = content->exempt_data())
        for (const auto* e : *ex) post.exempt_data.push_back(str(e));
    if (content->head_type()) post.head_type = content->head_type()->str();
    return 0;
}

}  // namespace Vantrel
