#include "VTUtils/VTLinalg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "VTUtils/VTFilter.h"
#include "VTUtils/VTImageProcDetail.h"

namespace Vantrel {

using detail::checkHeader;
using detail::headerFits;
using detail::takeOver;

namespace {

bool isFloatC1(const VTMat& m) { return !m.empty() && m.t == VT_Float32C1 && headerFits(m, 1); }

inline float& el(VTMat& m, int r, int c) { return *m.at<float>(r, c); }
inline float el(const VTMat& m, int r, int c) { return *m.at<float>(r, c); }

void printPairError(const VTMat& a, const VTMat& b) {
    std::printf("Input mat's size(mat1.h:%d, mat1.w:%d; mat2.h:%d, mat2.w:%d) or type(mat1.t:%d, mat2.t:%d) error. \n",
                a.h, a.w, b.h, b.w, (int)a.t, (int)b.t);
}

void printSquareError(const VTMat& a) {
    std::printf("The mat's size(h:%d, w:%d) or type(%d) error. \n", a.h, a.w, (int)a.t);
}

const char* const kSingular = "矩阵奇异，无法计算逆 \n";
const char* const kDegenerate = "The point sets are degenerate: no similarity transform. \n";

bool allFinite(const VTMat& m) {
    for (int r = 0; r < m.h; ++r)
        for (int x = 0; x < m.w; ++x)
            if (!std::isfinite(el(m, r, x))) return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------

void getIdentityMat(unsigned n, VTMat& out) {
    if (n > 46340) return;  // n * n must stay an int
    out.reset((int)n, (int)n, VT_Float32C1, true);
    if (out.data == nullptr) return;
    for (int i = 0; i < (int)n; ++i) el(out, i, i) = 1.0f;
}

void getDiagonalMat(const std::vector<float>& d, VTMat& out) {
    if (d.empty() || d.size() > 46340) return;
    const int n = (int)d.size();
    out.reset(n, n, VT_Float32C1, true);
    if (out.data == nullptr) return;
    for (int i = 0; i < n; ++i) el(out, i, i) = d[i];
}

void dotf(const VTMat& a, const VTMat& b, VTMat& out) {
    if (a.empty() || b.empty()) return;
    if (a.w != b.h || a.t != VT_Float32C1 || b.t != VT_Float32C1) {
        printPairError(a, b);
        return;
    }
    if (!checkHeader(a, 1) || !checkHeader(b, 1)) return;
    VTMat tmp;
    tmp.reset(a.h, b.w, VT_Float32C1, true);
    if (tmp.data == nullptr) return;
    if (b.w == 1) {
        // Matrix times column (a feature table against one embedding): each
        // output is the same sum as below, in the same order, but eight rows
        // advance together, so the additions of different rows overlap.
        std::vector<float> x((size_t)a.w);
        for (int j = 0; j < a.w; ++j) x[(size_t)j] = el(b, j, 0);
        const float* xv = x.data();
        int i = 0;
        for (; i + 8 <= a.h; i += 8) {
            const float* r[8];
            for (int q = 0; q < 8; ++q) r[q] = a.getRow<float>(i + q);
            float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f, s4 = 0.0f, s5 = 0.0f, s6 = 0.0f, s7 = 0.0f;
            for (int j = 0; j < a.w; ++j) {
                const float v = xv[j];
                s0 += r[0][j] * v;
                s1 += r[1][j] * v;
                s2 += r[2][j] * v;
                s3 += r[3][j] * v;
                s4 += r[4][j] * v;
                s5 += r[5][j] * v;
                s6 += r[6][j] * v;
                s7 += r[7][j] * v;
            }
            const float sums[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
            for (int q = 0; q < 8; ++q) el(tmp, i + q, 0) = sums[q];
        }
        for (; i < a.h; ++i) {
            const float* row = a.getRow<float>(i);
            float sum = 0.0f;
            for (int j = 0; j < a.w; ++j) sum += row[j] * xv[j];
            el(tmp, i, 0) = sum;
        }
        takeOver(out, tmp);
        return;
    }
    for (int i = 0; i < a.h; ++i) {
        float* o = tmp.getRow<float>(i);
        for (int j = 0; j < a.w; ++j) {
            const float aij = el(a, i, j);
            const float* brow = b.getRow<float>(j);
            for (int k = 0; k < b.w; ++k) o[k] += aij * brow[k];
        }
    }
    takeOver(out, tmp);
}

float dotf(std::vector<float> a, std::vector<float> b) {
    if (a.empty() || a.size() != b.size()) return 0.0f;
    double s = 0.0;
    for (size_t i = 0; i < a.size(); ++i) s += (double)(a[i] * b[i]);
    return (float)s;
}

void scalarMultiple(float s, const VTMat& a, VTMat& out) {
    if (!isFloatC1(a)) return;
    VTMat tmp;
    tmp.reset(a.h, a.w, VT_Float32C1, true);
    if (tmp.data == nullptr) return;
    for (int i = 0; i < a.h; ++i)
        for (int j = 0; j < a.w; ++j) el(tmp, i, j) = s * el(a, i, j);
    takeOver(out, tmp);
}

namespace {
template <typename Op>
void elementWise(const VTMat& a, const VTMat& b, VTMat& out, Op op) {
    if (a.empty() || b.empty()) return;
    if (a.h != b.h || a.w != b.w || a.t != b.t || a.t <= VT_Float32C0) {
        printPairError(a, b);
        return;
    }
    const int c = VTMat::getChannelWithType(a.t);
    if (c == 0 || !checkHeader(a, c) || !checkHeader(b, c)) return;
    VTMat tmp;
    tmp.reset(a.h, a.w, a.t, true);
    if (tmp.data == nullptr) return;
    for (int i = 0; i < a.h; ++i) {
        const float* pa = a.getRow<float>(i);
        const float* pb = b.getRow<float>(i);
        float* o = tmp.getRow<float>(i);
        for (int x = 0; x < a.w; ++x)
            for (int k = 0; k < c; ++k) o[x * c + k] = op(pa[x * a.c + k], pb[x * b.c + k]);
    }
    takeOver(out, tmp);
}
}  // namespace

void add(const VTMat& a, const VTMat& b, VTMat& out) {
    elementWise(a, b, out, [](float x, float y) { return x + y; });
}

void sub(const VTMat& a, const VTMat& b, VTMat& out) {
    elementWise(a, b, out, [](float x, float y) { return x - y; });
}

// ---------------------------------------------------------------------------

namespace {
double determinant(const VTMat& a) {
    const int n = a.h;
    if (n == 1) return el(a, 0, 0);
    if (n == 2) return (double)el(a, 0, 0) * el(a, 1, 1) - (double)el(a, 0, 1) * el(a, 1, 0);
    double det = 0.0;
    VTMat minor(n - 1, n - 1, VT_Float32C1, true);
    if (minor.data == nullptr) return 0.0;
    for (int i = 0; i < n; ++i) {
        for (int r = 1; r < n; ++r)
            for (int c = 0, mc = 0; c < n; ++c)
                if (c != i) el(minor, r - 1, mc++) = el(a, r, c);
        double term = (double)el(a, 0, i) * determinant(minor);
        det += (i % 2 == 0) ? term : -term;
    }
    return det;
}
}  // namespace

double getDeterminant(const VTMat& a) {
    if (a.empty()) return 0.0;
    if (a.h != a.w || a.t != VT_Float32C1) {
        printSquareError(a);
        return 0.0;
    }
    if (!checkHeader(a, 1)) return 0.0;
    return determinant(a);
}

float getTrace(const VTMat& a) {
    if (a.empty()) return 0.0f;
    if (a.h != a.w || a.t != VT_Float32C1) {
        printSquareError(a);
        return 0.0f;
    }
    if (!checkHeader(a, 1)) return 0.0f;
    float s = 0.0f;
    for (int i = 0; i < a.h; ++i) s += el(a, i, i);
    return s;
}

float getSum(const VTMat& a) {
    if (a.empty() || a.elemType != VT_Float32 || !headerFits(a)) return 0.0f;
    double s = 0.0;
    for (int r = 0; r < a.h; ++r) {
        const float* p = a.getRow<float>(r);
        for (int x = 0; x < a.w * a.c; ++x) s += p[x];
    }
    return (float)s;
}

float getMean(const VTMat& a) {
    if (a.empty() || a.elemType != VT_Float32 || !headerFits(a)) return 0.0f;
    return getSum(a) / (float)a.total();
}

std::vector<float> getLine(const VTMat& a, unsigned index, bool isRow) {
    std::vector<float> line;
    if (!isFloatC1(a)) return line;
    if (isRow) {
        if (index >= (unsigned)a.h) {
            std::printf("Index beyond mat.height. \n");
            return line;
        }
        const float* p = a.getRow<float>((int)index);
        line.assign(p, p + a.w);
    } else {
        if (index >= (unsigned)a.w) {
            std::printf("Index beyond mat.width. \n");
            return line;
        }
        for (int r = 0; r < a.h; ++r) line.push_back(el(a, r, (int)index));
    }
    return line;
}

bool isEqual(const VTMat& a, const VTMat& b, float eps) {
    if (a.h != b.h || a.w != b.w || a.t != b.t) return false;
    const int c = VTMat::getChannelWithType(a.t);
    if (a.h <= 0 || a.w <= 0 || c == 0) return true;  // no elements to differ
    if (a.data == nullptr || b.data == nullptr) return a.data == b.data;
    if (!headerFits(a, c) || !headerFits(b, c)) return false;
    for (int r = 0; r < a.h; ++r)
        for (int x = 0; x < a.w; ++x)
            for (int k = 0; k < c; ++k) {
                if (a.t > VT_Float32C0) {
                    if (std::fabs(*a.at<float>(r, x, k) - *b.at<float>(r, x, k)) > eps) return false;
                } else if (*a.at<unsigned char>(r, x, k) != *b.at<unsigned char>(r, x, k)) {
                    return false;
                }
            }
    return true;
}

// ---------------------------------------------------------------------------

namespace {
bool isSquareF32(const VTMat& m, int n) { return isFloatC1(m) && m.h == n && m.w == n; }
}  // namespace

void LUP_Descomposition(VTMat& a, VTMat& l, VTMat& u, std::vector<int>& p) {
    if (!isFloatC1(a) || a.h != a.w) return;
    const int n = a.h;
    if (!isSquareF32(l, n)) l.reset(n, n, VT_Float32C1, true);
    if (!isSquareF32(u, n)) u.reset(n, n, VT_Float32C1, true);
    if (l.data == nullptr || u.data == nullptr) return;
    if ((int)p.size() < n) p.resize(n);
    for (int i = 0; i < n; ++i) p[i] = i;
    for (int i = 0; i < n - 1; ++i) {
        float best = 0.0f;
        int pivot = i;
        for (int j = i; j < n; ++j) {
            float v = std::fabs(el(a, j, i));
            if (v > best) {
                best = v;
                pivot = j;
            }
        }
        if (best == 0.0f) {
            std::printf("%s", kSingular);
            return;
        }
        std::swap(p[i], p[pivot]);
        if (pivot != i)
            for (int k = 0; k < n; ++k) std::swap(el(a, i, k), el(a, pivot, k));
        for (int j = i + 1; j < n; ++j) {
            const float f = el(a, j, i) / el(a, i, i);
            for (int k = i + 1; k < n; ++k) el(a, j, k) -= f * el(a, i, k);
            el(a, j, i) = f;
        }
    }
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < i; ++j) el(l, i, j) = el(a, i, j);
        el(l, i, i) = 1.0f;
        for (int k = i; k < n; ++k) el(u, i, k) = el(a, i, k);
    }
}

std::vector<float> Solve(const VTMat& l, const VTMat& u, std::vector<int> p, std::vector<float> b) {
    std::vector<float> x;
    if (!isFloatC1(l)) return x;
    const int n = l.h;
    if (!isSquareF32(l, n) || !isSquareF32(u, n) || (int)p.size() < n || (int)b.size() < n) return x;
    for (int i = 0; i < n; ++i)
        if (p[i] < 0 || p[i] >= (int)b.size()) return x;
    std::vector<float> y(n);
    for (int i = 0; i < n; ++i) {
        float s = b[p[i]];
        for (int k = 0; k < i; ++k) s -= el(l, i, k) * y[k];
        y[i] = s;
    }
    x.assign(n, 0.0f);
    for (int i = n - 1; i >= 0; --i) {
        float s = y[i];
        for (int j = n - 1; j > i; --j) s -= el(u, i, j) * x[j];
        x[i] = s / el(u, i, i);
    }
    return x;
}

void getInverse(const VTMat& a, VTMat& out) {
    if (!isFloatC1(a) || a.h != a.w) return;
    const int n = a.h;
    VTMat inv;
    inv.reset(n, n, VT_Float32C1, true);
    if (inv.data == nullptr) return;
    for (int i = 0; i < n; ++i) {
        VTMat work, l, u;
        cloneVTMat(a, work);
        l.reset(n, n, VT_Float32C1, true);
        u.reset(n, n, VT_Float32C1, true);
        std::vector<int> p(n);
        LUP_Descomposition(work, l, u, p);
        std::vector<float> e(n, 0.0f);
        e[i] = 1.0f;
        std::vector<float> x = Solve(l, u, p, e);
        if ((int)x.size() != n) return;
        std::memcpy(inv.getRow<float>(i), x.data(), sizeof(float) * n);
    }
    Transpose(inv);
    takeOver(out, inv);
}

// ---------------------------------------------------------------------------

void rotate(VTMat& a, int p, int q, bool& converged, VTMat& v) {
    if (a.empty()) return;
    if (!isFloatC1(a) || a.h != a.w || p < 0 || q < 0 || p >= a.h || q >= a.h) return;
    const float apq = el(a, p, q);
    if (std::fabs(apq) < 1e-8) return;
    converged = false;
    const float theta = (el(a, p, p) - el(a, q, q)) / (2.0f * apq);
    const double sign = theta < 0 ? -1.0 : 1.0;
    const double td = sign / (std::fabs((double)theta) + std::sqrt((double)theta * theta + 1.0));
    const double cd = 1.0 / std::sqrt(td * td + 1.0);
    const float t = (float)td, c = (float)cd;
    const float s = c * t;
    VTMat R, Rt, tmp;
    getIdentityMat((unsigned)a.h, R);
    el(R, p, p) = c;
    el(R, p, q) = -s;
    el(R, q, p) = s;
    el(R, q, q) = c;
    getTranspose(R, Rt);
    dotf(Rt, a, tmp);
    dotf(tmp, R, a);
    dotf(v, R, v);
}

void jacobi(VTMat& a, int n, std::vector<float>& eigen, VTMat& v) {
    if (a.empty() || n <= 0) return;
    if (!isFloatC1(a) || n > a.h || n > a.w) return;
    for (int sweep = 0; sweep < 30; ++sweep) {
        bool converged = true;
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) rotate(a, i, j, converged, v);
        if (converged) break;
    }
    if ((int)eigen.size() < n) eigen.resize(n);
    for (int k = 0; k < n; ++k) {
        float e = el(a, k, k);
        eigen[k] = e < 1e-8 ? 0.0f : e;
    }
}

int svd(VTMat& a, VTMat& u, VTMat& v, std::vector<float>& sigma) {
    if (a.empty() || a.t != VT_Float32C1) {
        std::printf("The input matrix A is empty or type(%d) error. \n", (int)a.t);
        return -1;
    }
    if (!checkHeader(a, 1) || &u == &a || &v == &a || &u == &v) return -1;
    if (a.w < a.h) Transpose(a);
    const int m = a.h, n = a.w;
    u.reset(m, m, VT_Float32C1, true);
    v.reset(n, n, VT_Float32C1, true);
    sigma.assign(n, 0.0f);
    if (u.data == nullptr || v.data == nullptr) return -1;

    VTMat at, B, W;
    getTranspose(a, at);
    dotf(at, a, B);
    getIdentityMat((unsigned)n, W);
    std::vector<float> eigen(n, 0.0f);
    jacobi(B, n, eigen, W);
    for (float& e : eigen) e = std::sqrt(e);

    // Largest first; among equal values the higher index first. A NaN (from
    // non-finite input) sorts last, keeping the ordering consistent.
    std::vector<float> key(n);
    for (int k = 0; k < n; ++k) key[k] = std::isnan(eigen[k]) ? -INFINITY : eigen[k];
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](int x, int y) { return key[x] > key[y] || (key[x] == key[y] && x > y); });
    int nonZero = 0;
    for (int j = 0; j < n; ++j) {
        const int k = order[j];
        sigma[j] = eigen[k];
        for (int r = 0; r < n; ++r) el(v, r, j) = el(W, r, k);
        if (sigma[j] > 1e-8) ++nonZero;
    }
    if (nonZero > m) {
        std::printf("The number of non-zero singular value cannot bigger than rows. \n");
        return -1;
    }
    for (int j = 0; j < n; ++j) {
        if (!(sigma[j] > 1e-8)) continue;
        VTMat vj, uj;
        vj.reset(n, 1, VT_Float32C1, true);
        for (int r = 0; r < n; ++r) el(vj, r, 0) = el(v, r, j);
        dotf(a, vj, uj);
        for (int r = 0; r < m; ++r) el(u, r, j) = el(uj, r, 0) / sigma[j];
    }
    return 0;
}

