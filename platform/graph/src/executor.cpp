#include "vtgraph/executor.h"

#include "kernels/util.h"
#include "vtgraph/threads.h"

#include <xnnpack.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <numeric>
#include <queue>

namespace vtgraph {

namespace {

bool xnnReady() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = xnn_initialize(nullptr) == xnn_status_success; });
    return ok;
}

}  // namespace

// ---------------------------------------------------------------- Attrs

Attrs::Value& Attrs::slot(const std::string& key) {
    for (auto& kv : items_)
        if (kv.first == key) {
            kv.second = Value();
            return kv.second;
        }
    items_.emplace_back(key, Value());
    return items_.back().second;
}

const Attrs::Value* Attrs::find(const char* key) const {
    for (const auto& kv : items_)
        if (kv.first == key) return &kv.second;
    return nullptr;
}

void Attrs::set(const std::string& key, int64_t v) {
    Value& s = slot(key);
    s.kind = Value::kInt;
    s.i = v;
    s.f = (double)v;
}
void Attrs::setFloat(const std::string& key, double v) {
    Value& s = slot(key);
    s.kind = Value::kFloat;
    s.f = v;
}
void Attrs::set(const std::string& key, std::vector<int64_t> v) {
    Value& s = slot(key);
    s.kind = Value::kInts;
    s.ints = std::move(v);
}
void Attrs::set(const std::string& key, std::vector<float> v) {
    Value& s = slot(key);
    s.kind = Value::kFloats;
    s.floats = std::move(v);
}
void Attrs::set(const std::string& key, std::string v) {
    Value& s = slot(key);
    s.kind = Value::kString;
    s.s = std::move(v);
}
void Attrs::setBytes(const std::string& key, std::vector<uint8_t> v) {
    Value& s = slot(key);
    s.kind = Value::kBytes;
    s.bytes = std::move(v);
}

int64_t Attrs::i(const char* key, int64_t def) const {
    const Value* v = find(key);
    if (!v) return def;
    if (v->kind == Value::kInt) return v->i;
    if (v->kind == Value::kFloat && v->f >= -9e18 && v->f <= 9e18) return (int64_t)v->f;
    return def;
}

float Attrs::f(const char* key, float def) const {
    const Value* v = find(key);
    if (!v) return def;
    if (v->kind == Value::kFloat) return (float)v->f;
    if (v->kind == Value::kInt) return (float)v->i;
    return def;
}

const std::vector<int64_t>* Attrs::ints(const char* key) const {
    const Value* v = find(key);
    return v && v->kind == Value::kInts ? &v->ints : nullptr;
}
const std::vector<float>* Attrs::floats(const char* key) const {
    const Value* v = find(key);
    return v && v->kind == Value::kFloats ? &v->floats : nullptr;
}
const std::string* Attrs::str(const char* key) const {
    const Value* v = find(key);
    return v && v->kind == Value::kString ? &v->s : nullptr;
}
const std::vector<uint8_t>* Attrs::bytes(const char* key) const {
    const Value* v = find(key);
    return v && v->kind == Value::kBytes ? &v->bytes : nullptr;
}

// ---------------------------------------------------------------- Ctx

namespace {
// What the kernels are handed as their pool for the length of a scope.
class PoolScope {
public:
    PoolScope(pthreadpool_t& slot, pthreadpool_t pool) : slot_(slot), saved_(slot) { slot_ = pool; }
    ~PoolScope() { slot_ = saved_; }
    PoolScope(const PoolScope&) = delete;
    PoolScope& operator=(const PoolScope&) = delete;

private:
    pthreadpool_t& slot_;
    pthreadpool_t saved_;
};
}  // namespace


int Ctx::numIn() const { return (int)node->inputs.size(); }
int Ctx::numOut() const { return (int)node->outputs.size(); }
bool Ctx::hasIn(int i) const { return i >= 0 && i < numIn() && node->inputs[i] >= 0; }
Tensor& Ctx::in(int i) const { return exec->tensors[node->inputs[i]]; }
Tensor& Ctx::out(int i) const { return exec->tensors[node->outputs[i]]; }
pthreadpool_t Ctx::pool() const { return node->parallel ? exec->activePool() : nullptr; }
bool Ctx::useXnn() const { return exec->options.useXnnpack && !exec->folding; }
const Attrs& Ctx::attrs() const { return node->attrs; }

bool Ctx::fail(const char* format, ...) const {
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    exec->options.reporter.report("%s (operator %d): %s", node->name.c_str(), node->index, buf);
    return false;
}

