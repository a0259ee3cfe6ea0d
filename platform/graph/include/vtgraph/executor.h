// The graph executor: tensors, operators in execution order, shape
// propagation from the model inputs, constant folding, memory plan and
// invocation. Front-ends (the .tflite reader, the ONNX reader) fill the
// tensors and operators and call finalize(); a new input size is a new
// prepare() and allocate(), never a new import.
#pragma once

#include <pthreadpool.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vtgraph/common.h"

namespace vtgraph {

// The executor's operators. Front-ends translate their formats' operators
// into these; layouts are channel-last wherever an operator has spatial
// dimensions (NHWC activations, OHWI filters).
enum class Op : int {
    kConv2D,
    kDepthwiseConv2D,
    kTransposeConv2D,
    kFullyConnected,
    kBatchMatMul,
    kAveragePool2D,
    kMaxPool2D,
    kAdd,
    kSub,
    kMul,
    kDiv,
    kPow,
    kMaximum,
    kMinimum,
    kSquaredDifference,
    kRelu,
    kRelu6,
    kReluN1To1,
    kClamp,
    kLogistic,
    kTanh,
    kLeakyRelu,
    kHardSwish,
    kHardSigmoid,
    kSilu,
    kExp,
    kLog,
    kSqrt,
    kRsqrt,
    kFloor,
    kErf,
    kGelu,
    kNeg,
    kAbs,
    kCast,
    kSoftmax,
    kLogSoftmax,
    kPrelu,
    kReshape,
    kSqueeze,
    kExpandDims,
    kShape,
    kConcatenation,
    kPack,
    kSplit,
    kUnpack,
    kTranspose,
    kSlice,
    kStridedSlice,
    kPad,
    kPadV2,
    kSpaceToBatchND,
    kBatchToSpaceND,
    kDepthToSpace,
    kSpaceToDepth,
    kGather,
    kTile,
    kFill,
    kBroadcastTo,
    kMean,
    kSum,
    kReduceMax,
    kArgMax,
    kArgMin,
    kResizeBilinear,
    kResizeNearestNeighbor,
    kQuantize,
    kDequantize,
    kDensify,
    kDetectionPostProcess,
    kLstm,
    kCount
};

// Name of an executor operator ("CONV_2D"), for messages.
const char* opName(Op op);

// Operator options by name: integers, floats, integer and float lists,
// texts and raw bytes. Front-ends set them while reading a model; kernels
// read them while preparing.
class Attrs {
public:
    void set(const std::string& key, int64_t v);
    void setFloat(const std::string& key, double v);
    void set(const std::string& key, std::vector<int64_t> v);
    void set(const std::string& key, std::vector<float> v);
    void set(const std::string& key, std::string v);
    void setBytes(const std::string& key, std::vector<uint8_t> v);

    bool has(const char* key) const { return find(key) != nullptr; }
    int64_t i(const char* key, int64_t def = 0) const;
    float f(const char* key, float def = 0.0f) const;
    // Null when absent.
    const std::vector<int64_t>* ints(const char* key) const;
    const std::vector<float>* floats(const char* key) const;
    const std::string* str(const char* key) const;
    const std::vector<uint8_t>* bytes(const char* key) const;

private:
    struct Value {
        enum Kind { kInt, kFloat, kInts, kFloats, kString, kBytes } kind = kInt;
        int64_t i = 0;
        double f = 0;
        std::vector<int64_t> ints;
        std::vector<float> floats;
        std::string s;
        std::vector<uint8_t> bytes;
    };
    const Value* find(const char* key) const;
    Value& slot(const std::string& key);
    std::vector<std::pair<std::string, Value>> items_;
};

struct QuantParams {
    std::vector<float> scale;
    std::vector<int32_t> zeroPoint;
    int axis = 0;
    bool present() const { return !scale.empty(); }
};

struct Tensor {
    std::string name;
    DataType type = kNoType;
    Shape shape;
    QuantParams quant;
    // Value known before running: model data (modelConst), or data computed
    // while preparing (folded operators, converted weights).
    bool isConst = false;
    // Data given by the model; kept by every prepare.
    bool modelConst = false;
    // The data lives in a runtime buffer with kBufferSlack readable bytes
    // after its end (model data in the file's bytes has none).
    bool slack = false;
    // Folded from model data alone: the same at every input size, so it is
    // kept across prepares.
    bool staticConst = false;
    bool isInput = false;
    bool isOutput = false;
    bool shaped = false;  // the producing operator has set the shape
    int producer = -1;    // index into Executor::nodes, -1 when none
    size_t bytes = 0;
    AlignedBuffer owned;  // storage of prepared constants

