/*
 * Measures stem diameters by cutting each tree's stem into thin horizontal slices and fitting a
 * circle to each. extract() buckets the stem points by tree, sorts each bucket by height, and
 * passes the slices to fitSlice(), which fits and judges a circle and retries on the largest
 * cluster if the first attempt fails. Once a tree's slices are done, computeOutlierProbabilities()
 * compares the valid circles with each other and demotes those out of line with the rest. Trees
 * and slices run in parallel, each writing only its own entry.
 */
#include "kavel/section_extractor.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "kavel/circle_fit.hpp"
#include "kavel/connected_components.hpp"
#include "kavel/log.hpp"

namespace libkavel {
namespace {

constexpr double kTwoPi = 6.283185307179586;

struct StemPoint {
  double z0, x, y;
  // Height comes first so that a slice is a contiguous range for the binary search. The x and y
  // tie-breaks make the order a function of the values alone.
  bool operator<(const StemPoint& o) const {
    if (z0 != o.z0) return z0 < o.z0;
    if (x != o.x) return x < o.x;
    return y < o.y;
  }
};

}  // namespace

// Points exactly on the limit are not counted, and the caller passes the squared radius, which
// avoids a square root per point.
std::uint32_t countInnerPoints(const PointMatrix2& points, const Eigen::Vector2d& centre, double radius_sq) {
  std::uint32_t count = 0;
  for (Eigen::Index i = 0; i < points.rows(); ++i)
    if ((points.row(i).transpose() - centre).squaredNorm() < radius_sq) ++count;
  return count;
}

// Single-linkage clustering: points at most distance apart are joined, and chains of such links
// form one cluster, so its ends may lie much further apart. It tests each pair, so the cost grows
// with the square of the slice size.
std::vector<std::int32_t> clusterSectionPoints(const PointMatrix2& points, double distance) {
  const std::size_t m = std::size_t(points.rows());
  UnionFind uf(m);
  const double d2max = distance * distance;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = i + 1; j < m; ++j)
      if ((points.row(Eigen::Index(i)) - points.row(Eigen::Index(j))).squaredNorm() <= d2max)
        uf.unite(std::uint32_t(i), std::uint32_t(j));
  std::vector<std::int32_t> labels(m);
  std::map<std::uint32_t, std::int32_t> numbers;
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint32_t root = uf.find(std::uint32_t(i));
    // Clusters are numbered in order of their first point: the size is read before insertion, and
    // a known root keeps its number. Points at x = 0, 0.01 and 1 with distance 0.05 get labels 0,
    // 0 and 1.
    auto it = numbers.emplace(root, std::int32_t(numbers.size())).first;
    labels[i] = it->second;
  }
  return labels;
}

// Keeps the rows of the most frequent label in their original order. The map is walked in
// ascending label order and only a strictly larger count replaces the best, so a tie goes to the
// lowest label. Empty input gives a matrix with no rows.
PointMatrix2 largestCluster(const PointMatrix2& points, const std::vector<std::int32_t>& labels) {
  std::map<std::int32_t, std::size_t> counts;
  for (std::int32_t l : labels) ++counts[l];
  std::int32_t best = -1;
  std::size_t best_count = 0;
  for (const auto& [label, count] : counts)
    if (count > best_count) {
      best = label;
      best_count = count;
    }
  PointMatrix2 out(Eigen::Index(best_count), 2);
  for (std::size_t i = 0, k = 0; i < labels.size(); ++i)
    if (labels[i] == best) out.row(Eigen::Index(k++)) = points.row(Eigen::Index(i));
  return out;
}

std::pair<double, double> quartiles(std::vector<double> values) {
  const std::size_t n = values.size();
  if (n == 0) return {0.0, 0.0};
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    const double p = double(n - 1) * q;
    const double lo = std::floor(p);
    const double frac = p - lo;
    if (frac == 0.0) return values[std::size_t(lo)];
    return (1.0 - frac) * values[std::size_t(lo)] + frac * values[std::size_t(std::ceil(p))];
  };
  return {at(0.25), at(0.75)};
}

