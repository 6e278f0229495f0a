// Whole registration runs: progress and cancellation, refused configurations and clouds,
// repeated runs, and end-to-end accuracy on synthetic scans of a built scene.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>

#include "internal.hpp"
#include "raycast_scene.hpp"
#include "synthetic_scene.hpp"
#include "vkr/vkr.hpp"

using namespace vkr;
using vkr::testing::makeScanPair;
using vkr::testing::ScanPair;
using vkr::testing::VectorCloud;

namespace {

constexpr double kPi = 3.14159265358979323846;

TVBConfiguration standardConfig(double cellSize = 0.05) {
    TVBConfiguration c;
    c.cellSize = cellSize;
    c.minImageSize = 64;
    c.maxImageSize = 1024;
    c.viewSpecs = {{0, 50, 99, 2, 0}, {1, 50, 99, 2, 0}, {2, 50, 99, 2, 0}};
    return c;
}

double angleOf(const Transform3D<double>& t) { return 2 * std::atan2(t.qz, t.qw); }

const ScanPair& smallPair() {
    static const ScanPair pair = makeScanPair(20000, 0.4, 1.0, -2.0, 0.1, 11);
    return pair;
}

TEST(Registration, ProgressSequence) {
    const ScanPair& p = smallPair();
    TVB tvb(p.first, p.second, standardConfig());
    std::vector<double> seen;
    int polls = 0;
    tvb.setProgressObserver([&](double x) { seen.push_back(x); });
    tvb.setCancellationPoll([&] { ++polls; return false; });
    tvb.runRegistration();
    EXPECT_EQ(seen, (std::vector<double>{0.0, 0.05, 0.1, 0.2, 0.5, 1.0}));
    EXPECT_EQ(polls, 5);  // none after the last step
}

TEST(Registration, CancellationTable) {
    const ScanPair& p = smallPair();
    // Cancelling at the k-th poll; the views exist from the second poll on.
    for (int k = 1; k <= 5; ++k) {
        SCOPED_TRACE(k);
        TVB tvb(p.first, p.second, standardConfig());
        int polls = 0;
        tvb.setCancellationPoll([&] { return ++polls == k; });
        try {
            tvb.runRegistration();
            FAIL() << "not cancelled";
        } catch (const CancellationException& e) {
            EXPECT_STREQ(e.what(), "CancellationException");
        }
        EXPECT_EQ(polls, k);
        EXPECT_EQ(tvb.impl().views().empty(), k == 1);
    }
}

TEST(Registration, ImageLibraryFailureIsMappedToItsIdentifier) {
    const ScanPair& p = smallPair();
    TVBConfiguration c = standardConfig();
    // Percentile 100 alone gives two values: three clusters fail inside the clustering.
    c.viewSpecs = {{0, 100, 100, 3, 0}};
    TVB tvb(p.first, p.second, c);
    try {
        tvb.runRegistration();
        FAIL() << "no exception";
    } catch (const UnexpectedException& e) {
        EXPECT_STREQ(e.what(), "59e56580-9981-4d2d-a05b-4089005cc5d4");
    }
}

TEST(Registration, RefusedConfigurations) {
    struct Case {
        const char* name;
        void (*edit)(TVBConfiguration&);
        const char* id;
    };
    const Case cases[] = {
        {"no views", [](TVBConfiguration& c) { c.viewSpecs.clear(); }, ids::kNoViews},
        {"zero cell", [](TVBConfiguration& c) { c.cellSize = 0; }, ids::kBadCellSize},
        {"negative cell", [](TVBConfiguration& c) { c.cellSize = -0.1; }, ids::kBadCellSize},
        {"NaN cell", [](TVBConfiguration& c) { c.cellSize = NAN; }, ids::kBadCellSize},
        {"infinite cell", [](TVBConfiguration& c) { c.cellSize = INFINITY; }, ids::kBadCellSize},
        {"from above 100", [](TVBConfiguration& c) { c.viewSpecs[1].fromPercentile = 101; }, ids::kBadPercentile},
        {"to above 100", [](TVBConfiguration& c) { c.viewSpecs[0].toPercentile = 255; }, ids::kBadPercentile},
        {"index at count", [](TVBConfiguration& c) { c.viewSpecs[2].clusterIndex = 2; }, ids::kBadClusterIndex},
        {"zero clusters", [](TVBConfiguration& c) { c.viewSpecs[0].clusterCount = 0; }, ids::kBadClusterCount},
        {"axis 3", [](TVBConfiguration& c) { c.viewSpecs[0].axis = 3; }, ids::kBadAxis},
        {"axis -1", [](TVBConfiguration& c) { c.viewSpecs[0].axis = -1; }, ids::kBadAxis},
        {"min above max", [](TVBConfiguration& c) { c.minImageSize = 512; c.maxImageSize = 256; }, ids::kBadImageSize},
        {"negative min", [](TVBConfiguration& c) { c.minImageSize = -1; }, ids::kBadImageSize},
        {"max beyond cap", [](TVBConfiguration& c) { c.maxImageSize = 100000; }, ids::kBadImageSize},
        {"zero sides", [](TVBConfiguration& c) { c.minImageSize = 0; c.maxImageSize = 0; }, ids::kBadImageSize},
        {"negative max", [](TVBConfiguration& c) { c.maxImageSize = -4; }, ids::kBadImageSize},
        {"NaN prior", [](TVBConfiguration& c) { c.priorAngle = std::make_shared<double>(NAN); }, ids::kBadPriorAngle},
        {"infinite prior", [](TVBConfiguration& c) { c.priorAngle = std::make_shared<double>(-INFINITY); }, ids::kBadPriorAngle},
    };
    const ScanPair& p = smallPair();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TVBConfiguration c = standardConfig();
        k.edit(c);
        TVB tvb(p.first, p.second, c);
        std::vector<double> seen;
        tvb.setProgressObserver([&](double x) { seen.push_back(x); });
        const std::size_t passes = p.first.passes;
        try {
            tvb.runRegistration();
            FAIL() << "accepted";
        } catch (const InvalidConfigurationException& e) {
            EXPECT_STREQ(e.what(), k.id);
        }
        // Refused before any work.
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(p.first.passes, passes);
    }
}

