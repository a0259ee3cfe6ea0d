#include "OnnxGraph.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "MNN/Interpreter.hpp"
#include "OnnxCheck.h"
#include "Protobuf.h"
#include "RuntimeLog.h"
#include "TensorAccess.h"

namespace MNN {
namespace rt {

namespace {

using vtgraph::AlignedBuffer;
using vtgraph::Attrs;
using vtgraph::DataType;
using vtgraph::Op;
using vtgraph::Shape;

// ---------------------------------------------------------------- protobuf

// ONNX element types.
enum OnnxType { kOFloat = 1, kOUint8 = 2, kOInt8 = 3, kOInt16 = 5, kOInt32 = 6, kOInt64 = 7, kOBool = 9, kOFloat16 = 10, kODouble = 11 };

DataType executorType(int onnx) {
    switch (onnx) {
        case kOFloat: return vtgraph::kFloat32;
        case kOUint8: return vtgraph::kUInt8;
        case kOInt8: return vtgraph::kInt8;
        case kOInt16: return vtgraph::kInt16;
        case kOInt32: return vtgraph::kInt32;
        case kOInt64: return vtgraph::kInt64;
        case kOBool: return vtgraph::kBool;
        case kOFloat16: return vtgraph::kFloat16;
        case kODouble: return vtgraph::kFloat32;  // constants only, converted
        default: return vtgraph::kNoType;
    }
}

struct Attr {
    std::string name;
    int type = 0;  // AttributeProto.type
    bool hasF = false, hasI = false, hasS = false, hasT = false;
    float f = 0;
    int64_t i = 0;
    std::string s;
    std::string_view t;
    std::vector<float> floats;
    std::vector<int64_t> ints;
};

struct OnnxNode {
    std::vector<std::string> inputs, outputs;
    std::string name, opType, domain;
    std::vector<Attr> attrs;

    const Attr* attr(const char* n) const {
        for (const auto& a : attrs)
            if (a.name == n) return &a;
        return nullptr;
    }
    bool hasInput(size_t k) const { return k < inputs.size() && !inputs[k].empty(); }
};

bool parseAttr(std::string_view bytes, Attr& a) {
    std::vector<pb::Field> fields;
    if (!pb::parse(bytes, fields)) return false;
    for (const auto& f : fields) {
        switch (f.number) {
            case 1:
                if (f.wire != pb::kBytes) return false;
                a.name.assign(f.payload.data(), f.payload.size());
                break;
            case 2: {
                if (f.wire != pb::kFixed32) return false;
                uint32_t bits = f.fixed32();
                std::memcpy(&a.f, &bits, 4);
                a.hasF = true;
                break;
            }
            case 3:
                if (f.wire != pb::kVarint) return false;
                a.i = (int64_t)f.varint;
                a.hasI = true;
                break;
            case 4:
                if (f.wire != pb::kBytes) return false;
                a.s.assign(f.payload.data(), f.payload.size());
                a.hasS = true;
                break;
            case 5:
                if (f.wire != pb::kBytes) return false;
                a.t = f.payload;
                a.hasT = true;
                break;
            case 7:
                if (f.wire == pb::kFixed32) {
                    uint32_t bits = f.fixed32();
                    float v;
                    std::memcpy(&v, &bits, 4);
                    a.floats.push_back(v);
                } else if (f.wire == pb::kBytes && f.payload.size() % 4 == 0) {
                    for (size_t k = 0; k < f.payload.size(); k += 4) {
                        float v;
                        std::memcpy(&v, f.payload.data() + k, 4);
                        a.floats.push_back(v);
                    }
                } else {
                    return false;
                }
                break;
            case 8: {
                std::vector<uint64_t> v;
                if (f.wire == pb::kVarint)
                    v.push_back(f.varint);
                else if (f.wire != pb::kBytes || !pb::readPackedVarints(f.payload, v))
                    return false;
                for (uint64_t x : v) a.ints.push_back((int64_t)x);
                break;
            }
            case 20:
                if (f.wire != pb::kVarint) return false;
                a.type = (int)f.varint;
                break;
            default:
                break;
        }
    }
    return true;
}

bool parseNode(std::string_view bytes, OnnxNode& n) {
    std::vector<pb::Field> fields;
    if (!pb::parse(bytes, fields)) return false;
    for (const auto& f : fields) {
        if (f.number >= 1 && f.number <= 7 && f.number != 6 && f.wire != pb::kBytes) return false;
        const std::string v(f.payload.data(), f.payload.size());
        switch (f.number) {
            case 1: n.inputs.push_back(v); break;
            case 2: n.outputs.push_back(v); break;
            case 3: n.name = v; break;
            case 4: n.opType = v; break;
            case 5: {
                Attr a;
                if (!parseAttr(f.payload, a)) return false;
                n.attrs.push_back(std::move(a));
                break;
            }
            case 7: n.domain = v; break;
            default: break;
        }
    }
    return true;
}

// A decoded constant: element type, dimensions and data in a buffer with
// slack.
struct Constant {
    DataType type = vtgraph::kNoType;
    Shape dims;
    std::unique_ptr<AlignedBuffer> data;
    size_t count() const { return vtgraph::flatSize(dims); }
};

float halfBits(uint16_t h) { return vtgraph::halfToFloat(h); }

bool decodeTensor(std::string_view bytes, Constant& c, std::string& why) {
    std::vector<pb::Field> fields;
    if (!pb::parse(bytes, fields)) return why = "a tensor is malformed", false;
    int type = 0;
    std::vector<uint64_t> dims;
    std::string_view raw;
    bool hasRaw = false;
    std::vector<const pb::Field*> typed;
    for (const auto& f : fields) {
        switch (f.number) {
            case 1:
                if (f.wire == pb::kVarint)
                    dims.push_back(f.varint);
                else if (f.wire != pb::kBytes || !pb::readPackedVarints(f.payload, dims))
                    return why = "a tensor has malformed dimensions", false;
                break;
            case 2: type = (int)f.varint; break;
            case 9:
                raw = f.payload;
                hasRaw = true;
                break;
            case 14:
                if (f.varint != 0) return why = "a tensor stores its data outside the file", false;
                break;
            case 4:
            case 5:
            case 7:
            case 10:
            case 11: typed.push_back(&f); break;
            case 6: return why = "string tensors are not supported", false;
            default: break;
        }
    }
    c.type = executorType(type);
    if (c.type == vtgraph::kNoType) return why = "a tensor has unsupported element type " + std::to_string(type), false;
    if (dims.size() > (size_t)vtgraph::kMaxRank) return why = "a tensor has more than 6 dimensions", false;
    for (uint64_t d : dims) {
        if (d > 0x7FFFFFFF) return why = "a tensor dimension is too large", false;
        c.dims.push_back((int)d);
    }
    size_t bytesOut;
    if (!vtgraph::byteSize(c.dims, c.type, &bytesOut)) return why = "a tensor is too large", false;
    const size_t n = c.count();
    c.data.reset(new AlignedBuffer());
    if (!c.data->allocate(bytesOut)) return why = "out of memory", false;
    uint8_t* out = c.data->data();
    const size_t es = vtgraph::typeSize(c.type);
    if (hasRaw) {
        const size_t inEs = type == kODouble ? 8 : es;
        if (raw.size() != n * inEs) return why = "a tensor's data does not match its dimensions", false;
        if (type == kODouble) {
            for (size_t k = 0; k < n; ++k) {
                double v;
                std::memcpy(&v, raw.data() + k * 8, 8);
                float f = (float)v;
                std::memcpy(out + k * 4, &f, 4);
            }
        } else if (n) {
            std::memcpy(out, raw.data(), n * es);
        }
        return true;
    }
    // Typed fields: floats in float_data, doubles in double_data, int64 in
    // int64_data, everything narrower (and float16 bits) in int32_data.
    size_t k = 0;
    auto put = [&](double v, uint64_t bits) {
        if (k >= n) return false;
        switch (c.type) {
            case vtgraph::kFloat32: { float f = (float)v; std::memcpy(out + k * 4, &f, 4); break; }
            case vtgraph::kInt64: { int64_t x = (int64_t)bits; std::memcpy(out + k * 8, &x, 8); break; }
            case vtgraph::kInt32: { int32_t x = (int32_t)(uint32_t)bits; std::memcpy(out + k * 4, &x, 4); break; }
            case vtgraph::kInt16: { int16_t x = (int16_t)bits; std::memcpy(out + k * 2, &x, 2); break; }
            case vtgraph::kFloat16: { uint16_t x = (uint16_t)bits; std::memcpy(out + k * 2, &x, 2); break; }
            default: out[k] = (uint8_t)bits; break;
        }
        ++k;
        return true;
    };
    for (const pb::Field* f : typed) {
        if (f->number == 4) {
            if (c.type != vtgraph::kFloat32 || type != kOFloat) return why = "a tensor's data field does not fit its type", false;
            if (f->wire == pb::kBytes) {
                // Packed little-endian floats: copied as they are.
                const size_t m = f->payload.size() / 4;
                if (k + m > n) return why = "a tensor holds more values than its dimensions", false;
                std::memcpy(out + k * 4, f->payload.data(), m * 4);
                k += m;
                continue;
            }
            if (f->wire == pb::kFixed32) {
                uint32_t bits = f->fixed32();
                float v;
                std::memcpy(&v, &bits, 4);
                if (!put(v, 0)) return why = "a tensor holds more values than its dimensions", false;
            } else {
                for (size_t j = 0; j + 4 <= f->payload.size(); j += 4) {
                    float v;
                    std::memcpy(&v, f->payload.data() + j, 4);
                    if (!put(v, 0)) return why = "a tensor holds more values than its dimensions", false;
                }
            }
        } else if (f->number == 10) {
            if (type != kODouble) return why = "a tensor's data field does not fit its type", false;
            for (size_t j = 0; j + 8 <= f->payload.size(); j += 8) {
                double v;
                std::memcpy(&v, f->payload.data() + j, 8);
                if (!put(v, 0)) return why = "a tensor holds more values than its dimensions", false;
            }
            if (f->wire == pb::kFixed64) {
                uint64_t bits = f->fixed64();
                double v;
                std::memcpy(&v, &bits, 8);
                if (!put(v, 0)) return why = "a tensor holds more values than its dimensions", false;
            }
        } else {
            std::vector<uint64_t> v;
            if (f->wire == pb::kVarint)
                v.push_back(f->varint);
            else if (f->wire != pb::kBytes || !pb::readPackedVarints(f->payload, v))
                return why = "a tensor has malformed data", false;
            const bool fits = f->number == 7 ? type == kOInt64 : f->number == 5 ? (type != kOInt64 && type != kOFloat && type != kODouble) : false;
            if (!fits) return why = "a tensor's data field does not fit its type", false;
            for (uint64_t x : v)
                if (!put(type == kOFloat16 ? halfBits((uint16_t)x) : (double)(int64_t)x, x))
                    return why = "a tensor holds more values than its dimensions", false;
        }
    }
    if (k != n) return why = "a tensor holds fewer values than its dimensions", false;
    return true;
}

// ---------------------------------------------------------------- import

const int kToNHWC[4] = {0, 2, 3, 1};
const int kToNCHW[4] = {0, 3, 1, 2};

// Where an ONNX tensor lives in the executor: its channel-plane form, its
// channel-last form (rank 4 only), or both.
struct Value {
    int nchw = -1;
    int nhwc = -1;
    // The convolution (executor node) whose output is this channel-last
    // form and nothing else yet: a following activation or batch norm may
    // be folded into it.
    int conv = -1;
    // Height and width are 1 at every input size (global pooling): both
    // forms hold the same bytes, so the channel-plane form is a reshape.
    bool unitSpatial = false;
};

// How many inputs and outputs an operator takes at the model's opset, as the
// importer reads them. At least `minIn` and at most `maxIn` inputs are
// listed, the first `needIn` of them named; an input past those may be an
// empty name (left out). Outputs likewise.
struct Arity {
    size_t minIn, maxIn, needIn;
    size_t minOut, maxOut, needOut;
};
constexpr size_t kAnyCount = SIZE_MAX;

// The arity of each operator the importer reads; false for any other.
bool arityOf(const std::string& op, int64_t opset, Arity& a) {
    auto takes = [&](size_t minIn, size_t maxIn, size_t needIn, size_t maxOut = 1, size_t needOut = 1) {
        a = Arity{minIn, maxIn, needIn, std::max<size_t>(needOut, 1), maxOut, needOut};
        return true;
    };
    static const char* const kOneInOneOut[] = {
        "Relu", "Sigmoid", "Tanh", "Exp", "Log", "Sqrt", "Erf", "Abs", "Neg", "Floor", "HardSwish", "HardSigmoid",
        "LeakyRelu", "Gelu", "Identity", "Transpose", "Softmax", "LogSoftmax", "Flatten", "ArgMax", "ArgMin", "Shape",
        "Cast", "DepthToSpace", "GlobalAveragePool", "GlobalMaxPool", "AveragePool", "ConstantOfShape"};
    static const char* const kTwoInOneOut[] = {"Add", "Sub", "Mul", "Div", "Pow", "Max", "Min", "PRelu",
                                               "MatMul", "Gather", "Expand", "Tile", "Reshape"};
    for (const char* n : kOneInOneOut)
        if (op == n) return takes(1, 1, 1);
    for (const char* n : kTwoInOneOut)
        if (op == n) return takes(2, 2, 2);
    if (op == "Constant") return takes(0, 0, 0);
    if (op == "Dropout") return takes(1, opset >= 12 ? 3 : 1, 1, 2);
    if (op == "Conv" || op == "ConvTranspose" || op == "Gemm") return takes(2, 3, 2);
    if (op == "BatchNormalization") return takes(5, 5, 5, 5);
    if (op == "Clip") return takes(1, opset >= 11 ? 3 : 1, 1);
    if (op == "MaxPool") return takes(1, 1, 1, 2);
    if (op == "Resize") return opset >= 11 ? takes(opset >= 13 ? 1 : 3, 4, 1) : takes(2, 2, 2);
    if (op == "Upsample") return opset >= 9 && takes(2, 2, 2);
    if (op == "Concat") return takes(1, kAnyCount, 1);
    if (op == "Squeeze") return takes(1, opset >= 13 ? 2 : 1, 1);
    if (op == "Unsqueeze") return opset >= 13 ? takes(2, 2, 2) : takes(1, 1, 1);
    if (op == "Slice") return opset >= 10 ? takes(3, 5, 3) : takes(1, 1, 1);
    if (op == "Pad") return opset >= 11 ? takes(2, opset >= 18 ? 4 : 3, 2) : takes(1, 1, 1);
    if (op == "ReduceSum") return takes(1, opset >= 13 ? 2 : 1, 1);
    if (op == "ReduceMean" || op == "ReduceMax") return takes(1, opset >= 18 ? 2 : 1, 1);
    if (op == "Split") return takes(1, opset >= 13 ? 2 : 1, 1, kAnyCount);
    if (op == "LSTM") return takes(3, 8, 3, 3, 0);
    return false;
}

// A name from the model as it may appear in a log line: printable ASCII,
// at most 64 characters.
std::string shown(const std::string& s) {
    std::string r;
    for (size_t k = 0; k < s.size() && k < 64; ++k) r += s[k] >= 0x20 && s[k] < 0x7F ? s[k] : '?';
    return s.size() > 64 ? r + "..." : r;
}

class Importer {
public:
    explicit Importer(std::string* error) : error_(error) {
        ex_.options.useXnnpack = false;
        ex_.options.reporter = vtgraph::Reporter(&Importer::capture, this, "MNN");
    }

