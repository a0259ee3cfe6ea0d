// Runner of the models OpenCV's DNN module runs (Caffe bundles): a network
// per set of input sizes (the last four are kept) or one network for every
// size, each inference in the session's own task arena.
#include <opencv2/core.hpp>

#include <cstring>
#include <exception>
#include <list>

#include "Model.h"
#include "RuntimeLog.h"
#include "SessionThreads.h"
#include "TensorAccess.h"

namespace MNN {
namespace rt {

namespace {

int cvDepthOf(ElementType t) {
    if (t == uint8Type()) return CV_8U;
    if (t == int32Type()) return CV_32S;
    return CV_32F;
}

// Dimensions of an output as the model declares its rank: the importer may
// drop or add unit dimensions (a 2-D [N, 14] output can come back with an
// extra axis and vice versa). Declared fixed dimensions must fit the count.
std::vector<int> outputDims(const cv::Mat& m, const TensorDesc& desc) {
    std::vector<int> d(m.size.p, m.size.p + m.dims);
    if (desc.dims.empty() || desc.dims.size() == d.size()) return d;
    size_t total = m.total(), fixed = 1;
    int open = 0;
    for (int x : desc.dims) {
        if (x > 0)
            fixed *= (size_t)x;
        else
            ++open;
    }
    std::vector<int> r = desc.dims;
    if (open == 0 && fixed == total) return r;
    // With one open dimension the count decides it: 28 values against a declared [-1, 14] give
    // fixed = 14 and 28 / 14 = 2, so [2, 14]. Two or more open dimensions cannot be told apart,
    // and the Mat's own dimensions are returned.
    if (open == 1 && fixed > 0 && total % fixed == 0) {
        for (int& x : r)
            if (x <= 0) x = (int)(total / fixed);
        return r;
    }
    return d;
}

// A continuous single-channel Mat of a supported element type.
bool normaliseOutput(const cv::Mat& in, cv::Mat& out, ElementType& type) {
    switch (in.depth()) {
        case CV_32F: type = floatType(); out = in; break;
        case CV_8U: type = uint8Type(); out = in; break;
        case CV_32S: type = int32Type(); out = in; break;
        default: type = floatType(); in.convertTo(out, CV_32F); break;
    }
    // run() copies the result with a single memcpy, so rows with gaps between them are packed
    // first. A Mat that is already continuous keeps sharing the network's buffer.
    if (!out.isContinuous()) out = out.clone();
    return out.channels() == 1 || out.dims <= 2;
}

// prepare() picks or builds the network for a set of input sizes and leaves it in `current_`;
// run() then feeds that one. The runner holds the model by reference, so the model must outlive
// it.
class NetRunner : public Runner {
public:
    NetRunner(const NetModel& model, int threads) : model_(model), arena_(threads) {}

    bool prepare(const std::vector<std::vector<int>>& dims, std::vector<std::vector<int>>& outDims,
                 std::vector<ElementType>& outTypes, std::string* error) override {
        Prepared* p = nullptr;
        for (auto& e : prepared_)
            if (e.inputDims == dims) p = &e;
        try {
            if (!p) {
                Prepared e;
                e.inputDims = dims;
                // Copies of a cv::dnn::Net are handles to one network, so the entries of a
                // size-independent model share its layers and weights and differ in their recorded
                // shapes. If building fails, `shared_` stays empty and the next prepare() tries
                // again.
                if (model_.sizeIndependent()) {
                    if (shared_.empty()) shared_ = model_.makeNet(dims);
                    e.net = shared_;
                } else {
                    e.net = model_.makeNet(dims);
                }
                if (e.net.empty()) {
                    *error = "the network could not be built";
                    return false;
                }
                // One inference on zeros gives the output shapes.
                std::vector<cv::Mat> outs;
                // Output shapes are learned by running, so a new set of sizes costs a full
                // inference here, while sizes already in the list skip it.
                if (!forward(e.net, &dims, nullptr, outs)) {
                    *error = "the network gave a wrong number of outputs";
                    return false;
                }
                for (size_t i = 0; i < outs.size(); ++i) {
                    cv::Mat m;
                    ElementType type;
                    normaliseOutput(outs[i], m, type);
                    e.outputDims.push_back(outputDims(m, model_.outputs()[i]));
                    e.outputTypes.push_back(type);
                }
                prepared_.push_back(std::move(e));
                p = &prepared_.back();
            }
        } catch (const std::exception& ex) {
            *error = ex.what();
            // Failures return before `current_` is touched, so the sizes prepared earlier can
            // still be run.
            return false;
        } catch (...) {
            *error = "unknown exception";
            return false;
        }
        p->lastUse = ++clock_;
        current_ = p;
        // Eviction happens after the insertion: a fifth set of sizes makes the list five long, and
        // the entry with the smallest `lastUse` goes. The current entry is passed over. Erasing
        // from a std::list leaves pointers to the other elements valid, which `current_` relies
        // on.
        while (prepared_.size() > kMaxPrepared) {
            auto oldest = prepared_.end();
            for (auto it = prepared_.begin(); it != prepared_.end(); ++it)
                if (&*it != current_ && (oldest == prepared_.end() || it->lastUse < oldest->lastUse)) oldest = it;
            if (oldest == prepared_.end()) break;
            prepared_.erase(oldest);
        }
        outDims = p->outputDims;
        outTypes = p->outputTypes;
        return true;
    }

