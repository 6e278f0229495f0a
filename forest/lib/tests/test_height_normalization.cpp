/*
 * Runs height normalisation on synthetic clouds whose ground is known and checks the heights,
 * terrain mesh, log lines and refusals that come out. Expected values come from the formula that
 * generated the cloud, from hand arithmetic, or from a plain reimplementation of the smoothing
 * filter. Some tests go through normalize() as a whole; others call a single stage, and the
 * smoothing test must run runCsf() before smoothDtmLaplacian() because the first supplies the
 * vertices the second changes. The barycentric and terrain-check helpers are also tested directly
 * with a handful of numbers.
 */
#include "kavel/height_normalization.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>

#include "kavel/voxelization.hpp"
#include "log_capture.hpp"

using namespace libkavel;

namespace {

// Both the ground points and the objects above them are placed relative to this surface, so a
// correctly normalised ground point comes out near 0 at any x and y. The sine term bends the
// slope, so subtracting one fitted plane would not be enough.
double slopeGround(double x, double y) { return 0.25 * x - 0.1 * y + 0.2 * std::sin(0.3 * x); }

// ground[i] describes row i of points, so code that adds a point must also add a flag.
struct Cloud {
    PointMatrix points;
    std::vector<bool> ground;
};

// Sloped ground sampled every 5 cm with 1 cm noise, plus vertical "stems" and floating blobs.
Cloud slopedCloud(double extent = 12.0) {
    // The fixed seed gives the same noise on each run, which keeps the quantile limits below
    // repeatable.
    std::mt19937_64 rng(11);
    std::normal_distribution<double> noise(0.0, 0.01);
    std::vector<std::array<double, 3>> rows;
    std::vector<bool> ground;
    for (double x = 0; x <= extent; x += 0.05)
        for (double y = 0; y <= extent; y += 0.05) {
            rows.push_back({x, y, slopeGround(x, y) + noise(rng)});
            ground.push_back(true);
        }
    // Rings of 24 points with radius 0.15 are stacked from the ground up to about 6 m. Their
    // lowest rings touch the ground but are flagged as not ground, so they stay out of the error
    // statistics.
    for (double cx : {3.0, 7.0, 10.0})
        for (double z = 0.0; z < 6.0; z += 0.02)
            for (int a = 0; a < 24; ++a) {
                const double t = a * 2.0 * M_PI / 24.0;
                const double x = cx + 0.15 * std::cos(t), y = cx * 0.8 + 0.15 * std::sin(t);
                rows.push_back({x, y, slopeGround(x, y) + z});
                ground.push_back(false);
            }
    for (int i = 0; i < 3000; ++i) {
        // The multiplications scatter points over 0 to 11.99 without a random generator. The
        // largest product, 2999 * 104729 = 314082271, still fits in a 32-bit int, and staying
        // below 12 keeps the blobs from widening the default cloud's extent.
        const double x = (i * 7919 % 1200) * 0.01, y = (i * 104729 % 1200) * 0.01;
        rows.push_back({x, y, slopeGround(x, y) + 4.0 + (i % 13) * 0.3});
        ground.push_back(false);
    }
    Cloud c;
    c.points.resize(Eigen::Index(rows.size()), 3);
    for (std::size_t i = 0; i < rows.size(); ++i)
        c.points.row(Eigen::Index(i)) << rows[i][0], rows[i][1], rows[i][2];
    c.ground = ground;
    return c;
}

// Takes v by value, so sorting leaves the caller's order alone. The index is truncated, not
// interpolated: with 5 values, q = 0.95 gives 3.8 and so element 3. v must not be empty, because
// size() - 1 is unsigned and would wrap.
double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::size_t(q * double(v.size() - 1))];
}

}  // namespace

