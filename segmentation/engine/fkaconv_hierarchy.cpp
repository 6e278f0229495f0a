#include "fkaconv_hierarchy.h"

#include "spatial.h"

#include <algorithm>
#include <stdexcept>

namespace ravel {

FKAConvHierarchy buildFkaconvHierarchy(const std::vector<float>& points, const std::vector<int32_t>& stageSizes, int k,
                                       std::mt19937_64& rng, const std::vector<int64_t>* startIndices) {
    if (stageSizes.size() < 4) throw std::runtime_error("the FKAConv hierarchy needs at least four stage sizes");
    FKAConvHierarchy h;
    h.tables.push_back(knnSearch(points, points, k));
    h.tables.push_back(h.tables.back());
    std::vector<float> current = points;
    size_t cursor = 0;
    for (int32_t size : stageSizes) {
        const int64_t available = static_cast<int64_t>(current.size() / 3);
        const int64_t m = std::min<int64_t>(available, std::max<int32_t>(size, 0));
        int64_t start = -1;
        if (startIndices && cursor < startIndices->size() && m < available) start = (*startIndices)[cursor++];
        const std::vector<int64_t> picks = farthestPointSampling(current, m, rng, start);
        std::vector<float> support;
        support.reserve(picks.size() * 3);
        for (int64_t p : picks)
            support.insert(support.end(), current.begin() + 3 * p, current.begin() + 3 * p + 3);
        h.tables.push_back(knnSearch(current, support, k));
        h.tables.push_back(knnSearch(support, support, k));
        h.supports.push_back(support);
        current = std::move(support);
    }
    h.tables.push_back(knnSearch(h.supports[3], h.supports[2], 1));
    h.tables.push_back(knnSearch(h.supports[2], h.supports[1], 1));
    h.tables.push_back(knnSearch(h.supports[1], h.supports[0], 1));
    h.tables.push_back(knnSearch(h.supports[0], points, 1));
    return h;
}

}  // namespace ravel
