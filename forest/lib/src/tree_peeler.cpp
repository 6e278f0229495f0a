/*
 * Finds candidate stems by repeatedly peeling a point cloud down to its vertical parts. A filter
 * predicate picks the starting points; each round then voxelises the points still labelled, scores
 * the voxels by how vertical their surroundings are, clusters those above the threshold and labels
 * the points of the large clusters. The labels of one round are the selection for the next, so the
 * set of points can only shrink. A round that leaves nothing throws instead of returning empty
 * labels.
 */
#include "kavel/tree_peeler.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/Eigenvalues>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "kavel/connected_components.hpp"
#include "kavel/kdtree.hpp"
#include "kavel/log.hpp"
#include "kavel/voxelization.hpp"

namespace libkavel {
namespace {

// Upper bound on the neighbours used for one score, which limits the time and memory spent in
// dense spots.
constexpr std::size_t kMaxNeighbourhood = 50000;

}  // namespace

// Takes the direction of least spread as the surface normal and returns 1 - |nz|. A vertical
// surface scores 1, flat ground 0 and a 45 degree slope about 0.29. nb needs at least one row
// because of the division by n.
double neighbourhoodVerticality(const PointMatrix& nb) {
  const Eigen::Index n = nb.rows();
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  for (Eigen::Index i = 0; i < n; ++i) centroid += nb.row(i).transpose();
  centroid /= double(n);
  Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::Vector3d d = nb.row(i).transpose() - centroid;
    cov += d * d.transpose();
  }
  cov /= double(n);
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(cov, Eigen::ComputeEigenvectors);
  // Row 2 is z and column 0 belongs to the smallest eigenvalue. The absolute value removes the
  // arbitrary sign of the eigenvector.
  return 1.0 - std::abs(solver.eigenvectors()(2, 0));
}

std::vector<double> compute_verticality_feature(const PointMatrix& points, double radius,
                                                Executor& executor) {
  const std::size_t n = std::size_t(points.rows());
  std::vector<double> result(n, 0.0);
  if (n == 0) return result;
  const double radius_sq = radius * radius;
  const RadiusIndex tree(points, radius_sq, executor);
  executor.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
      // Declared per range, so each task has its own buffers and reuses them from point to point.
      std::vector<std::pair<std::uint32_t, double>> found;
      PointMatrix nb;
      for (std::size_t a = r.begin(); a != r.end(); ++a) {
        tree.radiusSearch(points.row(Eigen::Index(a)).data(), found);
        // Fewer than three points do not define a plane, so the score stays 0.0.
        if (found.size() < 3) continue;
        const std::size_t k = std::min(found.size(), kMaxNeighbourhood);
        nb.resize(Eigen::Index(k), 3);
        for (std::size_t j = 0; j < k; ++j) nb.row(Eigen::Index(j)) = points.row(Eigen::Index(found[j].first));
        result[a] = neighbourhoodVerticality(nb);
      }
    });
  });
  return result;
}

// A null predicate is replaced by a default-constructed FilterPredicate, so peel can call it
// without a check.
TreePeeler::TreePeeler(const PointMatrix& points, const std::vector<double>& z0,
                       std::unique_ptr<FilterPredicate> predicate, const PeelingParams& params,
                       Executor& executor)
    : points_(points),
      z0_(z0),
      num_points_(std::size_t(points.rows())),
      params_(params),
      executor_(executor),
      predicate_(predicate ? std::move(predicate) : std::make_unique<FilterPredicate>()) {}

// With zero iterations the labels of the filter are returned as they are.
Labels TreePeeler::peel() {
  log::info("[TreePeeler] Starting peeling process...");
  total_time_ = 0.0;
  if (z0_.size() != num_points_) {
    throw std::invalid_argument("[TreePeeler] normalised heights (" + std::to_string(z0_.size()) +
                                ") do not match the points (" + std::to_string(num_points_) + ")");
  }
  Labels labels = (*predicate_)(points_, z0_);
  if (labels.size() != num_points_) {
    throw std::invalid_argument("[TreePeeler] the filter gave " + std::to_string(labels.size()) +
                                " labels for " + std::to_string(num_points_) + " points");
  }
  for (std::uint32_t it = 0; it < params_.num_iterations; ++it) labels = PeelingIteration(labels);
  log::info("[TreePeeler] Total time: {0:.2f} s", total_time_);
  return labels;
}

