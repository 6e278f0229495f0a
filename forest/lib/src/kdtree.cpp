#include "kavel/kdtree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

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

namespace {

constexpr int kCellBits = 21;
constexpr std::uint64_t kCellMask = (std::uint64_t(1) << kCellBits) - 1;
// Cells per axis; one below the field's range so that a neighbour cell index still fits.
constexpr std::int64_t kMaxCells = std::int64_t(kCellMask) - 1;

inline std::uint64_t cellKey(std::int64_t ix, std::int64_t iy, std::int64_t iz) {
  return (std::uint64_t(iz) << (2 * kCellBits)) | (std::uint64_t(iy) << kCellBits) | std::uint64_t(ix);
}

struct KeyedPoint {
  std::uint64_t key;
  std::uint32_t point;
  bool operator<(const KeyedPoint& o) const { return key < o.key || (key == o.key && point < o.point); }
};

}  // namespace

RadiusIndex::RadiusIndex(const PointMatrix& points, double radius_sq, Executor& executor)
    : points_(points), radius_sq_(radius_sq) {
  const std::size_t n = std::size_t(points.rows());
  if (n == 0) return;
  double lo[3], hi[3];
  double max_abs = 0.0;
  for (int c = 0; c < 3; ++c) {
    lo[c] = points.col(c).minCoeff();
    hi[c] = points.col(c).maxCoeff();
    max_abs = std::max({max_abs, std::abs(lo[c]), std::abs(hi[c])});
  }
  // Cells a little wider than the radius, and wide enough against the rounding of the cell
  // index at these coordinates: a point within the radius then always lies in the query's cell
  // or in one of its 26 neighbours.
  const double radius = std::sqrt(radius_sq);
  const double cell = std::max(radius * (1.0 + 1e-6), 1e-8 * max_abs);
  bool grid = std::isfinite(cell) && cell > 0.0 && std::isfinite(max_abs) && n <= 0xFFFFFFFFull;
  for (int c = 0; grid && c < 3; ++c) {
    const double cells = std::floor((hi[c] - lo[c]) / cell) + 1.0;
    if (!(cells <= double(kMaxCells))) grid = false;
    else dims_[c] = std::int64_t(cells);
  }
  if (!grid) {
    fallback_ = std::make_unique<PointKdTree>(points);
    return;
  }
  inv_cell_ = 1.0 / cell;
  reach_ = radius * (1.0 + 1e-6) + 4.0 * std::numeric_limits<double>::epsilon() * max_abs;
  for (int c = 0; c < 3; ++c) min_[c] = lo[c];

  std::vector<KeyedPoint> keyed(n);
  cell_start_.clear();
  executor.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        const double* p = points.row(Eigen::Index(i)).data();
        std::int64_t idx[3];
        for (int c = 0; c < 3; ++c)
          idx[c] = std::min<std::int64_t>(std::int64_t((p[c] - min_[c]) * inv_cell_), dims_[c] - 1);
        keyed[i] = {cellKey(idx[0], idx[1], idx[2]), std::uint32_t(i)};
      }
    });
    tbb::parallel_sort(keyed.begin(), keyed.end());
  });
  slot_point_.resize(n);
  slot_xyz_.resize(3 * n);
  for (std::size_t s = 0; s < n; ++s) {
    if (s == 0 || keyed[s].key != keyed[s - 1].key) {
      cell_keys_.push_back(keyed[s].key);
      cell_start_.push_back(std::uint32_t(s));
    }
  }
  cell_start_.push_back(std::uint32_t(n));
  executor.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t s = r.begin(); s != r.end(); ++s) {
        const std::uint32_t i = keyed[s].point;
        slot_point_[s] = i;
        for (int c = 0; c < 3; ++c) slot_xyz_[3 * s + std::size_t(c)] = points(Eigen::Index(i), c);
      }
    });
  });
}

RadiusIndex::~RadiusIndex() = default;

void RadiusIndex::radiusSearch(const double* query,
                               std::vector<std::pair<std::uint32_t, double>>& out) const {
  if (fallback_) {
    fallback_->radiusSearch(query, radius_sq_, out);
    return;
  }
  out.clear();
  if (cell_keys_.empty()) return;
  // Cells that can hold a point within the radius: those of the box around the query, its half
  // width widened past any rounding. The cell of a coordinate only grows with the coordinate,
  // so every such point's cell lies between the cells of the box's corners.
  std::int64_t lo[3], hi[3];
  for (int c = 0; c < 3; ++c) {
    const double f0 = std::floor(((query[c] - reach_) - min_[c]) * inv_cell_);
    const double f1 = std::floor(((query[c] + reach_) - min_[c]) * inv_cell_);
    // A box wholly outside the grid holds no point (this also turns NaN away).
    if (!(f1 >= 0.0 && f0 <= double(dims_[c] - 1))) return;
    lo[c] = f0 < 0.0 ? 0 : std::int64_t(f0);
    hi[c] = f1 > double(dims_[c] - 1) ? dims_[c] - 1 : std::int64_t(f1);
  }
  const std::int64_t x0 = lo[0], x1 = hi[0];
  for (std::int64_t z = lo[2]; z <= hi[2]; ++z) {
    for (std::int64_t y = lo[1]; y <= hi[1]; ++y) {
      // The x neighbours of one (y, z) row are adjacent in key order.
      const std::uint64_t first = cellKey(x0, y, z), last = cellKey(x1, y, z);
      auto it = std::lower_bound(cell_keys_.begin(), cell_keys_.end(), first);
      for (; it != cell_keys_.end() && *it <= last; ++it) {
        const std::size_t c = std::size_t(it - cell_keys_.begin());
        for (std::uint32_t s = cell_start_[c]; s < cell_start_[c + 1]; ++s) {
          const double* p = &slot_xyz_[3 * std::size_t(s)];
          // Summed in the order of the k-d tree's metric, for the same bits.
          double d2 = 0.0;
          for (int k = 0; k < 3; ++k) {
            const double diff = query[k] - p[k];
            d2 += diff * diff;
          }
          if (d2 < radius_sq_) out.emplace_back(slot_point_[s], d2);
        }
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second < b.second || (a.second == b.second && a.first < b.first);
  });
}

}  // namespace libkavel
