// Parameter defaults, the sub-records built from them, the point filters and the processing
// object's lifecycle.
#include <gtest/gtest.h>

#include <filesystem>

#include "kavel/params.hpp"
#include "kavel/processor.hpp"

using namespace libkavel;

// The comparisons are exact: a default changed in even its last digit fails here, and so does one
// reached by arithmetic that rounds differently.
TEST(Params, DefaultsMatchTheTable) {
  const Params p;
  EXPECT_TRUE(p.compute_height_normalization);
  EXPECT_EQ(p.cloth_resolution, 0.45);
  EXPECT_FALSE(p.denoise_point_cloud);
  EXPECT_EQ(p.denoise_resolution, 0.15);
  EXPECT_EQ(p.denoise_minimum_points, 2u);
  EXPECT_EQ(p.dtm_smooth_laplacian_lambda, 0.125);
  EXPECT_TRUE(p.dtm_smooth_laplacian);
  EXPECT_EQ(p.stripe_lower_limit, 0.7);
  EXPECT_EQ(p.stripe_upper_limit, 3.5);
  EXPECT_EQ(p.verticality_radius_stripe, 0.1);
  EXPECT_EQ(p.verticality_threshold_stripe, 0.7);
  EXPECT_EQ(p.stripe_peeling_voxels_threshold, 1000);
  EXPECT_EQ(p.stripe_peeling_resolution_xy, 0.02);
  EXPECT_EQ(p.stripe_peeling_resolution_z, 0.02);
  EXPECT_EQ(p.stripe_peeling_num_iterations, 2);
  EXPECT_EQ(p.tree_resolution_xy, 0.035);
  EXPECT_EQ(p.tree_resolution_z, 0.035);
  EXPECT_EQ(p.tree_height_range, 0.7);
  EXPECT_EQ(p.tree_dist_axis_threshold, 15.0);
  EXPECT_EQ(p.tree_minimum_points_stem, 20u);
  EXPECT_EQ(p.tree_axis_max_vertical_deviation, 25.0);
  EXPECT_EQ(p.tree_height_distance_from_axis, 1.5);
  EXPECT_EQ(p.tree_resolution_height, 0.3);
  EXPECT_EQ(p.stem_search_diameter, 2.0);
  EXPECT_EQ(p.stem_minimum_height, 0.3);
  EXPECT_EQ(p.stem_maximum_height, 25.0);
  EXPECT_EQ(p.verticality_radius_stem, 0.1);
  EXPECT_EQ(p.verticality_threshold_stem, 0.7);
  EXPECT_EQ(p.stem_section_thickness, 0.05);
  EXPECT_EQ(p.stem_section_circle_width, 0.02);
  EXPECT_EQ(p.stem_section_interval, 0.2);
  EXPECT_EQ(p.stem_section_clustering_distance, 0.02);
  EXPECT_EQ(p.stem_section_minimum_diameter, 0.09);
  EXPECT_EQ(p.stem_section_maximum_diameter, 1.0);
  EXPECT_EQ(p.stem_section_inner_point_threshold, 5);
  EXPECT_EQ(p.stem_section_min_points, 80);
  EXPECT_EQ(p.stem_section_diameter_proportion, 0.5);
  EXPECT_EQ(p.stem_section_sector_count, 16);
  EXPECT_EQ(p.stem_section_min_occupied_sectors, 9);
  EXPECT_EQ(p.stem_section_outlier_threshold, 0.3);
  EXPECT_EQ(p.breast_height, 1.3);
  EXPECT_EQ(p.circa, 200);
  EXPECT_EQ(p.p_interval, 0.01);
}

TEST(Params, SubRecordsCarryTheirFields) {
  Params p;
  // Values other than the defaults, so a sub-record that fell back on a default would fail the
  // checks below. Fields left alone, such as stripe_upper_limit, must arrive with their defaults,
  // here 3.5.
  p.cloth_resolution = 0.6;
  p.dtm_smooth_laplacian = false;
  p.stripe_lower_limit = 1.0;
  p.stripe_peeling_num_iterations = 3;
  p.stem_minimum_height = 0.5;
  p.stem_maximum_height = 10.0;
  p.stem_section_thickness = 0.1;
  p.verticality_radius_stem = 0.2;
  p.verticality_threshold_stem = 0.6;
  p.tree_resolution_height = 0.4;
  p.breast_height = 1.4;
  p.circa = 50;

  EXPECT_EQ(p.heightNormalizationParams().cloth_resolution, 0.6);
  EXPECT_FALSE(p.heightNormalizationParams().dtm_smooth_laplacian);

  const PeelingParams stripe = p.stripePeelingParams();
  EXPECT_EQ(stripe.lower_limit, 1.0);
  EXPECT_EQ(stripe.upper_limit, 3.5);
  EXPECT_EQ(stripe.num_iterations, 3u);

  const PeelingParams stem = p.stemPeelingParams();
  EXPECT_EQ(stem.lower_limit, 0.5);
  // The upper limit lies 0.1 above the stem_maximum_height of 10.0, as much as the section
  // thickness set above, while the lower limit equals stem_minimum_height unchanged.
  EXPECT_EQ(stem.upper_limit, 10.1);
  EXPECT_EQ(stem.verticality_radius, 0.2);
  EXPECT_EQ(stem.verticality_threshold, 0.6);
  // The stem pass keeps the stripe's voxel settings and iteration count.
  EXPECT_EQ(stem.voxels_threshold, 1000);
  EXPECT_EQ(stem.resolution_xy, 0.02);
  EXPECT_EQ(stem.num_iterations, 3u);

  EXPECT_EQ(p.treeParams().tree_resolution_height, 0.4);
  EXPECT_EQ(p.stemParams().breast_height, 1.4);
  EXPECT_EQ(p.stemParams().stem_section_thickness, 0.1);
  EXPECT_EQ(p.drawParams().circa, 50);

  // A negative iteration count comes out as 0; converted directly, -1 would wrap to a huge
  // unsigned number.
  p.stripe_peeling_num_iterations = -1;
  EXPECT_EQ(p.stripePeelingParams().num_iterations, 0u);
}

