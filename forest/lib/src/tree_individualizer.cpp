/*
 * Splits a stripe-labelled point cloud into trees with a straight axis, a tilt and a height, and
 * gives points a tree id and an axis distance. A principal axis is fitted to the points of each
 * large enough label, the axes are sampled into points over the height of the voxel grid, and
 * voxels take the tree of their nearest sample. Heights are read afterwards from voxels near each
 * axis, so ids and distances must be filled first. Results are held per voxel and copied to the
 * points at the end. Tree ids are stripe labels, not positions in the tree list.
 */
#include "kavel/tree_individualizer.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include <Eigen/Eigenvalues>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "kavel/connected_components.hpp"
#include "kavel/kdtree.hpp"
#include "kavel/log.hpp"
#include "kavel/voxelization.hpp"

namespace libkavel {
namespace {

// The single-precision 1e-5 the geometry helpers compare against.
constexpr double kParallelLimit = double(1e-5f);

struct GatheredPoint {
  double x, y, z, z0;
  // Coordinates are finite here (voxelisation refused the others); a height may be NaN and is
  // ordered after every number so that the ordering stays strict and weak.
  bool operator<(const GatheredPoint& o) const {
    if (x != o.x) return x < o.x;
    if (y != o.y) return y < o.y;
    if (z != o.z) return z < o.z;
    const bool nan_a = std::isnan(z0), nan_b = std::isnan(o.z0);
    // NaN sorts last: 1.0 against NaN gives true, NaN against 1.0 gives false, and two NaNs give
    // false both ways, which makes them equivalent.
    if (nan_a || nan_b) return !nan_a && nan_b;
    return z0 < o.z0;
  }
};

}  // namespace

// Puts the line into the plane equation n.x + d = 0 and solves for t. For a line almost parallel
// to the plane it returns false and leaves result untouched.
bool intersectLinePlane(const Eigen::Vector3d& point, const Eigen::Vector3d& direction,
                        const Eigen::Vector3d& n, double d, Eigen::Vector3d& result) {
  const double s = n.dot(direction);
  if (std::abs(s) < kParallelLimit) return false;
  const double t = -(n.dot(point) + d) / s;
  result = point + t * direction;
  return true;
}

// Cuts the line at the bottom and top heights of the box. The x and y limits play no part, so the
// ends may lie outside the box sideways. lower and upper are written only when the function
// returns true.
bool axisSegmentInBox(const Eigen::Vector3d& point, const Eigen::Vector3d& direction,
                      const Eigen::Vector3d& box_min, const Eigen::Vector3d& box_max,
                      Eigen::Vector3d& lower, Eigen::Vector3d& upper) {
  if (std::abs(direction.z()) < kParallelLimit) return false;
  // With point z 2, direction z 0.5 and box bottom 0, t is -4: the line is followed backwards to z
  // 0.
  const double t = (box_min.z() - point.z()) / direction.z();
  const Eigen::Vector3d low = point + t * direction;
  Eigen::Vector3d up;
  // The normal (0, 0, -1) with d equal to the box top reads -z + top = 0, the horizontal plane z =
  // top.
  if (!intersectLinePlane(point, direction, Eigen::Vector3d(0.0, 0.0, -1.0), box_max.z(), up)) return false;
  lower = low;
  upper = up;
  return true;
}

// Places points on the axis from the box bottom upwards, step apart if direction has unit length.
// A near-horizontal axis, an unusable step or a box without height gives zero rows, which callers
// must handle.
PointMatrix sampleAxis(const Eigen::Vector3d& point, const Eigen::Vector3d& direction,
                       const Eigen::Vector3d& box_min, const Eigen::Vector3d& box_max, double step) {
  Eigen::Vector3d lower, upper;
  if (!axisSegmentInBox(point, direction, box_min, box_max, lower, upper)) return PointMatrix(0, 3);
  // The negated comparison refuses a NaN step too.
  if (!(step > 0.0) || !std::isfinite(step)) return PointMatrix(0, 3);
  const double length = (upper - lower).norm();
  // A length of 1.0 with step 0.25 gives 4 samples, at 0, 0.25, 0.5 and 0.75. The upper end itself
  // is not sampled.
  const double count = std::ceil(length / step);
  if (!std::isfinite(count) || count <= 0.0) return PointMatrix(0, 3);
  const std::uint64_t k = std::uint64_t(count);
  // The walk starts at the lower end, so a downward direction is turned round; otherwise the
  // samples would leave through the floor of the box.
  const Eigen::Vector3d walk = direction.z() < 0.0 ? Eigen::Vector3d(-direction) : direction;
  PointMatrix samples(Eigen::Index(k), 3);
  for (std::uint64_t i = 0; i < k; ++i)
    samples.row(Eigen::Index(i)) = (lower + (double(i) * step) * walk).transpose();
  return samples;
}

TreeIndividualizer::TreeIndividualizer(const PointMatrix& points, const StripeResult& stripe,
                                       const std::vector<double>& z0, const TreeParams& params,
                                       Executor& executor)
    : points_(points), stripe_(stripe), z0_(z0), params_(params), executor_(executor) {}

// Points that fall in one voxel share its tree id and distance, because both are worked out on the
// voxels and looked up through index.
TreeData TreeIndividualizer::individualize() const {
  const std::size_t n = std::size_t(points_.rows());
  if (stripe_.labels.size() != n || z0_.size() != n) {
    throw std::invalid_argument("[Individualize] stripe labels (" + std::to_string(stripe_.labels.size()) +
                                ") and normalised heights (" + std::to_string(z0_.size()) +
                                ") must have one value per point (" + std::to_string(n) + ")");
  }
  auto [voxels, index] = voxelize(points_, params_.tree_resolution_xy, params_.tree_resolution_z, executor_, true);

  auto t0 = log::Clock::now();
  TreeData voxel_data = computeAxesApproximate(voxels);
  auto t1 = log::Clock::now();
  log::info("[Individualize] Compute axes (by approximation): {0:.2f} s", log::seconds(t0, t1));

  // Reads the ids and distances from the step above and writes into the tree list, so it has to
  // run before the list is moved out below.
  compute_heights(voxels, voxel_data);
  auto t2 = log::Clock::now();
  log::info("[Individualize] Compute tree heights: {0:.2f} s", log::seconds(t1, t2));

  TreeData out;
  out.trees = std::move(voxel_data.trees);
  out.tree_id.resize(n);
  out.distance_to_axis.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.tree_id[i] = voxel_data.tree_id[index[i]];
    out.distance_to_axis[i] = voxel_data.distance_to_axis[index[i]];
  }
  return out;
}

