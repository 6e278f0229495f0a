#pragma once
// Stem sections: circle fits of thin horizontal slices of every tree's stem points, graded by
// quality tests and an outlier vote along the stem.

#include <Eigen/Core>
#include <cstdint>
#include <utility>
#include <vector>

#include "kavel/params.hpp"
#include "kavel/tree_data.hpp"
#include "kavel/types.hpp"

namespace libkavel {

/// Points strictly inside the circle (squared distance below radius_sq).
std::uint32_t countInnerPoints(const PointMatrix2& points, const Eigen::Vector2d& centre,
                               double radius_sq);
/// Cluster number per point (0, 1, ... in order of first point); points at most `distance`
/// apart in xy are linked.
std::vector<std::int32_t> clusterSectionPoints(const PointMatrix2& points, double distance);
/// Points of the largest cluster, in point order (on equal sizes the lower cluster number).
PointMatrix2 largestCluster(const PointMatrix2& points, const std::vector<std::int32_t>& labels);
/// First and third quartile (0, 0 for no value).
std::pair<double, double> quartiles(std::vector<double> values);
/// One flag per value: outside [Q1 - f * IQR, Q3 + f * IQR].
std::vector<bool> iqrOutliers(const std::vector<double>& values, double factor);

class SectionExtractor {
 public:
  SectionExtractor(const PointMatrix& points, const Labels& stem_labels,
                   const std::vector<double>& z0, const StemParams& params, Executor& executor);

  /// Replaces every tree's sections.
  void extract(TreeData& trees) const;

  std::size_t numSections() const { return num_sections_; }

  /// One circle fit of a slice and its grading.
  void fitSection(const PointMatrix2& points, SectionDescriptor& section) const;
  /// Occupied angular sectors of the ring around the section's circle.
  std::uint32_t sectorOccupancy(const PointMatrix2& points, const SectionDescriptor& section) const;
  /// Outlier vote over the valid sections of one tree.
  void computeOutlierProbabilities(std::vector<SectionDescriptor>& sections, double global_weight,
                                   double section_weight) const;

 private:
  void fitSlice(const PointMatrix2& slice, SectionDescriptor& section) const;

  const PointMatrix& points_;
  const Labels& stem_labels_;
  const std::vector<double>& z0_;
  std::size_t num_points_;
  StemParams params_;
  std::uint32_t min_points_;  ///< stem_section_min_points, at least 3
  std::size_t num_sections_;
  Executor& executor_;
};

}  // namespace libkavel