bool Ctx::setShape(Tensor& t, const Shape& s) const {
    if ((int)s.size() > kMaxRank) return fail("output rank %d is above %d", (int)s.size(), kMaxRank);
    size_t bytes;
    if (!byteSize(s, t.type, &bytes)) return fail("output shape %s is too large", shapeText(s).c_str());
    t.shape = s;
    t.bytes = bytes;
    t.shaped = true;
    return true;
}

bool Ctx::checkType(const Tensor& t, DataType type, const char* what) const {
    if (t.type == type) return true;
    return fail("%s has type %s, expected %s", what, typeName(t.type), typeName(type));
}

bool Ctx::checkIO(int minIn, int maxIn, int nOut) const {
    if (numIn() < minIn || numIn() > maxIn) {
        if (minIn == maxIn) return fail("expects %d inputs, has %d", minIn, numIn());
        return fail("expects %d to %d inputs, has %d", minIn, maxIn, numIn());
    }
    for (int i = 0; i < minIn; ++i)
        if (!hasIn(i)) return fail("input %d is missing", i);
    if (numOut() != nOut) return fail("expects %d outputs, has %d", nOut, numOut());
    return true;
}

// ---------------------------------------------------------------- building

Executor::Executor() {
    const char* p = std::getenv("VANTREL_GRAPH_PROFILE");
    profile_ = p && *p && *p != '0';
    // A number above 1 is how many of the slowest operators to list.
    if (profile_ && std::atoi(p) > 1) profileTop_ = (size_t)std::atoi(p);
}

Executor::~Executor() {
    if (profile_) printProfile();
}

int Executor::addTensor(Tensor t) {
    tensors.push_back(std::move(t));
    return (int)tensors.size() - 1;
}

int Executor::addNode(Op op, std::string name, int index, std::vector<int> ins, std::vector<int> outs, Attrs attrs) {
    Node n;
    n.op = op;
    n.name = std::move(name);
    n.index = index;
    n.graphInputs = std::move(ins);
    n.inputs = n.graphInputs;
    n.outputs = std::move(outs);
    n.attrs = std::move(attrs);
    nodes.push_back(std::move(n));
    return (int)nodes.size() - 1;
}

bool Executor::finalize() {
    if (options.threads < 1) options.threads = 1;
    if (options.useXnnpack && !xnnReady()) options.useXnnpack = false;
    const size_t nTensors = tensors.size();
    for (const auto* list : {&inputs, &outputs}) {
        for (int idx : *list) {
            if (idx < 0 || (size_t)idx >= nTensors) {
                rep().report("%s tensor index %d is out of range (%zu tensors)",
                             list == &inputs ? "model input" : "model output", idx, nTensors);
                return false;
            }
        }
    }
    for (Tensor& t : tensors) {
        if (t.modelConst) t.isConst = true;
        t.shaped = t.isConst;
        t.isInput = t.isOutput = false;
        if (t.modelConst && t.owned.data()) staticBytes_ += t.bytes;
    }
    for (int idx : inputs) {
        if (tensors[idx].isConst) {
            rep().report("model input tensor %d (%s) holds constant data", idx, tensors[idx].name.c_str());
            return false;
        }
        tensors[idx].isInput = true;
        tensors[idx].shaped = true;
    }
    for (int idx : outputs) tensors[idx].isOutput = true;

    std::vector<int> producerOf(nTensors, -1);
    for (size_t k = 0; k < nodes.size(); ++k) {
        Node& n = nodes[k];
        for (int idx : n.graphInputs) {
            if (idx < -1 || idx >= (int64_t)nTensors) {
                rep().report("operator %d (%s) reads tensor %d of %zu", n.index, n.name.c_str(), idx, nTensors);
                return false;
            }
        }
        for (int idx : n.outputs) {
            if (idx < 0 || (size_t)idx >= nTensors) {
                rep().report("operator %d (%s) writes tensor %d of %zu", n.index, n.name.c_str(), idx, nTensors);
                return false;
            }
            if (producerOf[idx] >= 0) {
                rep().report("tensor %d (%s) is written by operators %d and %d", idx, tensors[idx].name.c_str(),
                             nodes[producerOf[idx]].index, n.index);
                return false;
            }
            if (tensors[idx].isConst || tensors[idx].isInput) {
                rep().report("operator %d (%s) writes tensor %d (%s), which is a constant or a model input", n.index,
                             n.name.c_str(), idx, tensors[idx].name.c_str());
                return false;
            }
            producerOf[idx] = (int)k;
        }
    }
    // Every tensor read must be defined: constant, model input or written by
    // an operator.
    auto defined = [&](int idx) { return tensors[idx].isConst || tensors[idx].isInput || producerOf[idx] >= 0; };
    for (const Node& n : nodes) {
        for (int idx : n.graphInputs) {
            if (idx >= 0 && !defined(idx)) {
                rep().report("operator %d (%s) reads tensor %d (%s), which nothing defines", n.index, n.name.c_str(),
                             idx, tensors[idx].name.c_str());
                return false;
            }
        }
    }
    for (int idx : outputs) {
        if (!defined(idx)) {
            rep().report("model output tensor %d (%s) is never computed", idx, tensors[idx].name.c_str());
            return false;
        }
    }
    if (!orderNodes()) return false;
    for (Node& n : nodes) {
        n.kernel = makeKernel(n.op);
        if (!n.kernel) {
            rep().report("unsupported operator %s (operator %d)", n.name.c_str(), n.index);
            return false;
        }
    }
    // Null (everything on the calling thread) for one thread, one CPU, or
    // when no thread can be started.
    if (options.threads > 1 && !pool) pool = sharedPool(options.threads);
    return true;
}

