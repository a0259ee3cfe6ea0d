// Dense linear algebra on small one-channel float matrices (VT_Float32C1) and
// float vectors, and the least-squares similarity transform (Umeyama) that
// maps face landmarks onto a reference template.
//
// Results go into caller-provided matrices, which are reset (packed,
// zero-filled) unless stated; messages are printed to standard output.
#pragma once

#include <vector>

#include "VTUtils/VTMat.h"

namespace Vantrel {

void getIdentityMat(unsigned n, VTMat& out);
void getDiagonalMat(const std::vector<float>& d, VTMat& out);

// Matrix product a * b (out may be one of the inputs).
void dotf(const VTMat& a, const VTMat& b, VTMat& out);
// Inner product, products in float summed in double; 0 for empty or unequal
// lengths.
float dotf(std::vector<float> a, std::vector<float> b);

void scalarMultiple(float s, const VTMat& a, VTMat& out);
// Element-wise a + b and a - b of equally shaped float matrices.
void add(const VTMat& a, const VTMat& b, VTMat& out);
void sub(const VTMat& a, const VTMat& b, VTMat& out);

// Cofactor expansion along the first row, in double; 0 on error.
double getDeterminant(const VTMat& a);
float getTrace(const VTMat& a);
float getSum(const VTMat& a);
float getMean(const VTMat& a);
// Row (isRow) or column `index`; empty on error.
std::vector<float> getLine(const VTMat& a, unsigned index, bool isRow);
// Float types compare within eps, others exactly.
bool isEqual(const VTMat& a, const VTMat& b, float eps);

// LU factors of the square matrix a with row pivoting (a is overwritten).
// l and u are the caller's zero-filled n x n matrices (reset when they are
// not); p receives the row permutation.
void LUP_Descomposition(VTMat& a, VTMat& l, VTMat& u, std::vector<int>& p);
// x with a * x = b from the factors; empty when the inputs do not fit.
std::vector<float> Solve(const VTMat& l, const VTMat& u, std::vector<int> p, std::vector<float> b);
void getInverse(const VTMat& a, VTMat& out);

// One Jacobi rotation zeroing a(p, q); clears `converged` when it rotates.
void rotate(VTMat& a, int p, int q, bool& converged, VTMat& v);
// Eigenvalues (eigen, n entries) and accumulated eigenvectors (v, initialised
// by the caller) of a symmetric matrix, at most 30 sweeps.
void jacobi(VTMat& a, int n, std::vector<float>& eigen, VTMat& v);
// Singular value decomposition from the eigen-decomposition of a^T a. A matrix
// with fewer columns than rows is transposed in place first. 0, or -1.
int svd(VTMat& a, VTMat& u, VTMat& v, std::vector<float>& sigma);

// Similarity transform (rotation, uniform scale, translation) taking the
// `cols` points of dimension `rows` in src (one point per column) onto dst,
// as a (rows+1) x (rows+1) homogeneous matrix in t. -1 on bad input and on
// point sets that determine no transform.
int getTrans(VTMat& src, VTMat& dst, int rows, int cols, VTMat& t);
// The same from flat vectors of interleaved points (x0, y0, x1, y1, ... for
// rows = 2): the first `rows` rows of the transform, row-major; empty on error.
std::vector<float> getTransWithVector(const std::vector<float>& src, const std::vector<float>& dst, int rows,
                                      int cols);

}  // namespace Vantrel
