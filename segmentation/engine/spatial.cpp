#include "spatial.h"

#include "worker_pool.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ravel {

uint64_t boundedDraw(std::mt19937_64& rng, uint64_t r) {
    uint64_t x = rng();
    unsigned __int128 m = static_cast<unsigned __int128>(x) * r;
    uint64_t l = static_cast<uint64_t>(m);
    if (l < r) {
        const uint64_t t = (0 - r) % r;
        while (l < t) {
            x = rng();
            m = static_cast<unsigned __int128>(x) * r;
            l = static_cast<uint64_t>(m);
        }
    }
    return static_cast<uint64_t>(m >> 64);
}

int64_t drawInRange(std::mt19937_64& rng, int64_t a, int64_t b) {
    const uint64_t span = static_cast<uint64_t>(b) - static_cast<uint64_t>(a) + 1;
    if (span == 0) return static_cast<int64_t>(rng());
    return static_cast<int64_t>(static_cast<uint64_t>(a) + boundedDraw(rng, span));
}

void shufflePatch(std::vector<int64_t>& values, std::mt19937_64& rng) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (size_t i = 1; i < values.size(); ++i) {
        const uint64_t bound = i + 1;
        uint64_t x = 0;
        do {
            x = rng();
        } while (!(x / bound < kMax / bound || kMax % bound == i));
        const size_t j = static_cast<size_t>(x % bound);
        if (j != i) std::swap(values[i], values[j]);
    }
}

std::unique_ptr<PointTree> makePointTree(const PointCloudAdaptor& adaptor) {
    const std::vector<float>& p = *adaptor.points;
    const size_t n = p.size() / 3;
    if (n > std::numeric_limits<uint32_t>::max())
        throw std::runtime_error("the point set has " + std::to_string(n) +
                                 " points, more than a 32-bit neighbour index can address");
    for (size_t i = 0; i < 3 * n; ++i)
        if (!std::isfinite(p[i]))
            throw std::runtime_error("point " + std::to_string(i / 3) +
                                     " has a non-finite coordinate - cannot build a neighbour index");
    return std::make_unique<PointTree>(3, adaptor, nanoflann::KDTreeSingleIndexAdaptorParams(10));
}

namespace {
// k-nearest result set with the exact semantics of nanoflann's KNNResultSet (ascending
// distances, equal distances in insertion order, a full set takes a point only when it is
// strictly nearer than the worst kept one) but O(log k) per insertion instead of O(k).
// The tree prunes with worstDist(), which answers the same value at every step, so the
// search visits the same points and the sorted result is identical.
class HeapKnnResultSet {
public:
    explicit HeapKnnResultSet(size_t capacity) : capacity_(capacity) { heap_.reserve(capacity); }
    bool addPoint(float dist, uint32_t index) {
        if (heap_.size() < capacity_) {
            heap_.push_back({dist, index, seq_++});
            std::push_heap(heap_.begin(), heap_.end());
        } else if (dist < heap_.front().dist) {
            std::pop_heap(heap_.begin(), heap_.end());
            heap_.back() = {dist, index, seq_++};
            std::push_heap(heap_.begin(), heap_.end());
        }
        return true;
    }
    float worstDist() const {
        return heap_.size() < capacity_ ? std::numeric_limits<float>::max() : heap_.front().dist;
    }
    bool full() const { return heap_.size() == capacity_; }
    size_t size() const { return heap_.size(); }
    // Writes the kept indices nearest first.
    void sortedIndices(std::vector<uint32_t>& out) {
        // (dist, seq) is unique per item, so any sort by it gives the heap-sort order. Distances
        // that are numbers from +0 up order like their bits, so large sets are radix sorted on
        // (distance bits, seq); anything else (a NaN from a NaN query) keeps the comparison sort.
        bool byBits = heap_.size() >= kRadixFrom && seq_ <= std::numeric_limits<uint32_t>::max();
        for (size_t i = 0; byBits && i < heap_.size(); ++i) byBits = heap_[i].dist >= 0.0f;
        if (byBits)
            radixSort();
        else
            std::sort(heap_.begin(), heap_.end());
        out.resize(heap_.size());
        for (size_t i = 0; i < heap_.size(); ++i) out[i] = heap_[i].index;
    }

private:
    struct Item {  // 16 bytes: the heap moves items on every insertion
        float dist;
        uint32_t index;
        uint64_t seq;
        bool operator<(const Item& o) const { return dist < o.dist || (dist == o.dist && seq < o.seq); }
    };
    static constexpr size_t kRadixFrom = 256;

    // Stable LSD radix sort of heap_ by (distance bits, seq) in six 11-bit digits; a digit
    // every item shares is skipped. -0 counts as +0, as the comparison has it.
    void radixSort() {
        constexpr int kBits = 11, kPasses = 6;
        constexpr size_t kBuckets = size_t{1} << kBits;
        const auto key = [](const Item& it) {
            return (static_cast<uint64_t>(std::bit_cast<uint32_t>(it.dist + 0.0f)) << 32) |
                   static_cast<uint32_t>(it.seq);
        };
        const size_t m = heap_.size();
        counts_.assign(kPasses * kBuckets, 0);
        for (const Item& it : heap_) {
            const uint64_t k = key(it);
            for (int p = 0; p < kPasses; ++p) ++counts_[p * kBuckets + ((k >> (kBits * p)) & (kBuckets - 1))];
        }
        spare_.resize(m);
        for (int p = 0; p < kPasses; ++p) {
            uint32_t* c = &counts_[p * kBuckets];
            const int shift = kBits * p;
            if (c[(key(heap_[0]) >> shift) & (kBuckets - 1)] == m) continue;
            uint32_t sum = 0;
            for (size_t b = 0; b < kBuckets; ++b) sum += std::exchange(c[b], sum);
            for (const Item& it : heap_) spare_[c[(key(it) >> shift) & (kBuckets - 1)]++] = it;
            heap_.swap(spare_);
        }
    }

