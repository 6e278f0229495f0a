#pragma once
// Seeded synthetic terrestrial scan of a small forest plot, with the truth of every tree.
//
// Sloped, slightly wavy ground with noise; upright and a few leaning tapered stems sampled at
// about 1 cm (2 cm above 6 m), each seen over a limited arc as from a few scan positions, with
// bark noise; branches (some inside the stem-search stripe), sparse crowns above it, shrubs and
// scattered noise points. The default sizes respect the library's default thresholds: stems of
// 15-45 cm diameter, 4 m apart, at least 80 points per 5 cm slice and well over 1000 stripe
// voxels per stem.

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "kavel/types.hpp"

namespace kavel_test {

/// Truth labels of the generated points.
enum SceneLabel : int {
  kGround = -1,
  kShrub = -2,
  kNoise = -3,
  kBranch = -4,
  kCrown = -5,
  // stem points carry their tree's index (0, 1, ...)
};

struct SceneTreeTruth {
  Eigen::Vector3d base;        ///< axis point on the ground (z = ground height there)
  Eigen::Vector3d direction;   ///< unit axis direction, z > 0
  double lean_deg = 0.0;       ///< 0 for an upright stem
  double dbh = 0.0;            ///< diameter at breast height (m)
  double height = 0.0;         ///< top of the tree above the ground at its base (m)
  double ground_z = 0.0;       ///< ground height at the base
  bool upright() const { return lean_deg == 0.0; }
  /// Axis point at breast height (1.3 m above the ground at the base).
  Eigen::Vector3d positionAtBreastHeight(double breast_height = 1.3) const;
};

struct SceneOptions {
  std::uint64_t seed = 7;
  double plot_half_size = 10.0;   ///< plot is [-h, h] x [-h, h]
  int num_upright = 8;
  int num_leaning = 2;
  double lean_min_deg = 8.0;
  double lean_max_deg = 14.0;
  int num_shrubs = 6;
  int num_noise_points = 300;
  double stem_spacing = 0.01;      ///< point spacing on the stems below 6 m
  double upper_stem_spacing = 0.02;
  double ground_spacing = 0.05;
  double bark_noise = 0.002;       ///< radial noise (standard deviation, m)
  double ground_noise = 0.01;
  double visible_arc_deg = 300.0;  ///< each stem is seen over this arc
  double min_height = 12.0;
  double max_height = 17.0;
  bool branches = true;
  bool crowns = true;

  /// A smaller plot for slow (sanitizer) builds: fewer trees, still every kind of object.
  static SceneOptions small();
};

struct Scene {
  libkavel::PointMatrix points;
  std::vector<double> z0;         ///< true normalised height of every point
  std::vector<int> truth;         ///< SceneLabel or tree index per point
  std::vector<SceneTreeTruth> trees;
  std::vector<std::size_t> source_index;  ///< row of each point in the generated scene
  SceneOptions options;

  static double groundHeight(double x, double y);
};

Scene generateScene(const SceneOptions& options = SceneOptions());

/// The same scene with its points in a seeded random order.
Scene shuffledScene(const Scene& scene, std::uint64_t seed);

}  // namespace kavel_test