    bool run(const uint8_t* data, size_t size, OnnxGraphModel::Graph& out, std::vector<TensorDesc>& inputs,
             std::vector<TensorDesc>& outputs);

private:
    static void capture(void* self, const char* format, va_list args) {
        char buf[600];
        std::vsnprintf(buf, sizeof buf, format, args);
        auto* me = static_cast<Importer*>(self);
        if (me->error_ && me->error_->empty()) *me->error_ = buf;
    }
    bool fail(const std::string& why) {
        if (error_ && error_->empty()) *error_ = why;
        return false;
    }
    bool failNode(const std::string& why) {
        const std::string name = node_->name.empty() ? std::string() : " \"" + shown(node_->name) + "\"";
        return fail("ONNX node " + std::to_string(nodeIndex_) + name + " (" + shown(node_->opType) + "): " + why);
    }
    bool checkNode();

    // ----- tensors
    vtgraph::Tensor& T(int id) { return ex_.tensors[id]; }
    int newTensor(DataType type, const std::string& name) {
        vtgraph::Tensor t;
        t.type = type;
        t.name = name;
        return ex_.addTensor(std::move(t));
    }
    int addConstant(Constant c, const std::string& name) {
        vtgraph::Tensor t;
        t.type = c.type;
        t.name = name;
        t.shape = c.dims;
        t.bytes = c.count() * vtgraph::typeSize(c.type);
        t.modelConst = t.isConst = t.shaped = true;
        t.slack = true;
        t.owned = std::move(*c.data);
        t.setData(t.owned.data());
        return ex_.addTensor(std::move(t));
    }
    int floatConstant(const Shape& dims, const std::vector<float>& v, const std::string& name) {
        Constant c;
        c.type = vtgraph::kFloat32;
        c.dims = dims;
        c.data.reset(new AlignedBuffer());
        if (!c.data->allocate(v.size() * 4)) return -1;
        if (!v.empty()) std::memcpy(c.data->data(), v.data(), v.size() * 4);
        return addConstant(std::move(c), name);
    }
    int intConstant(const std::vector<int64_t>& v, DataType type = vtgraph::kInt32, Shape dims = {}) {
        Constant c;
        c.type = type;
        c.dims = dims.empty() ? Shape{(int)v.size()} : dims;
        c.data.reset(new AlignedBuffer());
        const size_t es = vtgraph::typeSize(type);
        if (!c.data->allocate(v.size() * es)) return -1;
        for (size_t k = 0; k < v.size(); ++k) {
            if (type == vtgraph::kInt64) {
                std::memcpy(c.data->data() + k * 8, &v[k], 8);
            } else {
                int32_t x = (int32_t)std::max<int64_t>(std::min<int64_t>(v[k], INT32_MAX), INT32_MIN);
                std::memcpy(c.data->data() + k * 4, &x, 4);
            }
        }
        return addConstant(std::move(c), "const");
    }
    bool isStatic(int id) const { return id >= 0 && (ex_.tensors[id].modelConst || ex_.tensors[id].staticConst); }
    int rankOf(int id) const { return ex_.tensors[id].rank(); }

    // Integer values of a constant known at import.
    bool staticInts(int id, std::vector<int64_t>& v) {
        if (!isStatic(id)) return false;
        const vtgraph::Tensor& t = T(id);
        v.clear();
        const size_t n = t.count();
        if (t.type == vtgraph::kInt64) {
            for (size_t k = 0; k < n; ++k) v.push_back(t.data<int64_t>()[k]);
        } else if (t.type == vtgraph::kInt32) {
            for (size_t k = 0; k < n; ++k) v.push_back(t.data<int32_t>()[k]);
        } else {
            return false;
        }
        return true;
    }
    bool staticFloats(int id, std::vector<float>& v) {
        if (!isStatic(id)) return false;
        const vtgraph::Tensor& t = T(id);
        v.clear();
        const size_t n = t.count();
        if (t.type == vtgraph::kFloat32) {
            v.assign(t.data<float>(), t.data<float>() + n);
        } else if (t.type == vtgraph::kFloat16) {
            for (size_t k = 0; k < n; ++k) v.push_back(vtgraph::halfToFloat(t.data<uint16_t>()[k]));
        } else if (t.type == vtgraph::kInt64 || t.type == vtgraph::kInt32) {
            std::vector<int64_t> iv;
            staticInts(id, iv);
            for (int64_t x : iv) v.push_back((float)x);
        } else {
            return false;
        }
        return true;
    }

    // ----- operators: added and prepared at once, so that shapes and
    // constants are known while reading.
    int emit(Op op, std::vector<int> ins, std::vector<DataType> outTypes, Attrs attrs, const std::string& outName,
             std::vector<int>* outs = nullptr) {
        std::vector<int> o;
        for (size_t k = 0; k < outTypes.size(); ++k)
            o.push_back(newTensor(outTypes[k], outTypes.size() == 1 ? outName : outName + ":" + std::to_string(k)));
        const int idx = ex_.addNode(op, node_ ? node_->opType : std::string("graph"), nodeIndex_, std::move(ins), o,
                                    std::move(attrs));
        if (!ex_.prepareNode((size_t)idx)) return -1;
        if (outs) *outs = o;
        return o.empty() ? -1 : o[0];
    }
    int emit1(Op op, std::vector<int> ins, DataType type, Attrs attrs = Attrs(), const std::string& name = "") {
        return emit(op, std::move(ins), {type}, std::move(attrs), name.empty() ? outName() : name);
    }
    std::string outName() const { return node_ && !node_->outputs.empty() ? node_->outputs[0] : std::string("tmp"); }

    int transpose(int id, const int* perm, int rank, const std::string& name) {
        std::vector<int64_t> p(perm, perm + rank);
        return emit1(Op::kTranspose, {id, intConstant(p)}, T(id).type, Attrs(), name);
    }

    // A rank-4 constant known at import, transposed channel-plane to
    // channel-last at import (lower ranks first take leading unit
    // dimensions, as broadcasting reads them).
    int permutedConstant(int id) {
        const vtgraph::Tensor& t = T(id);
        Shape s = t.shape;
        while (s.size() < 4) s.insert(s.begin(), 1);
        const Shape o{s[0], s[2], s[3], s[1]};
        Constant c;
        c.type = t.type;
        c.dims = o;
        c.data.reset(new AlignedBuffer());
        const size_t es = vtgraph::typeSize(t.type);
        if (!c.data->allocate(t.bytes)) return -1;
        const uint8_t* src = t.data<uint8_t>();
        uint8_t* dst = c.data->data();
        for (int n = 0; n < s[0]; ++n)
            for (int ch = 0; ch < s[1]; ++ch)
                for (int y = 0; y < s[2]; ++y)
                    for (int x = 0; x < s[3]; ++x)
                        std::memcpy(dst + ((((size_t)n * s[2] + y) * s[3] + x) * s[1] + ch) * es,
                                    src + ((((size_t)n * s[1] + ch) * s[2] + y) * s[3] + x) * es, es);
        return addConstant(std::move(c), t.name + "#nhwc");
    }