TEST(Registration, RefusedClouds) {
    // A second cloud far from the first one: out of reach even around the first cloud.
    ScanPair far = makeScanPair(5000, 0.2, 1, 1, 0, 21);
    for (CloudPoint& q : far.second.points) q.x += 5000;
    // Every point of both clouds at the origin: no image extent.
    VectorCloud origin({{0, 0, 0}, {0, 0, 0}});
    // Only non-finite points.
    VectorCloud nan({{NAN, 0, 0}, {0, INFINITY, 0}});
    const ScanPair& p = smallPair();

    struct Case {
        const char* name;
        const IPointCloud* first;
        const IPointCloud* second;
        const char* id;
    };
    // A point beyond the float range of the clustering, picked by a view of the largest ranges.
    VectorCloud overflow(p.second.points);
    overflow.points.push_back({1e100, 1e100, 0});
    const Case cases[] = {{"overflowing distance", &p.first, &overflow, ids::kCloudOutOfRange},
                          {"far second cloud", &p.first, &far.second, ids::kCloudOutOfRange},
                          {"only non-finite points", &p.first, &nan, ids::kCloudOutOfRange},
                          {"all at the origin", &origin, &origin, ids::kDegenerateView}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TVBConfiguration c = standardConfig();
        c.viewSpecs[0].toPercentile = 100;
        c.viewSpecs[0].clusterCount = 3;
        TVB tvb(*k.first, *k.second, c);
        try {
            tvb.runRegistration();
            FAIL() << "accepted";
        } catch (const InvalidCloudException& e) {
            EXPECT_STREQ(e.what(), k.id);
        }
    }
}

TEST(Registration, PassesPerCloudAndOnePointClouds) {
    // A one-point source ends every pass at its first call. One point has no extent in any
    // view: the run reads both clouds for the statistics and the images, then refuses.
    VectorCloud a({{3, 4, 1}}), b({{3.2, 3.9, 1.1}});
    TVB tvb(a, b, standardConfig());
    try {
        tvb.runRegistration();
        FAIL() << "accepted";
    } catch (const InvalidCloudException& e) {
        EXPECT_STREQ(e.what(), ids::kDegenerateView);
    }
    EXPECT_EQ(a.passes, 2u);
    EXPECT_EQ(a.passCalls, 2u);
    EXPECT_EQ(b.passes, 2u);
    EXPECT_EQ(b.passCalls, 2u);
}

