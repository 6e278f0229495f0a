/*
 * Tests the camera models' projection and unprojection, their setup and their fixed-point paths.
 * Lens supplies a long double forward model, and the parameterised test runs five lenses through
 * the exact, table-based and integer paths against it. Further tests cover setup, where a refused
 * call must leave the earlier state intact, then pyramid levels, other image sizes, point images
 * and extreme input. Most of them use a 640 x 480 frame with a focal length of 500, so normalised
 * errors times 500 are pixels.
 */
#include "qgeom/Camera.h"

#include "qbase/Assert.h"
#include "qbase/ImageFilters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

using namespace qgeom;

namespace {

// Brown-Conrady model in long double, the reference for the float and double paths.
struct Lens {
    const char* name;
    long double k1, k2, k3, p1, p2;
    // Fraction of the valid radius within which the eight fixed-point updates of the exact
    // inverse settle to 1e-5. Near the edge of the strong barrel lens each update only shrinks
    // the error by about 0.6, so there the bound holds to 0.75 (and 1e-4 to 0.9).
    long double exactInverseReach;
    // The order setParameters expects: focal lengths, centre, three radial terms, then the two
    // tangential ones.
    std::vector<float> parameters() const {
        return {500, 500, 320, 240, float(k1), float(k2), float(k3), float(p1), float(p2)};
    }
    // Maps undistorted to distorted normalised coordinates. For the barrel lens at (0.5, 0), r2 =
    // 0.25 and R = 0.975, so xd = 0.4875.
    void distort(long double x, long double y, long double& xd, long double& yd) const {
        const long double r2 = x * x + y * y;
        const long double R = 1 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2;
        xd = x * R + 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
        yd = y * R + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
    }
};

// GoogleTest prints a parameter it has no printer for as its raw bytes, here the address of
// the name; the lens's name keeps test listings and the CTest names made from them the same
// in every build.
void PrintTo(const Lens& lens, std::ostream* os) { *os << lens.name; }

// Other tests pick lenses by index (1 barrel, 2 strong, 4 tangential), so new entries belong at
// the end.
const Lens kLenses[] = {
    {"none", 0, 0, 0, 0, 0, 0.9L},
    {"barrel", -0.1L, 0, 0, 0, 0, 0.9L},
    {"strong", -0.35L, 0.15L, -0.03L, 0, 0, 0.75L},
    {"pincushion", 0.1L, 0, 0, 0, 0, 0.9L},
    {"tangential", 0, 0, 0, 1e-3L, -8e-4L, 0.9L},
};

// Compares x and y of each cell exactly; the third component is ignored. Sizes are checked first,
// so the loops never read past either image.
bool sameGrid(const CVD::Image<Vec3f>& a, const CVD::Image<Vec3f>& b) {
    if (a.size() != b.size()) return false;
    for (int y = 0; y < a.size().y; ++y)
        for (int x = 0; x < a.size().x; ++x)
            if (a[y][x][0] != b[y][x][0] || a[y][x][1] != b[y][x][1]) return false;
    return true;
}

// The frame shared by the tests. EXPECT_TRUE only records a refused setup and still returns the
// camera.
TangentialCamera frameCamera(const Lens& lens) {
    TangentialCamera cam;
    EXPECT_TRUE(cam.setParameters(lens.parameters(), CVD::ImageRef(640, 480), 200, -1.0f, 3));
    return cam;
}

class LensChecks : public ::testing::TestWithParam<Lens> {};

TEST_P(LensChecks, AgreeWithClosedForms) {
    const Lens& lens = GetParam();
    const TangentialCamera cam = frameCamera(lens);
    const CameraState& s = cam.state();
    // The forward model is only inverted inside the valid radius, so the sample points are scaled
    // to it.
    const long double rValid = std::sqrt(static_cast<long double>(s.validRadiusSquared));

    double distortErr = 0, inverseErr = 0, roundTripErr = 0, fixedErr = 0;
    for (int iy = -20; iy <= 20; ++iy)
        for (int ix = -20; ix <= 20; ++ix) {
            // Dividing by the square root of 2 puts the corners of the 41 x 41 sample square at
            // 0.9 of the valid radius; all other points lie inside.
            const long double x = 0.9L * rValid * ix / 20 / std::sqrt(2.0L);
            const long double y = 0.9L * rValid * iy / 20 / std::sqrt(2.0L);
            long double xd, yd;
            lens.distort(x, y, xd, yd);
            const Vec2f d = distort(s, TooN::makeVector(float(x), float(y)));
            distortErr = std::max(distortErr, double(std::hypot(d[0] - xd, d[1] - yd)));
            const Vec2f u = unprojectPixelToRay(s, TooN::makeVector(float(xd), float(yd)));
            const double err = std::hypot(u[0] - x, u[1] - y);
            // The tight bound is collected as a maximum within the lens's reach; points further
            // out are checked one by one against 1e-4.
            if (std::sqrt(x * x + y * y) <= lens.exactInverseReach * rValid)
                inverseErr = std::max(inverseErr, err);
            else
                EXPECT_LE(err, 1e-4) << lens.name;
        }
    // Every seventh pixel keeps the run short while covering the whole frame. The round trip goes
    // through the table-based unproject, hence a bound in pixels rather than float precision.
    for (int v = 0; v < 480; v += 7)
        for (int u = 0; u < 640; u += 7) {
            Vec2f p, back;
            cam.unproject(TooN::makeVector(float(u), float(v), 1.0f), p);
            cam.project(TooN::makeVector(p[0], p[1], 1.0f), back);
            roundTripErr = std::max(roundTripErr, double(std::hypot(back[0] - u, back[1] - v)));
            Vec2i fixedP;
            // 16.16 input: the largest value, 639 * 65536, is about 4.2e7 and fits an int.
            cam.unprojectFixed(TooN::makeVector(u * 65536, v * 65536), fixedP);
            // Adds the errors of both axes, so the bound of four 16.16 steps covers x and y
            // together.
            fixedErr = std::max(fixedErr, double(std::fabs(fixedP[0] / 65536.0 - p[0]) + std::fabs(fixedP[1] / 65536.0 - p[1])));
        }
    EXPECT_LE(distortErr, 1e-6) << lens.name;
    EXPECT_LE(inverseErr, 1e-5) << lens.name;
    EXPECT_LE(roundTripErr, 0.05) << lens.name;
    EXPECT_LE(fixedErr, 4.0 / 65536) << lens.name;

    const setup::FitResult fit = setup::gaussNewtonInverseTangential(s, cam.imageSize(), 100);
    // The fit's rms is in normalised units; times fx it becomes pixels.
    EXPECT_LT(fit.rms * s.fx, 1.5f) << lens.name;

    // A half-size image is level 1 of the pyramid.
    for (const auto& q : {TooN::makeVector(0.1f, -0.2f, 1.0f), TooN::makeVector(-0.5f, 0.3f, 1.0f)}) {
        Vec2f a, b;
        cam.projectForImageSize(q, CVD::ImageRef(320, 240), 0.001f, a);
        cam.projectAtLevel(q, 1, b);
        EXPECT_NEAR(a[0], b[0], 1e-4) << lens.name;
        EXPECT_NEAR(a[1], b[1], 1e-4) << lens.name;
    }
}

// The generator makes the lens name the test's suffix, so names must be unique and consist of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(FiveLenses, LensChecks, ::testing::ValuesIn(kLenses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CameraFixedPoint, RadialIntegerPathsTrackTheFloatPaths) {
    PurpleCamera cam;
    ASSERT_TRUE(cam.setParameters({500, 500, 320, 240, -0.1f, 0.01f}, CVD::ImageRef(640, 480), 200, -1.0f, true));
    for (float x = -0.6f; x <= 0.6f; x += 0.05f) {
        // Runs from (-0.6, 0.4) to (0.6, -0.2), so x and y both change sign along the way.
        const float y = -0.5f * x + 0.1f;
        Vec2f pf;
        cam.project(TooN::makeVector(x, y, 1.0f), pf);
        Vec2i pi;
        cam.projectFixed(TooN::makeVector(toFixed16(x), toFixed16(y)), pi);
        // One 16.16 step of the normalised point becomes fx steps in pixels.
        EXPECT_NEAR(pi[0] / 65536.0, pf[0], 4 * 500.0 / 65536);
        EXPECT_NEAR(pi[1] / 65536.0, pf[1], 4 * 500.0 / 65536);

        Vec2f uf;
        cam.unproject(TooN::makeVector(pf[0], pf[1], 1.0f), uf);
        Vec2i ui;
        // Both unprojections start from the float pixel pf, so the error of projectFixed doesn't
        // add to this one.
        cam.unprojectFixed(TooN::makeVector(toFixed16(pf[0]), toFixed16(pf[1])), ui);
        EXPECT_NEAR(ui[0] / 65536.0, uf[0], 4.0 / 65536);
        EXPECT_NEAR(ui[1] / 65536.0, uf[1], 4.0 / 65536);
    }
    Vec2f p;
    cam.unprojectIntPixel(CVD::ImageRef(100, 50), p);
    Vec2f q;
    cam.unproject(TooN::makeVector(100.0f, 50.0f, 1.0f), q);
    EXPECT_NEAR(p[0], q[0], 4.0 / 65536);
    EXPECT_NEAR(p[1], q[1], 4.0 / 65536);
}

