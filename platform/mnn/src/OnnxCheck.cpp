#include "OnnxCheck.h"

#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "Protobuf.h"

namespace MNN {
namespace rt {

namespace {

// Field numbers of the ONNX messages read here.
namespace model_f {
constexpr uint32_t kIrVersion = 1, kGraph = 7;
}
namespace graph_f {
constexpr uint32_t kNode = 1, kInitializer = 5, kInput = 11, kOutput = 12, kSparseInitializer = 15;
}
namespace node_f {
constexpr uint32_t kInput = 1, kOutput = 2, kName = 3, kOpType = 4, kAttribute = 5, kDomain = 7;
}
namespace tensor_f {
constexpr uint32_t kDims = 1, kDataType = 2, kFloatData = 4, kInt32Data = 5, kInt64Data = 7, kName = 8, kRawData = 9,
                   kDoubleData = 10, kUint64Data = 11, kDataLocation = 14;
}
namespace value_f {
constexpr uint32_t kName = 1, kType = 2;
}
namespace type_f {
constexpr uint32_t kTensorType = 1, kElemType = 1, kShape = 2, kDim = 1, kDimValue = 1;
}
namespace sparse_f {
constexpr uint32_t kValues = 1;
}

// ONNX element types.
constexpr int kFloat = 1, kUint8 = 2, kInt8 = 3, kUint16 = 4, kInt16 = 5, kInt32 = 6, kInt64 = 7, kBool = 9,
              kFloat16 = 10, kDouble = 11, kUint32 = 12, kUint64 = 13;

// Largest constant whose elements are counted for the size of a Tile.
constexpr size_t kMaxExaminedElements = size_t(1) << 22;

ElementType elementTypeOf(int onnxType) {
    switch (onnxType) {
        case kUint8:
            return uint8Type();
        case kInt32:
            return int32Type();
        default:
            return floatType();
    }
}

std::string_view findString(const std::vector<pb::Field>& fields, uint32_t number) {
    for (const auto& f : fields)
        if (f.number == number && f.wire == pb::kBytes) return f.payload;
    return {};
}

float halfToFloat(uint16_t h) {
    uint32_t sign = (uint32_t)(h >> 15) << 31;
    int exp = (h >> 10) & 0x1F;
    uint32_t mant = h & 0x3FF;
    float value;
    if (exp == 0)
        value = std::ldexp((float)mant, -24);
    else if (exp == 31)
        value = mant ? NAN : INFINITY;
    else
        value = std::ldexp((float)(mant | 0x400), exp - 25);
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    bits |= sign;
    std::memcpy(&value, &bits, 4);
    return value;
}

// A constant tensor's type, dimensions and (up to a limit) values.
struct ConstValues {
    int dataType = 0;
    std::vector<int64_t> dims;
    std::vector<double> values;
};

int rawElementBytes(int type) {
    switch (type) {
        case kFloat: case kInt32: case kUint32: return 4;
        case kDouble: case kInt64: case kUint64: return 8;
        case kFloat16: case kInt16: case kUint16: return 2;
        case kUint8: case kInt8: case kBool: return 1;
        default: return 0;
    }
}

double rawElement(const char* p, int type) {
    switch (type) {
        case kFloat: { float v; std::memcpy(&v, p, 4); return v; }
        case kDouble: { double v; std::memcpy(&v, p, 8); return v; }
        case kInt32: { int32_t v; std::memcpy(&v, p, 4); return v; }
        case kUint32: { uint32_t v; std::memcpy(&v, p, 4); return v; }
        case kInt64: { int64_t v; std::memcpy(&v, p, 8); return (double)v; }
        case kUint64: { uint64_t v; std::memcpy(&v, p, 8); return (double)v; }
        case kFloat16: { uint16_t v; std::memcpy(&v, p, 2); return halfToFloat(v); }
        case kInt16: { int16_t v; std::memcpy(&v, p, 2); return v; }
        case kUint16: { uint16_t v; std::memcpy(&v, p, 2); return v; }
        case kInt8: return (double)(int8_t)*p;
        default: return (double)(uint8_t)*p;
    }
}

// Decodes a TensorProto. False when it is malformed, stored outside the
// file, of an unsupported type, larger than `maxCount`, or when the number of
// values does not match its dimensions.
bool decodeConstant(std::string_view tensor, size_t maxCount, ConstValues& out) {
    std::vector<pb::Field> fields;
    if (!pb::parse(tensor, fields)) return false;
    out = ConstValues();
    std::string_view raw;
    bool hasRaw = false;
    std::vector<double> typed;
    for (const auto& f : fields) {
        switch (f.number) {
            case tensor_f::kDims: {
                std::vector<uint64_t> d;
                if (f.wire == pb::kVarint)
                    d.push_back(f.varint);
                else if (f.wire != pb::kBytes || !pb::readPackedVarints(f.payload, d))
                    return false;
                for (uint64_t v : d) out.dims.push_back((int64_t)v);
                break;
            }
            case tensor_f::kDataType:
                if (f.wire != pb::kVarint) return false;
                out.dataType = (int)f.varint;
                break;
            case tensor_f::kRawData:
                if (f.wire != pb::kBytes) return false;
                raw = f.payload;
                hasRaw = true;
                break;
            case tensor_f::kDataLocation:
                if (f.wire == pb::kVarint && f.varint != 0) return false;  // external data
                break;
            case tensor_f::kFloatData:
                if (f.wire == pb::kFixed32) {
                    float v;
                    uint32_t bits = f.fixed32();
                    std::memcpy(&v, &bits, 4);
                    typed.push_back(v);
                } else if (f.wire == pb::kBytes && f.payload.size() % 4 == 0) {
                    for (size_t i = 0; i < f.payload.size(); i += 4) typed.push_back(rawElement(f.payload.data() + i, kFloat));
                } else {
                    return false;
                }
                break;
            case tensor_f::kDoubleData:
                if (f.wire == pb::kFixed64) {
                    typed.push_back(rawElement(f.payload.data(), kDouble));
                } else if (f.wire == pb::kBytes && f.payload.size() % 8 == 0) {
                    for (size_t i = 0; i < f.payload.size(); i += 8) typed.push_back(rawElement(f.payload.data() + i, kDouble));
                } else {
                    return false;
                }
                break;
            case tensor_f::kInt32Data:
            case tensor_f::kInt64Data:
            case tensor_f::kUint64Data: {
                std::vector<uint64_t> v;
                if (f.wire == pb::kVarint)
                    v.push_back(f.varint);
                else if (f.wire != pb::kBytes || !pb::readPackedVarints(f.payload, v))
                    return false;
                for (uint64_t x : v) {
                    if (f.number == tensor_f::kUint64Data)
                        typed.push_back((double)x);
                    else if (f.number == tensor_f::kInt32Data && out.dataType == kFloat16)
                        typed.push_back(halfToFloat((uint16_t)x));
                    else if (f.number == tensor_f::kInt32Data)
                        typed.push_back((double)(int32_t)(uint32_t)x);
                    else
                        typed.push_back((double)(int64_t)x);
                }
                break;
            }
            default:
                break;
        }
        if (typed.size() > maxCount) return false;
    }
    unsigned long long count = 1;
    for (int64_t d : out.dims) {
        if (d < 0) return false;
        count *= (unsigned long long)d;
        if (count > maxCount) return false;
    }
    int elemBytes = rawElementBytes(out.dataType);
    if (elemBytes == 0) return false;
    if (hasRaw) {
        if (raw.size() != count * (unsigned long long)elemBytes) return false;
        out.values.reserve((size_t)count);
        for (size_t i = 0; i < count; ++i) out.values.push_back(rawElement(raw.data() + i * elemBytes, out.dataType));
    } else {
        if (typed.size() != count) return false;
        out.values = std::move(typed);
    }
    return true;
}

struct NodeView {
    std::vector<std::string_view> inputs, outputs;
    std::string_view name, opType, domain;
    std::vector<std::string_view> attributes;
};

bool parseNode(std::string_view bytes, NodeView& n) {
    std::vector<pb::Field> fields;
    if (!pb::parse(bytes, fields)) return false;
    for (const auto& f : fields) {
        if (f.number == node_f::kInput || f.number == node_f::kOutput || f.number == node_f::kName ||
            f.number == node_f::kOpType || f.number == node_f::kAttribute || f.number == node_f::kDomain) {
            if (f.wire != pb::kBytes) return false;
        }
        switch (f.number) {
            case node_f::kInput: n.inputs.push_back(f.payload); break;
            case node_f::kOutput: n.outputs.push_back(f.payload); break;
            case node_f::kName: n.name = f.payload; break;
            case node_f::kOpType: n.opType = f.payload; break;
            case node_f::kAttribute: n.attributes.push_back(f.payload); break;
            case node_f::kDomain: n.domain = f.payload; break;
            default: break;
        }
    }
    return true;
}

// A node attribute as far as the checks read it.
struct AttrView {
    std::string_view name;
    bool hasInt = false;  // i
    int64_t i = 0;
    bool hasInts = false;  // ints
    std::vector<int64_t> ints;
    bool hasOther = false;  // a float, string, graph, type or a list of them
    std::vector<std::string_view> t;              // t (a single tensor)
    std::vector<std::string_view> tensors;        // t and tensors
    std::vector<std::string_view> sparseTensors;  // sparse_tensor and sparse_tensors
};

bool parseAttribute(std::string_view bytes, AttrView& a) {
    std::vector<pb::Field> fields;
    if (!pb::parse(bytes, fields)) return false;
    for (const auto& f : fields) {
        switch (f.number) {
            case 1: a.name = f.payload; break;
            case 3:
                a.hasInt = true;
                a.i = (int64_t)f.varint;
                break;
            case 8: {
                std::vector<uint64_t> v;
                if (f.wire == pb::kVarint)
                    v.push_back(f.varint);
                else if (!pb::readPackedVarints(f.payload, v))
                    return false;
                a.hasInts = true;
                for (uint64_t x : v) a.ints.push_back((int64_t)x);
                break;
            }
            case 5:
                a.t.push_back(f.payload);
                a.tensors.push_back(f.payload);
                break;
            case 10: a.tensors.push_back(f.payload); break;
            case 22: case 23: a.sparseTensors.push_back(f.payload); break;
            case 2: case 4: case 6: case 7: case 9: case 11: case 14: case 15: a.hasOther = true; break;
            default: break;
        }
    }
    return true;
}

bool parseAttributes(const NodeView& n, std::vector<AttrView>& out) {
    out.clear();
    for (auto bytes : n.attributes) {
        AttrView a;
        if (!parseAttribute(bytes, a)) return false;
        out.push_back(std::move(a));
    }
    return true;
}

// The tensor of a Constant node. The importer takes the node's tensor
// attribute whatever its name, so the name is not consulted here either.
bool constantNodeTensor(const NodeView& n, std::string_view& tensor) {
    if (n.opType != "Constant" || n.outputs.size() != 1) return false;
    std::vector<AttrView> attrs;
    if (!parseAttributes(n, attrs)) return false;
    int found = 0;
    for (const auto& a : attrs) {
        for (auto t : a.t) {
            tensor = t;
            ++found;
        }
    }
    return found == 1;
}

// A TensorProto's own name.
bool tensorName(std::string_view tensor, std::string_view& name) {
    std::vector<pb::Field> f;
    if (!pb::parse(tensor, f)) return false;
    name = findString(f, tensor_f::kName);
    return true;
}

struct ValueInfo {
    std::string_view name;
    int elemType = 0;
    bool hasShape = false;
    std::vector<int> dims;  // -1 for open dimensions
};

bool parseValueInfo(std::string_view bytes, ValueInfo& v) {
    std::vector<pb::Field> fields;
    if (!pb::parse(bytes, fields)) return false;
    for (const auto& f : fields) {
        if (f.number == value_f::kName && f.wire == pb::kBytes) v.name = f.payload;
        if (f.number != value_f::kType || f.wire != pb::kBytes) continue;
        std::vector<pb::Field> type;
        if (!pb::parse(f.payload, type)) return false;
        for (const auto& t : type) {
            if (t.number != type_f::kTensorType || t.wire != pb::kBytes) continue;
            std::vector<pb::Field> tensor;
            if (!pb::parse(t.payload, tensor)) return false;
            for (const auto& tf : tensor) {
                if (tf.number == type_f::kElemType && tf.wire == pb::kVarint) v.elemType = (int)tf.varint;
                if (tf.number != type_f::kShape || tf.wire != pb::kBytes) continue;
                std::vector<pb::Field> shape;
                if (!pb::parse(tf.payload, shape)) return false;
                v.hasShape = true;
                v.dims.clear();
                for (const auto& d : shape) {
                    if (d.number != type_f::kDim || d.wire != pb::kBytes) continue;
                    std::vector<pb::Field> dim;
                    if (!pb::parse(d.payload, dim)) return false;
                    int value = -1;
                    for (const auto& df : dim)
                        if (df.number == type_f::kDimValue && df.wire == pb::kVarint && df.varint > 0 &&
                            df.varint <= 0x7FFFFFFF)
                            value = (int)df.varint;
                    v.dims.push_back(value);
                }
            }
        }
    }
    return !v.name.empty();
}


// Structure check of the whole model against the ONNX schema: every known
// field must have its declared wire type and every nested message must parse,
// and tensors must hold exactly as many values as their dimensions say. The
// importer is not robust against malformed messages, so nothing malformed may
// reach it.
enum class Msg {
    Model, OpSet, StringEntry, Graph, Node, Attribute, ValueInfo, Type, TypeTensor, TypeSequence, TypeMap,
    TypeOptional, Shape, Dim, Tensor, Segment, SparseTensor, TensorAnnotation, TrainingInfo, Function, None
};
enum class Kind { Varint, Bytes, Fixed32, Packed32, PackedVarint, Packed64, Message };
struct FieldRule {
    uint32_t number;
    Kind kind;
    Msg sub;
};

const std::vector<FieldRule>& rulesOf(Msg m) {
    using K = Kind;
    static const std::vector<FieldRule> model = {{1, K::Varint, Msg::None}, {8, K::Message, Msg::OpSet},
        {2, K::Bytes, Msg::None}, {3, K::Bytes, Msg::None}, {4, K::Bytes, Msg::None}, {5, K::Varint, Msg::None},
        {6, K::Bytes, Msg::None}, {7, K::Message, Msg::Graph}, {14, K::Message, Msg::StringEntry},
        {20, K::Message, Msg::TrainingInfo}, {25, K::Message, Msg::Function}};
    static const std::vector<FieldRule> opset = {{1, K::Bytes, Msg::None}, {2, K::Varint, Msg::None}};
    static const std::vector<FieldRule> entry = {{1, K::Bytes, Msg::None}, {2, K::Bytes, Msg::None}};
    static const std::vector<FieldRule> graph = {{1, K::Message, Msg::Node}, {2, K::Bytes, Msg::None},
        {5, K::Message, Msg::Tensor}, {15, K::Message, Msg::SparseTensor}, {10, K::Bytes, Msg::None},
        {11, K::Message, Msg::ValueInfo}, {12, K::Message, Msg::ValueInfo}, {13, K::Message, Msg::ValueInfo},
        {14, K::Message, Msg::TensorAnnotation}};
    static const std::vector<FieldRule> node = {{1, K::Bytes, Msg::None}, {2, K::Bytes, Msg::None},
        {3, K::Bytes, Msg::None}, {4, K::Bytes, Msg::None}, {7, K::Bytes, Msg::None},
        {5, K::Message, Msg::Attribute}, {6, K::Bytes, Msg::None}};
    static const std::vector<FieldRule> attribute = {{1, K::Bytes, Msg::None}, {21, K::Bytes, Msg::None},
        {13, K::Bytes, Msg::None}, {20, K::Varint, Msg::None}, {2, K::Fixed32, Msg::None}, {3, K::Varint, Msg::None},
        {4, K::Bytes, Msg::None}, {5, K::Message, Msg::Tensor}, {6, K::Message, Msg::Graph},
        {22, K::Message, Msg::SparseTensor}, {14, K::Message, Msg::Type}, {7, K::Packed32, Msg::None},
        {8, K::PackedVarint, Msg::None}, {9, K::Bytes, Msg::None}, {10, K::Message, Msg::Tensor},
        {11, K::Message, Msg::Graph}, {23, K::Message, Msg::SparseTensor}, {15, K::Message, Msg::Type}};
    static const std::vector<FieldRule> valueInfo = {{1, K::Bytes, Msg::None}, {2, K::Message, Msg::Type},
        {3, K::Bytes, Msg::None}};
    static const std::vector<FieldRule> type = {{1, K::Message, Msg::TypeTensor}, {4, K::Message, Msg::TypeSequence},
        {5, K::Message, Msg::TypeMap}, {9, K::Message, Msg::TypeOptional}, {8, K::Message, Msg::TypeTensor},
        {6, K::Bytes, Msg::None}};
    static const std::vector<FieldRule> typeTensor = {{1, K::Varint, Msg::None}, {2, K::Message, Msg::Shape}};
    static const std::vector<FieldRule> typeSequence = {{1, K::Message, Msg::Type}};
    static const std::vector<FieldRule> typeMap = {{1, K::Varint, Msg::None}, {2, K::Message, Msg::Type}};
    static const std::vector<FieldRule> shape = {{1, K::Message, Msg::Dim}};
    static const std::vector<FieldRule> dim = {{1, K::Varint, Msg::None}, {2, K::Bytes, Msg::None},
        {3, K::Bytes, Msg::None}};
    static const std::vector<FieldRule> tensor = {{1, K::PackedVarint, Msg::None}, {2, K::Varint, Msg::None},
        {3, K::Message, Msg::Segment}, {4, K::Packed32, Msg::None}, {5, K::PackedVarint, Msg::None},
        {6, K::Bytes, Msg::None}, {7, K::PackedVarint, Msg::None}, {8, K::Bytes, Msg::None}, {12, K::Bytes, Msg::None},
        {9, K::Bytes, Msg::None}, {13, K::Message, Msg::StringEntry}, {14, K::Varint, Msg::None},
        {10, K::Packed64, Msg::None}, {11, K::PackedVarint, Msg::None}};
    static const std::vector<FieldRule> segment = {{1, K::Varint, Msg::None}, {2, K::Varint, Msg::None}};
    static const std::vector<FieldRule> sparse = {{1, K::Message, Msg::Tensor}, {2, K::Message, Msg::Tensor},
        {3, K::PackedVarint, Msg::None}};
    static const std::vector<FieldRule> annotation = {{1, K::Bytes, Msg::None}, {2, K::Message, Msg::StringEntry}};
    static const std::vector<FieldRule> training = {{1, K::Message, Msg::Graph}, {2, K::Message, Msg::Graph},
        {3, K::Message, Msg::StringEntry}, {4, K::Message, Msg::StringEntry}};
    static const std::vector<FieldRule> function = {{1, K::Bytes, Msg::None}, {4, K::Bytes, Msg::None},
        {5, K::Bytes, Msg::None}, {6, K::Bytes, Msg::None}, {7, K::Message, Msg::Node}, {8, K::Bytes, Msg::None},
        {9, K::Message, Msg::OpSet}, {10, K::Bytes, Msg::None}, {11, K::Message, Msg::Attribute}};
    static const std::vector<FieldRule> none;
    switch (m) {
        case Msg::Model: return model;
        case Msg::OpSet: return opset;
        case Msg::StringEntry: return entry;
        case Msg::Graph: return graph;
        case Msg::Node: return node;
        case Msg::Attribute: return attribute;
        case Msg::ValueInfo: return valueInfo;
        case Msg::Type: return type;
        case Msg::TypeTensor: return typeTensor;
        case Msg::TypeSequence: return typeSequence;
        case Msg::TypeMap: return typeMap;
        case Msg::TypeOptional: return typeSequence;
        case Msg::Shape: return shape;
        case Msg::Dim: return dim;
        case Msg::Tensor: return tensor;
        case Msg::Segment: return segment;
        case Msg::SparseTensor: return sparse;
        case Msg::TensorAnnotation: return annotation;
        case Msg::TrainingInfo: return training;
        case Msg::Function: return function;
        default: return none;
    }
}

bool wireFits(Kind kind, pb::WireType wire, std::string_view payload) {
    switch (kind) {
        case Kind::Varint: return wire == pb::kVarint;
        case Kind::Bytes: case Kind::Message: return wire == pb::kBytes;
        case Kind::Fixed32: return wire == pb::kFixed32;
        case Kind::Packed32: return wire == pb::kFixed32 || (wire == pb::kBytes && payload.size() % 4 == 0);
        case Kind::Packed64: return wire == pb::kFixed64 || (wire == pb::kBytes && payload.size() % 8 == 0);
        case Kind::PackedVarint: {
            if (wire == pb::kVarint) return true;
            std::vector<uint64_t> v;
            return wire == pb::kBytes && pb::readPackedVarints(payload, v);
        }
    }
    return false;
}

// A tensor's stored values must match its dimensions and element type.
bool tensorConsistent(std::string_view bytes) {
    std::vector<pb::Field> fields;
    if (!pb::parse(bytes, fields)) return false;
    int type = 0;
    unsigned long long count = 1, typed = 0, strings = 0;
    bool hasRaw = false, external = false;
    size_t rawSize = 0;
    for (const auto& f : fields) {
        switch (f.number) {
            case tensor_f::kDims: {
                std::vector<uint64_t> d;
                if (f.wire == pb::kVarint)
                    d.push_back(f.varint);
                else
                    pb::readPackedVarints(f.payload, d);
                for (uint64_t x : d) {
                    if (x > 0x7FFFFFFF) return false;
                    count *= x;
                    if (count > (1ull << 40)) return false;
                }
                break;
            }
            case tensor_f::kDataType: type = (int)f.varint; break;
            case tensor_f::kRawData: hasRaw = true; rawSize = f.payload.size(); break;
            case tensor_f::kDataLocation: external = f.varint != 0; break;
            case tensor_f::kFloatData: typed += f.wire == pb::kBytes ? f.payload.size() / 4 : 1; break;
            case tensor_f::kDoubleData: typed += f.wire == pb::kBytes ? f.payload.size() / 8 : 1; break;
            case tensor_f::kInt32Data: case tensor_f::kInt64Data: case tensor_f::kUint64Data: {
                std::vector<uint64_t> v;
                if (f.wire == pb::kVarint)
                    v.push_back(f.varint);
                else
                    pb::readPackedVarints(f.payload, v);
                typed += v.size();
                break;
            }
            case 6: ++strings; break;  // string_data
            default: break;
        }
    }
    if (external) return false;
    if (count == 0) return typed == 0 && rawSize == 0 && strings == 0;
    if (type == 8) return !hasRaw && strings == count;  // strings
    int elem = rawElementBytes(type);
    if (elem == 0) return false;
    if (hasRaw) return typed == 0 && rawSize == count * (unsigned long long)elem;
    return typed == count;
}

bool validate(std::string_view bytes, Msg kind, int depth) {
    if (depth > 32) return false;
    std::vector<pb::Field> fields;
    if (!pb::parse(bytes, fields)) return false;
    const auto& rules = rulesOf(kind);
    for (const auto& f : fields) {
        for (const auto& r : rules) {
            if (r.number != f.number) continue;
            if (!wireFits(r.kind, f.wire, f.payload)) return false;
            if (r.kind == Kind::Message && !validate(f.payload, r.sub, depth + 1)) return false;
            break;
        }
    }
    if (kind == Msg::Tensor && !tensorConsistent(bytes)) return false;
    return true;
}


// Largest tensor a shape argument (Tile, Expand, ConstantOfShape) may ask
// for; the importer folds such nodes into constants at load.
constexpr unsigned long long kMaxFoldedElements = 1ull << 26;

// Partial evaluation of small integer vectors (shape arithmetic): each element
// is known or not; `lengthKnown` false when even the length is unknown.
struct IntVector {
    bool lengthKnown = false;
    std::vector<int64_t> values;
    std::vector<bool> known;
};

class ShapeEvaluator {
public:
    ShapeEvaluator(const std::vector<NodeView>& nodes, const std::map<std::string, std::string_view>& constants,
                   const std::map<std::string, std::vector<int>>& inputDims)
        : constants_(constants), inputDims_(inputDims) {
        for (const auto& n : nodes)
            for (auto o : n.outputs) producer_[std::string(o)] = &n;
    }