// Of the incoming labels only -1 or not -1 matters. The returned labels are rows of this round's
// vertical matrix, so numbers from different rounds cannot be compared.
Labels TreePeeler::PeelingIteration(const Labels& labels) {
  const auto t0 = log::Clock::now();
  log::info("[Peeling] Computing verticality...");

  std::size_t selected = 0;
  for (std::size_t i = 0; i < num_points_; ++i) selected += labels[i] != -1 ? 1 : 0;
  // An empty band (or nothing left of it) is a failure of this stage, not an empty grid.
  if (selected == 0) throw std::runtime_error("No points in the height band to peel.");
  PointMatrix sel(Eigen::Index(selected), 3);
  // Selected points keep their order, so row m of sel is labelled point number m; the loop that
  // fills out depends on this.
  for (std::size_t i = 0, m = 0; i < num_points_; ++i)
    if (labels[i] != -1) sel.row(Eigen::Index(m++)) = points_.row(Eigen::Index(i));

  auto [voxels, index] = voxelize(sel, params_.resolution_xy, params_.resolution_z, executor_, true);
  const std::vector<double> verticality =
      compute_verticality_feature(voxels, params_.verticality_radius, executor_);

  const std::size_t num_voxels = std::size_t(voxels.rows());
  // Row of each voxel in vertical, or -1: if voxels 1 and 3 of four pass, it holds -1, 0, -1, 1
  // and k is 2.
  std::vector<std::int64_t> vertical_row(num_voxels, -1);
  std::size_t k = 0;
  for (std::size_t v = 0; v < num_voxels; ++v)
    if (verticality[v] > params_.verticality_threshold) vertical_row[v] = std::int64_t(k++);
  if (k == 0) throw std::runtime_error("No vertical clusters found. Try to decrease threshold or voxel size.");
  PointMatrix vertical(Eigen::Index(k), 3);
  for (std::size_t v = 0; v < num_voxels; ++v)
    if (vertical_row[v] >= 0) vertical.row(Eigen::Index(vertical_row[v])) = voxels.row(Eigen::Index(v));
  log::info("[Peeling] Number of valid voxels (pass verticality test): {}", k);

  const auto t1 = log::Clock::now();
  log::info("[Peeling] Verticality done in {0:.2f} s", log::seconds(t0, t1));
  log::info("[Peeling] Clustering...");

  const Labels clusters =
      connected_components(vertical, voxelAdjacencyRadius(params_.resolution_xy), 2, executor_);
  // Cluster labels are row indices of `vertical` (the roots), or -1: sizes in a dense table.
  std::vector<std::uint32_t> counts(k, 0);
  bool any_cluster = false;
  for (std::int32_t c : clusters) {
    if (c == -1) continue;
    ++counts[std::size_t(c)];
    any_cluster = true;
  }
  if (!any_cluster) throw std::runtime_error("No valid clusters found.");

  const auto t2 = log::Clock::now();
  log::info("[Peeling] Clustering done in {0:.2f} s", log::seconds(t1, t2));
  log::info("[Peeling] Extracting 'candidate' stems...");

  std::vector<std::uint8_t> kept(k, 0);
  std::size_t num_kept = 0;
  for (std::size_t c = 0; c < k; ++c) {
    // Sizes count voxels, not points, and a cluster exactly at the threshold is dropped.
    if (counts[c] > std::uint32_t(params_.voxels_threshold)) {
      kept[c] = 1;
      ++num_kept;
    }
  }
  if (num_kept == 0) throw std::runtime_error("Clusters found, but all are too small to be considered stems.");

  Labels out(num_points_, -1);
  for (std::size_t i = 0, m = 0; i < num_points_; ++i) {
    if (labels[i] == -1) continue;
    // m must advance for every labelled point, even one dropped below, or index no longer lines up
    // with sel. Labels 3, -1, 5 use index[0] for point 0 and index[1] for point 2.
    const std::uint32_t v = index[m++];
    const std::int64_t row = vertical_row[v];
    if (row < 0) continue;
    const std::int32_t c = clusters[std::size_t(row)];
    if (c != -1 && kept[std::size_t(c)]) out[i] = c;
  }

  const auto t3 = log::Clock::now();
  const double iteration = log::seconds(t0, t3);
  log::info("[Peeling] {} clusters", num_kept);
  log::info("[Peeling] Full iteration took {0:.2f} s", iteration);
  total_time_ += iteration;
  return out;
}

}  // namespace libkavel