    size_t count() const { return flatSize(shape); }
    int rank() const { return (int)shape.size(); }
    template <typename T>
    T* data() const {
        return reinterpret_cast<T*>(data_);
    }
    float scale() const { return quant.scale.empty() ? 0.0f : quant.scale[0]; }
    int32_t zeroPoint() const { return quant.zeroPoint.empty() ? 0 : quant.zeroPoint[0]; }
    bool perChannel() const { return quant.scale.size() > 1; }
    void setData(const void* p) { data_ = const_cast<void*>(p); }
    // True when the data lives in a buffer of the runtime's own (with slack
    // after its end), not in the model's bytes.
    bool runtimeOwned() const { return !modelConst || slack || owned.data() != nullptr; }

private:
    void* data_ = nullptr;
};

class Executor;
struct Node;
class PoolTurn;

// Everything a kernel sees of the graph while it is prepared or run.
struct Ctx {
    Executor* exec;
    Node* node;

    int numIn() const;
    int numOut() const;
    bool hasIn(int i) const;
    Tensor& in(int i) const;
    Tensor& out(int i) const;
    pthreadpool_t pool() const;
    bool useXnn() const;
    const Attrs& attrs() const;
    // Reports "<op> (operator <n>): <message>" and returns false.
    bool fail(const char* format, ...) const
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    // Sets the output's shape (and byte size); false when too large.
    bool setShape(Tensor& t, const Shape& s) const;
    bool checkType(const Tensor& t, DataType type, const char* what) const;
    bool checkIO(int minIn, int maxIn, int nOut) const;
};

class Kernel {
public:
    virtual ~Kernel() = default;
    // Checks the inputs and options and sets the outputs' shapes. Called
    // again for every new set of input shapes.
    virtual bool prepare(Ctx& c) = 0;
    // Called once every buffer address is final.
    virtual bool setup(Ctx&) { return true; }
    virtual bool eval(Ctx& c) = 0;
    // The output is input 0's bytes under another shape, so the plan may
    // give both the same buffer.
    virtual bool aliasesInput(const Ctx&) const { return false; }
    // An input whose buffer the output may take over when this operator is
    // its last reader (-1: none). Only element-wise operators offer one: each
    // output element is written after the input element at the same place
    // has been read.
    virtual int inPlaceInput(const Ctx&) const { return -1; }
    // The output depends on input shapes only, never on their values.
    virtual bool shapeOnly() const { return false; }
    // The kernel takes its inputs' addresses when it runs, not at setup.
    virtual bool readsInputsWhenRun() const { return false; }
};

struct Node {
    int index = 0;         // the front-end's operator number, for messages
    Op op = Op::kCount;
    std::string name;      // operator name for messages
    std::vector<int> graphInputs;  // as the model states them
    std::vector<int> inputs;       // what runs: graph inputs after rewrites
    std::vector<int> outputs;
    Attrs attrs;
    std::unique_ptr<Kernel> kernel;
    bool folded = false;   // evaluated while preparing
    bool staticFolded = false;  // folded from model data: kept across prepares
    bool dead = false;     // nothing reads its results: never run
    // Zero padding taken over from a PAD that fed this convolution:
    // top, bottom, left, right.
    int padExtra[4] = {0, 0, 0, 0};
    // The operator's work is large enough to be shared out on the thread
    // pool; small operators run on the calling thread (waking the workers
    // costs more than they would save).
    bool parallel = true;
    // Time on the calling thread from the end of this parallel operator to
    // the start of the next one, at the last invocation (microseconds);
    // negative for the last one: the time to the end of the invocation.
    double gapAfter = 0;
    // A SILU written over this convolution's output, its only reader, is
    // done by the convolution as it stores (fusedSilu); that SILU is then
    // not run (fusedAway).
    bool fusedSilu = false;
    bool fusedAway = false;
};

struct Options {
    int threads = 1;
    bool useXnnpack = true;
    Reporter reporter;
};

class Executor {
public:
    Executor();
    virtual ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Adds a tensor or an operator while a front-end reads its model;
    // returns its index.
    int addTensor(Tensor t);
    int addNode(Op op, std::string name, int index, std::vector<int> inputs, std::vector<int> outputs,
                Attrs attrs = Attrs());