    IntVector eval(std::string_view name, int depth = 0) {
        IntVector unknown;
        if (depth > 64) return unknown;
        std::string key(name);
        auto c = constants_.find(key);
        if (c != constants_.end()) {
            ConstValues v;
            if (!decodeConstant(c->second, 64, v) || (v.dataType != kInt64 && v.dataType != kInt32) || v.dims.size() > 1)
                return unknown;
            IntVector r;
            r.lengthKnown = true;
            for (double x : v.values) {
                r.values.push_back((int64_t)x);
                r.known.push_back(true);
            }
            return r;
        }
        auto p = producer_.find(key);
        if (p == producer_.end()) return unknown;
        const NodeView& n = *p->second;
        auto in = [&](size_t i) { return i < n.inputs.size() ? eval(n.inputs[i], depth + 1) : IntVector(); };
        if (n.opType == "Shape" && n.inputs.size() == 1) {
            auto d = inputDims_.find(std::string(n.inputs[0]));
            if (d == inputDims_.end()) return unknown;
            IntVector r;
            r.lengthKnown = true;
            for (int x : d->second) {
                r.values.push_back(x);
                r.known.push_back(x > 0);
            }
            return r;
        }
        if (n.opType == "Cast" || n.opType == "Identity" || n.opType == "Unsqueeze" || n.opType == "Squeeze") return in(0);
        if (n.opType == "Concat") {
            IntVector r;
            r.lengthKnown = true;
            for (size_t i = 0; i < n.inputs.size(); ++i) {
                IntVector part = in(i);
                if (!part.lengthKnown) return unknown;
                r.values.insert(r.values.end(), part.values.begin(), part.values.end());
                r.known.insert(r.known.end(), part.known.begin(), part.known.end());
            }
            return r;
        }
        if (n.opType == "Slice" && n.inputs.size() >= 3 && n.inputs.size() <= 4) {
            IntVector data = in(0), starts = in(1), ends = in(2);
            if (!data.lengthKnown || starts.values.size() != 1 || ends.values.size() != 1 || !starts.known[0] || !ends.known[0])
                return unknown;
            if (n.inputs.size() == 4) {
                IntVector axes = in(3);
                if (axes.values.size() != 1 || !axes.known[0] || axes.values[0] != 0) return unknown;
            }
            int64_t len = (int64_t)data.values.size();
            auto clampIndex = [&](int64_t v) { return std::max<int64_t>(0, std::min<int64_t>(len, v < 0 ? v + len : v)); };
            int64_t b = clampIndex(starts.values[0]), e = clampIndex(ends.values[0]);
            IntVector r;
            r.lengthKnown = true;
            for (int64_t i = b; i < e; ++i) {
                r.values.push_back(data.values[i]);
                r.known.push_back(data.known[i]);
            }
            return r;
        }
        if ((n.opType == "Mul" || n.opType == "Add") && n.inputs.size() == 2) {
            IntVector a = in(0), b = in(1);
            if (!a.lengthKnown || !b.lengthKnown) return unknown;
            size_t len = std::max(a.values.size(), b.values.size());
            if ((a.values.size() != len && a.values.size() != 1) || (b.values.size() != len && b.values.size() != 1))
                return unknown;
            IntVector r;
            r.lengthKnown = true;
            for (size_t i = 0; i < len; ++i) {
                size_t ia = a.values.size() == 1 ? 0 : i, ib = b.values.size() == 1 ? 0 : i;
                bool k = a.known[ia] && b.known[ib];
                // Saturate: only the size matters here.
                long double v = n.opType == "Mul" ? (long double)a.values[ia] * b.values[ib]
                                                  : (long double)a.values[ia] + b.values[ib];
                v = std::max<long double>(-9e18L, std::min<long double>(9e18L, v));
                r.values.push_back(k ? (int64_t)v : 0);
                r.known.push_back(k);
            }
            return r;
        }
        return unknown;
    }

