#pragma once
// Tree positions and diameters at breast height from the stem sections.

#include <Eigen/Core>
#include <array>
#include <cstdint>

#include "kavel/params.hpp"
#include "kavel/tree_data.hpp"
#include "kavel/types.hpp"

namespace libkavel {

struct TreeLocation {
  double dbh = 0.0;
  Eigen::Vector3d location = Eigen::Vector3d::Zero();
};

/// Section indices at b - 2 .. b + 2, -1 where out of range or not fitted.
std::array<std::int64_t, 5> fittedNeighbours(const TreeDescriptor& tree, std::size_t b);

class LocalizationExtractor {
 public:
  LocalizationExtractor(const StemParams& params, Executor& executor);

  /// Sets dbh and location of every tree.
  void extract(TreeData& trees);

  TreeLocation locateTree(const TreeDescriptor& tree) const;
  TreeLocation locateFromAxis(const TreeDescriptor& tree) const;

  std::size_t breastHeightSection() const { return breast_section_; }

 private:
  TreeLocation fromSection(const TreeDescriptor& tree, std::size_t index) const;

  StemParams params_;
  std::size_t num_sections_ = 0;
  std::size_t breast_section_ = 0;
  Executor& executor_;
};

}  // namespace libkavel
