#include "OnnxReader.h"

#include <cstring>

#include "Protobuf.h"

namespace MNN {
namespace rt {
namespace onnx {

using vtgraph::AlignedBuffer;
using vtgraph::DataType;

namespace {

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

float halfBits(uint16_t h) { return vtgraph::halfToFloat(h); }

}  // namespace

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


bool readModel(const uint8_t* data, size_t size, ModelProto& out, std::string& why) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<pb::Field> model, graph;
    if (!pb::parse(bytes, model)) return why = "ONNX model is not a valid protobuf message", false;
    std::string_view graphBytes;
    for (const auto& f : model) {
        if (f.number == 7 && f.wire == pb::kBytes) graphBytes = f.payload;
        if (f.number == 8 && f.wire == pb::kBytes) {
            std::vector<pb::Field> op;
            if (!pb::parse(f.payload, op)) return why = "ONNX model has a malformed opset", false;
            std::string_view domain;
            int64_t version = 0;
            for (const auto& x : op) {
                if (x.number == 1 && x.wire == pb::kBytes) domain = x.payload;
                if (x.number == 2 && x.wire == pb::kVarint) version = (int64_t)x.varint;
            }
            if (domain.empty() || domain == "ai.onnx") out.opset = version;
        }
    }
    if (!pb::parse(graphBytes, graph)) return why = "ONNX graph is not a valid protobuf message", false;
    for (const auto& f : graph) {
        if (f.wire != pb::kBytes) continue;
        if (f.number == 1) {
            OnnxNode n;
            if (!parseNode(f.payload, n)) return why = "ONNX graph has a malformed node", false;
            out.nodes.push_back(std::move(n));
        } else if (f.number == 5) {
            std::vector<pb::Field> t;
            if (!pb::parse(f.payload, t)) return why = "ONNX graph has a malformed initializer", false;
            for (const auto& x : t)
                if (x.number == 8 && x.wire == pb::kBytes) out.initializers[std::string(x.payload)] = f.payload;
        } else if (f.number == 15) {
            return why = "ONNX sparse initializers are not supported", false;
        }
    }
    return true;
}

std::string shown(const std::string& s) {
    std::string r;
    for (size_t k = 0; k < s.size() && k < 64; ++k) r += s[k] >= 0x20 && s[k] < 0x7F ? s[k] : '?';
    return s.size() > 64 ? r + "..." : r;
}

}  // namespace onnx
}  // namespace rt
}  // namespace MNN
