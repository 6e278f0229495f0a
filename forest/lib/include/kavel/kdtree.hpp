#pragma once
// k-d trees over row-major point matrices (nanoflann, leaf size 10).

#include <nanoflann.hpp>

#include <cstdint>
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

}  // namespace libkavel