    // Product of the known elements, saturated above kMaxFoldedElements.
    static unsigned long long knownProduct(const IntVector& v, unsigned long long start = 1) {
        unsigned long long p = start;
        for (size_t i = 0; i < v.values.size(); ++i) {
            if (!v.known[i]) continue;
            if (v.values[i] < 0) return kMaxFoldedElements + 1;  // no tensor has a negative size
            unsigned long long x = (unsigned long long)v.values[i];
            if (x != 0 && p > (kMaxFoldedElements + 1) / x)
                p = kMaxFoldedElements + 1;
            else
                p *= x;
        }
        return p;
    }

private:
    const std::map<std::string, std::string_view>& constants_;
    const std::map<std::string, std::vector<int>>& inputDims_;
    std::map<std::string, const NodeView*> producer_;
};

// A tensor's dimensions (TensorProto or SparseTensorProto) and its element
// count, saturated at 2^63. False when it cannot be read.
bool tensorDims(std::string_view tensor, bool sparse, std::vector<int64_t>& dims, unsigned long long& count) {
    std::vector<pb::Field> fields;
    if (!pb::parse(tensor, fields)) return false;
    dims.clear();
    for (const auto& f : fields) {
        if (f.number != (sparse ? 3u : tensor_f::kDims)) continue;
        std::vector<uint64_t> d;
        if (f.wire == pb::kVarint)
            d.push_back(f.varint);
        else if (f.wire != pb::kBytes || !pb::readPackedVarints(f.payload, d))
            return false;
        for (uint64_t x : d) dims.push_back((int64_t)x);
    }
    count = 1;
    const unsigned long long kSaturated = 1ull << 63;
    for (int64_t d : dims) {
        if (d < 0) return false;
        if (d != 0 && count > kSaturated / (unsigned long long)d)
            count = kSaturated;
        else
            count *= (unsigned long long)d;
    }
    return true;
}

// Integer attributes the importer computes sizes with (and divides by).
// Their values must lie in [lo, hi]; `list` attributes hold ints, the others
// one int.
struct IntAttributeRule {
    const char* name;
    bool list;
    int64_t lo, hi;
};
constexpr int64_t kMaxWindow = 1 << 16;
const IntAttributeRule kIntAttributeRules[] = {
    {"group", false, 1, kMaxWindow},          {"kernel_shape", true, 1, kMaxWindow},
    {"strides", true, 1, kMaxWindow},         {"dilations", true, 1, kMaxWindow},
    {"pads", true, 0, kMaxWindow},            {"output_padding", true, 0, kMaxWindow},
    {"output_shape", true, 1, kMaxWindow},    {"blocksize", false, 1, kMaxWindow},
};

// Input counts of the standard operators (optional inputs may be given as
// empty names, and count): the importers index a node's inputs by position.
struct Arity {
    const char* op;
    int lo, hi;  // hi -1: any number
};
const Arity kArities[] = {
    // one input
    {"Abs", 1, 1}, {"Acos", 1, 1}, {"Asin", 1, 1}, {"Atan", 1, 1}, {"Ceil", 1, 1}, {"Cos", 1, 1}, {"Cosh", 1, 1},
    {"Elu", 1, 1}, {"Erf", 1, 1}, {"Exp", 1, 1}, {"Floor", 1, 1}, {"HardSigmoid", 1, 1}, {"HardSwish", 1, 1},
    {"Identity", 1, 1}, {"LeakyRelu", 1, 1}, {"Log", 1, 1}, {"Neg", 1, 1}, {"Not", 1, 1}, {"Reciprocal", 1, 1},
    {"Relu", 1, 1}, {"Round", 1, 1}, {"Selu", 1, 1}, {"Sigmoid", 1, 1}, {"Sign", 1, 1}, {"Sin", 1, 1}, {"Sinh", 1, 1},
    {"Softplus", 1, 1}, {"Softsign", 1, 1}, {"Sqrt", 1, 1}, {"Tan", 1, 1}, {"Tanh", 1, 1}, {"Mish", 1, 1},
    {"Shape", 1, 1}, {"Size", 1, 1}, {"Flatten", 1, 1}, {"Softmax", 1, 1}, {"LogSoftmax", 1, 1}, {"Hardmax", 1, 1},
    {"Transpose", 1, 1}, {"GlobalAveragePool", 1, 1}, {"GlobalMaxPool", 1, 1}, {"GlobalLpPool", 1, 1},
    {"MaxPool", 1, 1}, {"AveragePool", 1, 1}, {"LpPool", 1, 1}, {"LRN", 1, 1}, {"Cast", 1, 1},
    {"DepthToSpace", 1, 1}, {"SpaceToDepth", 1, 1}, {"ArgMax", 1, 1}, {"ArgMin", 1, 1}, {"ConstantOfShape", 1, 1},
    {"NonZero", 1, 1}, {"MeanVarianceNormalization", 1, 1}, {"ThresholdedRelu", 1, 1}, {"Shrink", 1, 1},
    {"ImageScaler", 1, 1},
    // optional further inputs
    {"ReduceMean", 1, 2}, {"ReduceSum", 1, 2}, {"ReduceMax", 1, 2}, {"ReduceMin", 1, 2}, {"ReduceProd", 1, 2},
    {"ReduceL1", 1, 2}, {"ReduceL2", 1, 2}, {"ReduceLogSum", 1, 2}, {"ReduceLogSumExp", 1, 2},
    {"ReduceSumSquare", 1, 2}, {"Squeeze", 1, 2}, {"Unsqueeze", 1, 2}, {"Split", 1, 2}, {"Upsample", 1, 2},
    {"Dropout", 1, 3}, {"Clip", 1, 3}, {"Pad", 1, 4}, {"Resize", 1, 4}, {"Slice", 1, 5}, {"Trilu", 1, 2},
    {"InstanceNormalization", 3, 3}, {"BatchNormalization", 5, 5}, {"LayerNormalization", 2, 3},
    // two or more
    {"Add", 2, 2}, {"Sub", 2, 2}, {"Mul", 2, 2}, {"Div", 2, 2}, {"Pow", 2, 2}, {"PRelu", 2, 2}, {"MatMul", 2, 2},
    {"Equal", 2, 2}, {"Greater", 2, 2}, {"GreaterOrEqual", 2, 2}, {"Less", 2, 2}, {"LessOrEqual", 2, 2},
    {"And", 2, 2}, {"Or", 2, 2}, {"Xor", 2, 2}, {"Mod", 2, 2}, {"Reshape", 2, 2}, {"Expand", 2, 2}, {"Tile", 2, 2},
    {"Gather", 2, 2}, {"GatherElements", 2, 2}, {"GatherND", 2, 2}, {"TopK", 2, 2}, {"CumSum", 2, 2},
    {"MaxUnpool", 2, 3}, {"Gemm", 2, 3}, {"Conv", 2, 3}, {"ConvTranspose", 2, 3}, {"QuantizeLinear", 2, 3},
    {"DequantizeLinear", 2, 3}, {"Where", 3, 3}, {"Range", 3, 3}, {"ScatterND", 3, 3}, {"ScatterElements", 3, 3},
    {"OneHot", 3, 3}, {"NonMaxSuppression", 2, 5}, {"LSTM", 3, 8}, {"GRU", 3, 6}, {"RNN", 3, 6},
    {"Concat", 1, -1}, {"Sum", 1, -1}, {"Max", 1, -1}, {"Min", 1, -1}, {"Mean", 1, -1},
};

const Arity* arityOf(std::string_view op) {
    for (const auto& a : kArities)
        if (op == a.op) return &a;
    return nullptr;
}

const AttrView* findAttribute(const std::vector<AttrView>& attrs, std::string_view name) {
    for (const auto& a : attrs)
        if (a.name == name) return &a;
    return nullptr;
}

// What the importer takes on trust, checked before it sees the graph: every
// node input names a tensor defined before it (a graph input, an initializer
// or an earlier node's output), no tensor is defined twice, every graph output
// is defined, tensors carried by attributes stay within the element cap, and
// the attributes of convolutions and pools hold values their operator allows.
class GraphChecker {
public:
    GraphChecker(const std::map<std::string, std::string_view>& constants) : constants_(constants) {}

