#include "kavel/kdtree.hpp"

#include <algorithm>

namespace libkavel {

PointKdTree::PointKdTree(const PointMatrix& points)
    : adaptor_{points.data(), std::size_t(points.rows())},
      index_(3, adaptor_, nanoflann::KDTreeSingleIndexAdaptorParams(10)) {}

void PointKdTree::radiusSearch(const double* query, double radius_sq,
                               std::vector<std::pair<std::uint32_t, double>>& out) const {
  out.clear();
  if (adaptor_.rows == 0) return;
  index_.radiusSearch(query, radius_sq, out, nanoflann::SearchParams(32, 0.0f, false));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second < b.second || (a.second == b.second && a.first < b.first);
  });
}

bool PointKdTree::nearest(const double* query, std::uint32_t& index, double& dist_sq) const {
  if (adaptor_.rows == 0) return false;
  std::uint32_t idx = 0;
  double d2 = 0.0;
  const std::size_t found = index_.knnSearch(query, 1, &idx, &d2);
  if (found == 0) return false;
  index = idx;
  dist_sq = d2;
  return true;
}

}  // namespace libkavel