    size_t capacity_;
    uint64_t seq_ = 0;
    std::vector<Item> heap_;
    std::vector<Item> spare_;
    std::vector<uint32_t> counts_;
};

// Below this many neighbours the plain insertion-sorted set is faster.
constexpr size_t kHeapResultSetFrom = 48;

#if defined(__SSE2__)
// nanoflann's insertion-sorted set (ascending distances, an equal distance placed after those
// already kept, a full set taking a point only when it is strictly nearer than its worst,
// worstDist() the largest float until full) for fewer than kHeapResultSetFrom neighbours,
// inserting without branches four places at a time: place j keeps its distance if that is not
// greater than the new one, takes the new one if only its left neighbour's is not greater,
// and otherwise takes its left neighbour's. Unused places hold +infinity. Only for searches
// that offer finite distances below worstDist() at the leaf's start, as the flat search does.
class LaneKnnResultSet {
public:
    explicit LaneKnnResultSet(size_t capacity) : capacity_(capacity), groups_((capacity + 3) / 4) {
        std::fill(dists_, dists_ + 4 * groups_, std::numeric_limits<float>::infinity());
    }
    bool addPoint(float dist, uint32_t index) {
        if (count_ == capacity_ && !(dists_[capacity_ - 1] > dist)) return true;
        const __m128 d = _mm_set1_ps(dist);
        const __m128i id = _mm_set1_epi32(static_cast<int32_t>(index));
        __m128i carryD = _mm_castps_si128(_mm_set1_ps(-std::numeric_limits<float>::infinity()));
        __m128i carryI = _mm_setzero_si128();
        for (size_t g = 0; g < groups_; ++g) {
            const __m128 old = _mm_load_ps(dists_ + 4 * g);
            const __m128i oldI = _mm_load_si128(reinterpret_cast<const __m128i*>(indices_ + 4 * g));
            const __m128i oldBits = _mm_castps_si128(old);
            const __m128 prev = _mm_castsi128_ps(_mm_or_si128(_mm_slli_si128(oldBits, 4), _mm_srli_si128(carryD, 12)));
            const __m128i prevI = _mm_or_si128(_mm_slli_si128(oldI, 4), _mm_srli_si128(carryI, 12));
            const __m128 keep = _mm_cmple_ps(old, d);
            const __m128 here = _mm_andnot_ps(keep, _mm_cmple_ps(prev, d));
            const __m128 moved = _mm_andnot_ps(_mm_or_ps(keep, here), _mm_castsi128_ps(_mm_set1_epi32(-1)));
            const __m128 nd = _mm_or_ps(_mm_or_ps(_mm_and_ps(keep, old), _mm_and_ps(here, d)), _mm_and_ps(moved, prev));
            const __m128i ki = _mm_castps_si128(keep), hi = _mm_castps_si128(here), mi = _mm_castps_si128(moved);
            const __m128i ni = _mm_or_si128(_mm_or_si128(_mm_and_si128(ki, oldI), _mm_and_si128(hi, id)),
                                            _mm_and_si128(mi, prevI));
            carryD = oldBits;
            carryI = oldI;
            _mm_store_ps(dists_ + 4 * g, nd);
            _mm_store_si128(reinterpret_cast<__m128i*>(indices_ + 4 * g), ni);
        }
        if (count_ < capacity_) ++count_;
        return true;
    }
    float worstDist() const {
        return count_ == capacity_ ? dists_[capacity_ - 1] : std::numeric_limits<float>::max();
    }
    size_t size() const { return count_; }
    const uint32_t* indices() const { return indices_; }

private:
    size_t capacity_, groups_;
    size_t count_ = 0;
    alignas(16) float dists_[kHeapResultSetFrom];
    alignas(16) uint32_t indices_[kHeapResultSetFrom] = {};
};
#endif
}  // namespace

// Search over a FlatPointTree. It replays the tree search of the tree it was copied from step
// by step: the same initial box distances, the same choice of the nearer child (the sum of the
// two differences to the split interval below zero), the same incremental box distance for the
// other child, tested against the result set's worst distance once the nearer child is done,
// and every point of a leaf tested against the worst distance found on entering the leaf, in
// slot order, with the same float expressions. The recursion becomes an explicit stack whose
// entries carry the other child's box distance and per-axis cut distances.
struct FlatTreeSearch {
    struct Pending {
        uint32_t unit;
        float mind;
        float axis[3];
    };
    // One query's search in progress: where it stands and what is left to try. A search runs
    // in steps that each end where the next unit lies away from the current one, after asking
    // for that unit's cache lines, so several queries' searches can take turns while their
    // memory arrives; the steps of one query are the same whoever runs in between.
    struct Cursor {
        const float* q = nullptr;
        float axis[3] = {0, 0, 0};
        float mind = 0;
        uint32_t unit = 0;
        size_t depth = 0;
        std::vector<Pending> stack;
    };

    static void copyTree(FlatPointTree& flat, const PointTree& tree);

    // Sets the cursor at the root; false when the tree holds no point (nothing to search).
    static bool start(const FlatPointTree& t, Cursor& c, const float* q) {
        if (t.count_ == 0 || t.units_ == 0) return false;
        c.q = q;
        c.axis[0] = c.axis[1] = c.axis[2] = 0;
        c.mind = 0;
        for (int i = 0; i < 3; ++i) {
            if (q[i] < t.rootLow_[i]) {
                c.axis[i] = (q[i] - t.rootLow_[i]) * (q[i] - t.rootLow_[i]);
                c.mind += c.axis[i];
            }
            if (q[i] > t.rootHigh_[i]) {
                c.axis[i] = (q[i] - t.rootHigh_[i]) * (q[i] - t.rootHigh_[i]);
                c.mind += c.axis[i];
            }
        }
        c.unit = 0;
        c.depth = 0;
        return true;
    }

    static void prefetchUnit(const uint32_t* words, uint32_t unit) {
        const char* at = reinterpret_cast<const char*>(words + 4 * static_cast<size_t>(unit));
        // A leaf of up to ten points spans about four lines; an inner node's first descendants follow it.
        __builtin_prefetch(at);
        __builtin_prefetch(at + 64);
        __builtin_prefetch(at + 128);
        __builtin_prefetch(at + 192);
    }

