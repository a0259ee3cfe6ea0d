// Operator to kernel.
#include "util.h"

namespace vtgraph {

std::unique_ptr<Kernel> makeKernel(Op op) {
    switch (op) {
        case Op::kConv2D: return makeConv2D();
        case Op::kDepthwiseConv2D: return makeDepthwiseConv2D();
        case Op::kTransposeConv2D: return makeTransposeConv2D();
        case Op::kFullyConnected: return makeFullyConnected();
        case Op::kBatchMatMul: return makeBatchMatMul();
        case Op::kAveragePool2D:
        case Op::kMaxPool2D: return makePool(op);
        case Op::kAdd:
        case Op::kSub:
        case Op::kMul:
        case Op::kDiv:
        case Op::kPow:
        case Op::kMaximum:
        case Op::kMinimum:
        case Op::kSquaredDifference: return makeBinary(op);
        case Op::kRelu:
        case Op::kRelu6:
        case Op::kReluN1To1:
        case Op::kClamp:
        case Op::kLogistic:
        case Op::kTanh:
        case Op::kLeakyRelu:
        case Op::kHardSwish:
        case Op::kHardSigmoid:
        case Op::kSilu:
        case Op::kExp:
        case Op::kLog:
        case Op::kSqrt:
        case Op::kRsqrt:
        case Op::kFloor:
        case Op::kErf:
        case Op::kGelu:
        case Op::kNeg:
        case Op::kAbs: return makeUnary(op);
        case Op::kCast: return makeCast();
        case Op::kSoftmax:
        case Op::kLogSoftmax: return makeSoftmax(op);
        case Op::kPrelu: return makePrelu();
        case Op::kReshape:
        case Op::kSqueeze:
        case Op::kExpandDims: return makeReshape(op);
        case Op::kShape: return makeShape();
        case Op::kConcatenation:
        case Op::kPack: return makeConcat(op);
        case Op::kSplit:
        case Op::kUnpack: return makeSplit(op);
        case Op::kTranspose: return makeTranspose();
        case Op::kSlice:
        case Op::kStridedSlice: return makeSlice(op);
        case Op::kPad:
        case Op::kPadV2: return makePad(op);
        case Op::kSpaceToBatchND:
        case Op::kBatchToSpaceND: return makeSpaceBatch(op);
        case Op::kDepthToSpace:
        case Op::kSpaceToDepth: return makeDepthSpace(op);
        case Op::kGather: return makeGather();
        case Op::kTile: return makeTile();
        case Op::kFill: return makeFill();
        case Op::kBroadcastTo: return makeBroadcastTo();
        case Op::kMean:
        case Op::kSum:
        case Op::kReduceMax: return makeReduce(op);
        case Op::kArgMax:
        case Op::kArgMin: return makeArgMinMax(op);
        case Op::kResizeBilinear:
        case Op::kResizeNearestNeighbor: return makeResize(op);
        case Op::kQuantize: return makeQuantize();
        case Op::kDequantize: return makeDequantize();
        case Op::kDensify: return makeDensify();
        case Op::kDetectionPostProcess: return makeDetectionPostProcess();
        case Op::kLstm: return makeLstm();
        case Op::kCount: break;
    }
    return nullptr;
}

}  // namespace vtgraph
