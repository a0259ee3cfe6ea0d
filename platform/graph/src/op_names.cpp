// Names of the executor's operators, for messages.
#include "vtgraph/executor.h"

namespace vtgraph {

// Gives the table entry at the operator's numeric value, or "UNKNOWN" for a value outside 0 to
// kCount - 1, so an out-of-range cast still yields printable text. The result points to static
// storage and must not be freed.
const char* opName(Op op) {
    static const char* const kNames[] = {
        "CONV_2D", "DEPTHWISE_CONV_2D", "TRANSPOSE_CONV", "FULLY_CONNECTED", "BATCH_MATMUL", "AVERAGE_POOL_2D",
        "MAX_POOL_2D", "ADD", "SUB", "MUL", "DIV", "POW", "MAXIMUM", "MINIMUM", "SQUARED_DIFFERENCE", "RELU", "RELU6",
        "RELU_N1_TO_1", "CLAMP", "LOGISTIC", "TANH", "LEAKY_RELU", "HARD_SWISH", "HARD_SIGMOID", "SILU", "EXP", "LOG", "SQRT",
        "RSQRT", "FLOOR", "ERF", "GELU", "NEG", "ABS", "CAST", "SOFTMAX", "LOG_SOFTMAX", "PRELU", "RESHAPE",
        "SQUEEZE", "EXPAND_DIMS", "SHAPE", "CONCATENATION", "PACK", "SPLIT", "UNPACK", "TRANSPOSE", "SLICE",
        "STRIDED_SLICE", "PAD", "PADV2", "SPACE_TO_BATCH_ND", "BATCH_TO_SPACE_ND", "DEPTH_TO_SPACE",
        "SPACE_TO_DEPTH", "GATHER", "TILE", "FILL", "BROADCAST_TO", "MEAN", "SUM", "REDUCE_MAX", "ARG_MAX", "ARG_MIN", "RESIZE_BILINEAR",
        "RESIZE_NEAREST_NEIGHBOR", "QUANTIZE", "DEQUANTIZE", "DENSIFY", "DETECTION_POSTPROCESS", "LSTM",
    };
    // Guards the count only: two names swapped in the table still compile, so entries must follow
    // the order of the enumerators in Op.
    static_assert(sizeof kNames / sizeof kNames[0] == (size_t)Op::kCount, "one name per operator");
    const int i = (int)op;
    return i >= 0 && i < (int)Op::kCount ? kNames[i] : "UNKNOWN";
}

}  // namespace vtgraph