// Execution order: a topological order that keeps the stored order where it
// can; a cycle leaves operators that can never run.
bool Executor::orderNodes() {
    const size_t nOps = nodes.size();
    std::vector<int> producerOf(tensors.size(), -1);
    for (size_t k = 0; k < nOps; ++k)
        for (int idx : nodes[k].outputs) producerOf[idx] = (int)k;
    std::vector<int> pending(nOps, 0);
    std::vector<std::vector<int>> consumers(nOps);
    for (size_t k = 0; k < nOps; ++k) {
        for (int idx : nodes[k].graphInputs) {
            if (idx >= 0 && producerOf[idx] >= 0) {
                ++pending[k];
                consumers[producerOf[idx]].push_back((int)k);
            }
        }
    }
    std::priority_queue<int, std::vector<int>, std::greater<int>> ready;
    for (size_t k = 0; k < nOps; ++k)
        if (pending[k] == 0) ready.push((int)k);
    std::vector<int> order;
    order.reserve(nOps);
    while (!ready.empty()) {
        int k = ready.top();
        ready.pop();
        order.push_back(k);
        for (int c : consumers[k])
            if (--pending[c] == 0) ready.push(c);
    }
    if (order.size() != nOps) {
        size_t stuck = 0;
        for (size_t k = 0; k < nOps; ++k)
            if (pending[k] > 0) {
                stuck = k;
                break;
            }
        rep().report("operator graph has a cycle (operator %d (%s) depends on its own result)", nodes[stuck].index,
                     nodes[stuck].name.c_str());
        return false;
    }
    std::vector<Node> sorted;
    sorted.reserve(nOps);
    for (int k : order) sorted.push_back(std::move(nodes[k]));
    nodes = std::move(sorted);
    for (Tensor& t : tensors) t.producer = -1;
    for (size_t pos = 0; pos < nodes.size(); ++pos)
        for (int idx : nodes[pos].outputs) tensors[idx].producer = (int)pos;
    return true;
}

// ---------------------------------------------------------------- preparing

// A convolution fed by a zero PAD on the spatial dimensions reads the PAD's
// input directly with the padding added to its own; the PAD then has no
// reader left and is dropped, which saves a full copy of the tensor.
void Executor::absorbPadding(Node& conv) {
    if (conv.inputs.empty() || conv.inputs[0] < 0) return;
    const Tensor& padded = tensors[conv.inputs[0]];
    if (padded.producer < 0 || padded.isOutput) return;
    const Node& pad = nodes[padded.producer];
    if (pad.folded || (pad.op != Op::kPad && pad.op != Op::kPadV2) || pad.inputs.size() < 2 || pad.inputs[0] < 0 ||
        pad.inputs[1] < 0)
        return;
    const Tensor& src = tensors[pad.inputs[0]];
    const Tensor& amounts = tensors[pad.inputs[1]];
    if (src.rank() != 4 || !amounts.isConst || amounts.type != kInt32 || amounts.count() != 8) return;
    if (src.type != padded.type || src.scale() != padded.scale() || src.zeroPoint() != padded.zeroPoint() ||
        src.perChannel())
        return;
    // The padded value must stand for real zero.
    if (pad.op == Op::kPadV2 && pad.inputs.size() > 2 && pad.inputs[2] >= 0) {
        const Tensor& v = tensors[pad.inputs[2]];
        if (!v.isConst || v.count() != 1 || v.type != src.type) return;
        if (src.type == kFloat32 && v.data<float>()[0] != 0.0f) return;
        if (src.type == kUInt8 && v.data<uint8_t>()[0] != src.zeroPoint()) return;
        if (src.type == kInt8 && v.data<int8_t>()[0] != src.zeroPoint()) return;
        if (src.type != kFloat32 && src.type != kUInt8 && src.type != kInt8) return;
    }
    const int32_t* a = amounts.data<int32_t>();
    if (a[0] != 0 || a[1] != 0 || a[6] != 0 || a[7] != 0) return;
    for (int k = 2; k < 6; ++k)
        if (a[k] < 0 || a[k] > (1 << 16)) return;
    conv.padExtra[0] += a[2];
    conv.padExtra[1] += a[3];
    conv.padExtra[2] += a[4];
    conv.padExtra[3] += a[5];
    conv.inputs[0] = pad.inputs[0];
}

