// 3x3 sampling matrix of the image processor: maps a destination pixel
// (x, y) to the source position M * (x, y, 1).
#pragma once

namespace MNN {
namespace CV {

class Matrix {
public:
    Matrix() { setIdentity(); }

    void setIdentity();
    void setScale(float sx, float sy);
    void setTranslate(float dx, float dy);
    // M = S(sx, sy) * M: the scale applies after the present mapping.
    void postScale(float sx, float sy);
    // M = T(dx, dy) * M.
    void postTranslate(float dx, float dy);

    // Entry `index` of the row-major 3x3 matrix (0 to 8); 0 outside.
    float get(int index) const { return (index >= 0 && index < 9) ? m_[index] : 0.0f; }
    void set(int index, float value) {
        if (index >= 0 && index < 9) m_[index] = value;
    }
    bool isAffine() const { return m_[6] == 0.0f && m_[7] == 0.0f && m_[8] == 1.0f; }
    void mapXY(float x, float y, float* outX, float* outY) const;

private:
    float m_[9];
};

}  // namespace CV
}  // namespace MNN
