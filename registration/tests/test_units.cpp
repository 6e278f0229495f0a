// Unit cases of the registration building blocks: peak voting, distance statistics, image
// functions, angle wrapping, and the sign conventions the run relies on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <random>

#include "internal.hpp"
#include "synthetic_scene.hpp"
#include "vkr/vkr.hpp"

#include <opencv2/imgproc.hpp>

using namespace vkr;
using vkr::testing::VectorCloud;

namespace {

constexpr double kPi = 3.14159265358979323846;

struct PeakCase {
    const char* name;
    std::vector<WeightedSample> samples;
    HistogramPeakParameters params;
    std::vector<HistogramPeak> expected;
};

TEST(HistogramPeaks, Table) {
    const double eps = kDoubleEpsilon;
    // Ten bins over [0, 10): sub-bins of width 0.5.
    const HistogramPeakParameters lin{0.0, 10.0, 10, eps, false};
    const HistogramPeakParameters circ{0.0, 2 * kPi, 360, eps, true};
    const std::vector<PeakCase> cases = {
        {"single sample", {{3.3, 0.7}}, lin, {{3.3, 0.7}}},
        {"sub-bins 0 and 1, even pairing", {{0.2, 0.5}, {0.7, 0.5}}, lin, {{0.45, 0.5}}},
        {"sub-bins 1 and 2, odd pairing", {{0.6, 0.5}, {1.2, 0.5}}, lin, {{0.9, 0.5}}},
        {"value equal to max is outside", {{10.0, 1.0}, {-0.1, 1.0}}, lin, {}},
        {"zero weights give no peak", {{2.0, 0.0}, {2.1, 0.0}}, lin, {}},
        {"zero bins give no peak", {{2.0, 1.0}}, {0.0, 10.0, 0, eps, false}, {}},
        {"non-finite sample ignored", {{NAN, 1.0}, {4.2, 1.0}}, lin, {{4.2, 1.0}}},
        {"two clusters, heavier one normalises",
         {{2.1, 1.0}, {2.2, 1.0}, {7.1, 0.5}},
         lin,
         {{2.15, 1.0}, {7.1, 0.25}}},
    };
    for (const PeakCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HistogramPeak> peaks;
        double best = -1.0;
        findHistogramPeaks(c.samples, peaks, c.params, best);
        ASSERT_EQ(peaks.size(), c.expected.size());
        double expectedBest = 0.0;
        for (std::size_t i = 0; i < peaks.size(); ++i) {
            EXPECT_NEAR(peaks[i].value, c.expected[i].value, 1e-12);
            EXPECT_NEAR(peaks[i].support, c.expected[i].support, 1e-12);
            expectedBest = std::max(expectedBest, c.expected[i].support);
        }
        EXPECT_DOUBLE_EQ(best, expectedBest);
    }
    (void)circ;
}

TEST(HistogramPeaks, CircularWrapPairAveragesAcrossTheSeam) {
    const HistogramPeakParameters circ{0.0, 2 * kPi, 360, kDoubleEpsilon, true};
    for (double d : {0.001, 0.003}) {
        // 0.004 above 0 and d below 2 pi: the mean across the seam is (0.004 - d) / 2.
        std::vector<HistogramPeak> peaks;
        double best = 0.0;
        findHistogramPeaks({{0.004, 1.0}, {2 * kPi - d, 1.0}}, peaks, circ, best);
        ASSERT_EQ(peaks.size(), 1u);
        double expected = (0.004 - d) / 2;
        if (expected < 0) expected += 2 * kPi;
        EXPECT_NEAR(peaks[0].value, expected, 1e-12);
        EXPECT_GE(peaks[0].value, 0.0);
        EXPECT_LT(peaks[0].value, 2 * kPi);
        EXPECT_DOUBLE_EQ(best, 1.0);
    }
}

DistanceStatisticsConfiguration defaults() { return DistanceStatisticsConfiguration(); }

TEST(DistanceStatistics, OnePointTables) {
    VectorCloud cloud({{3, 4, 0}});
    const DistanceStatistics s(cloud, defaults());
    EXPECT_EQ(cloud.passes, 1u);
    EXPECT_EQ(cloud.passCalls, 1u);
    EXPECT_EQ(s.getRange(0, 0, 1), 0.0);
    for (std::size_t p : {1, 50, 99, 100}) {
        EXPECT_DOUBLE_EQ(s.getRange(p, 0, 1), 5.0) << p;
        EXPECT_DOUBLE_EQ(s.getRange(p, 0, 2), 3.0) << p;
        EXPECT_DOUBLE_EQ(s.getRange(p, 1, 2), 4.0) << p;
    }
}

TEST(DistanceStatistics, ConfigurationDefaultsAndAssignment) {
    const DistanceStatisticsConfiguration d;
    EXPECT_EQ(d.maxDistance, 1000.0);
    EXPECT_EQ(d.binsPerUnit, 100);
    DistanceStatisticsConfiguration src;
    src.maxDistance = 12.5;
    src.binsPerUnit = 7;
    DistanceStatisticsConfiguration copied, moved;
    copied = src;
    moved = std::move(src);
    for (const auto* c : {&copied, &moved}) {
        EXPECT_EQ(c->maxDistance, 12.5);
        EXPECT_EQ(c->binsPerUnit, 7);
    }
}

TEST(DistanceStatistics, RefusesUnusableConfigurations) {
    VectorCloud cloud({{1, 2, 3}});
    auto make = [](double maxDistance, int binsPerUnit) {
        DistanceStatisticsConfiguration c;
        c.maxDistance = maxDistance;
        c.binsPerUnit = binsPerUnit;
        return c;
    };
    for (const auto& c : {make(1000, 0), make(1000, -5), make(0, 100), make(NAN, 100), make(1e12, 100)})
        EXPECT_THROW(DistanceStatistics(cloud, c), InvalidConfigurationException);
}

TEST(DistanceStatistics, RangeLookupTable) {
    VectorCloud cloud({{1, 2, 3}, {2000, 0, 0}, {NAN, 1, 1}, {1, INFINITY, 1}});
    const DistanceStatistics s(cloud, defaults());
    // The far point is not counted but is the largest distance; the non-finite ones are skipped.
    EXPECT_EQ(s.countedPoints(0), 1u);
    EXPECT_DOUBLE_EQ(s.getRange(100, 0, 1), 2000.0);
    EXPECT_NEAR(s.getRange(99, 0, 1), 2.24, 1e-12);
    EXPECT_EQ(s.getRange(40, 2, 1), s.getRange(40, 1, 2));
    EXPECT_EQ(s.getRange(40, 0, 0), 0.0);
    EXPECT_EQ(s.getRange(40, 3, 1), 0.0);
    EXPECT_EQ(s.getRange(101, 0, 1), 0.0);
    EXPECT_EQ(s.getRange(static_cast<std::size_t>(-1), 0, 1), 0.0);
}

TEST(DistanceStatistics, PercentilesOfAUniformLine) {
    std::vector<CloudPoint> pts;
    for (int i = 1; i <= 1000; ++i) pts.push_back({i * 0.01, 0, 0});  // 0.01 .. 10.0
    VectorCloud cloud(pts);
    const DistanceStatistics s(cloud, defaults());
    EXPECT_NEAR(s.getRange(10, 0, 1), 1.0, 1e-9);
    EXPECT_NEAR(s.getRange(50, 0, 1), 5.0, 1e-9);
    EXPECT_NEAR(s.getRange(99, 0, 1), 9.9, 1e-9);
    EXPECT_DOUBLE_EQ(s.getRange(100, 0, 1), 10.0);
}

TEST(DistanceStatistics, ClusteredRanges) {
    VectorCloud a({{3, 4, 0}}), b({{6, 8, 0}});
    const DistanceStatistics sa(a, defaults()), sb(b, defaults());
    const std::vector<double> r = sa.getClusteredRanges(sb, 2, 0, 1, 100, 100);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_DOUBLE_EQ(r[0], 10.0);
    EXPECT_DOUBLE_EQ(r[1], 5.0);
    // from > to still takes the percentile from.
    EXPECT_EQ(sa.getClusteredRanges(sb, 1, 0, 1, 100, 50), std::vector<double>{10.0});
    EXPECT_THROW(sa.getClusteredRanges(sb, 3, 0, 1, 100, 100), cv::Exception);
    EXPECT_THROW(sa.getClusteredRanges(sb, 0, 0, 1, 100, 100), cv::Exception);
    EXPECT_THROW(sa.getClusteredRanges(sb, 1, 0, 1, 50, 101), InvalidConfigurationException);
}

TEST(DistanceStatistics, ClusteringIsReproducibleAndKeepsTheThreadGenerator) {
    const auto pair = vkr::testing::makeScanPair(5000, 0.3, 1, 2, 0, 5);
    const DistanceStatistics s1(pair.first, defaults()), s2(pair.second, defaults());
    cv::theRNG().state = 12345;
    const std::vector<double> r1 = s1.getClusteredRanges(s2, 4, 0, 1, 5, 100);
    EXPECT_EQ(cv::theRNG().state, 12345u);
    cv::theRNG().state = 999;
    const std::vector<double> r2 = s1.getClusteredRanges(s2, 4, 0, 1, 5, 100);
    EXPECT_EQ(cv::theRNG().state, 999u);
    EXPECT_EQ(r1, r2);
    ASSERT_EQ(r1.size(), 4u);
    EXPECT_TRUE(std::is_sorted(r1.rbegin(), r1.rend()));
}

TEST(ImageFunctions, OptimalEvenDftSize) {
    const std::pair<int, int> cases[] = {{720, 720}, {721, 750}, {0, 2}, {1, 2}, {3, 4}, {289, 300}};
    for (auto [n, expected] : cases) EXPECT_EQ(getOptimalDFTSizeEven(n), expected) << n;
}

TEST(ImageFunctions, Normalisation) {
    struct Case {
        std::vector<float> in, out;
    };
    const Case cases[] = {{{0, 1, 2, 4}, {0, 0.25f, 0.5f, 1}},
                          {{3, 3, 3, 3}, {0, 0, 0, 0}},
                          {{0, 0, 0, 0}, {0, 0, 0, 0}},
                          {{1, 2, 3, 5}, {0, 0.25f, 0.5f, 1}}};
    for (const Case& c : cases) {
        cv::Mat m = cv::Mat(c.in, true).reshape(1, 2);
        normalizeImage(m);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(m.at<float>(i / 2, i % 2), c.out[i], 1e-6);
    }
    // The affine map p * s + o (s = 1 / (max - min), o = -s * min, in float) is applied as it
    // stands, also at the ends: for min 0.1 and max 0.7 the largest pixel lands an ulp above 1.
    cv::Mat m = (cv::Mat_<float>(1, 3) << 0.1f, 0.4f, 0.7f);
    const float s = static_cast<float>(1.0 / (double(0.7f) - double(0.1f)));
    const float o = -s * 0.1f;
    normalizeImage(m);
    EXPECT_EQ(m.at<float>(0, 0), 0.1f * s + o);
    EXPECT_EQ(m.at<float>(0, 1), 0.4f * s + o);
    EXPECT_EQ(m.at<float>(0, 2), 0.7f * s + o);
    EXPECT_GT(m.at<float>(0, 2), 1.0f);
}

cv::Mat randomImage(int rows, int cols, unsigned seed) {
    cv::Mat m(rows, cols, CV_32F);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0.0, 1.0);
    return m;
}

