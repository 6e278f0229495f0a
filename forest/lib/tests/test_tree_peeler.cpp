// Verticality feature and stem peeling on small synthetic stems, walls and floors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

#include "kavel/tree_peeler.hpp"
#include "kavel/voxelization.hpp"
#include "log_capture.hpp"

using namespace libkavel;

namespace {

// Vertical cylinder wall at (cx, cy), z in [z0, z1), spacing ~1 cm.
void addCylinder(std::vector<Eigen::Vector3d>& pts, double cx, double cy, double r, double z0, double z1) {
  // Truncation makes the spacing slightly more than 1 cm: a radius of 0.1 gives 62 points per
  // ring, 0.15 gives 94. Dividing the turn by the same count keeps the seam free of duplicates.
  const int ring = int(2 * M_PI * r / 0.01);
  for (double z = z0; z < z1; z += 0.01)
    for (int k = 0; k < ring; ++k) {
      const double a = 2 * M_PI * k / ring;
      pts.emplace_back(cx + r * std::cos(a), cy + r * std::sin(a), z);
    }
}

void addFloor(std::vector<Eigen::Vector3d>& pts, double x0, double x1, double y0, double y1, double z) {
  for (double x = x0; x < x1; x += 0.01)
    for (double y = y0; y < y1; y += 0.01) pts.emplace_back(x, y, z);
}

// Row i is point i, so labels returned for the matrix can be checked against the coordinates in
// pts.
PointMatrix toMatrix(const std::vector<Eigen::Vector3d>& pts) {
  PointMatrix m(Eigen::Index(pts.size()), 3);
  for (std::size_t i = 0; i < pts.size(); ++i) m.row(Eigen::Index(i)) = pts[i].transpose();
  return m;
}

// Takes z itself as the height above ground, which amounts to flat ground at z = 0.
std::vector<double> heights(const PointMatrix& m) {
  std::vector<double> z(std::size_t(m.rows()));
  for (Eigen::Index i = 0; i < m.rows(); ++i) z[std::size_t(i)] = m(i, 2);
  return z;
}

}  // namespace

TEST(Verticality, WallsAreOneFloorsAreZeroSparseIsZero) {
  PointMatrix wall(9, 3), floor(9, 3);
  for (int i = 0; i < 9; ++i) {
    // Both are 3 x 3 grids at 1 cm: i % 3 runs along one axis and i / 3 along the other. The wall
    // lies in the plane x = 0 and has a horizontal normal, the floor has a vertical one.
    wall.row(i) << 0.0, (i % 3) * 0.01, (i / 3) * 0.01;
    floor.row(i) << (i % 3) * 0.01, (i / 3) * 0.01, 0.0;
  }
  EXPECT_NEAR(neighbourhoodVerticality(wall), 1.0, 1e-12);
  EXPECT_NEAR(neighbourhoodVerticality(floor), 0.0, 1e-12);

  tbb::task_arena arena(4);
  // The radius of 0.05 exceeds the grid's diagonal of about 0.028, so each point has all nine as
  // neighbours and gets the same result as the direct call.
  const std::vector<double> v = compute_verticality_feature(wall, 0.05, arena);
  for (double x : v) EXPECT_NEAR(x, 1.0, 1e-9);
  // Two points only: fewer than three neighbours, verticality 0.
  PointMatrix two(2, 3);
  // Two points, even one above the other, define no plane, so the result is 0 and not a high
  // verticality.
  two << 0, 0, 0, 0, 0, 0.01;
  EXPECT_EQ(compute_verticality_feature(two, 0.05, arena), (std::vector<double>{0.0, 0.0}));
  EXPECT_TRUE(compute_verticality_feature(PointMatrix(0, 3), 0.1, arena).empty());
}

TEST(TreePeeler, ZeroIterationsReturnsTheBandSelection) {
  std::vector<Eigen::Vector3d> pts;
  addCylinder(pts, 0, 0, 0.1, 0.0, 1.0);
  const PointMatrix m = toMatrix(pts);
  const std::vector<double> z0 = heights(m);
  tbb::task_arena arena(2);
  PeelingParams p;
  // Without an iteration only the height predicate acts: selected points get label 0, the others
  // -1. Both bounds of the band are exclusive, as the check below spells out.
  p.num_iterations = 0;
  TreePeeler peeler(m, z0, std::make_unique<StripeFilterPredicate>(0.3, 0.6), p, arena);
  const Labels labels = peeler.peel();
  for (std::size_t i = 0; i < z0.size(); ++i) EXPECT_EQ(labels[i], (z0[i] > 0.3 && z0[i] < 0.6) ? 0 : -1);
  EXPECT_EQ(peeler.totalTime(), 0.0);
}