// ---------------------------------------------------------------------------

namespace {

// Replaces the zero last column of the orthonormal columns 0..n-2 of u by a
// unit vector orthogonal to them, oriented so that det(u) * det(v) > 0.
void completeBasis(VTMat& u, const VTMat& v) {
    const int n = u.h;
    std::vector<float> best;
    double bestNorm = -1.0;
    for (int e = 0; e < n; ++e) {
        std::vector<double> x(n, 0.0);
        x[e] = 1.0;
        for (int c = 0; c < n - 1; ++c) {
            double dot = 0.0;
            for (int r = 0; r < n; ++r) dot += x[r] * el(u, r, c);
            for (int r = 0; r < n; ++r) x[r] -= dot * el(u, r, c);
        }
        double norm = 0.0;
        for (double xi : x) norm += xi * xi;
        if (norm > bestNorm) {
            bestNorm = norm;
            best.assign(n, 0.0f);
            norm = std::sqrt(norm);
            for (int r = 0; r < n; ++r) best[r] = (float)(x[r] / norm);
        }
    }
    for (int r = 0; r < n; ++r) el(u, r, n - 1) = best[r];
    if (getDeterminant(u) * getDeterminant(v) < 0)
        for (int r = 0; r < n; ++r) el(u, r, n - 1) = -el(u, r, n - 1);
}

// The number of leading singular values of the square matrix a (decomposed
// into v and sigma by svd) that the float arithmetic resolves. They come from
// the eigenvalues of a^T a, where a small value can carry the rounding error
// of the largest; |a v_k|, formed from a itself, measures it directly. A value
// counts while its deviation from |a v_k| stays below its own weight in the
// transform, sigma_k * (sigma_k / sigma_0): then building the transform with
// it is more exact than leaving it out. Values beyond are rounding noise, and
// so is every value that svd found zero.
int resolvedRank(const VTMat& a, const VTMat& v, const std::vector<float>& sigma) {
    const int n = a.h;
    if (sigma.empty() || !(sigma[0] > 1e-8f)) return 0;
    const double s0 = sigma[0];
    int rank = 0;
    for (int k = 0; k < n && k < (int)sigma.size(); ++k) {
        const double sk = sigma[k];
        if (!(sk > 1e-8)) break;
        double norm = 0.0;
        for (int r = 0; r < n; ++r) {
            double x = 0.0;
            for (int c = 0; c < n; ++c) x += (double)el(a, r, c) * el(v, c, k);
            norm += x * x;
        }
        if (!(std::fabs(sk - std::sqrt(norm)) * s0 < sk * sk)) break;
        ++rank;
    }
    return rank;
}

}  // namespace