TEST(ImageFunctions, SumOfSquaredDifferences) {
    const cv::Mat a = randomImage(6, 8, 1);
    EXPECT_EQ(sumOfSquaredDifferences(a, a, {0, 0}, true, true), 0.0);
    EXPECT_EQ(sumOfSquaredDifferences(a, a, {0, 0}, false, false), 0.0);
    EXPECT_EQ(sumOfSquaredDifferences(a, a, {8, 6}, true, false), 0.0);
    EXPECT_EQ(sumOfSquaredDifferences(a, a, {-16, 12}, true, false), 0.0);

    // first(x, y) = second(x - 3, y - 2) cyclically: the cyclic sum vanishes at shift (3, 2).
    cv::Mat b(a.size(), CV_32F);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x) b.at<float>(y, x) = a.at<float>((y + 2) % 6, (x + 3) % 8);
    EXPECT_NEAR(sumOfSquaredDifferences(a, b, {3, 2}, true, true), 0.0, 1e-12);
    EXPECT_GT(sumOfSquaredDifferences(a, b, {2, 2}, true, true), 0.01);

    // Not cyclic: at shift (3, 2) only the overlap (5 x 4) counts, and it matches.
    EXPECT_NEAR(sumOfSquaredDifferences(a, b, {3, 2}, false, true), 0.0, 1e-12);
    const double whole = cv::norm(a(cv::Rect(3, 2, 5, 4)), b(cv::Rect(0, 0, 5, 4)), cv::NORM_L2SQR);
    EXPECT_NEAR(sumOfSquaredDifferences(a, b, {3, 2}, false, false), whole, 1e-12);
    EXPECT_THROW(sumOfSquaredDifferences(a, b, {9, 0}, false, false), cv::Exception);
}

