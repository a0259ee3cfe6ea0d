/*
 * Turns the bytes of a model file into the tensors, constants and operator nodes an executor runs,
 * and exposes the tensors through the C API's TfLiteTensor struct. Loading is one chain: the file
 * structure is verified, tensors are read with their quantisation and constant bytes, then the
 * input and output lists, then the operators, whose options become named attributes. The readers
 * share the model and subgraph pointers set by the verification, and the sparse layouts that
 * tensor reading leaves for operator reading, so their order matters. A step that fails reports a
 * message and returns false, which ends the load. The C views are refreshed at the end of loading
 * and after each tensor allocation.
 */
#include "interpreter.h"

#include <cmath>
#include <cstring>

namespace vtlite {

namespace {

using vtgraph::Attrs;
using vtgraph::Op;

// publish() casts a tensor's element type straight to TfLiteType, without a table. That cast is
// right only while both enums use the same numbers, so a mismatch stops the build here.
static_assert((int)kTfLiteFloat32 == (int)vtgraph::kFloat32 && (int)kTfLiteInt32 == (int)vtgraph::kInt32 &&
                  (int)kTfLiteUInt8 == (int)vtgraph::kUInt8 && (int)kTfLiteInt64 == (int)vtgraph::kInt64 &&
                  (int)kTfLiteBool == (int)vtgraph::kBool && (int)kTfLiteInt16 == (int)vtgraph::kInt16 &&
                  (int)kTfLiteInt8 == (int)vtgraph::kInt8 && (int)kTfLiteFloat16 == (int)vtgraph::kFloat16,
              "executor element types are the interface's codes");

// File-format element types to the executor's; NoType when the runtime
// cannot hold the type.
vtgraph::DataType mapType(fb::TensorType t) {
    switch (t) {
        case fb::TensorType_FLOAT32: return vtgraph::kFloat32;
        case fb::TensorType_FLOAT16: return vtgraph::kFloat16;
        case fb::TensorType_INT32: return vtgraph::kInt32;
        case fb::TensorType_UINT8: return vtgraph::kUInt8;
        case fb::TensorType_INT64: return vtgraph::kInt64;
        case fb::TensorType_BOOL: return vtgraph::kBool;
        case fb::TensorType_INT16: return vtgraph::kInt16;
        case fb::TensorType_INT8: return vtgraph::kInt8;
        // File types without a case above end up here, and readTensor then refuses the whole model
        // with the type's name.
        default: return vtgraph::kNoType;
    }
}

const char* fileTypeName(fb::TensorType t) {
    // The range test comes first because the code is read from the file and may be a number the
    // enum does not have. Both an out-of-range code and a code with an empty name give "UNKNOWN",
    // so the message never shows a blank.
    const char* n = t >= fb::TensorType_MIN && t <= fb::TensorType_MAX ? fb::EnumNameTensorType(t) : "";
    return *n ? n : "UNKNOWN";
}

// The operator's options table of kind T, or null when it has none; false
// (with the reason) when it carries options of another kind.
template <typename T>
bool optionsOf(const fb::Operator* op, const T*& opts, std::string* why) {
    opts = nullptr;
    // True with a null opts: the operator is accepted and callers must test the pointer before
    // reading fields.
    if (op->builtin_options_type() == fb::BuiltinOptions_NONE) return true;
    // The type tag must match T before the cast below, because the options are stored as an
    // untyped union and the cast itself checks nothing.
    if (op->builtin_options_type() != fb::BuiltinOptionsTraits<T>::enum_value) {
        *why = "carries options of the wrong kind (" + std::to_string((int)op->builtin_options_type()) + ")";
        return false;
    }
    opts = static_cast<const T*>(op->builtin_options());
    // The tag promised a table of kind T but none is there. This differs from the case without
    // options above and counts as an error.
    if (!opts) *why = "its options are missing";
    return opts != nullptr;
}

// Operators without options of their own refuse any they carry.
bool noOptions(const fb::Operator* op, std::string* why) {
    // Tables the format defines as empty are accepted for the operator they
    // belong to; the caller names that kind.
    if (op->builtin_options_type() == fb::BuiltinOptions_NONE) return true;
    *why = "carries options of the wrong kind (" + std::to_string((int)op->builtin_options_type()) + ")";
    return false;
}

// For operators whose options add nothing to the attributes: either no options or a table of kind
// T passes, and the table's fields are not read. Anything else goes to noOptions, which words the
// refusal.
template <typename T>
bool emptyOptions(const fb::Operator* op, std::string* why) {
    if (op->builtin_options_type() == fb::BuiltinOptions_NONE ||
        op->builtin_options_type() == fb::BuiltinOptionsTraits<T>::enum_value)
        return true;
    return noOptions(op, why);
}

// Writes the three attributes that convolutions and pools have in common, so that the built-in
// operators and the custom transposed convolution use the same keys.
void setPadding(Attrs& a, int8_t padding, int strideW, int strideH) {
    a.set("padding", (int64_t)padding);
    a.set("stride_w", (int64_t)strideW);
    a.set("stride_h", (int64_t)strideH);
}

// Widens a file vector to the 64-bit lists that attributes hold. A missing vector gives an empty
// list, so callers that must tell missing from empty test the pointer first.
std::vector<int64_t> toInts(const flatbuffers::Vector<int32_t>* v) {
    std::vector<int64_t> r;
    if (v)
        for (int32_t x : *v) r.push_back(x);
    return r;
}

}  // namespace

// Name of an operator code for messages and nodes. A code outside the enum, or one with an empty
// name, is shown by number: 9999 would give "[builtin 9999]" if the enum ends below it.
std::string builtinName(int code) {
    const char* n = code >= fb::BuiltinOperator_MIN && code <= fb::BuiltinOperator_MAX
                        ? fb::EnumNameBuiltinOperator((fb::BuiltinOperator)code)
                        : "";
    if (*n) return n;
    return "[builtin " + std::to_string(code) + "]";
}

// Builds an interpreter or returns null. The || chain stops at the first failing step, so a later
// step can rely on what earlier ones stored, and the unique_ptr frees the half-built object. The
// reason for a failure goes to the reporter, not to the caller's return value.
std::unique_ptr<Interpreter> Interpreter::create(const uint8_t* data, size_t size, const Options& opts) {
    std::unique_ptr<Interpreter> it(new Interpreter());
    it->options = opts;
    // The tag is set before the first step that can report, and a reporter supplied by the caller
    // is left untouched.
    if (!it->options.reporter.custom()) it->options.reporter.setTag("tflite");
    if (!it->verify(data, size) || !it->readTensors(data, size) || !it->readIO() || !it->readOperators() ||
        !it->finalize() || !it->prepare())
        return nullptr;
    // Comes last because the views copy pointers, shapes and sizes out of the tensors, which must
    // have their loaded state by then.
    it->publish();
    return it;
}

// ---------------------------------------------------------------- reading

bool Interpreter::verify(const uint8_t* data, size_t size) {
    // A FlatBuffers file starts with a 4-byte root offset followed by a 4-byte file identifier,
    // hence the minimum of 8. The upper bound is the library's own limit for a buffer with 32-bit
    // offsets.
    if (!data || size < 8 || size >= (size_t)FLATBUFFERS_MAX_BUFFER_SIZE) {
        rep().report("model of %zu bytes is not a valid model file", size);
        return false;
    }
    // These limits bound nesting and the work of the check: 64 levels and 1 << 22 = 4194304
    // tables. A file that exceeds either one fails below as corrupt, even if it is otherwise well
    // formed.
    flatbuffers::Verifier::Options vo;
    vo.max_depth = 64;
    vo.max_tables = 1u << 22;
    flatbuffers::Verifier verifier(data, size, vo);
    if (!fb::VerifyModelBuffer(verifier)) {
        rep().report("model file is corrupt or not a model (structure check failed)");
        return false;
    }
    // The model is read in place: model_ and graph_ point into the caller's bytes. Fields may be
    // followed only after the structure check above, which is why the version is tested after it
    // and not before.
    model_ = fb::GetModel(data);
    if (model_->version() != 3) {
        rep().report("model format version %u is not supported (expected 3)", model_->version());
        return false;
    }
    if (!model_->subgraphs() || model_->subgraphs()->size() == 0) {
        rep().report("model has no subgraph");
        return false;
    }
    // Only the first subgraph is loaded, and the size test above guarantees that it exists.
    graph_ = model_->subgraphs()->Get(0);
    return true;
}

// Loads the tensors in file order, so that a tensor's position in the vector equals its index in
// the file. Operators, the input and output lists and the sparse layouts all use that number.
bool Interpreter::readTensors(const uint8_t* data, size_t size) {
    const auto* fbTensors = graph_->tensors();
    const size_t n = fbTensors ? fbTensors->size() : 0;
    tensors.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // The element is added before readTensor runs, because that method fills tensors[i] in
        // place.
        tensors.emplace_back();
        if (!readTensor(i, fbTensors->Get((flatbuffers::uoffset_t)i), data, size)) return false;
    }
    return true;
}