    // Runs the search until its next unit is not the one right after the current one (with
    // kTakeTurns; without, to its end); false when the search is complete.
    template <bool kTakeTurns, class ResultSet>
    static bool step(const FlatPointTree& t, Cursor& c, ResultSet& result) {
        const uint32_t* words = t.words_.get();
        const float* q = c.q;
        std::vector<Pending>& stack = c.stack;
        float* axis = c.axis;
        uint32_t unit = c.unit;
        size_t depth = c.depth;
#if defined(__SSE2__)
        const __m128 qx = _mm_set1_ps(q[0]), qy = _mm_set1_ps(q[1]), qz = _mm_set1_ps(q[2]);
#endif
        alignas(16) float dist[64];
        for (;;) {
            const uint32_t* nd = words + 4 * static_cast<size_t>(unit);
            const uint32_t shape = nd[3];
            if ((shape & 3u) != 3u) {
                const float low = std::bit_cast<float>(nd[0]);
                const float high = std::bit_cast<float>(nd[1]);
                const float val = q[shape];
                const float diff1 = val - low;
                const float diff2 = val - high;
                uint32_t best, other;
                float cut;
                if ((diff1 + diff2) < 0) {
                    best = unit + 1;
                    other = nd[2];
                    cut = (val - high) * (val - high);
                } else {
                    best = nd[2];
                    other = unit + 1;
                    cut = (val - low) * (val - low);
                }
                if (depth == stack.size()) stack.resize(2 * depth + 32);
                Pending& p = stack[depth++];
                p.unit = other;
                p.mind = c.mind + cut - axis[shape];
                p.axis[0] = axis[0];
                p.axis[1] = axis[1];
                p.axis[2] = axis[2];
                p.axis[shape] = cut;
                const bool adjacent = best == unit + 1;
                unit = best;
                if (adjacent || !kTakeTurns) continue;
                prefetchUnit(words, unit);
                c.unit = unit;
                c.depth = depth;
                return true;
            }
            // Leaf: every point nearer than the worst distance on entry is offered, in slot order.
            const size_t count = shape >> 2;
            const size_t padded = (count + 3) & ~size_t{3};
            const uint32_t* xs = nd + 4;
            const uint32_t* index = xs + 3 * padded;
            const float worst = result.worstDist();
            for (size_t g = 0; g < count; g += 64) {
                const size_t gEnd = std::min(count, g + 64);
                uint64_t hits = 0;
#if defined(__SSE2__)
                const float* x = reinterpret_cast<const float*>(xs);  // the intrinsics' loads may alias
                const __m128 w = _mm_set1_ps(worst);
                for (size_t j = g; j < gEnd; j += 4) {
                    const __m128 dx = _mm_sub_ps(qx, _mm_loadu_ps(x + j));
                    const __m128 dy = _mm_sub_ps(qy, _mm_loadu_ps(x + padded + j));
                    const __m128 dz = _mm_sub_ps(qz, _mm_loadu_ps(x + 2 * padded + j));
                    const __m128 d =
                        _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
                    _mm_store_ps(dist + (j - g), d);
                    hits |= static_cast<uint64_t>(_mm_movemask_ps(_mm_cmplt_ps(d, w))) << (j - g);
                }
                if (gEnd - g < 64) hits &= (uint64_t{1} << (gEnd - g)) - 1;
#else
                for (size_t j = g; j < gEnd; ++j) {
                    const float dx = q[0] - std::bit_cast<float>(xs[j]);
                    const float dy = q[1] - std::bit_cast<float>(xs[padded + j]);
                    const float dz = q[2] - std::bit_cast<float>(xs[2 * padded + j]);
                    const float d = (dx * dx + dy * dy) + dz * dz;
                    dist[j - g] = d;
                    if (d < worst) hits |= uint64_t{1} << (j - g);
                }
#endif
                while (hits) {
                    const unsigned j = static_cast<unsigned>(__builtin_ctzll(hits));
                    hits &= hits - 1;
                    result.addPoint(dist[j], index[g + j]);
                }
            }
            // Next: the most recent other child whose box is not farther than the worst kept.
            for (;;) {
                if (depth == 0) {
                    c.depth = 0;
                    return false;
                }
                const Pending& p = stack[--depth];
                if (p.mind <= result.worstDist()) {
                    unit = p.unit;
                    c.mind = p.mind;
                    axis[0] = p.axis[0];
                    axis[1] = p.axis[1];
                    axis[2] = p.axis[2];
                    break;
                }
            }
            if constexpr (kTakeTurns) {
                c.unit = unit;
                c.depth = depth;
                prefetchUnit(words, unit);
                return true;
            }
        }
    }

    template <class ResultSet>
    static void search(const FlatPointTree& t, ResultSet& result, const float* q, Cursor& c) {
        if (start(t, c, q)) step<false>(t, c, result);
    }
};

void FlatTreeSearch::copyTree(FlatPointTree& flat, const PointTree& tree) {
    using TreeNode = PointTree::Node;
    flat.count_ = tree.m_size;
    if (flat.count_ == 0 || !tree.root_node) return;
    for (int d = 0; d < 3; ++d) {
        flat.rootLow_[d] = tree.root_bbox[d].low;
        flat.rootHigh_[d] = tree.root_bbox[d].high;
    }
    // Units in depth-first order: a node's first child follows it, its second child's unit is
    // noted when that child is reached. The walk only places the nodes; the units, points
    // included, are written afterwards side by side.
    struct Placed {
        const TreeNode* node;
        size_t unit;
        size_t other;  // inner nodes: unit of the second child
    };
    std::vector<Placed> placed;
    std::vector<std::pair<const TreeNode*, size_t>> todo;  // node, position of the parent waiting for it
    constexpr size_t kNone = std::numeric_limits<size_t>::max();
    todo.emplace_back(tree.root_node, kNone);
    size_t units = 0;
    while (!todo.empty()) {
        const auto [n, parent] = todo.back();
        todo.pop_back();
        if (units > std::numeric_limits<uint32_t>::max())
            throw std::runtime_error("the point set is too large for a flat neighbour index");
        if (parent != kNone) placed[parent].other = units;
        placed.push_back({n, units, 0});
        if (n->child1 == nullptr && n->child2 == nullptr) {
            const size_t c = n->node_type.lr.right - n->node_type.lr.left;
            if (c > (std::numeric_limits<uint32_t>::max() >> 2))
                throw std::runtime_error("the point set is too large for a flat neighbour index");
            units += 1 + ((c + 3) & ~size_t{3});
        } else {
            todo.emplace_back(n->child2, placed.size() - 1);
            todo.emplace_back(n->child1, kNone);
            units += 1;
        }
    }
    flat.words_.reset(new uint32_t[4 * units]);  // every word is written below
    flat.units_ = units;
    uint32_t* words = flat.words_.get();
    const auto& order = tree.vAcc;
    const PointCloudAdaptor& data = tree.dataset;
    WorkerPool::processPool().parallelFor(placed.size(), [&](size_t begin, size_t end) {
        for (size_t p = begin; p < end; ++p) {
            const TreeNode* n = placed[p].node;
            uint32_t* w = words + 4 * placed[p].unit;
            if (n->child1 != nullptr || n->child2 != nullptr) {
                w[0] = std::bit_cast<uint32_t>(n->node_type.sub.divlow);
                w[1] = std::bit_cast<uint32_t>(n->node_type.sub.divhigh);
                w[2] = static_cast<uint32_t>(placed[p].other);
                w[3] = static_cast<uint32_t>(n->node_type.sub.divfeat);
                continue;
            }
            const size_t left = n->node_type.lr.left;
            const size_t c = n->node_type.lr.right - left;
            const size_t padded = (c + 3) & ~size_t{3};
            w[0] = w[1] = w[2] = 0;
            w[3] = static_cast<uint32_t>(c << 2) | 3u;
            uint32_t* runs = w + 4;
            for (size_t j = 0; j < c; ++j) {
                const uint32_t i = order[left + j];
                runs[j] = std::bit_cast<uint32_t>(data.kdtree_get_pt(i, 0));
                runs[padded + j] = std::bit_cast<uint32_t>(data.kdtree_get_pt(i, 1));
                runs[2 * padded + j] = std::bit_cast<uint32_t>(data.kdtree_get_pt(i, 2));
                runs[3 * padded + j] = i;
            }
            for (size_t j = c; j < padded; ++j)
                runs[j] = runs[padded + j] = runs[2 * padded + j] = runs[3 * padded + j] = 0;
        }
    });
}