TEST(ImageFunctions, SumOfSquaredDifferencesComparesTheFirstChannelOnly) {
    // Two-channel images equal in channel 0 and different in channel 1.
    const cv::Mat a0 = randomImage(6, 8, 7), a1 = randomImage(6, 8, 8), b1 = randomImage(6, 8, 9);
    cv::Mat a, b;
    cv::merge(std::vector<cv::Mat>{a0, a1}, a);
    cv::merge(std::vector<cv::Mat>{a0, b1}, b);
    for (bool cyclic : {true, false})
        for (bool normalize : {true, false})
            EXPECT_EQ(sumOfSquaredDifferences(a, b, {0, 0}, cyclic, normalize), 0.0)
                << cyclic << normalize;
    // Shifted: the same value as the first channels compared on their own.
    cv::Mat c0 = randomImage(6, 8, 10), c;
    cv::merge(std::vector<cv::Mat>{c0, b1}, c);
    EXPECT_DOUBLE_EQ(sumOfSquaredDifferences(a, c, {3, -2}, true, true),
                     sumOfSquaredDifferences(a0, c0, {3, -2}, true, true));
    EXPECT_DOUBLE_EQ(sumOfSquaredDifferences(a, c, {2, 1}, false, false),
                     sumOfSquaredDifferences(a0, c0, {2, 1}, false, false));
}