// Fills one tensor in an order the later steps need: type and shape first, then the byte size
// derived from them, then quantisation, then constant data.
bool Interpreter::readTensor(size_t i, const fb::Tensor* ft, const uint8_t* data, size_t size) {
    Tensor& t = tensors[i];
    if (ft->name()) t.name = ft->name()->str();
    // Mapped before anything else because the byte size and the alignment test depend on the
    // element type.
    t.type = mapType(ft->type());
    if (t.type == vtgraph::kNoType) {
        rep().report("tensor %zu (%s) has unsupported type %s", i, t.name.c_str(), fileTypeName(ft->type()));
        return false;
    }
    if (ft->is_variable()) {
        rep().report("tensor %zu (%s) is a variable; variable tensors are not supported", i, t.name.c_str());
        return false;
    }
    // A missing shape leaves t.shape empty, the same as a shape of rank 0.
    if (ft->shape()) {
        // The limit also protects publish(), which writes the dimensions into arrays sized for
        // kMaxRank entries.
        if (ft->shape()->size() > (flatbuffers::uoffset_t)vtgraph::kMaxRank) {
            rep().report("tensor %zu (%s) has rank %u, above %d", i, t.name.c_str(), ft->shape()->size(),
                         vtgraph::kMaxRank);
            return false;
        }
        for (int32_t d : *ft->shape()) {
            if (d < 0) {
                rep().report("tensor %zu (%s) has a negative dimension %d", i, t.name.c_str(), d);
                return false;
            }
            t.shape.push_back(d);
        }
    }
    // Sets t.bytes, which readConstant later compares with the buffer length. A float32 tensor of
    // shape 1x224x224x3 has 150528 elements and so needs 602112 bytes.
    if (!vtgraph::byteSize(t.shape, t.type, &t.bytes)) {
        rep().report("tensor %zu (%s) of shape %s is too large", i, t.name.c_str(), vtgraph::shapeText(t.shape).c_str());
        return false;
    }
    // Quantisation goes first: its per-channel check needs the dense shape from the file, while
    // readSparse, reached through readConstant, replaces t.shape with the 1-D shape of the stored
    // values.
    return readQuantization(i, ft, t) && readConstant(i, ft, data, size, t);
}

