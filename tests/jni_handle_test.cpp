// Handle values of the Java bridge: an address's unsigned value, so that on a
// 32-bit target an object above 2 GB gets a positive handle that names it
// alone.
#include <gtest/gtest.h>

#include <cstdint>

#include "../src/main/native/VTBusiness/VTHandle.h"

using namespace Vantrel;

TEST(JniHandle, AddressesGiveTheirUnsignedValue) {
    const struct {
        uintptr_t address;
        int64_t handle;
    } cases[] = {
        {0, 0},
        {0x10, 16},
        {0x7FFFFFF0u, 2147483632},
        {0x80000010u, 2147483664},   // a negative intptr_t on 32-bit targets
        {0xFFFFFFF0u, 4294967280},
    };
    for (const auto& c : cases)
        EXPECT_EQ(handleOfAddress(reinterpret_cast<const void*>(c.address)), c.handle) << std::hex << c.address;
    if (sizeof(void*) == 8) {
        const uintptr_t high = (uintptr_t)0x7F1234567890ull;
        EXPECT_EQ(handleOfAddress(reinterpret_cast<const void*>(high)), (int64_t)0x7F1234567890ll);
    }
}