TEST(TreePeeler, KeepsStemsDropsFloorsAndSmallClusters) {
  std::vector<Eigen::Vector3d> pts;
  addCylinder(pts, 0, 0, 0.15, 0.5, 3.0);     // a stem
  addCylinder(pts, 2, 0, 0.05, 0.5, 0.8);     // a short thin stick: too few voxels
  addFloor(pts, -1.0, 3.0, -1.0, 1.0, 1.5);   // a horizontal sheet through the band
  const PointMatrix m = toMatrix(pts);
  const std::vector<double> z0 = heights(m);
  tbb::task_arena arena(8);
  PeelingParams p;
  p.lower_limit = 0.0;
  p.upper_limit = 4.0;
  p.voxels_threshold = 300;
  TreePeeler peeler(m, z0, std::make_unique<StripeFilterPredicate>(0.0, 4.0), p, arena);
  const Labels labels = peeler.peel();
  std::set<std::int32_t> stem_labels;
  std::size_t stem_kept = 0, stem_total = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    // The 5 cm above and below the sheet at 1.5 are left out, because wall and sheet points mix
    // there and the verticality is not clear-cut.
    const bool on_stem = std::hypot(pts[i].x(), pts[i].y()) < 0.2 && std::abs(pts[i].z() - 1.5) > 0.05;
    const bool on_stick = pts[i].x() > 1.9 && pts[i].z() < 0.9;
    const bool on_floor = !on_stem && !on_stick;
    if (on_stem) {
      ++stem_total;
      // The comma joins both actions under the one if, so a label enters the set only for a kept
      // point.
      if (labels[i] != -1) ++stem_kept, stem_labels.insert(labels[i]);
    }
    // Sheet points within 0.3 of the stem axis are deliberately unchecked, since those touching
    // the wall may survive with it.
    if (on_stick || (on_floor && std::hypot(pts[i].x(), pts[i].y()) > 0.3)) {
      EXPECT_EQ(labels[i], -1) << i;
    }
  }
  // One label shows that the sheet cutting through the stem does not leave two separate clusters.
  EXPECT_EQ(stem_labels.size(), 1u);
  EXPECT_GT(double(stem_kept) / double(stem_total), 0.95);
}

TEST(TreePeeler, ClusterOfExactlyTheThresholdIsDropped) {
  std::vector<Eigen::Vector3d> pts;
  addCylinder(pts, 0, 0, 0.1, 0.0, 0.6);
  const PointMatrix m = toMatrix(pts);
  const std::vector<double> z0 = heights(m);
  tbb::task_arena arena(4);
  PeelingParams p;
  // A single iteration, so that the voxels counted below are those of the very pass that applied
  // the threshold.
  p.num_iterations = 1;
  // Zero lets the cluster through whatever its size, so its voxel count can be measured and then
  // used as the exact limit.
  p.voxels_threshold = 0;
  const Labels kept = TreePeeler(m, z0, nullptr, p, arena).peel();
  // Voxels of the kept cluster: the distinct voxels of the kept points (same grid).
  auto [vox, index] = voxelize(m, p.resolution_xy, p.resolution_z, arena, false);
  // index gives the voxel of each point. Many points share a voxel, and the threshold counts
  // voxels, so the set removes the repeats.
  std::set<std::uint32_t> cluster_voxels;
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (kept[i] != -1) cluster_voxels.insert(index[i]);
  const std::int32_t size = std::int32_t(cluster_voxels.size());
  ASSERT_GT(size, 100);

  // The size must be strictly greater than the threshold: size - 1 keeps the same labels, while
  // size itself rejects the only cluster and ends in an error.
  p.voxels_threshold = size - 1;
  EXPECT_EQ(TreePeeler(m, z0, nullptr, p, arena).peel(), kept);
  p.voxels_threshold = size;
  try {
    TreePeeler(m, z0, nullptr, p, arena).peel();
    // Reached only when nothing was thrown. FAIL records the failure and returns from the test, so
    // it does not end up in the catch below.
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Clusters found, but all are too small to be considered stems.");
  }
}

TEST(TreePeeler, VerticalityEqualToTheThresholdIsNotVertical) {
  // A plane wall parallel to the z axis: every voxel has verticality exactly 1.
  std::vector<Eigen::Vector3d> pts;
  for (int i = 0; i < 60; ++i)
    for (int k = 0; k < 60; ++k) pts.emplace_back(0.0, 0.01 * i, 0.01 * k);
  const PointMatrix m = toMatrix(pts);
  const std::vector<double> z0 = heights(m);
  tbb::task_arena arena(2);
  PeelingParams p;
  p.num_iterations = 1;
  p.voxels_threshold = 10;
  auto [vox, index] = voxelize(m, p.resolution_xy, p.resolution_z, arena, false);
  // The test rests on values of exactly 1.0, so this is asserted first on the same grid; a
  // rounding error here would make the threshold checks below meaningless.
  for (double v : compute_verticality_feature(vox, p.verticality_radius, arena)) ASSERT_EQ(v, 1.0);
  // The largest double below 1, so 1.0 passes by the smallest possible margin and every point is
  // kept. With the threshold at 1.0 itself no voxel passes, which proves the comparison strict.
  p.verticality_threshold = std::nextafter(1.0, 0.0);
  const Labels kept = TreePeeler(m, z0, nullptr, p, arena).peel();
  EXPECT_EQ(std::count(kept.begin(), kept.end(), -1), 0);
  p.verticality_threshold = 1.0;
  try {
    TreePeeler(m, z0, nullptr, p, arena).peel();
    FAIL() << "a verticality equal to the threshold counted as vertical";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No vertical clusters found. Try to decrease threshold or voxel size.");
  }
}