// Fits the axes on the original points but assigns trees to the voxels, so the returned id and
// distance arrays have one entry per voxel. Heights are left to compute_heights.
TreeData TreeIndividualizer::computeAxesApproximate(const PointMatrix& voxels) const {
  const std::size_t n = std::size_t(points_.rows());
  const std::size_t m = std::size_t(voxels.rows());
  const Labels& labels = stripe_.labels;

  // Points per stripe label; candidates in ascending label order (a fixed order, so the result
  // never depends on container iteration order).
  // Stripe labels are -1 or small non-negative row numbers of the peeler's voxels: counts and
  // slots in dense tables.
  std::int32_t max_label = -1;
  bool negative = false;
  for (std::size_t i = 0; i < n; ++i) {
    max_label = std::max(max_label, labels[i]);
    negative = negative || labels[i] < -1;
  }
  std::map<std::int32_t, std::uint32_t> sparse_counts;
  std::vector<std::uint32_t> counts;
  // The table is used only while its size stays in proportion to the cloud: 100 points allow up to
  // 1424 entries. With no labelled point max_label is -1, the sum wraps to 0 and the table stays
  // empty.
  if (negative || std::size_t(max_label) + 1 > 4 * n + 1024) {
    // Labels from elsewhere: counted in a map.
    for (std::size_t i = 0; i < n; ++i)
      if (labels[i] != -1) ++sparse_counts[labels[i]];
  } else {
    counts.assign(std::size_t(max_label + 1), 0);
    for (std::size_t i = 0; i < n; ++i)
      if (labels[i] != -1) ++counts[std::size_t(labels[i])];
    for (std::size_t l = 0; l < counts.size(); ++l)
      if (counts[l] != 0) sparse_counts.emplace(std::int32_t(l), counts[l]);
  }
  std::map<std::int32_t, std::size_t> candidate_slot;
  std::vector<std::int32_t> candidates;
  for (const auto& [label, count] : sparse_counts) {
    // A label with exactly the minimum number of points is dropped.
    if (count > params_.tree_minimum_points_stem) {
      candidate_slot.emplace(label, candidates.size());
      candidates.push_back(label);
    }
  }
  // Slot of each label for the gathering pass (dense when the labels are).
  constexpr std::size_t kNoSlot = ~std::size_t(0);
  std::vector<std::size_t> dense_slot;
  // If dense_slot stays empty, the gathering pass looks labels up in candidate_slot instead.
  if (!counts.empty()) {
    dense_slot.assign(counts.size(), kNoSlot);
    for (const auto& [label, slot] : candidate_slot) dense_slot[std::size_t(label)] = slot;
  }

  // Gather every candidate's points in one pass over the cloud.
  std::vector<std::vector<GatheredPoint>> gathered(candidates.size());
  for (std::size_t c = 0; c < candidates.size(); ++c) gathered[c].reserve(sparse_counts[candidates[c]]);
  for (std::size_t i = 0; i < n; ++i) {
    if (labels[i] == -1) continue;
    std::size_t slot = kNoSlot;
    if (!dense_slot.empty()) {
      slot = dense_slot[std::size_t(labels[i])];
    } else {
      auto it = candidate_slot.find(labels[i]);
      if (it != candidate_slot.end()) slot = it->second;
    }
    if (slot == kNoSlot) continue;
    gathered[slot].push_back({points_(Eigen::Index(i), 0), points_(Eigen::Index(i), 1),
                              points_(Eigen::Index(i), 2), z0_[i]});
  }

  TreeData data;
  data.trees.reserve(candidates.size());
  // Voxels start unassigned, at the threshold distance. The early return further down hands these
  // values back unchanged.
  data.tree_id.assign(m, -1);
  data.distance_to_axis.assign(m, params_.tree_dist_axis_threshold);

  Eigen::Vector3d box_min = Eigen::Vector3d::Zero(), box_max = Eigen::Vector3d::Zero();
  // minCoeff and maxCoeff need at least one row, so an empty grid keeps the zero box.
  if (m > 0) {
    box_min = voxels.colwise().minCoeff().transpose();
    box_max = voxels.colwise().maxCoeff().transpose();
  }
  // With stripe limits 1 and 3 and a range factor of 0.5, a cluster must span more than 1 in z.
  const double min_extent = (stripe_.upper_limit - stripe_.lower_limit) * params_.tree_height_range;

  // Each candidate's axis on its own (in parallel), then the trees kept in candidate order.
  enum class Outcome : std::uint8_t { Short, Horizontal, Kept };
  std::vector<Outcome> outcome(candidates.size(), Outcome::Short);
  std::vector<TreeDescriptor> fitted(candidates.size());
  // Runs in parallel for different c and writes only gathered[c], outcome[c] and fitted[c], so it
  // needs no lock. An early return leaves the outcome at Short. pts is never empty, because a
  // candidate label occurs at least once.
  auto fitCandidate = [&](std::size_t c) {
    auto& pts = gathered[c];
    // Sums in a canonical order: the same cluster gives the same bits whatever the point order.
    std::sort(pts.begin(), pts.end());
    const double count = double(pts.size());
    double zmin = pts.front().z, zmax = pts.front().z;
    double sx = 0, sy = 0, sz = 0, sz0 = 0;
    for (const auto& p : pts) {
      zmin = std::min(zmin, p.z);
      zmax = std::max(zmax, p.z);
      sx += p.x;
      sy += p.y;
      sz += p.z;
      sz0 += p.z0;
    }
    if (!(zmax - zmin > min_extent)) return;

    TreeDescriptor tree;
    tree.id = candidates[c];
    tree.centroid = Eigen::Vector3d(sx / count, sy / count, sz / count);
    // Mean z minus mean normalised height gives the ground level at the stem: means of 12 and 2
    // put it at 10.
    tree.ground_z = sz / count - sz0 / count;

    Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
    for (const auto& p : pts) {
      const Eigen::Vector3d d = Eigen::Vector3d(p.x, p.y, p.z) - tree.centroid;
      cov += d * d.transpose();
    }
    cov /= count;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(cov, Eigen::ComputeEigenvectors);
    // Eigen sorts eigenvalues in increasing order, so column 2 is the direction of greatest
    // spread, the long axis of the cluster.
    Eigen::Vector3d axis = solver.eigenvectors().col(2);
    // The sign of an eigenvector is arbitrary; turning it upwards keeps the tilt between 0 and 90
    // degrees.
    if (axis.z() < 0.0) axis = -axis;
    tree.axis_direction = axis;
    // Angle from the vertical in degrees: an axis of (0.6, 0, 0.8) gives about 36.9.
    tree.tilt = std::atan2(std::hypot(axis.x(), axis.y()), axis.z()) * 57.29577951308232;
    // A tree over this limit is only flagged and stays in the list.
    tree.tilt_within_limit = params_.tree_axis_max_vertical_deviation > tree.tilt;
    outcome[c] = tree.tilt > 88.0 ? Outcome::Horizontal : Outcome::Kept;
    fitted[c] = std::move(tree);
    // Swapping with an empty vector releases the memory at once; clear would keep the capacity.
    std::vector<GatheredPoint>().swap(pts);
  };
  executor_.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, candidates.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t c = r.begin(); c != r.end(); ++c) fitCandidate(c);
                      });
  });
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    if (outcome[c] == Outcome::Horizontal) {
      log::warn("[Individualize] Invalid axis (near horizontal), tree skipped");
    } else if (outcome[c] == Outcome::Kept) {
      data.trees.push_back(std::move(fitted[c]));
    }
  }

  std::vector<PointMatrix> samples(data.trees.size());
  std::size_t total = 0;
  for (std::size_t t = 0; t < data.trees.size(); ++t) {
    auto& tree = data.trees[t];
    samples[t] = sampleAxis(tree.centroid, tree.axis_direction, box_min, box_max, params_.tree_resolution_xy);
    // One sample does not make a segment, so the end points are set only from two upwards.
    // axis_top is the last sample and not the cut with the box top.
    if (samples[t].rows() >= 2) {
      tree.axis_bottom = samples[t].row(0).transpose();
      tree.axis_top = samples[t].row(samples[t].rows() - 1).transpose();
    }
    total += std::size_t(samples[t].rows());
  }
  log::info("[Individualize] num valid trees: {}", data.trees.size());
  if (total == 0 || m == 0) return data;

  PointMatrix all(Eigen::Index(total), 3);
  std::vector<std::int32_t> sample_tree(total);
  for (std::size_t t = 0, row = 0; t < data.trees.size(); ++t) {
    for (Eigen::Index i = 0; i < samples[t].rows(); ++i, ++row) {
      all.row(Eigen::Index(row)) = samples[t].row(i);
      // Holds the id and not t, so compute_heights has to map it back to a position in the list.
      sample_tree[row] = std::int32_t(data.trees[t].id);
    }
  }
  const PointKdTree tree(all);
  const double limit = params_.tree_dist_axis_threshold;
  executor_.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t v = r.begin(); v != r.end(); ++v) {
        std::uint32_t idx = 0;
        double d2 = 0.0;
        if (!tree.nearest(voxels.row(Eigen::Index(v)).data(), idx, d2)) continue;
        // The search gives a squared distance, hence the squared limit. It is measured to the
        // nearest sample, not to the line: a voxel 0.3 off the axis and midway between samples 0.8
        // apart gets sqrt(0.09 + 0.16) = 0.5.
        if (d2 > limit * limit) {
          data.tree_id[v] = -1;
          data.distance_to_axis[v] = limit;
        } else {
          data.tree_id[v] = sample_tree[idx];
          data.distance_to_axis[v] = std::sqrt(d2);
        }
      }
    });
  });
  return data;
}

