// Tree individualisation: axis geometry, candidate and extent rules, tilt limits, per-point
// assignment and tree heights.
#include <gtest/gtest.h>

#include <cmath>

#include "kavel/tree_individualizer.hpp"
#include "log_capture.hpp"

using namespace libkavel;

TEST(AxisGeometry, LinePlaneAndClipping) {
  Eigen::Vector3d hit;
  EXPECT_TRUE(intersectLinePlane({0, 0, 0}, {0, 0, 1}, {0, 0, -1}, 2.0, hit));
  EXPECT_EQ(hit, Eigen::Vector3d(0, 0, 2));
  // Parallel within the single-precision limit.
  EXPECT_FALSE(intersectLinePlane({0, 0, 0}, {1, 0, 9e-6}, {0, 0, -1}, 2.0, hit));
  EXPECT_TRUE(intersectLinePlane({0, 0, 0}, {1, 0, 1.1e-5}, {0, 0, -1}, 2.0, hit));

  Eigen::Vector3d lo, up;
  ASSERT_TRUE(axisSegmentInBox({1, 1, 5}, {0, 0, 1}, {0, 0, 1}, {9, 9, 3}, lo, up));
  EXPECT_EQ(lo, Eigen::Vector3d(1, 1, 1));
  EXPECT_EQ(up, Eigen::Vector3d(1, 1, 3));
  EXPECT_FALSE(axisSegmentInBox({1, 1, 5}, {1, 0, 0}, {0, 0, 1}, {9, 9, 3}, lo, up));
}