TEST(Registration, CloudsWithoutExtentAreRefusedNearlyDegenerateOnesAreNot) {
    const CloudPoint p{3, 4, 1};
    VectorCloud one({p});
    VectorCloud thousand(std::vector<CloudPoint>(1000, p)), thousandCopy(thousand.points);
    VectorCloud million(std::vector<CloudPoint>(1000000, p));
    // A vertical pole: one pixel seen from above, a line in both side views.
    VectorCloud pole, poleCopy;
    for (int k = 0; k < 1000; ++k) pole.points.push_back({3, 4, 0.01 * k});
    poleCopy.points = pole.points;
    // Nearly degenerate: two points 0.1 apart along every axis (two pixels in each view), and
    // a 2 x 2 x 2 cube of 0.1 side.
    VectorCloud two({p, {p.x + 0.1, p.y + 0.1, p.z + 0.1}}), twoCopy(two.points);
    VectorCloud cube, cubeCopy;
    for (int k = 0; k < 8; ++k)
        cube.points.push_back({p.x + 0.1 * (k & 1), p.y + 0.1 * (k >> 1 & 1), p.z + 0.1 * (k >> 2)});
    cubeCopy.points = cube.points;

    enum Outcome { Refused, Registered, Identity };
    struct Case {
        const char* name;
        const IPointCloud* first;
        const IPointCloud* second;
        Outcome outcome;
    };
    // Two pixels per view are enough for a run: the pair is registered, though at this scale
    // not onto itself; the small cube is.
    const Case cases[] = {{"one point against itself", &one, &one, Refused},
                          {"1000 identical points against a copy", &thousand, &thousandCopy, Refused},
                          {"10^6 identical points against themselves", &million, &million, Refused},
                          {"identical points against a different cloud", &thousand, &smallPair().first, Refused},
                          {"a vertical pole", &pole, &poleCopy, Refused},
                          {"two points", &two, &twoCopy, Registered},
                          {"eight points of a small cube", &cube, &cubeCopy, Identity}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TVB tvb(*k.first, *k.second, standardConfig());
        if (k.outcome == Refused) {
            try {
                const auto r = tvb.runRegistration();
                FAIL() << "accepted: angle " << angleOf(r.value) << ", t (" << r.value.x << ", " << r.value.y
                       << ", " << r.value.z << "), quality " << r.quality;
            } catch (const InvalidCloudException& e) {
                EXPECT_STREQ(e.what(), ids::kDegenerateView);
            }
            continue;
        }
        const auto r = tvb.runRegistration();
        EXPECT_TRUE(std::isfinite(r.value.x) && std::isfinite(r.value.y) && std::isfinite(r.value.z));
        EXPECT_GE(r.quality, 0.0);
        EXPECT_LE(r.quality, 1.0);
        if (k.outcome != Identity) continue;
        EXPECT_NEAR(std::remainder(angleOf(r.value), 2 * kPi), 0.0, 1e-3);
        EXPECT_NEAR(r.value.x, 0.0, 1e-6);
        EXPECT_NEAR(r.value.y, 0.0, 1e-6);
        EXPECT_NEAR(r.value.z, 0.0, 1e-6);
        EXPECT_GT(r.quality, 0.5);
    }
}

TEST(Registration, ImageSideBounds) {
    const ScanPair& p = smallPair();
    struct Case {
        std::int32_t minSide, maxSide;
        std::uint32_t expected;
    };
    // The cell size of 0.05 asks for sides of about 500 pixels.
    const Case cases[] = {{64, 128, 128}, {1024, 2048, 1024}, {1, 1, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.expected);
        TVBConfiguration c = standardConfig();
        c.minImageSize = k.minSide;
        c.maxImageSize = k.maxSide;
        TVB tvb(p.first, p.second, c);
        const auto r = tvb.runRegistration();
        for (const TVBView& v : tvb.impl().views()) {
            EXPECT_EQ(v.first.cols, k.expected);
            EXPECT_EQ(v.second.rows, k.expected);
            EXPECT_EQ(v.first.image.cols, int(k.expected));
        }
        if (k.expected == 1) {
            // One-pixel grids give no translation sample on any axis.
            EXPECT_EQ(r.value.x, 0.0);
            EXPECT_EQ(r.value.y, 0.0);
            EXPECT_EQ(r.value.z, 0.0);
            EXPECT_EQ(r.quality, 0.0);
        }
    }
}

