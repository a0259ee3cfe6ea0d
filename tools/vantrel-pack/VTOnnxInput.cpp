#include "VTOnnxInput.h"

#include <set>

namespace Vantrel {

namespace {

// One field of a protocol buffer message: its number, wire type, where its
// bytes lie in the message (key included) and its value.
struct Field {
    uint64_t number = 0;
    unsigned wire = 0;
    size_t begin = 0, end = 0;
    size_t value = 0, length = 0;  // payload of a length-delimited field
    uint64_t varint = 0;
};

bool readVarint(const std::string& m, size_t& pos, uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (pos >= m.size()) return false;
        const unsigned char b = (unsigned char)m[pos++];
        v |= (uint64_t)(b & 0x7F) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

bool fieldsOf(const std::string& m, std::vector<Field>& out) {
    size_t pos = 0;
    while (pos < m.size()) {
        Field f;
        f.begin = pos;
        uint64_t key = 0;
        if (!readVarint(m, pos, key)) return false;
        f.number = key >> 3;
        f.wire = (unsigned)(key & 7);
        switch (f.wire) {
            case 0:
                if (!readVarint(m, pos, f.varint)) return false;
                break;
            case 1:
                if (m.size() - pos < 8) return false;
                pos += 8;
                break;
            case 2: {
                uint64_t n = 0;
                if (!readVarint(m, pos, n) || n > m.size() - pos) return false;
                f.value = pos;
                f.length = (size_t)n;
                pos += (size_t)n;
                break;
            }
            case 5:
                if (m.size() - pos < 4) return false;
                pos += 4;
                break;
            default: return false;
        }
        f.end = pos;
        out.push_back(f);
    }
    return true;
}

std::string payload(const std::string& m, const Field& f) { return m.substr(f.value, f.length); }

std::string varintBytes(uint64_t v) {
    std::string out;
    do {
        unsigned char b = v & 0x7F;
        v >>= 7;
        out += (char)(b | (v ? 0x80 : 0));
    } while (v);
    return out;
}

std::string lengthField(uint64_t number, const std::string& value) {
    return varintBytes(number << 3 | 2) + varintBytes(value.size()) + value;
}

// The first length-delimited field of a number, or null.
const Field* first(const std::vector<Field>& fields, uint64_t number) {
    for (const auto& f : fields)
        if (f.number == number && f.wire == 2) return &f;
    return nullptr;
}

std::string splice(const std::string& m, const Field& f, const std::string& field) {
    return m.substr(0, f.begin) + field + m.substr(f.end);
}

// The path from the model to the shape of its first input, with the pieces
// each level needs to be put back together.
struct InputPath {
    std::string model, graph, info, type, tensor, shape;
    Field graphField, infoField, typeField, tensorField, shapeField;
    std::string name;
};

bool findInput(const std::string& model, InputPath& p) {
    std::vector<Field> top, graph, info, type, tensor;
    if (!fieldsOf(model, top)) return false;
    const Field* g = first(top, 7);  // ModelProto.graph
    if (!g) return false;
    p.model = model;
    p.graphField = *g;
    p.graph = payload(model, *g);
    if (!fieldsOf(p.graph, graph)) return false;
    std::set<std::string> initializers;  // GraphProto.initializer (TensorProto.name is field 8)
    for (const auto& f : graph) {
        if (f.number != 5 || f.wire != 2) continue;
        std::vector<Field> t;
        const std::string tensorBytes = payload(p.graph, f);
        if (!fieldsOf(tensorBytes, t)) return false;
        if (const Field* n = first(t, 8)) initializers.insert(payload(tensorBytes, *n));
    }
    for (const auto& f : graph) {
        if (f.number != 11 || f.wire != 2) continue;  // GraphProto.input (ValueInfoProto)
        const std::string vi = payload(p.graph, f);
        info.clear();
        if (!fieldsOf(vi, info)) return false;
        const Field* n = first(info, 1);
        const std::string name = n ? payload(vi, *n) : "";
        if (initializers.count(name)) continue;
        p.name = name;
        p.infoField = f;
        p.info = vi;
        const Field* t = first(info, 2);  // ValueInfoProto.type
        if (!t) return false;
        p.typeField = *t;
        p.type = payload(vi, *t);
        if (!fieldsOf(p.type, type)) return false;
        const Field* tt = first(type, 1);  // TypeProto.tensor_type
        if (!tt) return false;
        p.tensorField = *tt;
        p.tensor = payload(p.type, *tt);
        if (!fieldsOf(p.tensor, tensor)) return false;
        const Field* s = first(tensor, 2);  // TypeProto.Tensor.shape
        if (!s) return false;
        p.shapeField = *s;
        p.shape = payload(p.tensor, *s);
        return true;
    }
    return false;
}

// The dimensions of a TensorShapeProto: (field, size or 0 when open).
bool dimsOf(const std::string& shape, std::vector<std::pair<Field, int64_t>>& dims) {
    std::vector<Field> fields;
    if (!fieldsOf(shape, fields)) return false;
    for (const auto& f : fields) {
        if (f.number != 1 || f.wire != 2) continue;  // TensorShapeProto.dim
        std::vector<Field> d;
        if (!fieldsOf(payload(shape, f), d)) return false;
        int64_t size = 0;
        for (const auto& x : d)
            if (x.number == 1 && x.wire == 0) size = (int64_t)x.varint;  // dim_value
        dims.emplace_back(f, size > 0 ? size : 0);
    }
    return true;
}

}  // namespace

bool onnxFirstInput(const std::string& model, OnnxInput& input) {
    InputPath p;
    std::vector<std::pair<Field, int64_t>> dims;
    if (!findInput(model, p) || !dimsOf(p.shape, dims)) return false;
    input.name = p.name;
    input.dims.clear();
    for (const auto& d : dims) input.dims.push_back(d.second);
    return true;
}

bool fixOnnxInputSizes(const std::string& model, const std::vector<int64_t>& sizes, std::string& out) {
    InputPath p;
    std::vector<std::pair<Field, int64_t>> dims;
    if (!findInput(model, p) || !dimsOf(p.shape, dims) || dims.size() != sizes.size()) return false;
    // Last to first, so that the earlier fields keep their places.
    std::string shape = p.shape;
    for (size_t i = dims.size(); i-- > 0;) {
        if (dims[i].second > 0) continue;
        if (sizes[i] <= 0) return false;
        shape = splice(shape, dims[i].first, lengthField(1, varintBytes(1 << 3 | 0) + varintBytes((uint64_t)sizes[i])));
    }
    const std::string tensor = splice(p.tensor, p.shapeField, lengthField(2, shape));
    const std::string type = splice(p.type, p.tensorField, lengthField(1, tensor));
    const std::string info = splice(p.info, p.typeField, lengthField(2, type));
    const std::string graph = splice(p.graph, p.infoField, lengthField(11, info));
    out = splice(p.model, p.graphField, lengthField(7, graph));
    return true;
}

}  // namespace Vantrel
