// Small dense linear algebra and the similarity transform of face alignment.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "VTUtils/VTFilter.h"
#include "VTUtils/VTLinalg.h"

#include "TestSupport.h"

using namespace Vantrel;

namespace {

using vttest::stdoutOf;

// Float matrix from row-major values; `padded` leaves spare elements per row.
void mat(VTMat& m, int h, int w, const std::vector<float>& v, bool padded = false) {
    // With padded set, each row spans w + 3 floats while only w belong to the matrix, so code that
    // walks the storage as one dense block reads the spare elements and fails its checks.
    if (padded)
        m.reset(h, w, w + 3, VT_Float32C1, true);
    else
        m.reset(h, w, VT_Float32C1, true);
    // A failed ASSERT leaves only this helper, not the calling test. It still keeps the loop below
    // from reading past the end of v.
    ASSERT_EQ(v.size(), (size_t)h * w);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) *m.at<float>(r, x) = v[(size_t)r * w + x];
}

// Flattens a float matrix row by row through getRow, so spare elements at row ends are left out.
// Channels count as neighbouring columns: a 1 x 2 three-channel matrix gives six values.
std::vector<float> elements(const VTMat& m) {
    std::vector<float> v;
    for (int r = 0; r < m.h; ++r)
        for (int x = 0; x < m.w * m.c; ++x) v.push_back(m.getRow<float>(r)[x]);
    return v;
}

float at(const VTMat& m, int r, int c) { return *m.at<float>(r, c); }

void expectNear(const std::vector<float>& got, const std::vector<float>& want, float tol, const std::string& what) {
    // The sizes must agree before the loop, which indexes want by got's length.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " [" << i << "]";
}

}  // namespace

// ---------------------------------------------------------------------------