    // Checks the graph the front-end filled in (indices, one writer per
    // tensor, no writes to constants or inputs, every tensor read defined,
    // acyclic), puts the operators in execution order, makes their kernels
    // and looks up the shared thread pool. False after one message.
    bool finalize();
    // Shapes from the current input shapes, folding, rewrites. False after
    // one message when an operator refuses its inputs.
    bool prepare();
    // Plans and allocates the activation memory and sets up the kernels.
    bool allocate();
    bool invoke();
    // True when model input `index` may be read from the caller's memory for
    // one invocation instead of being copied into its buffer: every reader
    // takes its address when it runs and writes elsewhere.
    bool inputBorrowable(size_t index) const;
    // invoke() reading model input `index` from `data` (its shape's bytes,
    // which stay the caller's); only when inputBorrowable(index).
    bool invokeWithInput(size_t index, const void* data);
    // Where invoke() writes model output `index` when that is the
    // executor's own activation memory, which nothing writes between
    // invocations: a caller may read the output there instead of copying
    // it. Valid until the next prepare() or allocate(); null for an output
    // held elsewhere (a constant) or before allocate().
    const void* outputMemory(size_t index) const;
    // Gives model input `index` a new shape; prepare() and allocate() must
    // follow before the next invoke.
    bool resizeInput(size_t index, const Shape& shape);
    // Makes the kernel of node `index` (added last, its inputs shaped) and
    // prepares and, when possible, folds it: a front-end's view of shapes
    // and constants while it is still adding operators.
    bool prepareNode(size_t index);

    // Bytes of the activation arena the current plan uses.
    size_t arenaBytes() const { return arenaUsed_; }
    bool allocated() const { return allocated_; }

    std::vector<Tensor> tensors;
    std::vector<Node> nodes;  // in execution order after finalize()
    std::vector<int> inputs, outputs;
    Options options;
    // The process's shared pool for options.threads (vtgraph/threads.h),
    // which kernels are set up for; an invocation runs on the shared pool
    // when it gets a turn on the workers, otherwise on the calling thread.
    pthreadpool_t pool = nullptr;
    // What kernels are handed as their pool at this moment.
    pthreadpool_t activePool() const { return active_; }
    bool folding = false;  // operators evaluated while preparing use the plain kernels

protected:
    const Reporter& rep() const { return options.reporter; }

private:
    bool orderNodes();
    bool prepareOne(Node& n);
    void absorbPadding(Node& conv);
    void dropDeadNodes();
    void fuseActivations();
    bool fold(Node& n, bool isStatic);
    bool plan();
    bool setupKernels();
    bool invokeProfiled(PoolTurn& turn);
    void printProfile() const;
    double workOf(const Node& n) const;
    // Operators below this much work run on the calling thread.
    static constexpr double kParallelWork = 1 << 16;
    // Serial stretches at least this long (microseconds) after a parallel
    // operator send the workers to sleep: for the stretch less about a
    // worker's wake-up delay when another parallel operator follows, until
    // the next invocation otherwise.
    static constexpr double kNapGapUs = 60;
    static constexpr double kWakeLeadUs = 30;

    pthreadpool_t active_ = nullptr;
    AlignedBuffer arena_;
    size_t arenaUsed_ = 0;
    size_t staticBytes_ = 0;   // model copies and static folds
    size_t foldedBytes_ = 0;   // folds of this prepare
    bool prepared_ = false;
    bool allocated_ = false;
    bool broken_ = false;
    bool profile_ = false;
    size_t profileTop_ = 12;  // slowest operators listed
    std::vector<double> opTime_, nodeTime_;
    size_t profiledRuns_ = 0;
};

// Kernels by operator; null when the executor lacks the operator.
std::unique_ptr<Kernel> makeKernel(Op op);

// Half-precision bits to float.
float halfToFloat(uint16_t h);

}  // namespace vtgraph