// Marks operators none of whose results is read or returned.
void Executor::dropDeadNodes() {
    std::vector<int> readers(tensors.size(), 0);
    for (const Node& n : nodes)
        for (int idx : n.inputs)
            if (idx >= 0) ++readers[idx];
    for (int i = (int)nodes.size() - 1; i >= 0; --i) {
        Node& n = nodes[i];
        if (n.folded) continue;
        bool used = false;
        for (int idx : n.outputs)
            if (readers[idx] > 0 || tensors[idx].isOutput) used = true;
        if (used) continue;
        n.dead = true;
        for (int idx : n.inputs)
            if (idx >= 0) --readers[idx];
    }
}

bool Executor::resizeInput(size_t index, const Shape& shape) {
    if (index >= inputs.size()) {
        rep().report("model input %zu does not exist", index);
        return false;
    }
    Tensor& t = tensors[inputs[index]];
    if ((int)shape.size() > kMaxRank) {
        rep().report("input %s: rank %zu is above %d", t.name.c_str(), shape.size(), kMaxRank);
        return false;
    }
    size_t bytes;
    if (!byteSize(shape, t.type, &bytes)) {
        rep().report("input %s: shape %s is too large", t.name.c_str(), shapeText(shape).c_str());
        return false;
    }
    if (t.shape == shape) return true;
    t.shape = shape;
    t.bytes = bytes;
    prepared_ = false;
    allocated_ = false;
    return true;
}