TEST(FilterPredicates, BoundsAreStrict) {
  // The points share one position, so a difference in the labels comes from z0 or the distances.
  // Label 0 keeps a point, -1 drops it.
  const PointMatrix pts = PointMatrix::Zero(5, 3);
  const std::vector<double> z0 = {0.7, 0.71, 3.49, 3.5, -1.0};
  EXPECT_EQ(FilterPredicate()(pts, z0), (Labels{0, 0, 0, 0, 0}));
  // 0.7 and 3.5 lie on the limits and are dropped; 0.71 and 3.49, just inside, are kept.
  EXPECT_EQ(StripeFilterPredicate(0.7, 3.5)(pts, z0), (Labels{-1, 0, 0, -1, -1}));

  const std::vector<double> dist = {0.5, 1.0, 0.999, 0.0, 0.0};
  // The arguments are the distance limit, then the two height limits. Point 1 is dropped because
  // its distance 1.0 is not below 1.0, point 2 stays at 0.999, and point 4 fails on its height of
  // -1.0 despite a distance of 0.
  EXPECT_EQ(StemFilterPredicate(1.0, 0.5, 5.0, dist)(pts, z0), (Labels{0, -1, 0, 0, -1}));
  // Fewer distances than points: the points past the end are dropped, never read out of range.
  const std::vector<double> short_dist = {0.0};
  EXPECT_EQ(StemFilterPredicate(1.0, 0.5, 5.0, short_dist)(pts, z0), (Labels{0, -1, -1, -1, -1}));
}

namespace {
// Counts destructions through an outside pointer, since the drawer itself is gone when the test
// reads the count.
struct CountingDrawer : KVLDrawer {
  explicit CountingDrawer(int* deleted) : deleted_(deleted) {}
  ~CountingDrawer() override { ++*deleted_; }
  void draw(const KavelProcessor&, const DrawParams&) override {}
  int* deleted_;
};
}  // namespace

TEST(KavelProcessor, StartsEmptyAndOwnsItsDrawer) {
  int deleted = 0;
  {
    PointMatrix pts = PointMatrix::Random(10, 3);
    // The address is read before the move, because pts no longer owns the buffer afterwards.
    const double* data = pts.data();
    auto* proc = new KavelProcessor(std::move(pts));
    EXPECT_EQ(proc->points.data(), data);  // moved in, not copied
    EXPECT_EQ(proc->output_path, std::filesystem::current_path() / "Kavel");
    EXPECT_FALSE(proc->export_flag);
    EXPECT_TRUE(proc->z0.empty());
    EXPECT_EQ(proc->cloud_summary.num_points, 0);
    EXPECT_EQ(proc->cloud_summary.area, 0);
    EXPECT_EQ(proc->cloud_summary.scale, 1.0);
    EXPECT_TRUE(proc->dtm.empty());
    EXPECT_TRUE(proc->trees.trees.empty());
    EXPECT_TRUE(proc->stripe.labels.empty());
    proc->setZ0(std::vector<double>(10, 1.0));
    EXPECT_EQ(proc->z0.size(), 10u);
    proc->drawer = std::make_unique<CountingDrawer>(&deleted);
    // Deleted by hand inside the block, so the count read after it shows that destroying the
    // processor also destroys the drawer, and does so once.
    delete proc;
  }
  EXPECT_EQ(deleted, 1);
  // Without a drawer nothing else is deleted.
  delete new KavelProcessor(PointMatrix(0, 3));
  EXPECT_EQ(deleted, 1);
}

TEST(SectionDescriptor, StartsNotComputed) {
  SectionDescriptor s;
  // A new section starts at -2, which differs from the -1 used for failed sections in the
  // localization tests, and fitted() must reject it.
  EXPECT_EQ(s.status, -2);
  EXPECT_FALSE(s.fitted());
  TreeDescriptor t;
  EXPECT_EQ(t.id, 0);
  EXPECT_TRUE(t.sections.empty());
  EXPECT_EQ(t.location, Eigen::Vector3d::Zero());
}