FlatPointTree::FlatPointTree(const PointTree& tree) { FlatTreeSearch::copyTree(*this, tree); }

namespace {
// Scratch buffers of one querying thread, reused across its queries.
struct KnnScratch {
    std::vector<uint32_t> idx;
    std::vector<float> dist;
    FlatTreeSearch::Cursor cursor;
};

void searchTree(const PointTree& tree, nanoflann::KNNResultSet<float, uint32_t, size_t>& result, const float* query,
                KnnScratch&) {
    tree.findNeighbors(result, query, nanoflann::SearchParams(32, 0.0f, true));
}
void searchTree(const PointTree& tree, HeapKnnResultSet& result, const float* query, KnnScratch&) {
    tree.findNeighbors(result, query, nanoflann::SearchParams(32, 0.0f, true));
}
template <class ResultSet>
void searchTree(const FlatPointTree& tree, ResultSet& result, const float* query, KnnScratch& scratch) {
    FlatTreeSearch::search(tree, result, query, scratch.cursor);
}

// Writes the k nearest indices of `query` to out[0 .. k - 1], padded with the last found.
template <class Tree>
void knnQueryInto(const Tree& tree, size_t pointCount, const float* query, size_t k, int64_t* out,
                  KnnScratch& scratch) {
    std::fill(out, out + k, 0);
    const size_t m = std::min(pointCount, k);
    if (m == 0) return;
    size_t found = 0;
    if (m >= kHeapResultSetFrom) {
        HeapKnnResultSet result(m);
        searchTree(tree, result, query, scratch);
        result.sortedIndices(scratch.idx);
        found = scratch.idx.size();
    }
#if defined(__SSE2__)
    else if constexpr (std::is_same_v<Tree, FlatPointTree>) {
        LaneKnnResultSet result(m);
        searchTree(tree, result, query, scratch);
        found = result.size();
        scratch.idx.assign(result.indices(), result.indices() + found);
    }
#endif
    else {
        scratch.idx.resize(m);
        scratch.dist.resize(m);
        nanoflann::KNNResultSet<float, uint32_t, size_t> result(m);
        result.init(scratch.idx.data(), scratch.dist.data());
        searchTree(tree, result, query, scratch);
        found = result.size();
    }
    if (found == 0) return;
    for (size_t i = 0; i < m; ++i) out[i] = scratch.idx[std::min(i, found - 1)];
    for (size_t i = m; i < k; ++i) out[i] = out[m - 1];
}
}  // namespace

std::vector<int64_t> knnQuery(const PointTree& tree, size_t pointCount, const float* query, int k) {
    std::vector<int64_t> out(k > 0 ? static_cast<size_t>(k) : 0, 0);
    KnnScratch scratch;
    knnQueryInto(tree, pointCount, query, out.size(), out.data(), scratch);
    return out;
}

float treeDistance(const PointTree& tree, const float* query, size_t index) {
    return tree.distance.evalMetric(query, static_cast<uint32_t>(index), 3);
}

namespace {
// Takes every point the search meets within a fixed bound. The tree keeps a point whose
// distance is strictly below worstDist(), so the bound is the next float above the largest
// distance wanted.
class WithinResultSet {
public:
    WithinResultSet(float maxSquaredDistance, std::vector<int64_t>& out)
        : bound_(std::nextafter(maxSquaredDistance, std::numeric_limits<float>::infinity())), out_(out) {}
    bool addPoint(float, uint32_t index) {
        out_.push_back(index);
        return true;
    }
    float worstDist() const { return bound_; }
    bool full() const { return true; }

private:
    float bound_;
    std::vector<int64_t>& out_;
};
}  // namespace

std::vector<int64_t> pointsWithin(const PointTree& tree, const float* query, float maxSquaredDistance) {
    std::vector<int64_t> out;
    if (tree.m_size == 0 || !(maxSquaredDistance >= 0)) return out;
    WithinResultSet result(maxSquaredDistance, out);
    tree.findNeighbors(result, query, nanoflann::SearchParams(32, 0.0f, false));
    return out;
}

std::vector<int64_t> knnQuery(const FlatPointTree& tree, size_t pointCount, const float* query, int k) {
    std::vector<int64_t> out(k > 0 ? static_cast<size_t>(k) : 0, 0);
    KnnScratch scratch;
    knnQueryInto(tree, pointCount, query, out.size(), out.data(), scratch);
    return out;
}

