#include "interpreter.h"

#include <xnnpack.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <numeric>
#include <queue>

namespace vtlite {

namespace {

bool xnnReady() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = xnn_initialize(nullptr) == xnn_status_success; });
    return ok;
}

// File-format element types to the interface's codes; NoType when the
// runtime cannot hold the type.
TfLiteType mapType(int8_t t) {
    switch (t) {
        case 0: return kTfLiteFloat32;
        case 1: return kTfLiteFloat16;
        case 2: return kTfLiteInt32;
        case 3: return kTfLiteUInt8;
        case 4: return kTfLiteInt64;
        case 6: return kTfLiteBool;
        case 9: return kTfLiteInt8;
        default: return kTfLiteNoType;
    }
}

const char* fileTypeName(int8_t t) {
    static const char* const names[] = {"FLOAT32", "FLOAT16", "INT32", "UINT8", "INT64", "STRING", "BOOL", "INT16",
                                        "COMPLEX64", "INT8", "FLOAT64", "COMPLEX128", "UINT64", "RESOURCE",
                                        "VARIANT", "UINT32", "UINT16", "INT4"};
    if (t >= 0 && t < (int8_t)(sizeof names / sizeof names[0])) return names[t];
    return "UNKNOWN";
}

constexpr int kCustomCode = 32;

// Stands in for an operator that was evaluated while preparing.
class FoldedKernel : public Kernel {
public:
    bool prepare(Ctx&) override { return true; }
    bool eval(Ctx&) override { return true; }
};

}  // namespace

// ---------------------------------------------------------------- Ctx

int Ctx::numIn() const { return (int)node->inputs.size(); }
int Ctx::numOut() const { return (int)node->outputs.size(); }
bool Ctx::hasIn(int i) const { return i >= 0 && i < numIn() && node->inputs[i] >= 0; }
Tensor& Ctx::in(int i) const { return interp->tensors[node->inputs[i]]; }
Tensor& Ctx::out(int i) const { return interp->tensors[node->outputs[i]]; }
pthreadpool_t Ctx::pool() const { return interp->pool; }
bool Ctx::useXnn() const { return interp->options.useXnnpack && !interp->folding; }
const fb::Operator* Ctx::op() const { return node->op; }