TEST(ImageFunctions, MinimumShiftIsFoundWithSubPixelOffset) {
    // A smooth periodic column signal shifted by 5 rows (cyclic).
    const int H = 64;
    cv::Mat a(H, 1, CV_32F), b(H, 1, CV_32F);
    for (int y = 0; y < H; ++y) {
        a.at<float>(y) = float(std::sin(2 * kPi * y / H) + 0.5 * std::cos(4 * kPi * y / H));
        b.at<float>(y) = float(std::sin(2 * kPi * (y + 5) / H) + 0.5 * std::cos(4 * kPi * (y + 5) / H));
    }
    const SSDMinimum m = findMinimumSSDShift(a, b, {0, 0}, {0, H - 1}, true, true);
    EXPECT_NEAR(m.y, 5.0, 1e-3);
    EXPECT_DOUBLE_EQ(m.x, 0.0);
    EXPECT_NEAR(m.value, 0.0, 1e-9);
    // A failure inside the parallel search reaches the caller as the image library's error.
    EXPECT_THROW(findMinimumSSDShift(a, cv::Mat(H / 2, 1, CV_32F, cv::Scalar(0)), {0, 0}, {0, 7},
                                     true, true),
                 cv::Exception);
}

TEST(ImageFunctions, WrapAngleNear) {
    struct Case {
        double angle, centre, period;
        bool full;
        double expected;
    };
    const Case cases[] = {{3.0, 0, kPi / 2, true, 3.0 + kPi},
                          {1.0, kPi, kPi / 2, true, 1.0 + kPi / 2},
                          {3.0, 0, kPi / 2, false, 3.0 - kPi},
                          {-0.1, 0, kPi / 2, true, 2 * kPi - 0.1},
                          {0.2, 0, kPi / 2, true, 0.2}};
    for (const Case& c : cases)
        EXPECT_NEAR(wrapAngleNear(c.angle, c.centre, c.period, c.full), c.expected, 1e-12)
            << c.angle << " near " << c.centre;
    EXPECT_EQ(positiveModulo(-1, 5), 4);
    EXPECT_EQ(positiveModulo(7, 5), 2);
}

