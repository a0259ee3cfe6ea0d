// Element types shared by tensors and images.
#pragma once

namespace Vantrel {

enum VDataType : int {
    VT_NoType = 0,
    VT_Float32 = 1,
    VT_Uint8 = 2,
    VT_Int = 3,
};

// Bytes per element of a valid VDataType (0 for VT_NoType and anything else).
inline unsigned vdataTypeSize(VDataType t) {
    static const unsigned kSizes[4] = {0, 4, 1, 4};
    return (t >= 0 && t <= 3) ? kSizes[t] : 0;
}

const char* EnumNameVDataType(VDataType t);

}  // namespace Vantrel
