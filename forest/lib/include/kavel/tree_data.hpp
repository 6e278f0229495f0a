#pragma once
// Result records: trees, their stem sections and the per-point tree assignment.

#include <Eigen/Core>
#include <cstdint>
#include <vector>

namespace libkavel {

/// Grades of a stem section. Values 0..5 mean a circle was fitted (centre and radius stored);
/// negative values mean the section has no usable fit.
enum SectionStatus : std::int8_t {
  SectionNotComputed = -2,
  SectionTooFewPoints = -1,  ///< too few points, or no usable circle through them
  SectionValid = 0,
  SectionOutlier = 1,
  SectionTooSmall = 2,
  SectionTooLarge = 3,
  SectionTooManyInnerPoints = 4,
  SectionTooFewSectors = 5,
};

struct SectionDescriptor {
  double x = 0.0;       ///< centre of the fitted circle
  double y = 0.0;
  double radius = 0.0;
  double height = 0.0;  ///< normalised height of the slice's lower bound
  std::int8_t status = SectionNotComputed;
  double sector_coverage = 0.0;      ///< occupied sectors / sector count
  double outlier_probability = 0.0;  ///< 0 .. 1
  std::uint32_t inner_points = 0;    ///< points strictly inside the inner circle

  bool fitted() const { return status >= 0; }
  bool valid() const { return status == SectionValid; }
};

struct TreeDescriptor {
  std::int64_t id = 0;  ///< stripe label of the tree's stem cluster (not its position)
  Eigen::Vector3d axis_direction = Eigen::Vector3d::Zero();  ///< unit vector, z >= 0
  Eigen::Vector3d axis_bottom = Eigen::Vector3d::Zero();
  Eigen::Vector3d axis_top = Eigen::Vector3d::Zero();
  double tilt = 0.0;  ///< degrees from the vertical
  bool tilt_within_limit = false;
  double ground_z = 0.0;
  Eigen::Vector3d highest_point = Eigen::Vector3d::Zero();
  double height = 0.0;  ///< highest_point z - ground_z
  double dbh = 0.0;     ///< diameter at breast height; 0 when located from the axis
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  Eigen::Vector3d location = Eigen::Vector3d::Zero();
  std::vector<SectionDescriptor> sections;
};

struct TreeData {
  std::vector<TreeDescriptor> trees;      ///< in ascending order of id
  std::vector<double> distance_to_axis;  ///< per point
  std::vector<std::int32_t> tree_id;     ///< per point, -1 when no axis is near enough
};

}  // namespace libkavel
