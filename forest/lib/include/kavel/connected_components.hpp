#pragma once
// Proximity clustering with core points, and the lock-free disjoint-set forest behind it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "kavel/types.hpp"

namespace libkavel {

/// Disjoint-set forest: one atomic word per element, parent in the low 32 bits, rank in the
/// high ones. find() halves paths; unite() links by rank, the smaller index winning on ties.
class UnionFind {
 public:
  explicit UnionFind(std::size_t size);
  std::uint32_t find(std::uint32_t x);
  void unite(std::uint32_t a, std::uint32_t b);
  std::size_t size() const { return size_; }
  /// Rank of an element (meaningful for roots).
  std::uint32_t rank(std::uint32_t x) const;

 private:
  std::size_t size_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> words_;
};

/// Clusters points: two points are neighbours when their squared distance is strictly below
/// radius^2; a point with at least min_neighbours neighbours (itself included) is a core point;
/// linked core points form a cluster labelled with its union-find root (a point index); a
/// non-core point takes the label of its nearest core neighbour, or -1.
Labels connected_components(const PointMatrix& points, double radius,
                            std::uint32_t min_neighbours, Executor& executor);

/// Radius used when clustering voxel centres of cell size s: the cell diagonal plus a margin,
/// so that all 26 neighbouring cells are linked.
inline double voxelAdjacencyRadius(double cell_size) {
  return cell_size * 1.7320508075688772 + 0.000001;
}

}  // namespace libkavel
