// Grid reduction: cell membership, ordering, independence from input order and thread count,
// and the refusal of inputs whose cells cannot be told apart.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "kavel/voxelization.hpp"

using namespace libkavel;

namespace {
// Each inner array is one point, so the matrix gets as many rows as the list has entries and x, y,
// z as its three columns.
PointMatrix rows(std::initializer_list<std::array<double, 3>> list) {
  PointMatrix m(Eigen::Index(list.size()), 3);
  Eigen::Index i = 0;
  for (const auto& r : list) m.row(i++) << r[0], r[1], r[2];
  return m;
}
}  // namespace

TEST(Voxelize, OnePointGivesItsCellCentre) {
  tbb::task_arena arena(2);
  // The grid starts at the smallest coordinates of the input, here the point itself, so the centre
  // lies half a cell above it: 1.0 + 0.25, 2.0 + 0.25 and 3.0 + 1.0. These sums are exact in
  // binary, which is why plain equality holds.
  auto [vox, idx] = voxelize(rows({{1.0, 2.0, 3.0}}), 0.5, 2.0, arena, false);
  ASSERT_EQ(vox.rows(), 1);
  EXPECT_EQ(vox(0, 0), 1.25);
  EXPECT_EQ(vox(0, 1), 2.25);
  EXPECT_EQ(vox(0, 2), 4.0);
  EXPECT_EQ(idx, std::vector<std::uint32_t>{0});
}

TEST(Voxelize, EmptyInputGivesEmptyResult) {
  tbb::task_arena arena(2);
  // The last argument turns logging on, so the report of the point-to-voxel ratio also runs with
  // zero points.
  auto [vox, idx] = voxelize(PointMatrix(0, 3), 0.1, 0.1, arena, true);
  EXPECT_EQ(vox.rows(), 0);
  EXPECT_TRUE(idx.empty());
}

TEST(Voxelize, LowerFaceBelongsToTheCellAndRowsAreOrderedZThenYThenX) {
  tbb::task_arena arena(4);
  // min corner (0, 0, 0); x = 1.0 lies on the lower face of x cell 1.
  const PointMatrix pts = rows({{1.0, 0.0, 1.5}, {0.0, 0.0, 0.0}, {0.5, 0.9, 0.0}, {1.0, 0.2, 0.0}, {0.2, 0.2, 0.1}});
  // The occupied cells sort to (0,0,0), (1,0,0), (1,0,1) and become rows 0, 1, 2. Point 0 comes
  // first in the input but has the highest z cell, so its index is 2.
  auto [vox, idx] = voxelize(pts, 1.0, 1.0, arena, false);
  ASSERT_EQ(vox.rows(), 3);
  // (kx, ky, kz): point0 (1,0,1), point1 (0,0,0), point2 (0,0,0), point3 (1,0,0), point4 (0,0,0)
  EXPECT_EQ(idx, (std::vector<std::uint32_t>{2, 0, 0, 1, 0}));
  EXPECT_EQ(Eigen::Vector3d(vox.row(0)), Eigen::Vector3d(0.5, 0.5, 0.5));
  EXPECT_EQ(Eigen::Vector3d(vox.row(1)), Eigen::Vector3d(1.5, 0.5, 0.5));
  EXPECT_EQ(Eigen::Vector3d(vox.row(2)), Eigen::Vector3d(1.5, 0.5, 1.5));
}

TEST(Voxelize, TallCellsMergeColumns) {
  tbb::task_arena arena(2);
  // With cells 2000 high, the z values 0, 50 and 10 all fall in layer 0 and only x and y separate
  // the points. From the minimum x of 0.1, x = 0.2 stays in cell 0 and x = 1.5 falls in cell 1.
  const PointMatrix pts = rows({{0.1, 0.1, 0.0}, {0.2, 0.3, 50.0}, {1.5, 0.1, 10.0}});
  auto [vox, idx] = voxelize(pts, 1.0, 2000.0, arena, false);
  EXPECT_EQ(vox.rows(), 2);
  EXPECT_EQ(idx[0], idx[1]);
}