TEST(HeightNormalization, SlopedGroundIsNormalisedAndPassesTheTerrainCheck) {
    kavel_test::LogCapture log;
    tbb::task_arena arena(4);
    const Cloud c = slopedCloud();
    HeightNormalization hn(c.points, Params().heightNormalizationParams(), arena);
    const std::vector<double> z0 = hn.normalize();
    ASSERT_EQ(z0.size(), std::size_t(c.points.rows()));
    std::vector<double> ground_abs, ground;
    for (std::size_t i = 0; i < z0.size(); ++i) {
        ASSERT_TRUE(std::isfinite(z0[i])) << i;
        if (c.ground[i]) {
            ground.push_back(z0[i]);
            ground_abs.push_back(std::fabs(z0[i]));
        }
    }
    // The signed median shows a surface that sits too high or too low overall; the 95 % quantile
    // of absolute values shows local misfit, which positive and negative errors could hide in the
    // median.
    EXPECT_LE(std::fabs(quantile(ground, 0.5)), 0.02);
    EXPECT_LE(quantile(ground_abs, 0.95), 0.08);

    // Grid size: floor(extent / r) + 4 nodes per axis.
    EXPECT_EQ(hn.gridWidth(), std::uint64_t(std::floor(12.0 / 0.45)) + 4);
    // 12 / 0.45 is 26.67, so the width is 26 + 4 = 30, the same size the log line below reports.
    // With two triangles of three indices per cell, a 30 x 30 grid gives 6 * 29 * 29 = 5046
    // indices.
    const DtmMesh dtm = hn.getDtm();
    EXPECT_EQ(dtm.triangles.size(), 6 * (hn.gridWidth() - 1) * (hn.gridHeight() - 1));
    EXPECT_EQ(std::size_t(dtm.vertices.rows()), hn.gridWidth() * hn.gridHeight());
    EXPECT_EQ(dtm.valid.size(), std::size_t(dtm.vertices.rows()));
    const std::uint64_t w = hn.gridWidth();
    // Vertices are numbered row by row, so the node one row up from node 0 is w and its diagonal
    // neighbour is w + 1.
    EXPECT_EQ(dtm.triangles[0], 0u);
    EXPECT_EQ(dtm.triangles[2], w);
    EXPECT_EQ(dtm.triangles[5], w + 1);
    // Cell (column 1, row 0) comes second in the vector.
    EXPECT_EQ(dtm.triangles[6], 1u);

    // The cloud's area as the driver measures it: occupied 1 m columns.
    const double area = double(std::get<0>(voxelize(c.points, 1.0, 2000.0, arena, false)).rows());
    const TerrainCheck check = checkTerrainModel(c.points, z0, area, arena, 1.0, -0.1, 0.15, 0.1);
    EXPECT_TRUE(check.checked);
    EXPECT_FALSE(check.warning) << check.discrepancy;

    const auto lines = log.lines();
    // This has to stop the test on failure, since front() and back() below need a non-empty list.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.front(), "info|[HeighNorm] Computing normalization with CSF algorithm...");
    EXPECT_EQ(log.count("info|[HeighNorm] CSF grid size 30x30"), 1u) << log.text();
    EXPECT_EQ(log.count("info|[HeighNorm] smooth DTM using Laplacian filter"), 1u);
    EXPECT_EQ(lines.back(), "info|[HeighNorm] End CSF computation...");
}

TEST(HeightNormalization, TooFewPointsAreRefusedBeforeTheSimulation) {
    tbb::task_arena arena(2);
    PointMatrix two(2, 3);
    two << 0, 0, 0, 1, 1, 1;
    HeightNormalization hn(two, Params().heightNormalizationParams(), arena);
    testing::internal::CaptureStdout();
    try {
        hn.normalize();
        ADD_FAILURE() << "expected a refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Input DTM too small (less than 3 points).");
    }
    // The simulation's console text must be absent, which shows that the refusal came before it
    // started and not after a wasted run.
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Configuring terrain"), std::string::npos);
}

TEST(HeightNormalization, CollinearNearestVerticesStillGiveFiniteHeights) {
    double h = 0.0;
    // a, b and c share y = 0, so seen from above they span no area and no weights exist. Replacing
    // c with d gives a proper triangle.
    const double a[3] = {0, 0, 1}, b[3] = {1, 0, 2}, c[3] = {2, 0, 3}, d[3] = {0, 1, 5};
    EXPECT_FALSE(barycentricHeight(a, b, c, 0.5, 0.5, h));
    ASSERT_TRUE(barycentricHeight(a, b, d, 0.5, 0.5, h));
    // This is 3.5: the query point lies midway between b and d, whose heights are 2 and 5, and a
    // has weight 0.
    EXPECT_DOUBLE_EQ(h, 1.0 + 0.5 * 1.0 + 0.5 * 4.0);

    // Points exactly on the cloth nodes and halfway between them, where ties among the
    // nearest vertices put three of them on one grid line.
    tbb::task_arena arena(3);
    const double r = 0.5;
    std::vector<double> xs;
    // Steps of r / 2 = 0.25 from 0 to 6 give 25 values per axis, 625 points in all.
    for (int i = 0; i <= 24; ++i) xs.push_back(i * r / 2.0);
    PointMatrix pts(Eigen::Index(xs.size() * xs.size()), 3);
    Eigen::Index k = 0;
    for (double x : xs)
        for (double y : xs) pts.row(k++) << x, y, 2.0 + 0.1 * x;
    HeightNormalizationParams p;
    p.cloth_resolution = r;
    HeightNormalization hn(pts, p, arena);
    const std::vector<double> z0 = hn.normalize();
    for (std::size_t i = 0; i < z0.size(); ++i) {
        ASSERT_TRUE(std::isfinite(z0[i])) << i;
        EXPECT_NEAR(z0[i], 0.0, 0.05) << i;
    }
}

