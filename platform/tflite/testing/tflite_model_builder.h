// Writes small .tflite models in tests: a graph is stated in a few lines
// (tensors, operators, inputs, outputs) and serialised with the runtime's own
// schema. Nothing here checks the graph, so malformed models are as easy to
// state as valid ones.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tensorflow/lite/c/c_api.h"
#include "tflite_model_generated.h"

namespace vtlite_test {

namespace fb = vtlite::fb;

// Builtin operators used by the tests, by the format's names.
constexpr fb::BuiltinOperator kAdd = fb::BuiltinOperator_ADD;
constexpr fb::BuiltinOperator kAveragePool2D = fb::BuiltinOperator_AVERAGE_POOL_2D;
constexpr fb::BuiltinOperator kConcatenation = fb::BuiltinOperator_CONCATENATION;
constexpr fb::BuiltinOperator kConv2D = fb::BuiltinOperator_CONV_2D;
constexpr fb::BuiltinOperator kDepthwiseConv2D = fb::BuiltinOperator_DEPTHWISE_CONV_2D;
constexpr fb::BuiltinOperator kDepthToSpace = fb::BuiltinOperator_DEPTH_TO_SPACE;
constexpr fb::BuiltinOperator kDequantize = fb::BuiltinOperator_DEQUANTIZE;
constexpr fb::BuiltinOperator kFullyConnected = fb::BuiltinOperator_FULLY_CONNECTED;
constexpr fb::BuiltinOperator kLogistic = fb::BuiltinOperator_LOGISTIC;
constexpr fb::BuiltinOperator kMaxPool2D = fb::BuiltinOperator_MAX_POOL_2D;
constexpr fb::BuiltinOperator kMul = fb::BuiltinOperator_MUL;
constexpr fb::BuiltinOperator kRelu = fb::BuiltinOperator_RELU;
constexpr fb::BuiltinOperator kRelu6 = fb::BuiltinOperator_RELU6;
constexpr fb::BuiltinOperator kReshape = fb::BuiltinOperator_RESHAPE;
constexpr fb::BuiltinOperator kResizeBilinear = fb::BuiltinOperator_RESIZE_BILINEAR;
constexpr fb::BuiltinOperator kSoftmax = fb::BuiltinOperator_SOFTMAX;
constexpr fb::BuiltinOperator kTanh = fb::BuiltinOperator_TANH;
constexpr fb::BuiltinOperator kCustom = fb::BuiltinOperator_CUSTOM;
constexpr fb::BuiltinOperator kPad = fb::BuiltinOperator_PAD;
constexpr fb::BuiltinOperator kGather = fb::BuiltinOperator_GATHER;
constexpr fb::BuiltinOperator kBatchToSpaceND = fb::BuiltinOperator_BATCH_TO_SPACE_ND;
constexpr fb::BuiltinOperator kSpaceToBatchND = fb::BuiltinOperator_SPACE_TO_BATCH_ND;
constexpr fb::BuiltinOperator kTranspose = fb::BuiltinOperator_TRANSPOSE;
constexpr fb::BuiltinOperator kMean = fb::BuiltinOperator_MEAN;
constexpr fb::BuiltinOperator kSum = fb::BuiltinOperator_SUM;
constexpr fb::BuiltinOperator kReduceMax = fb::BuiltinOperator_REDUCE_MAX;
constexpr fb::BuiltinOperator kArgMin = fb::BuiltinOperator_ARG_MIN;
constexpr fb::BuiltinOperator kUnpack = fb::BuiltinOperator_UNPACK;
constexpr fb::BuiltinOperator kSpaceToDepth = fb::BuiltinOperator_SPACE_TO_DEPTH;
constexpr fb::BuiltinOperator kSquaredDifference = fb::BuiltinOperator_SQUARED_DIFFERENCE;
constexpr fb::BuiltinOperator kReluN1To1 = fb::BuiltinOperator_RELU_N1_TO_1;
constexpr fb::BuiltinOperator kSub = fb::BuiltinOperator_SUB;
constexpr fb::BuiltinOperator kDiv = fb::BuiltinOperator_DIV;
constexpr fb::BuiltinOperator kSqueeze = fb::BuiltinOperator_SQUEEZE;
constexpr fb::BuiltinOperator kStridedSlice = fb::BuiltinOperator_STRIDED_SLICE;
constexpr fb::BuiltinOperator kSplit = fb::BuiltinOperator_SPLIT;
constexpr fb::BuiltinOperator kPrelu = fb::BuiltinOperator_PRELU;
constexpr fb::BuiltinOperator kMaximum = fb::BuiltinOperator_MAXIMUM;
constexpr fb::BuiltinOperator kArgMax = fb::BuiltinOperator_ARG_MAX;
constexpr fb::BuiltinOperator kMinimum = fb::BuiltinOperator_MINIMUM;
constexpr fb::BuiltinOperator kPadV2 = fb::BuiltinOperator_PADV2;
constexpr fb::BuiltinOperator kSlice = fb::BuiltinOperator_SLICE;
constexpr fb::BuiltinOperator kExpandDims = fb::BuiltinOperator_EXPAND_DIMS;
constexpr fb::BuiltinOperator kShape = fb::BuiltinOperator_SHAPE;
constexpr fb::BuiltinOperator kPack = fb::BuiltinOperator_PACK;
constexpr fb::BuiltinOperator kResizeNearestNeighbor = fb::BuiltinOperator_RESIZE_NEAREST_NEIGHBOR;
constexpr fb::BuiltinOperator kQuantize = fb::BuiltinOperator_QUANTIZE;
constexpr fb::BuiltinOperator kSvdf = fb::BuiltinOperator_SVDF;
constexpr fb::BuiltinOperator kTransposeConv = fb::BuiltinOperator_TRANSPOSE_CONV;
constexpr fb::BuiltinOperator kDensify = fb::BuiltinOperator_DENSIFY;
constexpr fb::BuiltinOperator kBatchMatMul = fb::BuiltinOperator_BATCH_MATMUL;
constexpr fb::BuiltinOperator kCast = fb::BuiltinOperator_CAST;
constexpr fb::BuiltinOperator kTile = fb::BuiltinOperator_TILE;
constexpr fb::BuiltinOperator kFloor = fb::BuiltinOperator_FLOOR;
constexpr fb::BuiltinOperator kSqrt = fb::BuiltinOperator_SQRT;
constexpr fb::BuiltinOperator kRsqrt = fb::BuiltinOperator_RSQRT;
constexpr fb::BuiltinOperator kPow = fb::BuiltinOperator_POW;
constexpr fb::BuiltinOperator kLogSoftmax = fb::BuiltinOperator_LOG_SOFTMAX;
constexpr fb::BuiltinOperator kGelu = fb::BuiltinOperator_GELU;
// Together with GELU this shows why finish() writes two code fields: most codes in this list fit
// the older 8-bit field, while GELU (150) does not.
constexpr fb::BuiltinOperator kHardSwish = fb::BuiltinOperator_HARD_SWISH;
constexpr fb::BuiltinOperator kExp = fb::BuiltinOperator_EXP;
constexpr fb::BuiltinOperator kLeakyRelu = fb::BuiltinOperator_LEAKY_RELU;

// Quantization of one tensor. One scale and one zero point cover the whole tensor. Several
// describe one pair per slice along `axis`, which has no meaning otherwise. Leaving both lists
// empty marks the tensor as unquantized, and finish() then writes no quantization table for it,
// whatever `axis` holds.
struct Quant {
    std::vector<float> scale;
    std::vector<int64_t> zeroPoint;
    int axis = 0;
};

// Per-tensor quantization, real = scale * (stored - zeroPoint). With q8(0.5f, -1) a stored 3
// stands for 2.0. The element type is not set here; it comes from the type given to tensor().
inline Quant q8(float scale, int64_t zeroPoint) { return Quant{{scale}, {zeroPoint}, 0}; }

// Sparse layout of a constant: traversal order, block map and per level
// either a dense size or CSR segments and indices.
struct Sparsity {
    // One level of the traversal. A dense level uses only denseSize and a CSR level uses only the
    // two lists, so finish() reads one side or the other depending on `csr`.
    struct Level {
        bool csr = false;
        int denseSize = 0;
        // For parent position i, the stored entries are indices[segments[i]] up to but not
        // including indices[segments[i + 1]], so segments has one element more than there are
        // parent positions.
        std::vector<int32_t> segments, indices;
    };
    // blockMap stays empty when the constant has no block structure. traversalOrder lists the
    // dimensions in the order in which `levels` describes them.
    std::vector<int> traversalOrder, blockMap;
    std::vector<Level> levels;
};
inline Sparsity::Level denseLevel(int size) { return Sparsity::Level{false, size, {}, {}}; }
// Example for a dense shape {2, 4} with traversal order {0, 1}: levels denseLevel(2) and
// csrLevel({0, 2, 3}, {0, 3, 1}) with values {5, 6, 7} state the rows {5, 0, 0, 6} and {0, 7, 0,
// 0}. Row 0 owns entries 0 and 1, row 1 owns entry 2.
inline Sparsity::Level csrLevel(std::vector<int32_t> segments, std::vector<int32_t> indices) {
    return Sparsity::Level{true, 0, std::move(segments), std::move(indices)};
}

// Translates the C API's type numbers to the schema's, by name, because the two enums number their
// members differently.
inline fb::TensorType fileType(TfLiteType t) {
    switch (t) {
        case kTfLiteFloat32: return fb::TensorType_FLOAT32;
        case kTfLiteFloat16: return fb::TensorType_FLOAT16;
        case kTfLiteInt32: return fb::TensorType_INT32;
        case kTfLiteUInt8: return fb::TensorType_UINT8;
        case kTfLiteInt64: return fb::TensorType_INT64;
        case kTfLiteString: return fb::TensorType_STRING;
        case kTfLiteBool: return fb::TensorType_BOOL;
        case kTfLiteInt16: return fb::TensorType_INT16;
        case kTfLiteComplex64: return fb::TensorType_COMPLEX64;
        case kTfLiteInt8: return fb::TensorType_INT8;
        // Every type without a case above ends up here, not just kTfLiteFloat64, so a test that
        // needs another type has to add a case first or its tensor is written as FLOAT64.
        default: return fb::TensorType_FLOAT64;
    }
}

// Copies the elements in the host's byte order, so the result is the little-endian form the format
// wants only on a little-endian host. T must be trivially copyable, and std::vector<bool> does not
// work because it has no data(). An empty vector gives an empty string, which tensor() takes as no
// data.
template <typename T>
std::string bytesOf(const std::vector<T>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// Collects definitions in plain vectors and serialises them only in finish(). The int returned by
// tensor() and its wrappers is the tensor's position in the file, and is what op(), custom(),
// inputs() and outputs() expect. Operators are written in the order they were added, which is also
// their execution order in the format.
class ModelBuilder {
public:
    using Options = std::function<std::pair<fb::BuiltinOptions, flatbuffers::Offset<void>>(flatbuffers::FlatBufferBuilder&)>;

    // A tensor; `data` (raw little-endian bytes) makes it a constant.
    int tensor(TfLiteType type, std::vector<int> shape, Quant q = {}, std::string data = std::string(),
               std::string name = std::string()) {
        TensorDef s;
        s.type = fileType(type);
        s.shape = std::move(shape);
        s.quant = std::move(q);
        // The default name uses the size before the push, so it matches the returned index: the
        // first unnamed tensor is t0 and gets index 0.
        s.name = name.empty() ? "t" + std::to_string(tensors_.size()) : name;
        // Only non-empty data gets a buffer of its own. Otherwise s.buffer keeps its default 0,
        // the shared empty buffer. As buffers_ starts with one entry, the first constant gets
        // buffer 1.
        if (!data.empty()) {
            s.buffer = (uint32_t)buffers_.size();
            buffers_.push_back(std::move(data));
        }
        tensors_.push_back(std::move(s));
        return (int)tensors_.size() - 1;
    }

    // A sparse constant of the given dense shape holding `values` (the
    // stored elements in traversal order).
    template <typename T>
    int sparse(TfLiteType type, std::vector<int> denseShape, const std::vector<T>& values, Sparsity layout) {
        // The tensor is registered like an ordinary constant with the dense shape, though its
        // buffer holds only the stored elements. The layout is then attached through the index,
        // which is valid because tensor() has already pushed the entry.
        int t = tensor(type, std::move(denseShape), {}, bytesOf(values));
        tensors_[t].sparsity = std::move(layout);
        tensors_[t].sparse = true;
        return t;
    }

    // The number of values is not compared with the shape, so a test can state a constant whose
    // data is too short or too long. With no values the tensor has no data of its own and reads as
    // a non-constant.
    template <typename T>
    int constant(TfLiteType type, std::vector<int> shape, const std::vector<T>& values, Quant q = {}) {
        return tensor(type, std::move(shape), std::move(q), bytesOf(values));
    }
    // Without a shape the result is a vector: ints({1, 8}) has shape {2}. An empty shape therefore
    // cannot ask for rank 0 here; scalar() does that by calling constant() directly.
    int ints(const std::vector<int32_t>& values, std::vector<int> shape = {}) {
        if (shape.empty()) shape = {(int)values.size()};
        return constant(kTfLiteInt32, shape, values);
    }
    // A rank-0 INT32 constant.
    int scalar(int32_t v) { return constant(kTfLiteInt32, {}, std::vector<int32_t>{v}); }
    // The shape comes first here, unlike in ints(), and is required; an empty one means rank 0.
    int floats(std::vector<int> shape, const std::vector<float>& values) { return constant(kTfLiteFloat32, shape, values); }

    // `options` is a callback because its table must be built inside the FlatBufferBuilder, which
    // exists only during finish(). Leaving it null writes the operator with no options table.
    // Tensor indices are stored as given, even when they are out of range.
    void op(fb::BuiltinOperator code, std::vector<int> inputs, std::vector<int> outputs, Options options = nullptr) {
        ops_.push_back(OperatorDef{code, std::string(), std::move(inputs), std::move(outputs), std::move(options), {}});
    }
    // `options` here is an opaque byte blob for the custom kernel, not a schema table, so it is
    // kept directly and needs no callback. An empty blob leaves the field out of the file.
    void custom(const std::string& name, std::vector<int> inputs, std::vector<int> outputs, std::vector<uint8_t> options) {
        ops_.push_back(OperatorDef{kCustom, name, std::move(inputs), std::move(outputs), nullptr, std::move(options)});
    }
    // Replaces the whole list rather than appending, as outputs() does, so the last call before
    // finish() counts.
    void inputs(std::vector<int> v) { inputs_ = std::move(v); }
    void outputs(std::vector<int> v) { outputs_ = std::move(v); }
    void version(uint32_t v) { version_ = v; }

    // Serialises the definitions bottom-up. It leaves the members unchanged and uses a fresh
    // builder, so a test may call it, add more to the graph and call it again.
    std::string finish() {
        // FlatBuffers does not allow a string, vector or table to be started while another table
        // is open. Children are therefore created first and parents refer to them by offset. The
        // nested CreateVector and CreateString calls below obey this too, since arguments are
        // evaluated before the called function opens its table.
        flatbuffers::FlatBufferBuilder b;
        // Operator codes, one per distinct (code, custom name).
        std::vector<std::pair<fb::BuiltinOperator, std::string>> codes;
        // Parallel to ops_: opcodeIndex[i] is the position in `codes` for ops_[i]. The operators
        // CONV_2D, ADD, CONV_2D give two codes and the indices 0, 1, 0. Two custom operators with
        // different names get separate entries although both have the code CUSTOM.
        std::vector<uint32_t> opcodeIndex;
        for (const OperatorDef& o : ops_) {
            size_t k = 0;
            while (k < codes.size() && !(codes[k].first == o.code && codes[k].second == o.customName)) ++k;
            if (k == codes.size()) codes.emplace_back(o.code, o.customName);
            opcodeIndex.push_back((uint32_t)k);
        }
        std::vector<flatbuffers::Offset<fb::OperatorCode>> codeOffsets;
        for (auto& c : codes) {
            // A zero offset means the field is left out, so builtin operators carry no custom
            // name.
            auto name = c.second.empty() ? 0 : b.CreateString(c.second);
            // The code is written twice. The older field is 8 bits wide, so it is capped at the
            // placeholder 127, and the full code goes in the last argument. ADD (0) is stored as 0
            // and 0, GELU (150) as 127 and 150. Without the cap, 150 would wrap to a negative
            // number in int8_t. The 1 is the operator version, the same for every operator.
            codeOffsets.push_back(fb::CreateOperatorCode(b, (int8_t)std::min<int>(c.first, fb::BuiltinOperator_PLACEHOLDER_FOR_GREATER_OP_CODES), name, 1, c.first));
        }
        std::vector<flatbuffers::Offset<fb::Tensor>> tensorOffsets;
        for (const TensorDef& t : tensors_) {
            // The shape vector is written even when empty, so a rank-0 tensor has a shape field
            // with no elements.
            auto shape = b.CreateVector(t.shape);
            flatbuffers::Offset<fb::QuantizationParameters> q = 0;
            // Either list is enough to write the table, which lets a test state a scale without a
            // zero point or lists of different lengths. The zeros before the lists leave out min
            // and max.
            if (!t.quant.scale.empty() || !t.quant.zeroPoint.empty())
                q = fb::CreateQuantizationParameters(b, 0, 0, b.CreateVector(t.quant.scale),
                                                     b.CreateVector(t.quant.zeroPoint), fb::QuantizationDetails_NONE, 0,
                                                     t.quant.axis);
            flatbuffers::Offset<fb::SparsityParameters> sp = 0;
            if (t.sparse) {
                std::vector<flatbuffers::Offset<fb::DimensionMetadata>> dims;
                // Order matters: the levels are written as listed and a reader pairs them with
                // traversalOrder by position.
                for (const Sparsity::Level& l : t.sparsity.levels) {
                    if (!l.csr) {
                        dims.push_back(fb::CreateDimensionMetadata(b, fb::DimensionType_DENSE, l.denseSize));
                        continue;
                    }
                    // Union() drops the static type of the offset, so the tag passed next to it
                    // below must name the same table, Int32Vector. Changing the index width means
                    // changing both.
                    auto seg = fb::CreateInt32Vector(b, b.CreateVector(l.segments)).Union();
                    auto idx = fb::CreateInt32Vector(b, b.CreateVector(l.indices)).Union();
                    dims.push_back(fb::CreateDimensionMetadata(b, fb::DimensionType_SPARSE_CSR, 0,
                                                               fb::SparseIndexVector_Int32Vector, seg,
                                                               fb::SparseIndexVector_Int32Vector, idx));
                }
                sp = fb::CreateSparsityParameters(b, b.CreateVector(t.sparsity.traversalOrder),
                                                  b.CreateVector(t.sparsity.blockMap), b.CreateVector(dims));
            }
            // The `false` marks the tensor as not variable. A null q or sp leaves its field out,
            // which is how a dense or unquantized tensor is told apart in the file.
            tensorOffsets.push_back(fb::CreateTensor(b, shape, t.type, t.buffer, b.CreateString(t.name), q, false, sp));
        }
        std::vector<flatbuffers::Offset<fb::Operator>> opOffsets;
        for (size_t i = 0; i < ops_.size(); ++i) {
            const OperatorDef& o = ops_[i];
            std::pair<fb::BuiltinOptions, flatbuffers::Offset<void>> opt{fb::BuiltinOptions_NONE, 0};
            // The callback writes into the same builder and must finish its table before
            // returning. It runs before CreateOperator opens the operator's own table, as nesting
            // would trip the builder's assertions.
            if (o.options) opt = o.options(b);
            auto custom = o.customOptions.empty() ? 0 : b.CreateVector(o.customOptions);
            opOffsets.push_back(fb::CreateOperator(b, opcodeIndex[i], b.CreateVector(o.inputs), b.CreateVector(o.outputs),
                                                   opt.first, opt.second, custom));
        }
        // The model has exactly one subgraph. inputs_ and outputs_ are written as given, so they
        // are empty vectors if the test never set them.
        auto subgraph = fb::CreateSubGraph(b, b.CreateVector(tensorOffsets), b.CreateVector(inputs_),
                                           b.CreateVector(outputs_), b.CreateVector(opOffsets), b.CreateString("main"));
        std::vector<flatbuffers::Offset<fb::Buffer>> bufferOffsets;
        bufferOffsets.push_back(fb::CreateBuffer(b));  // buffer 0: no data
        // Starts at 1 because the empty buffer 0 was just added by hand. Positions must stay equal
        // to those in buffers_, since each tensor already holds its buffer number.
        for (size_t i = 1; i < buffers_.size(); ++i) {
            // CreateBufferDirect takes a pointer to a byte vector, hence the copy out of the
            // string. Zero bytes survive because the iterators cover the string's full size.
            std::vector<uint8_t> bytes(buffers_[i].begin(), buffers_[i].end());
            bufferOffsets.push_back(fb::CreateBufferDirect(b, &bytes));
        }
        std::vector<flatbuffers::Offset<fb::SubGraph>> subgraphs{subgraph};
        auto model = fb::CreateModel(b, version_, b.CreateVector(codeOffsets), b.CreateVector(subgraphs),
                                     b.CreateString("test"), b.CreateVector(bufferOffsets));
        // Must come last: it writes the root offset, and the builder's pointer and size may be
        // read only once the buffer is finished.
        fb::FinishModelBuffer(b, model);
        // The length is passed explicitly because the model contains zero bytes. The copy is
        // needed as the builder frees its memory on return.
        return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
    }

private:
    struct TensorDef {
        fb::TensorType type = fb::TensorType_FLOAT32;
        std::vector<int> shape;
        Quant quant;
        std::string name;
        // Index into buffers_; 0 means no data, so the tensor is not a constant.
        uint32_t buffer = 0;
        bool sparse = false;
        Sparsity sparsity;
    };
    struct OperatorDef {
        fb::BuiltinOperator code;
        // Empty for builtin operators. It is part of the key by which finish() merges operator
        // codes.
        std::string customName;
        std::vector<int> inputs, outputs;
        Options options;
        std::vector<uint8_t> customOptions;
    };
    std::vector<TensorDef> tensors_;
    std::vector<OperatorDef> ops_;
    // Starts with one empty entry so that real data begins at index 1 and index 0 stays free to
    // mean no data.
    std::vector<std::string> buffers_{std::string()};
    std::vector<int> inputs_, outputs_;
    // Schema version written to the model; 3 is the TFLite format's current one. version() lets a
    // test state another.
    uint32_t version_ = 3;
};

// Option tables, for ModelBuilder::op.
inline ModelBuilder::Options convOptions(int padding, int stride, int act = 0, int dilation = 1) {
    // Captures by value, because the callback runs in finish(), long after this function's
    // parameters are gone. The same holds for the helpers below. `padding` and `act` are raw
    // schema values: padding 0 is SAME and 1 is VALID; act 0 is none, 1 is RELU and 3 is RELU6.
    // One stride and one dilation serve both width and height.
    return [=](flatbuffers::FlatBufferBuilder& b) {
        return std::make_pair(fb::BuiltinOptions_Conv2DOptions,
                              fb::CreateConv2DOptions(b, (int8_t)padding, stride, stride, (int8_t)act, dilation, dilation).Union());
    };
}
// `multiplier` is the number of output channels per input channel: 8 input channels with
// multiplier 2 give 16.
inline ModelBuilder::Options depthwiseOptions(int padding, int stride, int multiplier, int act = 0, int dilation = 1) {
    return [=](flatbuffers::FlatBufferBuilder& b) {
        return std::make_pair(fb::BuiltinOptions_DepthwiseConv2DOptions,
                              fb::CreateDepthwiseConv2DOptions(b, (int8_t)padding, stride, stride, multiplier,
                                                               (int8_t)act, dilation, dilation).Union());
    };
}
inline ModelBuilder::Options poolOptions(int padding, int stride, int filterH, int filterW, int act = 0) {
    return [=](flatbuffers::FlatBufferBuilder& b) {
        // The schema stores width before height, so the filter arguments are swapped relative to
        // this function's parameters. For a filter 2 high and 3 wide, call it with filterH = 2 and
        // filterW = 3.
        return std::make_pair(fb::BuiltinOptions_Pool2DOptions,
                              fb::CreatePool2DOptions(b, (int8_t)padding, stride, stride, filterW, filterH, (int8_t)act).Union());
    };
}
// The tag is specific to ADD. SUB, MUL and DIV have option tables of their own in the schema, even
// though they also carry an activation.
inline ModelBuilder::Options addOptions(int act = 0) {
    return [=](flatbuffers::FlatBufferBuilder& b) {
        return std::make_pair(fb::BuiltinOptions_AddOptions, fb::CreateAddOptions(b, (int8_t)act).Union());
    };
}
inline ModelBuilder::Options concatOptions(int axis, int act = 0) {
    return [=](flatbuffers::FlatBufferBuilder& b) {
        return std::make_pair(fb::BuiltinOptions_ConcatenationOptions,
                              fb::CreateConcatenationOptions(b, axis, (int8_t)act).Union());
    };
}
inline ModelBuilder::Options softmaxOptions(float beta) {
    return [=](flatbuffers::FlatBufferBuilder& b) {
        return std::make_pair(fb::BuiltinOptions_SoftmaxOptions, fb::CreateSoftmaxOptions(b, beta).Union());
    };
}
// The 0 selects the default weights format. keepDims asks for the input's leading dimensions to be
// kept instead of flattened into one batch dimension.
inline ModelBuilder::Options fullyConnectedOptions(int act = 0, bool keepDims = false) {
    return [=](flatbuffers::FlatBufferBuilder& b) {
        return std::make_pair(fb::BuiltinOptions_FullyConnectedOptions,
                              fb::CreateFullyConnectedOptions(b, (int8_t)act, 0, keepDims).Union());
    };
}
inline ModelBuilder::Options resizeBilinearOptions(bool alignCorners, bool halfPixel) {
    return [=](flatbuffers::FlatBufferBuilder& b) {
        return std::make_pair(fb::BuiltinOptions_ResizeBilinearOptions,
                              fb::CreateResizeBilinearOptions(b, alignCorners, halfPixel).Union());
    };
}
// Bit i of each mask refers to axis i. beginMask 1 ignores the begin value of axis 0, and
// shrinkMask 2 removes axis 1 from the result. The two zeros are the ellipsis and new-axis masks,
// which cannot be set through this helper.
inline ModelBuilder::Options stridedSliceOptions(int beginMask, int endMask, int shrinkMask) {
    return [=](flatbuffers::FlatBufferBuilder& b) {
        return std::make_pair(fb::BuiltinOptions_StridedSliceOptions,
                              fb::CreateStridedSliceOptions(b, beginMask, endMask, 0, 0, shrinkMask).Union());
    };
}
// The vector is copied into the callback and turned into a FlatBuffers vector only in finish(). An
// empty list asks for every dimension of size 1 to be removed.
inline ModelBuilder::Options squeezeOptions(std::vector<int> dims) {
    return [=](flatbuffers::FlatBufferBuilder& b) {
        return std::make_pair(fb::BuiltinOptions_SqueezeOptions, fb::CreateSqueezeOptions(b, b.CreateVector(dims)).Union());
    };
}
// Holds only the keepDims flag; the axes to reduce are an input tensor of the operator, typically
// made with ints().
inline ModelBuilder::Options reducerOptions(bool keepDims) {
    return [=](flatbuffers::FlatBufferBuilder& b) {
        return std::make_pair(fb::BuiltinOptions_ReducerOptions, fb::CreateReducerOptions(b, keepDims).Union());
    };
}
// `count` should equal the number of inputs given to op(); it is stored separately and the two are
// not compared.
inline ModelBuilder::Options packOptions(int count, int axis) {
    return [=](flatbuffers::FlatBufferBuilder& b) {
        return std::make_pair(fb::BuiltinOptions_PackOptions, fb::CreatePackOptions(b, count, axis).Union());
    };
}
// Goes through fileType(), so outType is a C API type and follows the same fallback for types not
// listed there.
inline ModelBuilder::Options shapeOptions(TfLiteType outType) {
    return [=](flatbuffers::FlatBufferBuilder& b) {
        return std::make_pair(fb::BuiltinOptions_ShapeOptions, fb::CreateShapeOptions(b, fileType(outType)).Union());
    };
}
inline ModelBuilder::Options transposeConvOptions(int padding, int stride, int act = 0) {
    return [=](flatbuffers::FlatBufferBuilder& b) {
        return std::make_pair(fb::BuiltinOptions_TransposeConvOptions,
                              fb::CreateTransposeConvOptions(b, (int8_t)padding, stride, stride, (int8_t)act).Union());
    };
}
inline ModelBuilder::Options batchMatMulOptions(bool adjX, bool adjY) {
    return [=](flatbuffers::FlatBufferBuilder& b) {
        return std::make_pair(fb::BuiltinOptions_BatchMatMulOptions, fb::CreateBatchMatMulOptions(b, adjX, adjY).Union());
    };
}
inline ModelBuilder::Options geluOptions(bool approximate) {
    return [=](flatbuffers::FlatBufferBuilder& b) {
        return std::make_pair(fb::BuiltinOptions_GeluOptions, fb::CreateGeluOptions(b, approximate).Union());
    };
}
// Holds only the number of parts. For SPLIT the axis is an input tensor, which scalar() can
// supply.
inline ModelBuilder::Options splitOptions(int parts) {
    return [=](flatbuffers::FlatBufferBuilder& b) {
        return std::make_pair(fb::BuiltinOptions_SplitOptions, fb::CreateSplitOptions(b, parts).Union());
    };
}

}  // namespace vtlite_test