// For {1, 2, 3, 4, 20} and a factor of 1.5 the quartiles are 2 and 4, so values outside -1 to 7
// are flagged, here only 20. Flags follow the input order, and identical values flag nothing
// because the comparisons are strict.
std::vector<bool> iqrOutliers(const std::vector<double>& values, double factor) {
  const auto [q1, q3] = quartiles(values);
  const double iqr = q3 - q1;
  std::vector<bool> flags(values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    flags[i] = values[i] < q1 - factor * iqr || values[i] > q3 + factor * iqr;
  return flags;
}

SectionExtractor::SectionExtractor(const PointMatrix& points, const Labels& stem_labels,
                                   const std::vector<double>& z0, const StemParams& params,
                                   Executor& executor)
    : points_(points),
      stem_labels_(stem_labels),
      z0_(z0),
      num_points_(std::size_t(points.rows())),
      params_(params),
      // Compared as an unsigned count like the other counts; a circle needs three points, so
      // smaller settings (which would make the fit throw mid-run) are raised to three.
      min_points_(std::max<std::uint32_t>(std::uint32_t(params.stem_section_min_points), 3u)),
      num_sections_(0),
      executor_(executor) {
  // The count is rounded down: heights 1.0 to 4.0 with an interval of 0.5 give 6 sections,
  // starting at 1.0 up to 3.5.
  const double count = std::floor((params.stem_maximum_height - params.stem_minimum_height) /
                                  params.stem_section_interval);
  // Non-positive, non-finite or absurd settings give no sections rather than a huge allocation.
  if (std::isfinite(count) && count > 0.0 && count < 1e6) {
    num_sections_ = std::size_t(count);
  } else if (!(count <= 0.0)) {
    // Reached for NaN, positive infinity or a count of a million and more; a zero or negative
    // count gives no sections without a warning.
    log::warn("[SectionExtractor] Unusable section settings (interval {}, heights {} to {}): no sections",
              params.stem_section_interval, params.stem_minimum_height, params.stem_maximum_height);
  }
}

// Counts the angular sectors around the centre that hold at least one point within the circle's
// ring. It separates a circle seen from many sides from one fitted to a short arc.
std::uint32_t SectionExtractor::sectorOccupancy(const PointMatrix2& points, const SectionDescriptor& s) const {
  const std::int32_t sectors = params_.stem_section_sector_count;
  if (sectors <= 0 || !std::isfinite(s.x) || !std::isfinite(s.y) || !std::isfinite(s.radius)) return 0;
  const double w = params_.stem_section_circle_width;
  // Ring limits are squared to match d2. A radius of 0.20 and a width of 0.02 accept distances
  // from 0.18 to 0.22.
  const double inner = (s.radius - w) * (s.radius - w);
  const double outer = (s.radius + w) * (s.radius + w);
  std::vector<bool> occupied(std::size_t(sectors), false);
  for (Eigen::Index i = 0; i < points.rows(); ++i) {
    const double dx = points(i, 0) - s.x;
    const double dy = points(i, 1) - s.y;
    const double d2 = dx * dx + dy * dy;
    if (!(inner <= d2 && d2 <= outer)) continue;
    double a = std::atan2(dy, dx);
    // atan2 returns -pi to pi; the shift maps it to 0 to 2 pi. With 16 sectors, a point straight
    // along +y has angle pi / 2 and falls into sector 4.
    if (a < 0.0) a += kTwoPi;
    std::int64_t sector = std::int64_t(std::floor(a * double(sectors) / kTwoPi));
    // A tiny negative angle can round to exactly 2 pi after the shift, which would index one past
    // the last sector.
    sector = std::clamp<std::int64_t>(sector, 0, sectors - 1);
    occupied[std::size_t(sector)] = true;
  }
  return std::uint32_t(std::count(occupied.begin(), occupied.end(), true));
}

// Fits a circle and applies the tests in turn: radius range, points inside the circle, sector
// coverage. The first failed test sets the status and ends the method, but centre and radius
// remain stored, so a rejected circle can still be compared by its radius.
void SectionExtractor::fitSection(const PointMatrix2& points, SectionDescriptor& s) const {
  const Eigen::Vector3d c = fitCircle(points, 0.1);
  if (!c.allFinite()) {
    // Collinear or coincident points: no circle exists. Store nothing non-finite.
    s.x = 0.0;
    s.y = 0.0;
    s.radius = 0.0;
    s.status = SectionTooFewPoints;
    return;
  }
  s.x = c(0);
  s.y = c(1);
  s.radius = c(2);
  const double r = c(2);
  if (r < params_.stem_section_minimum_diameter * 0.5) {
    s.status = SectionTooSmall;
    return;
  }
  if (r > params_.stem_section_maximum_diameter * 0.5) {
    s.status = SectionTooLarge;
    return;
  }
  // A stem scan should leave the inside of the circle nearly empty. With a radius of 0.20 and a
  // proportion of 0.5, points closer than 0.10 to the centre are counted, and a count equal to the
  // threshold still passes.
  const double inner_r = r * params_.stem_section_diameter_proportion;
  s.inner_points = countInnerPoints(points, Eigen::Vector2d(c(0), c(1)), inner_r * inner_r);
  if (s.inner_points > std::uint32_t(params_.stem_section_inner_point_threshold)) {
    s.status = SectionTooManyInnerPoints;
    return;
  }
  const std::uint32_t k = sectorOccupancy(points, s);
  s.sector_coverage = double(k) / double(params_.stem_section_sector_count);
  s.status = k < std::uint32_t(params_.stem_section_min_occupied_sectors) ? SectionTooFewSectors : SectionValid;
}

// Gives a slice up to two attempts. The whole slice is tried first; if its circle is not valid,
// branches or undergrowth may have pulled it off, so the largest cluster is fitted alone and that
// verdict replaces the first.
void SectionExtractor::fitSlice(const PointMatrix2& slice, SectionDescriptor& s) const {
  if (std::uint64_t(slice.rows()) < min_points_) {
    s.status = SectionTooFewPoints;
    return;
  }
  fitSection(slice, s);
  if (s.status == SectionValid) return;
  const PointMatrix2 cluster =
      largestCluster(slice, clusterSectionPoints(slice, params_.stem_section_clustering_distance));
  // Clustering can shrink the set, so the minimum is checked again before the second fit; it is at
  // least three, as a circle needs.
  if (std::uint64_t(cluster.rows()) < min_points_) {
    s.status = SectionTooFewPoints;
    return;
  }
  fitSection(cluster, s);
}

// Scores each valid section from 0 to 1 by how unusual its direction to the others is, with alpha
// weighting the overall test and beta each pairwise vote. The scores are added up, so the sections
// must come in fresh, as extract() provides them.
void SectionExtractor::computeOutlierProbabilities(std::vector<SectionDescriptor>& sections,
                                                   double alpha, double beta) const {
  std::vector<std::size_t> valid;
  for (std::size_t i = 0; i < sections.size(); ++i)
    if (sections[i].status == SectionValid) valid.push_back(i);
  const std::size_t m = valid.size();
  if (m == 0) return;
  Eigen::MatrixXd angles = Eigen::MatrixXd::Zero(Eigen::Index(m), Eigen::Index(m));
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = i + 1; j < m; ++j) {
      const auto& a = sections[valid[i]];
      const auto& b = sections[valid[j]];
      // Elevation angle between two centres: pi / 2 when one is straight above the other, smaller
      // the more they are offset sideways.
      const double angle = std::atan2(std::abs(a.height - b.height), std::hypot(a.x - b.x, a.y - b.y));
      angles(Eigen::Index(i), Eigen::Index(j)) = angle;
      angles(Eigen::Index(j), Eigen::Index(i)) = angle;
    }
  }
  // Largest possible sum of the votes, which scales the score to 1. With alpha 3, beta 1 and 5
  // valid sections it is 7: the overall test adds 3/7 and each of the 4 other sections at most
  // 1/7.
  const double denom = alpha + beta * double(m - 1);
  std::vector<double> sums(m);
  for (std::size_t j = 0; j < m; ++j) {
    double s = 0.0;
    for (std::size_t i = 0; i < m; ++i) s += angles(Eigen::Index(i), Eigen::Index(j));
    sums[j] = s;
  }
  const std::vector<bool> global = iqrOutliers(sums, 1.5);
  for (std::size_t j = 0; j < m; ++j)
    if (global[j]) sections[valid[j]].outlier_probability += alpha / denom;
  if (m > 1) {
    // Seen from section k, the angles to the others are tested among themselves. The vote goes
    // against the odd section l, not against k, and who maps the row back because k itself is
    // skipped.
    for (std::size_t k = 0; k < m; ++k) {
      std::vector<double> row;
      std::vector<std::size_t> who;
      row.reserve(m - 1);
      for (std::size_t l = 0; l < m; ++l) {
        if (l == k) continue;
        row.push_back(angles(Eigen::Index(k), Eigen::Index(l)));
        who.push_back(l);
      }
      const std::vector<bool> flags = iqrOutliers(row, 1.5);
      for (std::size_t q = 0; q < row.size(); ++q)
        if (flags[q]) sections[valid[who[q]]].outlier_probability += beta / denom;
    }
  }
  // Statuses change only after the votes are complete, so the result does not depend on the order
  // of the sections.
  for (std::size_t idx : valid)
    if (sections[idx].outlier_probability > params_.stem_section_outlier_threshold)
      sections[idx].status = SectionOutlier;
}

