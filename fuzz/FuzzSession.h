// What the runtime targets do with a model that loads: one session, its
// inputs filled, one inference, every output read. Sessions whose inputs or
// outputs exceed `maxRunBytes` are not run: they only make the fuzzer slow,
// the checks that matter come before.
#pragma once

#include <cstddef>
#include <cstring>

#include "MNN/Interpreter.hpp"
#include "MNN/Tensor.hpp"

namespace vtfuzz {

// Inputs: zeros, or a byte pattern that gives every element type varied
// values.
inline void runSession(MNN::Interpreter& net, size_t maxRunBytes, bool zeros) {
    MNN::ScheduleConfig config;
    config.numThread = 1;
    MNN::Session* session = net.createSession(config);
    if (!session) return;
    bool fits = true;
    for (const auto& in : net.getSessionInputAll(session)) {
        MNN::Tensor* t = in.second;
        if (t->size() > maxRunBytes) fits = false;
        unsigned char* p = fits ? t->host<unsigned char>() : nullptr;
        if (p && zeros) std::memset(p, 0, t->size());
        if (p && !zeros)
            for (size_t k = 0; k < t->size(); ++k) p[k] = (unsigned char)(k * 29 + 7);
    }
    for (const auto& out : net.getSessionOutputAll(session))
        if (out.second->size() > maxRunBytes) fits = false;
    if (fits && net.runSession(session) == MNN::NO_ERROR) {
        volatile unsigned sum = 0;
        for (const auto& out : net.getSessionOutputAll(session)) {
            const unsigned char* p = out.second->host<unsigned char>();
            for (size_t k = 0; p && k < out.second->size(); ++k) sum += p[k];
        }
    }
    net.releaseSession(session);
}

}  // namespace vtfuzz