// Rasterises a 2-D point set into a square grid of side n over [-r, r)^2.
cv::Mat rasterize(const std::vector<CloudPoint>& pts, int n, double r) {
    ProjectionGrid g;
    g.xmin = g.ymin = -r;
    g.xmax = g.ymax = r;
    g.cols = g.rows = n;
    g.image = cv::Mat::zeros(n, n, CV_32F);
    for (const CloudPoint& p : pts) g.addPoint(p.x, p.y, 1.0f);
    normalizeImage(g.image);
    return g.image;
}

TEST(ImageFunctions, GridEdges) {
    ProjectionGrid g;
    g.xmin = g.ymin = -2;
    g.xmax = g.ymax = 2;
    g.cols = g.rows = 4;
    g.image = cv::Mat::zeros(4, 4, CV_32F);
    g.addPoint(2.0, 0.0, 1.0f);   // +range: column 4, dropped
    g.addPoint(-2.0, 0.0, 1.0f);  // -range: column 0
    g.addPoint(NAN, 0.0, 1.0f);
    g.addPoint(1e300, -1e300, 1.0f);
    EXPECT_EQ(cv::sum(g.image)[0], 1.0);
    EXPECT_EQ(g.image.at<float>(2, 0), 1.0f);
}

std::vector<CloudPoint> topView(std::size_t n, unsigned seed) {
    return vkr::testing::makeScanPair(n, 0, 0, 0, 0, seed).first.points;
}

TEST(SignConventions, PhaseCorrelationShiftGivesTheTranslation) {
    // second = first - t, so the translation from the second to the first frame is t.
    const std::vector<CloudPoint> first = topView(60000, 3);
    const double r = 25.0;
    const int n = 256;
    const double cell = 2 * r / n;
    const double ts[][2] = {{1.3, -0.7}, {-2.5, 3.1}};
    for (const auto& t : ts) {
        std::vector<CloudPoint> second = first;
        for (CloudPoint& p : second) {
            p.x -= t[0];
            p.y -= t[1];
        }
        double response = 0.0;
        const cv::Point2d s =
            correlateImages(rasterize(first, n, r), rasterize(second, n, r), cv::Mat(), &response);
        EXPECT_NEAR(-s.x * cell, t[0], 1.5 * cell);
        EXPECT_NEAR(-s.y * cell, t[1], 1.5 * cell);
        EXPECT_GT(response, 0.1);
    }
}

TEST(SignConventions, CorrelationResponseStaysWithinZeroAndOne) {
    // The image library's response of a perfect match lands just above or just below 1 by
    // rounding (and well above 1 for smooth images): it must count as a full match, never as
    // no match.
    for (unsigned seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(seed);
        const cv::Mat a = randomImage(64, 64, seed);
        double response = -1.0;
        const cv::Point2d s = correlateImages(a, a, cv::Mat(), &response);
        EXPECT_NEAR(response, 1.0, 1e-6);
        EXPECT_LE(response, 1.0);
        EXPECT_NEAR(s.x, 0.0, 1e-6);
        EXPECT_NEAR(s.y, 0.0, 1e-6);
    }
    // A smooth blob moved by (3, -2) pixels: raw response about 1.39.
    cv::Mat blob(64, 64, CV_32F), moved;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            blob.at<float>(y, x) = float(std::exp(-((x - 30) * (x - 30) + (y - 28) * (y - 28)) / 20.0));
    const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, 3, 0, 1, -2);
    cv::warpAffine(blob, moved, move, blob.size());
    double response = -1.0;
    const cv::Point2d s = correlateImages(blob, moved, cv::Mat(), &response);
    EXPECT_EQ(response, 1.0);
    EXPECT_NEAR(s.x, 3.0, 0.05);
    EXPECT_NEAR(s.y, -2.0, 0.05);
    // Blank images measure nothing.
    const cv::Mat blank = cv::Mat::zeros(32, 32, CV_32F);
    response = -1.0;
    correlateImages(blank, blank, cv::Mat(), &response);
    EXPECT_EQ(response, 0.0);
}