TEST(ToolkitLinalg, IdentityDiagonalProductsAndSums) {
    VTMat I, D;
    getIdentityMat(3, I);
    EXPECT_EQ(elements(I), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    getDiagonalMat({2, -1}, D);
    EXPECT_EQ(elements(D), (std::vector<float>{2, 0, 0, -1}));
    VTMat untouched;
    // An empty diagonal must leave the output without storage rather than make a 0 x 0 or stale
    // result.
    getDiagonalMat({}, untouched);
    EXPECT_TRUE(untouched.empty());

    VTMat a, b, p;
    // The padded operand makes the product depend on the row step. By hand, the first element is
    // 1*7 + 2*9 + 3*11 = 58.
    mat(a, 2, 3, {1, 2, 3, 4, 5, 6}, true);
    mat(b, 3, 2, {7, 8, 9, 10, 11, 12});
    dotf(a, b, p);
    EXPECT_EQ(elements(p), (std::vector<float>{58, 64, 139, 154}));
    // The output is also the 2 x 3 left operand and ends up 2 x 2, so the inputs must stay
    // readable until the whole product is known.
    dotf(a, b, a);  // into one of its inputs
    EXPECT_EQ(elements(a), (std::vector<float>{58, 64, 139, 154}));
    // b is 3 x 2, so b times b would need 2 columns to match 3 rows. The rejected call must also
    // leave p alone, which the check after it proves with the earlier product.
    EXPECT_EQ(stdoutOf([&] { dotf(b, b, p); }),
              "Input mat's size(mat1.h:3, mat1.w:2; mat2.h:3, mat2.w:2) or type(mat1.t:6, mat2.t:6) error. \n");
    EXPECT_EQ(elements(p), (std::vector<float>{58, 64, 139, 154}));

    // A column on the right (a feature table against one embedding) gives
    // exactly the sums of the general product, row counts around the
    // eight-row steps and padded rows included.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    // 1 and 7 stay below one eight-row step, 8 fills it exactly, 9 leaves one row over, and 37 is
    // four steps plus five rows.
    for (int rows : {1, 7, 8, 9, 37}) {
        std::vector<float> av((size_t)rows * 129), bv(129 * 2);
        for (auto& v : av) v = uni(rng);
        for (auto& v : bv) v = uni(rng);
        std::vector<float> col(129);
        // Copies column 0 of the two-column matrix, so the narrow product has to equal column 0 of
        // the wide one.
        for (int j = 0; j < 129; ++j) col[(size_t)j] = bv[(size_t)j * 2];
        VTMat ta, tb, tc, wide, narrow;
        mat(ta, rows, 129, av, true);
        mat(tb, 129, 2, bv);
        mat(tc, 129, 1, col, true);
        dotf(ta, tb, wide);
        dotf(ta, tc, narrow);
        ASSERT_EQ(narrow.h, rows);
        ASSERT_EQ(narrow.w, 1);
        // The comparison is exact on purpose. Float addition is not associative, so a column path
        // that adds the terms in another order can differ in the last bits and fail here.
        for (int r = 0; r < rows; ++r) EXPECT_EQ(at(narrow, r, 0), at(wide, r, 0)) << rows << " rows, row " << r;
    }

    EXPECT_EQ(dotf(std::vector<float>{1, 2, 3}, std::vector<float>{4, 5, 6}), 32.0f);
    // Vectors of unequal length give 0 instead of a partial sum, so a caller cannot tell this from
    // a true zero product.
    EXPECT_EQ(dotf(std::vector<float>{1, 2}, std::vector<float>{4, 5, 6}), 0.0f);
    EXPECT_EQ(dotf(std::vector<float>{}, std::vector<float>{}), 0.0f);

    VTMat s;
    scalarMultiple(0.5f, b, s);
    EXPECT_EQ(elements(s), (std::vector<float>{3.5f, 4, 4.5f, 5, 5.5f, 6}));

    // Three channels by two columns make six floats. With a single row, the direct writes through
    // data below cannot run into row padding.
    VTMat x(1, 2, VT_Float32C3, true), y(1, 2, VT_Float32C3, true), sum, diff;
    for (int i = 0; i < 6; ++i) {
        reinterpret_cast<float*>(x.data)[i] = (float)i;
        reinterpret_cast<float*>(y.data)[i] = 10.0f * i;
    }
    add(x, y, sum);
    sub(x, y, diff);
    EXPECT_EQ(sum.t, VT_Float32C3);
    EXPECT_EQ(elements(sum), (std::vector<float>{0, 11, 22, 33, 44, 55}));
    EXPECT_EQ(elements(diff), (std::vector<float>{0, -9, -18, -27, -36, -45}));
    VTMat bytes(1, 2, VT_Uint8C3, true);
    EXPECT_EQ(stdoutOf([&] { add(bytes, bytes, sum); }),
              "Input mat's size(mat1.h:1, mat1.w:2; mat2.h:1, mat2.w:2) or type(mat1.t:3, mat2.t:3) error. \n");

    // 7 + 8 + 9 + 10 + 11 + 12 = 57, and 57 / 6 = 9.5.
    EXPECT_FLOAT_EQ(getSum(b), 57.0f);
    EXPECT_FLOAT_EQ(getMean(b), 9.5f);
    EXPECT_EQ(getSum(bytes), 0.0f);
}

// A determinant case: v holds n * n values in row-major order, and det is the value worked out by
// hand, exact in double.
struct DetCase {
    int n;
    std::vector<float> v;
    double det;
};

TEST(ToolkitLinalg, DeterminantTraceAndLines) {
    // For example, the 2 x 2 case is 3*6 - 8*4 = -14, and the first 3 x 3 one is 6*(-54) - 1*18 +
    // 1*36 = -306. In the last case the second row is twice the first, so the result must be 0.
    const DetCase cases[] = {
        {1, {-4}, -4},
        {2, {3, 8, 4, 6}, -14},
        {3, {6, 1, 1, 4, -2, 5, 2, 8, 7}, -306},
        {4, {1, 0, 2, -1, 3, 0, 0, 5, 2, 1, 4, -3, 1, 0, 5, 0}, 30},
        {3, {1, 2, 3, 2, 4, 6, 7, 8, 9}, 0},
    };
    for (const DetCase& dc : cases) {
        VTMat a;
        mat(a, dc.n, dc.n, dc.v, true);
        EXPECT_DOUBLE_EQ(getDeterminant(a), dc.det) << dc.n;
    }
    VTMat r;
    mat(r, 2, 3, {1, 2, 3, 4, 5, 6});
    // Starts at 1 so that the 0 checked below can only have come from the failed call. The trace
    // check does the same.
    double det = 1;
    EXPECT_EQ(stdoutOf([&] { det = getDeterminant(r); }), "The mat's size(h:2, w:3) or type(6) error. \n");
    EXPECT_EQ(det, 0.0);
    float tr = 1;
    EXPECT_EQ(stdoutOf([&] { tr = getTrace(r); }), "The mat's size(h:2, w:3) or type(6) error. \n");
    EXPECT_EQ(tr, 0.0f);
    VTMat sq;
    // The large off-diagonal values would show up in the sum if the trace read anything but 1.5
    // and 2.
    mat(sq, 2, 2, {1.5f, 9, 9, 2});
    EXPECT_EQ(getTrace(sq), 3.5f);

    // The last argument picks a row when true and a column when false. Indices start at 0, so row
    // 1 is the second row.
    EXPECT_EQ(getLine(r, 1, true), (std::vector<float>{4, 5, 6}));
    EXPECT_EQ(getLine(r, 2, false), (std::vector<float>{3, 6}));
    // Holds one element at first, so the emptiness checks show that a bad index really returns an
    // empty vector. Index 2 is the first one past a height of 2, and index 3 the first past a
    // width of 3.
    std::vector<float> line{1};
    EXPECT_EQ(stdoutOf([&] { line = getLine(r, 2, true); }), "Index beyond mat.height. \n");
    EXPECT_TRUE(line.empty());
    EXPECT_EQ(stdoutOf([&] { line = getLine(r, 3, false); }), "Index beyond mat.width. \n");
    EXPECT_TRUE(line.empty());
}

TEST(ToolkitLinalg, IsEqual) {
    VTMat a, b, c;
    mat(a, 2, 2, {1, 2, 3, 4});
    // The only difference is 0.05 in the last element, which lies between the two tolerances tried
    // below.
    mat(b, 2, 2, {1, 2, 3, 4.05f}, true);  // another step does not matter
    mat(c, 1, 4, {1, 2, 3, 4});
    EXPECT_TRUE(isEqual(a, b, 0.1f));
    EXPECT_FALSE(isEqual(a, b, 0.01f));
    // The same four values in another shape are unequal whatever the tolerance.
    EXPECT_FALSE(isEqual(a, c, 1.0f));
    VTMat x(2, 2, VT_Uint8C1, true), y(2, 2, VT_Uint8C1, true);
    y.data[1] = 1;
    EXPECT_FALSE(isEqual(x, y, 5.0f));  // bytes compare exactly
    y.data[1] = 0;
    EXPECT_TRUE(isEqual(x, y, 0.0f));
    // Headers without storage have nothing to compare.
    VTMat h1(2, 2, VT_Float32C1, false), h2(2, 2, VT_Float32C1, false);
    EXPECT_TRUE(isEqual(h1, h2, 0.0f));
    // A matrix with storage never matches a header without it here, although size and type agree.
    EXPECT_FALSE(isEqual(h1, a, 0.0f));
}

TEST(ToolkitLinalg, LupFactorsWithPivotingAndSolve) {
    VTMat a, l, u;
    mat(a, 3, 3, {1, 2, 3, -4, 5, 6, 4, 8, 10});
    VTMat orig;
    // The product check below reads this copy, so it stays valid even if the factorisation works
    // inside a.
    cloneVTMat(a, orig);
    // The caller sizes both factors and the permutation before the factorisation fills them.
    l.reset(3, 3, VT_Float32C1, true);
    u.reset(3, 3, VT_Float32C1, true);
    std::vector<int> p(3);
    LUP_Descomposition(a, l, u, p);
    // |-4| and |4| tie in column 0: the first of them (row 1) is the pivot.
    EXPECT_EQ(p[0], 1);
    // Row i of L * U is row p[i] of the input, so the permutation is applied to the row index of
    // orig and not to the product.
    VTMat lu;
    dotf(l, u, lu);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(at(lu, i, j), at(orig, p[i], j), 1e-5) << i << "," << j;
    // L has a unit diagonal with zeros above it, and U has zeros below its diagonal. These are
    // compared exactly, since they should be set and not computed.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(at(l, i, i), 1.0f);
        for (int j = i + 1; j < 3; ++j) EXPECT_EQ(at(l, i, j), 0.0f);
        for (int j = 0; j < i; ++j) EXPECT_EQ(at(u, i, j), 0.0f);
    }
    // The right-hand side is given in the input's row order, and Solve applies p itself: 1 + 4 + 9
    // = 14, -4 + 10 + 18 = 24, 4 + 16 + 30 = 50.
    std::vector<float> x = Solve(l, u, p, {14, 24, 50});  // x = (1, 2, 3)
    expectNear(x, {1, 2, 3}, 1e-4f, "solve");
    // A right-hand side of the wrong length yields an empty solution.
    EXPECT_TRUE(Solve(l, u, p, {1, 2}).empty());
}