TEST(HeightNormalization, TerrainCheckBandAndDiscrepancy) {
    tbb::task_arena arena(2);
    // Four points in four different 1 m columns; the band ends are inclusive.
    PointMatrix pts(6, 3);
    pts << 0.5, 0.5, 0, 1.5, 0.5, 0, 2.5, 0.5, 0, 3.5, 0.5, 0, 4.5, 0.5, 0, 5.5, 0.5, 0;
    // The first two heights sit exactly on the band ends and count; the last two miss the band by
    // 0.01 and do not.
    const std::vector<double> z0 = {-0.1, 0.15, 0.0, 0.05, 0.16, -0.11};
    // Columns of x 0.5 .. 3.5: 4 m2 covered against 5 m2: 20 % > 10 %.
    TerrainCheck c = checkTerrainModel(pts, z0, 5.0, arena, 1.0, -0.1, 0.15, 0.1);
    EXPECT_TRUE(c.checked);
    EXPECT_TRUE(c.warning);
    // The discrepancy is a percentage, |4 - 5| / 5 * 100, while the limit passed in is the
    // fraction 0.1.
    EXPECT_DOUBLE_EQ(c.discrepancy, 20.0);
    // With 4.2 the same four columns differ by 0.2, about 4.8 %, which is below the limit.
    c = checkTerrainModel(pts, z0, 4.2, arena, 1.0, -0.1, 0.15, 0.1);
    EXPECT_FALSE(c.warning);
    EXPECT_NEAR(c.discrepancy, 0.2 * 100.0 / 4.2, 1e-12);
    // An empty band compares nothing (and never divides by an empty area).
    c = checkTerrainModel(pts, std::vector<double>(6, 3.0), 5.0, arena, 1.0, -0.1, 0.15, 0.1);
    EXPECT_FALSE(c.checked);
    EXPECT_FALSE(c.warning);
    c = checkTerrainModel(pts, z0, 0.0, arena, 1.0, -0.1, 0.15, 0.1);
    EXPECT_FALSE(c.checked);
}

TEST(HeightNormalization, DenoisingDropsSmallClustersAndRefusesPureNoise) {
    tbb::task_arena arena(2);
    HeightNormalizationParams p;
    p.denoise_point_cloud = true;
    p.denoise_resolution = 0.1;
    p.denoise_minimum_points = 2;
    // A dense patch of ground, one isolated point and an isolated pair far from it.
    std::vector<std::array<double, 3>> rows;
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 20; ++j) rows.push_back({i * 0.05, j * 0.05, 0.0});
    rows.push_back({5.0, 5.0, 3.0});
    rows.push_back({8.0, 8.0, 3.0});
    rows.push_back({8.01, 8.0, 3.0});
    // A cluster of exactly denoise_minimum_points points (two neighbouring voxels) is removed;
    // one of a point more (three voxels in a row) stays.
    rows.push_back({3.05, 9.05, 2.05});
    rows.push_back({3.15, 9.05, 2.05});
    rows.push_back({6.05, 9.05, 2.05});
    rows.push_back({6.15, 9.05, 2.05});
    rows.push_back({6.25, 9.05, 2.05});
    PointMatrix pts(Eigen::Index(rows.size()), 3);
    for (std::size_t i = 0; i < rows.size(); ++i)
        pts.row(Eigen::Index(i)) << rows[i][0], rows[i][1], rows[i][2];
    HeightNormalization hn(pts, p, arena);
    const PointMatrix kept = hn.denoiseGround();
    // Of 408 rows, the 400 of the patch and the run of three remain; the single point and both
    // pairs go.
    ASSERT_EQ(kept.rows(), 403);
    EXPECT_LT(kept.topRows(400).col(2).maxCoeff(), 1.0);
    // The kept rows stay in input order.
    EXPECT_DOUBLE_EQ(kept(399, 0), 19 * 0.05);
    EXPECT_DOUBLE_EQ(kept(400, 0), 6.05);
    EXPECT_DOUBLE_EQ(kept(402, 0), 6.25);

    // Three points are enough to pass the "less than 3 points" refusal, so the error seen here has
    // to come from denoising, where each point is a cluster of its own.
    PointMatrix sparse(3, 3);
    sparse << 0, 0, 0, 5, 5, 0, 10, 10, 0;
    HeightNormalization noisy(sparse, p, arena);
    try {
        noisy.normalize();
        ADD_FAILURE() << "expected a refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No valid clusters found.");
    }
}

