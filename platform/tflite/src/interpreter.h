// The interpreter: tensors, operators in execution order, shape
// propagation, memory plan and invocation of one subgraph.
#pragma once

#include <pthreadpool.h>

#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "tflite_model_generated.h"

namespace vtlite {

struct QuantParams {
    std::vector<float> scale;
    std::vector<int32_t> zeroPoint;
    int axis = 0;
    bool present() const { return !scale.empty(); }
};

struct Tensor {
    TfLiteTensor pub{};  // what the C interface hands out
    std::string name;
    TfLiteType type = kTfLiteNoType;
    Shape shape;
    QuantParams quant;
    // Value known before running: a model buffer, or data computed while
    // preparing (folded operators, converted weights).
    bool isConst = false;
    bool isInput = false;
    bool isOutput = false;
    bool shaped = false;  // the producing operator has set the shape
    int producer = -1;  // index into Interpreter::nodes, -1 when none
    size_t bytes = 0;
    AlignedBuffer owned;  // storage of prepared constants
    std::unique_ptr<TfLiteIntArray, void (*)(void*)> dims{nullptr, std::free};

    size_t count() const { return flatSize(shape); }
    int rank() const { return (int)shape.size(); }
    template <typename T>
    T* data() const { return reinterpret_cast<T*>(pub.data.raw); }
    float scale() const { return quant.scale.empty() ? 0.0f : quant.scale[0]; }
    int32_t zeroPoint() const { return quant.zeroPoint.empty() ? 0 : quant.zeroPoint[0]; }
    bool perChannel() const { return quant.scale.size() > 1; }
    void setData(const void* p) { pub.data.raw = const_cast<char*>(static_cast<const char*>(p)); }
};

class Interpreter;
struct Node;

// Everything a kernel sees of the graph while it is prepared or run.
struct Ctx {
    Interpreter* interp;
    Node* node;

    int numIn() const;
    int numOut() const;
    bool hasIn(int i) const;
    Tensor& in(int i) const;
    Tensor& out(int i) const;
    pthreadpool_t pool() const;
    bool useXnn() const;
    const fb::Operator* op() const;
    // Reports "<op> (operator <n>): <message>" and returns false.
    bool fail(const char* format, ...) const
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    // Sets the output's shape (and byte size); false when too large.
    bool setShape(Tensor& t, const Shape& s) const;
    bool checkType(const Tensor& t, TfLiteType type, const char* what) const;
    bool checkIO(int minIn, int maxIn, int nOut) const;
};

class Kernel {
public:
    virtual ~Kernel() = default;
    // Checks the inputs and options and sets the outputs' shapes.
    virtual bool prepare(Ctx& c) = 0;
    // Called once every buffer address is final.
    virtual bool setup(Ctx&) { return true; }
    virtual bool eval(Ctx& c) = 0;
    // The output is input 0's bytes under another shape, so the plan may
    // give both the same buffer.
    virtual bool aliasesInput() const { return false; }
    // The output depends on input shapes only, never on their values.
    virtual bool shapeOnly() const { return false; }
};

struct Node {
    int index = 0;        // position in the model's operator list
    int code = 0;         // builtin operator code
    std::string name;     // operator name for messages
    std::vector<int> inputs, outputs;
    const fb::Operator* op = nullptr;
    std::unique_ptr<Kernel> kernel;
    bool folded = false;  // evaluated while preparing
    bool dead = false;    // nothing reads its results: never run
    // Zero padding taken over from a PAD that fed this convolution:
    // top, bottom, left, right.
    int padExtra[4] = {0, 0, 0, 0};
};

struct Options {
    int threads = 1;
    bool useXnnpack = true;
    Reporter reporter;
};

class Interpreter {
public:
    ~Interpreter();
    // Checks the model and prepares every operator; null after one message
    // when the model is refused.
    static std::unique_ptr<Interpreter> create(const uint8_t* data, size_t size, const Options& options);

    bool allocateTensors();
    bool invoke();
    // Bytes of the activation arena of the current plan.
    size_t arenaBytes() const { return arena_.size(); }

    std::vector<Tensor> tensors;
    std::vector<Node> nodes;  // in execution order
    std::vector<int> inputs, outputs;
    Options options;
    pthreadpool_t pool = nullptr;
    bool folding = false;  // operators evaluated while preparing use the plain kernels

private:
    bool build(const uint8_t* data, size_t size);
    bool prepareAll();
    void absorbPadding(Node& conv);
    void dropDeadNodes();
    bool fold(Node& n);
    bool plan();

    AlignedBuffer arena_;
    size_t persistentBytes_ = 0;
    bool allocated_ = false;
    bool broken_ = false;
};

// Operator names of the file format, for messages ("CONV_2D"); a number
// in brackets for codes without a name here.
std::string builtinName(int code);

// Kernels by operator code; null when the runtime lacks the operator.
std::unique_ptr<Kernel> makeBuiltinKernel(int code);
std::unique_ptr<Kernel> makeCustomKernel(const std::string& name);

}  // namespace vtlite