TEST(ToolkitLinalg, SingularMatrix) {
    VTMat a, l, u;
    // Row 1 is twice row 0 and row 2 is zero. Once column 0 is eliminated with pivot 2, nothing is
    // left in column 1 to pivot on.
    mat(a, 3, 3, {1, 2, 3, 2, 4, 6, 0, 0, 0});
    l.reset(3, 3, VT_Float32C1, true);
    u.reset(3, 3, VT_Float32C1, true);
    *l.at<float>(2, 0) = 42.0f;
    std::vector<int> p(3);
    // The call reports failure by its message. The marker 42 placed in l shows that the factors
    // are not written when no pivot is found.
    EXPECT_EQ(stdoutOf([&] { LUP_Descomposition(a, l, u, p); }), "矩阵奇异，无法计算逆 \n");
    EXPECT_EQ(at(l, 2, 0), 42.0f);  // left as it was
    EXPECT_EQ(at(u, 0, 0), 0.0f);

    VTMat s, inv;
    mat(s, 3, 3, {1, 2, 3, 2, 4, 6, 0, 0, 0});
    // The message comes three times for this 3 x 3 input, and the result still has full size. A
    // caller therefore has to look for non-finite elements to notice the failure, as the loop
    // below does.
    std::string out = stdoutOf([&] { getInverse(s, inv); });
    EXPECT_EQ(out, "矩阵奇异，无法计算逆 \n矩阵奇异，无法计算逆 \n矩阵奇异，无法计算逆 \n");
    ASSERT_EQ(inv.h, 3);
    bool nonFinite = false;
    for (float v : elements(inv)) nonFinite |= !std::isfinite(v);
    EXPECT_TRUE(nonFinite);
}

