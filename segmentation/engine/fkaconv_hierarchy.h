// Support points and neighbour tables of the four stages of an FKAConv network for one patch.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace ravel {

struct FKAConvHierarchy {
    std::vector<std::vector<float>> supports;   // per stage, x,y,z interleaved
    std::vector<std::vector<int64_t>> tables;   // row-major, k (or 1) entries per query point
};

FKAConvHierarchy buildFkaconvHierarchy(const std::vector<float>& points, const std::vector<int32_t>& stageSizes, int k,
                                       std::mt19937_64& rng, const std::vector<int64_t>* startIndices = nullptr);

}  // namespace ravel