namespace {
// Spreads the low 10 bits of v to every third bit.
uint32_t spreadBits3(uint32_t v) {
    v &= 0x3ffu;
    v = (v | (v << 16)) & 0x030000ffu;
    v = (v | (v << 8)) & 0x0300f00fu;
    v = (v | (v << 4)) & 0x030c30c3u;
    v = (v | (v << 2)) & 0x09249249u;
    return v;
}

// Below this many queries a batch is answered in its own order.
constexpr size_t kOrderBatchFrom = 2048;
// A batch searches a flat copy of the tree when it has at least one query per this many points.
constexpr size_t kFlatCopyPointsPerQuery = 16;
// Largest tree copied: its units (nodes, and leaves with their padded runs) stay addressable by 32 bits.
constexpr size_t kFlatCopyMaxPoints = size_t{1} << 29;
// Flat trees from this size (a tenth of a million points) have their searches take turns.
constexpr size_t kTurnsFromBytes = size_t{4} << 20;
// Queries a worker takes at a time: a few hundred microseconds of work, consecutive on the curve.
constexpr size_t kQueriesPerChunk = 256;

// Visiting order of a batch of queries: along a Z-order curve of 1024 cells per axis over
// the batch's bounding box. Consecutive queries then descend through the same tree nodes and
// read the same points, so the tree and the point list stay in cache instead of each query
// missing on its own path. Queries with a non-finite coordinate go last. The order is a
// stable function of the batch alone.
std::vector<uint32_t> zOrderOfQueries(const std::vector<float>& queries, size_t q) {
    // The batch is cut into one block per worker; each step below runs block by block side by
    // side. The box is a minimum and maximum (the same whatever the blocks), and the sort is a
    // stable radix sort whose per-block counts keep every block's items in block order, so the
    // order does not depend on the blocks either.
    WorkerPool& pool = WorkerPool::processPool();
    const size_t blocks = std::clamp<size_t>(q / 4096, 1, static_cast<size_t>(std::max(pool.workerCount(), 1)));
    const size_t grain = (q + blocks - 1) / blocks;
    const auto eachBlock = [&](const std::function<void(size_t, size_t, size_t)>& fn) {
        pool.parallelForChunks(q, grain, [&](size_t begin, size_t end) {
            for (size_t t = begin / grain; t * grain < end; ++t) fn(t, t * grain, std::min(end, (t + 1) * grain));
        });
    };
    constexpr float kMax = std::numeric_limits<float>::max(), kLowest = std::numeric_limits<float>::lowest();
    std::vector<std::array<float, 6>> boxes(blocks, {kMax, kMax, kMax, kLowest, kLowest, kLowest});
    eachBlock([&](size_t t, size_t begin, size_t end) {
        std::array<float, 6>& box = boxes[t];
        for (size_t i = begin; i < end; ++i)
            for (int d = 0; d < 3; ++d) {
                const float v = queries[3 * i + d];
                if (std::isfinite(v)) {
                    box[d] = std::min(box[d], v);
                    box[3 + d] = std::max(box[3 + d], v);
                }
            }
    });
    float lo[3] = {kMax, kMax, kMax};
    float hi[3] = {kLowest, kLowest, kLowest};
    for (const auto& box : boxes)
        for (int d = 0; d < 3; ++d) {
            lo[d] = std::min(lo[d], box[d]);
            hi[d] = std::max(hi[d], box[3 + d]);
        }
    double scale[3];
    for (int d = 0; d < 3; ++d) {
        const double extent = hi[d] >= lo[d] ? static_cast<double>(hi[d]) - static_cast<double>(lo[d]) : 0.0;
        scale[d] = extent > 0 ? 1023.0 / extent : 0.0;
    }
    constexpr uint64_t kLast = uint64_t{1} << 30;  // above every 30-bit curve key
    // (key, index) pairs, sorted stably by key: three passes of 11 bits over bits 32..62.
    std::vector<uint64_t> items(q), spare(q);
    eachBlock([&](size_t, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const float* p = &queries[3 * i];
            uint64_t key = kLast;
            if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) {
                uint32_t k = 0;
                for (int d = 0; d < 3; ++d) {
                    const double c = (static_cast<double>(p[d]) - static_cast<double>(lo[d])) * scale[d];
                    k |= spreadBits3(static_cast<uint32_t>(std::clamp(c, 0.0, 1023.0))) << d;
                }
                key = k;
            }
            items[i] = (key << 32) | i;
        }
    });
    constexpr size_t kBuckets = 2048;
    std::vector<size_t> counts(blocks * kBuckets);
    for (int pass = 0; pass < 3; ++pass) {
        const int shift = 32 + 11 * pass;
        eachBlock([&](size_t t, size_t begin, size_t end) {
            size_t* c = &counts[t * kBuckets];
            std::fill(c, c + kBuckets, 0);
            for (size_t i = begin; i < end; ++i) ++c[(items[i] >> shift) & (kBuckets - 1)];
        });
        size_t sum = 0;
        for (size_t b = 0; b < kBuckets; ++b)
            for (size_t t = 0; t < blocks; ++t) sum += std::exchange(counts[t * kBuckets + b], sum);
        eachBlock([&](size_t t, size_t begin, size_t end) {
            size_t* c = &counts[t * kBuckets];
            for (size_t i = begin; i < end; ++i) spare[c[(items[i] >> shift) & (kBuckets - 1)]++] = items[i];
        });
        items.swap(spare);
    }
    std::vector<uint32_t> order(q);
    eachBlock([&](size_t, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) order[i] = static_cast<uint32_t>(items[i]);
    });
    return order;
}

// Answers queries begin .. end - 1 of a batch (query i = order[j], or j without an order) on a
// flat tree with several searches taking turns, each writing its own row as it completes.
// Each search runs exactly as it would alone, so the rows are those of one search per query.
template <class ResultSet>
void interleavedRows(const FlatPointTree& tree, size_t m, size_t kk, const std::vector<float>& queries,
                     const uint32_t* order, size_t begin, size_t end, int64_t* out) {
    constexpr size_t kTurns = 8;
    FlatTreeSearch::Cursor cursors[kTurns];
    std::optional<ResultSet> results[kTurns];
    size_t rows[kTurns];
    bool live[kTurns] = {};
    std::vector<uint32_t> sorted;
    size_t next = begin;
    const auto finish = [&](size_t s) {
        ResultSet& r = *results[s];
        const uint32_t* idx = nullptr;
        size_t found = 0;
        if constexpr (std::is_same_v<ResultSet, HeapKnnResultSet>) {
            r.sortedIndices(sorted);
            idx = sorted.data();
            found = sorted.size();
        } else {
            idx = r.indices();
            found = r.size();
        }
        if (found == 0) return;
        int64_t* row = out + rows[s] * kk;
        for (size_t i = 0; i < m; ++i) row[i] = idx[std::min(i, found - 1)];
        for (size_t i = m; i < kk; ++i) row[i] = row[m - 1];
    };
    const auto launch = [&](size_t s) {
        live[s] = false;
        while (next < end) {
            const size_t i = order ? order[next] : next;
            ++next;
            rows[s] = i;
            results[s].emplace(m);
            if (FlatTreeSearch::start(tree, cursors[s], &queries[3 * i])) {
                live[s] = true;
                return;
            }
        }
    };
    size_t running = 0;
    for (size_t s = 0; s < kTurns; ++s) {
        launch(s);
        running += live[s] ? 1 : 0;
    }
    while (running > 0)
        for (size_t s = 0; s < kTurns; ++s) {
            if (!live[s] || FlatTreeSearch::step<true>(tree, cursors[s], *results[s])) continue;
            finish(s);
            launch(s);
            if (!live[s]) --running;
        }
}