// Validates and copies scales and zero points. A tensor without a quantisation table succeeds and
// keeps its default quantisation.
bool Interpreter::readQuantization(size_t i, const fb::Tensor* ft, Tensor& t) {
    const fb::QuantizationParameters* q = ft->quantization();
    if (!q) return true;
    if (q->details_type() != fb::QuantizationDetails_NONE) {
        rep().report("tensor %zu (%s) uses custom quantisation, which is not supported", i, t.name.c_str());
        return false;
    }
    const size_t ns = q->scale() ? q->scale()->size() : 0;
    const size_t nz = q->zero_point() ? q->zero_point()->size() : 0;
    // A table may exist without scales or zero points, for instance with only range statistics in
    // it. Such a tensor is treated as not quantised.
    if (ns == 0 && nz == 0) return true;
    if (ns != nz || ns == 0) {
        rep().report("tensor %zu (%s) has %zu scales but %zu zero points", i, t.name.c_str(), ns, nz);
        return false;
    }
    // The axis matters only with more than one scale. With 32 scales and shape 32x3x3x16, axis 0
    // passes, while axis 3 is refused because 16 is not 32. The bounds are tested before the shape
    // is indexed.
    const int axis = q->quantized_dimension();
    if (ns > 1 && (axis < 0 || axis >= t.rank() || (size_t)t.shape[axis] != ns)) {
        rep().report("tensor %zu (%s) has %zu per-channel scales that do not match dimension %d of %s", i,
                     t.name.c_str(), ns, axis, vtgraph::shapeText(t.shape).c_str());
        return false;
    }
    // With a single scale the file's axis was not checked above, so it is dropped and 0 is stored.
    t.quant.axis = ns > 1 ? axis : 0;
    for (size_t k = 0; k < ns; ++k) {
        const float s = q->scale()->Get((flatbuffers::uoffset_t)k);
        // The verifier checks the alignment of a vector's length, not of its
        // 64-bit elements: read them byte-wise.
        int64_t z;
        std::memcpy(&z, q->zero_point()->Data() + k * sizeof(int64_t), sizeof z);
        // The file stores numbers little-endian; this converts to the host's order and does
        // nothing on a little-endian host.
        z = flatbuffers::EndianScalar(z);
        // NaN, infinities and negative scales are refused. A scale of exactly 0 is accepted.
        if (!std::isfinite(s) || s < 0.0f) {
            rep().report("tensor %zu (%s) has an invalid quantisation scale", i, t.name.c_str());
            return false;
        }
        // The file holds 64-bit zero points but the tensor keeps 32-bit ones, so the range is
        // tested before the narrowing cast below could change the value.
        if (z < INT32_MIN || z > INT32_MAX) {
            rep().report("tensor %zu (%s) has an out-of-range zero point", i, t.name.c_str());
            return false;
        }
        // Both lists grow together, which keeps scale[k] and zeroPoint[k] describing the same
        // channel.
        t.quant.scale.push_back(s);
        t.quant.zeroPoint.push_back((int32_t)z);
    }
    return true;
}

// Finds the bytes behind a tensor, if there are some. A dense tensor without stored bytes is a
// success and is simply not marked as a constant; one with bytes gets modelConst and a data
// pointer, either into the model file or to an aligned copy.
bool Interpreter::readConstant(size_t i, const fb::Tensor* ft, const uint8_t* data, size_t size, Tensor& t) {
    const auto* buffers = model_->buffers();
    const size_t nBuffers = buffers ? buffers->size() : 0;
    const uint32_t bi = ft->buffer();
    // A file without a buffer table can still have tensors with the default index 0. That is not a
    // bad reference, so it is handled before the range test below.
    if (bi == 0 && nBuffers == 0) {
        if (ft->sparsity()) return readSparse(i, ft, nullptr, 0, t);
        return true;
    }
    if (bi >= nBuffers) {
        rep().report("tensor %zu (%s) refers to buffer %u of %zu", i, t.name.c_str(), bi, nBuffers);
        return false;
    }
    const fb::Buffer* b = buffers->Get(bi);
    const uint8_t* src = nullptr;
    size_t len = 0;
    // Bytes embedded in the buffer table take precedence over an offset and size.
    if (b->data() && b->data()->size() > 0) {
        src = b->data()->data();
        len = b->data()->size();
    } else if (b->offset() > 1 && b->size() > 0) {
        // The bytes lie elsewhere in the file, at an offset counted from its first byte. The
        // structure check does not cover them, since to FlatBuffers the offset and size are plain
        // numbers.
        const uint64_t off = b->offset(), sz = b->size();
        // Testing off first keeps size - off from wrapping, and avoids off + sz, which could
        // overflow. With a file of 1000 bytes, offset 900 and size 200, only 100 bytes remain, so
        // the buffer is refused.
        if (off > size || sz > size - off) {
            rep().report("tensor %zu (%s): buffer %u lies outside the model bytes", i, t.name.c_str(), bi);
            return false;
        }
        src = data + off;
        len = (size_t)sz;
    }
    // Must precede the length check: t.bytes is still the size of the dense tensor, and a sparse
    // one normally stores fewer bytes. A null src is passed on and refused there.
    if (ft->sparsity()) return readSparse(i, ft, src, len, t);
    if (!src) return true;
    // A buffer that is longer than needed is accepted, and just the first t.bytes of it are used.
    if (len < t.bytes) {
        rep().report("tensor %zu (%s) needs %zu bytes but its buffer %u holds %zu", i, t.name.c_str(), t.bytes, bi, len);
        return false;
    }
    t.modelConst = true;
    const size_t es = vtgraph::typeSize(t.type);
    // The test is on the address in memory, not the offset in the file, so the same model may need
    // copies or not depending on where its bytes were loaded. A float32 constant at an address
    // ending in 6 leaves 6 % 4 = 2 and is copied.
    if (reinterpret_cast<uintptr_t>(src) % es != 0) {
        // Misaligned in the file: keep an aligned copy.
        if (!t.owned.allocate(t.bytes)) {
            rep().report("out of memory copying tensor %zu", i);
            return false;
        }
        std::memcpy(t.owned.data(), src, t.bytes);
        src = t.owned.data();
    }
    // In the aligned case this is a pointer into the caller's model bytes, with no copy made here.
    t.setData(src);
    return true;
}

