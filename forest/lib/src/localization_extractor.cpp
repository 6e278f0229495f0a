/*
 * Turns the stem sections already fitted for a tree into one diameter and one position at breast
 * height. extract() first picks the section index whose nominal height lies closest to breast
 * height and stores it in breast_section_, which locateTree() then reads for the trees in
 * parallel. locateTree() tries ever weaker evidence: the breast section itself, a pair of agreeing
 * neighbours, the nearest valid neighbour, and finally the tree axis, which yields a position but
 * a zero diameter. The sections must therefore be filled in before extract() runs.
 */
#include "kavel/localization_extractor.hpp"

#include <cmath>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "kavel/log.hpp"

namespace libkavel {

// Slot k of the result stands for section b + k - 2, so slot 2 is b itself, and -1 marks a section
// that is out of range or not fitted. For b = 1, slot 0 would be section -1 and stays -1, while
// slots 1 to 4 map to sections 0 to 3.
std::array<std::int64_t, 5> fittedNeighbours(const TreeDescriptor& tree, std::size_t b) {
  std::array<std::int64_t, 5> out{-1, -1, -1, -1, -1};
  for (int k = 0; k < 5; ++k) {
    const std::int64_t idx = std::int64_t(b) + k - 2;
    if (idx < 0 || idx >= std::int64_t(tree.sections.size())) continue;
    if (tree.sections[std::size_t(idx)].fitted()) out[std::size_t(k)] = idx;
  }
  return out;
}

LocalizationExtractor::LocalizationExtractor(const StemParams& params, Executor& executor)
    : params_(params), executor_(executor) {}

TreeLocation LocalizationExtractor::fromSection(const TreeDescriptor& tree, std::size_t index) const {
  const SectionDescriptor& s = tree.sections[index];
  TreeLocation r;
  r.dbh = 2.0 * s.radius;
  // The height comes from the breast height setting, not from the section used, so a tree measured
  // on a neighbouring section is still placed at breast height.
  r.location = Eigen::Vector3d(s.x, s.y, tree.ground_z + params_.breast_height);
  return r;
}

TreeLocation LocalizationExtractor::locateFromAxis(const TreeDescriptor& tree) const {
  // Distance to go along the axis from the centroid to breast height above ground; the tilt is in
  // degrees and is converted to radians. With no tilt, centroid z 3.0, ground 1.0 and breast
  // height 1.3, t is -0.7, which an upward unit axis takes to z 2.3.
  const double t = (params_.breast_height - tree.centroid.z() + tree.ground_z) /
                   std::cos(tree.tilt * 0.017453292519943295);
  TreeLocation r;
  r.dbh = 0.0;
  r.location = tree.centroid + t * tree.axis_direction;
  return r;
}

TreeLocation LocalizationExtractor::locateTree(const TreeDescriptor& tree) const {
  const double bh = params_.breast_height;
  const std::size_t b = breast_section_;
  // These tests also guard the secs[b] accesses below, since breast_section_ comes from the first
  // tree's section count and this tree may hold fewer.
  if (bh <= params_.stem_minimum_height || bh >= params_.stem_maximum_height || tree.sections.empty() ||
      b >= tree.sections.size()) {
    return locateFromAxis(tree);
  }
  const auto& secs = tree.sections;
  if (secs[b].status == SectionValid) return fromSection(tree, b);

  const std::array<std::int64_t, 5> nb = fittedNeighbours(tree, b);
  const double rb = secs[b].radius;
  // The breast section was fitted but rejected. It is still used if one neighbour's radius agrees
  // within 8 %: radii 0.100 and 0.107 differ by 0.07 of the smaller one and pass.
  if (nb[2] != -1) {
    for (int k : {0, 1, 3, 4}) {
      if (nb[k] == -1) continue;
      const double rk = secs[std::size_t(nb[k])].radius;
      if (std::abs(rb - rk) / std::min(rk, rb) < 0.08) return fromSection(tree, b);
    }
  }
  // Reference height for the distances below: the breast section's own height if it was fitted,
  // else the breast height setting.
  const double g = nb[2] != -1 ? secs[b].height : bh;

  const int positions[4] = {0, 1, 3, 4};
  bool found = false;
  double best_w = 0.0, best_u = 0.0;
  int best_valid = 0;
  int best_i = -1, best_j = -1;
  for (int a = 0; a < 4; ++a) {
    for (int c = a + 1; c < 4; ++c) {
      const int i = positions[a], j = positions[c];
      if (nb[i] == -1 || nb[j] == -1) continue;
      const SectionDescriptor& si = secs[std::size_t(nb[i])];
      const SectionDescriptor& sj = secs[std::size_t(nb[j])];
      const double rmin = std::min(si.radius, sj.radius);
      if (rmin == 0.0) continue;
      const double u = std::abs(si.radius - sj.radius) / rmin;
      if (!(u < 0.08)) continue;
      const double w = std::abs(si.height - g) + std::abs(sj.height - g);
      const int valid = (si.valid() ? 1 : 0) + (sj.valid() ? 1 : 0);
      // Pairs are ranked by summed distance to g, then by the number of valid members, then by the
      // smaller radius difference.
      bool better = !found || w < best_w || (w == best_w && valid > best_valid) ||
                    (w == best_w && valid == best_valid && u < best_u);
      if (better) {
        found = true;
        best_w = w;
        best_u = u;
        best_valid = valid;
        best_i = i;
        best_j = j;
      }
    }
  }
  if (found) {
    const double di = std::abs(secs[std::size_t(nb[best_i])].height - g);
    const double dj = std::abs(secs[std::size_t(nb[best_j])].height - g);
    // On equal distances the second member wins, which is the higher section index because
    // positions is ascending.
    return fromSection(tree, std::size_t(di < dj ? nb[best_i] : nb[best_j]));
  }

  std::int64_t nearest = -1;
  double nearest_d = std::numeric_limits<double>::infinity();
  for (int k : {0, 1, 3, 4}) {
    if (nb[k] == -1 || !secs[std::size_t(nb[k])].valid()) continue;
    const double d = std::abs(secs[std::size_t(nb[k])].height - g);
    // The strict comparison keeps the lower section when two are equally far away.
    if (nearest < 0 || d < nearest_d) {
      nearest = nb[k];
      nearest_d = d;
    }
  }
  if (nearest >= 0) return fromSection(tree, std::size_t(nearest));
  return locateFromAxis(tree);
}

void LocalizationExtractor::extract(TreeData& data) {
  if (data.trees.empty()) {
    log::warn("[LocalizationExtractor] No sections to process");
    return;
  }
  num_sections_ = data.trees.front().sections.size();
  breast_section_ = 0;
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < num_sections_; ++i) {
    const double d = std::abs(double(i) * params_.stem_section_interval + params_.stem_minimum_height -
                              params_.breast_height);
    // With a first section at 1.0, an interval of 0.5 and breast height 1.6, the distances run
    // 0.6, 0.1, 0.4 and index 1 is chosen. A tie keeps the lower index.
    if (i == 0 || d < best) {
      best = d;
      breast_section_ = i;
    }
  }
  const auto t0 = log::Clock::now();
  log::info("[LocalizationExtractor] Computing tree DBH and localization...");
  executor_.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, data.trees.size()), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t t = r.begin(); t != r.end(); ++t) {
        // breast_section_ is final by now and each iteration writes only its own tree, so the loop
        // needs no lock.
        const TreeLocation loc = locateTree(data.trees[t]);
        data.trees[t].dbh = loc.dbh;
        data.trees[t].location = loc.location;
      }
    });
  });
  const long long ms = log::elapsedMs(t0);
  log::info("[LocalizationExtractor] Computing tree DBH and localization done in {} ms", ms);
}

}  // namespace libkavel