TEST(ToolkitLinalg, InverseOfRandomMatrices) {
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> val(-3.0f, 3.0f);
    for (int n : {1, 2, 3, 5}) {
        std::vector<float> v(n * n);
        for (auto& x : v) x = val(rng);
        // Diagonal elements end up between 5 and 11 while the others stay within 3 of zero, which
        // also keeps the 1 x 1 case away from a division by almost nothing.
        for (int i = 0; i < n; ++i) v[i * n + i] += 8.0f;  // well conditioned
        VTMat a, inv, prod;
        mat(a, n, n, v, true);
        getInverse(a, inv);
        ASSERT_EQ(inv.h, n);
        // The product reads a after the inversion, so this also requires getInverse to leave a
        // separate input unchanged.
        dotf(a, inv, prod);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) EXPECT_NEAR(at(prod, i, j), i == j ? 1.0f : 0.0f, 1e-5) << n;
        // Inverting in place must give bit for bit the result of the call with a separate output.
        getInverse(a, a);  // into itself
        EXPECT_TRUE(isEqual(a, inv, 0.0f));
    }
}

// ---------------------------------------------------------------------------

TEST(ToolkitJacobi, EigenvaluesAndVectors) {
    VTMat a, v;
    mat(a, 3, 3, {4, 1, 0, 1, 4, 1, 0, 1, 4});
    VTMat orig;
    // The rotations overwrite a, so the eigenvector equation below needs the original matrix.
    cloneVTMat(a, orig);
    // v has to start as the identity because each rotation is accumulated into it. Column k then
    // becomes the eigenvector for eigen[k].
    getIdentityMat(3, v);
    std::vector<float> eigen(3);
    jacobi(a, 3, eigen, v);
    // The eigenvalues come in no promised order. A sorted copy is compared, while eigen keeps the
    // order that pairs it with the columns of v.
    std::vector<float> sorted = eigen;
    std::sort(sorted.begin(), sorted.end());
    expectNear(sorted, {4 - std::sqrt(2.0f), 4, 4 + std::sqrt(2.0f)}, 1e-5f, "eigen");
    for (int k = 0; k < 3; ++k) {  // orig * v_k = eigen_k * v_k
        for (int i = 0; i < 3; ++i) {
            float s = 0;
            for (int j = 0; j < 3; ++j) s += at(orig, i, j) * at(v, j, k);
            EXPECT_NEAR(s, eigen[k] * at(v, i, k), 1e-5);
        }
    }
    // Negative eigenvalues are reported as 0.
    VTMat b, w;
    mat(b, 2, 2, {1, 2, 2, 1});  // eigenvalues 3 and -1
    getIdentityMat(2, w);
    std::vector<float> e2(2);
    jacobi(b, 2, e2, w);
    std::sort(e2.begin(), e2.end());
    EXPECT_EQ(e2[0], 0.0f);
    EXPECT_NEAR(e2[1], 3.0f, 1e-6);
}

TEST(ToolkitJacobi, RotateSkipsTinyElements) {
    VTMat a, v;
    mat(a, 2, 2, {1, 5e-9f, 5e-9f, 2});
    getIdentityMat(2, v);
    // rotate never sets this flag to true; it only clears it when it has to act. A sweep therefore
    // starts with true and has converged if the flag survives. Here 5e-9 is small enough to be
    // skipped, and 0.5 below is not.
    bool converged = true;
    rotate(a, 0, 1, converged, v);
    EXPECT_TRUE(converged);
    EXPECT_EQ(elements(a), (std::vector<float>{1, 5e-9f, 5e-9f, 2}));
    EXPECT_EQ(elements(v), (std::vector<float>{1, 0, 0, 1}));
    *a.at<float>(0, 1) = *a.at<float>(1, 0) = 0.5f;
    rotate(a, 0, 1, converged, v);
    EXPECT_FALSE(converged);
    EXPECT_NEAR(at(a, 0, 1), 0.0f, 1e-6);
}

