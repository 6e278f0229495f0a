#include "spatial.h"

#include "worker_pool.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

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
        // (dist, seq) is unique per item, so a plain sort gives the heap-sort order, faster.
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
    size_t capacity_;
    uint64_t seq_ = 0;
    std::vector<Item> heap_;
};

// Below this many neighbours the plain insertion-sorted set is faster.
constexpr size_t kHeapResultSetFrom = 48;
}  // namespace

namespace {
// Scratch buffers of one querying thread, reused across its queries.
struct KnnScratch {
    std::vector<uint32_t> idx;
    std::vector<float> dist;
};

// Writes the k nearest indices of `query` to out[0 .. k - 1], padded with the last found.
void knnQueryInto(const PointTree& tree, size_t pointCount, const float* query, size_t k, int64_t* out,
                  KnnScratch& scratch) {
    std::fill(out, out + k, 0);
    const size_t m = std::min(pointCount, k);
    if (m == 0) return;
    size_t found = 0;
    if (m >= kHeapResultSetFrom) {
        HeapKnnResultSet result(m);
        tree.findNeighbors(result, query, nanoflann::SearchParams(32, 0.0f, true));
        result.sortedIndices(scratch.idx);
        found = scratch.idx.size();
    } else {
        scratch.idx.resize(m);
        scratch.dist.resize(m);
        nanoflann::KNNResultSet<float, uint32_t, size_t> result(m);
        result.init(scratch.idx.data(), scratch.dist.data());
        tree.findNeighbors(result, query, nanoflann::SearchParams(32, 0.0f, true));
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

// Visiting order of a batch of queries: along a Z-order curve of 1024 cells per axis over
// the batch's bounding box. Consecutive queries then descend through the same tree nodes and
// read the same points, so the tree and the point list stay in cache instead of each query
// missing on its own path. Queries with a non-finite coordinate go last. The order is a
// stable function of the batch alone.
std::vector<uint32_t> zOrderOfQueries(const std::vector<float>& queries, size_t q) {
    float lo[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                   std::numeric_limits<float>::max()};
    float hi[3] = {std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest(),
                   std::numeric_limits<float>::lowest()};
    for (size_t i = 0; i < q; ++i)
        for (int d = 0; d < 3; ++d) {
            const float v = queries[3 * i + d];
            if (std::isfinite(v)) {
                lo[d] = std::min(lo[d], v);
                hi[d] = std::max(hi[d], v);
            }
        }
    double scale[3];
    for (int d = 0; d < 3; ++d) {
        const double extent = hi[d] >= lo[d] ? static_cast<double>(hi[d]) - static_cast<double>(lo[d]) : 0.0;
        scale[d] = extent > 0 ? 1023.0 / extent : 0.0;
    }
    constexpr uint32_t kLast = 1u << 30;  // above every 30-bit curve key
    std::vector<uint32_t> keys(q);
    WorkerPool::processPool().parallelFor(q, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const float* p = &queries[3 * i];
            if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) {
                keys[i] = kLast;
                continue;
            }
            uint32_t key = 0;
            for (int d = 0; d < 3; ++d) {
                const double c = (static_cast<double>(p[d]) - static_cast<double>(lo[d])) * scale[d];
                key |= spreadBits3(static_cast<uint32_t>(std::clamp(c, 0.0, 1023.0))) << d;
            }
            keys[i] = key;
        }
    });
    // Stable radix sort of (key, index) pairs by key: three passes of 11 bits over bits 32..62.
    std::vector<uint64_t> items(q), spare(q);
    for (size_t i = 0; i < q; ++i) items[i] = (static_cast<uint64_t>(keys[i]) << 32) | i;
    std::vector<size_t> counts(2048);
    for (int pass = 0; pass < 3; ++pass) {
        const int shift = 32 + 11 * pass;
        std::fill(counts.begin(), counts.end(), 0);
        for (size_t i = 0; i < q; ++i) ++counts[(items[i] >> shift) & 2047u];
        size_t sum = 0;
        for (size_t& c : counts) sum += std::exchange(c, sum);
        for (size_t i = 0; i < q; ++i) spare[counts[(items[i] >> shift) & 2047u]++] = items[i];
        items.swap(spare);
    }
    std::vector<uint32_t> order(q);
    for (size_t i = 0; i < q; ++i) order[i] = static_cast<uint32_t>(items[i]);
    return order;
}
}  // namespace

std::vector<int64_t> knnQueryBatch(const PointTree& tree, size_t pointCount, const std::vector<float>& queries, int k,
                                   BatchOrder visit) {
    const size_t q = queries.size() / 3;
    const size_t kk = k > 0 ? static_cast<size_t>(k) : 0;
    std::vector<int64_t> out(q * kk, 0);
    if (kk == 0 || q == 0) return out;
    // Every query is answered on its own and written to its own row, so the visiting order
    // and the pool's chunking cannot change the rows.
    if (visit == BatchOrder::AsGiven || q < kOrderBatchFrom || q > std::numeric_limits<uint32_t>::max()) {
        WorkerPool::processPool().parallelFor(q, [&](size_t begin, size_t end) {
            KnnScratch scratch;
            for (size_t i = begin; i < end; ++i)
                knnQueryInto(tree, pointCount, &queries[3 * i], kk, &out[i * kk], scratch);
        });
        return out;
    }
    const std::vector<uint32_t> order = zOrderOfQueries(queries, q);
    WorkerPool::processPool().parallelFor(q, [&](size_t begin, size_t end) {
        KnnScratch scratch;
        for (size_t j = begin; j < end; ++j) {
            const size_t i = order[j];
            knnQueryInto(tree, pointCount, &queries[3 * i], kk, &out[i * kk], scratch);
        }
    });
    return out;
}

std::vector<int64_t> knnSearch(const std::vector<float>& points, const std::vector<float>& queries, int k) {
    PointCloudAdaptor adaptor(&points);
    const auto tree = makePointTree(adaptor);
    return knnQueryBatch(*tree, points.size() / 3, queries, k);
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
    std::vector<float> best(static_cast<size_t>(n), std::numeric_limits<float>::infinity());
    picks.reserve(static_cast<size_t>(target));
    int64_t current = startIndex;
    for (int64_t i = 0; i < target; ++i) {
        picks.push_back(current);
        const float cx = points[3 * current], cy = points[3 * current + 1], cz = points[3 * current + 2];
        int64_t next = 0;
        float nextDist = -1.0f;
        for (int64_t j = 0; j < n; ++j) {
            const float dx = points[3 * j] - cx;
            const float dy = points[3 * j + 1] - cy;
            const float dz = points[3 * j + 2] - cz;
            const float d = (dy * dy + dx * dx) + dz * dz;
            float& b = best[static_cast<size_t>(j)];
            if (d < b) b = d;
            if (b > nextDist) {
                nextDist = b;
                next = j;
            }
        }
        current = next;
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
