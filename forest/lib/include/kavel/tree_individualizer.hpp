#pragma once
// Tree individualisation: stem clusters become trees with an axis, and every point is given
// to the tree whose axis passes nearest.

#include <Eigen/Core>
#include <vector>

#include "kavel/params.hpp"
#include "kavel/processor.hpp"
#include "kavel/tree_data.hpp"
#include "kavel/types.hpp"

namespace libkavel {

/// Intersection of the line point + t * direction with the plane n.x + d = 0; false when the
/// line is (nearly) parallel to the plane.
bool intersectLinePlane(const Eigen::Vector3d& point, const Eigen::Vector3d& direction,
                        const Eigen::Vector3d& plane_normal, double plane_offset,
                        Eigen::Vector3d& result);

/// Clips the line to the horizontal planes z = box_min.z and z = box_max.z.
bool axisSegmentInBox(const Eigen::Vector3d& point, const Eigen::Vector3d& direction,
                      const Eigen::Vector3d& box_min, const Eigen::Vector3d& box_max,
                      Eigen::Vector3d& lower, Eigen::Vector3d& upper);

/// Samples of the clipped axis, step apart from its lower end (empty when clipping fails).
PointMatrix sampleAxis(const Eigen::Vector3d& point, const Eigen::Vector3d& direction,
                       const Eigen::Vector3d& box_min, const Eigen::Vector3d& box_max,
                       double step);

class TreeIndividualizer {
 public:
  /// All references must outlive the object.
  TreeIndividualizer(const PointMatrix& points, const StripeResult& stripe,
                     const std::vector<double>& z0, const TreeParams& params,
                     Executor& executor);

  /// Trees (ascending id) with axes, tilts, ground heights and heights, and the per-point tree
  /// id and distance to the nearest axis.
  TreeData individualize() const;

 private:
  TreeData computeAxesApproximate(const PointMatrix& voxels) const;
  void compute_heights(const PointMatrix& voxels, TreeData& voxel_data) const;

  const PointMatrix& points_;
  const StripeResult& stripe_;
  const std::vector<double>& z0_;
  TreeParams params_;
  Executor& executor_;
};

}  // namespace libkavel