// Nine values of which all distortion terms are zero must end up as mode 0, just like four values.
TEST(CameraSetup, FacadeSetupOfAnUndistortedFrame) {
    TangentialCamera cam;
    ASSERT_TRUE(cam.setParameters({500, 500, 320, 240, 0, 0, 0, 0, 0}, CVD::ImageRef(640, 480), 200, -1.0f, 3));
    const CameraState& s = cam.state();
    EXPECT_EQ(s.distortionMode, 0u);
    EXPECT_FLOAT_EQ(s.radialTableRadiusSquared, 0.88f * 0.88f);
    ASSERT_EQ(s.radialTable.size(), 200u);
    // The table is computed rather than filled with ones, so entries may differ from 1 by one
    // float step.
    for (float e : s.radialTable) EXPECT_LE(std::fabs(e - 1.0f), std::nextafter(1.0f, 2.0f) - 1.0f);
    float pin[4];
    cam.idealPinholeParameters(pin);
    // Pixel centres 0 and 639 unproject to -0.64 and 0.638, which are 1.278 apart; spreading that
    // over 640 pixels gives a focal length of about 500.8.
    EXPECT_NEAR(pin[0], 640.0 / 1.278, 1e-2);
    EXPECT_NEAR(pin[2], 0.64 * 640.0 / 1.278, 1e-2);
    // Halving the image halves the focal length, but the centre moves with the half-pixel offset:
    // (320 + 0.5) / 2 - 0.5 = 159.75.
    const std::array<float, 9> level1 = {250, 250, 159.75f, 119.75f, 0, 0, 0, 0, 0};
    EXPECT_EQ(s.levelIntrinsics[1], level1);
    EXPECT_EQ(s.inverseRadial, (std::array<float, 3>{0, 0, 0}));
}

