/*
 * Checks VTensor's shape queries, text dumps and ownership rules, then its conversion to and from
 * VTMat. The last constructor or create argument recurs throughout: with false the tensor points
 * at the caller's array, with true it holds its own buffer, and clone and tensor2Mat follow that
 * choice. Source arrays are locals that outlive the tensors borrowing them, so pointer comparisons
 * can tell a view from a copy.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "VTEngine/VTensor.h"
#include "VTUtils/VTMat.h"

using namespace Vantrel;

TEST(VTensor, ShapesAndQueries) {
    // With four or more dimensions the first is skipped for height, width and channel, and later
    // extras are ignored, but size multiplies them all: {1, 2, 3, 4, 5} reports 2, 3, 4 and 120
    // elements.
    struct Case {
        std::vector<int> dims;
        int h, w, c;
        unsigned size;
    } cases[] = {{{}, 1, 1, 1, 1},         {{7}, 7, 1, 1, 7},         {{2, 3}, 2, 3, 1, 6},
                 {{4, 5, 3}, 4, 5, 3, 60}, {{1, 8, 9, 2}, 8, 9, 2, 144}, {{1, 2, 3, 4, 5}, 2, 3, 4, 120}};
    for (const auto& c : cases) {
        VTensor t(c.dims, VT_Float32, true);
        EXPECT_EQ(t.height(), c.h);
        EXPECT_EQ(t.width(), c.w);
        EXPECT_EQ(t.channel(), c.c);
        EXPECT_EQ(t.size(), c.size);
        EXPECT_EQ(t.bytes(), c.size * 4);
        EXPECT_TRUE(t.uniqueMem());
    }
    VTensor empty;
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.bytes(), 0u);
    EXPECT_NE(empty.info().find("  type: VT_NoType,\n"), std::string::npos);
    EXPECT_EQ(EnumNameVDataType((VDataType)4), std::string(""));
    EXPECT_EQ(EnumNameVDataType((VDataType)-1), std::string(""));
}

TEST(VTensor, InfoText) {
    VTensor t({2, 3}, VT_Uint8, true);
    EXPECT_EQ(t.info(),
              "Tensor describe: {\n  height: 2,\n  width: 3,\n  channel: 1,\n  type: VT_Uint8,\n  size: 6,\n"
              "  memory bytes: 6,\n  memory unique: 1\n}\n");
}

TEST(VTensor, Dumps) {
    unsigned char bytes[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(VTensor({2, 3}, (char*)bytes, VT_Uint8, false).dumps(0), "[[1,2,3],[4,5,6]]");
    // A leading dimension of 1 adds no bracket level, so {1, 3} prints like {3}.
    EXPECT_EQ(VTensor({1, 3}, (char*)bytes, VT_Uint8, false).dumps(0), "[1,2,3]");
    EXPECT_EQ(VTensor({5}, (char*)bytes, VT_Uint8, false).dumps(0), "[1,2,3,4,5]");
    // Mode 1 gives the raw bytes as quoted base64: 01 02 03 becomes AQID.
    EXPECT_EQ(VTensor({3}, (char*)bytes, VT_Uint8, false).dumps(1), "\"AQID\"");
    unsigned char hex[3] = {0x0A, 0xFF, 0x00};
    // Mode 2 writes each byte in hex without zero padding, so 0A gives "a" and 00 gives "0".
    EXPECT_EQ(VTensor({3}, (char*)hex, VT_Uint8, false).dumps(2), "aff0");
    float f[2] = {0.5f, -1.25f};
    EXPECT_EQ(VTensor({2}, (char*)f, VT_Float32, false).dumps(0), "[0.500000,-1.250000]");
    EXPECT_EQ(VTensor({1}, (char*)f, VT_Float32, false).dumps(2), "0003f");  // 0.5f little-endian
    int ints[2] = {1, 2};
    EXPECT_EQ(VTensor({2}, (char*)ints, VT_Int, false).dumps(0), "");
    EXPECT_EQ(VTensor({0}, VT_Float32, true).dumps(0), "[]");
    float bad[2] = {1.0f / 0.0f, 0.0f};
    EXPECT_EQ(VTensor({2}, (char*)bad, VT_Float32, false).dumps(0), "[null,0.000000]");
}

TEST(VTensor, CloneMoveFree) {
    float src[4] = {1, 2, 3, 4};
    VTensor borrowed({4}, (char*)src, VT_Float32, false);
    VTensor view = borrowed.clone();
    EXPECT_EQ(view.data<float>(), src);
    EXPECT_FALSE(view.uniqueMem());

    VTensor owned({4}, (char*)src, VT_Float32, true);
    VTensor deep = owned.clone();
    EXPECT_NE(deep.data<float>(), owned.data<float>());
    EXPECT_TRUE(deep.uniqueMem());
    EXPECT_EQ(deep.data<float>()[3], 4.0f);

    QuantizationParams q{0.5f, 3};
    owned.setParams(q);
    const float* p = owned.data<float>();
    VTensor moved(std::move(owned));
    EXPECT_EQ(moved.data<float>(), p);
    EXPECT_EQ(moved.getParams().zeroPoint, 3);
    // The moved-from tensor is read on purpose: it must have given up its pointer, size and type.
    EXPECT_EQ(owned.data<float>(), nullptr);
    EXPECT_EQ(owned.size(), 0u);
    EXPECT_EQ(owned.type(), VT_NoType);

    moved.freeData();
    EXPECT_EQ(moved.data<float>(), nullptr);
    // freeData drops the buffer but keeps shape and type, so the details still match the clone.
    EXPECT_EQ(moved.size(), 4u);
    EXPECT_TRUE(moved.equalDetails(deep));
    // Same type and element count, yet {4} and {2, 2} differ in shape.
    EXPECT_FALSE(moved.equalDetails(VTensor({2, 2}, VT_Float32, false)));
}

TEST(VTensor, NonAllocatingCreateKeepsOwnedBuffer) {
    VTensor t({4}, VT_Uint8, true);
    float other[1] = {0};
    t.create({1}, (char*)other, VT_Float32, false);
    EXPECT_TRUE(t.uniqueMem());
    EXPECT_EQ(t.data<float>(), other);
}

TEST(VTensor, MatConversions) {
    unsigned char px[2 * 3 * 3];
    for (int i = 0; i < 18; ++i) px[i] = (unsigned char)i;
    VTensor t({2, 3, 3}, (char*)px, VT_Uint8, false);
    VTMat m;
    tensor2Mat(t, m);
    EXPECT_EQ(m.t, VT_Uint8C3);
    EXPECT_EQ(m.data, px);  // borrowed
    VTensor owned({2, 3, 3}, (char*)px, VT_Uint8, true);
    tensor2Mat(owned, m);
    EXPECT_NE(m.data, owned.data<unsigned char>());
    EXPECT_EQ(std::memcmp(m.data, px, 18), 0);

    // Two channels have no matching mat type, so the result is marked VT_MatNone.
    VTensor two({2, 2, 2}, VT_Uint8, true);
    tensor2Mat(two, m);
    EXPECT_EQ(m.t, VT_MatNone);

    VTMat img(2, 3, VT_Float32C1, true);
    VTensor back;
    mat2Tensor(img, back);
    EXPECT_EQ(back.type(), VT_Float32);
    EXPECT_EQ(back.getDims(), (std::vector<int>{2, 3, 1}));
    EXPECT_TRUE(back.uniqueMem());
}
