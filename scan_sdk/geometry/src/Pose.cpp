/*
 * Builds poses from a row-by-row rotation with a translation, or from a gravity vector through
 * that same builder, and computes a 3 x 3 determinant.
 */
#include "qgeom/Pose.h"

#include <cmath>

Pose poseFromRotationTranslation(const double rotation[9], const double translation[3]) {
    TooN::Matrix<3, 3, double> m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m[r][c] = rotation[3 * r + c];
    const TooN::Vector<3, double> t = TooN::makeVector(translation[0], translation[1], translation[2]);
    return Pose(Rotation(m), t, 1.0);
}

double determinant3(const double m[9]) {
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
           m[2] * (m[3] * m[7] - m[4] * m[6]);
}

namespace {
struct Vec3f {
    float x, y, z;
};
float norm(const Vec3f& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }
Vec3f scaled(const Vec3f& v, float s) { return {v.x * s, v.y * s, v.z * s}; }
Vec3f cross(const Vec3f& a, const Vec3f& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
} // namespace

Pose poseFromGravity(const float gravity[3]) {
    const Vec3f g{gravity[0], gravity[1], gravity[2]};
    const float gn = norm(g);
    // Zero, infinite or NaN gravity gives no direction, so the default pose is returned.
    if (!(gn > 0.0f) || !std::isfinite(gn)) return Pose();
    const Vec3f a = scaled(g, 1.0f / gn);
    Vec3f b{0.0f, -a.z, a.y}; // e_x x a
    float bn = norm(b);
    if (!(bn > 1e-6f)) {
        b = cross(Vec3f{0.0f, 1.0f, 0.0f}, a); // a along x: e_y x a instead
        bn = norm(b);
    }
    b = scaled(b, 1.0f / bn);
    Vec3f c = cross(a, b);
    c = scaled(c, 1.0f / norm(c));
    // Row 2 equals row 0 x row 1, so this is a proper rotation, and it takes the gravity direction
    // to (0, 0, -1). Gravity (0, 0, -9.81) gives the identity.
    const double rows[9] = {c.x, c.y, c.z, b.x, b.y, b.z, -a.x, -a.y, -a.z};
    const double zero[3] = {0.0, 0.0, 0.0};
    return poseFromRotationTranslation(rows, zero);
}