    // ----- layouts
    Value& value(const std::string& name) { return values_[name]; }
    int nchw(const std::string& name) {
        Value& v = value(name);
        if (v.nchw < 0 && v.nhwc >= 0 && v.unitSpatial) {
            Attrs a;
            a.set("new_shape", std::vector<int64_t>{0, T(v.nhwc).shape[3], 1, 1});
            a.set("zero_copies", (int64_t)1);
            v.nchw = emit1(Op::kReshape, {v.nhwc}, T(v.nhwc).type, a, name);
        }
        if (v.nchw < 0 && v.nhwc >= 0) v.nchw = transpose(v.nhwc, kToNCHW, 4, name);
        return v.nchw;
    }
    int nhwc(const std::string& name) {
        Value& v = value(name);
        if (v.nhwc >= 0) return v.nhwc;
        if (v.nchw < 0) return -1;
        if (rankOf(v.nchw) > 4) return -1;
        if (isStatic(v.nchw)) {
            v.nhwc = permutedConstant(v.nchw);
        } else if (rankOf(v.nchw) == 4) {
            v.nhwc = transpose(v.nchw, kToNHWC, 4, name + "#nhwc");
        } else {
            // Leading unit dimensions first, as broadcasting reads them.
            int id = v.nchw;
            while (id >= 0 && rankOf(id) < 4) {
                Attrs a;
                id = emit1(Op::kExpandDims, {id, intConstant({0})}, T(id).type, a, name + "#4d");
            }
            if (id < 0) return -1;
            v.nhwc = transpose(id, kToNHWC, 4, name + "#nhwc");
        }
        return v.nhwc;
    }
    bool hasOnlyNhwc(const std::string& name) {
        const Value& v = value(name);
        return v.nhwc >= 0 && v.nchw < 0;
    }
    int anyForm(const std::string& name) {
        const Value& v = value(name);
        return v.nchw >= 0 ? v.nchw : v.nhwc;
    }
    // Rank of an ONNX tensor (its channel-last form is rank 4).
    int onnxRank(const std::string& name) {
        const Value& v = value(name);
        return v.nchw >= 0 ? rankOf(v.nchw) : 4;
    }
    // Whether an element-wise operator over these tensors runs channel-last:
    // its output has rank 4 and more of its non-constant operands exist only
    // channel-last than only channel-plane.
    bool preferNhwc(const std::vector<std::string>& names) {
        int rank = 0, last = 0, plane = 0;
        for (const auto& n : names) {
            if (n.empty()) continue;
            rank = std::max(rank, onnxRank(n));
            const Value& v = value(n);
            if (v.nhwc >= 0 && v.nchw < 0) ++last;
            if (v.nchw >= 0 && v.nhwc < 0 && !isStatic(v.nchw)) ++plane;
        }
        return rank == 4 && last > 0 && last >= plane;
    }
    void setOutput(const std::string& name, int id, bool channelLast, int conv = -1) {
        Value v;
        if (channelLast)
            v.nhwc = id;
        else
            v.nchw = id;
        v.conv = channelLast ? conv : -1;
        values_[name] = v;
    }
    int consumers(const std::string& name) const {
        auto it = consumers_.find(name);
        return it == consumers_.end() ? 0 : it->second;
    }
    // Input and output `k` of the node; past the end of its list, an empty
    // name (as for one left out).
    const std::string& in(size_t k) const { return k < node_->inputs.size() ? node_->inputs[k] : noName_; }
    const std::string& out(size_t k) const { return k < node_->outputs.size() ? node_->outputs[k] : noName_; }

    // Integer and float attributes with defaults.
    int64_t attrI(const char* n, int64_t def) const {
        const Attr* a = node_->attr(n);
        return a && a->hasI ? a->i : def;
    }
    float attrF(const char* n, float def) const {
        const Attr* a = node_->attr(n);
        return a && a->hasF ? a->f : def;
    }
    std::string attrS(const char* n, const std::string& def) const {
        const Attr* a = node_->attr(n);
        return a && a->hasS ? a->s : def;
    }
    const std::vector<int64_t>* attrInts(const char* n) const {
        const Attr* a = node_->attr(n);
        return a && !a->ints.empty() ? &a->ints : nullptr;
    }

    bool lower();
    bool lowerConv(bool transposed);
    bool lowerBatchNorm();
    bool lowerActivation(Op op, Attrs attrs, int fusedAct, float lo, float hi);
    bool lowerClip();
    bool lowerBinary(Op op);
    bool lowerUnary(Op op, Attrs attrs = Attrs());
    bool lowerPool();
    bool lowerResize();
    bool lowerConcat();
    bool lowerTranspose();
    bool lowerGemm();
    bool lowerMatMul();
    bool lowerSoftmax(bool log);
    bool lowerReshapeLike();
    bool lowerSqueeze(bool unsqueeze);
    bool lowerSlice();
    bool lowerGather();
    bool lowerPad();
    bool lowerReduce(Op op);
    bool lowerArgMax(Op op);
    bool lowerLstm();
    bool lowerSplit();
    bool lowerPrelu();
    bool tryHardSwish();
    bool trySilu();

    bool fuseActivation(const std::string& input, int act, float lo, float hi);

