// BATCH_MATMUL (float): A [..., M, K] times B [..., K, N] with the batch
// dimensions broadcast; "adj_x" / "adj_y" take A or B transposed in their
// last two dimensions. A constant B without batch runs as one XNNPACK fully
// connected operator over all rows of A; everything else in own loops.
#include "util.h"

namespace vtgraph {

namespace {

// Multiplies float matrices over broadcast batch dimensions. The prepare step derives M, K, N and
// the batch shapes, setup decides whether an XNNPACK operator can do the work, and eval either
// runs that operator or falls back to threaded loops. The flag xnn_ carries this decision from
// setup to eval, so setup has to come after prepare and before eval. The operator is kept between
// setups while the weights and sizes it was made from stay the same.
class BatchMatMulKernel : public Kernel {
public:
    bool prepare(Ctx& c) override {
        if (!c.checkIO(2, 2, 1)) return false;
        const Tensor& a = c.in(0);
        const Tensor& b = c.in(1);
        Tensor& out = c.out(0);
        if (a.type != kFloat32 || b.type != kFloat32) return c.fail("only float32 inputs are supported");
        if (!c.checkType(out, kFloat32, "output")) return false;
        if (a.rank() < 2 || b.rank() < 2) return c.fail("inputs must have rank 2 or more");
        adjX_ = c.attrs().i("adj_x") != 0;
        adjY_ = c.attrs().i("adj_y") != 0;
        const int ra = a.rank(), rb = b.rank();
        // M and K are the sizes after any transpose: A stored as [5,3] with adj_x gives M = 3 and
        // K = 5.
        m_ = adjX_ ? a.shape[ra - 1] : a.shape[ra - 2];
        k_ = adjX_ ? a.shape[ra - 2] : a.shape[ra - 1];
        const int kb = adjY_ ? b.shape[rb - 1] : b.shape[rb - 2];
        n_ = adjY_ ? b.shape[rb - 2] : b.shape[rb - 1];
        if (kb != k_) return c.fail("inner dimensions %d and %d differ", k_, kb);
        Shape ba(a.shape.begin(), a.shape.end() - 2), bb(b.shape.begin(), b.shape.end() - 2), bo;
        if (!broadcastShapes(ba, bb, &bo))
            return c.fail("batch shapes %s and %s do not broadcast", shapeText(ba).c_str(), shapeText(bb).c_str());
        Shape os = bo;
        os.push_back(m_);
        os.push_back(n_);
        if ((int)os.size() > kMaxRank) return c.fail("output rank is above %d", kMaxRank);
        batchA_ = ba;
        batchB_ = bb;
        batchO_ = bo;
        // Batch dimensions that are all 1 still leave a single matrix, so B of shape [1,1,K,N] can
        // use the operator too.
        bBatched_ = flatSize(bb) != 1;
        return c.setShape(out, os);
    }

    bool setup(Ctx& c) override {
        xnn_ = false;
        const Tensor& b = c.in(1);
        // An operator is tied to the weights and layout it was created with, so a change in any of
        // these forces a new one.
        if (op_ && (madeB_ != b.data<void>() || madeK_ != k_ || madeN_ != n_ || madeAdj_ != adjY_)) op_.reset();
        // Returning true with xnn_ still false selects the loops. A transposed A is excluded
        // because the operator needs the K inputs of a row next to each other.
        if (!c.useXnn() || !b.isConst || bBatched_ || adjX_ || k_ < 1 || n_ < 1) return true;
        if (!op_) {
            // XNNPACK expects weights as [outputs, inputs], here [N, K]. B is stored as [K, N]
            // unless adj_y is set, so only the plain case needs the flag.
            const uint32_t flags = adjY_ ? 0 : XNN_FLAG_TRANSPOSE_WEIGHTS;
            if (xnn_create_fully_connected_nc_f32(k_, n_, k_, n_, b.data<float>(), nullptr,
                                                  -std::numeric_limits<float>::infinity(),
                                                  std::numeric_limits<float>::infinity(), flags, &op_.op) != xnn_status_success)
                op_.reset();
            madeB_ = b.data<void>();
            madeK_ = k_;
            madeN_ = n_;
            madeAdj_ = adjY_;
        }
        if (!op_) return true;
        // Batch dimensions of A fold into rows: A of shape [2,3,4] with K = 4 gives 24 / 4 = 6
        // rows.
        const size_t rows = c.in(0).count() / (size_t)k_;
        if (xnn_setup_fully_connected_nc_f32(op_.op, rows, c.in(0).data<float>(), c.out(0).data<float>(), c.pool()) ==
            xnn_status_success)
            xnn_ = true;
        else
            op_.reset();
        return true;
    }

    bool eval(Ctx& c) override {
        if (xnn_) return op_.run(c);
        const float* a = c.in(0).data<float>();
        const float* b = c.in(1).data<float>();
        float* o = c.out(0).data<float>();
        const size_t M = (size_t)m_, K = (size_t)k_, N = (size_t)n_;
        // Matrix index of each batch entry in A and B.
        const Broadcast bc = makeBroadcast(batchA_, batchB_, batchO_);
        std::vector<size_t> ia, ib;
        // The first callback argument is dropped, so a list position stands for the output batch,
        // which relies on visits coming in output order.
        forEachBroadcast(bc, [&](size_t, size_t x, size_t y) {
            ia.push_back(x);
            ib.push_back(y);
        });
        if (c.out(0).count() == 0) return true;
        const size_t batches = ia.size();
        // The unit of work is one output row, so even a single large matrix is split across
        // threads. With M = 3, r = 7 is row 1 of batch 2.
        parallelFor(c.pool(), batches * M, 1, [&](size_t s, size_t e) {
            std::vector<float> acc(N);
            for (size_t r = s; r < e; ++r) {
                const size_t bi = r / M, i = r % M;
                const float* pa = a + ia[bi] * M * K;
                const float* pb = b + ib[bi] * K * N;
                std::fill(acc.begin(), acc.end(), 0.0f);
                // Summing whole rows of B scaled by one A value reads B in memory order when adj_y
                // is off. With K = 0 the row stays all zero.
                for (size_t k = 0; k < K; ++k) {
                    const float av = adjX_ ? pa[k * M + i] : pa[i * K + k];
                    if (adjY_) {
                        for (size_t j = 0; j < N; ++j) acc[j] += av * pb[j * K + k];
                    } else {
                        const float* row = pb + k * N;
                        for (size_t j = 0; j < N; ++j) acc[j] += av * row[j];
                    }
                }
                std::copy(acc.begin(), acc.end(), o + r * N);
            }
        });
        return true;
    }

private:
    bool adjX_ = false, adjY_ = false, bBatched_ = false, xnn_ = false;
    int m_ = 0, k_ = 0, n_ = 0;
    Shape batchA_, batchB_, batchO_;
    // Kept only to compare with the current weight pointer; it is never read through or freed
    // here.
    const void* madeB_ = nullptr;
    int madeK_ = 0, madeN_ = 0;
    bool madeAdj_ = false;
    XnnOp op_;
};

}  // namespace

std::unique_ptr<Kernel> makeBatchMatMul() { return std::make_unique<BatchMatMulKernel>(); }

}  // namespace vtgraph