TEST(ToolkitJacobi, StopsAfterThirtySweeps) {
    // Entries near 1e8 keep float rounding residues far above 1e-8 in the
    // off-diagonal, so the sweeps never converge.
    const std::vector<float> vals{1e8f, 1, 0.5f, 1, 1e8f + 8, 3, 0.5f, 3, -1e8f};
    // Replays count sweeps by hand, visiting (0,1), (0,2), (1,2). This has to be the order jacobi
    // uses, or the exact comparisons below could not hold.
    auto sweeps = [&](int count, VTMat& a, VTMat& v) {
        mat(a, 3, 3, vals);
        getIdentityMat(3, v);
        for (int s = 0; s < count; ++s) {
            bool converged = true;
            for (int i = 0; i < 3; ++i)
                for (int j = i + 1; j < 3; ++j) rotate(a, i, j, converged, v);
            ASSERT_FALSE(converged);
        }
    };
    VTMat a30, v30, a31, v31, a, v;
    sweeps(30, a30, v30);
    sweeps(31, a31, v31);
    // Without this, a match with a30 would not prove that jacobi stopped at 30 sweeps and not one
    // later.
    ASSERT_FALSE(isEqual(a30, a31, 0.0f));  // each sweep still changes the matrix
    mat(a, 3, 3, vals);
    getIdentityMat(3, v);
    std::vector<float> eigen(3);
    jacobi(a, 3, eigen, v);
    // Equality with zero tolerance ties both the number and the order of rotations to the manual
    // sweeps.
    EXPECT_TRUE(isEqual(a, a30, 0.0f));
    EXPECT_TRUE(isEqual(v, v30, 0.0f));
    EXPECT_GE(std::fabs(at(a, 0, 1)), 1e-8f);
}

TEST(ToolkitSvd, TallMatrixIsTransposedInPlace) {
    VTMat a, u, v;
    // A 3 x 2 input comes back as its 2 x 3 transpose, so u is 2 x 2, v is 3 x 3, and both
    // describe the transposed matrix.
    mat(a, 3, 2, {1, 0, 0, 2, 0, 0});
    std::vector<float> sigma;
    ASSERT_EQ(svd(a, u, v, sigma), 0);
    EXPECT_EQ(a.h, 2);
    EXPECT_EQ(a.w, 3);
    EXPECT_EQ(u.h, 2);
    EXPECT_EQ(u.w, 2);
    EXPECT_EQ(v.h, 3);
    EXPECT_EQ(v.w, 3);
    // Singular values are in descending order. There are three, one per row of v, and the extra
    // one is 0, which is why the sums below can stop at k = 2.
    expectNear(sigma, {2, 1, 0}, 1e-6f, "sigma");
    // a = U * S * V^T on the non-zero values.
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) {
            float s = 0;
            // Vectors are the columns of u and v, so v is indexed (j, k) to act as its transpose.
            for (int k = 0; k < 2; ++k) s += at(u, i, k) * sigma[k] * at(v, j, k);
            EXPECT_NEAR(s, at(a, i, j), 1e-6) << i << "," << j;
        }
}

TEST(ToolkitSvd, SquareMatrixReconstructs) {
    VTMat a, u, v, orig;
    mat(a, 2, 2, {3, 1, -2, 4}, true);
    cloneVTMat(a, orig);
    std::vector<float> sigma;
    ASSERT_EQ(svd(a, u, v, sigma), 0);
    EXPECT_GT(sigma[0], sigma[1]);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            float s = 0;
            for (int k = 0; k < 2; ++k) s += at(u, i, k) * sigma[k] * at(v, j, k);
            EXPECT_NEAR(s, at(orig, i, j), 1e-4) << i << "," << j;
        }
    VTMat bytes(2, 2, VT_Uint8C1, true);
    int rc = 0;
    EXPECT_EQ(stdoutOf([&] { rc = svd(bytes, u, v, sigma); }), "The input matrix A is empty or type(1) error. \n");
    EXPECT_EQ(rc, -1);
}

// ---------------------------------------------------------------------------
// Similarity transform