int getTrans(VTMat& src, VTMat& dst, int rows, int cols, VTMat& t) {
    if (src.empty() || dst.empty()) {
        std::printf("The input mat is empty. \n");
        return -1;
    }
    if (rows == 0 || cols == 0) {
        std::printf("The param rows and cols cannot be zero. \n");
        return -1;
    }
    // Each point is one column of `rows` coordinates.
    if (src.h != dst.h || src.w != dst.w || src.t != VT_Float32C1 || dst.t != VT_Float32C1 || src.h != rows ||
        src.w != cols || !headerFits(src, 1) || !headerFits(dst, 1)) {
        std::printf(
            "The VTMat(src.h:%d, src.w:%d, src.t:%d, dst.h:%d, dst.w:%d, dst.t:%d) or size(rows:%d, cols:%d) error. \n",
            src.h, src.w, (int)src.t, dst.h, dst.w, (int)dst.t, rows, cols);
        return -1;
    }
    const float k = (float)(1.0 / cols);
    std::vector<float> meanSrc(rows), meanDst(rows);
    for (int i = 0; i < rows; ++i) {
        float ss = 0.0f, sd = 0.0f;
        for (int j = 0; j < cols; ++j) {
            ss += el(src, i, j);
            sd += el(dst, i, j);
        }
        meanSrc[i] = ss * k;
        meanDst[i] = sd * k;
    }
    VTMat S, D;
    S.reset(rows, cols, VT_Float32C1, true);
    D.reset(rows, cols, VT_Float32C1, true);
    if (S.data == nullptr || D.data == nullptr) return -1;
    float sq = 0.0f;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            el(S, i, j) = el(src, i, j) - meanSrc[i];
            el(D, i, j) = el(dst, i, j) - meanDst[i];
            sq += el(S, i, j) * el(S, i, j);
        }
    const float varSrc = sq * k;
    // Coincident source points fix no scale or rotation.
    if (!(varSrc > 0.0f) || !std::isfinite(varSrc)) {
        std::printf("%s", kDegenerate);
        return -1;
    }

    VTMat kD, St, A, U, V;
    scalarMultiple(k, D, kD);
    getTranspose(S, St);
    dotf(kD, St, A);
    std::vector<float> sigma;
    if (svd(A, U, V, sigma) < 0) {
        std::printf("SVD error. \n");
        return -1;
    }
    // A covariance of rank rows - 1 (two points, or all points on one line in
    // two dimensions) still fixes the rotation: the missing direction of U is
    // completed. A lower rank (coincident destination points) fixes nothing.
    const int rank = resolvedRank(A, V, sigma);  // svd leaves the square A as it is
    if (rank < std::max(1, rows - 1)) {
        std::printf("%s", kDegenerate);
        return -1;
    }
    if (rank < rows) {
        sigma[rows - 1] = 0.0f;
        completeBasis(U, V);
    }

    std::vector<float> d(rows, 1.0f);
    if (getDeterminant(U) * getDeterminant(V) < 0) d[rows - 1] = -1.0f;
    VTMat Dg, UD, Vt, R;
    getDiagonalMat(d, Dg);
    dotf(U, Dg, UD);
    getTranspose(V, Vt);
    dotf(UD, Vt, R);
    const float scale = (float)((1.0 / (double)varSrc) * dotf(sigma, d));

    VTMat ms, Rms;
    ms.reset(rows, 1, VT_Float32C1, true);
    for (int i = 0; i < rows; ++i) el(ms, i, 0) = meanSrc[i];
    dotf(R, ms, Rms);

    const int n1 = rows + 1;
    if (!(isFloatC1(t) && t.h == n1 && t.w == n1)) t.reset(n1, n1, VT_Float32C1, true);
    if (t.data == nullptr) return -1;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < rows; ++j) el(t, i, j) = scale * el(R, i, j);
        el(t, i, rows) = meanDst[i] - scale * el(Rms, i, 0);
    }
    el(t, rows, rows) = 1.0f;
    if (!allFinite(t)) {
        std::printf("%s", kDegenerate);
        return -1;
    }
    return 0;
}

