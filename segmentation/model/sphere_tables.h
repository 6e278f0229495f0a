// Voxel-hierarchy tables of a SphereFormer patch: lexicographic partitions, window partitions
// of one branch at one level, the 3 x 3 x 3 submanifold neighbourhood, and the gather tables
// between a level and the next coarser one.
//
// Every builder is a free function of its arguments: it keeps no state, allocates its result
// and throws std::runtime_error with the error text on failure, writing nothing else. All
// tables come from stable sorts and binary searches, so identical inputs give identical tables.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ravel {

// Three float32 sizes, one per axis.
using AxisSizes = std::array<float, 3>;
// Three int64 extents (D0, D1, D2) of a voxel grid.
using SpatialShape = std::array<int64_t, 3>;

struct LexPartition {
    std::vector<int64_t> order;    // order[s]: element at sorted position s
    std::vector<int64_t> rank;     // rank[e]: sorted position of element e
    std::vector<int64_t> group;    // group[e]: distinct triple of element e, in ascending triple order
    std::vector<int64_t> counts;   // elements per group
    std::vector<int64_t> uniques;  // the distinct triples in ascending order, 3 per group
};

struct WindowTables {
    std::vector<int32_t> cnt;  // rows per window, then one per padding row, then 0
    std::vector<int32_t> srt;  // row at window-sorted position s
    std::vector<int32_t> inv;  // window-sorted position of each row
    std::vector<int32_t> q;    // in-window cell per sorted row (3 columns, or 2 for the spherical branch)
    std::vector<float> r;      // spherical branch: radius per sorted row
};

struct DownTables {
    std::vector<int32_t> down;        // [Rp x 8] child group per parent row and octant, Rc where none
    std::vector<int32_t> perm;        // [Rc] child rows in sorted order
    std::vector<int32_t> boundaries;  // [Rc + 1] start of each child group in sorted order
};

LexPartition sphereLexPartition(const std::vector<int64_t>& triples);
std::vector<int64_t> sphereQuant(const std::vector<float>& coords, const AxisSizes& window, const AxisSizes& quant);
WindowTables sphereWindowTables(const std::vector<float>& coords, const AxisSizes& window, const AxisSizes& quant,
                                int64_t rows, int64_t realRows, int64_t windowCap, int64_t pairCap, bool spherical,
                                const std::string& branch, int level);
std::vector<int32_t> sphereSubmGatherTable(const std::vector<int64_t>& voxels, const SpatialShape& shape, int64_t rows);
DownTables sphereDownGatherTables(const LexPartition& children, const std::vector<int64_t>& parentRanks,
                                  int64_t childRows, int64_t parentRows);
std::vector<int32_t> sphereInverseGatherTable(const std::vector<int64_t>& childVoxels,
                                              const std::vector<int64_t>& parentRanks, int64_t childRows,
                                              int64_t parentRows);
std::vector<float> sphereScatterMean(const std::vector<float>& xyz, const std::vector<int64_t>& index,
                                     int64_t groupCount);

}  // namespace ravel
