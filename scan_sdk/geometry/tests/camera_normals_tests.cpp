/*
 * Checks per-pixel surface normals computed from 16-bit depth images, and the small image helpers
 * beside them. The frame tests build depth whose true normal is known, pass it with a configured
 * camera to computeFrameNormals, and compare the result. The depth size has to match one of the
 * camera's levels, so setParameters must succeed first. Normals point towards the camera, so a
 * surface facing it gives z = -1.
 */
#include "qgeom/Normals.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace qgeom;

namespace {

CVD::Image<std::uint16_t> constantDepth(CVD::ImageRef size, std::uint16_t d) {
    return CVD::Image<std::uint16_t>(size, d);
}

TEST(FrameNormals, TiltedPlaneWithinOneDegreeRawAndSmoothed) {
    TangentialCamera cam;
    ASSERT_TRUE(cam.setParameters({250, 250, 160, 120, -0.1f, 0.02f, 0, 4e-4f, -2e-4f}, CVD::ImageRef(320, 240), 200,
                                  -1.0f, 3));
    const CameraState& s = cam.state();
    // Plane n . P = c with n facing the camera; depth quantised to u16, far enough that the
    // rounding stays small against the spacing of neighbouring points.
    TooN::Vector<3, double> n = TooN::makeVector(0.25, -0.3, -1.0);
    n /= std::sqrt(n * n);
    const double c = -30000.0;  // depths 24600 to 46100
    CVD::Image<std::uint16_t> depth(CVD::ImageRef(320, 240));
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            // Depth is measured along z, so the point is P = z * (r[0], r[1], 1), and n . P = c
            // solved for z gives the expression below. For r = (0, 0) that is -30000 / -0.9315,
            // about 32206.
            const Vec2f r = unprojectPixelToRay(s, TooN::makeVector((x - s.cx) * s.invFx, (y - s.cy) * s.invFy));
            const double z = c / (n[0] * r[0] + n[1] * r[1] + n[2]);
            depth[y][x] = static_cast<std::uint16_t>(std::lround(z));
        }
    for (int preference : {1, 0}) {
        CVD::Image<Vec4f> normals;
        ASSERT_EQ(computeFrameNormals(depth, cam, preference, normals), 0);
        ASSERT_EQ(normals.size(), depth.size());
        double worst = 0;
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x) {
                const Vec4f& m = normals[y][x];
                const double dot = m[0] * n[0] + m[1] * n[1] + m[2] * n[2];
                // Rounding can push the dot product of two unit vectors slightly above 1, where
                // acos would return NaN, hence the clamp.
                worst = std::max(worst, std::acos(std::min(1.0, dot)) * 180 / M_PI);
            }
        EXPECT_LT(worst, 1.0) << "preference " << preference;
    }
}

TEST(FrameNormals, ConstantDepthFacesTheCameraForEveryPreference) {
    TangentialCamera cam;
    ASSERT_TRUE(cam.setParameters({500, 500, 320, 240}, CVD::ImageRef(640, 480), 200, -1.0f, 3));
    const auto depth = constantDepth(CVD::ImageRef(160, 120), 1500);  // level 2
    for (int preference : {-1, 0, 1, 2}) {
        CVD::Image<Vec4f> normals;
        ASSERT_EQ(computeFrameNormals(depth, cam, preference, normals), 0);
        for (const Vec4f& m : normals) {
            ASSERT_EQ(m[0], 0.0f);
            ASSERT_EQ(m[1], 0.0f);
            ASSERT_EQ(m[2], -1.0f);
            ASSERT_EQ(m[3], 0.0f);
        }
    }
}

TEST(FrameNormals, HolesAreFilledAndEmptyDepthGivesZeros) {
    TangentialCamera cam;
    ASSERT_TRUE(cam.setParameters({500, 500, 320, 240}, CVD::ImageRef(640, 480), 200, -1.0f, 3));
    auto depth = constantDepth(CVD::ImageRef(320, 240), 2000);
    depth[100][150] = 0;
    CVD::Image<Vec4f> normals;
    ASSERT_EQ(computeFrameNormals(depth, cam, 1, normals), 0);
    // The window covers the hole at x = 150, y = 100 and its neighbours, whose normals could be
    // disturbed by it too.
    for (int y = 97; y <= 102; ++y)
        for (int x = 147; x <= 153; ++x) EXPECT_NEAR(normals[y][x][2], -1.0f, 1e-5) << x << "," << y;

    const auto empty = constantDepth(CVD::ImageRef(320, 240), 0);
    ASSERT_EQ(computeFrameNormals(empty, cam, 0, normals), 0);
    ASSERT_EQ(normals.size(), CVD::ImageRef(320, 240));
    for (const Vec4f& m : normals) ASSERT_EQ(m[0] * m[0] + m[1] * m[1] + m[2] * m[2], 0.0f);

    // No level has 641 x 480 pixels: result 4, the previous normals stay.
    const Vec4f* before = normals.data();
    EXPECT_EQ(computeFrameNormals(constantDepth(CVD::ImageRef(641, 480), 1000), cam, 0, normals), 4);
    // The same data pointer shows that the rejected call did not reallocate the output either.
    EXPECT_EQ(normals.data(), before);
    EXPECT_EQ(normals.size(), CVD::ImageRef(320, 240));
}