    bool check(const std::vector<pb::Field>& graph, const std::vector<NodeView>& nodes,
               const std::set<std::string>& initializerNames, std::string& why) {
        std::set<std::string> defined(initializerNames.begin(), initializerNames.end());
        for (const auto& f : graph) {
            ValueInfo v;
            if (f.number == graph_f::kInput && f.wire == pb::kBytes && parseValueInfo(f.payload, v))
                defined.insert(std::string(v.name));
        }
        for (size_t k = 0; k < nodes.size(); ++k) {
            const NodeView& n = nodes[k];
            for (size_t i = 0; i < n.inputs.size(); ++i) {
                if (!n.inputs[i].empty() && !defined.count(std::string(n.inputs[i])))
                    return failNode(why, k, "input " + std::to_string(i) + " names no tensor defined before it");
            }
            std::vector<AttrView> attrs;
            if (!parseAttributes(n, attrs)) return failNode(why, k, "has a malformed attribute");
            if (!checkAttributes(n, attrs, k, why)) return false;
            for (auto o : n.outputs) {
                if (o.empty()) continue;
                if (!defined.insert(std::string(o)).second) return failNode(why, k, "defines a tensor defined before");
            }
        }
        for (const auto& f : graph) {
            ValueInfo v;
            if (f.number == graph_f::kOutput && f.wire == pb::kBytes && parseValueInfo(f.payload, v) &&
                !defined.count(std::string(v.name))) {
                why = "ONNX graph output names no tensor of the graph";
                return false;
            }
        }
        return true;
    }

private:
    static bool failNode(std::string& why, size_t index, const std::string& what) {
        why = "ONNX node " + std::to_string(index) + " " + what;
        return false;
    }