template <class Tree>
void answerChunk(const Tree& tree, size_t pointCount, const std::vector<float>& queries, size_t kk,
                 const uint32_t* order, size_t begin, size_t end, int64_t* out) {
#if defined(__SSE2__)
    // Searches take turns only where the tree is larger than the caches; within them one search
    // after the other is faster.
    if constexpr (std::is_same_v<Tree, FlatPointTree>)
        if (tree.bytes() >= kTurnsFromBytes) {
        const size_t m = std::min(pointCount, kk);
        if (m == 0) return;  // rows stay zero
        if (m < kHeapResultSetFrom)
            interleavedRows<LaneKnnResultSet>(tree, m, kk, queries, order, begin, end, out);
        else
            interleavedRows<HeapKnnResultSet>(tree, m, kk, queries, order, begin, end, out);
        return;
    }
#endif
    KnnScratch scratch;
    for (size_t j = begin; j < end; ++j) {
        const size_t i = order ? order[j] : j;
        knnQueryInto(tree, pointCount, &queries[3 * i], kk, out + i * kk, scratch);
    }
}

template <class Tree>
std::vector<int64_t> batchRows(const Tree& tree, size_t pointCount, const std::vector<float>& queries, int k,
                               BatchOrder visit) {
    const size_t q = queries.size() / 3;
    const size_t kk = k > 0 ? static_cast<size_t>(k) : 0;
    std::vector<int64_t> out(q * kk, 0);
    if (kk == 0 || q == 0) return out;
    // Every query is answered on its own and written to its own row, so the visiting order
    // and the pool's chunking cannot change the rows.
    std::vector<uint32_t> order;
    if (visit == BatchOrder::Curve && q >= kOrderBatchFrom && q <= std::numeric_limits<uint32_t>::max())
        order = zOrderOfQueries(queries, q);
    const uint32_t* visiting = order.empty() ? nullptr : order.data();
    WorkerPool::processPool().parallelForChunks(q, kQueriesPerChunk, [&](size_t begin, size_t end) {
        answerChunk(tree, pointCount, queries, kk, visiting, begin, end, out.data());
    });
    return out;
}
}  // namespace

std::vector<int64_t> knnQueryBatch(const PointTree& tree, size_t pointCount, const std::vector<float>& queries, int k,
                                   BatchOrder visit) {
    // A batch with a query for every few points pays the flat copy back many times over (a
    // point costs a few nanoseconds to copy, a query microseconds); a handful of queries into a
    // large tree is answered by the tree itself.
    const size_t q = queries.size() / 3;
    if (k > 0 && q > 0 && q >= tree.m_size / kFlatCopyPointsPerQuery && tree.m_size <= kFlatCopyMaxPoints) {
        const FlatPointTree flat(tree);
        return batchRows(flat, pointCount, queries, k, visit);
    }
    return batchRows(tree, pointCount, queries, k, visit);
}

std::vector<int64_t> knnQueryBatch(const FlatPointTree& tree, size_t pointCount, const std::vector<float>& queries,
                                   int k, BatchOrder visit) {
    return batchRows(tree, pointCount, queries, k, visit);
}

std::vector<int64_t> knnSearch(const std::vector<float>& points, const std::vector<float>& queries, int k) {
    PointCloudAdaptor adaptor(&points);
    const auto tree = makePointTree(adaptor);
    return knnQueryBatch(*tree, points.size() / 3, queries, k);
}

namespace {
// One farthest-point step over the points in x, y, z runs: lowers best[j] to the squared
// distance from (cx, cy, cz) where that is smaller and returns the first index of the largest
// best[j]. Padding entries hold best = -infinity and never win. The distance expression and
// the strict comparisons are those of the plain loop
//     d = (dy * dy + dx * dx) + dz * dz;  if (d < best[j]) best[j] = d;
//     if (best[j] > farthest) { farthest = best[j]; next = j; }   (farthest starts at -1)
// so the picks are the same, ties included: every best[j] is +0 or more (never NaN: a NaN
// distance leaves it unchanged), and the first index of the maximum is what the strict
// comparison keeps. Each lane keeps the first index of its own maximum; the smallest index
// among the lanes holding the overall maximum is then the plain loop's pick.
size_t farthestStep(const float* xs, const float* ys, const float* zs, float* best, size_t padded, float cx, float cy,
                    float cz) {
#if defined(__SSE2__)
    const __m128 vx = _mm_set1_ps(cx), vy = _mm_set1_ps(cy), vz = _mm_set1_ps(cz);
    __m128 maxA = _mm_set1_ps(-1.0f), maxB = maxA;
    __m128i idxA = _mm_setzero_si128(), idxB = idxA;
    __m128i at = _mm_setr_epi32(0, 1, 2, 3);
    const __m128i four = _mm_set1_epi32(4), eight = _mm_set1_epi32(8);
    size_t j = 0;
    const auto step = [&](size_t o, __m128& mx, __m128i& ix, __m128i pos) {
        const __m128 dx = _mm_sub_ps(_mm_loadu_ps(xs + o), vx);
        const __m128 dy = _mm_sub_ps(_mm_loadu_ps(ys + o), vy);
        const __m128 dz = _mm_sub_ps(_mm_loadu_ps(zs + o), vz);
        const __m128 d = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dy, dy), _mm_mul_ps(dx, dx)), _mm_mul_ps(dz, dz));
        const __m128 b = _mm_min_ps(d, _mm_loadu_ps(best + o));  // d < b ? d : b
        _mm_storeu_ps(best + o, b);
        const __m128 gt = _mm_cmpgt_ps(b, mx);
        mx = _mm_or_ps(_mm_and_ps(gt, b), _mm_andnot_ps(gt, mx));
        const __m128i g = _mm_castps_si128(gt);
        ix = _mm_or_si128(_mm_and_si128(g, pos), _mm_andnot_si128(g, ix));
    };
    for (; j + 8 <= padded; j += 8) {
        step(j, maxA, idxA, at);
        step(j + 4, maxB, idxB, _mm_add_epi32(at, four));
        at = _mm_add_epi32(at, eight);
    }
    if (j < padded) step(j, maxA, idxA, at);
    alignas(16) float m[8];
    alignas(16) int32_t ix[8];
    _mm_store_ps(m, maxA);
    _mm_store_ps(m + 4, maxB);
    _mm_store_si128(reinterpret_cast<__m128i*>(ix), idxA);
    _mm_store_si128(reinterpret_cast<__m128i*>(ix + 4), idxB);
    float top = -1.0f;
    size_t next = 0;
    bool any = false;
    for (int l = 0; l < 8; ++l) {
        if (m[l] > top) {
            top = m[l];
            next = static_cast<size_t>(ix[l]);
            any = true;
        } else if (any && m[l] == top && static_cast<size_t>(ix[l]) < next) {
            next = static_cast<size_t>(ix[l]);
        }
    }
    return next;
