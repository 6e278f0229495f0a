#pragma once
// Verticality feature and stem peeling.

#include <memory>
#include <vector>

#include "kavel/params.hpp"
#include "kavel/processor.hpp"
#include "kavel/types.hpp"

namespace libkavel {

/// Verticality of a neighbourhood (n x 3, n >= 3): 1 - |z of the normal|, the normal being the
/// eigenvector of the smallest eigenvalue of the covariance (divisor n).
double neighbourhoodVerticality(const PointMatrix& neighbours);

/// Verticality of every point from its neighbours at squared distance strictly below radius^2
/// (itself included, at most the 50,000 nearest); 0 when fewer than 3 neighbours.
std::vector<double> compute_verticality_feature(const PointMatrix& points, double radius,
                                                Executor& executor);

/// Peels stem points from a height band: band selection by the predicate, then per iteration
/// voxelisation, vertical voxels, clustering and the removal of small clusters.
class TreePeeler {
 public:
  /// points and z0 are referenced and must outlive the peeler; a null predicate selects all.
  TreePeeler(const PointMatrix& points, const std::vector<double>& z0,
             std::unique_ptr<FilterPredicate> predicate, const PeelingParams& params,
             Executor& executor);

  /// Labels after the configured iterations (-1 = not a stem point). Throws std::runtime_error
  /// when an iteration has no point, no vertical voxel or no large enough cluster.
  Labels peel();

  /// Total time of the last peel() in seconds.
  double totalTime() const { return total_time_; }

 private:
  Labels PeelingIteration(const Labels& labels);

  const PointMatrix& points_;
  const std::vector<double>& z0_;
  std::size_t num_points_;
  PeelingParams params_;
  Executor& executor_;
  std::unique_ptr<FilterPredicate> predicate_;
  double total_time_ = 0.0;
};

}  // namespace libkavel
