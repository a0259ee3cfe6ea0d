/*
 * Image and matrix routines on VTMat: a box mean filter with replicated borders, a two-dimensional
 * cosine transform, scaling to unit length, a search for extremes, and shape changes for
 * one-channel float matrices. Headers are checked before pixels are read, and rows are addressed
 * through getRow or at, because the step may exceed a row's content. The filter and the transform
 * hand inner loops to detail::kernels() where the sizes allow it. A shaping routine that fills a
 * destination builds the result in a temporary when that destination is the source itself.
 */
#include "VTUtils/VTFilter.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "VTUtils/VTImageProcDetail.h"
#include "VTUtils/VTImageProcKernels.h"

namespace Vantrel {

using detail::checkHeader;
using detail::headerFits;
using detail::takeOver;

namespace {

// cos((2k+1) i pi / 128) for i < 16 and k < 64, to six significant digits.
const double kDctTable[16 * 64] = {
    // row 0
    1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0,
    1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0,
    1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0,
    1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0,
    1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0,
    1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0,
    1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0,
    1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0,
    // row 1
    0.999699, 0.99729, 0.99248, 0.985278, 0.975702, 0.963776, 0.949528, 0.932993,
    0.91421, 0.893224, 0.870087, 0.844854, 0.817585, 0.788346, 0.757209, 0.724247,
    0.689541, 0.653173, 0.615232, 0.575808, 0.534998, 0.492898, 0.449611, 0.405241,
    0.359895, 0.313682, 0.266713, 0.219101, 0.170962, 0.122411, 0.0735646, 0.0245413,
    -0.0245412, -0.0735645, -0.122411, -0.170962, -0.219101, -0.266713, -0.313682, -0.359895,
    -0.405241, -0.449611, -0.492898, -0.534998, -0.575808, -0.615232, -0.653173, -0.689541,
    -0.724247, -0.757209, -0.788346, -0.817585, -0.844854, -0.870087, -0.893224, -0.91421,
    -0.932993, -0.949528, -0.963776, -0.975702, -0.985278, -0.99248, -0.99729, -0.999699,
    // row 2
    0.998795, 0.989177, 0.970031, 0.941544, 0.903989, 0.857729, 0.803208, 0.740951,
    0.671559, 0.595699, 0.514103, 0.427555, 0.33689, 0.24298, 0.14673, 0.0490677,
    -0.0490676, -0.14673, -0.24298, -0.33689, -0.427555, -0.514103, -0.595699, -0.671559,
    -0.740951, -0.803208, -0.857729, -0.903989, -0.941544, -0.970031, -0.989177, -0.998795,
    -0.998795, -0.989177, -0.970031, -0.941544, -0.903989, -0.857729, -0.803208, -0.740951,
    -0.671559, -0.595699, -0.514103, -0.427555, -0.33689, -0.24298, -0.146731, -0.0490678,
    0.0490676, 0.14673, 0.24298, 0.33689, 0.427555, 0.514103, 0.595699, 0.671559,
    0.740951, 0.803207, 0.857729, 0.903989, 0.941544, 0.970031, 0.989176, 0.998795,
    // row 3
    0.99729, 0.975702, 0.932993, 0.870087, 0.788346, 0.689541, 0.575808, 0.449611,
    0.313682, 0.170962, 0.0245413, -0.122411, -0.266713, -0.405241, -0.534998, -0.653173,
    -0.757209, -0.844854, -0.91421, -0.963776, -0.99248, -0.999699, -0.985278, -0.949528,
    -0.893224, -0.817585, -0.724247, -0.615232, -0.492898, -0.359895, -0.219101, -0.0735646,
    0.0735645, 0.219101, 0.359895, 0.492898, 0.615232, 0.724247, 0.817585, 0.893224,
    0.949528, 0.985278, 0.999699, 0.99248, 0.963776, 0.91421, 0.844854, 0.757209,
    0.653173, 0.534998, 0.405241, 0.266713, 0.122411, -0.0245411, -0.170962, -0.313682,
    -0.449611, -0.575808, -0.68954, -0.788346, -0.870087, -0.932993, -0.975702, -0.99729,
    // row 4
    0.995185, 0.95694, 0.881921, 0.77301, 0.634393, 0.471397, 0.290285, 0.0980172,
    -0.0980171, -0.290285, -0.471397, -0.634393, -0.77301, -0.881921, -0.95694, -0.995185,
    -0.995185, -0.95694, -0.881921, -0.77301, -0.634393, -0.471397, -0.290285, -0.0980172,
    0.0980171, 0.290285, 0.471397, 0.634393, 0.77301, 0.881921, 0.95694, 0.995185,
    0.995185, 0.95694, 0.881921, 0.773011, 0.634393, 0.471397, 0.290285, 0.0980173,
    -0.098017, -0.290285, -0.471397, -0.634393, -0.77301, -0.881921, -0.95694, -0.995185,
    -0.995185, -0.95694, -0.881921, -0.773011, -0.634393, -0.471397, -0.290285, -0.0980173,
    0.098017, 0.290284, 0.471397, 0.634393, 0.77301, 0.881921, 0.95694, 0.995185,
    // row 5
    0.99248, 0.932993, 0.817585, 0.653173, 0.449611, 0.219101, -0.0245412, -0.266713,
    -0.492898, -0.689541, -0.844854, -0.949528, -0.99729, -0.985278, -0.91421, -0.788346,
    -0.615232, -0.405241, -0.170962, 0.0735645, 0.313682, 0.534998, 0.724247, 0.870087,
    0.963776, 0.999699, 0.975702, 0.893224, 0.757209, 0.575808, 0.359895, 0.122411,
    -0.122411, -0.359895, -0.575808, -0.757209, -0.893224, -0.975702, -0.999699, -0.963776,
    -0.870087, -0.724247, -0.534998, -0.313682, -0.0735647, 0.170962, 0.405241, 0.615231,
    0.788346, 0.91421, 0.985278, 0.99729, 0.949528, 0.844854, 0.689541, 0.492898,
    0.266713, 0.0245415, -0.219101, -0.449611, -0.653173, -0.817585, -0.932993, -0.99248,
    // row 6
    0.989177, 0.903989, 0.740951, 0.514103, 0.24298, -0.0490676, -0.33689, -0.595699,
    -0.803208, -0.941544, -0.998795, -0.970031, -0.857729, -0.671559, -0.427555, -0.146731,
    0.14673, 0.427555, 0.671559, 0.857729, 0.970031, 0.998795, 0.941544, 0.803208,
    0.595699, 0.33689, 0.0490678, -0.24298, -0.514103, -0.740951, -0.903989, -0.989176,
    -0.989177, -0.903989, -0.740951, -0.514103, -0.24298, 0.0490675, 0.33689, 0.595699,
    0.803207, 0.941544, 0.998795, 0.970031, 0.857729, 0.671559, 0.427555, 0.146731,
    -0.14673, -0.427555, -0.671559, -0.857728, -0.970031, -0.998795, -0.941544, -0.803208,
    -0.5957, -0.33689, -0.049068, 0.24298, 0.514102, 0.740951, 0.903989, 0.989176,
    // row 7
    0.985278, 0.870087, 0.653173, 0.359895, 0.0245413, -0.313682, -0.615232, -0.844854,
    -0.975702, -0.99248, -0.893224, -0.689541, -0.405241, -0.0735646, 0.266713, 0.575808,
    0.817585, 0.963776, 0.99729, 0.91421, 0.724247, 0.449611, 0.122411, -0.219101,
    -0.534997, -0.788346, -0.949528, -0.999699, -0.932993, -0.757209, -0.492898, -0.170962,
    0.170962, 0.492898, 0.757209, 0.932993, 0.999699, 0.949528, 0.788347, 0.534998,
    0.219101, -0.12241, -0.449611, -0.724247, -0.91421, -0.99729, -0.963776, -0.817585,
    -0.575808, -0.266713, 0.0735643, 0.405241, 0.68954, 0.893224, 0.992479, 0.975702,
    0.844854, 0.615232, 0.313682, -0.0245409, -0.359895, -0.653173, -0.870087, -0.985278,
    // row 8
    0.980785, 0.83147, 0.55557, 0.19509, -0.19509, -0.55557, -0.83147, -0.980785,
    -0.980785, -0.83147, -0.55557, -0.19509, 0.19509, 0.55557, 0.83147, 0.980785,
    0.980785, 0.83147, 0.55557, 0.19509, -0.19509, -0.55557, -0.83147, -0.980785,
    -0.980785, -0.83147, -0.55557, -0.195091, 0.19509, 0.55557, 0.831469, 0.980785,
    0.980785, 0.83147, 0.55557, 0.195091, -0.19509, -0.55557, -0.831469, -0.980785,
    -0.980785, -0.83147, -0.55557, -0.195091, 0.19509, 0.55557, 0.831469, 0.980785,
    0.980785, 0.83147, 0.555571, 0.195091, -0.19509, -0.55557, -0.831469, -0.980785,
    -0.980785, -0.83147, -0.555571, -0.195091, 0.19509, 0.55557, 0.831469, 0.980785,
    // row 9
    0.975702, 0.788346, 0.449611, 0.0245413, -0.405241, -0.757209, -0.963776, -0.985278,
    -0.817585, -0.492898, -0.0735646, 0.359895, 0.724247, 0.949528, 0.99248, 0.844854,
    0.534998, 0.122411, -0.313682, -0.68954, -0.932993, -0.99729, -0.870087, -0.575808,
    -0.170962, 0.266713, 0.653173, 0.91421, 0.999699, 0.893224, 0.615232, 0.219101,
    -0.219101, -0.615231, -0.893224, -0.999699, -0.91421, -0.653173, -0.266713, 0.170962,
    0.575808, 0.870087, 0.99729, 0.932993, 0.689541, 0.313682, -0.12241, -0.534997,
    -0.844853, -0.992479, -0.949528, -0.724247, -0.359895, 0.0735642, 0.492898, 0.817585,
    0.985278, 0.963776, 0.757209, 0.405242, -0.0245408, -0.449611, -0.788346, -0.975702,
    // row 10
    0.970031, 0.740951, 0.33689, -0.14673, -0.595699, -0.903989, -0.998795, -0.857729,
    -0.514103, -0.0490678, 0.427555, 0.803207, 0.989176, 0.941544, 0.671559, 0.24298,
    -0.24298, -0.671559, -0.941544, -0.989177, -0.803208, -0.427555, 0.0490675, 0.514103,
    0.857729, 0.998795, 0.903989, 0.595699, 0.146731, -0.33689, -0.740951, -0.970031,
    -0.970031, -0.740951, -0.33689, 0.14673, 0.595699, 0.903989, 0.998795, 0.857729,
    0.514103, 0.049068, -0.427555, -0.803207, -0.989176, -0.941544, -0.671559, -0.242981,
    0.24298, 0.671559, 0.941544, 0.989177, 0.803208, 0.427555, -0.0490672, -0.514102,
    -0.857728, -0.998795, -0.90399, -0.5957, -0.146731, 0.336889, 0.740951, 0.970031,
    // row 11
    0.963776, 0.689541, 0.219101, -0.313682, -0.757209, -0.985278, -0.932993, -0.615232,
    -0.122411, 0.405241, 0.817585, 0.99729, 0.893224, 0.534998, 0.0245414, -0.492898,
    -0.870087, -0.999699, -0.844854, -0.449611, 0.0735644, 0.575808, 0.91421, 0.99248,
    0.788347, 0.359895, -0.170962, -0.653173, -0.949528, -0.975702, -0.724247, -0.266713,
    0.266712, 0.724247, 0.975702, 0.949528, 0.653173, 0.170962, -0.359895, -0.788346,
    -0.992479, -0.91421, -0.575809, -0.073565, 0.449611, 0.844853, 0.999699, 0.870087,
    0.492899, -0.0245408, -0.534997, -0.893224, -0.99729, -0.817585, -0.405242, 0.12241,
    0.615231, 0.932993, 0.985278, 0.757209, 0.313682, -0.219101, -0.68954, -0.963776,
    // row 12
    0.95694, 0.634393, 0.0980172, -0.471397, -0.881921, -0.995185, -0.77301, -0.290285,
    0.290285, 0.77301, 0.995185, 0.881921, 0.471397, -0.098017, -0.634393, -0.95694,
    -0.95694, -0.634393, -0.0980173, 0.471397, 0.881921, 0.995185, 0.773011, 0.290285,
    -0.290284, -0.77301, -0.995185, -0.881921, -0.471397, 0.0980168, 0.634393, 0.95694,
    0.95694, 0.634394, 0.0980175, -0.471396, -0.881921, -0.995185, -0.773011, -0.290285,
    0.290284, 0.77301, 0.995185, 0.881921, 0.471397, -0.0980167, -0.634393, -0.95694,
    -0.95694, -0.634394, -0.0980176, 0.471396, 0.881921, 0.995185, 0.773011, 0.290285,
    -0.290284, -0.77301, -0.995185, -0.881922, -0.471397, 0.0980165, 0.634393, 0.95694,
    // row 13
    0.949528, 0.575808, -0.0245412, -0.615232, -0.963776, -0.932993, -0.534998, 0.0735645,
    0.653173, 0.975702, 0.91421, 0.492898, -0.122411, -0.68954, -0.985278, -0.893224,
    -0.449611, 0.170962, 0.724247, 0.99248, 0.870087, 0.405242, -0.219101, -0.757209,
    -0.99729, -0.844854, -0.359895, 0.266712, 0.788346, 0.999699, 0.817585, 0.313682,
    -0.313681, -0.817585, -0.999699, -0.788347, -0.266713, 0.359895, 0.844853, 0.99729,
    0.757209, 0.219102, -0.405241, -0.870087, -0.99248, -0.724247, -0.170962, 0.449611,
    0.893224, 0.985278, 0.689541, 0.122411, -0.492898, -0.91421, -0.975702, -0.653173,
    -0.0735652, 0.534997, 0.932993, 0.963776, 0.615232, 0.0245419, -0.575808, -0.949528,
    // row 14
    0.941544, 0.514103, -0.14673, -0.740951, -0.998795, -0.803208, -0.24298, 0.427555,
    0.903989, 0.970031, 0.595699, -0.0490675, -0.671559, -0.989176, -0.857729, -0.33689,
    0.33689, 0.857729, 0.989177, 0.671559, 0.0490679, -0.595699, -0.970031, -0.903989,
    -0.427555, 0.24298, 0.803207, 0.998795, 0.740951, 0.146731, -0.514102, -0.941544,
    -0.941544, -0.514103, 0.14673, 0.740951, 0.998795, 0.803208, 0.242981, -0.427555,
    -0.903989, -0.970031, -0.5957, 0.0490672, 0.671559, 0.989176, 0.857729, 0.33689,
    -0.336889, -0.857728, -0.989177, -0.671559, -0.0490683, 0.595699, 0.970031, 0.90399,
    0.427556, -0.24298, -0.803207, -0.998795, -0.740952, -0.146731, 0.514102, 0.941544,
    // row 15
    0.932993, 0.449611, -0.266713, -0.844854, -0.985278, -0.615232, 0.0735645, 0.724247,
    0.999699, 0.757209, 0.122411, -0.575808, -0.975702, -0.870087, -0.313682, 0.405241,
    0.91421, 0.949528, 0.492898, -0.219101, -0.817585, -0.99248, -0.653173, 0.0245409,
    0.68954, 0.99729, 0.788347, 0.170962, -0.534997, -0.963776, -0.893224, -0.359895,
    0.359895, 0.893224, 0.963776, 0.534998, -0.170961, -0.788346, -0.99729, -0.689541,
    -0.0245417, 0.653172, 0.992479, 0.817585, 0.219102, -0.492898, -0.949528, -0.91421,
    -0.405242, 0.313681, 0.870087, 0.975702, 0.575809, -0.12241, -0.757208, -0.999699,
    -0.724248, -0.0735653, 0.615231, 0.985278, 0.844854, 0.266714, -0.449611, -0.932993,
};

bool isFloatC1(const VTMat& m) { return !m.empty() && m.t == VT_Float32C1 && headerFits(m, 1); }

}  // namespace

// ---------------------------------------------------------------------------
// Box filter

namespace {

// Same with 64-bit window sums for filters whose window can exceed 2^31.
void boxRowWide(const uint32_t* ext, int w, int k, double scale, unsigned char* out) {
    long long s = 0;
    // The extended row starts r columns left of the image, so entries 0 to k - 1 are the window
    // centred on column 0.
    for (int t = 0; t < k; ++t) s += ext[t];
    for (int x = 0; x < w; ++x) {
        out[x] = (unsigned char)(long long)((double)s * scale);
        // The window does not slide after the last pixel, since ext[w - 1 + k] would lie one past
        // the w + 2r entries.
        if (x + 1 < w) s += (long long)ext[x + k] - ext[x];
    }
}

}  // namespace

// Each pixel becomes the mean of the k by k square around it, with positions outside the image
// repeating the nearest edge. One running sum per column covers k rows and moves down by one
// addition and one subtraction, whatever k is; a horizontal window over these sums then gives the
// pixels. The pixels are unchanged on a negative return, as each check and allocation comes before
// the first write.
int meanfilter(VTMat& mat, int filterSize) {
    if (mat.empty() || mat.t != VT_Uint8C1) {
        std::printf("The meanfilter input VTMat is empty or type(%d) error. \n", (int)mat.t);
        return -1;
    }
    const int k = filterSize;
    if (k < 1 || k % 2 == 0) {
        std::printf("The meanfilter filterSize(%d) must be a positive odd number. \n", k);
        return -1;
    }
    if (mat.h < k || mat.w < k) {
        std::printf("The meanfilter input VTMat's size(%d * %d) is smaller than filterSize(%d). \n", mat.h, mat.w, k);
        return -2;
    }
    if (!checkHeader(mat, 1)) return -1;

    const int h = mat.h, w = mat.w, r = (k - 1) / 2;
    const double scale = 1.0 / ((double)k * k);
    // The window sum can reach k * k * 255. At k = 2901 that is 2146029255, still below 2^31; at
    // 2903, the next odd size, it is 2148989295, and the 64-bit row routine takes over.
    const bool narrow = (double)k * k * 255.0 < 2147483648.0;
    const size_t bytes = (size_t)mat.total();
    std::unique_ptr<uint32_t[]> ext(new (std::nothrow) uint32_t[(size_t)w + 2 * r]);
    std::unique_ptr<uint32_t[]> scratch(new (std::nothrow) uint32_t[(size_t)w + 2 * r + 1]);
    if (!ext || !scratch) return -1;

    // Storage the matrix owns is filtered in place, keeping the r + 1 source
    // rows that are still to be subtracted in a ring; borrowed storage stays
    // untouched and the result goes to new storage of the same step.
    std::unique_ptr<unsigned char[]> outBuf, ring;
    unsigned char* outData = nullptr;
    const bool inPlace = detail::ownsPayload(mat);
    if (inPlace) {
        // The ring has r + 1 slots because row i - r - 1 is the oldest one still needed at row i.
        // With r = 2, step 5 subtracts row 2 from slot 2 and then saves row 5 in the same slot.
        ring.reset(new (std::nothrow) unsigned char[(size_t)(r + 1) * w]);
        if (!ring) return -1;
        outData = mat.data;
    } else {
        // Every byte of the new storage is written: the rows, their padding
        // (zero, as in fresh storage) and the spare bytes.
        outBuf = detail::rawAlignedBuffer(bytes, outData);
        if (!outBuf) return -1;
        unsigned char* base = outBuf.get();
        std::memset(base, 0, (size_t)(outData - base));
        std::memset(outData + bytes, 0, (size_t)(base + bytes + 16 - (outData + bytes)));
    }
    const detail::ImageKernels& kern = detail::kernels();
    // col[0] is image column 0 inside the extended row, so indexes from -r to w - 1 + r are valid.
    uint32_t* col = ext.get() + r;
    // Source row y while rows before `written` have been replaced.
    auto source = [&](int y, int written) -> const unsigned char* {
        if (inPlace && y < written) return ring.get() + (size_t)(y % (r + 1)) * w;
        return mat.getRow<unsigned char>(y);
    };

    // Column sums of row 0: rows -r .. r, the negative ones reading row 0.
    {
        const unsigned char* row0 = mat.getRow<unsigned char>(0);
        // Row 0 counts for itself and for the r rows above the image. With r = 1 the start is 2 *
        // row0 + row1; step 1 adds row 2 and subtracts row 0, which leaves row0 + row1 + row2. The
        // loop over t stays inside the image because h is at least k.
        for (int x = 0; x < w; ++x) col[x] = (uint32_t)(r + 1) * row0[x];
        for (int t = 1; t <= r; ++t) {
            const unsigned char* s = mat.getRow<unsigned char>(t);
            for (int x = 0; x < w; ++x) col[x] += s[x];
        }
    }
    for (int i = 0; i < h; ++i) {
        if (i > 0) {
            // Every further row adds row min(i + r, h - 1), not yet replaced,
            // and subtracts row max(i - r - 1, 0).
            const unsigned char* add = mat.getRow<unsigned char>(std::min(i + r, h - 1));
            const unsigned char* sub = source(std::max(i - r - 1, 0), i);
            kern.boxColumns(col, add, sub, w);
        }
        // Repeating the outer column sums has the same effect as repeating the edge pixels of each
        // row in the window. The copies are refreshed for each output row, since the column update
        // covers only the w real columns.
        for (int t = 1; t <= r; ++t) {
            col[-t] = col[0];
            col[w - 1 + t] = col[w - 1];
        }
        unsigned char* out = outData + (size_t)i * mat.step;
        // In place, out still holds source row i here. The copy has to come after the subtraction
        // above, which may read the same slot, and before the filter overwrites the row.
        if (inPlace) std::memcpy(ring.get() + (size_t)(i % (r + 1)) * w, out, (size_t)w);
        if (narrow)
            kern.boxRow(ext.get(), scratch.get(), w, k, scale, out);
        else
            boxRowWide(ext.get(), w, k, scale, out);
        if (mat.step > w) std::memset(out + w, 0, (size_t)(mat.step - w));
    }
    if (!inPlace) mat.adoptBuffer(std::move(outBuf), bytes + 16, outData);
    return 0;
}

// ---------------------------------------------------------------------------
// DCT

const double* dctTable() { return kDctTable; }

namespace {
// acc[j] += px[l] * tt[l * count + j] for every l in order, then j: each of
// the count sums takes its terms in the order of the plain double loop.
void dctAccumulate(const double* __restrict px, const double* __restrict tt, int size, int count,
                   double* __restrict acc) {
    // The arrays must not overlap, as __restrict promises this to the compiler. acc is added to,
    // not set, so the caller has to clear it first.
    for (int l = 0; l < size; ++l) {
        const double a = px[l];
        const double* t = tt + (size_t)l * count;
        for (int j = 0; j < count; ++j) acc[j] += a * t[j];
    }
}
}  // namespace

// Returns the count by count lowest-frequency coefficients of a size by size image, row-major with
// the vertical frequency first. For a fixed vertical frequency each image row is scaled by one
// cosine and then folded against all horizontal frequencies. An empty vector signals refused
// input; a count of 0 gives one too.
std::vector<double> dctTrans(const VTMat& src, int size, int count) {
    std::vector<double> out;
    if (src.empty()) {
        std::printf("The DCT input VTMat is empty. \n");
        return out;
    }
    // The type test works by enumerator order and refuses a type numbered above VT_Uint8C4. The
    // image has to be exactly size by size already, as nothing is resampled here.
    if (src.t > VT_Uint8C4 || src.h != size || src.w != size || !headerFits(src, 1)) {
        std::printf("The DCT input VTMat's size(%d * %d) or type(%d) error. \n", src.h, src.w, (int)src.t);
        return out;
    }
    // The table is read as rows of `size` entries; it holds 16 x 64 of them.
    if (count < 0 || (long long)count * size > 16 * 64) {
        std::printf("The DCT size(%d) and count(%d) exceed the cosine table. \n", size, count);
        return out;
    }
    // With size 64, T[i * 64 + k] is the cosine of frequency i at pixel k, and count may go up to
    // 16: 16 * 64 is the whole table, while 17 * 64 = 1088 would run past its end.
    const double* T = kDctTable;
    out.resize((size_t)count * count);
    // S(i, j) = sum over k, then l, of (pixel(k, l) * T[i][k]) * T[j][l]. For
    // one i all count sums advance together, term by term in that same order,
    // so every coefficient is the same double as the plain double loop gives;
    // the table is read transposed so that the j sums are contiguous.
    std::vector<double> Tt((size_t)size * count);
    for (int l = 0; l < size; ++l)
        for (int j = 0; j < count; ++j) Tt[(size_t)l * count + j] = T[j * size + l];
    // Two frequency rows at a time (the sums of different rows are independent).
    std::vector<double> S((size_t)2 * count);
    std::vector<double> px((size_t)2 * size);
    for (int i = 0; i < count; i += 2) {
        const int rows = std::min(2, count - i);
        // S is reused for each pair of frequencies and only added to below, so it has to start
        // from zero.
        std::fill(S.begin(), S.end(), 0.0);
        for (int k = 0; k < size; ++k) {
            const unsigned char* row = src.getRow<unsigned char>(k);
            for (int r = 0; r < rows; ++r) {
                const double tik = T[(i + r) * size + k];
                // Stepping by src.c takes the first channel of each pixel; further channels do not
                // enter the result.
                for (int l = 0; l < size; ++l) px[(size_t)r * size + l] = (double)row[(size_t)l * src.c] * tik;
            }
            // The fixed kernel handles two rows of 16 sums at once. It fits because a count of 16
            // never leaves a single-row pass, so both halves of px are filled.
            if (count == 16)
                detail::kernels().dctAccumulate16x2(px.data(), px.data() + size, Tt.data(), size, S.data(),
                                                    S.data() + count);
            else
                for (int r = 0; r < rows; ++r)
                    dctAccumulate(px.data() + (size_t)r * size, Tt.data(), size, count, S.data() + (size_t)r * count);
        }
        for (int r = 0; r < rows; ++r)
            for (int j = 0; j < count; ++j) {
                const int fi = i + r;
                const double sum = S[(size_t)r * count + j];
                double coef;
                // The factors are those of the orthonormal transform: 1 / size for the constant
                // term, about sqrt(2) / size where one frequency is 0, and 2 / size elsewhere. A
                // flat 64 by 64 image of value 10 sums to 40960 and gives 640 at (0, 0). The short
                // constant 1.41421 is part of the result: a more exact one would change the
                // coefficients slightly.
                if (fi == 0 && j == 0)
                    coef = sum / size;
                else if (fi == 0 || j == 0)
                    coef = (sum * 1.41421) / size;
                else
                    coef = (sum * 2) / size;
                out[(size_t)fi * count + j] = coef;
            }
    }
    return out;
}

// ---------------------------------------------------------------------------

void normalized(VTMat& mat) {
    // One Euclidean norm is taken over all rows and channels together, so afterwards the squares
    // of the whole matrix add up to about 1. Elements 3 and 4 have norm 5 and become 0.6 and 0.8.
    // A matrix that is empty or not float stays as it is, without a message.
    if (mat.empty() || mat.elemType != VT_Float32 || !headerFits(mat)) return;
    const int n = mat.w * mat.c;
    float sum = 0.0f;
    for (int r = 0; r < mat.h; ++r) {
        const float* p = mat.getRow<float>(r);
        for (int x = 0; x < n; ++x) sum += p[x] * p[x];
    }
    const float norm = std::sqrt(sum);
    if (norm == 0.0f) return;  // all zeros: nothing to scale
    for (int r = 0; r < mat.h; ++r) {
        float* p = mat.getRow<float>(r);
        for (int x = 0; x < n; ++x) p[x] /= norm;
    }
}

// Scans in row order and reports the position as column, then row, the reverse of the argument
// order of at. Refused input returns 0 and leaves col and row untouched, so a caller that must
// tell the cases apart has to set them beforehand.
template <typename T>
T maxValue(const VTMat& mat, int& col, int& row) {
    if (mat.empty() || mat.t == VT_MatNone || mat.elemSize != (int)sizeof(T) || !headerFits(mat, 1)) return 0;
    T best = 0;
    int bc = 0, br = 0;
    for (int r = 0; r < mat.h; ++r)
        for (int x = 0; x < mat.w; ++x) {
            T v = *mat.at<T>(r, x);
            // The strict comparison keeps the first of several equal maxima: for 1, 7, 7 in a
            // single row the column is 1.
            if (v > best) {
                best = v;
                bc = x;
                br = r;
            }
        }
    col = bc;
    row = br;
    return best;
}

template <typename T>
T minValue(const VTMat& mat, int& col, int& row) {
    if (mat.empty() || mat.elemSize != (int)sizeof(T) || !headerFits(mat, 1)) return 0;
    T best = *mat.at<T>(0, 0);
    int bc = 0, br = 0;
    for (int r = 0; r < mat.h; ++r)
        for (int x = 0; x < mat.w; ++x) {
            T v = *mat.at<T>(r, x);
            if (v < best) {
                best = v;
                bc = x;
                br = r;
            }
        }
    col = bc;
    row = br;
    return best;
}

// The template bodies are in this source file, so other files can link only against the
// instantiations listed here; a further element type needs its own lines.
template float maxValue<float>(const VTMat&, int&, int&);
template unsigned char maxValue<unsigned char>(const VTMat&, int&, int&);
template float minValue<float>(const VTMat&, int&, int&);
template unsigned char minValue<unsigned char>(const VTMat&, int&, int&);

// ---------------------------------------------------------------------------
// One-channel float shaping

void getTranspose(const VTMat& src, VTMat& dst) {
    if (!isFloatC1(src)) return;
    VTMat tmp;
    // If dst is also the source, resetting it would change the shape and storage the loop still
    // reads, so that case goes through tmp.
    VTMat& out = (&src == &dst) ? tmp : dst;
    out.reset(src.w, src.h, VT_Float32C1, true);
    if (out.data == nullptr) return;
    // Element (i, j) comes from (j, i): a 2 by 3 source gives 3 rows of 2, and its element (0, 2)
    // lands at (2, 0).
    for (int i = 0; i < out.h; ++i) {
        float* d = out.getRow<float>(i);
        for (int j = 0; j < out.w; ++j) d[j] = *src.at<float>(j, i);
    }
    if (&out == &tmp) takeOver(dst, tmp);
}

// Transposes into new storage and puts that back under the same header. The new values are
// complete before the release, because the loop reads the old ones; if the allocation fails, the
// matrix keeps its content.
void Transpose(VTMat& mat) {
    if (!isFloatC1(mat)) return;
    const int h = mat.h, w = mat.w;
    unsigned char* aligned = nullptr;
    const size_t bytes = (size_t)h * w * sizeof(float);
    std::unique_ptr<unsigned char[]> buf = detail::alignedBuffer(bytes, aligned);
    if (!buf) return;
    float* d = reinterpret_cast<float*>(aligned);
    for (int i = 0; i < w; ++i)
        for (int j = 0; j < h; ++j) d[(size_t)i * h + j] = *mat.at<float>(j, i);
    mat.release();
    // The header gets the swapped shape first, then ownership of the filled buffer, whose w rows
    // of h floats are packed without gaps. The size passed on includes the 16 spare bytes.
    mat.reset(w, h, VT_Float32C1, false);
    mat.adoptBuffer(std::move(buf), bytes + 16, aligned);
}

// With horizontal set the columns are mirrored, otherwise the rows. At width 4, output column 0
// reads source column 3; at height 3, output row 0 reads row 2 and the middle row stays.
void getFlip(const VTMat& src, VTMat& dst, bool horizontal) {
    if (!isFloatC1(src)) return;
    VTMat tmp;
    VTMat& out = (&src == &dst) ? tmp : dst;
    out.reset(src.h, src.w, VT_Float32C1, true);
    if (out.data == nullptr) return;
    for (int i = 0; i < src.h; ++i) {
        float* d = out.getRow<float>(i);
        for (int j = 0; j < src.w; ++j)
            d[j] = horizontal ? *src.at<float>(i, src.w - 1 - j) : *src.at<float>(src.h - 1 - i, j);
    }
    if (&out == &tmp) takeOver(dst, tmp);
}

namespace {
void printShapeError(const VTMat& src, unsigned rows, unsigned cols) {
    std::printf("Input mat's size(src.h:%d, src.w:%d; dst.h:%d, dst.w:%d) or type(%d) error. \n", src.h, src.w,
                (int)rows, (int)cols, (int)src.t);
}

// Copies src into the top-left of out (both one-channel float).
void copyTopLeft(const VTMat& src, VTMat& out) {
    // Rows are copied one by one because the two matrices may have different steps. out has to be
    // at least as high and as wide as src; elements outside that area keep their values.
    for (int i = 0; i < src.h; ++i) std::memcpy(out.getRow<float>(i), src.getRow<float>(i), sizeof(float) * src.w);
}
}  // namespace

// Gives the same elements a new row length. A 2 by 6 source as 3 by 4 puts elements 0 to 3 of its
// first row in row 0, then 4 and 5 together with the first two of its second row in row 1. A
// refused shape prints a message, while an empty source or a zero size returns silently.
void reshape(const VTMat& src, unsigned rows, unsigned cols, VTMat& dst) {
    if (src.empty() || rows == 0 || cols == 0) return;
    // The products are 64-bit: in 32 bits, 65536 * 65536 would wrap to 0 and the comparison would
    // lose its meaning.
    if ((unsigned long long)rows * cols != (unsigned long long)src.h * src.w || src.t != VT_Float32C1 ||
        rows > INT_MAX || cols > INT_MAX) {
        printShapeError(src, rows, cols);
        return;
    }
    if (!checkHeader(src, 1)) return;
    if ((int)rows == src.h && (int)cols == src.w) {
        cloneVTMat(src, dst);
        return;
    }
    VTMat tmp;
    VTMat& out = (&src == &dst) ? tmp : dst;
    out.reset((int)rows, (int)cols, VT_Float32C1, true);
    if (out.data == nullptr) return;
    // Row-major order of the source elements, row padding skipped.
    float* d = reinterpret_cast<float*>(out.data);
    // out is filled as one run of floats, so this counts on reset giving rows without padding
    // here; the source rows may have it.
    for (int i = 0; i < src.h; ++i, d += src.w) std::memcpy(d, src.getRow<float>(i), sizeof(float) * src.w);
    if (&out == &tmp) takeOver(dst, tmp);
}

// Enlarges a matrix to rows by cols, keeping src in the top-left corner and filling the rest with
// value. A 2 by 2 source grown to 3 by 3 keeps its 4 elements and gets 5 of value. Shrinking in
// either direction is refused, since copyTopLeft would then write outside the output.
void expand(const VTMat& src, float value, unsigned rows, unsigned cols, VTMat& dst) {
    if (src.empty() || rows == 0 || cols == 0) return;
    if (rows < (unsigned)src.h || cols < (unsigned)src.w || src.t != VT_Float32C1 || rows > INT_MAX ||
        cols > INT_MAX || (unsigned long long)rows * cols > INT_MAX) {
        printShapeError(src, rows, cols);
        return;
    }
    if (!checkHeader(src, 1)) return;
    VTMat tmp;
    VTMat& out = (&src == &dst) ? tmp : dst;
    out.reset((int)rows, (int)cols, VT_Float32C1, true);
    if (out.data == nullptr) return;
    float* all = reinterpret_cast<float*>(out.data);
    for (size_t i = 0; i < (size_t)rows * cols; ++i) all[i] = value;
    copyTopLeft(src, out);
    if (&out == &tmp) takeOver(dst, tmp);
}

// Appends line as the last row or, with asRow false, as the last column. An empty src makes line
// the whole result, so a matrix can be built up by repeated calls with the same object as src and
// dst: three calls with 128 floats and asRow give 3 by 128. Each call copies the earlier content
// again.
void expand(const VTMat& src, std::vector<float> line, bool asRow, VTMat& dst) {
    if (line.empty() || (src.t != VT_MatNone && src.t != VT_Float32C1)) return;
    if (line.size() > (size_t)INT_MAX) return;
    const int n = (int)line.size();
    VTMat tmp;
    VTMat& out = (&src == &dst) ? tmp : dst;
    if (src.empty()) {
        if (asRow)
            out.reset(1, n, VT_Float32C1, true);
        else
            out.reset(n, 1, VT_Float32C1, true);
        if (out.data == nullptr) return;
        std::memcpy(out.data, line.data(), sizeof(float) * n);
    } else {
        // A row must be as long as src is wide, a column as long as src is high; otherwise dst is
        // left as it was.
        if ((asRow && src.w != n) || (!asRow && src.h != n)) {
            std::printf("Input size(mat.h:%d, mat.w:%d, line:%d) error. \n", src.h, src.w, n);
            return;
        }
        if (!checkHeader(src, 1)) return;
        if (asRow)
            out.reset(src.h + 1, src.w, VT_Float32C1, true);
        else
            out.reset(src.h, src.w + 1, VT_Float32C1, true);
        if (out.data == nullptr) return;
        // The old content goes to the top-left and the new line to row src.h or column src.w, the
        // first index past it. These are still the old sizes even when dst is the source, since
        // out is then tmp.
        copyTopLeft(src, out);
        if (asRow)
            std::memcpy(out.getRow<float>(src.h), line.data(), sizeof(float) * n);
        else
            for (int i = 0; i < n; ++i) *out.at<float>(i, src.w) = line[i];
    }
    if (&out == &tmp) takeOver(dst, tmp);
}

}  // namespace Vantrel
