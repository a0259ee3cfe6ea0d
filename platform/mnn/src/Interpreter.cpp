#include "MNN/Interpreter.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <list>
#include <new>

#include "CaffeModel.h"
#include "MnnCheck.h"
#include "MnnGraph.h"
#include "OnnxGraph.h"
#include "OnnxCheck.h"
#include "RuntimeLog.h"
#include "SessionThreads.h"
#include "TensorAccess.h"
#include "VTCaffeBundle.h"

namespace MNN {

namespace rt {

std::shared_ptr<const Model> loadModel(const uint8_t* data, size_t size) {
    std::string error;
    try {
        if (Vantrel::isCaffeBundle(data, size)) {
            auto m = std::make_shared<CaffeModel>();
            if (m->load(data, size, &error)) return m;
        } else if (looksLikeMnn(data, size)) {
            auto m = std::make_shared<MnnGraphModel>();
            if (m->load(data, size, &error)) return m;
        } else if (looksLikeOnnx(data, size)) {
            auto m = std::make_shared<OnnxGraphModel>();
            if (m->load(data, size, &error)) return m;
        } else {
            unsigned char head[4] = {0, 0, 0, 0};
            std::memcpy(head, data, std::min<size_t>(size, 4));
            logError("model format not recognised (%zu bytes, first bytes %02x %02x %02x %02x)", size, head[0], head[1],
                     head[2], head[3]);
            return nullptr;
        }
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown exception";
    }
    logError("model rejected: %s", error.c_str());
    return nullptr;
}

}  // namespace rt

class Session {
public:
    Session(std::shared_ptr<const rt::Model> model, std::shared_ptr<rt::BufferPool> pool, int threads)
        : model_(std::move(model)), pool_(std::move(pool)), runner_(model_->makeRunner(threads)) {}

    ~Session() {
        for (auto& t : inputs_) rt::TensorAccess::release(*t, *pool_);
    }

    bool init() {
        const auto& ins = model_->inputs();
        std::vector<std::vector<int>> dims;
        for (const auto& s : ins) {
            std::vector<int> d = s.dims;
            for (size_t i = 0; i < d.size(); ++i)
                if (d[i] <= 0) d[i] = i == 0 ? 1 : Interpreter::kDefaultOpenDimension;
            dims.push_back(d);
            inputs_.emplace_back(new Tensor(std::vector<int>{}, s.type, Tensor::CAFFE, false));
            inputMap_[s.name] = inputs_.back().get();
        }
        for (const auto& s : model_->outputs()) {
            outputs_.emplace_back(new Tensor(std::vector<int>{}, s.type, Tensor::CAFFE, false));
            outputMap_[s.name] = outputs_.back().get();
        }
        for (auto& t : inputs_) inPtrs_.push_back(t.get());
        for (auto& t : outputs_) outPtrs_.push_back(t.get());
        pending_.assign(ins.size(), {});
        hasPending_.assign(ins.size(), false);
        std::string error;
        if (!apply(dims, &error)) {
            rt::logError("session cannot be prepared: %s", error.c_str());
            return false;
        }
        return true;
    }

    bool hasInput(const Tensor* t) const {
        for (const auto& x : inputs_)
            if (x.get() == t) return true;
        return false;
    }

    void requestResize(Tensor* t, const std::vector<int>& dims) {
        for (size_t i = 0; i < inputs_.size(); ++i) {
            if (inputs_[i].get() != t) continue;
            bool ok = true;
            size_t count = rt::TensorAccess::countOf(dims, t->getType().bytes(), ok);
            if (!ok || dims.empty() || count * (size_t)t->getType().bytes() > rt::kMaxInputBytes) {
                rt::logError("resizeTensor ignored: invalid dimensions for input %s", model_->inputs()[i].name.c_str());
                return;
            }
            pending_[i] = dims;
            hasPending_[i] = true;
        }
    }

    void applyResize() {
        bool any = false;
        std::vector<std::vector<int>> dims = current_;
        for (size_t i = 0; i < dims.size(); ++i)
            if (hasPending_[i]) {
                dims[i] = pending_[i];
                any = true;
            }
        std::fill(hasPending_.begin(), hasPending_.end(), false);
        if (!any) return;
        std::string error;
        if (!apply(dims, &error)) rt::logError("resizeSession kept the previous sizes: %s", error.c_str());
    }

    ErrorCode run() {
        if (!prepared_) return NO_EXECUTION;
        for (const Tensor* t : inPtrs_)
            if (!t->host<uint8_t>()) return NO_EXECUTION;
        return runner_->run(inPtrs_, outPtrs_);
    }