bool Ctx::fail(const char* format, ...) const {
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    interp->options.reporter.report("%s (operator %d): %s", node->name.c_str(), node->index, buf);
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

bool Ctx::checkType(const Tensor& t, TfLiteType type, const char* what) const {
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

Interpreter::~Interpreter() {
    nodes.clear();  // kernels release their operators before the pool goes
    if (pool) pthreadpool_destroy(pool);
}

std::unique_ptr<Interpreter> Interpreter::create(const uint8_t* data, size_t size, const Options& options) {
    std::unique_ptr<Interpreter> it(new Interpreter());
    it->options = options;
    if (it->options.threads < 1) it->options.threads = 1;
    if (it->options.useXnnpack && !xnnReady()) it->options.useXnnpack = false;
    if (!it->build(data, size)) return nullptr;
    if (it->options.threads > 1) {
        it->pool = pthreadpool_create((size_t)it->options.threads);
        if (!it->pool) {
            it->options.reporter.report("could not create a pool of %d threads", it->options.threads);
            return nullptr;
        }
    }
    if (!it->prepareAll()) return nullptr;
    return it;
}

bool Interpreter::build(const uint8_t* data, size_t size) {
    const Reporter& rep = options.reporter;
    if (!data || size < 8 || size >= (size_t)FLATBUFFERS_MAX_BUFFER_SIZE) {
        rep.report("model of %zu bytes is not a valid model file", size);
        return false;
    }
    {
        flatbuffers::Verifier::Options vo;
        vo.max_depth = 64;
        vo.max_tables = 1u << 22;
        flatbuffers::Verifier verifier(data, size, vo);
        if (!fb::VerifyModelBuffer(verifier)) {
            rep.report("model file is corrupt or not a model (structure check failed)");
            return false;
        }
    }
    const fb::Model* model = fb::GetModel(data);
    if (model->version() != 3) {
        rep.report("model format version %u is not supported (expected 3)", model->version());
        return false;
    }
    if (!model->subgraphs() || model->subgraphs()->size() == 0) {
        rep.report("model has no subgraph");
        return false;
    }
    const fb::SubGraph* g = model->subgraphs()->Get(0);
    const auto* fbTensors = g->tensors();
    const size_t nTensors = fbTensors ? fbTensors->size() : 0;
    const auto* buffers = model->buffers();
    const size_t nBuffers = buffers ? buffers->size() : 0;

    tensors.resize(nTensors);
    for (size_t i = 0; i < nTensors; ++i) {
        const fb::Tensor* ft = fbTensors->Get((flatbuffers::uoffset_t)i);
        Tensor& t = tensors[i];
        if (ft->name()) t.name = ft->name()->str();
        t.type = mapType(ft->type());
        if (t.type == kTfLiteNoType) {
            rep.report("tensor %zu (%s) has unsupported type %s", i, t.name.c_str(), fileTypeName(ft->type()));
            return false;
        }
        if (ft->sparsity()) {
            rep.report("tensor %zu (%s) is sparse; sparse tensors are not supported", i, t.name.c_str());
            return false;
        }
        if (ft->is_variable()) {
            rep.report("tensor %zu (%s) is a variable; variable tensors are not supported", i, t.name.c_str());
            return false;
        }
        if (ft->shape()) {
            if (ft->shape()->size() > (flatbuffers::uoffset_t)kMaxRank) {
                rep.report("tensor %zu (%s) has rank %u, above %d", i, t.name.c_str(), ft->shape()->size(), kMaxRank);
                return false;
            }
            for (int32_t d : *ft->shape()) {
                if (d < 0) {
                    rep.report("tensor %zu (%s) has a negative dimension %d", i, t.name.c_str(), d);
                    return false;
                }
                t.shape.push_back(d);
            }
        }
        if (!byteSize(t.shape, t.type, &t.bytes)) {
            rep.report("tensor %zu (%s) of shape %s is too large", i, t.name.c_str(), shapeText(t.shape).c_str());
            return false;
        }
        // Quantisation.
        if (const fb::QuantizationParameters* q = ft->quantization()) {
            if (q->details_type() != fb::QuantizationDetails_NONE) {
                rep.report("tensor %zu (%s) uses custom quantisation, which is not supported", i, t.name.c_str());
                return false;
            }
            size_t ns = q->scale() ? q->scale()->size() : 0;
            size_t nz = q->zero_point() ? q->zero_point()->size() : 0;
            if (ns > 0 || nz > 0) {
                if (ns != nz || ns == 0) {
                    rep.report("tensor %zu (%s) has %zu scales but %zu zero points", i, t.name.c_str(), ns, nz);
                    return false;
                }
                int axis = q->quantized_dimension();
                if (ns > 1) {
                    if (axis < 0 || axis >= t.rank() || (size_t)t.shape[axis] != ns) {
                        rep.report("tensor %zu (%s) has %zu per-channel scales that do not match dimension %d of %s", i,
                                   t.name.c_str(), ns, axis, shapeText(t.shape).c_str());
                        return false;
                    }
                }
                t.quant.axis = ns > 1 ? axis : 0;
                for (size_t k = 0; k < ns; ++k) {
                    float s = q->scale()->Get((flatbuffers::uoffset_t)k);
                    // The verifier checks the alignment of a vector's length, not
                    // of its 64-bit elements: read them byte-wise.
                    int64_t z;
                    std::memcpy(&z, q->zero_point()->Data() + k * sizeof(int64_t), sizeof z);
                    z = flatbuffers::EndianScalar(z);
                    if (!std::isfinite(s) || s < 0.0f) {
                        rep.report("tensor %zu (%s) has an invalid quantisation scale", i, t.name.c_str());
                        return false;
                    }
                    if (z < INT32_MIN || z > INT32_MAX) {
                        rep.report("tensor %zu (%s) has an out-of-range zero point", i, t.name.c_str());
                        return false;
                    }
                    t.quant.scale.push_back(s);
                    t.quant.zeroPoint.push_back((int32_t)z);
                }
            }
        }
        // Constant data.
        uint32_t bi = ft->buffer();
        if (bi != 0 || nBuffers > 0) {
            if (bi >= nBuffers) {
                rep.report("tensor %zu (%s) refers to buffer %u of %zu", i, t.name.c_str(), bi, nBuffers);
                return false;
            }
            const fb::Buffer* b = buffers->Get(bi);
            const uint8_t* src = nullptr;
            size_t len = 0;
            if (b->data() && b->data()->size() > 0) {
                src = b->data()->data();
                len = b->data()->size();
            } else if (b->offset() > 1 && b->size() > 0) {
                uint64_t off = b->offset(), sz = b->size();
                if (off > size || sz > size - off) {
                    rep.report("tensor %zu (%s): buffer %u lies outside the model bytes", i, t.name.c_str(), bi);
                    return false;
                }
                src = data + off;
                len = (size_t)sz;
            }
            if (src) {
                if (len < t.bytes) {
                    rep.report("tensor %zu (%s) needs %zu bytes but its buffer %u holds %zu", i, t.name.c_str(),
                               t.bytes, bi, len);
                    return false;
                }
                t.isConst = true;
                size_t es = typeSize(t.type);
                if (reinterpret_cast<uintptr_t>(src) % es != 0) {
                    // Misaligned in the file: keep an aligned copy.
                    if (!t.owned.allocate(t.bytes)) {
                        rep.report("out of memory copying tensor %zu", i);
                        return false;
                    }
                    std::memcpy(t.owned.data(), src, t.bytes);
                    src = t.owned.data();
                    persistentBytes_ += t.bytes;
                }
                t.setData(src);
            }
        }
        t.shaped = t.isConst;
    }

    auto checkIndexList = [&](const flatbuffers::Vector<int32_t>* v, std::vector<int>& outList, const char* what) {
        if (!v) return true;
        for (int32_t idx : *v) {
            if (idx < 0 || (size_t)idx >= nTensors) {
                rep.report("%s tensor index %d is out of range (%zu tensors)", what, idx, nTensors);
                return false;
            }
            outList.push_back(idx);
        }
        return true;
    };
    if (!checkIndexList(g->inputs(), inputs, "model input") || !checkIndexList(g->outputs(), outputs, "model output"))
        return false;
    for (int idx : inputs) {
        if (tensors[idx].isConst) {
            rep.report("model input tensor %d (%s) holds constant data", idx, tensors[idx].name.c_str());
            return false;
        }
        tensors[idx].isInput = true;
        tensors[idx].shaped = true;
    }
    for (int idx : outputs) tensors[idx].isOutput = true;

    // Operators.
    const auto* ops = g->operators();
    const size_t nOps = ops ? ops->size() : 0;
    const auto* codes = model->operator_codes();
    const size_t nCodes = codes ? codes->size() : 0;
    std::vector<Node> stored(nOps);
    std::vector<int> producerOf(nTensors, -1);
    for (size_t k = 0; k < nOps; ++k) {
        const fb::Operator* op = ops->Get((flatbuffers::uoffset_t)k);
        Node& n = stored[k];
        n.index = (int)k;
        n.op = op;
        if (op->opcode_index() >= nCodes) {
            rep.report("operator %zu uses operator code %u of %zu", k, op->opcode_index(), nCodes);
            return false;
        }
        const fb::OperatorCode* oc = codes->Get(op->opcode_index());
        n.code = std::max<int>(oc->deprecated_builtin_code(), oc->builtin_code());
        if (n.code == kCustomCode)
            n.name = oc->custom_code() ? oc->custom_code()->str() : std::string("CUSTOM");
        else
            n.name = builtinName(n.code);
        if (op->inputs()) {
            for (int32_t idx : *op->inputs()) {
                if (idx < -1 || idx >= (int64_t)nTensors) {
                    rep.report("operator %zu (%s) reads tensor %d of %zu", k, n.name.c_str(), idx, nTensors);
                    return false;
                }
                n.inputs.push_back(idx);
            }
        }
        if (op->outputs()) {
            for (int32_t idx : *op->outputs()) {
                if (idx < 0 || (size_t)idx >= nTensors) {
                    rep.report("operator %zu (%s) writes tensor %d of %zu", k, n.name.c_str(), idx, nTensors);
                    return false;
                }
                if (producerOf[idx] >= 0) {
                    rep.report("tensor %d (%s) is written by operators %d and %zu", idx, tensors[idx].name.c_str(),
                               producerOf[idx], k);
                    return false;
                }
                if (tensors[idx].isConst || tensors[idx].isInput) {
                    rep.report("operator %zu (%s) writes tensor %d (%s), which is a constant or a model input", k,
                               n.name.c_str(), idx, tensors[idx].name.c_str());
                    return false;
                }
                producerOf[idx] = (int)k;
                n.outputs.push_back(idx);
            }
        }
    }
    // Every tensor read must be defined: constant, model input or written by
    // an operator.
    auto defined = [&](int idx) { return tensors[idx].isConst || tensors[idx].isInput || producerOf[idx] >= 0; };
    for (const Node& n : stored) {
        for (int idx : n.inputs) {
            if (idx >= 0 && !defined(idx)) {
                rep.report("operator %d (%s) reads tensor %d (%s), which nothing defines", n.index, n.name.c_str(), idx,
                           tensors[idx].name.c_str());
                return false;
            }
        }
    }
    for (int idx : outputs) {
        if (!defined(idx)) {
            rep.report("model output tensor %d (%s) is never computed", idx, tensors[idx].name.c_str());
            return false;
        }
    }
    // Execution order: a topological order that keeps the stored order where
    // it can; a cycle leaves operators that can never run.
    std::vector<int> pending(nOps, 0);
    std::vector<std::vector<int>> consumers(nOps);
    for (const Node& n : stored) {
        for (int idx : n.inputs) {
            if (idx >= 0 && producerOf[idx] >= 0) {
                ++pending[n.index];
                consumers[producerOf[idx]].push_back(n.index);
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
        int stuck = 0;
        for (size_t k = 0; k < nOps; ++k)
            if (pending[k] > 0) {
                stuck = (int)k;
                break;
            }
        rep.report("operator graph has a cycle (operator %d (%s) depends on its own result)", stuck,
                   stored[stuck].name.c_str());
        return false;
    }
    nodes.reserve(nOps);
    for (int k : order) nodes.push_back(std::move(stored[k]));
    for (size_t pos = 0; pos < nodes.size(); ++pos)
        for (int idx : nodes[pos].outputs) tensors[idx].producer = (int)pos;

    // Kernels.
    for (Node& n : nodes) {
        n.kernel = n.code == kCustomCode ? makeCustomKernel(n.name) : makeBuiltinKernel(n.code);
        if (!n.kernel) {
            if (n.code == kCustomCode)
                rep.report("unsupported custom operator %s (operator %d)", n.name.c_str(), n.index);
            else
                rep.report("unsupported operator %s (operator %d)", n.name.c_str(), n.index);
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- preparing

// A convolution fed by a zero PAD on the spatial dimensions reads the PAD's
// input directly with the padding added to its own; the PAD then has no
// reader left and is dropped, which saves a full copy of the tensor.
void Interpreter::absorbPadding(Node& conv) {
    if (conv.inputs.empty() || conv.inputs[0] < 0) return;
    const Tensor& padded = tensors[conv.inputs[0]];
    if (padded.producer < 0 || padded.isOutput) return;
    const Node& pad = nodes[padded.producer];
    if (pad.folded || (pad.code != 34 && pad.code != 60) || pad.inputs.size() < 2 || pad.inputs[0] < 0 ||
        pad.inputs[1] < 0)
        return;
    const Tensor& src = tensors[pad.inputs[0]];
    const Tensor& amounts = tensors[pad.inputs[1]];
    if (src.rank() != 4 || !amounts.isConst || amounts.type != kTfLiteInt32 || amounts.count() != 8) return;
    if (src.type != padded.type || src.scale() != padded.scale() || src.zeroPoint() != padded.zeroPoint() ||
        src.perChannel())
        return;
    // The padded value must stand for real zero.
    if (pad.code == 60 && pad.inputs.size() > 2 && pad.inputs[2] >= 0) {
        const Tensor& v = tensors[pad.inputs[2]];
        if (!v.isConst || v.count() != 1 || v.type != src.type) return;
        if (src.type == kTfLiteFloat32 && v.data<float>()[0] != 0.0f) return;
        if (src.type == kTfLiteUInt8 && v.data<uint8_t>()[0] != src.zeroPoint()) return;
        if (src.type == kTfLiteInt8 && v.data<int8_t>()[0] != src.zeroPoint()) return;
        if (src.type != kTfLiteFloat32 && src.type != kTfLiteUInt8 && src.type != kTfLiteInt8) return;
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
void Interpreter::dropDeadNodes() {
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

bool Interpreter::prepareAll() {
    for (Node& n : nodes) {
        for (int idx : n.outputs) tensors[idx].shaped = false;
        if (n.code == 3 || n.code == 4) absorbPadding(n);
        Ctx c{this, &n};
        if (!n.kernel->prepare(c)) return false;
        for (int idx : n.outputs) {
            if (!tensors[idx].shaped) return c.fail("output %d was given no shape", idx);
        }
        bool allConst = true;
        for (int idx : n.inputs)
            if (idx >= 0 && !tensors[idx].isConst) allConst = false;
        if (allConst || n.kernel->shapeOnly()) {
            if (!fold(n)) return false;
        }
    }
    dropDeadNodes();
    // The public view of every tensor.
    for (Tensor& t : tensors) {
        t.dims.reset(static_cast<TfLiteIntArray*>(std::malloc(sizeof(TfLiteIntArray) + sizeof(int) * (t.shape.size() + 1))));
        if (!t.dims) {
            options.reporter.report("out of memory");
            return false;
        }
        t.dims->size = (int)t.shape.size();
        for (size_t d = 0; d < t.shape.size(); ++d) t.dims->data[d] = t.shape[d];
        t.pub.type = t.type;
        t.pub.dims = t.dims.get();
        t.pub.params.scale = t.scale();
        t.pub.params.zero_point = t.zeroPoint();
        t.pub.bytes = t.bytes;
        t.pub.name = t.name.c_str();
    }
    return true;
}

// Runs an operator whose inputs are all known now and keeps its outputs as
// constants.
bool Interpreter::fold(Node& n) {
    Ctx c{this, &n};
    for (int idx : n.outputs) {
        Tensor& t = tensors[idx];
        if (!addOk(persistentBytes_, t.bytes, &persistentBytes_) || persistentBytes_ > kMaxTotalBytes ||
            !t.owned.allocate(t.bytes))
            return c.fail("out of memory for a %zu-byte constant", t.bytes);
        t.setData(t.owned.data());
    }
    folding = true;
    bool ok = n.kernel->setup(c) && n.kernel->eval(c);
    folding = false;
    if (!ok) return false;
    for (int idx : n.outputs) tensors[idx].isConst = true;
    n.folded = true;
    n.kernel.reset(new FoldedKernel());
    return true;
}

bool Interpreter::plan() {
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
    for (const Node& n : nodes) {
        if (n.folded || n.dead || !n.kernel->aliasesInput() || n.inputs.empty() || n.outputs.size() != 1 ||
            n.inputs[0] < 0)
            continue;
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
            options.reporter.report("tensor memory plan overflows");
            return false;
        }
        total = std::max(total, off);
    }
    if (total + persistentBytes_ > kMaxTotalBytes || !arena_.allocate(std::max<size_t>(total, 1))) {
        options.reporter.report("could not allocate %zu bytes of tensor memory", total);
        return false;
    }
    for (size_t i = 0; i < nT; ++i) {
        if (!needsArena(tensors[i])) continue;
        const Span& s = spans[find((int)i)];
        tensors[i].setData(arena_.data() + s.offset);
    }
    return true;
}

bool Interpreter::allocateTensors() {
    if (broken_) {
        options.reporter.report("interpreter is unusable after an earlier failure");
        return false;
    }
    allocated_ = false;
    if (!plan()) return false;
    for (Node& n : nodes) {
        if (n.folded || n.dead) continue;
        Ctx c{this, &n};
        if (!n.kernel->setup(c)) {
            broken_ = true;
            return false;
        }
    }
    allocated_ = true;
    return true;
}

bool Interpreter::invoke() {
    if (!allocated_) {
        options.reporter.report("tensors must be allocated before invoking");
        return false;
    }
    for (Node& n : nodes) {
        if (n.folded || n.dead) continue;
        Ctx c{this, &n};
        if (!n.kernel->eval(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace vtlite