TEST(SignConventions, QuarterTurnCopiesMatchRotatedClouds) {
    // P1 = flip(transpose(B), 0) is B turned by -90 degrees, P3 = flip(transpose(B), 1) by +90.
    const std::vector<CloudPoint> pts = topView(2000, 4);
    const int n = 128;
    const double r = 25.0;
    auto rotated = [&](double a) {
        std::vector<CloudPoint> out = pts;
        for (CloudPoint& p : out)
            p = {std::cos(a) * p.x - std::sin(a) * p.y, std::sin(a) * p.x + std::cos(a) * p.y, p.z};
        return rasterize(out, n, r);
    };
    const cv::Mat B = rasterize(pts, n, r);
    cv::Mat t, P1, P2, P3;
    cv::transpose(B, t);
    cv::flip(t, P1, 0);
    cv::flip(B, P2, -1);
    cv::flip(t, P3, 1);
    EXPECT_EQ(cv::norm(P1, rotated(-kPi / 2), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(P2, rotated(kPi), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(P3, rotated(kPi / 2), cv::NORM_INF), 0.0);
}

TEST(SignConventions, PolarSpectrumShiftGivesTheRotation) {
    // The second cloud is the first turned by -a (p1 = R(a) p2): the estimate is a modulo pi.
    const std::vector<CloudPoint> pts = topView(60000, 6);
    const cv::Mat A = rasterize(pts, 288, 25.0);
    for (double deg : {0.0, 12.0, 37.5, 101.0, 170.0}) {
        const double a = deg * kPi / 180;
        std::vector<CloudPoint> second = pts;
        for (CloudPoint& p : second)
            p = {std::cos(a) * p.x + std::sin(a) * p.y, -std::sin(a) * p.x + std::cos(a) * p.y, p.z};
        const ValueAndQuality<double> r =
            registerImgRotationPhaseCorrelation<float>(A, rasterize(second, 288, 25.0));
        const double err = std::remainder(r.value - a, kPi);
        EXPECT_NEAR(err, 0.0, 0.5 * kPi / 180) << deg;
        EXPECT_GT(r.quality, 0.5);
        EXPECT_LE(r.quality, 1.0);
    }
    const ValueAndQuality<double> self = registerImgRotationPhaseCorrelation<float>(A, A);
    EXPECT_NEAR(std::remainder(self.value, kPi), 0.0, 2 * kPi / 720);
    EXPECT_NEAR(self.quality, 1.0, 1e-6);
}

TEST(Misc, PartialProgressAndExceptions) {
    double got = -1;
    PartialProgress p(0.2, 0.5, [&](double x) { got = x; });
    p(0.5);
    EXPECT_DOUBLE_EQ(got, 0.35);
    PartialProgress empty(0.2, 0.5, nullptr);
    empty(0.5);  // does nothing

    const CancellationException c;
    EXPECT_STREQ(c.what(), "CancellationException");
    const UnexpectedException u(ids::kUnexpectedError);
    const UnexpectedException copy = u;
    EXPECT_STREQ(copy.what(), "59e56580-9981-4d2d-a05b-4089005cc5d4");
    EXPECT_EQ(copy.what(), u.what());
}

TEST(Misc, FooPrintsAZeroMatrix) {
    ::testing::internal::CaptureStdout();
    { Foo f; }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "0 0 0\n0 0 0\n0 0 0\n");
}

TEST(PointSelection, OnePointPerCubeTheSameInEveryPass) {
    // Cubes of 0.1: the first point of each cube in the cloud's order is chosen; points too far
    // out for a cube index are kept; non-finite points are never delivered.
    VectorCloud cloud({{0.01, 0.01, 0.01},     // cube (0, 0, 0): chosen
                       {0.09, 0.05, 0.02},     // same cube: dropped
                       {0.11, 0.01, 0.01},     // cube (1, 0, 0): chosen
                       {-0.01, 0.01, 0.01},    // cube (-1, 0, 0): chosen
                       {NAN, 0, 0},            // never delivered
                       {0.02, 0.03, 0.04},     // cube (0, 0, 0) again: dropped
                       {1e300, 0, 0},          // beyond any cube index: kept
                       {1e300, 0, 0},          // kept as well
                       {500000.01, 5e6, 1500}, // far but indexable: chosen
                       {500000.02, 5e6, 1500}});
    const std::vector<bool> expected = {true, false, true, true, false, false, true, true, true, false};
    PointSelection selection;
    auto delivered = [](const IPointCloud& c) {
        std::vector<bool> got;
        CloudPoint p;
        bool last = false;
        while (!last) {
            last = c.next(p);
            got.push_back(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
        }
        return got;
    };
    {
        const ThinningCloud thinning(cloud, 0.1, selection);
        EXPECT_EQ(delivered(thinning), expected);
    }
    EXPECT_EQ(selection.size(), cloud.points.size());
    EXPECT_EQ(selection.selectedCount(), 6u);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const SelectedCloud later(cloud, selection, {1, 2, 3});
        EXPECT_EQ(delivered(later), expected);
    }
    // Later passes deliver the chosen points moved by the offset.
    const SelectedCloud moved(cloud, selection, {1, 2, 3});
    CloudPoint p;
    moved.next(p);
    EXPECT_DOUBLE_EQ(p.x, 0.01 - 1);
    EXPECT_DOUBLE_EQ(p.y, 0.01 - 2);
    EXPECT_DOUBLE_EQ(p.z, 0.01 - 3);
    // A new first pass replaces the earlier choice.
    VectorCloud one({{5, 5, 5}});
    const ThinningCloud again(one, 0.1, selection);
    delivered(again);
    EXPECT_EQ(selection.size(), 1u);
    EXPECT_EQ(selection.selectedCount(), 1u);
}

TEST(PointSelection, ManyCubesKeepEveryDistinctCube) {
    // Enough cubes to grow the table several times, each met three times at different places
    // inside it; every cube keeps exactly its first point.
    std::vector<CloudPoint> pts;
    const int nx = 97, ny = 89, nz = 30;
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < nx * ny * nz; ++i)
            pts.push_back({(i % nx) * 0.1 + 0.02 + 0.03 * round, (i / nx % ny) * 0.1 + 0.05,
                           (i / (nx * ny)) * 0.1 + 0.09 - 0.03 * round});
    const std::size_t distinct = std::size_t(nx) * ny * nz;
    VectorCloud cloud(pts);
    PointSelection selection;
    const ThinningCloud thinning(cloud, 0.1, selection);
    std::size_t delivered = 0;
    CloudPoint p;
    bool last = false;
    while (!last) {
        last = thinning.next(p);
        delivered += std::isfinite(p.x);
    }
    EXPECT_EQ(delivered, distinct);
    EXPECT_EQ(selection.selectedCount(), delivered);
}

