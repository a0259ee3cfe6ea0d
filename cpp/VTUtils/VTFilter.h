// Filters and matrix shaping: the box filter and discrete cosine transform of
// the perceptual fingerprint, L2 normalisation and extreme-value search of
// face matching, and the transposes, flips, reshapes and expansions of
// one-channel float matrices used by the linear algebra.
//
// Stateless and single-threaded; messages are printed to standard output.
#pragma once

#include <vector>

#include "VTUtils/VTMat.h"

namespace Vantrel {

// Box filter of odd size filterSize over a gray image, in place, borders
// replicated; each output is trunc(sum / filterSize^2).
// 0; -1 empty, not VT_Uint8C1, or a size that is not a positive odd number;
// -2 image smaller than the filter.
int meanfilter(VTMat& mat, int filterSize);

// count x count DCT coefficients (row-major) of a size x size 8-bit image
// (first channel), from the library's 16 x 64 cosine table; empty on error.
std::vector<double> dctTrans(const VTMat& src, int size, int count);
// The cosine table dctTrans reads: 16 rows of 64 entries, row-major.
const double* dctTable();

// Divides every element of a float matrix by the L2 norm of all elements.
// A matrix whose norm is 0 is left unchanged.
void normalized(VTMat& mat);

// Extremes of the first channel in row-major scan order, with their column
// and row. maxValue starts from 0 at (0, 0); minValue from element (0, 0).
// T must match the matrix's element type (float or unsigned char).
template <typename T>
T maxValue(const VTMat& mat, int& col, int& row);
template <typename T>
T minValue(const VTMat& mat, int& col, int& row);

// One-channel float matrices (VT_Float32C1); other inputs are ignored.
void getTranspose(const VTMat& src, VTMat& dst);
void Transpose(VTMat& mat);
void getFlip(const VTMat& src, VTMat& dst, bool horizontal);
void reshape(const VTMat& src, unsigned rows, unsigned cols, VTMat& dst);
// src copied to the top-left of a rows x cols matrix filled with value.
void expand(const VTMat& src, float value, unsigned rows, unsigned cols, VTMat& dst);
// src with `line` appended as a last row (asRow) or a last column.
void expand(const VTMat& src, std::vector<float> line, bool asRow, VTMat& dst);

}  // namespace Vantrel
