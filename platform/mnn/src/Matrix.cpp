/*
 * Builds and applies 3x3 transforms stored row by row, acting on column vectors (x, y, 1). The set
 * methods discard the previous matrix, while the post methods multiply from the left, so their
 * step acts after those already there.
 */
#include "MNN/Matrix.h"

namespace MNN {
namespace CV {

namespace {
void multiply(const float a[9], const float b[9], float out[9]) {
    // The temporary lets out be the same array as an input, as postScale and postTranslate need.
    float r[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
    for (int i = 0; i < 9; ++i) out[i] = r[i];
}
}  // namespace

void Matrix::setIdentity() {
    for (int i = 0; i < 9; ++i) m_[i] = (i % 4 == 0) ? 1.0f : 0.0f;
}

void Matrix::setScale(float sx, float sy) {
    setIdentity();
    m_[0] = sx;
    m_[4] = sy;
}

void Matrix::setTranslate(float dx, float dy) {
    setIdentity();
    m_[2] = dx;
    m_[5] = dy;
}

void Matrix::postScale(float sx, float sy) {
    const float s[9] = {sx, 0, 0, 0, sy, 0, 0, 0, 1};
    multiply(s, m_, m_);
}

// After setScale(2, 2), postTranslate(3, 0) maps x = 5 to 2 * 5 + 3 = 13.
void Matrix::postTranslate(float dx, float dy) {
    const float t[9] = {1, 0, dx, 0, 1, dy, 0, 0, 1};
    multiply(t, m_, m_);
}

void Matrix::mapXY(float x, float y, float* outX, float* outY) const {
    float X = m_[0] * x + m_[1] * y + m_[2];
    float Y = m_[3] * x + m_[4] * y + m_[5];
    if (!isAffine()) {
        float w = m_[6] * x + m_[7] * y + m_[8];
        // With w = 0 the point is left undivided, which avoids a division by zero.
        if (w != 0.0f) {
            X /= w;
            Y /= w;
        }
    }
    if (outX) *outX = X;
    if (outY) *outY = Y;
}

}  // namespace CV
}  // namespace MNN