TEST(Registration, ViewExtentAndSideFollowTheClusteredRange) {
    // Each view covers [-range, range) with range = the chosen cluster maximum of both clouds'
    // plane distances, and its side is the even DFT size of 2 * range / sqrt(3 * cellSize^2).
    const ScanPair& p = smallPair();
    TVBConfiguration c = standardConfig(0.07);
    c.maxImageSize = 4096;
    c.viewSpecs = {{0, 50, 99, 2, 0}, {0, 10, 100, 3, 1}, {1, 20, 95, 2, 1}, {2, 0, 100, 1, 0},
                   {0, 10, 100, 3, 0}};
    TVB tvb(p.first, p.second, c);
    tvb.runRegistration();
    // The statistics are those of the clouds thinned to one point per cube of the cell size.
    const DistanceStatisticsConfiguration statsConfig;
    const VectorCloud thin1(vkr::testing::thinned(p.first.points, 0.07));
    const VectorCloud thin2(vkr::testing::thinned(p.second.points, 0.07));
    const DistanceStatistics s1(thin1, statsConfig), s2(thin2, statsConfig);
    const std::size_t planes[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    ASSERT_EQ(tvb.impl().views().size(), c.viewSpecs.size());
    for (std::size_t i = 0; i < c.viewSpecs.size(); ++i) {
        SCOPED_TRACE(i);
        const TVBViewSpec& spec = c.viewSpecs[i];
        const std::vector<double> ranges =
            s1.getClusteredRanges(s2, spec.clusterCount, planes[spec.axis][0], planes[spec.axis][1],
                                  spec.fromPercentile, spec.toPercentile);
        const double range = ranges.at(spec.clusterIndex);
        const int side =
            getOptimalDFTSizeEven(static_cast<int>(2 * range / std::sqrt(3 * (0.07 * 0.07))));
        const TVBView& v = tvb.impl().views()[i];
        for (const ProjectionGrid* g : {&v.first, &v.second}) {
            EXPECT_EQ(g->xmin, -range);
            EXPECT_EQ(g->ymin, -range);
            EXPECT_EQ(g->xmax, range);
            EXPECT_EQ(g->ymax, range);
            EXPECT_EQ(g->cols, std::uint32_t(side));
            EXPECT_EQ(g->rows, std::uint32_t(side));
            EXPECT_EQ(g->image.rows, side);
        }
        EXPECT_EQ(v.spec.clusterIndex, spec.clusterIndex);
        // The first cloud's image holds the same bytes as one drawn point by point.
        ProjectionGrid drawn = v.first;
        drawn.image = cv::Mat(v.first.image.size(), CV_32F, cv::Scalar(0));  // a buffer of its own
        for (const CloudPoint& q : thin1.points)
            drawn.addPoint(spec.axis == 2 ? q.y : q.x, spec.axis == 0 ? q.y : q.z, 1.0f);
        vkr::normalizeImage(drawn.image);
        ASSERT_TRUE(drawn.image.isContinuous() && v.first.image.isContinuous());
        EXPECT_EQ(std::memcmp(drawn.image.data, v.first.image.data, drawn.image.total() * sizeof(float)), 0);
    }
    // Cluster maxima run from the largest down: index 1 gives the narrower view than index 0.
    EXPECT_LT(tvb.impl().views()[1].first.xmax, tvb.impl().views()[4].first.xmax);
}

TEST(Registration, ViewImagesOverManyReadAheadBlocksMatchPointByPointAtAnyThreadCount) {
    // Clouds of more than two read-ahead blocks: the images of the first cloud hold the bytes
    // of a point-by-point drawing of its thinned points, and every image and the result are the
    // same on one thread and on many.
    const ScanPair p = makeScanPair(2 * vkr::kReadAhead + 12345, 0.7, 0.5, -0.4, 0.05, 31);
    const TVBConfiguration c = standardConfig();
    const VectorCloud thin1(vkr::testing::thinned(p.first.points, 0.05));
    const int threadsBefore = cv::getNumThreads();
    std::vector<cv::Mat> images[2];
    ValueAndQuality<Transform3D<double>> results[2];
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        cv::setNumThreads(run == 0 ? 1 : 16);
        TVB tvb(p.first, p.second, c);
        results[run] = tvb.runRegistration();
        for (const TVBView& v : tvb.impl().views()) {
            images[run].push_back(v.first.image.clone());
            images[run].push_back(v.second.image.clone());
            ProjectionGrid drawn = v.first;
            drawn.image = cv::Mat(v.first.image.size(), CV_32F, cv::Scalar(0));
            for (const CloudPoint& q : thin1.points)
                drawn.addPoint(v.spec.axis == 2 ? q.y : q.x, v.spec.axis == 0 ? q.y : q.z, 1.0f);
            vkr::normalizeImage(drawn.image);
            EXPECT_EQ(std::memcmp(drawn.image.data, v.first.image.data, drawn.image.total() * sizeof(float)), 0);
        }
    }
    cv::setNumThreads(threadsBefore);
    ASSERT_EQ(images[0].size(), images[1].size());
    for (std::size_t i = 0; i < images[0].size(); ++i)
        EXPECT_EQ(std::memcmp(images[0][i].data, images[1][i].data, images[0][i].total() * sizeof(float)), 0) << i;
    EXPECT_EQ(std::memcmp(&results[0].value, &results[1].value, sizeof results[0].value), 0);
    EXPECT_EQ(results[0].quality, results[1].quality);
}