#else
    size_t next = 0;
    float farthest = -1.0f;
    for (size_t j = 0; j < padded; ++j) {
        const float dx = xs[j] - cx, dy = ys[j] - cy, dz = zs[j] - cz;
        const float d = (dy * dy + dx * dx) + dz * dz;
        if (d < best[j]) best[j] = d;
        if (best[j] > farthest) {
            farthest = best[j];
            next = j;
        }
    }
    return next;
#endif
}
}  // namespace

std::vector<int64_t> farthestPointSamplingPlain(const std::vector<float>& points, int64_t target, int64_t startIndex) {
    const size_t count = points.size() / 3;
    std::vector<int64_t> picks;
    picks.reserve(static_cast<size_t>(target));
    std::vector<float> best(count, std::numeric_limits<float>::infinity());
    int64_t current = startIndex;
    for (int64_t i = 0; i < target; ++i) {
        picks.push_back(current);
        const float cx = points[3 * current], cy = points[3 * current + 1], cz = points[3 * current + 2];
        int64_t next = 0;
        float nextDist = -1.0f;
        for (size_t j = 0; j < count; ++j) {
            const float dx = points[3 * j] - cx;
            const float dy = points[3 * j + 1] - cy;
            const float dz = points[3 * j + 2] - cz;
            const float d = (dy * dy + dx * dx) + dz * dz;
            float& b = best[j];
            if (d < b) b = d;
            if (b > nextDist) {
                nextDist = b;
                next = static_cast<int64_t>(j);
            }
        }
        current = next;
    }
    return picks;
}

std::vector<int64_t> farthestPointSampling(const std::vector<float>& points, int64_t target, std::mt19937_64& rng,
                                           int64_t startIndex) {
    const int64_t n = static_cast<int64_t>(points.size() / 3);
    std::vector<int64_t> picks;
    if (target >= n) {
        picks.resize(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) picks[static_cast<size_t>(i)] = i;
        return picks;
    }
    if (startIndex < 0 || startIndex >= n) startIndex = drawInRange(rng, 0, n - 1);
    if (target <= 0) return picks;
    const size_t count = static_cast<size_t>(n);
    if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        return farthestPointSamplingPlain(points, target, startIndex);  // beyond the 32-bit lane indices
    picks.reserve(static_cast<size_t>(target));
    // x, y, z and the best distances in runs padded to a multiple of four.
    const size_t padded = (count + 3) & ~size_t{3};
    std::vector<float> runs(4 * padded, 0.0f);
    float* xs = runs.data();
    float* ys = xs + padded;
    float* zs = ys + padded;
    float* best = zs + padded;
    for (size_t j = 0; j < count; ++j) {
        xs[j] = points[3 * j];
        ys[j] = points[3 * j + 1];
        zs[j] = points[3 * j + 2];
        best[j] = std::numeric_limits<float>::infinity();
    }
    for (size_t j = count; j < padded; ++j) best[j] = -std::numeric_limits<float>::infinity();
    size_t current = static_cast<size_t>(startIndex);
    for (int64_t i = 0; i < target; ++i) {
        picks.push_back(static_cast<int64_t>(current));
        current = farthestStep(xs, ys, zs, best, padded, xs[current], ys[current], zs[current]);
    }
    return picks;
}

std::vector<int64_t> randomSubsample(int64_t count, int64_t target, std::mt19937_64& rng) {
    std::vector<int64_t> list(static_cast<size_t>(std::max<int64_t>(count, 0)));
    for (int64_t i = 0; i < count; ++i) list[static_cast<size_t>(i)] = i;
    if (target < count) {
        const int64_t t = std::max<int64_t>(target, 0);
        for (int64_t i = 0; i < t; ++i) {
            const int64_t j = drawInRange(rng, 0, count - i - 1);
            std::swap(list[static_cast<size_t>(i)], list[static_cast<size_t>(i + j)]);
        }
        list.resize(static_cast<size_t>(t));
    }
    return list;
}

namespace {
uint64_t fnv1a64(int64_t v) {
    uint64_t h = 14695981039346656037ull;
    const uint64_t u = static_cast<uint64_t>(v);
    for (int b = 0; b < 8; ++b) {
        h ^= (u >> (8 * b)) & 0xffu;
        h *= 1099511628211ull;
    }
    return h;
}

struct VoxelKey {
    int64_t x, y, z;
    bool operator==(const VoxelKey& o) const { return x == o.x && y == o.y && z == o.z; }
};
struct VoxelKeyHasher {
    size_t operator()(const VoxelKey& k) const { return voxelKeyHash(k.x, k.y, k.z); }
};
struct Voxel {
    double sx = 0, sy = 0, sz = 0, sr = 0, sg = 0, sb = 0, si = 0;
    uint64_t count = 0;
    std::vector<std::pair<int32_t, uint64_t>> marks;  // in first-seen order
};

// floor(v / size) as a 64-bit key; refuses values whose key does not fit.
int64_t voxelIndex(double v, double size) {
    const double q = std::floor(v / size);
    // 2^63 is exactly representable; every double below it converts without overflow.
    if (!(q >= -9223372036854775808.0 && q < 9223372036854775808.0))
        throw std::runtime_error("the voxel size is too small for the extent of the cloud: a voxel index does not fit "
                                 "in 64 bits - raise the voxel size");
    return static_cast<int64_t>(q);
}

// Counts the kept points and indexes them; every mode ends with this.
void indexKeptPoints(SubsampledCloud& c) {
    c.count = c.positions.size() / 3;
    c.adaptor = std::make_unique<PointCloudAdaptor>(&c.positions);
    c.tree = makePointTree(*c.adaptor);
}
}  // namespace

uint64_t voxelKeyHash(int64_t kx, int64_t ky, int64_t kz) {
    return ((fnv1a64(kx) * 1000003ull) ^ fnv1a64(ky)) * 1000003ull ^ fnv1a64(kz);
}

