// Builds an interpreter from model bytes with a chosen backend and thread
// count, collecting the runtime's error messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "interpreter.h"
#include "tflite_model_builder.h"

namespace vtlite_test {

struct Backend {
    bool xnnpack;
    int threads;
};

// {false, 3} becomes Plain3. The suffix must be alphanumeric and differ for each entry of
// allBackends().
inline std::string backendName(const testing::TestParamInfo<Backend>& info) {
    return std::string(info.param.xnnpack ? "Xnnpack" : "Plain") + std::to_string(info.param.threads);
}

// Built on the first call, so the list is ready for a suite instantiation whatever the order of
// static initialisation.
inline const std::vector<Backend>& allBackends() {
    static const std::vector<Backend> b{{true, 1}, {false, 1}, {true, 3}, {false, 3}};
    return b;
}

// reporter() hands out this object's address, so it must outlive whatever may still report and
// must not move meanwhile.
class Errors {
public:
    static void sink(void* user, const char* format, va_list args) {
        char buf[1024];
        // Text beyond 1023 characters is cut off. Each call adds one entry, which is what lets
        // tests count messages.
        std::vsnprintf(buf, sizeof buf, format, args);
        static_cast<Errors*>(user)->lines.emplace_back(buf);
    }
    vtlite::Reporter reporter() { return vtlite::Reporter(&Errors::sink, this); }
    std::string all() const {
        std::string r;
        for (auto& l : lines) r += l + "\n";
        return r;
    }
    std::vector<std::string> lines;
};

// A model built, prepared and allocated; the model bytes live here too.
struct Loaded {
    // bytes and errors are declared before the interpreter and so destroyed after it; it was
    // created from a pointer into the one and reports into the other.
    std::string bytes;
    Errors errors;
    std::unique_ptr<vtlite::Interpreter> it;

    bool load(const std::string& model, Backend b = {true, 1}) {
        bytes = model;
        vtlite::Options o;
        o.threads = b.threads;
        o.useXnnpack = b.xnnpack;
        o.reporter = errors.reporter();
        it = vtlite::Interpreter::create(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), o);
        // False has two meanings: creation failed and it is null, or allocation failed and it is
        // set.
        return it && it->allocateTensors();
    }
    // i is a position in the model's input list, not a tensor index, and is not range-checked.
    vtlite::Tensor& input(int i) { return it->tensors[it->inputs[i]]; }
    vtlite::Tensor& output(int i) { return it->tensors[it->outputs[i]]; }
    template <typename T>
    void set(int i, const std::vector<T>& v) {
        vtlite::Tensor& t = input(i);
        // A mismatch leaves set() only; the calling test is marked as failed but carries on.
        ASSERT_EQ(t.bytes, v.size() * sizeof(T));
        std::memcpy(t.data<void>(), v.data(), t.bytes);
    }
    template <typename T>
    std::vector<T> get(int i) {
        vtlite::Tensor& t = output(i);
        const T* p = t.data<T>();
        return std::vector<T>(p, p + t.bytes / sizeof(T));
    }
    bool invoke() { return it->invoke(); }
};

inline std::vector<float> near(const std::vector<float>& v) { return v; }

// Each argument is evaluated once, so l.get<float>(0) copies the output once. A size mismatch
// returns from the enclosing function, which must therefore return void.
#define EXPECT_FLOATS_NEAR(expected, actual, tol)                                   \
    do {                                                                            \
        auto e_ = (expected);                                                       \
        auto a_ = (actual);                                                         \
        ASSERT_EQ(e_.size(), a_.size());                                            \
        for (size_t i_ = 0; i_ < e_.size(); ++i_) EXPECT_NEAR(e_[i_], a_[i_], tol) << "at " << i_; \
    } while (0)

}  // namespace vtlite_test