TEST(Registration, SourceFailureWhileTheWorkersTakeABlockApartReachesTheCaller) {
    // A source that fails at a given call, in the first pass (while the block before is taken
    // apart) or in the drawing pass (while the selected points before are drawn): the failure
    // reaches the caller as it stands, on one thread and on many.
    struct FailingCloud : VectorCloud {
        using VectorCloud::VectorCloud;
        bool next(CloudPoint& p) const override {
            if (calls++ == failAt) throw std::runtime_error("source failed");
            return VectorCloud::next(p);
        }
        mutable std::size_t calls = 0;
        std::size_t failAt = 0;
    };
    const ScanPair p = makeScanPair(3 * vkr::kReadAhead, 0.7, 0.5, -0.4, 0.05, 5);
    const std::size_t n = p.second.points.size();
    const TVBConfiguration c = standardConfig();
    const int threadsBefore = cv::getNumThreads();
    for (int threads : {1, 16}) {
        cv::setNumThreads(threads);
        for (std::size_t failAt : {vkr::kReadAhead + 7, 2 * vkr::kReadAhead, n + n / 2}) {
            SCOPED_TRACE(::testing::Message() << threads << " threads, failing at " << failAt);
            FailingCloud second(p.second.points);
            second.failAt = failAt;
            TVB tvb(p.first, second, c);
            EXPECT_THROW(tvb.runRegistration(), std::runtime_error);
            EXPECT_EQ(second.calls, failAt + 1);  // no call after the failure
        }
    }
    cv::setNumThreads(threadsBefore);
}

TEST(Registration, IdenticalCloudsWithPriorZero) {
    const ScanPair& p = smallPair();
    VectorCloud copy(p.first.points);
    const std::size_t before = p.first.passes;
    TVBConfiguration c = standardConfig();
    c.priorAngle = std::make_shared<double>(0.0);
    TVB tvb(p.first, copy, c);
    const auto r = tvb.runRegistration();
    EXPECT_EQ(copy.passes, 3u);  // statistics, rasterisation, one refinement
    EXPECT_EQ(p.first.passes - before, 2u);
    EXPECT_NEAR(r.value.x, 0.0, 1e-6);
    EXPECT_NEAR(r.value.y, 0.0, 1e-6);
    EXPECT_NEAR(r.value.z, 0.0, 1e-6);
    EXPECT_NEAR(r.value.qw, 1.0, 1e-6);
    EXPECT_NEAR(r.value.qz, 0.0, 1e-3);
    EXPECT_EQ(r.value.qx, 0.0);
    EXPECT_EQ(r.value.qy, 0.0);
    EXPECT_GT(r.quality, 0.9);
}