    const std::map<std::string, Tensor*>& inputMap() const { return inputMap_; }
    const std::map<std::string, Tensor*>& outputMap() const { return outputMap_; }

private:
    // Makes `dims` current: the runner prepares for them and the session
    // tensors take their shapes. On failure nothing changes.
    bool apply(const std::vector<std::vector<int>>& dims, std::string* error) {
        for (size_t i = 0; i < dims.size(); ++i) {
            bool ok = true;
            size_t count = rt::TensorAccess::countOf(dims[i], inputs_[i]->getType().bytes(), ok);
            if (!ok || dims[i].empty() || count * (size_t)inputs_[i]->getType().bytes() > rt::kMaxInputBytes) {
                *error = "input " + model_->inputs()[i].name + " would be empty or too large";
                return false;
            }
        }
        // Outputs that show the runner's memory take a copy of it first: the
        // runner may move or reuse that memory while it prepares, and a
        // refused size leaves the last results where the caller reads them.
        for (auto& o : outputs_)
            if (!rt::TensorAccess::detach(*o)) {
                *error = "out of memory";
                return false;
            }
        std::vector<std::vector<int>> outDims;
        std::vector<ElementType> outTypes;
        try {
            if (!runner_->prepare(dims, outDims, outTypes, error)) return false;
        } catch (const std::exception& ex) {
            *error = ex.what();
            return false;
        } catch (...) {
            *error = "unknown exception";
            return false;
        }
        if (outDims.size() != outputs_.size() || outTypes.size() != outputs_.size()) {
            *error = "the model gave a wrong number of outputs";
            return false;
        }
        for (size_t i = 0; i < inputs_.size(); ++i)
            if (!rt::TensorAccess::reshapePooled(*inputs_[i], dims[i], *pool_)) {
                *error = "out of memory";
                return false;
            }
        for (size_t i = 0; i < outputs_.size(); ++i) {
            if (void* mem = runner_->outputMemory(i)) {
                rt::TensorAccess::show(*outputs_[i], mem, outDims[i], outTypes[i]);
                continue;
            }
            if (!rt::TensorAccess::reshape(*outputs_[i], outDims[i], outTypes[i])) {
                *error = "out of memory";
                return false;
            }
        }
        current_ = dims;
        prepared_ = true;
        return true;
    }

    std::shared_ptr<const rt::Model> model_;
    std::shared_ptr<rt::BufferPool> pool_;
    std::unique_ptr<rt::Runner> runner_;
    std::vector<std::unique_ptr<Tensor>> inputs_, outputs_;
    std::vector<Tensor*> inPtrs_, outPtrs_;
    std::map<std::string, Tensor*> inputMap_, outputMap_;
    std::vector<std::vector<int>> pending_;
    std::vector<bool> hasPending_;
    std::vector<std::vector<int>> current_;
    bool prepared_ = false;
};

Interpreter::Interpreter(std::shared_ptr<const rt::Model> model)
    : model_(std::move(model)), pool_(std::make_shared<rt::BufferPool>()) {}

Interpreter::~Interpreter() {
    for (const Session* s : sessions_) delete s;
}

Interpreter* Interpreter::createFromBuffer(const void* buffer, size_t size) {
    rt::installParallelBackend();
    if (!buffer || size == 0) {
        rt::logError("createFromBuffer: no model bytes");
        return nullptr;
    }
    std::shared_ptr<const rt::Model> model = rt::loadModel(static_cast<const uint8_t*>(buffer), size);
    if (!model) return nullptr;
    try {
        return new Interpreter(std::move(model));
    } catch (...) {
        rt::logError("createFromBuffer: out of memory");
        return nullptr;
    }
}

Interpreter* Interpreter::createFromFile(const char* file) {
    if (!file || !*file) {
        rt::logError("createFromFile: no file name");
        return nullptr;
    }
    std::vector<char> bytes;
    try {
        std::ifstream in(file, std::ios::binary);
        if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in && !in.eof()) bytes.clear();
    } catch (...) {
        bytes.clear();
    }
    if (bytes.empty()) {
        rt::logError("createFromFile: cannot read %s", file);
        return nullptr;
    }
    return createFromBuffer(bytes.data(), bytes.size());
}

bool Interpreter::owns(const Session* session) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return session && sessions_.count(session) > 0;
}

Session* Interpreter::createSession(const ScheduleConfig& config) {
    if (config.type != MNN_FORWARD_CPU) {
        rt::logError("createSession: only the CPU forward type is available");
        return nullptr;
    }
    try {
        std::unique_ptr<Session> s(new Session(model_, pool_, std::max(1, config.numThread)));
        if (!s->init()) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_.insert(s.get());
        return s.release();
    } catch (...) {
        rt::logError("createSession: out of memory");
        return nullptr;
    }
}

bool Interpreter::releaseSession(Session* session) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!session || sessions_.erase(session) == 0) return false;
    }
    delete session;
    return true;
}

void Interpreter::resizeTensor(Tensor* tensor, const std::vector<int>& dims) {
    if (!tensor) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Session* s : sessions_) {
        if (s->hasInput(tensor)) {
            const_cast<Session*>(s)->requestResize(tensor, dims);
            return;
        }
    }
    rt::logError("resizeTensor ignored: not an input of a session of this interpreter");
}

void Interpreter::resizeSession(Session* session) {
    if (owns(session)) session->applyResize();
}

ErrorCode Interpreter::runSession(Session* session) const {
    if (!owns(session)) return INVALID_VALUE;
    return session->run();
}

Tensor* Interpreter::getSessionInput(const Session* session, const char* name) {
    if (!owns(session)) return nullptr;
    const auto& m = session->inputMap();
    if (!name) return m.empty() ? nullptr : m.begin()->second;
    auto it = m.find(name);
    return it == m.end() ? nullptr : it->second;
}

Tensor* Interpreter::getSessionOutput(const Session* session, const char* name) {
    if (!owns(session)) return nullptr;
    const auto& m = session->outputMap();
    if (!name) return m.empty() ? nullptr : m.begin()->second;
    auto it = m.find(name);
    return it == m.end() ? nullptr : it->second;
}

const std::map<std::string, Tensor*>& Interpreter::getSessionInputAll(const Session* session) const {
    static const std::map<std::string, Tensor*> kEmpty;
    return owns(session) ? session->inputMap() : kEmpty;
}

const std::map<std::string, Tensor*>& Interpreter::getSessionOutputAll(const Session* session) const {
    static const std::map<std::string, Tensor*> kEmpty;
    return owns(session) ? session->outputMap() : kEmpty;
}

}  // namespace MNN