    ErrorCode run(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (!current_) return NO_EXECUTION;
        try {
            std::vector<cv::Mat> outs;
            if (!forward(current_->net, nullptr, &inputs, outs)) return NO_EXECUTION;
            const auto& descs = model_.outputs();
            for (size_t i = 0; i < outs.size() && i < outputs.size(); ++i) {
                cv::Mat m;
                ElementType type;
                if (!normaliseOutput(outs[i], m, type)) return NO_EXECUTION;
                std::vector<int> dims = outputDims(m, descs[i]);
                Tensor& t = *outputs[i];
                // The shape may differ from the one prepare() reported when the output's size
                // depends on the input's values. The tensor then takes the new shape before the
                // copy.
                if (t.shape() != dims || t.getType() != type || !t.host<uint8_t>()) {
                    if (!TensorAccess::reshape(t, dims, type)) return OUT_OF_MEMORY;
                }
                size_t bytes = m.total() * m.elemSize();
                // The byte counts must agree exactly, because the memcpy below is bounded by the
                // Mat's size and not by the tensor's.
                if (bytes != t.size()) return NO_EXECUTION;
                std::memcpy(t.host<uint8_t>(), m.data, bytes);
            }
        } catch (const std::exception& e) {
            logError("runSession failed: %s", e.what());
            return NO_EXECUTION;
        } catch (...) {
            logError("runSession failed");
            return NO_EXECUTION;
        }
        return NO_ERROR;
    }

private:
    struct Prepared {
        std::vector<std::vector<int>> inputDims;
        cv::dnn::Net net;
        std::vector<std::vector<int>> outputDims;
        std::vector<ElementType> outputTypes;
        uint64_t lastUse = 0;
    };
    static constexpr size_t kMaxPrepared = 4;

    // Feeds the inputs (the session tensors, or zeros of `dryDims`) and runs
    // the network once in this session's arena.
    bool forward(cv::dnn::Net& net, const std::vector<std::vector<int>>* dryDims, const std::vector<Tensor*>* inputs,
                 std::vector<cv::Mat>& outs) {
        // The scope covers feeding as well as inference, for dry runs and real ones alike.
        ThreadScope scope(arena_);
        const auto& ins = model_.inputs();
        for (size_t i = 0; i < ins.size(); ++i) {
            const int depth = cvDepthOf(ins[i].type);
            if (dryDims) {
                const std::vector<int>& d = (*dryDims)[i];
                cv::Mat zero((int)d.size(), d.data(), depth, cv::Scalar(0));
                net.setInput(zero, ins[i].netName);
            } else {
                const Tensor& t = *(*inputs)[i];
                std::vector<int> d = t.shape();
                if (!t.host<uint8_t>() || d.empty()) return false;
                // This Mat is a header over the tensor's memory and owns nothing, so the tensor
                // must keep its buffer for the whole call.
                cv::Mat view((int)d.size(), d.data(), cvDepthOf(t.getType()), t.host<uint8_t>());
                net.setInput(view, ins[i].netName);
            }
        }
        // Outputs are requested by name in the model's order, which lets prepare() and run() match
        // outs[i] with model_.outputs()[i].
        std::vector<std::string> names;
        for (const auto& s : model_.outputs()) names.push_back(s.netName);
        net.forward(outs, names);
        return outs.size() == names.size();
    }

    const NetModel& model_;
    ThreadArena arena_;
    std::list<Prepared> prepared_;
    // Points into `prepared_`, or is null until a prepare() has succeeded; run() refuses to work
    // while it is null.
    Prepared* current_ = nullptr;
    uint64_t clock_ = 0;
    cv::dnn::Net shared_;
};

}  // namespace

// The runner keeps a reference to this model, so it must be destroyed before the model is.
std::unique_ptr<Runner> NetModel::makeRunner(int threads) const { return std::make_unique<NetRunner>(*this, threads); }

}  // namespace rt
}  // namespace MNN