namespace {

// Five landmarks stored as x, y pairs: the first point is (38.29, 51.70).
const std::vector<float> kFace = {38.29f, 51.70f, 73.53f, 51.50f, 56.02f, 71.74f, 41.55f, 92.37f, 70.73f, 92.20f};

// dst point = s * R(angle) * p + (tx, ty), optionally mirrored in x first.
std::vector<float> similar(const std::vector<float>& pts, float s, float angle, float tx, float ty, bool mirror) {
    std::vector<float> out;
    const float c = std::cos(angle), sn = std::sin(angle);
    for (size_t i = 0; i < pts.size(); i += 2) {
        // Mirroring negates x before the rotation, so the combined map has a negative determinant,
        // which no rotation with a positive scale can produce.
        float x = mirror ? -pts[i] : pts[i], y = pts[i + 1];
        out.push_back(s * (c * x - sn * y) + tx);
        out.push_back(s * (sn * x + c * y) + ty);
    }
    return out;
}

// Applies t as a row-major 2 x 3 matrix, (t0 t1 t2; t3 t4 t5), to each source point and compares
// the result with its destination point.
void expectMaps(const std::vector<float>& t, const std::vector<float>& src, const std::vector<float>& dst,
                float tol) {
    ASSERT_EQ(t.size(), 6u);
    for (size_t i = 0; i < src.size(); i += 2) {
        float x = src[i], y = src[i + 1];
        EXPECT_NEAR(t[0] * x + t[1] * y + t[2], dst[i], tol) << "point " << i / 2;
        EXPECT_NEAR(t[3] * x + t[4] * y + t[5], dst[i + 1], tol) << "point " << i / 2;
    }
}

}  // namespace

struct TransCase {
    const char* name;
    float s, angle, tx, ty;
    std::vector<float> want;  // expected (a, b, tx, c, d, ty), empty when not fixed
};

TEST(ToolkitTrans, ExactSimilarities) {
    const TransCase cases[] = {
        {"identity", 1, 0, 0, 0, {1, 0, 0, 0, 1, 0}},
        {"scale_shift", 2, 0, 10, 20, {2, 0, 10, 0, 2, 20}},
        {"rotate_scale", 1.5f, 0.5236f, -30, 7, {}},
        {"shrink_turn", 0.25f, -2.5f, 100, -40, {}},
    };
    for (const TransCase& tc : cases) {
        std::vector<float> dst = similar(kFace, tc.s, tc.angle, tc.tx, tc.ty, false);
        // The last two arguments are the dimension and the number of points, whose product must
        // equal the length of each vector.
        std::vector<float> t = getTransWithVector(kFace, dst, 2, 5);
        ASSERT_EQ(t.size(), 6u) << tc.name;
        if (!tc.want.empty()) expectNear(t, tc.want, 2e-3f, tc.name);
        expectMaps(t, kFace, dst, 2e-2f);
        EXPECT_NEAR(t[0], t[4], 1e-4) << tc.name;  // a similarity: [[a, -b], [b, a]]
        EXPECT_NEAR(t[1], -t[3], 1e-4) << tc.name;
        // The first column is s * (cos, sin), so its length gives back the scale.
        EXPECT_NEAR(std::hypot(t[0], t[3]), tc.s, 1e-4) << tc.name;
    }
}

TEST(ToolkitTrans, MirroredPointsGiveARotationNotAReflection) {
    // The targets are (-x, y), which a rotation cannot reach exactly. The test therefore checks
    // the form of the result and not where the points land.
    std::vector<float> dst = similar(kFace, 1, 0, 0, 0, true);
    std::vector<float> t = getTransWithVector(kFace, dst, 2, 5);
    ASSERT_EQ(t.size(), 6u);
    // For the form [[a, -b], [b, a]] the determinant is a^2 + b^2. A reflection would make it
    // negative.
    EXPECT_GT(t[0] * t[4] - t[1] * t[3], 0.0f);
    EXPECT_NEAR(t[0], t[4], 1e-4);
    EXPECT_NEAR(t[1], -t[3], 1e-4);
}

