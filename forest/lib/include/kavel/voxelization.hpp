#pragma once
// Grid reduction of a point set to its occupied cells.

#include <cstdint>
#include <tuple>
#include <vector>

#include "kavel/types.hpp"

namespace libkavel {

/// Largest cell index (exclusive) along x and y, and along z, that a cell key can hold.
constexpr std::uint64_t kVoxelMaxCellsXY = std::uint64_t(1) << 21;
constexpr std::uint64_t kVoxelMaxCellsZ = std::uint64_t(1) << 22;

/// Replaces the points by the centres of the occupied cells of a grid res_xy x res_xy x res_z
/// anchored at the points' minimum corner. Returns the voxel cloud (one row per occupied cell,
/// ordered by z cell, then y cell, then x cell) and, per point, the row of its voxel.
///
/// An empty point set gives an empty result. Throws std::invalid_argument for a resolution that
/// is not a positive finite number and std::out_of_range when a coordinate is not finite or the
/// grid has more cells along an axis than a cell key holds.
std::tuple<PointMatrix, std::vector<std::uint32_t>> voxelize(const PointMatrix& points,
                                                            double res_xy, double res_z,
                                                            Executor& executor, bool verbose);

}  // namespace libkavel