TEST(FrameNormals, DepthStepsThatCountAsDiscontinuities) {
    struct Case {
        std::uint16_t near;
        // Added to near in the right half of the image. The jumps quoted below are 1000 * (1/near
        // - 1/(near + step)), for example 1000 * (1/1000 - 1/1350) = 0.259.
        int step;
        bool marked;
    } cases[] = {
        {100, 24, false},   // below 25: never
        {100, 25, true},    // inverse-depth jump 2.0 > 0.08
        {1000, 25, false},  // jump 0.024
        {1000, 350, true},  // jump 0.259
        {5000, 350, false}, // jump 0.0131
        {5000, 351, true},  // above 350: always
    };
    for (const Case& c : cases) {
        auto depth = constantDepth(CVD::ImageRef(320, 8), c.near);
        for (int y = 0; y < 8; ++y)
            for (int x = 160; x < 320; ++x) depth[y][x] = static_cast<std::uint16_t>(c.near + c.step);
        CVD::Image<std::uint8_t> mask(depth.size());
        normals_detail::discontinuityMask(depth, mask);
        // Column 160 is the first on the far side of the step, while column 100 lies well inside
        // the flat left half.
        EXPECT_EQ(mask[4][160] == 255, c.marked) << c.near << " + " << c.step;
        EXPECT_EQ(mask[4][100], 0);
    }
}

TEST(FrameNormals, PullAveragesValidNormalsWithTheFloatThird) {
    CVD::Image<Vec4f> fine(CVD::ImageRef(4, 2), Vec4f(TooN::Zeros)), coarse(CVD::ImageRef(2, 1));
    // Pixel (1, 1) stays zero, so the left 2 x 2 block holds three valid normals and the right
    // block none. The right coarse pixel must therefore come out as zero.
    for (const CVD::ImageRef& p : {CVD::ImageRef(0, 0), CVD::ImageRef(1, 0), CVD::ImageRef(0, 1)})
        fine[p] = TooN::makeVector(0.0f, 0.0f, -1.0f, 0.0f);
    EXPECT_EQ(normals_detail::pullLevel(fine, coarse, 0.01f), 1);
    // Three valid normals times the float 0.333333: -0.999999, not -1.
    EXPECT_EQ(coarse[0][0][2], static_cast<float>(-3.0 * static_cast<double>(0.333333f)));
    EXPECT_FLOAT_EQ(coarse[0][0][2], -0.999999f);
    EXPECT_EQ(coarse[0][1][2], 0.0f);
}

TEST(FramePixels, BilinearColourAndDepthCopy) {
    CVD::Image<CVD::Rgb<std::uint8_t>> rgb(CVD::ImageRef(2, 2));
    rgb[0][0] = CVD::Rgb<std::uint8_t>(0, 10, 255);
    rgb[0][1] = CVD::Rgb<std::uint8_t>(100, 10, 255);
    rgb[1][0] = CVD::Rgb<std::uint8_t>(0, 20, 0);
    rgb[1][1] = CVD::Rgb<std::uint8_t>(100, 20, 0);
    // The weights are 0.75 and 0.25 across and one half each down: red 0.25 * 100 = 25, green
    // midway between 10 and 20, and blue 127.5, which must round up to 128.
    const CVD::Rgb<std::uint8_t> c = sampleRgbBilinear(rgb, 0.25f, 0.5f);
    EXPECT_EQ(c.red, 25);
    EXPECT_EQ(c.green, 15);
    EXPECT_EQ(c.blue, 128);

    CVD::Image<std::uint16_t> d(CVD::ImageRef(3, 2), 7);
    d[1][2] = 65535;
    // The fill value differs from both depths, so a checked pixel that was not written would show.
    CVD::Image<float> f(CVD::ImageRef(3, 2), -1.0f);
    depthU16ToFloat(d, f);
    EXPECT_EQ(f[1][2], 65535.0f);
    EXPECT_EQ(f[0][0], 7.0f);
}

} // namespace