TEST(ToolkitTrans, TwoPointsAreFittedExactly) {
    // Two points give a covariance of rank one, so its second singular value carries no direction.
    // Excluding reflections is what still makes the rotation unique.
    const std::vector<float> src{10, 20, 50, 20};
    for (auto [s, angle] : {std::make_pair(1.0f, 0.0f), std::make_pair(2.0f, 0.7f), std::make_pair(0.5f, -2.0f)}) {
        std::vector<float> dst = similar(src, s, angle, 5, -3, false);
        std::vector<float> t = getTransWithVector(src, dst, 2, 2);
        ASSERT_EQ(t.size(), 6u) << s << "," << angle;
        expectMaps(t, src, dst, 1e-3f);
        EXPECT_NEAR(t[0], t[4], 1e-5);
        EXPECT_NEAR(t[1], -t[3], 1e-5);
        EXPECT_NEAR(t[0], s * std::cos(angle), 1e-5);
        EXPECT_NEAR(t[3], s * std::sin(angle), 1e-5);
    }
    // Collinear landmarks fix the rotation as well.
    const std::vector<float> line{0, 0, 1, 1, 3, 3, 4, 4};
    std::vector<float> dst = similar(line, 3, 0.3f, 1, 2, false);
    std::vector<float> t = getTransWithVector(line, dst, 2, 4);
    ASSERT_EQ(t.size(), 6u);
    expectMaps(t, line, dst, 1e-3f);
    EXPECT_NEAR(t[0], t[4], 1e-4);
    EXPECT_NEAR(t[1], -t[3], 1e-4);
}

namespace {
// The least-squares similarity of 2-D point sets in double precision: with
// centred points, a = sum(s . d) / sum(|s|^2) and b = sum(s x d) / sum(|s|^2)
// give (a, -b, tx, b, a, ty), the transform the centring, covariance, SVD and
// reflection steps arrive at.
std::vector<double> leastSquaresSimilarity(const std::vector<float>& src, const std::vector<float>& dst) {
    // For example, (0,0), (2,0) mapped to (0,0), (0,4) gives dot = 0, cross = 4 and var = 2, so a
    // = 0 and b = 2: a quarter turn with scale 2. The source points must not all coincide, or var
    // is 0 and the division fails.
    const size_t n = src.size() / 2;
    double ms[2] = {0, 0}, md[2] = {0, 0};
    for (size_t j = 0; j < n; ++j)
        for (int i = 0; i < 2; ++i) {
            ms[i] += src[2 * j + i] / (double)n;
            md[i] += dst[2 * j + i] / (double)n;
        }
    double dot = 0, cross = 0, var = 0;
    for (size_t j = 0; j < n; ++j) {
        const double sx = src[2 * j] - ms[0], sy = src[2 * j + 1] - ms[1];
        const double dx = dst[2 * j] - md[0], dy = dst[2 * j + 1] - md[1];
        dot += sx * dx + sy * dy;
        cross += sx * dy - sy * dx;
        var += sx * sx + sy * sy;
    }
    const double a = dot / var, b = cross / var;
    // The shift is chosen so that the source mean lands exactly on the destination mean.
    return {a, -b, md[0] - (a * ms[0] - b * ms[1]), b, a, md[1] - (b * ms[0] + a * ms[1])};
}
}  // namespace

TEST(ToolkitTrans, IllConditionedThreePointSets) {
    // Three points almost on a line: the covariance's singular values differ
    // by a factor of about 1e-4. That is small but real: leaving the smaller
    // one out shifts the transform. Where the decomposition of A^T A cannot
    // resolve it (the set lies askew to the axes, so the small eigenvalue is
    // swamped by the rounding of the large one), using it would be worse.
    struct Case {
        const char* name;
        std::vector<float> src, dst;
        float tolLinear, tolShift;
    };
    std::vector<float> askew = similar({0, 0, 100, 0, 50, 1}, 1, 0.7f, 30, 40, false);
    std::vector<float> askewDst = similar(askew, 1.5f, 0, 3, -7, false);
    // Moves the x of the third target point, so no similarity fits exactly and the least-squares
    // answer depends on the small singular value.
    askewDst[4] += 0.2f;
    // The points span 200 in x but only 2 in y. Centred, the sums of squares are 20000 and about
    // 2.7, a ratio of about 1.3e-4.
    std::vector<float> level{200, 300, 400, 300, 300, 302};
    std::vector<float> levelDst = similar(level, 0.5f, 0, 41, -12, false);
    const float jitter[6] = {0.3f, -0.2f, -0.1f, 0.4f, 0.2f, -0.3f};
    for (int i = 0; i < 6; ++i) levelDst[i] += jitter[i];
    const Case cases[] = {
        {"level", level, levelDst, 1e-5f, 2e-3f},
        {"askew", askew, askewDst, 1e-3f, 2e-2f},
    };
    for (const Case& tc : cases) {
        std::vector<float> t = getTransWithVector(tc.src, tc.dst, 2, 3);
        ASSERT_EQ(t.size(), 6u) << tc.name;
        std::vector<double> want = leastSquaresSimilarity(tc.src, tc.dst);
        // The shifts, elements 2 and 5, get a wider tolerance because errors in the linear part
        // are multiplied by the coordinates: 1e-6 at x = 300 already moves the shift by 3e-4.
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(t[i], want[i], (i == 2 || i == 5) ? tc.tolShift : tc.tolLinear) << tc.name << " element " << i;
    }
}

