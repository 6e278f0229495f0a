#include "fkaconv_hierarchy.h"

#include "spatial.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace ravel {

namespace {
// One point set with its tree, built once and searched by every table that needs it. The
// searches run query by query on the calling thread (the same rows as a batch search): the
// patch loop builds patches side by side, one per thread, and a batch search would make them
// queue for the worker pool.
struct IndexedSet {
    std::vector<float> points;
    std::unique_ptr<PointCloudAdaptor> adaptor;
    std::unique_ptr<FlatPointTree> tree;

    explicit IndexedSet(std::vector<float> p) : points(std::move(p)) {
        adaptor = std::make_unique<PointCloudAdaptor>(&points);
        tree = std::make_unique<FlatPointTree>(*makePointTree(*adaptor));
    }
    size_t count() const { return points.size() / 3; }
    std::vector<int64_t> query(const std::vector<float>& queries, int k) const {
        const size_t q = queries.size() / 3;
        const size_t row = k > 0 ? static_cast<size_t>(k) : 0;
        std::vector<int64_t> out(q * row, 0);
        if (row == 0) return out;
        for (size_t i = 0; i < q; ++i) {
            const std::vector<int64_t> r = knnQuery(*tree, count(), &queries[3 * i], k);
            std::copy(r.begin(), r.end(), out.begin() + static_cast<ptrdiff_t>(i * row));
        }
        return out;
    }
};
}  // namespace

FKAConvHierarchy buildFkaconvHierarchy(const std::vector<float>& points, const std::vector<int32_t>& stageSizes, int k,
                                       std::mt19937_64& rng, const std::vector<int64_t>* startIndices) {
    if (stageSizes.size() < 4) throw std::runtime_error("the FKAConv hierarchy needs at least four stage sizes");
    FKAConvHierarchy h;
    std::vector<std::unique_ptr<IndexedSet>> sets;  // the input points, then each stage's supports
    sets.push_back(std::make_unique<IndexedSet>(points));
    h.tables.push_back(sets[0]->query(points, k));
    h.tables.push_back(h.tables.back());
    size_t cursor = 0;
    // The self table of the level above: a support point is a copy of one of that level's
    // points, so its neighbour row there is the row that table already holds for that point.
    size_t previousSelf = 0;
    const size_t row = k > 0 ? static_cast<size_t>(k) : 0;
    for (int32_t size : stageSizes) {
        const IndexedSet& current = *sets.back();
        const int64_t available = static_cast<int64_t>(current.count());
        const int64_t m = std::min<int64_t>(available, std::max<int32_t>(size, 0));
        int64_t start = -1;
        if (startIndices && cursor < startIndices->size() && m < available) start = (*startIndices)[cursor++];
        const std::vector<int64_t> picks = farthestPointSampling(current.points, m, rng, start);
        std::vector<float> support;
        support.reserve(picks.size() * 3);
        for (int64_t p : picks)
            support.insert(support.end(), current.points.begin() + 3 * p, current.points.begin() + 3 * p + 3);
        std::vector<int64_t> down(picks.size() * row);
        const std::vector<int64_t>& above = h.tables[previousSelf];
        for (size_t i = 0; i < picks.size(); ++i)
            std::copy_n(above.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(picks[i]) * row), row,
                        down.begin() + static_cast<ptrdiff_t>(i * row));
        h.tables.push_back(std::move(down));
        sets.push_back(std::make_unique<IndexedSet>(support));
        h.tables.push_back(sets.back()->query(support, k));
        previousSelf = h.tables.size() - 1;
        h.supports.push_back(std::move(support));
    }
    // Up tables: from each stage to the next coarser one, and from the input to stage 0.
    h.tables.push_back(sets[4]->query(h.supports[2], 1));
    h.tables.push_back(sets[3]->query(h.supports[1], 1));
    h.tables.push_back(sets[2]->query(h.supports[0], 1));
    h.tables.push_back(sets[1]->query(points, 1));
    return h;
}

std::vector<int64_t> drawFkaconvStarts(size_t pointCount, const std::vector<int32_t>& stageSizes, std::mt19937_64& rng) {
    std::vector<int64_t> starts;
    if (stageSizes.size() < 4) return starts;  // refused by the hierarchy before any draw
    // A stage samples (and draws its start) only when it keeps fewer points than the level
    // above holds; it then holds that many.
    int64_t available = static_cast<int64_t>(pointCount);
    for (int32_t size : stageSizes) {
        const int64_t m = std::min<int64_t>(available, std::max<int32_t>(size, 0));
        if (m < available) starts.push_back(drawInRange(rng, 0, available - 1));
        available = m;
    }
    return starts;
}

}  // namespace ravel