    // Dimensions of a constant input, when it is one.
    bool constantDims(std::string_view name, std::vector<int64_t>& dims) const {
        auto it = constants_.find(std::string(name));
        unsigned long long count = 0;
        return it != constants_.end() && tensorDims(it->second, false, dims, count);
    }

    bool checkAttributes(const NodeView& n, const std::vector<AttrView>& attrs, size_t k, std::string& why) const {
        for (const auto& a : attrs) {
            for (auto t : a.tensors) {
                std::vector<int64_t> dims;
                unsigned long long count = 0;
                if (!tensorDims(t, false, dims, count) || count > kMaxFoldedElements)
                    return failNode(why, k, "has an attribute with an oversized tensor");
            }
            for (auto t : a.sparseTensors) {
                std::vector<int64_t> dims;
                unsigned long long count = 0;
                if (!tensorDims(t, true, dims, count) || count > kMaxFoldedElements)
                    return failNode(why, k, "has an attribute with an oversized sparse tensor");
            }
        }
        const bool standard = n.domain.empty() || n.domain == "ai.onnx";
        if (!standard) return true;
        // Every operator has an output, and the importers read the first.
        if (n.outputs.empty() || n.outputs[0].empty()) return failNode(why, k, "has no output");
        if (const Arity* a = arityOf(n.opType)) {
            const int count = (int)n.inputs.size();
            if (count < a->lo || (a->hi >= 0 && count > a->hi) || n.inputs[0].empty())
                return failNode(why, k, "has " + std::to_string(count) + " inputs, which its operator does not take");
        }
        if (n.opType == "Constant") {
            std::string_view t;
            if (!constantNodeTensor(n, t) || !n.inputs.empty()) return failNode(why, k, "(Constant) holds no single tensor");
        }
        // The importer reads these names on every operator (Pad's pads may be
        // negative).
        for (const auto& r : kIntAttributeRules) {
            const AttrView* a = findAttribute(attrs, r.name);
            if (!a) continue;
            const bool pads = std::string_view(r.name) == "pads";
            const int64_t lo = pads && n.opType == "Pad" ? -kMaxWindow : r.lo;
            const bool form = r.list ? (a->hasInts || !a->hasInt) && !a->hasOther && a->tensors.empty()
                                     : a->hasInt && !a->hasInts && !a->hasOther && a->tensors.empty();
            if (!form) return failNode(why, k, std::string("has a ") + r.name + " attribute of the wrong type");
            std::vector<int64_t> values = r.list ? a->ints : std::vector<int64_t>{a->i};
            for (int64_t v : values)
                if (v < lo || v > r.hi) return failNode(why, k, std::string("has a ") + r.name + " value out of range");
        }
        if (n.opType == "Conv" || n.opType == "ConvTranspose") return checkConvolution(n, attrs, k, why);
        if (n.opType == "MaxPool" || n.opType == "AveragePool" || n.opType == "LpPool") return checkPool(attrs, k, why);
        if (n.opType == "LRN") {
            const AttrView* size = findAttribute(attrs, "size");
            if (!size || !size->hasInt || size->i < 1 || size->i > kMaxWindow)
                return failNode(why, k, "(LRN) needs a size of at least 1");
        }
        return true;
    }

