#pragma once
// Parameters of one forest-inventory run and the sub-records that the stages receive.
//
// The stages never read "the fields after a field": each gets its own record by value,
// built by the accessors of Params below.

#include <cstdint>

namespace libkavel {

/// Height normalisation (terrain model) settings.
struct HeightNormalizationParams {
  double cloth_resolution = 0.45;
  bool denoise_point_cloud = false;
  double denoise_resolution = 0.15;
  std::uint32_t denoise_minimum_points = 2;
  double dtm_smooth_laplacian_lambda = 0.125;
  bool dtm_smooth_laplacian = true;
};

/// One stem-peeling configuration (stripe pass or stem pass).
struct PeelingParams {
  double lower_limit = 0.7;           ///< lower end of the normalised-height band (m)
  double upper_limit = 3.5;           ///< upper end of the band (m)
  double verticality_radius = 0.1;    ///< neighbourhood radius of the verticality feature (m)
  double verticality_threshold = 0.7; ///< a voxel is vertical above this value
  std::int32_t voxels_threshold = 1000;  ///< clusters need more voxels than this (compared unsigned)
  double resolution_xy = 0.02;        ///< horizontal voxel size (m)
  double resolution_z = 0.02;         ///< vertical voxel size (m)
  std::uint32_t num_iterations = 2;   ///< number of peeling iterations
};

/// Tree individualisation settings.
struct TreeParams {
  double tree_resolution_xy = 0.035;
  double tree_resolution_z = 0.035;
  double tree_height_range = 0.7;
  double tree_dist_axis_threshold = 15.0;
  std::uint32_t tree_minimum_points_stem = 20;
  double tree_axis_max_vertical_deviation = 25.0;
  double tree_height_distance_from_axis = 1.5;
  double tree_resolution_height = 0.3;
};

/// Stem section and localisation settings.
struct StemParams {
  double stem_search_diameter = 2.0;
  double stem_minimum_height = 0.3;
  double stem_maximum_height = 25.0;
  double verticality_radius_stem = 0.1;
  double verticality_threshold_stem = 0.7;
  double stem_section_thickness = 0.05;
  double stem_section_circle_width = 0.02;
  double stem_section_interval = 0.2;
  double stem_section_clustering_distance = 0.02;
  double stem_section_minimum_diameter = 0.09;
  double stem_section_maximum_diameter = 1.0;
  std::int32_t stem_section_inner_point_threshold = 5;
  std::int32_t stem_section_min_points = 80;
  double stem_section_diameter_proportion = 0.5;
  std::int32_t stem_section_sector_count = 16;
  std::int32_t stem_section_min_occupied_sectors = 9;
  double stem_section_outlier_threshold = 0.3;
  double breast_height = 1.3;
};

/// Drawing settings (read by the host's drawer).
struct DrawParams {
  std::int32_t circa = 200;     ///< points used to draw a circle
  double p_interval = 0.01;     ///< spacing of the points used to draw an axis (m)
};

/// The parameter record of one run; the default constructor sets the defaults.
struct Params {
  bool compute_height_normalization = true;
  double cloth_resolution = 0.45;
  bool denoise_point_cloud = false;
  double denoise_resolution = 0.15;
  std::uint32_t denoise_minimum_points = 2;
  double dtm_smooth_laplacian_lambda = 0.125;
  bool dtm_smooth_laplacian = true;
  double stripe_lower_limit = 0.7;
  double stripe_upper_limit = 3.5;
  double verticality_radius_stripe = 0.1;
  double verticality_threshold_stripe = 0.7;
  std::int32_t stripe_peeling_voxels_threshold = 1000;
  double stripe_peeling_resolution_xy = 0.02;
  double stripe_peeling_resolution_z = 0.02;
  std::int32_t stripe_peeling_num_iterations = 2;
  double tree_resolution_xy = 0.035;
  double tree_resolution_z = 0.035;
  double tree_height_range = 0.7;
  double tree_dist_axis_threshold = 15.0;
  std::uint32_t tree_minimum_points_stem = 20;
  double tree_axis_max_vertical_deviation = 25.0;
  double tree_height_distance_from_axis = 1.5;
  double tree_resolution_height = 0.3;
  double stem_search_diameter = 2.0;
  double stem_minimum_height = 0.3;
  double stem_maximum_height = 25.0;
  double verticality_radius_stem = 0.1;
  double verticality_threshold_stem = 0.7;
  double stem_section_thickness = 0.05;
  double stem_section_circle_width = 0.02;
  double stem_section_interval = 0.2;
  double stem_section_clustering_distance = 0.02;
  double stem_section_minimum_diameter = 0.09;
  double stem_section_maximum_diameter = 1.0;
  std::int32_t stem_section_inner_point_threshold = 5;
  std::int32_t stem_section_min_points = 80;
  double stem_section_diameter_proportion = 0.5;
  std::int32_t stem_section_sector_count = 16;
  std::int32_t stem_section_min_occupied_sectors = 9;
  double stem_section_outlier_threshold = 0.3;
  double breast_height = 1.3;
  std::int32_t circa = 200;
  double p_interval = 0.01;

  /// `cloth_resolution` .. `dtm_smooth_laplacian`.
  HeightNormalizationParams heightNormalizationParams() const;
  /// The stripe pass: `stripe_lower_limit` .. `stripe_peeling_num_iterations`.
  PeelingParams stripePeelingParams() const;
  /// The stem pass: the stripe pass with the band [`stem_minimum_height`,
  /// `stem_maximum_height` + `stem_section_thickness`] and the stem verticality settings.
  PeelingParams stemPeelingParams() const;
  /// `tree_resolution_xy` .. `tree_resolution_height`.
  TreeParams treeParams() const;
  /// `stem_search_diameter` .. `breast_height`.
  StemParams stemParams() const;
  /// `circa` and `p_interval`.
  DrawParams drawParams() const;
};

}  // namespace libkavel