TEST(Voxelize, ResultDoesNotDependOnOrderOrThreads) {
  // The fixed seed gives the same cloud on every run, so a failure can be repeated.
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-5.0, 5.0);
  PointMatrix pts(20000, 3);
  for (Eigen::Index i = 0; i < pts.rows(); ++i) pts.row(i) << u(rng), u(rng), u(rng) * 0.3;
  tbb::task_arena one(1), many(16);
  auto [v1, i1] = voxelize(pts, 0.3, 0.2, one, false);
  auto [v2, i2] = voxelize(pts, 0.3, 0.2, many, false);
  EXPECT_EQ(v1, v2);
  EXPECT_EQ(i1, i2);

  // Reversed input: same voxel rows; every point keeps its voxel.
  PointMatrix rev = pts.colwise().reverse();
  auto [v3, i3] = voxelize(rev, 0.3, 0.2, many, false);
  EXPECT_EQ(v1, v3);
  // Row i of the original is row N - 1 - i of the reversed cloud. The minimum corner is the same
  // for both, so the grids and voxel numbers must agree.
  for (Eigen::Index i = 0; i < pts.rows(); ++i) EXPECT_EQ(i1[std::size_t(i)], i3[std::size_t(pts.rows() - 1 - i)]);
  // Every point lies inside its voxel.
  for (Eigen::Index i = 0; i < pts.rows(); ++i) {
    const auto c = v1.row(i1[std::size_t(i)]);
    // The bounds are half the cell size, 0.3 / 2 and 0.2 / 2; the 1e-9 allows for rounding in the
    // computed centre.
    EXPECT_LE(std::abs(pts(i, 0) - c(0)), 0.15 + 1e-9);
    EXPECT_LE(std::abs(pts(i, 2) - c(2)), 0.1 + 1e-9);
  }
}

TEST(Voxelize, RefusesGridsBeyondTheKeyAndBadInput) {
  tbb::task_arena arena(2);
  // 2^21 cells along x would wrap into the y field of the key.
  const double res = 1.0;
  // With the minimum at 0 and cells of 1 m, the second point gets an x index equal to the limit,
  // one past the last usable one. The next check moves it one cell back and must pass.
  EXPECT_THROW(voxelize(rows({{0, 0, 0}, {double(kVoxelMaxCellsXY), 0, 0}}), res, res, arena, false), std::out_of_range);
  EXPECT_NO_THROW(voxelize(rows({{0, 0, 0}, {double(kVoxelMaxCellsXY) - 1.0, 0, 0}}), res, res, arena, false));
  EXPECT_THROW(voxelize(rows({{0, 0, 0}, {0, 0, double(kVoxelMaxCellsZ)}}), res, res, arena, false), std::out_of_range);
  EXPECT_NO_THROW(voxelize(rows({{0, 0, 0}, {0, 0, double(kVoxelMaxCellsZ) - 1.0}}), res, res, arena, false));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_THROW(voxelize(rows({{0, 0, 0}, {nan, 0, 0}}), res, res, arena, false), std::out_of_range);
  // NaN compares false with everything, so a minimum or maximum scan can keep or lose it depending
  // on where it stands. That is why it is tried in the second point and in the first.
  EXPECT_THROW(voxelize(rows({{nan, 0, 0}, {1, 0, 0}}), res, res, arena, false), std::out_of_range);
  EXPECT_THROW(voxelize(rows({{0, 0, 0}, {0, inf, 0}}), res, res, arena, false), std::out_of_range);
  // A bad cell size is an invalid argument, while bad coordinates are out of range. NaN needs its
  // own case because a test such as "size <= 0" is false for it.
  for (double bad : {0.0, -1.0, nan, inf}) {
    EXPECT_THROW(voxelize(rows({{0, 0, 0}}), bad, 1.0, arena, false), std::invalid_argument);
    EXPECT_THROW(voxelize(rows({{0, 0, 0}}), 1.0, bad, arena, false), std::invalid_argument);
  }
}

TEST(Voxelize, LogsGridAndRatio) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%v");
  // The default logger is global to the process, so it is kept here and put back before the
  // checks. The sink refers to the local stream and must not stay in use after this test.
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("t", sink));
  tbb::task_arena arena(2);
  voxelize(rows({{0, 0, 0}, {1, 1, 1}}), 0.5, 0.25, arena, true);
  spdlog::set_default_logger(previous);
  const std::string text = out.str();
  EXPECT_NE(text.find("[Voxelization] Grid size: 0.5 x 0.5 x 0.25 m"), std::string::npos) << text;
  // The elapsed time varies, so the search starts after it. Two points in two different cells give
  // 100.0%, and 2 / 1e6 rounds to 0.000 M.
  EXPECT_NE(text.find(" ms /  0.000 M points -> 0.000 M voxels (100.0%)"), std::string::npos) << text;
}

TEST(Logging, NoDefaultLoggerIsHarmless) {
  auto previous = spdlog::default_logger();
  // Logging is requested in the call below, so the logging path is reached while spdlog has no
  // default logger at all.
  spdlog::set_default_logger(nullptr);
  tbb::task_arena arena(2);
  EXPECT_NO_THROW(voxelize(rows({{0, 0, 0}, {1, 1, 1}}), 0.5, 0.5, arena, true));
  spdlog::set_default_logger(previous);
}