TEST(CameraSetup, FourParametersGiveAPinhole) {
    TangentialCamera cam;
    ASSERT_TRUE(cam.setParameters({400, 410, 300, 200}, CVD::ImageRef(640, 480), 200, -1.0f, 3));
    const CameraState& s = cam.state();
    EXPECT_EQ(s.distortionMode, 0u);
    // With four values the entries are exactly 1, so a and b below can be compared with the plain
    // pinhole formula.
    for (float e : s.radialTable) EXPECT_EQ(e, 1.0f);
    for (const Vec3f& c : s.tangentialGrid) {
        EXPECT_EQ(c[0], 0.0f);
        EXPECT_EQ(c[1], 0.0f);
    }
    EXPECT_EQ(s.inverseRadial, (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(s.inverseTangential, (std::array<float, 2>{0, 0}));
    Vec2f a, b;
    cam.unproject(TooN::makeVector(500.0f, 20.0f, 1.0f), a);
    cam.unprojectApprox(TooN::makeVector(500.0f, 20.0f, 1.0f), b);
    // Unequal focal lengths and an off-centre principal point would expose swapped axes: (500 -
    // 300) / 400 = 0.5 and (20 - 200) / 410 = -0.44.
    EXPECT_FLOAT_EQ(a[0], 200.0f / 400.0f);
    EXPECT_FLOAT_EQ(a[1], -180.0f / 410.0f);
    EXPECT_FLOAT_EQ(b[0], a[0]);
    EXPECT_FLOAT_EQ(b[1], a[1]);
    // Seven values give at most the radial mode.
    ASSERT_TRUE(cam.setParameters({400, 410, 300, 200, 0.1f, 0, 0}, CVD::ImageRef(640, 480), 200, -1.0f, 3));
    EXPECT_EQ(cam.state().distortionMode, 1u);
    EXPECT_EQ(cam.state().tangential, (std::array<float, 2>{0, 0}));
}

// Table sizes are clamped to 2 and 10000 instead of being refused, and a radius of zero selects
// the default, as -1 does. Grid level 5 is accepted and 6 is not.
TEST(CameraSetup, TableSizeRadiusAndGridLevelLimits) {
    TangentialCamera cam;
    const std::vector<float> p = {500, 500, 320, 240, 0.1f};
    ASSERT_TRUE(cam.setParameters(p, CVD::ImageRef(640, 480), 1, 0.0f, 5));
    EXPECT_EQ(cam.state().radialTable.size(), 2u);
    EXPECT_FLOAT_EQ(cam.state().radialTableRadiusSquared, 0.88f * 0.88f);
    ASSERT_TRUE(cam.setParameters(p, CVD::ImageRef(640, 480), 20000, 1.0f, 3));
    EXPECT_EQ(cam.state().radialTable.size(), 10000u);
    // k1 > 0: the undistorted radius is shorter, more so further out.
    const auto& t = cam.state().radialTable;
    for (std::size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i], t[i - 1]);

    const CameraState before = cam.state();
    // The parameters themselves differ from the stored ones, so a partly applied setup would show
    // in fx or in the table.
    EXPECT_FALSE(cam.setParameters({600, 600, 300, 200, 0.2f}, CVD::ImageRef(640, 480), 200, -1.0f, 6));
    EXPECT_EQ(cam.state().fx, before.fx);
    EXPECT_EQ(cam.state().radialTable, before.radialTable);
}

// Each case breaks a single requirement, from too few values to a fit that can't succeed, and each
// must be refused without touching the camera.
TEST(CameraSetup, RefusedSetupsLeaveTheCameraUnchanged) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::vector<float> parameters;
        CVD::ImageRef size;
        unsigned gridLevel;
    } cases[] = {
        {"three values", {500, 500, 320}, {640, 480}, 3},
        {"NaN focal length", {nan, 500, 320, 240}, {640, 480}, 3},
        {"infinite coefficient", {500, 500, 320, 240, inf}, {640, 480}, 3},
        {"zero focal length", {0, 500, 320, 240}, {640, 480}, 3},
        {"no size", {500, 500, 320, 240}, {0, 0}, 3},
        {"oversized", {500, 500, 320, 240}, {60000, 480}, 3},
        {"grid under 2 x 2", {500, 500, 320, 240}, {15, 480}, 3},
        {"single column", {500, 500, 0, 240}, {1, 480}, 0},
        {"inverse fit fails", {500, 500, 320, 240, -2.0f, 5.0f, -9.0f}, {640, 480}, 3},
    };
    TangentialCamera cam;
    // Distorted in both ways, so that the table, the grid and the inverse terms hold values that
    // an accidental reset would change.
    ASSERT_TRUE(cam.setParameters({510, 490, 321, 239, -0.1f, 0, 0, 1e-3f, 0}, CVD::ImageRef(640, 480), 200, -1, 3));
    const CameraState before = cam.state();
    for (const Case& c : cases) {
        EXPECT_FALSE(cam.setParameters(c.parameters, c.size, 200, -1.0f, c.gridLevel)) << c.what;
        EXPECT_EQ(cam.state().fx, before.fx) << c.what;
        EXPECT_EQ(cam.state().radialTable, before.radialTable) << c.what;
        EXPECT_TRUE(sameGrid(cam.state().tangentialGrid, before.tangentialGrid)) << c.what;
        EXPECT_EQ(cam.state().inverseRadial, before.inverseRadial) << c.what;
    }
    PurpleCamera purple;
    EXPECT_FALSE(purple.setParameters({500, 500, 320, 0}, CVD::ImageRef(640, 1), 200, -1, true));
    // A camera never set up successfully still reports its default size, not the refused 640 x 1.
    EXPECT_EQ(purple.state().imageSize, (std::array<std::int32_t, 2>{640, 480}));
}

