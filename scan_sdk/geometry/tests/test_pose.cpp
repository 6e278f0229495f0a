// Poses from gravity and the TooN operations the SDK relies on; the AprilTag record.
#include "qgeom/AprilTagRecord.h"
#include "qgeom/Pose.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {
// Takes the nine expected values row by row. The exact checks on scale and x translation mean it
// fits only poses that carry a rotation alone.
void expectRows(const Pose& p, const double (&rows)[9], double tol = 1e-6) {
    const auto& R = p.get_rotation().get_matrix();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(R[r][c], rows[3 * r + c], tol) << r << "," << c;
    EXPECT_EQ(p.get_scale(), 1.0);
    EXPECT_EQ(p.get_translation()[0], 0.0);
}
} // namespace

TEST(Pose, FromGravity) {
    const float down[3] = {0, 0, -9.81f};
    expectRows(poseFromGravity(down), {1, 0, 0, 0, 1, 0, 0, 0, 1});
    const float up[3] = {0, 0, 9.81f};
    // The third row is the reversed gravity direction, (0, 0, -1) here. The second row flips with
    // it, so the determinant stays 1 * -1 * -1 = 1.
    expectRows(poseFromGravity(up), {1, 0, 0, 0, -1, 0, 0, 0, -1});
    // No direction, or a vector along x: finite, proper rotations.
    const float cases[][3] = {{0, 0, 0}, {NAN, 0, 1}, {9.81f, 0, 0}, {-3.0f, 0, 0}, {1.0f, 1e-9f, 0}};
    for (const auto& g : cases) {
        const Pose p = poseFromGravity(g);
        const auto& R = p.get_rotation().get_matrix();
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) ASSERT_TRUE(std::isfinite(R[r][c]));
        EXPECT_NEAR(TooN::determinant(R), 1.0, 1e-9);
        // The zero and NaN vectors have no direction to compare with, so they are only held to
        // being finite with determinant 1.
        if (g[0] != 0.0f && std::isfinite(g[0])) {
            EXPECT_NEAR(R[2][0], g[0] > 0 ? -1.0 : 1.0, 1e-6);  // third row against g
        }
    }
    expectRows(poseFromGravity(cases[0]), {1, 0, 0, 0, 1, 0, 0, 0, 1});
}

TEST(Pose, ToonOperationsAsRelied) {
    const double rot[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    const double t[3] = {1, 2, 3};
    Pose a = poseFromRotationTranslation(rot, t);
    a.get_scale() = 2.0;
    const Pose inv = a.inverse();
    // R' = R^T, t' = -(R^T t) / s, s' = 1 / s
    EXPECT_NEAR(inv.get_translation()[0], -1.0, 1e-12);
    // R^T t is (2, -1, 3); negated and divided by the scale 2 it gives (-1, 0.5, -1.5).
    EXPECT_NEAR(inv.get_translation()[1], 0.5, 1e-12);
    EXPECT_NEAR(inv.get_translation()[2], -1.5, 1e-12);
    EXPECT_EQ(inv.get_scale(), 0.5);
    const TooN::Vector<3> p = TooN::makeVector(1.0, 0.0, 0.0);
    // The scale acts before the rotation: (1, 0, 0) becomes (2, 0, 0), turns to (0, 2, 0), and
    // adding t gives (1, 4, 3).
    const TooN::Vector<3> q = a * p;  // t + R (s p)
    EXPECT_NEAR(q[0], 1.0, 1e-12);
    EXPECT_NEAR(q[1], 4.0, 1e-12);
    const TooN::Vector<3> back = inv * q;
    EXPECT_NEAR(back[0], 1.0, 1e-12);
    // Coerce: Gram-Schmidt on the rows in row order.
    const double skew[9] = {2, 0, 0, 1, 1, 0, 0, 0, 3};
    // Row 0 is only normalised to (1, 0, 0); row 1 then loses its part along it, (1, 1, 0) to (0,
    // 1, 0). Starting from row 1 would tilt row 0 and fail these checks.
    const Pose coerced = poseFromRotationTranslation(skew, t);
    const auto& R = coerced.get_rotation().get_matrix();
    EXPECT_NEAR(R[0][0], 1.0, 1e-12);
    EXPECT_NEAR(R[1][0], 0.0, 1e-12);
    EXPECT_NEAR(R[1][1], 1.0, 1e-12);
    // Works on the raw values, not the coerced rotation: 2 * 1 * 3 = 6.
    EXPECT_EQ(determinant3(skew), 6.0);
}

TEST(AprilTagRecordTest, DefaultsAndCentre) {
    AprilTagRecord r;
    EXPECT_EQ(r.id, -1);
    EXPECT_EQ(r.valid, 1);
    EXPECT_EQ(r.weight, 1.0f);
    for (const auto& p : r.points) EXPECT_EQ(p[0] + p[1] + p[2], 0.0f);
    for (int c = 0; c < 4; ++c) r.points[c][0] = float(c), r.points[c][2] = 4.0f;
    // Point 4 is the centre and is still zero, so it becomes the mean of the four corners: x = (0
    // + 1 + 2 + 3) / 4 = 1.5.
    r.settleCentre();
    EXPECT_EQ(r.points[4][0], 1.5f);
    EXPECT_EQ(r.points[4][2], 4.0f);
    AprilTagRecord kept;
    kept.points[4][0] = 0.04f;  // squared length 0.0016: stays
    // A recomputed centre would have x = 8 / 4 = 2, which tells a kept centre from a replaced one.
    kept.points[0][0] = 8.0f;
    kept.settleCentre();
    EXPECT_EQ(kept.points[4][0], 0.04f);
}