bool Executor::prepare() {
    if (broken_) {
        rep().report("interpreter is unusable after an earlier failure");
        return false;
    }
    prepared_ = false;
    allocated_ = false;
    foldedBytes_ = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // Operators folded now run on the workers when they are free.
    PoolTurn turn(pool ? options.threads : 1);
    PoolScope scope(active_, turn.pool());
    turn.used();
    // Everything derived from the input shapes is computed afresh; model
    // data and what was folded from model data alone stay.
    for (Tensor& t : tensors) {
        if (t.modelConst || t.staticConst) continue;
        t.isConst = false;
        t.shaped = t.isInput;
        t.owned.reset();
        t.setData(nullptr);
    }
    for (Node& n : nodes) {
        if (n.staticFolded) continue;
        n.folded = false;
        n.dead = false;
        n.inputs = n.graphInputs;
        std::fill(std::begin(n.padExtra), std::end(n.padExtra), 0);
    }
    for (Node& n : nodes) {
        if (n.staticFolded) continue;
        if (!prepareOne(n)) return false;
    }
    dropDeadNodes();
    prepared_ = true;
    if (profile_)
        std::fprintf(stderr, "graph prepare: %.2f ms\n",
                     std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    return true;
}

bool Executor::prepareOne(Node& n) {
    for (int idx : n.outputs) tensors[idx].shaped = false;
    if (n.op == Op::kConv2D || n.op == Op::kDepthwiseConv2D) absorbPadding(n);
    Ctx c{this, &n};
    if (!n.kernel->prepare(c)) return false;
    for (int idx : n.outputs) {
        if (!tensors[idx].shaped) return c.fail("output %d was given no shape", idx);
    }
    bool allConst = true, allStatic = true;
    for (int idx : n.inputs) {
        if (idx < 0) continue;
        const Tensor& t = tensors[idx];
        if (!t.isConst) allConst = false;
        if (!t.modelConst && !t.staticConst) allStatic = false;
    }
    if (allConst || n.kernel->shapeOnly()) return fold(n, allStatic);
    return true;
}

bool Executor::prepareNode(size_t index) {
    if (index >= nodes.size()) return false;
    Node& n = nodes[index];
    for (int idx : n.inputs) {
        if (idx < -1 || idx >= (int)tensors.size() || (idx >= 0 && !tensors[idx].shaped)) {
            rep().report("%s (operator %d): input tensor %d is not defined", n.name.c_str(), n.index, idx);
            return false;
        }
    }
    for (int idx : n.outputs) {
        if (idx < 0 || idx >= (int)tensors.size()) {
            rep().report("%s (operator %d): output tensor %d does not exist", n.name.c_str(), n.index, idx);
            return false;
        }
        tensors[idx].producer = (int)index;
    }
    if (!n.kernel) n.kernel = makeKernel(n.op);
    if (!n.kernel) {
        rep().report("unsupported operator %s (operator %d)", n.name.c_str(), n.index);
        return false;
    }
    n.inputs = n.graphInputs;
    std::fill(std::begin(n.padExtra), std::end(n.padExtra), 0);
    n.folded = n.staticFolded = false;
    return prepareOne(n);
}

// Runs an operator whose inputs are all known now and keeps its outputs as
// constants.
bool Executor::fold(Node& n, bool isStatic) {
    Ctx c{this, &n};
    size_t& bytes = isStatic ? staticBytes_ : foldedBytes_;
    for (int idx : n.outputs) {
        Tensor& t = tensors[idx];
        size_t total;
        if (!addOk(bytes, t.bytes, &bytes) || !addOk(staticBytes_, foldedBytes_, &total) || total > kMaxTotalBytes ||
            !t.owned.allocate(t.bytes))
            return c.fail("out of memory for a %zu-byte constant", t.bytes);
        t.setData(t.owned.data());
    }
    folding = true;
    bool ok = n.kernel->setup(c) && n.kernel->eval(c);
    folding = false;
    if (!ok) return false;
    for (int idx : n.outputs) {
        tensors[idx].isConst = true;
        tensors[idx].staticConst = isStatic;
    }
    n.folded = true;
    n.staticFolded = isStatic;
    return true;
}

bool Executor::plan() {
    const int nSteps = (int)nodes.size();
    const size_t nT = tensors.size();
    std::vector<int> group(nT);
    std::iota(group.begin(), group.end(), 0);
    std::function<int(int)> find = [&](int x) {
        while (group[x] != x) x = group[x] = group[group[x]];
        return x;
    };
    auto needsArena = [&](const Tensor& t) {
        return !t.isConst && (t.isInput || (t.producer >= 0 && !nodes[t.producer].folded && !nodes[t.producer].dead));
    };
    for (Node& n : nodes) {
        if (n.folded || n.dead || n.inputs.empty() || n.outputs.size() != 1 || n.inputs[0] < 0) continue;
        Ctx c{this, &n};
        if (!n.kernel->aliasesInput(c)) continue;
        const Tensor& a = tensors[n.inputs[0]];
        const Tensor& b = tensors[n.outputs[0]];
        if (needsArena(a) && needsArena(b) && !b.isOutput && a.bytes == b.bytes) group[n.outputs[0]] = find(n.inputs[0]);
    }
    struct Span {
        int first = INT32_MAX, last = -1;
        size_t bytes = 0, offset = 0;
        bool used = false;
    };
    std::vector<Span> spans(nT);
    auto touch = [&](int idx, int step) {
        Span& s = spans[find(idx)];
        s.used = true;
        s.first = std::min(s.first, step);
        s.last = std::max(s.last, step);
        s.bytes = std::max(s.bytes, tensors[idx].bytes);
    };
    for (size_t i = 0; i < nT; ++i) {
        const Tensor& t = tensors[i];
        if (!needsArena(t)) continue;
        // Model inputs keep their bytes for the whole invocation: callers
        // may invoke again without writing a new input.
        if (t.isInput) {
            touch((int)i, 0);
            touch((int)i, nSteps);
        }
        if (t.producer >= 0) touch((int)i, t.producer);
        if (t.isOutput) touch((int)i, nSteps);
    }
    for (int s = 0; s < nSteps; ++s) {
        const Node& n = nodes[s];
        if (n.folded || n.dead) continue;
        for (int idx : n.inputs)
            if (idx >= 0 && needsArena(tensors[idx])) touch(idx, s);
    }
    // An element-wise operator that is the last reader of its input writes
    // over it: the output joins the input's buffer (neither may be a model
    // input or output, which live for the whole invocation).
    for (int s = 0; s < nSteps; ++s) {
        Node& n = nodes[s];
        if (n.folded || n.dead || n.outputs.size() != 1) continue;
        Ctx c{this, &n};
        const int k = n.kernel->inPlaceInput(c);
        if (k < 0 || k >= (int)n.inputs.size() || n.inputs[k] < 0) continue;
        const int ai = n.inputs[k], bi = n.outputs[0];
        const Tensor& a = tensors[ai];
        const Tensor& b = tensors[bi];
        if (!needsArena(a) || !needsArena(b) || a.isInput || a.isOutput || b.isOutput || a.bytes != b.bytes ||
            a.type != b.type)
            continue;
        const int ra = find(ai), rb = find(bi);
        if (ra == rb || spans[ra].last != s || spans[rb].first != s) continue;
        // Another input of this operator in the same buffer is read while
        // the output is written: only the one element-wise input may be.
        bool shared = false;
        for (size_t j = 0; j < n.inputs.size(); ++j)
            if ((int)j != k && n.inputs[j] >= 0 && find(n.inputs[j]) == ra) shared = true;
        if (shared) continue;
        group[rb] = ra;
        spans[ra].last = spans[rb].last;
        spans[ra].bytes = std::max(spans[ra].bytes, spans[rb].bytes);
        spans[rb] = Span();
    }
    // Greedy placement, largest first, at the lowest offset that does not
    // overlap a live buffer.
    std::vector<int> roots;
    for (size_t i = 0; i < nT; ++i)
        if (spans[i].used && find((int)i) == (int)i) roots.push_back((int)i);
    std::sort(roots.begin(), roots.end(), [&](int a, int b) {
        if (spans[a].bytes != spans[b].bytes) return spans[a].bytes > spans[b].bytes;
        return a < b;
    });
    std::vector<int> placed;
    size_t total = 0;
    for (int r : roots) {
        Span& s = spans[r];
        size_t need = alignUp(s.bytes + kBufferSlack, kBufferAlign);
        std::vector<std::pair<size_t, size_t>> busy;
        for (int p : placed) {
            const Span& o = spans[p];
            if (o.first <= s.last && s.first <= o.last)
                busy.emplace_back(o.offset, alignUp(o.bytes + kBufferSlack, kBufferAlign));
        }
        std::sort(busy.begin(), busy.end());
        size_t off = 0;
        for (auto& b : busy) {
            if (b.first >= off + need) break;
            off = std::max(off, b.first + b.second);
        }
        s.offset = off;
        placed.push_back(r);
        if (!addOk(off, need, &off)) {
            rep().report("tensor memory plan overflows");
            return false;
        }
        total = std::max(total, off);
    }
    // The arena only grows: a plan for another input size that fits reuses
    // it as it is (no new pages to fault in).
    if (total + staticBytes_ + foldedBytes_ > kMaxTotalBytes ||
        (arena_.size() < std::max<size_t>(total, 1) && !arena_.grow(std::max<size_t>(total, 1)))) {
        rep().report("could not allocate %zu bytes of tensor memory", total);
        return false;
    }
    arenaUsed_ = total;
    for (size_t i = 0; i < nT; ++i) {
        if (!needsArena(tensors[i])) continue;
        const Span& s = spans[find((int)i)];
        tensors[i].setData(arena_.data() + s.offset);
    }
    return true;
}

// Multiply-adds (or elements moved) of one run of the operator, roughly.
double Executor::workOf(const Node& n) const {
    double out = 0;
    for (int idx : n.outputs) out += (double)tensors[idx].count();
    auto in = [&](int k) -> const Tensor* { return k < (int)n.inputs.size() && n.inputs[k] >= 0 ? &tensors[n.inputs[k]] : nullptr; };
    switch (n.op) {
        case Op::kConv2D:
        case Op::kDepthwiseConv2D:
            if (const Tensor* w = in(1)) return out * (double)w->count() / std::max(1, n.op == Op::kConv2D ? w->shape[0] : w->shape[3]);
            break;
        case Op::kTransposeConv2D:
            if (const Tensor* w = in(1)) return out * (double)w->count() / std::max(1, w->shape[0]);
            break;
        case Op::kFullyConnected:
            if (const Tensor* w = in(1)) return out * (double)(w->rank() == 2 ? w->shape[1] : 1);
            break;
        case Op::kBatchMatMul:
        case Op::kLstm:
            return 1e12;
        case Op::kAveragePool2D:
        case Op::kMaxPool2D:
            return out * (double)std::max<int64_t>(1, n.attrs.i("filter_h", 1) * n.attrs.i("filter_w", 1)) *
                   (n.attrs.i("global") ? 64.0 : 1.0);
        default:
            break;
    }
    return out;
}

bool Executor::allocate() {
    if (broken_) {
        rep().report("interpreter is unusable after an earlier failure");
        return false;
    }
    using Clock = std::chrono::steady_clock;
    if (!prepared_ && !prepare()) return false;
    allocated_ = false;
    const auto t1 = Clock::now();
    if (!plan()) return false;
    const auto t2 = Clock::now();
    // An operator reading what a parallel operator wrote is shared out at
    // less work: each thread then reads the part it wrote (in its own
    // cache), where the calling thread alone would fetch the others'.
    std::vector<char> spread(tensors.size(), 0);
    for (Node& n : nodes) {
        const double work = workOf(n);
        bool near = false;
        for (int idx : n.inputs)
            if (idx >= 0 && spread[idx]) near = true;
        n.parallel = work >= kParallelWork || (near && work >= kParallelWork / 4);
        n.gapAfter = 0;
        if (n.folded || n.dead) continue;
        for (int idx : n.outputs) spread[idx] = n.parallel;
    }
    fuseActivations();
    if (!setupKernels()) {
        broken_ = true;
        return false;
    }
    allocated_ = true;
    if (profile_) {
        auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
        std::fprintf(stderr, "graph allocate: plan %.2f ms, kernel setup %.2f ms, arena %.1f MB\n", ms(t1, t2), ms(t2, Clock::now()),
                     (double)arenaUsed_ / 1048576.0);
    }
    return true;
}

// A SILU that the plan writes over the output of the convolution producing
// it, that output's only reader, is done by the convolution while its
// results are still in cache: one pass over the tensor less. The results are
// the same bytes.
void Executor::fuseActivations() {
    std::vector<int> readers(tensors.size(), 0);
    for (Node& n : nodes) {
        n.fusedSilu = n.fusedAway = false;
        if (n.folded || n.dead) continue;
        for (int idx : n.inputs)
            if (idx >= 0) ++readers[idx];
    }
    for (Node& n : nodes) {
        if (n.folded || n.dead || n.op != Op::kSilu || n.inputs.size() != 1 || n.outputs.size() != 1 || n.inputs[0] < 0)
            continue;
        const Tensor& x = tensors[n.inputs[0]];
        const Tensor& y = tensors[n.outputs[0]];
        if (x.producer < 0 || readers[n.inputs[0]] != 1 || x.isOutput || x.type != kFloat32 || !x.data<void>() ||
            x.data<void>() != y.data<void>() || x.bytes != y.bytes)
            continue;
        Node& conv = nodes[x.producer];
        if (conv.folded || conv.dead || (conv.op != Op::kConv2D && conv.op != Op::kDepthwiseConv2D) ||
            conv.outputs.size() != 1)
            continue;
        conv.fusedSilu = true;
        n.fusedAway = true;
    }
}

// Convolutions rebuild XNNPACK's indirection buffers (a pointer per output
// pixel and kernel tap) at every new input size, most of the setup time of a
// resize. With a thread pool they are set up side by side, largest first,
// each operator on one thread; the other operators follow in order. Setups
// are independent of each other: each fills its own kernel's state. Every
// kernel is set up for the executor's pool (XNNPACK sizes its tiles by the
// pool's thread count), whichever threads run the setups.
bool Executor::setupKernels() {
    PoolTurn turn(pool ? options.threads : 1);
    PoolScope scope(active_, pool);
    std::vector<Node*> convs, rest;
    for (Node& n : nodes) {
        if (n.folded || n.dead) continue;
        const bool conv = n.op == Op::kConv2D || n.op == Op::kDepthwiseConv2D;
        (pool && conv ? convs : rest).push_back(&n);
    }
    if (convs.size() > 1) {
        std::vector<std::pair<double, Node*>> order;
        for (Node* n : convs) {
            double taps = (double)tensors[n->outputs[0]].count();
            if (n->inputs.size() > 1 && n->inputs[1] >= 0) {
                const Tensor& w = tensors[n->inputs[1]];
                if (w.rank() == 4) taps = taps / std::max(1, w.shape[3]) * w.shape[1] * w.shape[2];
            }
            order.emplace_back(taps, n);
        }
        std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<char> ok(order.size(), 0);
        turn.used();
        parallelEach(turn.pool(), order.size(), [&](size_t i) {
            Ctx c{this, order[i].second};
            ok[i] = c.node->kernel->setup(c) ? 1 : 0;
        });
        for (char k : ok)
            if (!k) return false;
    } else {
        rest.insert(rest.begin(), convs.begin(), convs.end());
    }
    for (Node* n : rest) {
        Ctx c{this, n};
        if (!n->kernel->setup(c)) return false;
    }
    return true;
}

bool Executor::invoke() {
    if (!allocated_) {
        rep().report("tensors must be allocated before invoking");
        return false;
    }
    // The whole invocation is one turn on the workers, or runs on the
    // calling thread when another invocation holds them.
    PoolTurn turn(pool ? options.threads : 1);
    PoolScope scope(active_, turn.pool());
    if (profile_) return invokeProfiled(turn);
    // Workers spin between parallel operators. After an operator that the
    // last invocation followed with a long stretch on the calling thread
    // alone, they nap through it instead (gapAfter; negative: the stretch to
    // the end, after the last parallel operator).
    using Clock = std::chrono::steady_clock;
    Node* last = nullptr;
    Clock::time_point lastEnd;
    auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
    for (Node& n : nodes) {
        if (n.folded || n.dead || n.fusedAway) continue;
        Ctx c{this, &n};
        if (n.parallel && turn.pool()) {
            const auto t = Clock::now();
            if (last) last->gapAfter = us(t - lastEnd);
            turn.used();
            if (!n.kernel->eval(c)) return false;
            last = &n;
            if (n.gapAfter > kNapGapUs) turn.rest(n.gapAfter - kWakeLeadUs);
            else if (n.gapAfter < -kNapGapUs) turn.rest();
            lastEnd = Clock::now();
            continue;
        }
        if (!n.kernel->eval(c)) return false;
    }
    if (last) last->gapAfter = -us(Clock::now() - lastEnd);
    return true;
}

bool Executor::inputBorrowable(size_t index) const {
    if (!allocated_ || index >= inputs.size()) return false;
    const int idx = inputs[index];
    const Tensor& t = tensors[idx];
    if (t.isOutput || !t.data<void>()) return false;
    bool read = false;
    for (const Node& n : nodes) {
        if (n.folded || n.dead) continue;
        bool reads = false;
        for (int i : n.inputs)
            if (i == idx) reads = true;
        if (!reads) continue;
        if (!n.kernel->readsInputsWhenRun()) return false;
        for (int o : n.outputs)
            if (tensors[o].data<void>() == t.data<void>()) return false;
        read = true;
    }
    return read;
}

const void* Executor::outputMemory(size_t index) const {
    if (!allocated_ || index >= outputs.size()) return nullptr;
    const Tensor& t = tensors[outputs[index]];
    const uint8_t* p = t.data<uint8_t>();
    if (t.isConst || !p || !t.bytes || p < arena_.data() || p + t.bytes > arena_.data() + arenaUsed_) return nullptr;
    return p;
}

bool Executor::invokeWithInput(size_t index, const void* data) {
    if (!inputBorrowable(index) || !data) return false;
    Tensor& t = tensors[inputs[index]];
    void* own = t.data<void>();
    t.setData(const_cast<void*>(data));
    const bool ok = invoke();
    t.setData(own);
    return ok;
}

// VANTREL_GRAPH_PROFILE=1: time of every operator summed per operator kind,
// printed to standard error when the executor goes (=N: with the N slowest
// operators instead of 12).
bool Executor::invokeProfiled(PoolTurn& turn) {
    if (opTime_.size() != (size_t)Op::kCount) opTime_.assign((size_t)Op::kCount, 0.0);
    if (nodeTime_.size() != nodes.size()) nodeTime_.assign(nodes.size(), 0.0);
    for (size_t k = 0; k < nodes.size(); ++k) {
        Node& n = nodes[k];
        if (n.folded || n.dead || n.fusedAway) continue;
        Ctx c{this, &n};
        if (n.parallel) turn.used();
        const auto t0 = std::chrono::steady_clock::now();
        if (!n.kernel->eval(c)) return false;
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        opTime_[(size_t)n.op] += ms;
        nodeTime_[k] += ms;
    }
    ++profiledRuns_;
    return true;
}

void Executor::printProfile() const {
    if (!profiledRuns_) return;
    std::vector<std::pair<double, int>> rows;
    double total = 0;
    for (size_t k = 0; k < opTime_.size(); ++k)
        if (opTime_[k] > 0) {
            rows.emplace_back(opTime_[k], (int)k);
            total += opTime_[k];
        }
    std::sort(rows.rbegin(), rows.rend());
    std::fprintf(stderr, "graph profile: %zu runs, %.3f ms per run, arena %.1f MB\n", profiledRuns_, total / profiledRuns_,
                 (double)arenaUsed_ / 1048576.0);
    for (const auto& r : rows)
        std::fprintf(stderr, "  %-24s %8.3f ms  %5.1f %%\n", opName((Op)r.second), r.first / profiledRuns_, 100.0 * r.first / total);
    // The slowest operators with their input and output shapes.
    std::vector<std::pair<double, size_t>> top;
    for (size_t k = 0; k < nodeTime_.size(); ++k) top.emplace_back(nodeTime_[k], k);
    std::sort(top.rbegin(), top.rend());
    for (size_t i = 0; i < top.size() && i < profileTop_; ++i) {
        const Node& n = nodes[top[i].second];
        std::string shapes;
        for (int idx : n.inputs)
            if (idx >= 0) shapes += shapeText(tensors[idx].shape) + " ";
        shapes += "-> ";
        for (int idx : n.outputs) shapes += shapeText(tensors[idx].shape) + " ";
        std::fprintf(stderr, "  %8.3f ms  %s %s %s\n", top[i].first / profiledRuns_, opName(n.op), n.name.c_str(), shapes.c_str());
    }
}

}  // namespace vtgraph
