// The runtime's interpreter: one model, any number of sessions. A session
// owns its input and output tensors, addressed by name; the name maps are
// ordered by name. Session tensors use the channel-plane (CAFFE) layout.
//
// Models are recognised by their first bytes: ONNX protobuf files and Caffe
// bundles (see VTCaffeBundle.h). Every failure is reported by a null result
// or an error code; nothing throws.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "MNN/ErrorCode.hpp"
#include "MNN/Tensor.hpp"

namespace MNN {

enum MNNForwardType {
    MNN_FORWARD_CPU = 0,
};

struct ScheduleConfig {
    MNNForwardType type = MNN_FORWARD_CPU;
    // Threads one inference of the session may use; values below 1 mean 1.
    int numThread = 4;
};

class Session;

namespace rt {
class Model;
struct BufferPool;
}

class Interpreter {
public:
    // Null (after one log line) when the file cannot be read or its format is
    // not recognised or malformed.
    static Interpreter* createFromFile(const char* file);
    // The bytes are copied; the caller's buffer may go away afterwards.
    static Interpreter* createFromBuffer(const void* buffer, size_t size);
    ~Interpreter();

    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    // A CPU session with the model's input shapes (dimensions the model
    // leaves open: batch 1, others kDefaultOpenDimension). Output shapes are
    // known on return. Null when the model cannot be prepared.
    Session* createSession(const ScheduleConfig& config);
    bool releaseSession(Session* session);

    // Requests new dimensions (CAFFE order) for a session input; they take
    // effect at the next resizeSession. Invalid dimensions are ignored.
    void resizeTensor(Tensor* tensor, const std::vector<int>& dims);
    // Applies requested input dimensions and recomputes the output shapes.
    // When the model cannot run at the new sizes the session keeps its
    // previous shapes (the input tensors then still show them).
    void resizeSession(Session* session);

    ErrorCode runSession(Session* session) const;

    // A null name gives the first input in name order. Null when absent.
    Tensor* getSessionInput(const Session* session, const char* name);
    Tensor* getSessionOutput(const Session* session, const char* name);
    const std::map<std::string, Tensor*>& getSessionInputAll(const Session* session) const;
    const std::map<std::string, Tensor*>& getSessionOutputAll(const Session* session) const;

    static constexpr int kDefaultOpenDimension = 256;

private:
    explicit Interpreter(std::shared_ptr<const rt::Model> model);
    bool owns(const Session* session) const;

    std::shared_ptr<const rt::Model> model_;
    std::shared_ptr<rt::BufferPool> pool_;
    mutable std::mutex mutex_;
    std::set<const Session*> sessions_;
};

}  // namespace MNN
