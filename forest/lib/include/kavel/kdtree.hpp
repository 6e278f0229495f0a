#pragma once
// k-d trees over row-major point matrices (nanoflann, leaf size 10).

#include <nanoflann.hpp>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kavel/types.hpp"

namespace libkavel {

/// nanoflann data-set adaptor over the rows of a row-major N x Dim matrix (not copied).
template <int Dim>
struct RowMajorAdaptor {
  const double* data = nullptr;
  std::size_t rows = 0;

  std::size_t kdtree_get_point_count() const { return rows; }
  double kdtree_get_pt(std::size_t idx, std::size_t dim) const { return data[Dim * idx + dim]; }
  template <class BBox>
  bool kdtree_get_bbox(BBox&) const {
    return false;
  }
};

/// nanoflann index over a RowMajorAdaptor (build it with leaf size 10).
template <int Dim>
using RowMajorKdTree = nanoflann::KDTreeSingleIndexAdaptor<
    nanoflann::L2_Simple_Adaptor<double, RowMajorAdaptor<Dim>, double, std::uint32_t>,
    RowMajorAdaptor<Dim>, Dim, std::uint32_t>;

using PointMatrixAdaptor = RowMajorAdaptor<3>;
using KdTree3 = RowMajorKdTree<3>;

/// Owns the adaptor and the index; the matrix must outlive it and stay unchanged.
class PointKdTree {
 public:
  explicit PointKdTree(const PointMatrix& points);
  PointKdTree(const PointKdTree&) = delete;
  PointKdTree& operator=(const PointKdTree&) = delete;

  std::size_t size() const { return adaptor_.rows; }

  /// Points with squared distance strictly below radius_sq, sorted by ascending distance and,
  /// at equal distance, by ascending index (so the order never depends on the tree layout).
  void radiusSearch(const double* query, double radius_sq,
                    std::vector<std::pair<std::uint32_t, double>>& out) const;
  /// The nearest point; returns false for an empty tree.
  bool nearest(const double* query, std::uint32_t& index, double& dist_sq) const;

 private:
  PointMatrixAdaptor adaptor_;
  KdTree3 index_;
};

/// Fixed-radius neighbour search over the rows of a matrix: a uniform grid of cells at least the
/// radius wide, sorted by cell, built in parallel. Finds exactly the points PointKdTree's
/// radiusSearch finds (the same squared distances, the same order). A cloud too large for the
/// grid's cell keys at this radius is searched through a PointKdTree instead.
class RadiusIndex {
 public:
  RadiusIndex(const PointMatrix& points, double radius_sq, Executor& executor);
  RadiusIndex(const RadiusIndex&) = delete;
  RadiusIndex& operator=(const RadiusIndex&) = delete;
  ~RadiusIndex();

  /// Points with squared distance strictly below the radius, sorted by ascending distance and,
  /// at equal distance, by ascending index.
  void radiusSearch(const double* query, std::vector<std::pair<std::uint32_t, double>>& out) const;

 private:
  const PointMatrix& points_;
  double radius_sq_ = 0.0;
  double inv_cell_ = 0.0;
  double reach_ = 0.0;  ///< half width of the box of cells searched around a query
  double min_[3] = {0.0, 0.0, 0.0};
  std::int64_t dims_[3] = {0, 0, 0};
  std::vector<std::uint64_t> cell_keys_;   ///< occupied cells, ascending
  std::vector<std::uint32_t> cell_start_;  ///< first slot of each cell, then the point count
  std::vector<std::uint32_t> slot_point_;  ///< point index of each slot (cell order)
  std::vector<double> slot_xyz_;           ///< coordinates of each slot (cell order)
  std::unique_ptr<PointKdTree> fallback_;
};

}  // namespace libkavel