TEST(CameraQueries, LevelsAndImageSizes) {
    // Uses the strong barrel lens, where a mix-up of levels shows most clearly.
    const TangentialCamera cam = frameCamera(kLenses[2]);
    const Vec3f p = TooN::makeVector(0.2f, -0.15f, 1.0f);
    Vec2f pix, pix1;
    cam.project(p, pix);
    cam.projectAtLevel(p, 1, pix1);
    // Pixel centres sit at integers, so halving needs the offset: level-0 pixels 0 and 1 have
    // their midpoint, 0.5, at level-1 pixel 0.
    EXPECT_NEAR(pix1[0], (pix[0] + 0.5f) / 2 - 0.5f, 1e-4);
    EXPECT_NEAR(pix1[1], (pix[1] + 0.5f) / 2 - 0.5f, 1e-4);
    Vec2f a, b, c;
    // The same ray must come back from level 0, from level 1, and from the variant that takes
    // separate x and y.
    cam.unproject(TooN::makeVector(pix[0], pix[1], 1.0f), a);
    cam.unprojectAtLevel(TooN::makeVector(pix1[0], pix1[1], 1.0f), 1, b);
    cam.unprojectXYAtLevel(pix1[0], pix1[1], 1, c[0], c[1]);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(b[i], a[i], 1e-5);
        EXPECT_NEAR(c[i], a[i], 1e-5);
    }
    // Aspect tolerance of the other-size unprojection: 641 passes (0.00208), 642 fails (0.00417).
    Vec2f q;
    EXPECT_NO_THROW(cam.unprojectForImageSize(TooN::makeVector(10.0f, 10.0f), CVD::ImageRef(641, 480), q));
    EXPECT_THROW(cam.unprojectForImageSize(TooN::makeVector(10.0f, 10.0f), CVD::ImageRef(642, 480), q),
                 HVInternalException);
    EXPECT_THROW(cam.projectForImageSize(p, CVD::ImageRef(642, 480), 0.001f, q), HVInternalException);
    Vec2f half, level1;
    // 320 x 240 is exactly half of the frame, so going by image size must match going by level.
    cam.unprojectForImageSize(TooN::makeVector(100.0f, 70.0f), CVD::ImageRef(320, 240), half);
    cam.unprojectAtLevel(TooN::makeVector(100.0f, 70.0f, 1.0f), 1, level1);
    EXPECT_NEAR(half[0], level1[0], 1e-5);
    EXPECT_NEAR(half[1], level1[1], 1e-5);
}