TEST(Registration, QuarterZeroEndsAfterOneIteration) {
    const ScanPair& p = smallPair();
    VectorCloud copy(p.first.points);
    TVB tvb(p.first, copy, standardConfig());
    const auto r = tvb.runRegistration();
    EXPECT_EQ(copy.passes, 3u);
    EXPECT_NEAR(std::remainder(angleOf(r.value), 2 * kPi), 0.0, 1e-3);
}

TEST(Registration, SecondRunUsesOnlyItsOwnViews) {
    const ScanPair& p = smallPair();
    TVB tvb(p.first, p.second, standardConfig());
    const auto r1 = tvb.runRegistration();
    const auto r2 = tvb.runRegistration();
    EXPECT_EQ(tvb.impl().views().size(), 3u);
    EXPECT_EQ(r1.value.x, r2.value.x);
    EXPECT_EQ(r1.value.y, r2.value.y);
    EXPECT_EQ(r1.value.z, r2.value.z);
    EXPECT_EQ(r1.value.qz, r2.value.qz);
    EXPECT_EQ(r1.quality, r2.quality);
}

TEST(Registration, NonFinitePointsAreSkipped) {
    const ScanPair& p = smallPair();
    VectorCloud dirtyFirst(p.first.points), dirtySecond(p.second.points);
    // The last one is finite, but its distances overflow.
    const CloudPoint bad[] = {{NAN, 1, 1}, {1, INFINITY, 1}, {1, 1, -INFINITY}, {NAN, NAN, NAN},
                              {1e200, -1e200, 1e200}};
    for (std::size_t i = 0; i < 5; ++i) {
        dirtyFirst.points.insert(dirtyFirst.points.begin() + i * 997, bad[i]);
        dirtySecond.points.push_back(bad[4 - i]);
    }
    TVB clean(p.first, p.second, standardConfig());
    TVB dirty(dirtyFirst, dirtySecond, standardConfig());
    const auto a = clean.runRegistration();
    const auto b = dirty.runRegistration();
    EXPECT_EQ(a.value.x, b.value.x);
    EXPECT_EQ(a.value.y, b.value.y);
    EXPECT_EQ(a.value.z, b.value.z);
    EXPECT_EQ(a.value.qz, b.value.qz);
    EXPECT_EQ(a.quality, b.quality);
}

TEST(Registration, AxisWithoutSamplesGivesZeroTranslation) {
    const ScanPair& p = smallPair();
    struct Case {
        std::vector<TVBViewSpec> views;
        int missing;  // 0 x, 1 y, 2 z
    };
    const Case cases[] = {{{{0, 50, 99, 2, 0}}, 2}, {{{1, 50, 99, 2, 0}}, 1}, {{{2, 50, 99, 2, 0}}, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.missing);
        TVBConfiguration c = standardConfig();
        c.viewSpecs = k.views;
        TVB tvb(p.first, p.second, c);
        const auto r = tvb.runRegistration();
        const double t[3] = {r.value.x, r.value.y, r.value.z};
        EXPECT_EQ(t[k.missing], 0.0);
        if (k.views[0].axis != 0) {
            // No top view: no rotation estimate, all quarter counters stay equal (quarter 0),
            // so the run keeps angle 0 after one refinement pass.
            EXPECT_EQ(r.value.qw, 1.0);
            EXPECT_EQ(r.value.qz, 0.0);
        }
        EXPECT_TRUE(std::isfinite(r.quality));
        EXPECT_LE(r.quality, 2.0 / 3.0 + 1e-12);  // the missing axis adds no support
    }
}

struct EndToEndCase {
    double degrees;
    double tx, ty, tz;
    double priorOffsetDegrees;  // NAN: no prior
};

// Readable parameter in test listings and failure reports (instead of the raw bytes).
void PrintTo(const EndToEndCase& k, std::ostream* os) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "angle %g deg, t (%g, %g, %g), ", k.degrees, k.tx, k.ty, k.tz);
    *os << buf;
    if (std::isnan(k.priorOffsetDegrees)) {
        *os << "no prior";
    } else {
        std::snprintf(buf, sizeof buf, "prior off by %g deg", k.priorOffsetDegrees);
        *os << buf;
    }
}

