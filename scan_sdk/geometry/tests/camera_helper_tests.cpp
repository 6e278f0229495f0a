/*
 * Checks which helper makeCameraHelper picks for a camera and what rays it delivers. A camera
 * without distortion gets a helper that computes rays on request and has no tables; a distorted
 * one gets precomputed ray tables per pyramid level and refuses the fill calls. Expected values
 * come from the pinhole formula or from averaging exact inverse rays, so the tables are not
 * checked against themselves. The last test covers choosing a pyramid level for a given image
 * size.
 */
#include "qgeom/CameraHelper.h"

#include "qbase/Assert.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace qgeom;

namespace {

std::shared_ptr<TangentialCamera> cameraWith(const std::vector<float>& parameters) {
    auto cam = std::make_shared<TangentialCamera>();
    EXPECT_TRUE(cam->setParameters(parameters, CVD::ImageRef(640, 480), 200, -1.0f, 3));
    return cam;
}

TEST(CameraHelper, UndistortedCameraComputesPinholeRays) {
    auto cam = cameraWith({500, 500, 320, 240});
    const auto helper = makeCameraHelper(0, cam);
    // ASSERT rather than EXPECT, as the checks below make sense only for this helper.
    ASSERT_NE(dynamic_cast<LinearCameraHelper*>(helper.get()), nullptr);
    EXPECT_FALSE(helper->hasRayTable(0));
    // Level 10 is out of range and throws, while a valid level without a table just answers false.
    EXPECT_THROW(helper->hasRayTable(10), HVInternalException);
    EXPECT_THROW(helper->rayTableAtLevel(0), HVInternalException);

    CVD::Image<Vec3f> half(CVD::ImageRef(320, 240)), level1(CVD::ImageRef(320, 240));
    // The size alone tells fillRays the level: 320 x 240 is half of 640 x 480, so both fills must
    // agree.
    helper->fillRays(half);
    helper->fillRaysAtLevel(1, level1);
    for (const CVD::ImageRef& p : {CVD::ImageRef(0, 0), CVD::ImageRef(319, 239), CVD::ImageRef(100, 33)}) {
        // Level-1 pixel centre u1 covers level-0 u0 = 2 u1 + 0.5.
        EXPECT_NEAR(half[p][0], (2 * p.x + 0.5f - 320) / 500, 1e-6);
        EXPECT_NEAR(half[p][1], (2 * p.y + 0.5f - 240) / 500, 1e-6);
        EXPECT_FLOAT_EQ(level1[p][0], half[p][0]);
    }
    CVD::Image<Vec3f> wrong(CVD::ImageRef(320, 241));
    EXPECT_THROW(helper->fillRays(wrong), HVInternalException);

    // A rectangle fills only its cells.
    CVD::Image<Vec3f> part(CVD::ImageRef(640, 480), Vec3f(TooN::Zeros));
    // The rectangle is x, y, width, height: columns 10 and 11, rows 20 to 22. Row 23 must keep its
    // zero.
    helper->fillRays(part, PixelRect{10, 20, 2, 3});
    EXPECT_NE(part[20][10][0], 0.0f);
    EXPECT_EQ(part[23][10][0], 0.0f);
    // Columns 639 and 640 are asked for, but 639 is the last.
    EXPECT_THROW(helper->fillRays(part, PixelRect{639, 0, 2, 1}), HVInternalException);
}

TEST(CameraHelper, DistortedCameraTablesAreMeansOfExactRays) {
    auto cam = cameraWith({500, 500, 320, 240, -0.2f, 0.05f, 0, 5e-4f, -3e-4f});
    const auto helper = makeCameraHelper(0, cam);
    ASSERT_NE(dynamic_cast<PurpleCameraHelper*>(helper.get()), nullptr);
    CVD::Image<Vec3f> any(CVD::ImageRef(640, 480));
    EXPECT_THROW(helper->fillRays(any), HVInternalException);
    EXPECT_THROW(helper->fillRaysAtLevel(0, any), HVInternalException);

    const CameraState& s = cam->state();
    // Takes a level-0 pixel to normalised coordinates and through the exact inverse, bypassing the
    // tables.
    const auto exact = [&](int u, int v) {
        return unprojectPixelToRay(s, TooN::makeVector((u - s.cx) * s.invFx, (v - s.cy) * s.invFy));
    };
    for (int k = 0; k <= 8; ++k) {
        ASSERT_TRUE(helper->hasRayTable(k));
        const RayImage& t = helper->rayTableAtLevel(k);
        // The shift rounds down, so level 6 has 480 >> 6 = 7 rows and leaves out the last 32 rows
        // of the image.
        ASSERT_EQ(t.size(), CVD::ImageRef(640 >> k, 480 >> k));
        const int span = 1 << k;
        // Brute-force mean over the 2^k x 2^k level-0 pixels of a few cells, corners included.
        for (const CVD::ImageRef& c : {CVD::ImageRef(0, 0), CVD::ImageRef(t.size().x - 1, t.size().y - 1),
                                       CVD::ImageRef(t.size().x / 3, t.size().y / 2)}) {
            double mx = 0, my = 0;
            for (int v = 0; v < span; ++v)
                for (int u = 0; u < span; ++u) {
                    const Vec2f r = exact(c.x * span + u, c.y * span + v);
                    mx += r[0];
                    my += r[1];
                }
            EXPECT_NEAR(t[c][0], mx / (span * span), 1e-6) << "level " << k;
            EXPECT_NEAR(t[c][1], my / (span * span), 1e-6) << "level " << k;
        }
    }
    // Level 9 of 640 x 480 is 1 x 0: the table counts as present but is empty.
    EXPECT_TRUE(helper->hasRayTable(9));
    EXPECT_THROW(helper->rayTableAtLevel(9), HVInternalException);
    EXPECT_THROW(helper->hasRayTable(10), HVInternalException);

    // Starting at level 2 leaves out the finer tables but must not change the values of those that
    // are built.
    const auto fromTwo = makeCameraHelper(2, cam);
    EXPECT_FALSE(fromTwo->hasRayTable(1));
    EXPECT_THROW(fromTwo->rayTableAtLevel(1), HVInternalException);
    EXPECT_EQ(fromTwo->rayTableAtLevel(2)[5][7][0], helper->rayTableAtLevel(2)[5][7][0]);
}

TEST(CameraHelper, PyramidLevelForSize) {
    // Starts at -1 so that a call that fails to write diff can't pass the check for 0.
    int diff = -1;
    EXPECT_EQ(pyramidLevelForSize(CVD::ImageRef(640, 480), CVD::ImageRef(160, 120), &diff), 2);
    EXPECT_EQ(diff, 0);
    EXPECT_EQ(pyramidLevelForSize(CVD::ImageRef(640, 480), CVD::ImageRef(300, 200), &diff), 1);
    // diff is the difference in pixel count: level 1 has 320 * 240 = 76800, the request 300 * 200
    // = 60000.
    EXPECT_EQ(diff, 16800);
    EXPECT_EQ(pyramidLevelForSize(CVD::ImageRef(640, 480), CVD::ImageRef(641, 480), &diff), 0);
    EXPECT_EQ(diff, 480);
    // 50000 * 50000 is 2.5e9, above the largest 32-bit int, so this checks that diff doesn't wrap
    // to a negative value.
    EXPECT_EQ(pyramidLevelForSize(CVD::ImageRef(640, 480), CVD::ImageRef(50000, 50000), &diff), 0);
    EXPECT_GT(diff, 0);
}

} // namespace
