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

// `startIndices`: the first support point of each stage that samples, in stage order, used
// instead of a draw from `rng`.
FKAConvHierarchy buildFkaconvHierarchy(const std::vector<float>& points, const std::vector<int32_t>& stageSizes, int k,
                                       std::mt19937_64& rng, const std::vector<int64_t>* startIndices = nullptr);

// The start indices buildFkaconvHierarchy would draw from `rng` for `pointCount` points, drawn
// here in the same order: given back to it, they build the same hierarchy without `rng`, so
// the hierarchy can be built later, on another thread.
std::vector<int64_t> drawFkaconvStarts(size_t pointCount, const std::vector<int32_t>& stageSizes, std::mt19937_64& rng);

}  // namespace ravel
