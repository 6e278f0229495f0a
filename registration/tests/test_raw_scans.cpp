// Registration of raw terrestrial scans: ray-cast pairs of an asymmetric courtyard whose
// density falls with the range and which hide what stands behind nearer surfaces, registered
// as they come from the scanner and after thinning to one point per cube of the cell size.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>

#include "raycast_scene.hpp"
#include "synthetic_scene.hpp"
#include "vkr/vkr.hpp"

using namespace vkr;
using vkr::testing::VectorCloud;

namespace {

constexpr double kPi = 3.14159265358979323846;

struct PairCase {
    double degrees;
    double tx, ty, tz;
};

// Second scanner positions spread over the yard, at angles of every quarter.
const PairCase kCases[] = {{23, 4.0, -3.0, 0.0},   {-61, -6.5, 2.0, 0.1}, {137, 3.2, -2.1, 0.25},
                           {200, -3.0, -8.0, 0.0}, {91, 9.0, 5.0, -0.2},  {300, -10.0, 7.0, 0.05},
                           {12, 2.0, 10.0, 0.0},   {250, 6.0, -9.0, 0.3}, {175, -12.0, -4.0, 0.0},
                           {44, 12.0, 2.5, -0.1}};

void PrintTo(const PairCase& k, std::ostream* os) {
    *os << "angle " << k.degrees << " deg, t (" << k.tx << ", " << k.ty << ", " << k.tz << ")";
}

TVBConfiguration config() {
    TVBConfiguration c;
    c.cellSize = 0.05;
    c.minImageSize = 64;
    c.maxImageSize = 2048;
    c.viewSpecs = {{0, 50, 99, 2, 0}, {1, 50, 99, 2, 0}, {2, 50, 99, 2, 0}};
    return c;
}

struct Errors {
    double angleDeg;
    double translation;
    double quality;
};

Errors registerPair(const std::vector<CloudPoint>& a, const std::vector<CloudPoint>& b,
                    const PairCase& k) {
    VectorCloud first(a), second(b);
    TVB tvb(first, second, config());
    const auto r = tvb.runRegistration();
    const double angle = 2 * std::atan2(r.value.qz, r.value.qw);
    return {std::abs(std::remainder(angle - k.degrees * kPi / 180, 2 * kPi)) * 180 / kPi,
            std::hypot(r.value.x - k.tx, r.value.y - k.ty, r.value.z - k.tz), r.quality};
}

class RawScans : public ::testing::TestWithParam<PairCase> {};

// Raw pairs register within half a degree and 5 cm; pairs a user thinned beforehand give the
// same result, since the library's own thinning then keeps every point.
TEST_P(RawScans, RegisterAsTheyComeAndThinned) {
    const PairCase& k = GetParam();
    const auto index = static_cast<unsigned>(&k - kCases);
    const vkr::testing::RawScanPair pair =
        vkr::testing::makeCourtyardPair(k.degrees * kPi / 180, k.tx, k.ty, k.tz, 100u + index);
    const Errors raw = registerPair(pair.first, pair.second, k);
    const Errors thin = registerPair(vkr::testing::thinned(pair.first, 0.05),
                                     vkr::testing::thinned(pair.second, 0.05), k);
    std::printf("%zu/%zu points; raw %.3f deg %.3f m q %.2f; thinned %.3f deg %.3f m q %.2f\n",
                pair.first.size(), pair.second.size(), raw.angleDeg, raw.translation, raw.quality,
                thin.angleDeg, thin.translation, thin.quality);
    EXPECT_LT(raw.angleDeg, 0.5);
    EXPECT_LT(raw.translation, 0.05);
    EXPECT_LT(thin.angleDeg, 0.5);
    EXPECT_LT(thin.translation, 0.05);
    EXPECT_NEAR(raw.quality, thin.quality, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Courtyard, RawScans, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PairCase>& info) {
                             return "pair" + std::to_string(info.index);
                         });

}  // namespace