// Long runs inside one cube of 0.1 (so runs straddle the read-ahead blocks), cubes met again
// far apart, non-finite points and points beyond any cube index.
std::vector<CloudPoint> cubeRuns() {
    std::mt19937_64 rng(3);
    std::vector<CloudPoint> pts;
    while (pts.size() < 2 * kReadAhead + kReadAhead / 3) {
        const double x = double(rng() % 60) * 0.1 + 0.05, y = double(rng() % 60) * 0.1 + 0.05;
        const std::size_t run = 1 + rng() % 3000;
        for (std::size_t i = 0; i < run; ++i) pts.push_back({x + 0.001 * double(i % 40), y, 0.05});
        if (rng() % 7 == 0) pts.push_back({NAN, 1, 1});
        if (rng() % 11 == 0) pts.push_back({1e300, 0, 0});
    }
    return pts;
}

TEST(PointSelection, FirstPointOfEveryCubeAcrossReadAheadBlocksAndThreadCounts) {
    // The choice must be the first point of every cube in delivery order, whatever the thread
    // count.
    const std::vector<CloudPoint> pts = cubeRuns();
    std::vector<bool> expected;
    std::set<std::pair<long, long>> seen;
    for (const CloudPoint& p : pts) {
        if (!std::isfinite(p.x)) {
            expected.push_back(false);
        } else if (p.x > 1e100) {
            expected.push_back(true);
        } else {
            expected.push_back(seen.insert({std::lround(std::floor(p.x * 10)), std::lround(std::floor(p.y * 10))})
                                   .second);
        }
    }
    VectorCloud cloud(pts);
    const int threadsBefore = cv::getNumThreads();
    for (int threads : {1, 16}) {
        SCOPED_TRACE(threads);
        cv::setNumThreads(threads);
        PointSelection selection;
        const ThinningCloud thinning(cloud, 0.1, selection);
        std::vector<bool> got;
        CloudPoint p;
        bool last = false;
        while (!last) {
            last = thinning.next(p);
            got.push_back(std::isfinite(p.x));
        }
        EXPECT_EQ(got, expected);
        const auto far = std::count_if(pts.begin(), pts.end(), [](const CloudPoint& q) { return q.x > 1e100; });
        EXPECT_EQ(selection.selectedCount(), seen.size() + std::size_t(far));
    }
    cv::setNumThreads(threadsBefore);
}