std::vector<float> getTransWithVector(const std::vector<float>& src, const std::vector<float>& dst, int rows,
                                      int cols) {
    std::vector<float> out;
    if (src.empty() || dst.empty()) {
        std::printf("The input vector is empty. \n");
        return out;
    }
    if (src.size() != dst.size() || rows <= 0 || cols <= 0 || (long long)rows * cols != (long long)src.size()) {
        std::printf("The input vector size error. \n");
        return out;
    }
    VTMat S, D;
    S.reset(rows, cols, VT_Float32C1, true);
    D.reset(rows, cols, VT_Float32C1, true);
    if (S.data == nullptr || D.data == nullptr) return out;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            el(S, i, j) = src[(size_t)i + (size_t)j * rows];
            el(D, i, j) = dst[(size_t)i + (size_t)j * rows];
        }
    // The smaller count is the dimension. With as many points as dimensions
    // (two points in the plane) the layout is kept: swapping would fit the x
    // and y coordinate rows as if they were points.
    if (rows > cols) {
        Transpose(S);
        Transpose(D);
        std::swap(rows, cols);
    }
    VTMat T;
    T.reset(rows + 1, rows + 1, VT_Float32C1, true);
    if (getTrans(S, D, rows, cols, T) < 0) {
        std::printf("Get transMatrix failed. \n");
        return out;
    }
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j <= rows; ++j) out.push_back(el(T, i, j));
    return out;
}

}  // namespace Vantrel