// Twenty passes of the eight-neighbour filter, every pass reading the previous one; the border
// nodes, the plane positions and the valid flags stay.
TEST(HeightNormalization, LaplacianSmoothingOfTheTerrainHeights) {
    tbb::task_arena arena(2);
    std::vector<std::array<double, 3>> rows;
    for (double x = 0; x <= 8.0; x += 0.1)
        for (double y = 0; y <= 6.0; y += 0.1)
            rows.push_back({x, y, 0.4 * std::sin(1.3 * x) + 0.3 * std::cos(1.9 * y) + 0.1 * x});
    PointMatrix pts(Eigen::Index(rows.size()), 3);
    for (std::size_t i = 0; i < rows.size(); ++i)
        pts.row(Eigen::Index(i)) << rows[i][0], rows[i][1], rows[i][2];
    HeightNormalizationParams p;
    p.cloth_resolution = 0.4;
    p.dtm_smooth_laplacian_lambda = 0.5;
    HeightNormalization hn(pts, p, arena);
    testing::internal::CaptureStdout();
    // Called directly instead of through normalize(), because the heights must be read before they
    // are smoothed. The captured console output is simply dropped.
    hn.runCsf(pts);
    testing::internal::GetCapturedStdout();
    // A copy, not a reference: smoothing changes the heights held by hn, and the comparison needs
    // the old ones.
    const PointMatrix before = hn.terrainVertices();
    const std::vector<bool> valid = hn.validFlags();
    const std::size_t w = hn.gridWidth(), h = hn.gridHeight();
    ASSERT_EQ(std::size_t(before.rows()), w * h);

    std::vector<double> expected(w * h);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = before(Eigen::Index(i), 2);
    for (int pass = 0; pass < 20; ++pass) {
        // Starting from a copy carries the border nodes over unchanged, and reading from expected
        // while writing to next keeps the result independent of the scan order.
        std::vector<double> next = expected;
        for (std::size_t r = 1; r + 1 < h; ++r)
            for (std::size_t c = 1; c + 1 < w; ++c) {
                double sum = 0.0;
                // dr and dc are converted to unsigned when added, so -1 wraps round to r - 1 or c
                // - 1. That works because r and c start at 1.
                for (int dr = -1; dr <= 1; ++dr)
                    for (int dc = -1; dc <= 1; ++dc)
                        if (dr != 0 || dc != 0) sum += expected[(r + dr) * w + (c + dc)];
                const std::size_t i = r * w + c;
                // 0.5 must match dtm_smooth_laplacian_lambda above, and 0.125 averages the eight
                // neighbours. A node at 1.0 with all neighbours at 2.0 has sum 16 and moves to 1.0
                // + 0.0625 * 8 = 1.5, halfway to their mean.
                next[i] = expected[i] + 0.5 * 0.125 * (sum - 8.0 * expected[i]);
            }
        expected = next;
    }

    hn.smoothDtmLaplacian();
    const PointMatrix& after = hn.terrainVertices();
    double largest_change = 0.0;
    for (std::size_t i = 0; i < w * h; ++i) {
        const Eigen::Index k = Eigen::Index(i);
        EXPECT_EQ(after(k, 0), before(k, 0));
        EXPECT_EQ(after(k, 1), before(k, 1));
        EXPECT_NEAR(after(k, 2), expected[i], 1e-12) << i;
        const std::size_t r = i / w, c = i % w;
        if (r == 0 || c == 0 || r + 1 == h || c + 1 == w) {
            EXPECT_EQ(after(k, 2), before(k, 2)) << i;
        }
        largest_change = std::max(largest_change, std::fabs(after(k, 2) - before(k, 2)));
    }
    // Guards against an empty success: on a terrain that smoothing barely alters, the comparisons
    // above would hold even if the filter did nothing.
    EXPECT_GT(largest_change, 1e-3);
    EXPECT_EQ(hn.validFlags(), valid);
}
