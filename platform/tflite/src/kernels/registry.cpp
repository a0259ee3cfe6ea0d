// Operator code to kernel.
#include "util.h"

namespace vtlite {

// Returns a new kernel that the caller owns. Factories shared by several operators receive the
// code so that they can tell the operators apart; the others serve a single operator and take no
// argument.
std::unique_ptr<Kernel> makeBuiltinKernel(int code) {
    switch (code) {
        case kOpConv2D: return makeConv2D();
        case kOpDepthwiseConv2D: return makeDepthwiseConv2D();
        case kOpFullyConnected: return makeFullyConnected();
        case kOpAveragePool2D: return makeAveragePool();
        case kOpMaxPool2D: return makeMaxPool();
        case kOpAdd:
        case kOpSub:
        case kOpMul:
        case kOpDiv:
        case kOpMaximum:
        case kOpMinimum:
        case kOpSquaredDifference: return makeBinary(code);
        case kOpRelu:
        case kOpRelu6:
        case kOpReluN1To1:
        case kOpLogistic:
        case kOpTanh:
        case kOpLeakyRelu:
        case kOpHardSwish:
        case kOpExp: return makeUnary(code);
        case kOpSoftmax: return makeSoftmax();
        case kOpPrelu: return makePrelu();
        // This group has to match the switch in makeShapeOp: a code listed only here would still
        // give null, and one listed only there would not be reached from here.
        case kOpReshape:
        case kOpSqueeze:
        case kOpExpandDims:
        case kOpShape:
        case kOpConcatenation:
        case kOpPack:
        case kOpSplit:
        case kOpUnpack:
        case kOpTranspose:
        case kOpSlice:
        case kOpStridedSlice:
        case kOpPad:
        case kOpPadV2:
        case kOpSpaceToBatchND:
        case kOpBatchToSpaceND:
        case kOpDepthToSpace:
        case kOpSpaceToDepth:
        case kOpGather: return makeShapeOp(code);
        case kOpMean:
        case kOpSum:
        case kOpReduceMax: return makeReduce(code);
        case kOpArgMax:
        case kOpArgMin: return makeArgMinMax(code);
        case kOpResizeBilinear:
        case kOpResizeNearestNeighbor: return makeResize(code);
        case kOpQuantize: return makeQuantize();
        case kOpDequantize: return makeDequantize();
    }
    // An unlisted code yields null, so callers must test the pointer before using it.
    return nullptr;
}

std::unique_ptr<Kernel> makeCustomKernel(const std::string& name) {
    // Custom operators are matched by exact, case-sensitive name; any other string gives null.
    if (name == "TFLite_Detection_PostProcess") return makeDetectionPostProcess();
    return nullptr;
}

}  // namespace vtlite