// Takes each tree's height from its highest nearby voxel, preferring voxels in a component of at
// least 4 coarse cells, which keeps small isolated groups from setting it. The id and distance
// arrays in data must be indexed like voxels.
void TreeIndividualizer::compute_heights(const PointMatrix& voxels, TreeData& data) const {
  const std::size_t m = std::size_t(voxels.rows());
  if (m == 0) return;
  const double res = params_.tree_resolution_height;
  // coarse_index leads from a voxel to its coarse cell, and from there to its component.
  auto [coarse, coarse_index] = voxelize(voxels, res, res, executor_, true);
  const Labels components = connected_components(coarse, voxelAdjacencyRadius(res), 2, executor_);
  std::map<std::int32_t, std::uint32_t> sizes;
  for (std::int32_t c : components) ++sizes[c];
  std::set<std::int32_t> valid;
  for (const auto& [label, size] : sizes)
    if (label != -1 && size >= 4) valid.insert(label);

  // Tree ids may have gaps, so this map gives the position in data.trees for an id.
  std::map<std::int32_t, std::size_t> slot;
  for (std::size_t t = 0; t < data.trees.size(); ++t) slot.emplace(std::int32_t(data.trees[t].id), t);

  // One pass over the voxels for all trees: per tree the highest qualifying voxel (the lowest
  // index on equal z) and, as a fallback, the highest voxel near its axis in any component.
  const double near = params_.tree_height_distance_from_axis;
  std::vector<std::int64_t> best(data.trees.size(), -1), fallback(data.trees.size(), -1);
  for (std::size_t v = 0; v < m; ++v) {
    const std::int32_t id = data.tree_id[v];
    if (id == -1 || data.distance_to_axis[v] > near) continue;
    auto it = slot.find(id);
    if (it == slot.end()) continue;
    const std::size_t t = it->second;
    const double z = voxels(Eigen::Index(v), 2);
    // Updated before the component test, so the fallback also sees voxels that the next line
    // rejects.
    if (fallback[t] < 0 || z > voxels(Eigen::Index(fallback[t]), 2)) fallback[t] = std::int64_t(v);
    if (!valid.count(components[coarse_index[v]])) continue;
    if (best[t] < 0 || z > voxels(Eigen::Index(best[t]), 2)) best[t] = std::int64_t(v);
  }
  for (std::size_t t = 0; t < data.trees.size(); ++t) {
    auto& tree = data.trees[t];
    std::int64_t v = best[t] >= 0 ? best[t] : fallback[t];
    if (best[t] < 0) {
      log::warn("[Individualize] Tree {}: no voxel of a large component near its axis, height taken from {}",
                tree.id, v >= 0 ? "its highest voxel near the axis" : "its stem centroid");
    }
    // Without any voxel the centroid is used, and the height becomes centroid z minus ground_z,
    // the mean normalised height of the stem points.
    tree.highest_point = v >= 0 ? Eigen::Vector3d(voxels.row(Eigen::Index(v)).transpose()) : tree.centroid;
    tree.height = tree.highest_point.z() - tree.ground_z;
  }
}

}  // namespace libkavel