// A sparse constant: its stored values become a 1-D constant, and its
// layout (checked by the DENSIFY operator that reads it) is kept for that
// operator.
bool Interpreter::readSparse(size_t i, const fb::Tensor* ft, const uint8_t* src, size_t len, Tensor& t) {
    const fb::SparsityParameters* sp = ft->sparsity();
    auto refuse = [&](const char* why) {
        rep().report("tensor %zu (%s) is sparse: %s", i, t.name.c_str(), why);
        return false;
    };
    if (!src) return refuse("it holds no values");
    const size_t es = vtgraph::typeSize(t.type);
    // Ten bytes of float32 would leave 2 bytes over, which is not a whole number of values.
    if (len % es != 0) return refuse("its values do not fill whole elements");
    // The block map is not required here; when it is missing, toInts stores an empty list.
    if (!sp->traversal_order() || !sp->dim_metadata()) return refuse("its layout is incomplete");
    vtgraph::Attrs layout;
    // Saved now because t.shape is overwritten further down, and the dense shape would otherwise
    // be lost.
    layout.set("dense_shape", std::vector<int64_t>(t.shape.begin(), t.shape.end()));
    layout.set("traversal_order", toInts(sp->traversal_order()));
    layout.set("block_map", toInts(sp->block_map()));
    std::vector<int64_t> format, dense;
    const auto* dims = sp->dim_metadata();
    for (flatbuffers::uoffset_t l = 0; l < dims->size(); ++l) {
        const fb::DimensionMetadata* d = dims->Get(l);
        // Format and dense size get one entry per level, whatever its kind, so position l in both
        // lists describes level l. Only compressed levels go on to add segment and index lists.
        format.push_back(d->format());
        dense.push_back(d->dense_size());
        if (d->format() != fb::DimensionType_SPARSE_CSR) continue;
        // Index vectors of any of the three widths.
        auto read = [&](fb::SparseIndexVector type, const void* v, std::vector<int64_t>& out) {
            switch (type) {
                case fb::SparseIndexVector_Int32Vector: {
                    // The type tag decides the cast, because the vector arrives as an untyped
                    // union member. A table without values fails, while an empty vector passes.
                    const auto* x = static_cast<const fb::Int32Vector*>(v)->values();
                    if (!x) return false;
                    for (int32_t e : *x) out.push_back(e);
                    return true;
                }
                case fb::SparseIndexVector_Uint16Vector: {
                    const auto* x = static_cast<const fb::Uint16Vector*>(v)->values();
                    if (!x) return false;
                    for (uint16_t e : *x) out.push_back(e);
                    return true;
                }
                case fb::SparseIndexVector_Uint8Vector: {
                    const auto* x = static_cast<const fb::Uint8Vector*>(v)->values();
                    if (!x) return false;
                    for (uint8_t e : *x) out.push_back(e);
                    return true;
                }
                // A tag of none of the three kinds, including an absent one, makes the caller
                // refuse the tensor.
                default:
                    return false;
            }
        };
        std::vector<int64_t> segments, indices;
        // The pointers are tested before read is called, since read dereferences them without a
        // test of its own.
        if (!d->array_segments() || !d->array_indices() ||
            !read(d->array_segments_type(), d->array_segments(), segments) ||
            !read(d->array_indices_type(), d->array_indices(), indices))
            return refuse("a compressed dimension lacks its segments or indices");
        // The level number is part of the key, as in "segments_1", so lists of several compressed
        // levels do not overwrite each other.
        layout.set("segments_" + std::to_string(l), std::move(segments));
        layout.set("indices_" + std::to_string(l), std::move(indices));
    }
    layout.set("dim_format", std::move(format));
    layout.set("dim_dense_size", std::move(dense));
    // From here the tensor describes its stored values, not the dense result: 24 bytes of float32
    // become shape {6}. The count is capped at INT32_MAX because dimensions are int, and t.bytes
    // is recomputed from the capped count so that the two agree.
    t.shape = {(int)std::min<size_t>(len / es, INT32_MAX)};
    t.bytes = (size_t)t.shape[0] * es;
    t.modelConst = true;
    // Same alignment rule as for dense constants, but with the new, smaller t.bytes.
    if (reinterpret_cast<uintptr_t>(src) % es != 0) {
        if (!t.owned.allocate(t.bytes)) {
            rep().report("out of memory copying tensor %zu", i);
            return false;
        }
        std::memcpy(t.owned.data(), src, t.bytes);
        src = t.owned.data();
    }
    t.setData(src);
    // The list grows only as far as the last sparse tensor, and dense tensors in between hold
    // null. Readers must therefore test both the length and the pointer.
    if (sparse_.size() <= i) sparse_.resize(i + 1);
    sparse_[i].reset(new vtgraph::Attrs(std::move(layout)));
    return true;
}

// Copies the index lists as the file gives them; a missing list leaves an empty one. It has to run
// before readOperators, which goes through outputs to find sparse tensors.
bool Interpreter::readIO() {
    auto list = [&](const flatbuffers::Vector<int32_t>* v, std::vector<int>& out) {
        if (v)
            for (int32_t idx : *v) out.push_back(idx);
    };
    list(graph_->inputs(), inputs);
    list(graph_->outputs(), outputs);
    return true;
}