TEST(AxisGeometry, SamplesStartAtTheBottomAndNeverPassTheTop) {
  const PointMatrix s = sampleAxis({0, 0, 2}, {0, 0, -1}, {0, 0, 0}, {0, 0, 1.0}, 0.3);
  ASSERT_EQ(s.rows(), 4);  // ceil(1.0 / 0.3)
  EXPECT_EQ(Eigen::Vector3d(s.row(0)), Eigen::Vector3d(0, 0, 0));
  EXPECT_NEAR(s(3, 2), 0.9, 1e-12);  // walked upwards although the direction points down
  EXPECT_EQ(sampleAxis({0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {1, 1, 1}, 0.1).rows(), 0);
}

namespace {

struct Cloud {
  std::vector<Eigen::Vector3d> pts;
  Labels labels;
  void add(const Eigen::Vector3d& p, std::int32_t label) {
    pts.push_back(p);
    labels.push_back(label);
  }
  // Vertical ring stem with n rings of 12 points between z0 and z1.
  void stem(double x, double y, double z0, double z1, int rings, std::int32_t label, double lean_x = 0.0) {
    for (int k = 0; k < rings; ++k) {
      const double z = z0 + (z1 - z0) * k / (rings - 1);
      for (int a = 0; a < 12; ++a) {
        const double t = 2 * M_PI * a / 12;
        add({x + lean_x * (z - z0) + 0.1 * std::cos(t), y + 0.1 * std::sin(t), z}, label);
      }
    }
  }
  PointMatrix matrix() const {
    PointMatrix m(Eigen::Index(pts.size()), 3);
    for (std::size_t i = 0; i < pts.size(); ++i) m.row(Eigen::Index(i)) = pts[i].transpose();
    return m;
  }
  std::vector<double> z0() const {  // flat ground at z = -0.5
    std::vector<double> z;
    for (const auto& p : pts) z.push_back(p.z() + 0.5);
    return z;
  }
};

TreeData run(const Cloud& c, const TreeParams& params, double lower = 0.7, double upper = 3.5) {
  const PointMatrix m = c.matrix();
  const std::vector<double> z0 = c.z0();
  StripeResult stripe{c.labels, lower, upper};
  tbb::task_arena arena(4);
  return TreeIndividualizer(m, stripe, z0, params, arena).individualize();
}

}  // namespace

TEST(TreeIndividualizer, TreesCarryStripeLabelsAndAxes) {
  Cloud c;
  c.stem(0, 0, 0.3, 3.0, 40, 42);
  c.stem(4, 0, 0.3, 3.0, 40, 7);
  c.add({30, 0, 0.0}, -1);  // far away: no tree within the threshold
  const TreeData d = run(c, TreeParams());
  ASSERT_EQ(d.trees.size(), 2u);
  EXPECT_EQ(d.trees[0].id, 7);  // ascending label order
  EXPECT_EQ(d.trees[1].id, 42);
  for (const auto& t : d.trees) {
    EXPECT_NEAR(t.axis_direction.z(), 1.0, 1e-9);
    EXPECT_NEAR(t.tilt, 0.0, 1e-6);
    EXPECT_TRUE(t.tilt_within_limit);
    EXPECT_NEAR(t.ground_z, -0.5, 1e-12);
    EXPECT_NEAR(t.centroid.z(), 1.65, 1e-9);
    EXPECT_NEAR(t.highest_point.z(), 3.0, 0.04);
    EXPECT_NEAR(t.height, 3.5, 0.04);
    EXPECT_LT(t.axis_bottom.z(), t.axis_top.z());
    EXPECT_EQ(t.dbh, 0.0);
    EXPECT_TRUE(t.sections.empty());
  }
  ASSERT_EQ(d.tree_id.size(), c.pts.size());
  for (std::size_t i = 0; i + 1 < c.pts.size(); ++i) EXPECT_EQ(d.tree_id[i], c.labels[i]) << i;
  EXPECT_EQ(d.tree_id.back(), -1);
  EXPECT_EQ(d.distance_to_axis.back(), 15.0);
  for (std::size_t i = 0; i + 1 < c.pts.size(); ++i) EXPECT_LT(d.distance_to_axis[i], 0.15);
}

TEST(TreeIndividualizer, CandidateCountAndExtentAreStrict) {
  TreeParams p;
  p.tree_minimum_points_stem = 12 * 40;  // exactly the cluster's size: not a candidate
  Cloud c;
  c.stem(0, 0, 0.3, 3.0, 40, 1);
  EXPECT_TRUE(run(c, p).trees.empty());
  p.tree_minimum_points_stem = 12 * 40 - 1;
  EXPECT_EQ(run(c, p).trees.size(), 1u);

  // Extent 2.0 against a minimum extent of exactly 2.0: dropped; a hair more passes.
  Cloud e;
  e.stem(0, 0, 1.0, 3.0, 41, 1);
  TreeParams q;
  q.tree_height_range = 1.0;
  EXPECT_TRUE(run(e, q, 0.0, 2.0).trees.empty());
  q.tree_height_range = 0.999;
  EXPECT_EQ(run(e, q, 0.0, 2.0).trees.size(), 1u);
}

TEST(TreeIndividualizer, TiltLimits) {
  // A leaning stem (about 31 degrees) stays a tree; only the limit flag drops.
  Cloud c;
  c.stem(0, 0, 0.3, 3.0, 40, 3, 0.6);
  const TreeData d = run(c, TreeParams());
  ASSERT_EQ(d.trees.size(), 1u);
  EXPECT_NEAR(d.trees[0].tilt, std::atan(0.6) * 180 / M_PI, 0.5);
  EXPECT_FALSE(d.trees[0].tilt_within_limit);

  // A tall but much wider slab: its main axis is horizontal, the cluster is skipped with a warning.
  Cloud slab;
  for (double x = -5; x <= 5; x += 0.05)
    for (double z = 0.5; z <= 3.0; z += 0.1) slab.add({x, 0, z}, 9);
  kavel_test::LogCapture log;
  const TreeData none = run(slab, TreeParams());
  const std::string text = log.text();
  EXPECT_TRUE(none.trees.empty());
  EXPECT_NE(text.find("warning|[Individualize] Invalid axis (near horizontal), tree skipped"), std::string::npos);
  EXPECT_NE(text.find("[Individualize] num valid trees: 0"), std::string::npos);
  // The height pass still runs (and logs its voxelisation) when no tree was accepted.
  std::size_t grids = 0;
  for (std::size_t at = text.find("[Voxelization] Grid size"); at != std::string::npos;
       at = text.find("[Voxelization] Grid size", at + 1))
    ++grids;
  EXPECT_EQ(grids, 2u) << text;
  EXPECT_NE(text.find("info|[Voxelization] Grid size: 0.3 x 0.3 x 0.3 m"), std::string::npos) << text;
  EXPECT_NE(text.find("info|[Individualize] Compute axes (by approximation): "), std::string::npos) << text;
  EXPECT_NE(text.find("info|[Individualize] Compute tree heights: "), std::string::npos) << text;
  for (std::size_t i = 0; i < slab.pts.size(); ++i) {
    EXPECT_EQ(none.tree_id[i], -1);
    EXPECT_EQ(none.distance_to_axis[i], 15.0);
  }
}

TEST(TreeIndividualizer, VoxelExactlyAtTheAxisThresholdBelongsToTheTree) {
  // Binary-exact geometry: a stem of four-point rings centred on the z axis, voxels of 0.25 whose
  // centres and axis samples fall on the same heights, and one far voxel centred at (3, 4): it
  // lies exactly 5 from the axis.
  Cloud c;
  for (int k = 0; k < 12; ++k) {
    const double z = 0.25 * k;
    c.add({0.125, 0.0, z}, 3);
    c.add({-0.125, 0.0, z}, 3);
    c.add({0.0, 0.125, z}, 3);
    c.add({0.0, -0.125, z}, 3);
  }
  c.add({3.0, 4.0, 1.0}, -1);
  TreeParams p;
  p.tree_resolution_xy = 0.25;
  p.tree_resolution_z = 0.25;
  p.tree_dist_axis_threshold = 5.0;
  TreeData d = run(c, p, 0.0, 1.0);
  ASSERT_EQ(d.trees.size(), 1u);
  ASSERT_EQ(d.trees[0].axis_direction, Eigen::Vector3d(0, 0, 1));
  EXPECT_EQ(d.distance_to_axis.back(), 5.0);
  EXPECT_EQ(d.tree_id.back(), 3);
  p.tree_dist_axis_threshold = std::nextafter(5.0, 0.0);
  d = run(c, p, 0.0, 1.0);
  EXPECT_EQ(d.tree_id.back(), -1);
  EXPECT_EQ(d.distance_to_axis.back(), p.tree_dist_axis_threshold);
}

TEST(TreeIndividualizer, AxisWithOneSampleKeepsZeroEndsButStillAssigns) {
  // Voxel layers 0.25 apart under a 1 m axis step: the clipped axis is 0.25 long, one sample.
  Cloud c;
  c.stem(0, 0, 0.0, 0.5, 6, 8);
  TreeParams p;
  p.tree_resolution_xy = 1.0;
  p.tree_resolution_z = 0.25;
  const TreeData d = run(c, p, 0.0, 0.1);
  ASSERT_EQ(d.trees.size(), 1u);
  EXPECT_EQ(d.trees[0].axis_bottom, Eigen::Vector3d::Zero());
  EXPECT_EQ(d.trees[0].axis_top, Eigen::Vector3d::Zero());
  for (std::size_t i = 0; i < c.pts.size(); ++i) EXPECT_EQ(d.tree_id[i], 8) << i;
}

TEST(TreeIndividualizer, NoQualifyingVoxelDoesNotBorrowVoxelZero) {
  Cloud c;
  c.add({-3, -3, -0.5}, -1);  // voxel 0 of the cloud: the lowest corner, far from the tree
  c.stem(0, 0, 0.3, 3.0, 40, 4);
  TreeParams p;
  p.tree_height_distance_from_axis = 0.0;  // no voxel centre lies on the axis itself
  const TreeData d = run(c, p);
  ASSERT_EQ(d.trees.size(), 1u);
  EXPECT_EQ(d.trees[0].highest_point, d.trees[0].centroid);
  EXPECT_NEAR(d.trees[0].height, d.trees[0].centroid.z() + 0.5, 1e-12);
}

TEST(TreeIndividualizer, MismatchedInputsAreRefused) {
  Cloud c;
  c.stem(0, 0, 0.3, 3.0, 10, 4);
  const PointMatrix m = c.matrix();
  const std::vector<double> z0(3, 0.0);
  StripeResult stripe{c.labels, 0.7, 3.5};
  tbb::task_arena arena(2);
  EXPECT_THROW(TreeIndividualizer(m, stripe, z0, TreeParams(), arena).individualize(), std::invalid_argument);
}