    // Sizes of the window attributes for `spatial` dimensions.
    static bool windowSizes(const std::vector<AttrView>& attrs, size_t spatial) {
        for (const char* name : {"kernel_shape", "strides", "dilations", "output_padding"}) {
            const AttrView* a = findAttribute(attrs, name);
            if (a && a->ints.size() != spatial) return false;
        }
        const AttrView* pads = findAttribute(attrs, "pads");
        return !pads || pads->ints.size() == 2 * spatial;
    }

    bool checkConvolution(const NodeView& n, const std::vector<AttrView>& attrs, size_t k, std::string& why) const {
        const bool transposed = n.opType == "ConvTranspose";
        if (n.inputs.size() < 2 || n.inputs.size() > 3 || n.inputs[0].empty() || n.inputs[1].empty())
            return failNode(why, k, "(convolution) needs its data and weight inputs");
        const AttrView* g = findAttribute(attrs, "group");
        const int64_t group = g ? g->i : 1;
        std::vector<int64_t> w;
        if (!constantDims(n.inputs[1], w)) {
            // A computed weight: only the attributes' own sizes can be checked.
            const AttrView* kernel = findAttribute(attrs, "kernel_shape");
            if (kernel && (kernel->ints.empty() || kernel->ints.size() > 3 || !windowSizes(attrs, kernel->ints.size())))
                return failNode(why, k, "(convolution) has window attributes of different sizes");
            return true;
        }
        if (w.size() < 3 || w.size() > 5) return failNode(why, k, "(convolution) has a weight of unsupported rank");
        for (int64_t d : w)
            if (d < 1 || d > (int64_t)kMaxFoldedElements) return failNode(why, k, "(convolution) has an empty weight");
        const size_t spatial = w.size() - 2;
        if (w[0] % group != 0) return failNode(why, k, "(convolution) has a group count that does not divide its channels");
        if (!windowSizes(attrs, spatial)) return failNode(why, k, "(convolution) has window attributes not fitting its weight");
        if (const AttrView* kernel = findAttribute(attrs, "kernel_shape"))
            for (size_t i = 0; i < spatial; ++i)
                if (kernel->ints[i] != w[2 + i]) return failNode(why, k, "(convolution) has a kernel_shape not fitting its weight");
        if (n.inputs.size() == 3 && !n.inputs[2].empty()) {
            std::vector<int64_t> b;
            if (constantDims(n.inputs[2], b)) {
                const int64_t channels = transposed ? w[1] * group : w[0];
                if (b.size() != 1 || b[0] != channels) return failNode(why, k, "(convolution) has a bias not fitting its channels");
            }
        }
        return true;
    }