// Turns the file's operators into nodes, in file order. Each one has its code looked up, its
// options translated to attributes and its tensor indices copied, and is then handed to addNode.
// It relies on sparse_ and outputs being filled already.
bool Interpreter::readOperators() {
    const auto* ops = graph_->operators();
    const size_t nOps = ops ? ops->size() : 0;
    const auto* codes = model_->operator_codes();
    const size_t nCodes = codes ? codes->size() : 0;
    nodes.reserve(nOps);
    for (size_t k = 0; k < nOps; ++k) {
        const fb::Operator* op = ops->Get((flatbuffers::uoffset_t)k);
        // The index comes from the file, so it is checked before the lookup. With no code table
        // nCodes is 0, and the first operator is refused.
        if (op->opcode_index() >= nCodes) {
            rep().report("operator %zu uses operator code %u of %zu", k, op->opcode_index(), nCodes);
            return false;
        }
        const fb::OperatorCode* oc = codes->Get(op->opcode_index());
        // Codes below 127 are stored in the old byte field, larger ones in
        // the new field with 127 in the old one: the effective code is the
        // larger of the two.
        const auto code = (fb::BuiltinOperator)std::max<int>(oc->deprecated_builtin_code(), oc->builtin_code());
        // An older file with 3 in the byte field and 0 in the new one gives max(3, 0) = 3; a newer
        // one with 127 and 150 gives 150. Custom operators share one code and are told apart by
        // this name, which translate compares.
        std::string name;
        if (code == fb::BuiltinOperator_CUSTOM)
            name = oc->custom_code() ? oc->custom_code()->str() : std::string("CUSTOM");
        else
            name = builtinName(code);
        // Not initialised here: exec is meaningful only once translate has returned true.
        Op exec;
        Attrs attrs;
        if (!translate(op, code, name, (int)k, &exec, &attrs)) return false;
        std::vector<int> ins, outs;
        if (op->inputs())
            for (int32_t idx : *op->inputs()) ins.push_back(idx);
        if (op->outputs())
            for (int32_t idx : *op->outputs()) outs.push_back(idx);
        // Looks for sparse inputs. An index that is negative, as for an omitted optional input, or
        // that lies beyond the sparse list is skipped before anything is indexed with it.
        for (size_t j = 0; j < ins.size(); ++j) {
            const int idx = ins[j];
            if (idx < 0 || (size_t)idx >= sparse_.size() || !sparse_[idx]) continue;
            // For other operators the tensor would look like a plain 1-D constant and its layout
            // would be ignored, so the model is refused. DENSIFY may take it as its first input
            // only.
            if (exec != Op::kDensify || j != 0) {
                rep().report("%s (operator %zu) reads sparse tensor %d (%s); only DENSIFY takes sparse tensors",
                             name.c_str(), k, idx, tensors[idx].name.c_str());
                return false;
            }
            // The layout replaces the attributes, of which translate sets none for DENSIFY. It is
            // copied rather than moved, so that several DENSIFY operators can read the same sparse
            // tensor.
            attrs = *sparse_[idx];
        }
        addNode(exec, name, (int)k, std::move(ins), std::move(outs), std::move(attrs));
    }
    // A sparse output would show the caller the stored values and their 1-D shape in place of the
    // dense tensor, so it is refused after all operators are read.
    for (int idx : outputs)
        if (idx >= 0 && (size_t)idx < sparse_.size() && sparse_[idx]) {
            rep().report("model output tensor %d (%s) is sparse", idx, tensors[idx].name.c_str());
            return false;
        }
    return true;
}