void SectionExtractor::extract(TreeData& data) const {
  const auto t0 = log::Clock::now();
  log::info("[SectionExtractor] Computing diameters along stems...");
  // The loops below index labels and heights by point row, so a shorter vector would be read past
  // its end.
  if (stem_labels_.size() != num_points_ || z0_.size() != num_points_) {
    throw std::invalid_argument("[SectionExtractor] stem labels (" + std::to_string(stem_labels_.size()) +
                                ") and normalised heights (" + std::to_string(z0_.size()) +
                                ") must have one value per point (" + std::to_string(num_points_) + ")");
  }

  // Bucket the stem points of all trees in one pass, then order each bucket by height (and
  // position, for ties) so that slices are contiguous and independent of the input order.
  std::map<std::int32_t, std::size_t> slot;
  // Maps tree ids to positions in data.trees. emplace keeps the first entry if an id occurs twice,
  // so a later tree with the same id receives no points.
  for (std::size_t t = 0; t < data.trees.size(); ++t) slot.emplace(std::int32_t(data.trees[t].id), t);
  std::vector<std::vector<StemPoint>> buckets(data.trees.size());
  for (std::size_t i = 0; i < num_points_; ++i) {
    const std::int32_t label = stem_labels_[i];
    if (label == -1) continue;
    // A point without a height lies in no slice; it must not reach the ordering below either.
    if (std::isnan(z0_[i])) continue;
    auto it = slot.find(label);
    // Labels that belong to no listed tree are dropped.
    if (it == slot.end()) continue;
    buckets[it->second].push_back({z0_[i], points_(Eigen::Index(i), 0), points_(Eigen::Index(i), 1)});
  }

  const double lowest = params_.stem_minimum_height;
  const double interval = params_.stem_section_interval;
  const double thickness = params_.stem_section_thickness;
  // Trees side by side, and each tree's sections side by side.
  auto extractTree = [&](std::size_t t) {
    auto& stem = buckets[t];
    // Must finish before the slices are cut: the binary searches need sorted data, and the
    // parallel loop then only reads it.
    std::sort(stem.begin(), stem.end());
    std::vector<SectionDescriptor> sections(num_sections_);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, num_sections_), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        SectionDescriptor& s = sections[i];
        const double h = lowest + double(i) * interval;
        s.height = h;
        const double top = h + thickness;
        // The slice is half-open: with h = 1.0 and a thickness of 0.25, a point at 1.0 belongs to
        // it and one at 1.25 does not. When the thickness exceeds the interval, neighbouring
        // slices share points.
        auto first = std::lower_bound(stem.begin(), stem.end(), h,
                                      [](const StemPoint& p, double v) { return p.z0 < v; });
        auto last = std::lower_bound(first, stem.end(), top,
                                     [](const StemPoint& p, double v) { return p.z0 < v; });
        PointMatrix2 slice(Eigen::Index(last - first), 2);
        Eigen::Index k = 0;
        for (auto it = first; it != last; ++it, ++k) {
          slice(k, 0) = it->x;
          slice(k, 1) = it->y;
        }
        fitSlice(slice, s);
      }
    });
    // Runs after the parallel loop has joined, because it compares the tree's sections with each
    // other.
    computeOutlierProbabilities(sections, 3.0, 1.0);
    data.trees[t].sections = std::move(sections);
  };
  executor_.execute([&] {
    // A grain size of 1 lets the range split down to single trees, whose point counts can differ
    // widely.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, data.trees.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t t = r.begin(); t != r.end(); ++t) extractTree(t);
                      });
  });

  const long long ms = log::elapsedMs(t0);
  log::info("[SectionExtractor] Computing diameters along stems done in {} ms", ms);
}

}  // namespace libkavel