TEST(ToolkitTrans, DegeneratePointSetsGiveNoTransform) {
    // Coinciding points have no spread, so as a source they leave scale and rotation undefined,
    // and as a destination they would force the scale to 0. Both directions are refused.
    const std::vector<float> same{5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
    std::vector<float> t{1};
    EXPECT_EQ(stdoutOf([&] { t = getTransWithVector(same, kFace, 2, 5); }),
              "The point sets are degenerate: no similarity transform. \nGet transMatrix failed. \n");
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(stdoutOf([&] { t = getTransWithVector(kFace, same, 2, 5); }),
              "The point sets are degenerate: no similarity transform. \nGet transMatrix failed. \n");
    EXPECT_TRUE(t.empty());
    std::vector<float> bad = kFace;
    // One NaN coordinate must lead to an empty result and not to a transform full of NaN. The
    // printed text is captured but not compared.
    bad[3] = NAN;
    stdoutOf([&] { t = getTransWithVector(kFace, bad, 2, 5); });
    EXPECT_TRUE(t.empty());
}

TEST(ToolkitTrans, ArgumentErrors) {
    std::vector<float> t{1};
    EXPECT_EQ(stdoutOf([&] { t = getTransWithVector({}, kFace, 2, 5); }), "The input vector is empty. \n");
    EXPECT_TRUE(t.empty());
    // 2 * 4 = 8 does not match the 10 values given. The next call has a correct source but a
    // destination of only 2 values.
    EXPECT_EQ(stdoutOf([&] { t = getTransWithVector(kFace, kFace, 2, 4); }), "The input vector size error. \n");
    EXPECT_EQ(stdoutOf([&] { t = getTransWithVector(kFace, {1, 2}, 2, 5); }), "The input vector size error. \n");
    EXPECT_TRUE(t.empty());

    VTMat src, dst, T, none;
    mat(src, 2, 5, kFace);
    mat(dst, 2, 5, kFace);
    // getTrans takes a ready-made matrix one larger than the dimension, here 3 x 3 for 2-D points,
    // whereas getTransWithVector returns only the top rows.
    T.reset(3, 3, VT_Float32C1, true);
    int rc = 0;
    EXPECT_EQ(stdoutOf([&] { rc = getTrans(none, dst, 2, 5, T); }), "The input mat is empty. \n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(stdoutOf([&] { rc = getTrans(src, dst, 0, 5, T); }), "The param rows and cols cannot be zero. \n");
    EXPECT_EQ(rc, -1);
    // Same element count, but the points would be read across rows.
    EXPECT_EQ(stdoutOf([&] { rc = getTrans(src, dst, 5, 2, T); }),
              "The VTMat(src.h:2, src.w:5, src.t:6, dst.h:2, dst.w:5, dst.t:6) or size(rows:5, cols:2) error. \n");
    EXPECT_EQ(rc, -1);
    // Source and destination hold the same values, so the answer is the identity, including the
    // homogeneous last row 0, 0, 1.
    ASSERT_EQ(getTrans(src, dst, 2, 5, T), 0);
    expectNear(elements(T), {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-3f, "homogeneous identity");
}

TEST(ToolkitTrans, ThreeDimensionalPoints) {
    // Five 3-D points (one per column) rotated about z, scaled and shifted.
    const float c = std::cos(0.4f), s = std::sin(0.4f);
    // The origin, one point on each axis and (1, 1, 1) do not lie in one plane, so the rotation is
    // fixed in all three dimensions.
    std::vector<float> pts{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 1, 1};
    std::vector<float> moved;
    for (size_t i = 0; i < pts.size(); i += 3) {
        float x = pts[i], y = pts[i + 1], z = pts[i + 2];
        moved.push_back(2 * (c * x - s * y) + 1);
        moved.push_back(2 * (s * x + c * y) + 2);
        moved.push_back(2 * z + 3);
    }
    std::vector<float> t = getTransWithVector(pts, moved, 3, 5);
    // Twelve values are the top three rows of a 4 x 4 homogeneous matrix, row by row, with the
    // shift at indices 3, 7 and 11. The z row is 0, 0, 2, 3 because the turn about z leaves only
    // scale and shift there.
    ASSERT_EQ(t.size(), 12u);
    expectNear(t, {2 * c, -2 * s, 0, 1, 2 * s, 2 * c, 0, 2, 0, 0, 2, 3}, 1e-3f, "3d");
}