    bool checkPool(const std::vector<AttrView>& attrs, size_t k, std::string& why) const {
        const AttrView* kernel = findAttribute(attrs, "kernel_shape");
        if (!kernel || kernel->ints.empty() || kernel->ints.size() > 3)
            return failNode(why, k, "(pool) needs a kernel_shape of 1 to 3 sizes");
        if (!windowSizes(attrs, kernel->ints.size())) return failNode(why, k, "(pool) has window attributes of different sizes");
        return true;
    }

    const std::map<std::string, std::string_view>& constants_;
};

}  // namespace

bool looksLikeOnnx(const uint8_t* data, size_t size) {
    if (!data || size < 2 || data[0] != 0x08) return false;
    // ir_version: a small positive varint right after the tag.
    return data[1] >= 1 && data[1] < 0x80;
}

bool checkOnnxModel(const uint8_t* data, size_t size, std::vector<TensorDesc>& inputs,
                    std::vector<TensorDesc>& outputs, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<pb::Field> model;
    if (!pb::parse(bytes, model)) return fail("ONNX model is not a valid protobuf message");
    if (!validate(bytes, Msg::Model, 0)) return fail("ONNX model has malformed messages");
    if (model.empty() || model[0].number != model_f::kIrVersion || model[0].wire != pb::kVarint)
        return fail("ONNX model does not start with its IR version");
    int graphIndex = -1;
    for (size_t i = 0; i < model.size(); ++i) {
        if (model[i].number != model_f::kGraph) continue;
        if (model[i].wire != pb::kBytes || graphIndex >= 0) return fail("ONNX model has a malformed graph field");
        graphIndex = (int)i;
    }
    if (graphIndex < 0) return fail("ONNX model has no graph");

    std::vector<pb::Field> graph;
    if (!pb::parse(model[graphIndex].payload, graph)) return fail("ONNX graph is not a valid protobuf message");

    // Names and constants.
    std::map<std::string, std::string_view> constants;  // value name -> TensorProto
    std::set<std::string> initializerNames;
    std::vector<NodeView> nodes;
    for (const auto& f : graph) {
        if (f.number == graph_f::kNode) {
            if (f.wire != pb::kBytes) return fail("ONNX graph has a malformed node");
            NodeView n;
            if (!parseNode(f.payload, n)) return fail("ONNX graph has a malformed node");
            std::string_view t;
            if (constantNodeTensor(n, t)) constants[std::string(n.outputs[0])] = t;
            nodes.push_back(std::move(n));
        } else if (f.number == graph_f::kInitializer) {
            std::string_view name;
            if (f.wire != pb::kBytes || !tensorName(f.payload, name)) return fail("ONNX graph has a malformed initializer");
            initializerNames.insert(std::string(name));
            constants[std::string(name)] = f.payload;
        } else if (f.number == graph_f::kSparseInitializer && f.wire == pb::kBytes) {
            std::vector<pb::Field> s;
            if (!pb::parse(f.payload, s)) return fail("ONNX graph has a malformed sparse initializer");
            std::string_view values = findString(s, sparse_f::kValues), name;
            if (!values.empty() && tensorName(values, name)) initializerNames.insert(std::string(name));
        }
    }

    // Declared input dimensions, for Shape of an input.
    std::map<std::string, std::vector<int>> declared;
    for (const auto& f : graph) {
        ValueInfo v;
        if (f.number == graph_f::kInput && f.wire == pb::kBytes && parseValueInfo(f.payload, v) &&
            !initializerNames.count(std::string(v.name)))
            declared[std::string(v.name)] = v.dims;
    }
    {
        std::string why;
        if (!GraphChecker(constants).check(graph, nodes, initializerNames, why)) {
            if (error) *error = why;
            return false;
        }
    }
    ShapeEvaluator shapes(nodes, constants, declared);
    for (const auto& n : nodes) {
        unsigned long long elements = 0;
        if (n.opType == "Tile" && n.inputs.size() == 2) {
            ConstValues data;
            auto it = constants.find(std::string(n.inputs[0]));
            unsigned long long count = 1;
            if (it != constants.end() && decodeConstant(it->second, kMaxExaminedElements, data)) count = data.values.size();
            elements = ShapeEvaluator::knownProduct(shapes.eval(n.inputs[1]), count);
        } else if (n.opType == "ConstantOfShape" && n.inputs.size() == 1) {
            elements = ShapeEvaluator::knownProduct(shapes.eval(n.inputs[0]));
        } else if (n.opType == "Expand" && n.inputs.size() == 2) {
            elements = ShapeEvaluator::knownProduct(shapes.eval(n.inputs[1]));
        }
        if (elements > kMaxFoldedElements) return fail("ONNX graph asks for an oversized tensor");
    }

    // The graph's inputs (initializers listed as inputs are constants) and
    // outputs.
    inputs.clear();
    outputs.clear();
    for (const auto& f : graph) {
        if (f.number != graph_f::kInput && f.number != graph_f::kOutput) continue;
        const bool isInput = f.number == graph_f::kInput;
        ValueInfo v;
        if (f.wire != pb::kBytes || !parseValueInfo(f.payload, v))
            return fail(isInput ? "ONNX graph has a malformed input" : "ONNX graph has a malformed output");
        if (isInput && initializerNames.count(std::string(v.name))) continue;
        if (isInput && !v.hasShape) return fail("ONNX graph input without a shape");
        TensorDesc desc;
        desc.name = desc.netName = std::string(v.name);
        desc.dims = v.dims;
        desc.type = elementTypeOf(v.elemType);
        (isInput ? inputs : outputs).push_back(std::move(desc));
    }
    if (inputs.empty()) return fail("ONNX graph has no inputs");
    if (outputs.empty()) return fail("ONNX graph has no outputs");
    std::set<std::string> seen;
    for (const auto& s : inputs)
        if (!seen.insert(s.name).second) return fail("ONNX graph names an input twice");
    seen.clear();
    for (const auto& s : outputs)
        if (!seen.insert(s.name).second) return fail("ONNX graph names an output twice");
    return true;
}

}  // namespace rt
}  // namespace MNN