TEST(CameraQueries, PointImageProjection) {
    const TangentialCamera cam = frameCamera(kLenses[4]);
    CVD::Image<Vec4f> points(CVD::ImageRef(3, 1)), pixels(CVD::ImageRef(3, 1)), normalised(CVD::ImageRef(3, 1));
    // x, y, z in the fourth component's company: this point divides to (0.25, -0.125), well inside
    // the view, while the next divides to (40, 0).
    points[0][0] = TooN::makeVector(100.0f, -50.0f, 400.0f, 0.0f);
    points[0][1] = TooN::makeVector(4000.0f, 0.0f, 100.0f, 0.0f);  // far outside the field of view
    points[0][2] = TooN::makeVector(-30.0f, 20.0f, 250.0f, 0.0f);
    cam.projectPointImage(1, points, pixels, &normalised);
    // -1 in both coordinates marks a point that can't be projected, and its neighbours must be
    // unaffected.
    EXPECT_EQ(pixels[0][1][0], -1.0f);
    EXPECT_EQ(pixels[0][1][1], -1.0f);
    // The third component of the normalised image is the inverse depth.
    EXPECT_FLOAT_EQ(normalised[0][0][2], 1.0f / 400.0f);
    for (int i : {0, 2}) {
        Vec2f expected;
        // The point image takes undivided points, whereas projectAtLevel is given x / z and y / z.
        cam.projectAtLevel(TooN::makeVector(points[0][i][0] / points[0][i][2], points[0][i][1] / points[0][i][2], 1.0f),
                           1, expected);
        EXPECT_NEAR(pixels[0][i][0], expected[0], 1e-3);
        EXPECT_NEAR(pixels[0][i][1], expected[1], 1e-3);
    }
}