// The executor operator and options of one file operator. Unsupported
// operators, and options of the wrong kind, are refused with one message.
bool Interpreter::translate(const fb::Operator* op, fb::BuiltinOperator code, const std::string& name, int index,
                            Op* out, Attrs* attrs) {
    // Cases leave in one of two ways: they break with ok and why set, and the shared code at the
    // end reports, or they report by themselves and return. When an operator carries no options,
    // most attributes are simply left unset.
    std::string why;
    Attrs& a = *attrs;
    bool ok = true;
    auto simple = [&](Op e) {
        *out = e;
        return noOptions(op, &why);
    };
    switch (code) {
        case fb::BuiltinOperator_CONV_2D: {
            *out = Op::kConv2D;
            const fb::Conv2DOptions* o;
            // Two exits with different meaning: options of the wrong kind leave with ok false,
            // while absent options leave with ok still true and no attributes set.
            if (!(ok = optionsOf(op, o, &why))) break;
            if (!o) break;
            setPadding(a, o->padding(), o->stride_w(), o->stride_h());
            a.set("dilation_w", (int64_t)o->dilation_w_factor());
            a.set("dilation_h", (int64_t)o->dilation_h_factor());
            a.set("activation", (int64_t)o->fused_activation_function());
            break;
        }
        case fb::BuiltinOperator_DEPTHWISE_CONV_2D: {
            *out = Op::kDepthwiseConv2D;
            const fb::DepthwiseConv2DOptions* o;
            if (!(ok = optionsOf(op, o, &why))) break;
            if (!o) break;
            setPadding(a, o->padding(), o->stride_w(), o->stride_h());
            a.set("dilation_w", (int64_t)o->dilation_w_factor());
            a.set("dilation_h", (int64_t)o->dilation_h_factor());
            a.set("activation", (int64_t)o->fused_activation_function());
            a.set("depth_multiplier", (int64_t)o->depth_multiplier());
            break;
        }
        case fb::BuiltinOperator_TRANSPOSE_CONV: {
            *out = Op::kTransposeConv2D;
            const fb::TransposeConvOptions* o;
            if (!(ok = optionsOf(op, o, &why))) break;
            // Set before the test of o, so the mark is there even without options. It is what
            // separates this operator from the custom transposed convolution below, which maps to
            // the same executor operator without it.
            a.set("output_shape_input", (int64_t)1);
            if (!o) break;
            setPadding(a, o->padding(), o->stride_w(), o->stride_h());
            a.set("activation", (int64_t)o->fused_activation_function());
            break;
        }
        case fb::BuiltinOperator_FULLY_CONNECTED: {
            *out = Op::kFullyConnected;
            const fb::FullyConnectedOptions* o;
            if (!(ok = optionsOf(op, o, &why))) break;
            if (!o) break;
            // Format 0 is the plain weight layout. Another one stores the weights in a different
            // order, which would give wrong results if read as plain.
            if (o->weights_format() != 0) {
                why = "shuffled weights are not supported";
                ok = false;
                break;
            }
            a.set("activation", (int64_t)o->fused_activation_function());
            a.set("keep_num_dims", (int64_t)o->keep_num_dims());
            break;
        }
        case fb::BuiltinOperator_BATCH_MATMUL: {
            *out = Op::kBatchMatMul;
            const fb::BatchMatMulOptions* o;
            if (!(ok = optionsOf(op, o, &why))) break;
            if (!o) break;
            a.set("adj_x", (int64_t)o->adj_x());
            a.set("adj_y", (int64_t)o->adj_y());
            break;
        }
        case fb::BuiltinOperator_AVERAGE_POOL_2D:
        case fb::BuiltinOperator_MAX_POOL_2D: {
            *out = code == fb::BuiltinOperator_AVERAGE_POOL_2D ? Op::kAveragePool2D : Op::kMaxPool2D;
            const fb::Pool2DOptions* o;
            if (!(ok = optionsOf(op, o, &why))) break;
            if (!o) break;
            setPadding(a, o->padding(), o->stride_w(), o->stride_h());
            a.set("filter_w", (int64_t)o->filter_width());
            a.set("filter_h", (int64_t)o->filter_height());
            a.set("activation", (int64_t)o->fused_activation_function());
            break;
        }
        case fb::BuiltinOperator_ADD: {
            *out = Op::kAdd;
            const fb::AddOptions* o;
            if ((ok = optionsOf(op, o, &why)) && o) a.set("activation", (int64_t)o->fused_activation_function());
            break;
        }
        case fb::BuiltinOperator_SUB: {
            *out = Op::kSub;
            const fb::SubOptions* o;
            if ((ok = optionsOf(op, o, &why)) && o) a.set("activation", (int64_t)o->fused_activation_function());
            break;
        }
        case fb::BuiltinOperator_MUL: {
            *out = Op::kMul;
            const fb::MulOptions* o;
            if ((ok = optionsOf(op, o, &why)) && o) a.set("activation", (int64_t)o->fused_activation_function());
            break;
        }
        case fb::BuiltinOperator_DIV: {
            *out = Op::kDiv;
            const fb::DivOptions* o;
            if ((ok = optionsOf(op, o, &why)) && o) a.set("activation", (int64_t)o->fused_activation_function());
            break;
        }
        case fb::BuiltinOperator_POW:
            *out = Op::kPow;
            ok = emptyOptions<fb::PowOptions>(op, &why);
            break;
        case fb::BuiltinOperator_MAXIMUM:
        case fb::BuiltinOperator_MINIMUM:
            *out = code == fb::BuiltinOperator_MAXIMUM ? Op::kMaximum : Op::kMinimum;
            ok = emptyOptions<fb::MaximumMinimumOptions>(op, &why);
            break;
        case fb::BuiltinOperator_SQUARED_DIFFERENCE:
            *out = Op::kSquaredDifference;
            ok = emptyOptions<fb::SquaredDifferenceOptions>(op, &why);
            break;
        case fb::BuiltinOperator_RELU: ok = simple(Op::kRelu); break;
        case fb::BuiltinOperator_RELU6: ok = simple(Op::kRelu6); break;
        case fb::BuiltinOperator_RELU_N1_TO_1: ok = simple(Op::kReluN1To1); break;
        case fb::BuiltinOperator_LOGISTIC: ok = simple(Op::kLogistic); break;
        case fb::BuiltinOperator_TANH: ok = simple(Op::kTanh); break;
        case fb::BuiltinOperator_FLOOR: ok = simple(Op::kFloor); break;
        case fb::BuiltinOperator_SQRT: ok = simple(Op::kSqrt); break;
        case fb::BuiltinOperator_RSQRT: ok = simple(Op::kRsqrt); break;
        case fb::BuiltinOperator_EXP:
            *out = Op::kExp;
            ok = emptyOptions<fb::ExpOptions>(op, &why);
            break;
        case fb::BuiltinOperator_HARD_SWISH:
            *out = Op::kHardSwish;
            ok = emptyOptions<fb::HardSwishOptions>(op, &why);
            break;
        case fb::BuiltinOperator_LEAKY_RELU: {
            *out = Op::kLeakyRelu;
            const fb::LeakyReluOptions* o;
            // Alpha is written even when the operator carries no options, with 0 as the fallback;
            // only options of the wrong kind leave it unset.
            if ((ok = optionsOf(op, o, &why))) a.setFloat("alpha", o ? o->alpha() : 0.0f);
            break;
        }
        case fb::BuiltinOperator_GELU: {
            *out = Op::kGelu;
            const fb::GeluOptions* o;
            if ((ok = optionsOf(op, o, &why)) && o) a.set("approximate", (int64_t)o->approximate());
            break;
        }
        case fb::BuiltinOperator_CAST:
            *out = Op::kCast;
            // Only the kind of the table is checked; the types named in it are not passed on as
            // attributes.
            ok = emptyOptions<fb::CastOptions>(op, &why);
            break;
        case fb::BuiltinOperator_SOFTMAX: {
            *out = Op::kSoftmax;
            const fb::SoftmaxOptions* o;
            // Without options beta falls back to 1, which leaves the softmax inputs unscaled.
            if ((ok = optionsOf(op, o, &why))) a.setFloat("beta", o ? o->beta() : 1.0f);
            break;
        }
        case fb::BuiltinOperator_LOG_SOFTMAX:
            *out = Op::kLogSoftmax;
            ok = emptyOptions<fb::LogSoftmaxOptions>(op, &why);
            break;
        case fb::BuiltinOperator_PRELU: ok = simple(Op::kPrelu); break;
        case fb::BuiltinOperator_RESHAPE: {
            *out = Op::kReshape;
            const fb::ReshapeOptions* o;
            // The attribute exists only if the file has the list. An empty list is still stored,
            // so it remains distinct from a missing one.
            if ((ok = optionsOf(op, o, &why)) && o && o->new_shape()) a.set("new_shape", toInts(o->new_shape()));
            break;
        }
        case fb::BuiltinOperator_SQUEEZE: {
            *out = Op::kSqueeze;
            const fb::SqueezeOptions* o;
            if ((ok = optionsOf(op, o, &why)) && o && o->squeeze_dims())
                a.set("squeeze_dims", toInts(o->squeeze_dims()));
            break;
        }
        case fb::BuiltinOperator_EXPAND_DIMS:
            *out = Op::kExpandDims;
            ok = emptyOptions<fb::ExpandDimsOptions>(op, &why);
            break;
        case fb::BuiltinOperator_SHAPE:
            *out = Op::kShape;
            ok = emptyOptions<fb::ShapeOptions>(op, &why);
            break;
        case fb::BuiltinOperator_CONCATENATION: {
            *out = Op::kConcatenation;
            const fb::ConcatenationOptions* o;
            if ((ok = optionsOf(op, o, &why)) && o) {
                a.set("axis", (int64_t)o->axis());
                a.set("activation", (int64_t)o->fused_activation_function());
            }
            break;
        }
        case fb::BuiltinOperator_PACK: {
            *out = Op::kPack;
            const fb::PackOptions* o;
            if ((ok = optionsOf(op, o, &why)) && o) {
                a.set("axis", (int64_t)o->axis());
                a.set("values_count", (int64_t)o->values_count());
            }
            break;
        }
        case fb::BuiltinOperator_SPLIT: {
            *out = Op::kSplit;
            const fb::SplitOptions* o;
            if ((ok = optionsOf(op, o, &why)) && o) a.set("num_splits", (int64_t)o->num_splits());
            break;
        }
        case fb::BuiltinOperator_UNPACK: {
            *out = Op::kUnpack;
            const fb::UnpackOptions* o;
            if ((ok = optionsOf(op, o, &why)) && o) {
                a.set("axis", (int64_t)o->axis());
                a.set("num", (int64_t)o->num());
            }
            break;
        }
        case fb::BuiltinOperator_TRANSPOSE:
            *out = Op::kTranspose;
            ok = emptyOptions<fb::TransposeOptions>(op, &why);
            break;
        case fb::BuiltinOperator_SLICE:
            *out = Op::kSlice;
            ok = emptyOptions<fb::SliceOptions>(op, &why);
            break;
        case fb::BuiltinOperator_STRIDED_SLICE: {
            *out = Op::kStridedSlice;
            const fb::StridedSliceOptions* o;
            if ((ok = optionsOf(op, o, &why)) && o) {
                // The masks are bit fields passed on unchanged: bit i refers to entry i of the
                // begin, end and stride lists, so an end_mask of 5 covers entries 0 and 2.
                a.set("begin_mask", (int64_t)o->begin_mask());
                a.set("end_mask", (int64_t)o->end_mask());
                a.set("ellipsis_mask", (int64_t)o->ellipsis_mask());
                a.set("new_axis_mask", (int64_t)o->new_axis_mask());
                a.set("shrink_axis_mask", (int64_t)o->shrink_axis_mask());
            }
            break;
        }
        case fb::BuiltinOperator_PAD:
            *out = Op::kPad;
            ok = emptyOptions<fb::PadOptions>(op, &why);
            break;
        case fb::BuiltinOperator_PADV2:
            *out = Op::kPadV2;
            ok = emptyOptions<fb::PadV2Options>(op, &why);
            break;
        case fb::BuiltinOperator_SPACE_TO_BATCH_ND:
            *out = Op::kSpaceToBatchND;
            ok = emptyOptions<fb::SpaceToBatchNDOptions>(op, &why);
            break;
        case fb::BuiltinOperator_BATCH_TO_SPACE_ND:
            *out = Op::kBatchToSpaceND;
            ok = emptyOptions<fb::BatchToSpaceNDOptions>(op, &why);
            break;
        case fb::BuiltinOperator_DEPTH_TO_SPACE: {
            *out = Op::kDepthToSpace;
            const fb::DepthToSpaceOptions* o;
            if ((ok = optionsOf(op, o, &why)) && o) a.set("block_size", (int64_t)o->block_size());
            break;
        }
        case fb::BuiltinOperator_SPACE_TO_DEPTH: {
            *out = Op::kSpaceToDepth;
            const fb::SpaceToDepthOptions* o;
            if ((ok = optionsOf(op, o, &why)) && o) a.set("block_size", (int64_t)o->block_size());
            break;
        }
        case fb::BuiltinOperator_GATHER: {
            *out = Op::kGather;
            const fb::GatherOptions* o;
            if ((ok = optionsOf(op, o, &why)) && o) {
                a.set("axis", (int64_t)o->axis());
                a.set("batch_dims", (int64_t)o->batch_dims());
            }
            break;
        }
        case fb::BuiltinOperator_TILE:
            *out = Op::kTile;
            ok = emptyOptions<fb::TileOptions>(op, &why);
            break;
        case fb::BuiltinOperator_MEAN:
        case fb::BuiltinOperator_SUM:
        case fb::BuiltinOperator_REDUCE_MAX: {
            *out = code == fb::BuiltinOperator_MEAN ? Op::kMean : code == fb::BuiltinOperator_SUM ? Op::kSum : Op::kReduceMax;
            // The three reductions share one options table, so the executor operator above is the
            // only thing that differs between them.
            const fb::ReducerOptions* o;
            if ((ok = optionsOf(op, o, &why)) && o) a.set("keep_dims", (int64_t)o->keep_dims());
            break;
        }
        case fb::BuiltinOperator_ARG_MAX:
            *out = Op::kArgMax;
            ok = emptyOptions<fb::ArgMaxOptions>(op, &why);
            break;
        case fb::BuiltinOperator_ARG_MIN:
            *out = Op::kArgMin;
            ok = emptyOptions<fb::ArgMinOptions>(op, &why);
            break;
        case fb::BuiltinOperator_RESIZE_BILINEAR: {
            *out = Op::kResizeBilinear;
            const fb::ResizeBilinearOptions* o;
            if ((ok = optionsOf(op, o, &why)) && o) {
                a.set("align_corners", (int64_t)o->align_corners());
                a.set("half_pixel_centers", (int64_t)o->half_pixel_centers());
            }
            break;
        }
        case fb::BuiltinOperator_RESIZE_NEAREST_NEIGHBOR: {
            *out = Op::kResizeNearestNeighbor;
            const fb::ResizeNearestNeighborOptions* o;
            if ((ok = optionsOf(op, o, &why)) && o) {
                a.set("align_corners", (int64_t)o->align_corners());
                a.set("half_pixel_centers", (int64_t)o->half_pixel_centers());
            }
            break;
        }
        case fb::BuiltinOperator_QUANTIZE:
            *out = Op::kQuantize;
            ok = emptyOptions<fb::QuantizeOptions>(op, &why);
            break;
        case fb::BuiltinOperator_DEQUANTIZE:
            *out = Op::kDequantize;
            ok = emptyOptions<fb::DequantizeOptions>(op, &why);
            break;
        case fb::BuiltinOperator_DENSIFY:
            *out = Op::kDensify;
            ok = emptyOptions<fb::DensifyOptions>(op, &why);
            break;
        case fb::BuiltinOperator_CUSTOM: {
            const auto* custom = op->custom_options();
            std::vector<uint8_t> bytes;
            // Takes a copy, because the attribute set below owns its bytes. Missing options give
            // an empty vector.
            if (custom) bytes.assign(custom->begin(), custom->end());
            if (name == "TFLite_Detection_PostProcess") {
                *out = Op::kDetectionPostProcess;
            } else if (name == "Convolution2DTransposeBias") {
                // Options: the padding (1 SAME, 2 VALID) and the strides
                // along width and height, three little-endian int32.
                *out = Op::kTransposeConv2D;
                // Twelve bytes are the minimum for the three integers. Further bytes are accepted
                // and ignored.
                if (bytes.size() < 12) {
                    rep().report("%s (operator %d): options hold %zu bytes, expected 12", name.c_str(), index, bytes.size());
                    return false;
                }
                int32_t v[3];
                // Assembled byte by byte, so the result depends neither on the host's byte order
                // nor on the alignment of the bytes. The bytes 2, 0, 0, 0 give 2. Shifting as
                // unsigned keeps a high top byte from overflowing a signed int.
                for (int k = 0; k < 3; ++k)
                    v[k] = (int32_t)((uint32_t)bytes[4 * k] | (uint32_t)bytes[4 * k + 1] << 8 |
                                     (uint32_t)bytes[4 * k + 2] << 16 | (uint32_t)bytes[4 * k + 3] << 24);
                if (v[0] != 1 && v[0] != 2) {
                    rep().report("%s (operator %d): padding %d is not SAME or VALID", name.c_str(), index, v[0]);
                    return false;
                }
                // The file's 1 and 2 are translated to the enum values that built-in operators
                // use. Returning here skips the raw custom_options attribute, as everything needed
                // from the bytes has been decoded.
                setPadding(a, v[0] == 1 ? fb::Padding_SAME : fb::Padding_VALID, v[1], v[2]);
                return true;
            } else {
                rep().report("unsupported custom operator %s (operator %d)", name.c_str(), index);
                return false;
            }
            // Reached only by the detection operator, whose options are passed on undecoded.
            a.setBytes("custom_options", std::move(bytes));
            break;
        }
        default:
            rep().report("unsupported operator %s (operator %d)", name.c_str(), index);
            return false;
    }
    // Shared exit for the cases that broke out of the switch; why was filled by whichever check
    // set ok to false.
    if (!ok) {
        rep().report("%s (operator %d): %s", name.c_str(), index, why.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- views

void Interpreter::publish() {
    // Rebuilds the C views from the tensors. While the number of tensors stays the same, this
    // resize changes nothing and the views keep their addresses.
    pub_.resize(tensors.size());
    // Shapes change in place: a caller may keep a tensor's dims pointer.
    while (dims_.size() < tensors.size())
        dims_.emplace_back(static_cast<TfLiteIntArray*>(std::calloc(1, sizeof(TfLiteIntArray) + sizeof(int) * (vtgraph::kMaxRank + 1))),
                           std::free);
    for (size_t i = 0; i < tensors.size(); ++i) {
        const Tensor& t = tensors[i];
        TfLiteIntArray* d = dims_[i].get();
        // The dims block is null if its allocation failed; the view then gets null dims and the
        // loop continues. Otherwise the write stays in bounds because the block has room for
        // kMaxRank entries, the limit that readTensor enforces on file shapes.
        if (d) {
            d->size = (int)t.shape.size();
            for (size_t k = 0; k < t.shape.size(); ++k) d->data[k] = t.shape[k];
        }
        // The view owns nothing: data, dims and name point into the interpreter's own storage. It
        // therefore has to be refreshed whenever a tensor's data or shape changes.
        TfLiteTensor& p = pub_[i];
        p.type = (TfLiteType)t.type;
        p.data.raw = t.data<char>();
        p.dims = d;
        // The C struct has room for a single scale and zero point, so the per-channel lists are
        // not part of this view.
        p.params.scale = t.scale();
        p.params.zero_point = t.zeroPoint();
        p.bytes = t.bytes;
        p.name = t.name.c_str();
    }
}

// Publishes even when allocation fails, so that the views show the state the tensors were left in
// and not pointers and shapes from before the call. The result is kept first and returned
// afterwards.
bool Interpreter::allocateTensors() {
    const bool ok = allocate();
    publish();
    return ok;
}

}  // namespace vtlite
