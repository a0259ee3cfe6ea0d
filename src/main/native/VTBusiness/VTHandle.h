// The value of a handle: an object's address as an unsigned number, widened
// to 64 bits. Through intptr_t an address above 2 GB on a 32-bit target would
// sign-extend into a negative handle.
#pragma once

#include <cstdint>

namespace Vantrel {

inline int64_t handleOfAddress(const void* object) { return (int64_t)(uint64_t)(uintptr_t)object; }

}  // namespace Vantrel