std::unique_ptr<SubsampledCloud> subsampleCloud(const std::vector<float>& positions, const std::vector<float>& colours,
                                                const std::vector<float>& intensities, const std::vector<int32_t>& marks,
                                                double voxelSize, bool shiftToMinimum, const SubsamplingOptions& options) {
    const size_t n = positions.size() / 3;
    const bool hasColours = !colours.empty(), hasIntensity = !intensities.empty(), hasMarks = !marks.empty();
    // Attribute lists that do not match the point count would be read past their ends.
    if ((hasColours && colours.size() != 3 * n) || (hasIntensity && intensities.size() != n) ||
        (hasMarks && marks.size() != n))
        throw std::runtime_error("the cloud's colours, intensities or marks do not match its point count");
    for (size_t i = 0; i < 3 * n; ++i)
        if (!std::isfinite(positions[i]))
            throw std::runtime_error("point " + std::to_string(i / 3) +
                                     " has a non-finite coordinate (NaN or infinity) - remove such points before "
                                     "segmenting the cloud");

    auto cloud = std::make_unique<SubsampledCloud>();
    SubsampledCloud& c = *cloud;
    c.representative.assign(n, 0);

    std::vector<int64_t> picks;
    if (options.mode == 0) {
        if (!(voxelSize > 0)) {
            c.positions.assign(positions.begin(), positions.begin() + static_cast<ptrdiff_t>(3 * n));
            c.colours = colours;
            c.intensities = intensities;
            c.marks = marks;
            for (size_t i = 0; i < n; ++i) c.representative[i] = static_cast<int64_t>(i);
            indexKeptPoints(c);
            return cloud;
        } else {
            std::vector<float> work(positions.begin(), positions.begin() + static_cast<ptrdiff_t>(3 * n));
            if (shiftToMinimum && n > 0) {
                float mn[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::max()};
                for (size_t i = 0; i < n; ++i)
                    for (int d = 0; d < 3; ++d) mn[d] = std::min(mn[d], work[3 * i + d]);
                for (size_t i = 0; i < n; ++i)
                    for (int d = 0; d < 3; ++d) work[3 * i + d] -= mn[d];
            }
            // Every key is formed (and checked) before the first voxel is recorded.
            std::vector<VoxelKey> keys(n);
            for (size_t i = 0; i < n; ++i)
                keys[i] = {voxelIndex(work[3 * i], voxelSize), voxelIndex(work[3 * i + 1], voxelSize),
                           voxelIndex(work[3 * i + 2], voxelSize)};
            std::unordered_map<VoxelKey, size_t, VoxelKeyHasher> index;
            index.reserve(n / 2 + 1);
            std::vector<Voxel> voxels;
            for (size_t i = 0; i < n; ++i) {
                auto [it, inserted] = index.try_emplace(keys[i], voxels.size());
                if (inserted) voxels.emplace_back();
                Voxel& v = voxels[it->second];
                v.sx += work[3 * i];
                v.sy += work[3 * i + 1];
                v.sz += work[3 * i + 2];
                if (hasColours) {
                    v.sr += colours[3 * i];
                    v.sg += colours[3 * i + 1];
                    v.sb += colours[3 * i + 2];
                }
                if (hasIntensity) v.si += intensities[i];
                ++v.count;
                if (hasMarks) {
                    auto m = std::find_if(v.marks.begin(), v.marks.end(),
                                          [&](const auto& e) { return e.first == marks[i]; });
                    if (m == v.marks.end())
                        v.marks.emplace_back(marks[i], 1);
                    else
                        ++m->second;
                }
            }
            // Kept points in first-seen voxel order: deterministic for a given input.
            const size_t kept = voxels.size();
            c.positions.resize(3 * kept);
            if (hasColours) c.colours.resize(3 * kept);
            if (hasIntensity) c.intensities.resize(kept);
            if (hasMarks) c.marks.resize(kept);
            for (size_t v = 0; v < kept; ++v) {
                const Voxel& vx = voxels[v];
                const double cnt = static_cast<double>(vx.count);
                c.positions[3 * v] = static_cast<float>(vx.sx / cnt);
                c.positions[3 * v + 1] = static_cast<float>(vx.sy / cnt);
                c.positions[3 * v + 2] = static_cast<float>(vx.sz / cnt);
                if (hasColours) {
                    c.colours[3 * v] = static_cast<float>(vx.sr / cnt);
                    c.colours[3 * v + 1] = static_cast<float>(vx.sg / cnt);
                    c.colours[3 * v + 2] = static_cast<float>(vx.sb / cnt);
                }
                if (hasIntensity) c.intensities[v] = static_cast<float>(vx.si / cnt);
                if (hasMarks) {
                    int32_t best = vx.marks.front().first;
                    uint64_t bestCount = vx.marks.front().second;
                    for (const auto& e : vx.marks)
                        if (e.second > bestCount) {
                            best = e.first;
                            bestCount = e.second;
                        }
                    c.marks[v] = best;
                }
            }
            indexKeptPoints(c);
            // Nearest kept point of every input point; the queries are independent, so the
            // pool's chunking cannot change the result.
            const std::vector<int64_t> nearest = knnQueryBatch(*c.tree, kept, work, 1);
            for (size_t i = 0; i < n; ++i) c.representative[i] = nearest[i];
            return cloud;
        }
    } else if (options.mode == 1) {
        picks.resize(n);
        for (size_t i = 0; i < n; ++i) picks[i] = static_cast<int64_t>(i);
    } else if (options.mode == 2) {
        if (!options.rng || options.target < 1)
            throw std::runtime_error("random subsampling needs a positive target and a seeded rng");
        picks = randomSubsample(static_cast<int64_t>(n), options.target, *options.rng);
    } else if (options.mode == 3) {
        if (!options.rng || options.target < 1)
            throw std::runtime_error("fps subsampling needs a positive target and a seeded rng");
        picks = farthestPointSampling(positions, options.target, *options.rng);
    } else {
        throw std::runtime_error("unknown subsampling mode " + std::to_string(options.mode));
    }

    const size_t kept = picks.size();
    c.positions.resize(3 * kept);
    if (hasColours) c.colours.resize(3 * kept);
    if (hasIntensity) c.intensities.resize(kept);
    if (hasMarks) c.marks.resize(kept);
    std::vector<char> isPicked(n, 0);
    for (size_t k = 0; k < kept; ++k) {
        const size_t s = static_cast<size_t>(picks[k]);
        for (int d = 0; d < 3; ++d) c.positions[3 * k + d] = positions[3 * s + d];
        if (hasColours)
            for (int d = 0; d < 3; ++d) c.colours[3 * k + d] = colours[3 * s + d];
        if (hasIntensity) c.intensities[k] = intensities[s];
        if (hasMarks) c.marks[k] = marks[s];
        c.representative[s] = static_cast<int64_t>(k);
        isPicked[s] = 1;
    }
    indexKeptPoints(c);
    std::vector<size_t> others;
    std::vector<float> queries;
    for (size_t i = 0; i < n; ++i)
        if (!isPicked[i]) {
            others.push_back(i);
            queries.insert(queries.end(), positions.begin() + static_cast<ptrdiff_t>(3 * i),
                           positions.begin() + static_cast<ptrdiff_t>(3 * i + 3));
        }
    if (kept > 0 && !others.empty()) {
        const std::vector<int64_t> nearest = knnQueryBatch(*c.tree, kept, queries, 1);
        for (size_t q = 0; q < others.size(); ++q) c.representative[others[q]] = nearest[q];
    }
    return cloud;
}

}  // namespace ravel