TEST(CameraQueries, LookupsClampTheTablesAndRejectNonFiniteInput) {
    const TangentialCamera cam = frameCamera(kLenses[1]);
    const CameraState& s = cam.state();
    // Beyond the table's radius the ratio at the table's end applies.
    Vec2f far;
    cam.undistortLookup(TooN::makeVector(3.0f, 0.0f), far);
    EXPECT_NEAR(far[0], 3.0f * s.radialTable.back(), 1e-3);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float bad : {nan, inf, -inf}) {
        Vec2f out;
        // One bad coordinate must make both outputs NaN. The next call puts it in y instead, so
        // each axis is tried.
        cam.undistortLookup(TooN::makeVector(bad, 0.1f), out);
        EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
        cam.unproject(TooN::makeVector(0.0f, bad, 1.0f), out);
        EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
    }
    Vec2f big;
    // Squaring such a value overflows float to infinity, so a finite result shows that the clamps
    // work on it.
    cam.unproject(TooN::makeVector(3e30f, -3e30f, 1.0f), big);  // grid cell clamped, radius clamped
    EXPECT_TRUE(std::isfinite(big[0]) && std::isfinite(big[1]));

    PurpleCamera purple;
    ASSERT_TRUE(purple.setParameters({500, 500, 320, 240, -0.1f}, CVD::ImageRef(640, 480), 200, -1, true));
    Vec2f radial;
    purple.undistortLookup(TooN::makeVector(nan, 0.0f), radial);
    EXPECT_TRUE(std::isnan(radial[0]));
    // The corners of the 32-bit range, where subtracting the image centre or scaling would
    // overflow plain int arithmetic.
    const std::int32_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    for (const auto& in : {TooN::makeVector(hi, hi), TooN::makeVector(lo, lo), TooN::makeVector(lo, hi)}) {
        Vec2i out;
        purple.unprojectFixed(in, out);  // the sanitizer build checks for overflow
        // The sign must survive. An overflow that wrapped round would flip it.
        EXPECT_EQ(out[0] > 0, in[0] > 0);
        // The outputs of these two calls aren't compared; they run for the overflow check alone.
        purple.projectFixed(in, out);
        cam.unprojectFixed(in, out);
    }
}

TEST(CameraModel, FixedPointConversionsRoundHalfAwayFromZero) {
    EXPECT_EQ(toFixed16(-0.5f), -32768);
    EXPECT_EQ(toFixed16(0.0f), 0);
    EXPECT_EQ(toFixed28(0.5f), 1 << 27);
    // -0.002 * 2^28 is about -536870.9, so cutting off the fraction would give -536870 instead.
    EXPECT_EQ(toFixed28(-0.002f), -536871);
    // 100 * 2^28 is about 2.7e10 and doesn't fit 32 bits, so the result stops at the largest
    // value.
    EXPECT_EQ(toFixed28(100.0f), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(toFixed16Saturating(-1e9f), std::numeric_limits<std::int32_t>::min());
}

// Mode 1 selects the radial model though no coefficient is set here. The result must equal the
// input bit for bit, so the iteration may add no rounding of its own.
TEST(CameraModel, ExactInverseReturnsTheInputWithoutDistortion) {
    CameraState s;
    s.distortionMode = 1;
    const Vec2f p = TooN::makeVector(0.3f, -0.7f);
    const Vec2f r = unprojectPixelToRay(s, p);
    EXPECT_EQ(r[0], p[0]);
    EXPECT_EQ(r[1], p[1]);
}

} // namespace