TEST(TreePeeler, LogLinesOfARun) {
  std::vector<Eigen::Vector3d> pts;
  for (int i = 0; i < 60; ++i)
    for (int k = 0; k < 60; ++k) pts.emplace_back(0.0, 0.01 * i, 0.01 * k);
  const PointMatrix m = toMatrix(pts);
  const std::vector<double> z0 = heights(m);
  tbb::task_arena arena(2);
  PeelingParams p;
  p.voxels_threshold = 10;
  p.verticality_threshold = 0.5;

  std::string none, one;
  {
    // Each run has its own block, so each capture lives for one run and the two texts stay apart.
    kavel_test::LogCapture log;
    p.num_iterations = 0;
    TreePeeler(m, z0, nullptr, p, arena).peel();
    none = log.text();
  }
  {
    kavel_test::LogCapture log;
    p.num_iterations = 1;
    TreePeeler(m, z0, nullptr, p, arena).peel();
    one = log.text();
  }

  // Without iterations the total is exactly zero, so the whole text can be compared literally; the
  // other run contains measured times and needs patterns.
  EXPECT_EQ(none, "info|[TreePeeler] Starting peeling process...\ninfo|[TreePeeler] Total time: 0.00 s\n");
  std::vector<std::string> lines;
  std::istringstream in(one);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The wall has 60 * 60 = 3600 points, printed as 0.004 M. At 1 cm spacing a 2 cm grid leaves
  // about 30 * 30 = 900 voxels, printed as 0.001 M.
  const std::vector<std::string> expected = {
      R"(info\|\[TreePeeler\] Starting peeling process\.\.\.)",
      R"(info\|\[Peeling\] Computing verticality\.\.\.)",
      R"(info\|\[Voxelization\] Grid size: 0\.02 x 0\.02 x 0\.02 m)",
      R"(info\|\[Voxelization\] Total time: [0-9]+ ms /  0\.004 M points -> 0\.001 M voxels \([0-9]+\.[0-9]%\))",
      R"(info\|\[Peeling\] Number of valid voxels \(pass verticality test\): [0-9]+)",
      R"(info\|\[Peeling\] Verticality done in [0-9]+\.[0-9][0-9] s)",
      R"(info\|\[Peeling\] Clustering\.\.\.)",
      R"(info\|\[Peeling\] Clustering done in [0-9]+\.[0-9][0-9] s)",
      R"(info\|\[Peeling\] Extracting 'candidate' stems\.\.\.)",
      R"(info\|\[Peeling\] 1 clusters)",
      R"(info\|\[Peeling\] Full iteration took [0-9]+\.[0-9][0-9] s)",
      R"(info\|\[TreePeeler\] Total time: [0-9]+\.[0-9][0-9] s)",
  };
  // Fatal, because the loop indexes both lists; the full log is printed to show which line is
  // missing or extra.
  ASSERT_EQ(lines.size(), expected.size()) << one;
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], ::testing::MatchesRegex(expected[i]));
}

TEST(TreePeeler, FailuresOfTheStage) {
  tbb::task_arena arena(2);
  std::vector<Eigen::Vector3d> pts;
  // The sheet lies at height 1.0, so it has no vertical part, and the band from 2.0 to 3.0 used
  // further down selects none of its points.
  addFloor(pts, 0.0, 1.0, 0.0, 1.0, 1.0);
  const PointMatrix m = toMatrix(pts);
  const std::vector<double> z0 = heights(m);
  PeelingParams p;
  // Only a floor: no vertical voxel.
  try {
    TreePeeler(m, z0, nullptr, p, arena).peel();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No vertical clusters found. Try to decrease threshold or voxel size.");
  }
  // A sparse vertical wall: every voxel is vertical, but none has a vertical voxel within the
  // clustering radius, so all are noise.
  std::vector<Eigen::Vector3d> sparse;
  // Points 5 cm apart still have enough neighbours for the verticality test but not for
  // clustering, so this run gets past the first error and reaches a different one.
  for (int i = 0; i < 20; ++i)
    for (int k = 0; k < 20; ++k) sparse.emplace_back(0.0, 0.05 * i, 0.05 * k);
  const PointMatrix sm = toMatrix(sparse);
  const std::vector<double> sz0 = heights(sm);
  try {
    TreePeeler(sm, sz0, nullptr, p, arena).peel();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No valid clusters found.");
  }
  // An empty band is an error of the stage, never a grid over nothing.
  EXPECT_THROW(TreePeeler(m, z0, std::make_unique<StripeFilterPredicate>(2.0, 3.0), p, arena).peel(),
               std::runtime_error);
  // Heights of another length than the points.
  const std::vector<double> short_z0(3, 1.0);
  // Three heights for thousands of points is a caller's mistake, reported as invalid_argument.
  // That type does not derive from runtime_error, so a handler for the stage's own failures will
  // not catch it.
  EXPECT_THROW(TreePeeler(m, short_z0, nullptr, p, arena).peel(), std::invalid_argument);
}