class EndToEnd : public ::testing::TestWithParam<EndToEndCase> {};

TEST_P(EndToEnd, RecoversRotationAndTranslation) {
    const EndToEndCase& k = GetParam();
    const double a = k.degrees * kPi / 180;
    const ScanPair p = makeScanPair(60000, a, k.tx, k.ty, k.tz,
                                    1000u + static_cast<unsigned>(k.degrees * 10 + 360 * 10));
    TVBConfiguration c = standardConfig();
    if (!std::isnan(k.priorOffsetDegrees))
        c.priorAngle = std::make_shared<double>(a + k.priorOffsetDegrees * kPi / 180);
    TVB tvb(p.first, p.second, c);
    const auto r = tvb.runRegistration();

    const double angleError = std::remainder(angleOf(r.value) - a, 2 * kPi);
    EXPECT_LT(std::abs(angleError), 0.5 * kPi / 180) << "angle " << angleOf(r.value) * 180 / kPi;
    EXPECT_NEAR(r.value.qw * r.value.qw + r.value.qz * r.value.qz, 1.0, 1e-12);

    // Two cells of the top view plus the lever arm of the angle error over the scene.
    const double cell = (tvb.impl().views()[0].first.xmax - tvb.impl().views()[0].first.xmin) /
                        tvb.impl().views()[0].first.cols;
    const double tol = 2 * cell + std::abs(angleError) * 30.0;
    std::printf("angle error %.4f deg, translation error (%.3f, %.3f, %.3f), tolerance %.3f\n",
                angleError * 180 / kPi, r.value.x - k.tx, r.value.y - k.ty, r.value.z - k.tz, tol);
    EXPECT_NEAR(r.value.x, k.tx, tol);
    EXPECT_NEAR(r.value.y, k.ty, tol);
    EXPECT_NEAR(r.value.z, k.tz, tol);
    EXPECT_GT(r.quality, 0.0);

    // Statistics and rasterisation, then one refinement pass per iteration: a second iteration
    // only when the quarter turn had to be corrected (the first estimate lies within 45 degrees
    // of the prior, or of 0 without one).
    const double centre = std::isnan(k.priorOffsetDegrees) ? 0.0 : a + k.priorOffsetDegrees * kPi / 180;
    const bool corrected = std::isnan(k.priorOffsetDegrees) && std::abs(std::remainder(a - centre, 2 * kPi)) > kPi / 4;
    EXPECT_EQ(p.second.passes, corrected ? 4u : 3u);
    EXPECT_EQ(p.first.passes, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndToEnd,
    ::testing::Values(EndToEndCase{10, 0, 0, 0, NAN}, EndToEndCase{44.6, 2.5, -1.5, 0.2, NAN},
                      EndToEndCase{45.4, -3, 2, 0, NAN}, EndToEndCase{89.7, 1, 4, -0.3, NAN},
                      EndToEndCase{90.3, -4, -3, 0.1, NAN}, EndToEndCase{135, 3, 3, 0, NAN},
                      EndToEndCase{200, -2, 1, 0.4, NAN}, EndToEndCase{271, 4.5, -2, 0, NAN},
                      EndToEndCase{330, 0.5, 0.5, -0.2, NAN}, EndToEndCase{-20, -1, -4, 0, NAN},
                      EndToEndCase{30, 2, 2, 0.3, 10}, EndToEndCase{160, -3, 1, 0, -15},
                      EndToEndCase{250, 1, -3, -0.1, 30}, EndToEndCase{315, 0, 3, 0, -40}),
    [](const ::testing::TestParamInfo<EndToEndCase>& info) {
        // For instance "case01_rot44p6_noprior" or "case13_rot315_prior_m40".
        auto number = [](double v) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%s%g", v < 0 ? "m" : "", std::abs(v));
            std::string s(buf);
            for (char& ch : s)
                if (ch == '.') ch = 'p';
            return s;
        };
        char buf[32];
        std::snprintf(buf, sizeof buf, "case%02zu_rot", info.index);
        std::string name = buf + number(info.param.degrees);
        if (std::isnan(info.param.priorOffsetDegrees))
            name += "_noprior";
        else
            name += "_prior_" + number(info.param.priorOffsetDegrees);
        return name;
    });

