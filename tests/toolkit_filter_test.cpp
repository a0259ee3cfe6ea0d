// Box filter, DCT, normalisation, extremes and one-channel float shaping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "VTUtils/VTFilter.h"
#include "VTUtils/VTImageProcKernels.h"
#include "TestSupport.h"
#include "toolkit_reference.h"

using namespace Vantrel;

namespace {

using vttest::stdoutOf;

// The single memcpy works because reset with these arguments packs the rows, whereas the
// constructor pads them (step 4 for three columns). The size is checked before the copy; a
// mismatch leaves this helper but not the calling test.
void floatMat(VTMat& m, int h, int w, const std::vector<float>& v) {
    m.reset(h, w, VT_Float32C1, true);
    ASSERT_EQ(v.size(), (size_t)h * w);
    std::memcpy(m.data, v.data(), sizeof(float) * v.size());
}

// Goes row by row through getRow, so padding stays out of the result and padded and packed
// matrices can be compared. The matrix must hold floats.
std::vector<float> elements(const VTMat& m) {
    std::vector<float> v;
    for (int r = 0; r < m.h; ++r)
        for (int x = 0; x < m.w * m.c; ++x) v.push_back(m.getRow<float>(r)[x]);
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// meanfilter

TEST(ToolkitMeanfilter, CentrePixelSpreadsOverReplicatedBorders) {
    // The test relies on new storage being zeroed. In a 3 x 3 image each window covers the centre,
    // so every pixel averages one 9 with eight zeros and becomes 1, the corners included.
    VTMat m(3, 3, VT_Uint8C1, true);
    *m.at<unsigned char>(1, 1) = 9;
    ASSERT_EQ(meanfilter(m, 3), 0);
    for (int r = 0; r < 3; ++r)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(*m.at<unsigned char>(r, x), 1) << r << "," << x;
}

// Each pair holds the constant and its expected result. Replicated borders keep every window
// constant, so edge pixels must give the same value as inner ones. For 2 the product 98 * (1.0 /
// 49) also falls just short and is cut to 1.
TEST(ToolkitMeanfilter, TruncatesTheDoubleProduct) {
    // 49 * (1.0 / 49) is just below 1 in double: a constant 1 becomes 0 with a
    // 7 x 7 window (and 255 becomes 254), while a constant 5 stays 5.
    for (auto vc : {std::make_pair(1, 0), std::make_pair(5, 5), std::make_pair(2, 1), std::make_pair(255, 254)}) {
        VTMat m(9, 8, VT_Uint8C1, true);
        for (int r = 0; r < 9; ++r) std::memset(m.getRow<unsigned char>(r), vc.first, 8);
        ASSERT_EQ(meanfilter(m, 7), 0);
        for (int r = 0; r < 9; ++r)
            for (int x = 0; x < 8; ++x) ASSERT_EQ(*m.at<unsigned char>(r, x), vc.second) << vc.first;
    }
}

// The messages are compared to the last space. Wrong type, empty input and a bad window size
// return -1, while an image smaller than the window returns -2. The type in the message is the
// enum's number, 0 for an empty matrix.
TEST(ToolkitMeanfilter, Rejections) {
    VTMat rgb(5, 5, VT_Uint8C3, true), none, g(4, 6, VT_Uint8C1, true);
    int rc = 0;
    EXPECT_EQ(stdoutOf([&] { rc = meanfilter(rgb, 3); }), "The meanfilter input VTMat is empty or type(3) error. \n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(stdoutOf([&] { rc = meanfilter(none, 3); }), "The meanfilter input VTMat is empty or type(0) error. \n");
    EXPECT_EQ(rc, -1);
    // Six columns would hold the window but four rows do not, so one short side is enough for a
    // refusal.
    EXPECT_EQ(stdoutOf([&] { rc = meanfilter(g, 5); }),
              "The meanfilter input VTMat's size(4 * 6) is smaller than filterSize(5). \n");
    EXPECT_EQ(rc, -2);
    // Even sizes have no centre pixel and are refused, as are sizes below 1.
    unsigned char* before = g.data;
    // Sizes 2 and 4 fit the 4 x 6 image and -3 is odd, so the parity and the sign rule are each
    // tested separately.
    for (int k : {2, 4, 0, -3}) {
        EXPECT_EQ(stdoutOf([&] { rc = meanfilter(g, k); }),
                  "The meanfilter filterSize(" + std::to_string(k) + ") must be a positive odd number. \n");
        EXPECT_EQ(rc, -1);
    }
    // The filter works on its argument, so an unchanged pointer shows that the refused calls did
    // not replace the storage.
    EXPECT_EQ(g.data, before);
}

// ---------------------------------------------------------------------------
// dctTrans

TEST(ToolkitDct, ConstantImageHasOnlyTheDcTerm) {
    for (int v : {1, 100, 255}) {
        VTMat m(64, 64, VT_Uint8C1, true);
        std::memset(m.data, v, m.total());
        // The result holds 16 x 16 coefficients row by row, with the constant term first.
        std::vector<double> c = dctTrans(m, 64, 16);
        ASSERT_EQ(c.size(), 256u);
        // The sum 64 * 64 * v divided by 64 leaves 64v, so v = 100 gives 6400.
        EXPECT_NEAR(c[0], v * 64.0, 1e-9 * v);
        // The cosine table holds rounded decimals, so the other terms cancel only approximately.
        // The remainder grows with the pixel value, and so does the tolerance.
        for (size_t i = 1; i < c.size(); ++i) EXPECT_NEAR(c[i], 0.0, 2e-3 * v) << i;
    }
}

TEST(ToolkitDct, TableValuesAndFactors) {
    // A single 1 at (row 0, column 31) isolates table entries of row 1.
    VTMat m(64, 64, VT_Uint8C3, true);
    *m.at<unsigned char>(0, 31, 0) = 1;
    *m.at<unsigned char>(0, 30, 1) = 200;  // other channels are not read
    // With one pixel set, coefficient (i, j) is table row i at column 0 times table row j at
    // column 31, times its scale factor.
    std::vector<double> c = dctTrans(m, 64, 2);
    ASSERT_EQ(c.size(), 4u);
    // These are exact comparisons of doubles, so the order of the multiplications and the division
    // counts as part of the result.
    EXPECT_EQ(c[0], 1.0 / 64);
    EXPECT_EQ(c[1], (0.0245413 * 1.41421) / 64);  // coefficient (0, 1): column 31 of row 1
    EXPECT_EQ(c[2], (0.999699 * 1.41421) / 64);   // coefficient (1, 0): column 0 of row 1
    EXPECT_EQ(c[3], (0.999699 * 0.0245413 * 2) / 64);

    *m.at<unsigned char>(0, 31, 0) = 0;
    *m.at<unsigned char>(0, 3, 0) = 1;
    // The first pixel is back at 0, so the change isolates column 3 of table row 1.
    c = dctTrans(m, 64, 2);
    EXPECT_EQ(c[1], (0.985278 * 1.41421) / 64);
}

// Runs dctTrans with each available kernel set and demands bit-equal doubles. Additions grouped in
// another order can round differently, so a kernel has to preserve the order of the plain loops.
TEST(ToolkitDct, SameDoublesAsThePlainSum) {
    // The plain definition: every coefficient summed over rows, then columns.
    auto plain = [](const VTMat& m, int size, int count, const std::vector<double>& table) {
        std::vector<double> out((size_t)count * count);
        for (int i = 0; i < count; ++i)
            for (int j = 0; j < count; ++j) {
                double S = 0.0;
                for (int k = 0; k < size; ++k)
                    for (int l = 0; l < size; ++l)
                        S += (double)*m.at<unsigned char>(k, l, 0) * table[(size_t)i * size + k] *
                             table[(size_t)j * size + l];
                // The constant term is divided by the size alone, the rest of the first row and
                // column also get the factor 1.41421, and all others get 2.
                out[(size_t)i * count + j] = i == 0 && j == 0   ? S / size
                                             : i == 0 || j == 0 ? (S * 1.41421) / size
                                                                : (S * 2) / size;
            }
        return out;
    };
    // The table has 16 frequencies of 64 samples each, which bounds both arguments of dctTrans.
    const std::vector<double> table(dctTable(), dctTable() + 16 * 64);
    std::mt19937 rng(5);
    for (int level = 0; level < 2; ++level) {
        const detail::ImageKernels* k = detail::kernelsAt(level);
        // A level without a kernel set yields null and is skipped.
        if (!k) continue;
        detail::setKernels(k);
        for (int trial = 0; trial < 4; ++trial) {
            VTMat m(64, 64, trial % 2 ? VT_Uint8C3 : VT_Uint8C1, true);
            // Trials 0 and 2 use one random channel, trial 1 uses three, and trial 3 is a constant
            // three-channel image of 77.
            for (int i = 0; i < m.total(); ++i) m.data[i] = (unsigned char)(trial == 3 ? 77 : rng());
            // A count of 5 shows that the output is 5 x 5 while the table rows are still 64
            // entries long.
            for (int count : {16, 5}) {
                std::vector<double> got = dctTrans(m, 64, count), want = plain(m, 64, count, table);
                ASSERT_EQ(got.size(), want.size());
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_EQ(got[i], want[i]) << k->name << " " << trial << " " << count << " " << i;
            }
        }
    }
    // The kernel choice is shared beyond this test, so the forced one is cleared at the end.
    detail::setKernels(nullptr);
}

TEST(ToolkitDct, Rejections) {
    // Each matrix breaks one rule: no data, the wrong element type, or too few rows. The last one
    // is valid, so only the arguments can cause its refusal.
    VTMat none, f(64, 64, VT_Float32C1, true), small(32, 64, VT_Uint8C1, true), ok(64, 64, VT_Uint8C1, true);
    std::vector<double> r;
    EXPECT_EQ(stdoutOf([&] { r = dctTrans(none, 64, 16); }), "The DCT input VTMat is empty. \n");
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(stdoutOf([&] { r = dctTrans(f, 64, 16); }), "The DCT input VTMat's size(64 * 64) or type(6) error. \n");
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(stdoutOf([&] { r = dctTrans(small, 64, 16); }),
              "The DCT input VTMat's size(32 * 64) or type(1) error. \n");
    EXPECT_TRUE(r.empty());
    // More frequencies than the table has rows would read past it.
    EXPECT_EQ(stdoutOf([&] { r = dctTrans(ok, 64, 17); }), "The DCT size(64) and count(17) exceed the cosine table. \n");
    EXPECT_TRUE(r.empty());
    VTMat big(80, 80, VT_Uint8C1, true);
    // Here the size is too large, because a table row has 64 entries and 80 columns would run past
    // it.
    EXPECT_TRUE(dctTrans(big, 80, 16).empty());
}

// ---------------------------------------------------------------------------
// normalized, maxValue, minValue

TEST(ToolkitNormalized, DividesByTheL2Norm) {
    VTMat m(2, 1, VT_Float32C1, true);  // padded rows: step 4
    *m.at<float>(0, 0) = 3.0f;
    *m.at<float>(1, 0) = 4.0f;
    m.getRow<float>(0)[1] = 100.0f;  // padding is not part of the vector
    // The norm is taken over the whole matrix, not per row: sqrt(9 + 16) = 5 gives 0.6 and 0.8.
    // Counting the padding value 100 would make both results tiny.
    normalized(m);
    EXPECT_FLOAT_EQ(*m.at<float>(0, 0), 0.6f);
    EXPECT_FLOAT_EQ(*m.at<float>(1, 0), 0.8f);
    EXPECT_EQ(m.getRow<float>(0)[1], 100.0f);

    VTMat zero(1, 4, VT_Float32C1, true);
    // A norm of zero must not be used as a divisor.
    normalized(zero);
    for (float v : elements(zero)) EXPECT_EQ(v, 0.0f);  // not NaN

    VTMat bytes(1, 2, VT_Uint8C1, true);
    bytes.data[0] = 3;
    // A matrix that does not hold floats is left as it was.
    normalized(bytes);
    EXPECT_EQ(bytes.data[0], 3);
}

TEST(ToolkitExtremes, ScanOrderStartValuesAndTypes) {
    VTMat neg;
    floatMat(neg, 2, 3, {-5, -1, -2, -7, -3, -4});
    int col = 9, row = 9;
    // The maximum starts from 0 at position (0, 0), so a matrix of negative values reports 0 there
    // and not its largest element, -1. The minimum does find -7.
    EXPECT_EQ(maxValue<float>(neg, col, row), 0.0f);
    EXPECT_EQ(col, 0);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(minValue<float>(neg, col, row), -7.0f);
    EXPECT_EQ(col, 0);
    EXPECT_EQ(row, 1);

    VTMat ties;
    floatMat(ties, 2, 3, {1, 8, 2, 8, 0, 0});
    // 8 stands at row 0, column 1 and again at row 1, column 0. The scan runs along rows and keeps
    // the first hit. The position comes back as column, then row.
    EXPECT_EQ(maxValue<float>(ties, col, row), 8.0f);
    EXPECT_EQ(col, 1);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(minValue<float>(ties, col, row), 0.0f);
    EXPECT_EQ(col, 1);
    EXPECT_EQ(row, 1);

    // Only the first channel counts.
    VTMat rgb(1, 2, VT_Uint8C3, true);
    // The second and third channels hold 250 and 0, which would win both searches if they were
    // read.
    unsigned char px[] = {5, 250, 250, 7, 0, 0};
    std::memcpy(rgb.data, px, 6);
    EXPECT_EQ(maxValue<unsigned char>(rgb, col, row), 7);
    EXPECT_EQ(col, 1);
    EXPECT_EQ(minValue<unsigned char>(rgb, col, row), 5);
    EXPECT_EQ(col, 0);

    // Empty matrices and a type not matching T give 0 and leave col/row alone.
    VTMat none;
    // 42 is a marker that shows whether a call wrote to the position.
    col = row = 42;
    EXPECT_EQ(maxValue<float>(none, col, row), 0.0f);
    EXPECT_EQ(minValue<unsigned char>(none, col, row), 0);
    EXPECT_EQ(maxValue<float>(rgb, col, row), 0.0f);
    EXPECT_EQ(minValue<float>(rgb, col, row), 0.0f);
    EXPECT_EQ(col, 42);
    EXPECT_EQ(row, 42);
}

// ---------------------------------------------------------------------------
// Shaping

TEST(ToolkitShape, TransposeAndFlip) {
    VTMat a;
    floatMat(a, 2, 3, {1, 2, 3, 4, 5, 6});
    VTMat t;
    // Element (r, x) moves to (x, r), so the first output row is the first input column, 1 and 4.
    getTranspose(a, t);
    EXPECT_EQ(t.h, 3);
    EXPECT_EQ(t.w, 2);
    EXPECT_EQ(elements(t), (std::vector<float>{1, 4, 2, 5, 3, 6}));

    VTMat h, v;
    // true mirrors each row left to right, false reverses the order of the rows.
    getFlip(a, h, true);
    getFlip(a, v, false);
    EXPECT_EQ(elements(h), (std::vector<float>{3, 2, 1, 6, 5, 4}));
    EXPECT_EQ(elements(v), (std::vector<float>{4, 5, 6, 1, 2, 3}));

    VTMat padded(2, 3, VT_Float32C1, true);  // step 4
    // 12 bytes are the three used floats of a row; the fourth is padding.
    std::memcpy(padded.getRow<float>(0), a.getRow<float>(0), 12);
    std::memcpy(padded.getRow<float>(1), a.getRow<float>(1), 12);
    Transpose(padded);
    EXPECT_EQ(padded.h, 3);
    EXPECT_EQ(padded.w, 2);
    // The step counts elements, so a packed row of two floats has step 2. The in-place transpose
    // drops the padding of its input.
    EXPECT_EQ(padded.step, 2);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(padded.data) % 16, 0u);
    EXPECT_EQ(elements(padded), (std::vector<float>{1, 4, 2, 5, 3, 6}));

    // Source and destination are the same object, so the values must be read before the
    // destination takes its new shape.
    getTranspose(a, a);  // into itself
    EXPECT_EQ(elements(a), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    EXPECT_EQ(a.h, 3);

    VTMat bytes(2, 2, VT_Uint8C1, true), untouched(1, 1, VT_Float32C1, true);
    // A byte source is refused without a message and the destination keeps its 1 x 1 shape.
    getTranspose(bytes, untouched);
    getFlip(bytes, untouched, true);
    EXPECT_EQ(untouched.h, 1);
}

TEST(ToolkitShape, ReshapeKeepsRowMajorOrder) {
    VTMat padded(2, 3, VT_Float32C1, true);  // step 4: padding is skipped
    float v = 1;
    for (int r = 0; r < 2; ++r)
        for (int x = 0; x < 3; ++x) *padded.at<float>(r, x) = v++;
    VTMat out;
    // The rows 1 2 3 and 4 5 6 become 1 2, 3 4 and 5 6. Copying the storage in one piece would
    // carry the padding after 3 along.
    reshape(padded, 3, 2, out);
    EXPECT_EQ(out.h, 3);
    EXPECT_EQ(out.w, 2);
    EXPECT_EQ(elements(out), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    reshape(padded, 1, 6, padded);
    EXPECT_EQ(elements(padded), (std::vector<float>{1, 2, 3, 4, 5, 6}));

    VTMat same;
    reshape(out, 3, 2, same);  // equal shape: a clone
    EXPECT_EQ(elements(same), elements(out));

    VTMat untouched;
    // The target needs 8 elements and the source has 6.
    EXPECT_EQ(stdoutOf([&] { reshape(out, 4, 2, untouched); }),
              "Input mat's size(src.h:3, src.w:2; dst.h:4, dst.w:2) or type(6) error. \n");
    VTMat bytes(2, 2, VT_Uint8C1, true);
    // The element counts agree here (4 and 4), so the type alone causes the refusal.
    EXPECT_EQ(stdoutOf([&] { reshape(bytes, 1, 4, untouched); }),
              "Input mat's size(src.h:2, src.w:2; dst.h:1, dst.w:4) or type(1) error. \n");
    // A height of zero is refused silently and the destination stays empty.
    EXPECT_EQ(stdoutOf([&] { reshape(out, 0, 6, untouched); }), "");
    EXPECT_TRUE(untouched.empty());
}

TEST(ToolkitShape, ExpandWithValueAndWithLine) {
    VTMat a;
    floatMat(a, 2, 2, {1, 2, 3, 4});
    VTMat e;
    // The source stays in the top left corner, and the value fills the new columns to its right
    // and the new row below.
    expand(a, 9.0f, 3, 4, e);
    EXPECT_EQ(elements(e), (std::vector<float>{1, 2, 9, 9, 3, 4, 9, 9, 9, 9, 9, 9}));
    VTMat untouched;
    // The target may not be smaller than the source in either direction; here one row would be
    // lost.
    EXPECT_EQ(stdoutOf([&] { expand(a, 0.0f, 1, 4, untouched); }),
              "Input mat's size(src.h:2, src.w:2; dst.h:1, dst.w:4) or type(6) error. \n");
    EXPECT_TRUE(untouched.empty());

    VTMat row, col;
    // true appends the line as a new bottom row, so its length must equal the width.
    expand(a, std::vector<float>{7, 8}, true, row);
    EXPECT_EQ(row.h, 3);
    EXPECT_EQ(elements(row), (std::vector<float>{1, 2, 3, 4, 7, 8}));
    // false appends a column: 7 goes to the end of row 0 and 8 to the end of row 1.
    expand(a, std::vector<float>{7, 8}, false, col);
    EXPECT_EQ(col.w, 3);
    EXPECT_EQ(elements(col), (std::vector<float>{1, 2, 7, 3, 4, 8}));

    // An empty matrix sets no length to match, so the line itself becomes a 1 x 3 or a 3 x 1
    // matrix.
    VTMat none, fromEmpty;
    expand(none, std::vector<float>{5, 6, 7}, true, fromEmpty);
    EXPECT_EQ(fromEmpty.h, 1);
    EXPECT_EQ(elements(fromEmpty), (std::vector<float>{5, 6, 7}));
    expand(none, std::vector<float>{5, 6, 7}, false, fromEmpty);
    EXPECT_EQ(fromEmpty.h, 3);
    EXPECT_EQ(fromEmpty.w, 1);

    // Three values fit neither the width nor the height of a 2 x 2 matrix.
    EXPECT_EQ(stdoutOf([&] { expand(a, std::vector<float>{1, 2, 3}, true, untouched); }),
              "Input size(mat.h:2, mat.w:2, line:3) error. \n");
    EXPECT_TRUE(untouched.empty());

    // Growing a matrix in place, as landmark sets are built.
    expand(a, std::vector<float>{5, 6}, true, a);
    EXPECT_EQ(elements(a), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}
