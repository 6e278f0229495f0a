/*
 * Splits the flat set of user parameters into the smaller groups that the pipeline stages take.
 * Most fields are copied unchanged; the peeling groups also rename, clamp or derive values. The
 * stem peeling group is built on the stripe one, so a change to the stripe settings can reach both
 * passes. A setting that is not copied here leaves its group's default in force.
 */
#include "kavel/params.hpp"

#include <algorithm>

namespace libkavel {

HeightNormalizationParams Params::heightNormalizationParams() const {
  HeightNormalizationParams p;
  p.cloth_resolution = cloth_resolution;
  p.denoise_point_cloud = denoise_point_cloud;
  p.denoise_resolution = denoise_resolution;
  p.denoise_minimum_points = denoise_minimum_points;
  p.dtm_smooth_laplacian_lambda = dtm_smooth_laplacian_lambda;
  p.dtm_smooth_laplacian = dtm_smooth_laplacian;
  return p;
}

PeelingParams Params::stripePeelingParams() const {
  PeelingParams p;
  p.lower_limit = stripe_lower_limit;
  p.upper_limit = stripe_upper_limit;
  p.verticality_radius = verticality_radius_stripe;
  p.verticality_threshold = verticality_threshold_stripe;
  p.voxels_threshold = stripe_peeling_voxels_threshold;
  p.resolution_xy = stripe_peeling_resolution_xy;
  p.resolution_z = stripe_peeling_resolution_z;
  // A negative count from the dialog means "no iteration", not four billion of them.
  p.num_iterations = static_cast<std::uint32_t>(std::max(stripe_peeling_num_iterations, 0));
  return p;
}

PeelingParams Params::stemPeelingParams() const {
  // Voxel threshold, resolutions and iteration count are shared with the stripe pass; only the
  // height band and the verticality settings are replaced below.
  PeelingParams p = stripePeelingParams();
  p.lower_limit = stem_minimum_height;
  // A section slice reaches one thickness above its own starting height, so the band is extended
  // by that much to keep the points of the upper slices. A maximum of 3.5 with a thickness of 0.05
  // gives a limit of 3.55.
  p.upper_limit = stem_maximum_height + stem_section_thickness;
  p.verticality_radius = verticality_radius_stem;
  p.verticality_threshold = verticality_threshold_stem;
  return p;
}

TreeParams Params::treeParams() const {
  TreeParams p;
  p.tree_resolution_xy = tree_resolution_xy;
  p.tree_resolution_z = tree_resolution_z;
  p.tree_height_range = tree_height_range;
  p.tree_dist_axis_threshold = tree_dist_axis_threshold;
  p.tree_minimum_points_stem = tree_minimum_points_stem;
  p.tree_axis_max_vertical_deviation = tree_axis_max_vertical_deviation;
  p.tree_height_distance_from_axis = tree_height_distance_from_axis;
  p.tree_resolution_height = tree_resolution_height;
  return p;
}

StemParams Params::stemParams() const {
  StemParams p;
  // Passed on as a full diameter; KavelProcessor::run() halves the Params value itself for the
  // stem filter.
  p.stem_search_diameter = stem_search_diameter;
  p.stem_minimum_height = stem_minimum_height;
  p.stem_maximum_height = stem_maximum_height;
  p.verticality_radius_stem = verticality_radius_stem;
  p.verticality_threshold_stem = verticality_threshold_stem;
  p.stem_section_thickness = stem_section_thickness;
  p.stem_section_circle_width = stem_section_circle_width;
  p.stem_section_interval = stem_section_interval;
  p.stem_section_clustering_distance = stem_section_clustering_distance;
  p.stem_section_minimum_diameter = stem_section_minimum_diameter;
  p.stem_section_maximum_diameter = stem_section_maximum_diameter;
  p.stem_section_inner_point_threshold = stem_section_inner_point_threshold;
  p.stem_section_min_points = stem_section_min_points;
  p.stem_section_diameter_proportion = stem_section_diameter_proportion;
  p.stem_section_sector_count = stem_section_sector_count;
  p.stem_section_min_occupied_sectors = stem_section_min_occupied_sectors;
  p.stem_section_outlier_threshold = stem_section_outlier_threshold;
  p.breast_height = breast_height;
  return p;
}

DrawParams Params::drawParams() const {
  DrawParams p;
  p.circa = circa;
  p.p_interval = p_interval;
  return p;
}

}  // namespace libkavel