TEST(Registration, GeoreferencedCloudsRegisterInALocalFrame) {
    // The hall scene moved as a whole: p1 + D = R (p2 + D) + t', so t' = t + D - R D.
    struct Move {
        const char* name;
        double dx, dy, dz;
    };
    const Move moves[] = {{"projected coordinates", 500000, 5000000, 1500},
                          {"elevated site", 0, 0, 1500}};
    const EndToEndCase cases[] = {{44.6, 2.5, -1.5, 0.2, NAN}, {200, -2, 1, 0.4, NAN},
                                  {30, 2, 2, 0.3, 10}};
    for (const EndToEndCase& k : cases) {
        const double a = k.degrees * kPi / 180;
        const ScanPair p = makeScanPair(60000, a, k.tx, k.ty, k.tz, 500u + unsigned(k.degrees));
        TVBConfiguration c = standardConfig();
        if (!std::isnan(k.priorOffsetDegrees))
            c.priorAngle = std::make_shared<double>(a + k.priorOffsetDegrees * kPi / 180);
        TVB here(p.first, p.second, c);
        const auto r0 = here.runRegistration();
        EXPECT_EQ(here.impl().localOrigin().x, 0.0);
        EXPECT_EQ(here.impl().localOrigin().z, 0.0);
        const double e0[4] = {std::remainder(angleOf(r0.value) - a, 2 * kPi), r0.value.x - k.tx,
                              r0.value.y - k.ty, r0.value.z - k.tz};
        for (const Move& m : moves) {
            SCOPED_TRACE(std::string(m.name) + ", angle " + std::to_string(k.degrees));
            VectorCloud first(p.first.points), second(p.second.points);
            for (CloudPoint& q : first.points) q = {q.x + m.dx, q.y + m.dy, q.z + m.dz};
            for (CloudPoint& q : second.points) q = {q.x + m.dx, q.y + m.dy, q.z + m.dz};
            TVBConfiguration cm = c;
            TVB tvb(first, second, cm);
            const auto r = tvb.runRegistration();
            // Translation error as where the result puts the scene's own origin (D in both
            // frames): at the origin this is the error of t itself. Far out, t carries D - R D,
            // so the plain difference of translations would be the angle error times |D|.
            const double ca = std::cos(a), sa = std::sin(a);
            const double ea = angleOf(r.value), cb = std::cos(ea), sb = std::sin(ea);
            const double truth[3] = {ca * m.dx - sa * m.dy + k.tx + m.dx - (ca * m.dx - sa * m.dy),
                                     sa * m.dx + ca * m.dy + k.ty + m.dy - (sa * m.dx + ca * m.dy),
                                     m.dz + k.tz};
            const double got[3] = {cb * m.dx - sb * m.dy + r.value.x, sb * m.dx + cb * m.dy + r.value.y,
                                   m.dz + r.value.z};
            const double e[4] = {std::remainder(ea - a, 2 * kPi), got[0] - truth[0], got[1] - truth[1],
                                 got[2] - truth[2]};
            std::printf("%s: angle error %.4f (at the origin %.4f) deg, translation error (%.3f, %.3f, %.3f) "
                        "(at the origin (%.3f, %.3f, %.3f))\n",
                        m.name, e[0] * 180 / kPi, e0[0] * 180 / kPi, e[1], e[2], e[3], e0[1], e0[2], e0[3]);
            // The same accuracy as where the scene stood at the origin: within a hundredth of a
            // degree and one image cell (about 9 cm at this cell size).
            EXPECT_NEAR(e[0], e0[0], 0.01 * kPi / 180);
            for (int i = 1; i < 4; ++i) EXPECT_NEAR(e[i], e0[i], 0.09) << i;
            EXPECT_NEAR(r.quality, r0.quality, 0.1);
            EXPECT_NE(tvb.impl().localOrigin().z, 0.0);
            // Passes: one more over each cloud for the statistics in the local frame.
            EXPECT_EQ(first.passes, 3u);
        }
    }
}

}  // namespace