    vtgraph::Executor ex_;
    std::string* error_;
    std::map<std::string, Value> values_;
    std::map<std::string, std::string_view> initializers_;
    std::map<std::string, int> consumers_;
    std::map<std::string, size_t> producerOf_;  // ONNX tensor -> node index
    std::vector<OnnxNode> nodes_;
    const OnnxNode* node_ = nullptr;
    size_t nodeIndex_ = 0;
    const std::string noName_;
    int64_t opset_ = 1;
};

// ---------------------------------------------------------------- operators

bool Importer::fuseActivation(const std::string& input, int act, float lo, float hi) {
    const Value v = value(input);
    if (v.conv < 0 || v.nchw >= 0 || consumers(input) != 1) return false;
    vtgraph::Node& conv = ex_.nodes[v.conv];
    if (conv.attrs.i("activation") != 0) return false;
    conv.attrs.set("activation", (int64_t)act);
    if (act == 6) {
        conv.attrs.setFloat("act_min", lo);
        conv.attrs.setFloat("act_max", hi);
    }
    if (!ex_.prepareNode((size_t)v.conv)) return false;
    setOutput(out(0), v.nhwc, true, -1);
    return true;
}

bool Importer::lowerConv(bool transposed) {
    if (node_->inputs.size() < 2 || !node_->hasInput(0) || !node_->hasInput(1))
        return failNode("needs its data and weight inputs");
    const std::string& x = in(0);
    if (onnxRank(x) != 4) return failNode("only 2-D convolutions (rank-4 inputs) are supported");
    const int wid = anyForm(in(1));
    if (!isStatic(wid) || T(wid).type != vtgraph::kFloat32 || rankOf(wid) != 4)
        return failNode("the weights must be a float constant of rank 4");
    const vtgraph::Tensor& W = T(wid);
    const int64_t group = attrI("group", 1);
    if (group < 1 || group > (1 << 16)) return failNode("group is out of range");
    const int d0 = W.shape[0], d1 = W.shape[1], kh = W.shape[2], kw = W.shape[3];
    // Output channels and input channels per group.
    const int oc = transposed ? d1 * (int)group : d0;
    const int gic = transposed ? d0 / (int)group : d1;
    if (transposed && d0 % group != 0) return failNode("group does not divide the weight's channels");
    if (!transposed && d0 % group != 0) return failNode("group does not divide the output channels");
    std::vector<float> w((size_t)oc * kh * kw * gic);
    const float* src = W.data<float>();
    const int goc = oc / (int)group;
    for (int o = 0; o < oc; ++o)
        for (int ky = 0; ky < kh; ++ky)
            for (int kx = 0; kx < kw; ++kx)
                for (int i = 0; i < gic; ++i) {
                    size_t from;
                    if (transposed) {
                        // [in, out / group, kh, kw]
                        const int g = o / goc, og = o % goc, ic = g * gic + i;
                        from = (((size_t)ic * d1 + og) * kh + ky) * kw + kx;
                    } else {
                        // [out, in / group, kh, kw]
                        from = (((size_t)o * d1 + i) * kh + ky) * kw + kx;
                    }
                    w[(((size_t)o * kh + ky) * kw + kx) * gic + i] = src[from];
                }
    std::vector<float> b(oc, 0.0f);
    if (node_->hasInput(2)) {
        std::vector<float> bv;
        if (!staticFloats(anyForm(in(2)), bv) || bv.size() != (size_t)oc) return failNode("the bias must be a constant of one value per output channel");
        b = bv;
    }
    Attrs a;
    const std::string autoPad = attrS("auto_pad", "NOTSET");
    if (autoPad == "SAME_UPPER") {
        a.set("padding", (int64_t)0);
    } else if (autoPad == "VALID") {
        a.set("padding", (int64_t)1);
    } else if (autoPad == "NOTSET") {
        const std::vector<int64_t>* pads = attrInts("pads");
        a.set("padding", (int64_t)2);
        if (pads) {
            if (pads->size() != 4) return failNode("pads must hold 4 values");
            a.set("pad_top", (*pads)[0]);
            a.set("pad_left", (*pads)[1]);
            a.set("pad_bottom", (*pads)[2]);
            a.set("pad_right", (*pads)[3]);
        }
    } else {
        return failNode("auto_pad " + autoPad + " is not supported");
    }
    auto pair = [&](const char* n, const char* h, const char* wkey) {
        const std::vector<int64_t>* v = attrInts(n);
        if (v && v->size() != 2) return false;
        a.set(h, v ? (*v)[0] : 1);
        a.set(wkey, v ? (*v)[1] : 1);
        return true;
    };
    if (!pair("strides", "stride_h", "stride_w") || !pair("dilations", "dilation_h", "dilation_w"))
        return failNode("strides and dilations must hold 2 values");
    if (transposed) {
        if (attrInts("output_shape")) return failNode("output_shape is not supported");
        const std::vector<int64_t>* op = attrInts("output_padding");
        if (op && op->size() != 2) return failNode("output_padding must hold 2 values");
        a.set("output_padding_h", op ? (*op)[0] : 0);
        a.set("output_padding_w", op ? (*op)[1] : 0);
        if (autoPad == "SAME_UPPER") return failNode("auto_pad SAME_UPPER is not supported on transposed convolutions");
    }
    const int X = nhwc(x);
    if (X < 0) return false;
    const int wt = floatConstant({oc, kh, kw, gic}, w, in(1) + "#ohwi");
    const int bt = floatConstant({oc}, b, node_->hasInput(2) ? in(2) : in(1) + "#bias");
    const int y = emit1(transposed ? Op::kTransposeConv2D : Op::kConv2D, {X, wt, bt}, vtgraph::kFloat32, a,
                        outName() + "#nhwc");
    if (y < 0) return false;
    setOutput(out(0), y, true, transposed ? -1 : (int)ex_.nodes.size() - 1);
    return true;
}

bool Importer::lowerBatchNorm() {
    if (node_->inputs.size() < 5) return failNode("needs scale, bias, mean and variance");
    std::vector<float> scale, bias, mean, var;
    if (!staticFloats(anyForm(in(1)), scale) || !staticFloats(anyForm(in(2)), bias) ||
        !staticFloats(anyForm(in(3)), mean) || !staticFloats(anyForm(in(4)), var))
        return failNode("scale, bias, mean and variance must be constants");
    const size_t C = scale.size();
    if (bias.size() != C || mean.size() != C || var.size() != C || C == 0)
        return failNode("scale, bias, mean and variance differ in length");
    const float eps = attrF("epsilon", 1e-5f);
    std::vector<float> mul(C), add(C);
    for (size_t c = 0; c < C; ++c) {
        mul[c] = scale[c] / std::sqrt(var[c] + eps);
        add[c] = bias[c] - mean[c] * mul[c];
    }
    const std::string& x = in(0);
    const Value v = value(x);
    if (v.conv >= 0 && v.nchw < 0 && consumers(x) == 1) {
        // Folded into the convolution: its weights and bias scaled per
        // output channel.
        vtgraph::Node& conv = ex_.nodes[v.conv];
        vtgraph::Tensor& w = T(conv.graphInputs[1]);
        vtgraph::Tensor& b = T(conv.graphInputs[2]);
        if (conv.attrs.i("activation") == 0 && w.shape[0] == (int)C && b.count() == C) {
            const size_t per = w.count() / C;
            float* wp = w.data<float>();
            float* bp = b.data<float>();
            for (size_t c = 0; c < C; ++c) {
                for (size_t k = 0; k < per; ++k) wp[c * per + k] *= mul[c];
                bp[c] = bp[c] * mul[c] + add[c];
            }
            setOutput(out(0), v.nhwc, true, v.conv);
            return true;
        }
    }
    const int r = onnxRank(x);
    if (r < 2) return failNode("input must have rank 2 or more");
    if (r == 4 && !(v.nchw >= 0 && v.nhwc < 0 && !preferNhwc({x}))) {
        const int X = nhwc(x);
        const int m = floatConstant({(int)C}, mul, x + "#bn_scale"), a = floatConstant({(int)C}, add, x + "#bn_shift");
        const int t = emit1(Op::kMul, {X, m}, vtgraph::kFloat32, Attrs(), outName() + "#scaled");
        if (t < 0) return false;
        const int o = emit1(Op::kAdd, {t, a}, vtgraph::kFloat32, Attrs(), outName() + "#nhwc");
        if (o < 0) return false;
        setOutput(out(0), o, true);
        return true;
    }
    // Channel-plane: constants of shape [C, 1, ..., 1].
    Shape s{(int)C};
    for (int k = 2; k < r; ++k) s.push_back(1);
    const int m = floatConstant(s, mul, x + "#bn_scale"), a = floatConstant(s, add, x + "#bn_shift");
    const int t = emit1(Op::kMul, {nchw(x), m}, vtgraph::kFloat32, Attrs(), outName() + "#scaled");
    if (t < 0) return false;
    const int o = emit1(Op::kAdd, {t, a}, vtgraph::kFloat32);
    if (o < 0) return false;
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerUnary(Op op, Attrs attrs) {
    if (!node_->hasInput(0)) return failNode("needs an input");
    const std::string& x = in(0);
    const bool last = preferNhwc({x}) || hasOnlyNhwc(x);
    const int X = last ? nhwc(x) : nchw(x);
    if (X < 0) return false;
    const int o = emit1(op, {X}, T(X).type, std::move(attrs), outName() + (last ? "#nhwc" : ""));
    if (o < 0) return false;
    setOutput(out(0), o, last);
    return true;
}

bool Importer::lowerActivation(Op op, Attrs attrs, int fusedAct, float lo, float hi) {
    if (!node_->hasInput(0)) return failNode("needs an input");
    if (fusedAct >= 0 && fuseActivation(in(0), fusedAct, lo, hi)) return true;
    if (!error_->empty()) return false;
    return lowerUnary(op, std::move(attrs));
}

bool Importer::lowerClip() {
    float lo = -INFINITY, hi = INFINITY;
    if (opset_ < 11) {
        lo = attrF("min", lo);
        hi = attrF("max", hi);
    } else {
        std::vector<float> v;
        if (node_->hasInput(1)) {
            if (!staticFloats(anyForm(in(1)), v) || v.size() != 1) return failNode("min must be a constant scalar");
            lo = v[0];
        }
        if (node_->hasInput(2)) {
            if (!staticFloats(anyForm(in(2)), v) || v.size() != 1) return failNode("max must be a constant scalar");
            hi = v[0];
        }
    }
    if (!(lo <= hi)) return failNode("min is above max");
    if (lo == 0.0f && hi == 6.0f) return lowerActivation(Op::kRelu6, Attrs(), 3, lo, hi);
    if (lo == 0.0f && hi == INFINITY) return lowerActivation(Op::kRelu, Attrs(), 1, lo, hi);
    Attrs a;
    a.setFloat("min", lo);
    a.setFloat("max", hi);
    return lowerActivation(Op::kClamp, a, 6, lo, hi);
}

// x * Clip(x + 3, 0, 6) / 6 as one HARD_SWISH, in the two orders exporters
// write it: Div(Mul(x, Clip(Add(x, 3))), 6) and Mul(x, Div(Clip(Add(x, 3)), 6))
// (a division by 6 may be a product with 1/6). The operators it replaces are
// left unread and dropped.
bool Importer::tryHardSwish() {
    auto producer = [&](const std::string& name) -> const OnnxNode* {
        auto it = producerOf_.find(name);
        return it == producerOf_.end() ? nullptr : &nodes_[it->second];
    };
    auto scalarIs = [&](const std::string& name, float want) {
        std::vector<float> v;
        auto it = values_.find(name);
        if (it == values_.end()) return false;
        const int id = it->second.nchw >= 0 ? it->second.nchw : it->second.nhwc;
        return id >= 0 && staticFloats(id, v) && v.size() == 1 && std::fabs(v[0] - want) <= 1e-6f * std::fabs(want);
    };
    auto isSixth = [&](const OnnxNode* n, std::string* operand) {
        if (!n || n->inputs.size() != 2) return false;
        if ((n->opType == "Div" && scalarIs(n->inputs[1], 6.0f)) || (n->opType == "Mul" && scalarIs(n->inputs[1], 1.0f / 6.0f))) {
            *operand = n->inputs[0];
            return true;
        }
        return false;
    };
    // Clip(Add(x, 3), 0, 6) with x the given tensor, each read once.
    auto isGate = [&](const std::string& name, const std::string& x) {
        const OnnxNode* clip = producer(name);
        if (!clip || clip->opType != "Clip" || clip->inputs.empty() || consumers(name) != 1) return false;
        if (opset_ >= 11) {
            if (clip->inputs.size() < 3 || !scalarIs(clip->inputs[1], 0.0f) || !scalarIs(clip->inputs[2], 6.0f)) return false;
        } else {
            const Attr* mn = clip->attr("min");
            const Attr* mx = clip->attr("max");
            if (!mn || !mx || mn->f != 0.0f || mx->f != 6.0f) return false;
        }
        const OnnxNode* add = producer(clip->inputs[0]);
        return add && add->opType == "Add" && add->inputs.size() == 2 && add->inputs[0] == x &&
               scalarIs(add->inputs[1], 3.0f) && consumers(clip->inputs[0]) == 1;
    };
    std::string x;
    std::string inner;
    if (isSixth(node_, &inner)) {
        // Div(Mul(x, gate), 6)
        const OnnxNode* mul = producer(inner);
        if (!mul || mul->opType != "Mul" || mul->inputs.size() != 2 || consumers(inner) != 1) return false;
        if (isGate(mul->inputs[1], mul->inputs[0]))
            x = mul->inputs[0];
        else if (isGate(mul->inputs[0], mul->inputs[1]))
            x = mul->inputs[1];
        else
            return false;
    } else if (node_->opType == "Mul") {
        // Mul(x, Div(gate, 6))
        for (int side = 0; side < 2 && x.empty(); ++side) {
            const std::string& cand = in(side);
            const OnnxNode* scale = producer(in(1 - side));
            std::string g;
            if (consumers(in(1 - side)) == 1 && isSixth(scale, &g) && isGate(g, cand)) x = cand;
        }
        if (x.empty()) return false;
    } else {
        return false;
    }
    const bool last = hasOnlyNhwc(x) || preferNhwc({x});
    const int X = last ? nhwc(x) : nchw(x);
    if (X < 0) return false;
    const int o = emit1(Op::kHardSwish, {X}, vtgraph::kFloat32, Attrs(), outName() + (last ? "#nhwc" : ""));
    if (o < 0) return false;
    setOutput(out(0), o, last);
    return true;
}

// x * Sigmoid(x), the sigmoid read only there, as one SILU.
bool Importer::trySilu() {
    for (int side = 0; side < 2; ++side) {
        const std::string& x = in(side);
        const std::string& s = in(1 - side);
        auto it = producerOf_.find(s);
        if (it == producerOf_.end() || consumers(s) != 1) continue;
        const OnnxNode& sig = nodes_[it->second];
        if (sig.opType != "Sigmoid" || sig.inputs.size() != 1 || sig.inputs[0] != x) continue;
        const bool last = hasOnlyNhwc(x) || preferNhwc({x});
        const int X = last ? nhwc(x) : nchw(x);
        if (X < 0) return false;
        if (T(X).type != vtgraph::kFloat32) return false;
        const int o = emit1(Op::kSilu, {X}, vtgraph::kFloat32, Attrs(), outName() + (last ? "#nhwc" : ""));
        if (o < 0) return false;
        setOutput(out(0), o, last);
        return true;
    }
    return false;
}

bool Importer::lowerBinary(Op op) {
    if (node_->inputs.size() != 2 || !node_->hasInput(0) || !node_->hasInput(1)) return failNode("needs two inputs");
    if ((op == Op::kMul || op == Op::kDiv) && tryHardSwish()) return true;
    if (!error_->empty()) return false;
    if (op == Op::kMul && trySilu()) return true;
    if (!error_->empty()) return false;
    const std::string &a = in(0), &b = in(1);
    const bool last = preferNhwc({a, b});
    const int A = last ? nhwc(a) : nchw(a);
    const int B = last ? nhwc(b) : nchw(b);
    if (A < 0 || B < 0) return false;
    const int o = emit1(op, {A, B}, T(A).type, Attrs(), outName() + (last ? "#nhwc" : ""));
    if (o < 0) return false;
    setOutput(out(0), o, last);
    return true;
}

bool Importer::lowerPrelu() {
    if (node_->inputs.size() != 2) return failNode("needs two inputs");
    const std::string& x = in(0);
    const int slope = anyForm(in(1));
    if (onnxRank(x) == 4 && isStatic(slope)) {
        // [C, 1, 1] (or [C]) slopes become per-channel slopes [C].
        std::vector<float> v;
        staticFloats(slope, v);
        const vtgraph::Tensor& s = T(slope);
        bool perChannel = s.rank() >= 1 && s.rank() <= 3;
        for (int k = 1; k < s.rank(); ++k)
            if (s.shape[k] != 1) perChannel = false;
        if (s.rank() == 4) perChannel = false;
        if (perChannel) {
            const int X = nhwc(x);
            if (X < 0) return false;
            const int st = floatConstant({(int)v.size()}, v, in(1) + "#c");
            const int o = emit1(Op::kPrelu, {X, st}, vtgraph::kFloat32, Attrs(), outName() + "#nhwc");
            if (o < 0) return false;
            setOutput(out(0), o, true);
            return true;
        }
    }
    const bool last = preferNhwc({x, in(1)});
    const int X = last ? nhwc(x) : nchw(x);
    const int S = last ? nhwc(in(1)) : nchw(in(1));
    if (X < 0 || S < 0) return false;
    const int o = emit1(Op::kPrelu, {X, S}, vtgraph::kFloat32, Attrs(), outName() + (last ? "#nhwc" : ""));
    if (o < 0) return false;
    setOutput(out(0), o, last);
    return true;
}

bool Importer::lowerPool() {
    const std::string& type = node_->opType;
    const bool global = type == "GlobalAveragePool" || type == "GlobalMaxPool";
    const bool average = type == "AveragePool" || type == "GlobalAveragePool";
    if (!node_->hasInput(0) || onnxRank(in(0)) != 4) return failNode("only 2-D pooling (rank-4 inputs) is supported");
    Attrs a;
    if (global) {
        a.set("global", (int64_t)1);
    } else {
        const std::vector<int64_t>* k = attrInts("kernel_shape");
        if (!k || k->size() != 2) return failNode("kernel_shape must hold 2 values");
        a.set("filter_h", (*k)[0]);
        a.set("filter_w", (*k)[1]);
        const std::vector<int64_t>* s = attrInts("strides");
        if (s && s->size() != 2) return failNode("strides must hold 2 values");
        a.set("stride_h", s ? (*s)[0] : 1);
        a.set("stride_w", s ? (*s)[1] : 1);
        if (const std::vector<int64_t>* d = attrInts("dilations"))
            for (int64_t v : *d)
                if (v != 1) return failNode("dilated pooling is not supported");
        if (attrI("storage_order", 0) != 0) return failNode("storage_order 1 is not supported");
        const std::string autoPad = attrS("auto_pad", "NOTSET");
        if (autoPad == "SAME_UPPER") {
            a.set("padding", (int64_t)0);
        } else if (autoPad == "VALID") {
            a.set("padding", (int64_t)1);
        } else if (autoPad == "NOTSET") {
            a.set("padding", (int64_t)2);
            if (const std::vector<int64_t>* p = attrInts("pads")) {
                if (p->size() != 4) return failNode("pads must hold 4 values");
                a.set("pad_top", (*p)[0]);
                a.set("pad_left", (*p)[1]);
                a.set("pad_bottom", (*p)[2]);
                a.set("pad_right", (*p)[3]);
            }
        } else {
            return failNode("auto_pad " + autoPad + " is not supported");
        }
        a.set("ceil_mode", attrI("ceil_mode", 0));
        if (average) a.set("count_include_pad", attrI("count_include_pad", 0));
    }
    const int X = nhwc(in(0));
    if (X < 0) return false;
    const int o = emit1(average ? Op::kAveragePool2D : Op::kMaxPool2D, {X}, T(X).type, a, outName() + "#nhwc");
    if (o < 0) return false;
    setOutput(out(0), o, true);
    values_[out(0)].unitSpatial = global;
    return true;
}

bool Importer::lowerResize() {
    if (!node_->hasInput(0) || onnxRank(in(0)) != 4) return failNode("only rank-4 inputs are supported");
    const std::string mode = attrS("mode", "nearest");
    const std::string coord = attrS("coordinate_transformation_mode", opset_ >= 11 ? "half_pixel" : "asymmetric");
    const std::string nearest = attrS("nearest_mode", "round_prefer_floor");
    Attrs a;
    Op op;
    if (mode == "nearest") {
        op = Op::kResizeNearestNeighbor;
        if (coord != "asymmetric" || nearest != "floor")
            return failNode("nearest resizing supports asymmetric coordinates rounded down only");
    } else if (mode == "linear" || mode == "bilinear") {
        op = Op::kResizeBilinear;
        if (coord == "half_pixel" || coord == "pytorch_half_pixel")
            a.set("half_pixel_centers", (int64_t)1);
        else if (coord == "align_corners")
            a.set("align_corners", (int64_t)1);
        else if (coord != "asymmetric")
            return failNode("coordinate mode " + coord + " is not supported");
    } else {
        return failNode("mode " + mode + " is not supported");
    }
    if (attrI("exclude_outside", 0) != 0) return failNode("exclude_outside is not supported");
    // Inputs: X, scales (opset 10) or X, roi, scales, sizes (opset 11+).
    const size_t scalesAt = opset_ >= 11 ? 2 : 1;
    std::vector<int> ins{-1};
    std::vector<float> scales;
    if (node_->hasInput(scalesAt)) {
        const int sid = anyForm(in(scalesAt));
        if (!staticFloats(sid, scales)) return failNode("scales must be a constant");
    }
    if (scales.size() == 4) {
        if (scales[0] != 1.0f || scales[1] != 1.0f) return failNode("only the spatial dimensions may be scaled");
        a.setFloat("scale_h", scales[2]);
        a.setFloat("scale_w", scales[3]);
    } else if (!scales.empty()) {
        return failNode("scales must hold 4 values");
    } else if (opset_ >= 11 && node_->hasInput(3)) {
        // Sizes [N, C, H, W] (possibly computed): the kernel checks the batch
        // and channels against its input and takes the spatial pair.
        const int sid = nchw(in(3));
        if (T(sid).type != vtgraph::kInt64 || rankOf(sid) != 1) return failNode("sizes must be an INT64 vector");
        a.set("sizes_nchw", (int64_t)1);
        ins.push_back(sid);
    } else {
        return failNode("needs scales or sizes");
    }
    const int X = nhwc(in(0));
    if (X < 0) return false;
    ins[0] = X;
    const int o = emit1(op, ins, T(X).type, a, outName() + "#nhwc");
    if (o < 0) return false;
    setOutput(out(0), o, true);
    return true;
}

bool Importer::lowerConcat() {
    if (node_->inputs.empty()) return failNode("needs inputs");
    const int64_t axis = attrI("axis", 0);
    std::vector<std::string> names;
    for (const auto& n : node_->inputs)
        if (!n.empty()) names.push_back(n);
    if (names.empty()) return failNode("needs inputs");
    const int rank = onnxRank(names[0]);
    const bool last = rank == 4 && preferNhwc(names);
    std::vector<int> ins;
    for (const auto& n : names) {
        const int id = last ? nhwc(n) : nchw(n);
        if (id < 0) return false;
        ins.push_back(id);
    }
    int64_t ax = axis < 0 ? axis + rank : axis;
    if (ax < 0 || ax >= rank) return failNode("axis is out of range");
    if (last) ax = ax == 0 ? 0 : ax == 1 ? 3 : ax - 1;
    Attrs a;
    a.set("axis", ax);
    const int o = emit1(Op::kConcatenation, ins, T(ins[0]).type, a, outName() + (last ? "#nhwc" : ""));
    if (o < 0) return false;
    setOutput(out(0), o, last);
    return true;
}

bool Importer::lowerTranspose() {
    const std::string& x = in(0);
    const int rank = onnxRank(x);
    std::vector<int64_t> perm;
    if (const std::vector<int64_t>* p = attrInts("perm"))
        perm = *p;
    else
        for (int k = rank - 1; k >= 0; --k) perm.push_back(k);
    if ((int)perm.size() != rank) return failNode("perm does not fit the input's rank");
    for (int64_t& v : perm) {
        if (v < 0) v += rank;
        if (v < 0 || v >= rank) return failNode("perm is out of range");
    }
    const Value v = value(x);
    if (rank == 4 && v.nhwc >= 0 && v.nchw < 0) {
        // Through the channel-last form: out = nhwc.permute(q), q = inverse
        // of the channel-last order applied to perm.
        std::vector<int64_t> q(4);
        for (int j = 0; j < 4; ++j) q[j] = kToNCHW[perm[j]];
        if (q == std::vector<int64_t>{0, 1, 2, 3}) {
            setOutput(out(0), v.nhwc, false);
            return true;
        }
        const int o = emit1(Op::kTranspose, {v.nhwc, intConstant(q)}, T(v.nhwc).type);
        if (o < 0) return false;
        setOutput(out(0), o, false);
        return true;
    }
    const int X = nchw(x);
    const int o = emit1(Op::kTranspose, {X, intConstant(perm)}, T(X).type);
    if (o < 0) return false;
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerGemm() {
    if (node_->inputs.size() < 2) return failNode("needs A and B");
    const int B = anyForm(in(1));
    std::vector<float> bv;
    if (!staticFloats(B, bv) || rankOf(B) != 2) return failNode("B must be a constant matrix");
    const bool transA = attrI("transA", 0) != 0, transB = attrI("transB", 0) != 0;
    const float alpha = attrF("alpha", 1.0f), beta = attrF("beta", 1.0f);
    const int K = transB ? T(B).shape[1] : T(B).shape[0];
    const int N = transB ? T(B).shape[0] : T(B).shape[1];
    // Weights [N, K] times alpha.
    std::vector<float> w((size_t)N * K);
    for (int n = 0; n < N; ++n)
        for (int k = 0; k < K; ++k) w[(size_t)n * K + k] = alpha * (transB ? bv[(size_t)n * K + k] : bv[(size_t)k * N + n]);
    std::vector<float> bias(N, 0.0f);
    int extraAdd = -1;
    if (node_->hasInput(2)) {
        std::vector<float> c;
        const int C = anyForm(in(2));
        if (staticFloats(C, c) && (c.size() == (size_t)N || c.size() == 1) && T(C).rank() <= 2 &&
            (T(C).rank() < 2 || T(C).shape[0] == 1)) {
            for (int n = 0; n < N; ++n) bias[n] = beta * c[c.size() == 1 ? 0 : n];
        } else {
            extraAdd = nchw(in(2));
        }
    }
    int A = nchw(in(0));
    if (A < 0) return false;
    if (rankOf(A) != 2) return failNode("A must be a matrix");
    if (transA) A = emit1(Op::kTranspose, {A, intConstant({1, 0})}, vtgraph::kFloat32, Attrs(), outName() + "#at");
    if (A < 0) return false;
    const int wt = floatConstant({N, K}, w, in(1) + "#nk");
    const int bt = floatConstant({N}, bias, in(1) + "#bias");
    int o = emit1(Op::kFullyConnected, {A, wt, bt}, vtgraph::kFloat32, Attrs(), extraAdd >= 0 ? outName() + "#ab" : "");
    if (o < 0) return false;
    if (extraAdd >= 0) {
        if (beta != 1.0f) {
            const int s = floatConstant({}, {beta}, "beta");
            extraAdd = emit1(Op::kMul, {extraAdd, s}, vtgraph::kFloat32, Attrs(), outName() + "#c");
            if (extraAdd < 0) return false;
        }
        o = emit1(Op::kAdd, {o, extraAdd}, vtgraph::kFloat32);
        if (o < 0) return false;
    }
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerMatMul() {
    if (node_->inputs.size() != 2) return failNode("needs two inputs");
    const int A = nchw(in(0));
    if (A < 0) return false;
    const int Bany = anyForm(in(1));
    std::vector<float> bv;
    if (isStatic(Bany) && rankOf(Bany) == 2 && rankOf(A) >= 2 && staticFloats(Bany, bv)) {
        // A [..., K] times a constant [K, N]: a fully connected layer with
        // weights [N, K], keeping A's leading dimensions.
        const int K = T(Bany).shape[0], N = T(Bany).shape[1];
        std::vector<float> w((size_t)N * K);
        for (int n = 0; n < N; ++n)
            for (int k = 0; k < K; ++k) w[(size_t)n * K + k] = bv[(size_t)k * N + n];
        Attrs a;
        a.set("keep_num_dims", (int64_t)1);
        const int o = emit1(Op::kFullyConnected, {A, floatConstant({N, K}, w, in(1) + "#nk")}, vtgraph::kFloat32, a);
        if (o < 0) return false;
        setOutput(out(0), o, false);
        return true;
    }
    const int B = nchw(in(1));
    if (B < 0) return false;
    if (rankOf(A) < 2 || rankOf(B) < 2) return failNode("inputs of rank 1 are not supported");
    const int o = emit1(Op::kBatchMatMul, {A, B}, vtgraph::kFloat32);
    if (o < 0) return false;
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerSoftmax(bool log) {
    const std::string& x = in(0);
    const int X = nchw(x);
    if (X < 0) return false;
    const int rank = rankOf(X);
    int64_t axis = attrI("axis", opset_ >= 13 ? -1 : 1);
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) return failNode("axis is out of range");
    const Op op = log ? Op::kLogSoftmax : Op::kSoftmax;
    if (axis == rank - 1) {
        const int o = emit1(op, {X}, vtgraph::kFloat32);
        if (o < 0) return false;
        setOutput(out(0), o, false);
        return true;
    }
    if (opset_ >= 13) return failNode("softmax along an inner axis is not supported");
    // Before opset 13: over all dimensions from the axis on, as one row.
    Attrs f;
    f.set("flatten_axis", axis);
    const int flat = emit1(Op::kReshape, {X}, vtgraph::kFloat32, f, outName() + "#rows");
    if (flat < 0) return false;
    const int s = emit1(op, {flat}, vtgraph::kFloat32, Attrs(), outName() + "#soft");
    if (s < 0) return false;
    const int shape = emit1(Op::kShape, {X}, vtgraph::kInt32, Attrs(), outName() + "#shape");
    if (shape < 0) return false;
    const int o = emit1(Op::kReshape, {s, shape}, vtgraph::kFloat32);
    if (o < 0) return false;
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerReshapeLike() {
    const std::string& type = node_->opType;
    const int X = nchw(in(0));
    if (X < 0) return false;
    Attrs a;
    std::vector<int> ins{X};
    if (type == "Flatten") {
        a.set("flatten_axis", attrI("axis", 1));
    } else {
        if (!node_->hasInput(1)) return failNode("needs a shape input");
        const int s = anyForm(in(1));
        if (T(s).type != vtgraph::kInt64 && T(s).type != vtgraph::kInt32) return failNode("shape must be INT64");
        ins.push_back(s);
        if (attrI("allowzero", 0) == 0) a.set("zero_copies", (int64_t)1);
    }
    const int o = emit1(Op::kReshape, ins, T(X).type, a);
    if (o < 0) return false;
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerSqueeze(bool unsqueeze) {
    std::vector<int64_t> axes;
    if (opset_ >= 13 && node_->hasInput(1)) {
        if (!staticInts(anyForm(in(1)), axes)) return failNode("axes must be a constant");
    } else if (const std::vector<int64_t>* a = attrInts("axes")) {
        axes = *a;
    }
    int X = nchw(in(0));
    if (X < 0) return false;
    if (!unsqueeze) {
        Attrs a;
        if (!axes.empty()) a.set("squeeze_dims", axes);
        const int o = emit1(Op::kSqueeze, {X}, T(X).type, a);
        if (o < 0) return false;
        setOutput(out(0), o, false);
        return true;
    }
    if (axes.empty()) return failNode("needs axes");
    const int outRank = rankOf(X) + (int)axes.size();
    for (int64_t& v : axes) {
        if (v < 0) v += outRank;
        if (v < 0 || v >= outRank) return failNode("axis is out of range");
    }
    std::sort(axes.begin(), axes.end());
    if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) return failNode("axes repeat");
    for (size_t k = 0; k < axes.size(); ++k) {
        X = emit1(Op::kExpandDims, {X, intConstant({axes[k]})}, T(X).type, Attrs(),
                  k + 1 == axes.size() ? outName() : outName() + "#" + std::to_string(k));
        if (X < 0) return false;
    }
    setOutput(out(0), X, false);
    return true;
}

bool Importer::lowerSlice() {
    const int X = nchw(in(0));
    if (X < 0) return false;
    std::vector<int> ins{X};
    if (opset_ < 10) {
        const std::vector<int64_t>* s = attrInts("starts");
        const std::vector<int64_t>* e = attrInts("ends");
        if (!s || !e) return failNode("needs starts and ends");
        ins.push_back(intConstant(*s, vtgraph::kInt64));
        ins.push_back(intConstant(*e, vtgraph::kInt64));
        if (const std::vector<int64_t>* a = attrInts("axes")) ins.push_back(intConstant(*a, vtgraph::kInt64));
    } else {
        if (node_->inputs.size() < 3) return failNode("needs starts and ends");
        for (size_t k = 1; k < node_->inputs.size() && k < 5; ++k) ins.push_back(node_->hasInput(k) ? anyForm(in(k)) : -1);
    }
    Attrs a;
    a.set("onnx", (int64_t)1);
    const int o = emit1(Op::kSlice, ins, T(X).type, a);
    if (o < 0) return false;
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerGather() {
    if (node_->inputs.size() != 2) return failNode("needs data and indices");
    const int X = nchw(in(0));
    const int I = nchw(in(1));
    if (X < 0 || I < 0) return false;
    Attrs a;
    a.set("axis", attrI("axis", 0));
    a.set("negative_indices", (int64_t)1);
    const int o = emit1(Op::kGather, {X, I}, T(X).type, a);
    if (o < 0) return false;
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerPad() {
    if (attrS("mode", "constant") != "constant") return failNode("only constant padding is supported");
    std::vector<int64_t> pads;
    float fill = 0.0f;
    if (opset_ < 11) {
        const std::vector<int64_t>* p = attrInts("pads");
        if (!p) return failNode("needs pads");
        pads = *p;
        fill = attrF("value", 0.0f);
    } else {
        if (!node_->hasInput(1) || !staticInts(anyForm(in(1)), pads)) return failNode("pads must be a constant");
        if (node_->hasInput(2)) {
            std::vector<float> v;
            if (!staticFloats(anyForm(in(2)), v) || v.size() != 1) return failNode("the pad value must be a constant scalar");
            fill = v[0];
        }
        if (node_->hasInput(3)) return failNode("axes are not supported");
    }
    const std::string& x = in(0);
    const int rank = onnxRank(x);
    if ((int)pads.size() != 2 * rank) return failNode("pads must hold two values per dimension");
    const bool last = rank == 4 && hasOnlyNhwc(x);
    const int X = last ? nhwc(x) : nchw(x);
    if (X < 0) return false;
    if (T(X).type != vtgraph::kFloat32) return failNode("only float inputs are supported");
    std::vector<int64_t> table(2 * rank);
    for (int d = 0; d < rank; ++d) {
        const int src = last ? kToNHWC[d] : d;
        table[2 * d] = pads[src];
        table[2 * d + 1] = pads[src + rank];
    }
    const int o = emit1(Op::kPadV2, {X, intConstant(table, vtgraph::kInt32, {rank, 2}), floatConstant({}, {fill}, "pad_value")},
                        vtgraph::kFloat32, Attrs(), outName() + (last ? "#nhwc" : ""));
    if (o < 0) return false;
    setOutput(out(0), o, last);
    return true;
}

bool Importer::lowerReduce(Op op) {
    const int X = nchw(in(0));
    if (X < 0) return false;
    std::vector<int64_t> axes;
    if (node_->hasInput(1)) {
        if (!staticInts(anyForm(in(1)), axes)) return failNode("axes must be a constant");
    } else if (const std::vector<int64_t>* a = attrInts("axes")) {
        axes = *a;
    } else {
        if (attrI("noop_with_empty_axes", 0) != 0) return failNode("noop_with_empty_axes is not supported");
        for (int k = 0; k < rankOf(X); ++k) axes.push_back(k);
    }
    Attrs a;
    a.set("keep_dims", attrI("keepdims", 1));
    const int o = emit1(op, {X, intConstant(axes)}, T(X).type, a);
    if (o < 0) return false;
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerArgMax(Op op) {
    if (attrI("select_last_index", 0) != 0) return failNode("select_last_index is not supported");
    const int X = nchw(in(0));
    if (X < 0) return false;
    int64_t axis = attrI("axis", 0);
    const int rank = rankOf(X);
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) return failNode("axis is out of range");
    int o = emit1(op, {X, intConstant({axis})}, vtgraph::kInt64, Attrs(), attrI("keepdims", 1) ? outName() + "#arg" : "");
    if (o < 0) return false;
    if (attrI("keepdims", 1)) o = emit1(Op::kExpandDims, {o, intConstant({axis})}, vtgraph::kInt64);
    if (o < 0) return false;
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerSplit() {
    const int X = nchw(in(0));
    if (X < 0) return false;
    Attrs a;
    a.set("axis", attrI("axis", 0));
    std::vector<int> ins{X};
    if (opset_ >= 13 && node_->hasInput(1))
        ins.push_back(anyForm(in(1)));
    else if (const std::vector<int64_t>* s = attrInts("split"))
        a.set("split", *s);
    std::vector<DataType> types(node_->outputs.size(), T(X).type);
    std::vector<int> outs;
    if (emit(Op::kSplit, ins, types, a, outName(), &outs) < 0) return false;
    for (size_t k = 0; k < outs.size(); ++k) setOutput(out(k), outs[k], false);
    return true;
}

bool Importer::lowerLstm() {
    if (node_->inputs.size() < 3) return failNode("needs X, W and R");
    if (attrI("layout", 0) != 0) return failNode("layout 1 is not supported");
    if (attrI("input_forget", 0) != 0) return failNode("input_forget is not supported");
    if (node_->attr("clip")) return failNode("clip is not supported");
    if (const Attr* acts = node_->attr("activations")) {
        (void)acts;
        return failNode("activations other than the defaults are not supported");
    }
    const std::string dir = attrS("direction", "forward");
    Attrs a;
    a.set("direction", (int64_t)(dir == "forward" ? 0 : dir == "reverse" ? 1 : dir == "bidirectional" ? 2 : -1));
    a.set("hidden_size", attrI("hidden_size", 0));
    if (node_->hasInput(7)) return failNode("peepholes are not supported");
    std::vector<int> ins;
    for (size_t k = 0; k < 7; ++k) {
        if (!node_->hasInput(k)) {
            ins.push_back(-1);
            continue;
        }
        const int id = nchw(in(k));
        if (id < 0) return false;
        ins.push_back(id);
    }
    while (!ins.empty() && ins.back() < 0) ins.pop_back();
    size_t nOut = node_->outputs.size();
    while (nOut > 1 && out(nOut - 1).empty()) --nOut;
    std::vector<DataType> types(nOut, vtgraph::kFloat32);
    std::vector<int> outs;
    if (emit(Op::kLstm, ins, types, a, outName(), &outs) < 0) return false;
    for (size_t k = 0; k < outs.size(); ++k)
        if (!out(k).empty()) setOutput(out(k), outs[k], false);
    return true;
}

// The node's operator is one the importer reads, with as many inputs and
// outputs as it takes: every input and output the lowering reads is then in
// the node's lists.
bool Importer::checkNode() {
    const OnnxNode& n = *node_;
    const std::string& t = n.opType;
    if (!n.domain.empty() && n.domain != "ai.onnx")
        return failNode("the domain " + shown(n.domain) + " is not supported");
    Arity a;
    if (!arityOf(t, opset_, a))
        return fail("ONNX operator " + shown(t) + " (node " + std::to_string(nodeIndex_) + ") is not supported");
    auto range = [](size_t lo, size_t hi) {
        if (lo == hi) return std::to_string(lo);
        if (hi == kAnyCount) return std::to_string(lo) + " or more";
        return std::to_string(lo) + " to " + std::to_string(hi);
    };
    auto count = [](size_t k, const char* what) { return std::to_string(k) + " " + what + (k == 1 ? "" : "s"); };
    if (n.inputs.size() < a.minIn || n.inputs.size() > a.maxIn)
        return failNode("has " + count(n.inputs.size(), "input") + ", the operator takes " + range(a.minIn, a.maxIn));
    if (n.outputs.size() < a.minOut || n.outputs.size() > a.maxOut)
        return failNode("has " + count(n.outputs.size(), "output") + ", the operator gives " + range(a.minOut, a.maxOut));
    for (size_t k = 0; k < a.needIn; ++k)
        if (n.inputs[k].empty()) return failNode("input " + std::to_string(k) + " is left out, the operator needs it");
    for (size_t k = 0; k < a.needOut; ++k)
        if (n.outputs[k].empty()) return failNode("output " + std::to_string(k) + " is left out, the operator gives it");
    return true;
}

// One ONNX node.
bool Importer::lower() {
    const OnnxNode& n = *node_;
    const std::string& t = n.opType;
    for (size_t k = 0; k < n.inputs.size(); ++k)
        if (!n.inputs[k].empty() && !values_.count(n.inputs[k])) return failNode("reads a tensor defined nowhere before it");
    if (t == "Constant") {
        const Attr* v = n.attr("value");
        if (!v || !v->hasT) return failNode("only tensor values are supported");
        Constant c;
        std::string why;
        if (!decodeTensor(v->t, c, why)) return failNode(why);
        const int id = addConstant(std::move(c), out(0));
        setOutput(out(0), id, false);
        return true;
    }
    if (t == "Identity" || t == "Dropout") {
        if (!n.hasInput(0)) return failNode("needs an input");
        values_[out(0)] = value(in(0));
        values_[out(0)].conv = -1;
        if (t == "Dropout" && n.outputs.size() > 1 && !out(1).empty()) return failNode("the mask output is not supported");
        return true;
    }
    if (t == "Conv") return lowerConv(false);
    if (t == "ConvTranspose") return lowerConv(true);
    if (t == "BatchNormalization") return lowerBatchNorm();
    if (t == "Relu") return lowerActivation(Op::kRelu, Attrs(), 1, 0, 0);
    if (t == "Clip") return lowerClip();
    if (t == "Sigmoid") return lowerUnary(Op::kLogistic);
    if (t == "Tanh") return lowerUnary(Op::kTanh);
    if (t == "Exp") return lowerUnary(Op::kExp);
    if (t == "Log") return lowerUnary(Op::kLog);
    if (t == "Sqrt") return lowerUnary(Op::kSqrt);
    if (t == "Erf") return lowerUnary(Op::kErf);
    if (t == "Abs") return lowerUnary(Op::kAbs);
    if (t == "Neg") return lowerUnary(Op::kNeg);
    if (t == "Floor") return lowerUnary(Op::kFloor);
    if (t == "HardSwish") return lowerUnary(Op::kHardSwish);
    if (t == "HardSigmoid") {
        Attrs a;
        a.setFloat("alpha", attrF("alpha", 0.2f));
        a.setFloat("beta", attrF("beta", 0.5f));
        return lowerUnary(Op::kHardSigmoid, a);
    }
    if (t == "LeakyRelu") {
        Attrs a;
        a.setFloat("alpha", attrF("alpha", 0.01f));
        return lowerUnary(Op::kLeakyRelu, a);
    }
    if (t == "Gelu") {
        Attrs a;
        a.set("approximate", (int64_t)(attrS("approximate", "none") == "tanh"));
        return lowerUnary(Op::kGelu, a);
    }
    if (t == "Add") return lowerBinary(Op::kAdd);
    if (t == "Sub") return lowerBinary(Op::kSub);
    if (t == "Mul") return lowerBinary(Op::kMul);
    if (t == "Div") return lowerBinary(Op::kDiv);
    if (t == "Pow") return lowerBinary(Op::kPow);
    if (t == "Max") return lowerBinary(Op::kMaximum);
    if (t == "Min") return lowerBinary(Op::kMinimum);
    if (t == "PRelu") return lowerPrelu();
    if (t == "MaxPool" || t == "AveragePool" || t == "GlobalAveragePool" || t == "GlobalMaxPool") return lowerPool();
    if (t == "Resize" || (t == "Upsample" && opset_ >= 9)) return lowerResize();
    if (t == "Concat") return lowerConcat();
    if (t == "Transpose") return lowerTranspose();
    if (t == "Gemm") return lowerGemm();
    if (t == "MatMul") return lowerMatMul();
    if (t == "Softmax") return lowerSoftmax(false);
    if (t == "LogSoftmax") return lowerSoftmax(true);
    if (t == "Reshape" || t == "Flatten") return lowerReshapeLike();
    if (t == "Squeeze") return lowerSqueeze(false);
    if (t == "Unsqueeze") return lowerSqueeze(true);
    if (t == "Slice") return lowerSlice();
    if (t == "Gather") return lowerGather();
    if (t == "Pad") return lowerPad();
    if (t == "ReduceMean") return lowerReduce(Op::kMean);
    if (t == "ReduceSum") return lowerReduce(Op::kSum);
    if (t == "ReduceMax") return lowerReduce(Op::kReduceMax);
    if (t == "ArgMax") return lowerArgMax(Op::kArgMax);
    if (t == "ArgMin") return lowerArgMax(Op::kArgMin);
    if (t == "Split") return lowerSplit();
    if (t == "LSTM") return lowerLstm();
    if (t == "Shape") {
        if (n.attr("start") || n.attr("end")) return failNode("start and end are not supported");
        const Value v = value(in(0));
        Attrs a;
        int src = v.nchw;
        if (src < 0) {
            // Dimensions of the channel-last form, read in channel-plane order.
            src = v.nhwc;
            a.set("perm", std::vector<int64_t>(kToNCHW, kToNCHW + 4));
        }
        const int o = emit1(Op::kShape, {src}, vtgraph::kInt64, a);
        if (o < 0) return false;
        setOutput(out(0), o, false);
        return true;
    }
    if (t == "Cast") {
        const DataType to = executorType((int)attrI("to", 0));
        if (to == vtgraph::kNoType || to == vtgraph::kFloat16 || attrI("to", 0) == kODouble)
            return failNode("cast to type " + std::to_string(attrI("to", 0)) + " is not supported");
        if (!n.hasInput(0)) return failNode("needs an input");
        const std::string& x = in(0);
        const bool last = hasOnlyNhwc(x);
        const int X = last ? nhwc(x) : nchw(x);
        if (X < 0) return false;
        const int o = emit1(Op::kCast, {X}, to, Attrs(), outName() + (last ? "#nhwc" : ""));
        if (o < 0) return false;
        setOutput(out(0), o, last);
        return true;
    }
    if (t == "Tile") {
        const int X = nchw(in(0));
        if (X < 0 || !n.hasInput(1)) return failNode("needs repeats");
        const int o = emit1(Op::kTile, {X, anyForm(in(1))}, T(X).type);
        if (o < 0) return false;
        setOutput(out(0), o, false);
        return true;
    }
    if (t == "ConstantOfShape") {
        if (!n.hasInput(0)) return failNode("needs a shape");
        Constant c;
        if (const Attr* v = n.attr("value")) {
            std::string why;
            if (!v->hasT || !decodeTensor(v->t, c, why) || c.count() != 1) return failNode("value must be a one-element tensor");
        } else {
            c.type = vtgraph::kFloat32;
            c.data.reset(new AlignedBuffer());
            if (!c.data->allocate(4)) return failNode("out of memory");
        }
        c.dims = {};
        const DataType type = c.type;
        const int value = addConstant(std::move(c), outName() + "#value");
        const int o = emit1(Op::kFill, {nchw(in(0)), value}, type);
        if (o < 0) return false;
        setOutput(out(0), o, false);
        return true;
    }
    if (t == "Expand") {
        if (n.inputs.size() != 2) return failNode("needs an input and a shape");
        const int X = nchw(in(0));
        if (X < 0) return false;
        Attrs a;
        a.set("bidirectional", (int64_t)1);
        const int o = emit1(Op::kBroadcastTo, {X, nchw(in(1))}, T(X).type, a);
        if (o < 0) return false;
        setOutput(out(0), o, false);
        return true;
    }
    if (t == "DepthToSpace") {
        if (attrS("mode", "DCR") != "DCR") return failNode("only DCR mode is supported");
        Attrs a;
        a.set("block_size", attrI("blocksize", 0));
        const int X = nhwc(in(0));
        if (X < 0) return false;
        const int o = emit1(Op::kDepthToSpace, {X}, T(X).type, a, outName() + "#nhwc");
        if (o < 0) return false;
        setOutput(out(0), o, true);
        return true;
    }
    return fail("ONNX operator " + shown(t) + " (node " + std::to_string(nodeIndex_) + ") is not supported");
}

// ---------------------------------------------------------------- the model

bool Importer::run(const uint8_t* data, size_t size, OnnxGraphModel::Graph& out, std::vector<TensorDesc>& inputs,
                   std::vector<TensorDesc>& outputs) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<pb::Field> model, graph;
    if (!pb::parse(bytes, model)) return fail("ONNX model is not a valid protobuf message");
    std::string_view graphBytes;
    for (const auto& f : model) {
        if (f.number == 7 && f.wire == pb::kBytes) graphBytes = f.payload;
        if (f.number == 8 && f.wire == pb::kBytes) {
            std::vector<pb::Field> op;
            if (!pb::parse(f.payload, op)) return fail("ONNX model has a malformed opset");
            std::string_view domain;
            int64_t version = 0;
            for (const auto& x : op) {
                if (x.number == 1 && x.wire == pb::kBytes) domain = x.payload;
                if (x.number == 2 && x.wire == pb::kVarint) version = (int64_t)x.varint;
            }
            if (domain.empty() || domain == "ai.onnx") opset_ = version;
        }
    }
    if (!pb::parse(graphBytes, graph)) return fail("ONNX graph is not a valid protobuf message");
    std::vector<std::string_view> inputInfos, outputInfos;
    for (const auto& f : graph) {
        if (f.wire != pb::kBytes) continue;
        if (f.number == 1) {
            OnnxNode n;
            if (!parseNode(f.payload, n)) return fail("ONNX graph has a malformed node");
            nodes_.push_back(std::move(n));
        } else if (f.number == 5) {
            std::vector<pb::Field> t;
            if (!pb::parse(f.payload, t)) return fail("ONNX graph has a malformed initializer");
            for (const auto& x : t)
                if (x.number == 8 && x.wire == pb::kBytes) initializers_[std::string(x.payload)] = f.payload;
        } else if (f.number == 15) {
            return fail("ONNX sparse initializers are not supported");
        } else if (f.number == 11) {
            inputInfos.push_back(f.payload);
        } else if (f.number == 12) {
            outputInfos.push_back(f.payload);
        }
    }
    // Initializers, then the graph inputs that are not initializers.
    for (const auto& kv : initializers_) {
        Constant c;
        std::string why;
        if (!decodeTensor(kv.second, c, why)) return fail("ONNX initializer " + kv.first + ": " + why);
        setOutput(kv.first, addConstant(std::move(c), kv.first), false);
    }
    for (const TensorDesc& d : inputs) {
        DataType type = d.type == uint8Type() ? vtgraph::kUInt8 : d.type == int32Type() ? vtgraph::kInt32 : vtgraph::kFloat32;
        const int id = newTensor(type, d.name);
        vtgraph::Tensor& t = T(id);
        for (size_t k = 0; k < d.dims.size(); ++k)
            t.shape.push_back(d.dims[k] > 0 ? d.dims[k] : (k == 0 ? 1 : Interpreter::kDefaultOpenDimension));
        if (!vtgraph::byteSize(t.shape, t.type, &t.bytes)) return fail("ONNX graph input " + d.name + " is too large");
        t.isInput = t.shaped = true;
        ex_.inputs.push_back(id);
        setOutput(d.name, id, false);
    }
    for (size_t k = 0; k < nodes_.size(); ++k) {
        for (const auto& i : nodes_[k].inputs)
            if (!i.empty()) ++consumers_[i];
        for (const auto& o : nodes_[k].outputs)
            if (!o.empty()) producerOf_[o] = k;
    }
    for (const TensorDesc& d : outputs) ++consumers_[d.name];
    // Every node's operator and arity before any is lowered: a lowering
    // looks at other nodes too (patterns of several operators).
    for (size_t k = 0; k < nodes_.size(); ++k) {
        nodeIndex_ = k;
        node_ = &nodes_[k];
        if (!checkNode()) return false;
    }
    for (size_t k = 0; k < nodes_.size(); ++k) {
        nodeIndex_ = k;
        node_ = &nodes_[k];
        if (!lower()) return fail("ONNX node " + std::to_string(k) + " (" + node_->opType + ") could not be read");
    }
    node_ = nullptr;
    // Outputs in channel-plane form, in the element types sessions hold.
    for (TensorDesc& d : outputs) {
        if (!values_.count(d.name)) return fail("ONNX graph output " + d.name + " is never computed");
        int id = nchw(d.name);
        if (id < 0) return false;
        const DataType t = T(id).type;
        DataType want = t;
        if (t == vtgraph::kInt64 || t == vtgraph::kInt16 || t == vtgraph::kInt8 || t == vtgraph::kBool) want = vtgraph::kInt32;
        if (t == vtgraph::kFloat16) want = vtgraph::kFloat32;
        // A tensor of its own for each output (a copy when an output is an
        // input or another output).
        if (want != t || T(id).isInput || std::find(ex_.outputs.begin(), ex_.outputs.end(), id) != ex_.outputs.end())
            id = emit1(Op::kCast, {id}, want, Attrs(), d.name);
        if (id < 0) return false;
        T(id).name = d.name;
        d.type = want == vtgraph::kUInt8 ? uint8Type() : want == vtgraph::kInt32 ? int32Type() : floatType();
        ex_.outputs.push_back(id);
    }
    // The graph sessions are made from: model constants move into shared
    // storage, everything computed is left to each session's prepare.
    for (vtgraph::Tensor& t : ex_.tensors) {
        vtgraph::Tensor c;
        c.name = t.name;
        c.type = t.type;
        c.quant = t.quant;
        if (t.modelConst) {
            c.shape = t.shape;
            c.bytes = t.bytes;
            c.modelConst = c.isConst = c.shaped = c.slack = true;
            out.storage.emplace_back(new AlignedBuffer(std::move(t.owned)));
            c.setData(out.storage.back()->data());
        } else if (t.isInput) {
            c.shape = t.shape;
            c.bytes = t.bytes;
        }
        out.tensors.push_back(std::move(c));
    }
    for (const vtgraph::Node& n : ex_.nodes) {
        OnnxGraphModel::NodeDesc d;
        d.op = n.op;
        d.name = n.name;
        d.index = n.index;
        d.inputs = n.graphInputs;
        d.outputs = n.outputs;
        d.attrs = n.attrs;
        out.nodes.push_back(std::move(d));
    }
    out.inputs = ex_.inputs;
    out.outputs = ex_.outputs;
    return true;
}

// ---------------------------------------------------------------- sessions

vtgraph::DataType executorTypeOf(ElementType t) {
    if (t == uint8Type()) return vtgraph::kUInt8;
    if (t == int32Type()) return vtgraph::kInt32;
    return vtgraph::kFloat32;
}

ElementType elementTypeOf(vtgraph::DataType t) {
    if (t == vtgraph::kUInt8) return uint8Type();
    if (t == vtgraph::kInt32) return int32Type();
    return floatType();
}

class GraphRunner : public Runner {
public:
    GraphRunner(const OnnxGraphModel::Graph& g, int threads) {
        exec_.options.threads = std::max(1, threads);
        exec_.options.reporter = vtgraph::Reporter(&GraphRunner::capture, this, "MNN");
        for (const vtgraph::Tensor& t : g.tensors) {
            vtgraph::Tensor c;
            c.name = t.name;
            c.type = t.type;
            c.quant = t.quant;
            c.shape = t.shape;
            c.bytes = t.bytes;
            c.modelConst = t.modelConst;
            c.slack = t.slack;
            c.setData(t.data<void>());
            exec_.addTensor(std::move(c));
        }
        for (const auto& n : g.nodes) exec_.addNode(n.op, n.name, n.index, n.inputs, n.outputs, n.attrs);
        exec_.inputs = g.inputs;
        exec_.outputs = g.outputs;
        finalized_ = exec_.finalize();
        if (!finalized_) finalizeError_ = lastError_;
    }

    bool prepare(const std::vector<std::vector<int>>& dims, std::vector<std::vector<int>>& outDims,
                 std::vector<ElementType>& outTypes, std::string* error) override {
        if (!finalized_) {
            *error = finalizeError_;
            return false;
        }
        if (dims.size() != exec_.inputs.size()) {
            *error = "wrong number of input sizes";
            return false;
        }
        lastError_.clear();
        std::vector<vtgraph::Shape> previous;
        for (int id : exec_.inputs) previous.push_back(exec_.tensors[id].shape);
        bool ok = true;
        for (size_t i = 0; i < dims.size() && ok; ++i) ok = exec_.resizeInput(i, dims[i]);
        ok = ok && exec_.prepare() && exec_.allocate();
        if (!ok) {
            *error = lastError_.empty() ? std::string("the model cannot run at these sizes") : lastError_;
            // Back to the sizes that worked.
            for (size_t i = 0; i < previous.size(); ++i) exec_.resizeInput(i, previous[i]);
            if (ready_) ready_ = exec_.prepare() && exec_.allocate();
            return false;
        }
        ready_ = true;
        outDims.clear();
        outTypes.clear();
        for (int id : exec_.outputs) {
            outDims.push_back(exec_.tensors[id].shape);
            outTypes.push_back(elementTypeOf(exec_.tensors[id].type));
        }
        return true;
    }

    ErrorCode run(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (!ready_ || inputs.size() != exec_.inputs.size() || outputs.size() != exec_.outputs.size()) return NO_EXECUTION;
        for (size_t i = 0; i < inputs.size(); ++i) {
            vtgraph::Tensor& t = exec_.tensors[exec_.inputs[i]];
            if (inputs[i]->size() != t.bytes || inputs[i]->shape() != t.shape ||
                executorTypeOf(inputs[i]->getType()) != t.type)
                return INPUT_DATA_ERROR;
            if (t.bytes) std::memcpy(t.data<void>(), inputs[i]->host<uint8_t>(), t.bytes);
        }
        lastError_.clear();
        if (!exec_.invoke()) {
            logError("runSession failed: %s", lastError_.c_str());
            return NO_EXECUTION;
        }
        for (size_t i = 0; i < outputs.size(); ++i) {
            const vtgraph::Tensor& t = exec_.tensors[exec_.outputs[i]];
            Tensor& o = *outputs[i];
            const ElementType type = elementTypeOf(t.type);
            if (o.shape() != t.shape || o.getType() != type || !o.host<uint8_t>()) {
                if (!TensorAccess::reshape(o, t.shape, type)) return OUT_OF_MEMORY;
            }
            if (o.size() != t.bytes) return NO_EXECUTION;
            if (t.bytes) std::memcpy(o.host<uint8_t>(), t.data<void>(), t.bytes);
        }
        return NO_ERROR;
    }

private:
    static void capture(void* self, const char* format, va_list args) {
        char buf[600];
        std::vsnprintf(buf, sizeof buf, format, args);
        auto* me = static_cast<GraphRunner*>(self);
        if (me->lastError_.empty()) me->lastError_ = buf;
    }

    vtgraph::Executor exec_;
    bool finalized_ = false, ready_ = false;
    std::string lastError_, finalizeError_;
};

}  // namespace

bool OnnxGraphModel::load(const uint8_t* data, size_t size, std::string* error) {
    formatName_ = "ONNX";
    // Every check of the format first: nothing is read into the executor
    // before every node input is defined and every attribute checked.
    if (!checkOnnxModel(data, size, inputs_, outputs_, error)) return false;
    for (const TensorDesc& d : inputs_)
        if (d.dims.empty()) {
            if (error) *error = "ONNX graph input " + d.name + " has no dimensions";
            return false;
        }
    std::string why;
    Importer importer(&why);
    graph_ = Graph();
    if (!importer.run(data, size, graph_, inputs_, outputs_)) {
        if (error) *error = why.empty() ? std::string("ONNX graph could not be read") : why;
        return false;
    }
    return true;
}

std::unique_ptr<Runner> OnnxGraphModel::makeRunner(int threads) const { return std::make_unique<GraphRunner>(graph_, threads); }

}  // namespace rt
}  // namespace MNN