TEST(PointSelection, StatisticsOfTheFirstPassTakenBlockWiseMatchPointByPoint) {
    // The statistics take the first pass a block at a time, counted in parallel; a cloud that
    // merely forwards the thinning's points is taken point by point. Tables, counts and the
    // recorded choice must agree, whatever the thread count. Some cubes lie beyond the
    // statistics' reach, so the largest distances are set by points that are not counted.
    std::vector<CloudPoint> pts = cubeRuns();
    for (std::size_t i = 0; i < pts.size(); i += 997) pts[i] = {2000.0 + double(i % 13), -5.0, double(i % 7)};
    struct Forward : IPointCloud {
        explicit Forward(const IPointCloud& c) : inner(&c) {}
        bool next(CloudPoint& p) const override { return inner->next(p); }
        const IPointCloud* inner;
    };
    VectorCloud cloud(pts);
    const DistanceStatisticsConfiguration config;
    PointSelection reference;
    std::optional<DistanceStatistics> expected;
    {
        const ThinningCloud thinning(cloud, 0.1, reference);
        expected.emplace(Forward(thinning), config);
    }
    const int threadsBefore = cv::getNumThreads();
    for (int threads : {1, 3, 16}) {
        SCOPED_TRACE(threads);
        cv::setNumThreads(threads);
        PointSelection selection;
        std::optional<DistanceStatistics> got;
        {
            const ThinningCloud thinning(cloud, 0.1, selection);
            got.emplace(thinning, config);
        }
        for (int plane = 0; plane < 3; ++plane) EXPECT_EQ(got->countedPoints(plane), expected->countedPoints(plane));
        for (std::size_t a = 0; a < 3; ++a)
            for (std::size_t b = a + 1; b < 3; ++b)
                for (std::size_t q = 0; q <= 100; ++q) EXPECT_EQ(got->getRange(q, a, b), expected->getRange(q, a, b));
        ASSERT_EQ(selection.size(), reference.size());
        EXPECT_EQ(selection.selectedCount(), reference.selectedCount());
        std::size_t differing = 0;
        for (std::size_t i = 0; i < pts.size(); ++i) differing += selection.selected(i) != reference.selected(i);
        EXPECT_EQ(differing, 0u);
        const CloudPoint m = selection.mean(), r = reference.mean();
        EXPECT_EQ(m.x, r.x);
        EXPECT_EQ(m.y, r.y);
        EXPECT_EQ(m.z, r.z);
    }
    cv::setNumThreads(threadsBefore);
    EXPECT_GT(expected->getRange(100, 0, 1), 2000.0);
}

}  // namespace
