// Circle fitting: exact circles, robustness to outliers, and the degenerate inputs that have no
// circle at all.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "kavel/circle_fit.hpp"

using namespace libkavel;

namespace {
// The end angle is left out, so a full turn does not repeat its first point. A normal distribution
// needs a positive sigma, so without noise it gets 1.0 and is never drawn from.
PointMatrix2 arc(double cx, double cy, double r, int n, double from, double to, double noise = 0.0, int seed = 1) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g(0.0, noise > 0 ? noise : 1.0);
  PointMatrix2 m(n, 2);
  for (int i = 0; i < n; ++i) {
    const double a = from + (to - from) * i / n;
    const double rr = r + (noise > 0 ? g(rng) : 0.0);
    m.row(i) << cx + rr * std::cos(a), cy + rr * std::sin(a);
  }
  return m;
}
}  // namespace

TEST(CircleFit, ThreePointsGiveTheirCircle) {
  PointMatrix2 p(3, 2);
  // Angles 0, 90 and 180 degrees on the circle around (1, 2) with radius 0.3.
  p << 1.3, 2.0, 1.0, 2.3, 0.7, 2.0;
  const Eigen::Vector3d alg = fitCircleAlgebraic(p);
  EXPECT_NEAR(alg(0), 1.0, 1e-9);
  EXPECT_NEAR(alg(1), 2.0, 1e-9);
  EXPECT_NEAR(alg(2), 0.3, 1e-9);
  const Eigen::Vector3d c = fitCircle(p, 0.1);
  EXPECT_NEAR(c(0), 1.0, 1e-9);
  EXPECT_NEAR(c(1), 2.0, 1e-9);
  EXPECT_NEAR(c(2), 0.3, 1e-9);
}

TEST(CircleFit, PartialNoisyArcAndAFarOutlier) {
  PointMatrix2 p = arc(5.0, -3.0, 0.3, 300, 0.0, 1.5 * M_PI, 0.002);
  Eigen::Vector3d c = fitCircle(p, 0.1);
  EXPECT_NEAR(c(0), 5.0, 0.002);
  EXPECT_NEAR(c(1), -3.0, 0.002);
  EXPECT_NEAR(c(2), 0.3, 0.002);

  PointMatrix2 q = arc(0.0, 0.0, 0.3, 40, 0.0, 2 * M_PI);
  // Keeps the 40 circle points; a plain resize would lose them.
  q.conservativeResize(41, 2);
  q.row(40) << 1.3, 0.0;  // 1 m outside the circle
  c = fitCircle(q, 0.1);
  EXPECT_NEAR(c(2), 0.3, 0.01);
  EXPECT_NEAR(c.head<2>().norm(), 0.0, 0.01);
}

// Two kinds of refusal: too few points throw, while enough points without a circle return
// non-finite values, which callers must check for.
TEST(CircleFit, DegenerateInputs) {
  PointMatrix2 two(2, 2);
  two << 0, 0, 1, 1;
  try {
    fitCircle(two, 0.1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Circle fit need at least 3 points");
  }
  PointMatrix2 collinear(5, 2);
  collinear << 0, 0, 1, 1, 2, 2, 3, 3, 4, 4;
  EXPECT_FALSE(fitCircle(collinear, 0.1).allFinite());
  // Four copies of one point pass the count check but still define no circle.
  PointMatrix2 same = PointMatrix2::Constant(4, 2, 0.5);
  EXPECT_FALSE(fitCircle(same, 0.1).allFinite());
}
