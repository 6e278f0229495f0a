#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "internal.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace vkr {

namespace {
// Cube indexes beyond this magnitude are not formed: such points are kept as they are.
constexpr double kMaxCubeIndex = 4.0e18;
// Points this far from the first one stay out of the mean (their sum would swamp it).
constexpr double kMeanReach = 1.0e12;

// floor(v) as an integer when |floor(v)| < kMaxCubeIndex, else false (also for NaN). The same
// test and value as forming floor(v) in double first, without a library call per coordinate:
// below 2^62 the conversion truncates exactly, and truncation is one above the floor for
// negative non-integers.
bool cubeIndex(double v, std::int64_t& index) {
    if (!(std::abs(v) < 4611686018427387904.0)) return false;  // 2^62, beyond kMaxCubeIndex
    auto i = static_cast<std::int64_t>(v);
    if (static_cast<double>(i) > v) --i;
    index = i;
    return std::abs(static_cast<double>(i)) < kMaxCubeIndex;
}

// A shard's recent digests: slots chosen by middle bits, apart from the shard's and the table's.
constexpr std::size_t kRecent = 256;
std::size_t recentSlot(std::uint64_t key) { return std::size_t(key >> 24) & (kRecent - 1); }

std::uint64_t mix(std::uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
}  // namespace

void PointSelection::addSelected(const CloudPoint& point) {
    if (summed_ == 0 && selected_ == 0) anchor_ = point;
    const double d[3] = {point.x - anchor_.x, point.y - anchor_.y, point.z - anchor_.z};
    if (std::abs(d[0]) < kMeanReach && std::abs(d[1]) < kMeanReach && std::abs(d[2]) < kMeanReach) {
        for (int k = 0; k < 3; ++k) sum_[k] += d[k];
        ++summed_;
    }
    ++selected_;
}

CloudPoint PointSelection::mean() const {
    if (summed_ == 0) return anchor_;
    const double n = double(summed_);
    return {anchor_.x + sum_[0] / n, anchor_.y + sum_[1] / n, anchor_.z + sum_[2] / n};
}

ThinningCloud::ThinningCloud(const IPointCloud& source, double cell, PointSelection& selection)
    : source_(&source), inverseCell_(1.0 / cell), selection_(&selection), shards_(kShards) {
    *selection_ = PointSelection();
    for (Shard& s : shards_) {
        s.table.assign(std::size_t(1) << 10, 0);
        s.recent.assign(kRecent, 0);
    }
}

ThinningCloud::~ThinningCloud() = default;

namespace {
constexpr std::size_t kBlock = kReadAhead;
constexpr std::size_t kStage = 512;  // points read into the staging buffer at a time
// The shard of a digest: its top bits (the table slot uses the low bits).
std::size_t shardOf(std::uint64_t key) { return std::size_t(key >> 58) & (ThinningCloud::kShards - 1); }
}  // namespace

// The cube tables hold 64-bit digests of the cube indexes (0 marks a free slot); two cubes
// with one digest would merge, which for 64-bit digests of one cloud's cubes does not happen
// in practice and would only drop a point.
void ThinningCloud::Shard::reserve(std::size_t more) {
    std::size_t size = table.size();
    while (2 * (used + more) > size) size *= 2;
    if (size == table.size()) return;
    std::vector<std::uint64_t> old(size, 0);
    old.swap(table);
    const std::size_t mask = table.size() - 1;
    for (std::uint64_t k : old) {
        if (k == 0) continue;
        std::size_t i = k & mask;
        while (table[i] != 0) i = (i + 1) & mask;
        table[i] = k;
    }
}

inline bool ThinningCloud::Shard::insert(std::uint64_t key) {
    if (2 * (used + 1) > table.size()) reserve(1);
    const std::size_t mask = table.size() - 1;
    std::size_t i = key & mask;
    while (table[i] != 0) {
        if (table[i] == key) return false;
        i = (i + 1) & mask;
    }
    table[i] = key;
    ++used;
    return true;
}

void passParallelFor(const cv::Range& range, const std::function<void(const cv::Range&)>& body) {
    if (range.end <= range.start) return;
    const int threads = cv::getNumThreads();
    if (threads < 2 || range.end - range.start < 2) {
        body(range);
        return;
    }
    // One arena per thread count, kept for the process's life (never destroyed, so that no
    // exit-time order of destruction matters).
    static std::mutex lock;
    static auto* arenas = new std::map<int, std::unique_ptr<tbb::task_arena>>;
    tbb::task_arena* arena = nullptr;
    {
        const std::lock_guard<std::mutex> guard(lock);
        std::unique_ptr<tbb::task_arena>& slot = (*arenas)[threads];
        if (!slot) slot = std::make_unique<tbb::task_arena>(threads);
        arena = slot.get();
    }
    arena->execute([&] {
        tbb::parallel_for(tbb::blocked_range<int>(range.start, range.end),
                          [&](const tbb::blocked_range<int>& r) { body(cv::Range(r.begin(), r.end())); });
    });
}

bool ThinningCloud::parallelPass() { return cv::getNumThreads() >= 2; }

void ThinningCloud::fill(std::vector<CloudPoint>& block, bool& hasLast) const {
    // This loop is the pass's serial part. The block's storage was last read by the workers,
    // so that writing it point by point would wait on their caches for every line: the points
    // are read into a small buffer that stays in this thread's cache and copied over in runs.
    block.resize(kBlock);
    const IPointCloud* const source = source_;
    CloudPoint* const to = block.data();
    CloudPoint stage[kStage];
    std::size_t count = 0;
    bool last = false;
    while (count < kBlock && !last) {
        const std::size_t room = std::min(kStage, kBlock - count);
        std::size_t k = 0;
        while (k < room && !last) last = source->next(stage[k++]);
        std::memcpy(to + count, stage, k * sizeof(CloudPoint));
        count += k;
    }
    block.resize(count);
    hasLast = last;
}

void ThinningCloud::readBlock() const {
    served_ = 0;
    fill(block_, blockHasLast_);
    processBlock();
}

namespace {
// The digest of a point's cube, 0 for a point without one (non-finite or too far out).
std::uint64_t cubeDigest(const CloudPoint& q, double inverseCell) {
    std::int64_t cx, cy, cz;
    // Non-finite coordinates (and their products) fail the index test.
    if (!(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && cubeIndex(q.x * inverseCell, cx) &&
          cubeIndex(q.y * inverseCell, cy) && cubeIndex(q.z * inverseCell, cz)))
        return 0;
    const auto ix = static_cast<std::uint64_t>(cx);
    const auto iy = static_cast<std::uint64_t>(cy);
    const auto iz = static_cast<std::uint64_t>(cz);
    const std::uint64_t key = mix(ix ^ mix(iy ^ mix(iz)));
    return key == 0 ? 1 : key;  // 0 marks a free slot and "no cube"
}
}  // namespace

void ThinningCloud::processBlock() const {
    const std::size_t size = block_.size();
    keys_.resize(size);
    keep_.resize(size);
    // Scans deliver neighbouring points one after the other: a point in the cube of the point
    // with a cube before it is dropped without a table look-up. The others are sorted by
    // shard, stably, through per-chunk counts, so that every shard walks just its own points
    // in delivery order. Every chunk forms its digests and counts at once, taking its first
    // digest as new; the chunks' ends are then joined in order, so that a chunk's first
    // digest is dropped when it repeats the last one before the chunk.
    const std::size_t chunks = std::min<std::size_t>(kChunks, size);
    counts_.assign(chunks * kShards, 0);
    chunkEnds_.assign(chunks, ChunkEnds());
    auto chunkFrom = [&](std::size_t c) { return size * c / chunks; };
    const double inv = inverseCell_;
    passParallelFor(cv::Range(0, int(chunks)), [&](const cv::Range& r) {
        for (int c = r.start; c < r.end; ++c) {
            const std::size_t from = chunkFrom(std::size_t(c)), to = chunkFrom(std::size_t(c) + 1);
            std::uint32_t* count = &counts_[std::size_t(c) * kShards];
            ChunkEnds& ends = chunkEnds_[std::size_t(c)];
            std::uint64_t previous = 0;
            for (std::size_t i = from; i < to; ++i) {
                const std::uint64_t key = cubeDigest(block_[i], inv);
                keys_[i] = key;
                const bool repeat = key != 0 && key == previous;
                keep_[i] = repeat ? 0 : 1;
                if (key == 0 || repeat) continue;
                if (previous == 0) {
                    ends.first = key;
                    ends.firstAt = std::uint32_t(i);
                }
                previous = key;
                ++count[shardOf(key)];
            }
            ends.last = previous;
        }
    });
    std::uint64_t previous = lastKey_;
    for (std::size_t c = 0; c < chunks; ++c) {
        const ChunkEnds& ends = chunkEnds_[c];
        if (ends.first != 0 && ends.first == previous) {
            keep_[ends.firstAt] = 0;
            --counts_[c * kShards + shardOf(ends.first)];
        }
        if (ends.last != 0) previous = ends.last;
    }
    lastKey_ = previous;
    // Start of every (shard, chunk) run in the order array: shard-major, chunks in order.
    std::uint32_t at = 0;
    shardStart_.assign(kShards + 1, 0);
    for (std::size_t s = 0; s < kShards; ++s) {
        shardStart_[s] = at;
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::uint32_t n = counts_[c * kShards + s];
            counts_[c * kShards + s] = at;
            at += n;
        }
    }
    shardStart_[kShards] = at;
    order_.resize(at);
    orderKeys_.resize(at);
    passParallelFor(cv::Range(0, int(chunks)), [&](const cv::Range& r) {
        for (int c = r.start; c < r.end; ++c) {
            const std::size_t from = chunkFrom(std::size_t(c)), to = chunkFrom(std::size_t(c) + 1);
            std::uint32_t* next = &counts_[std::size_t(c) * kShards];
            for (std::size_t i = from; i < to; ++i) {
                const std::uint64_t key = keys_[i];
                if (key != 0 && keep_[i] != 0) {
                    const std::uint32_t k = next[shardOf(key)]++;
                    order_[k] = std::uint32_t(i);
                    orderKeys_[k] = key;
                }
            }
        }
    });
    // Every shard walks its digests in delivery order. Its table is grown beforehand for all of
    // them, so that it stays put during the walk and the slots of the digests a few steps
    // ahead can be fetched while the current one is looked up.
    constexpr std::uint32_t kAhead = 16;
    passParallelFor(cv::Range(0, int(kShards)), [&](const cv::Range& r) {
        for (int s = r.start; s < r.end; ++s) {
            Shard& shard = shards_[std::size_t(s)];
            const std::uint32_t from = shardStart_[std::size_t(s)], to = shardStart_[std::size_t(s) + 1];
            shard.reserve(to - from);
            const std::uint64_t* table = shard.table.data();
            const std::size_t mask = shard.table.size() - 1;
            std::uint64_t* recent = shard.recent.data();
            for (std::uint32_t k = from; k < to; ++k) {
                if (k + kAhead < to) {
                    const std::uint64_t ahead = orderKeys_[k + kAhead];
                    if (recent[recentSlot(ahead)] != ahead) __builtin_prefetch(table + (ahead & mask));
                }
                // A digest in the recent slots is in the table already.
                const std::uint64_t key = orderKeys_[k];
                std::uint64_t& slot = recent[recentSlot(key)];
                if (slot == key) {
                    keep_[order_[k]] = 0;
                    continue;
                }
                slot = key;
                if (!shard.insert(key)) keep_[order_[k]] = 0;
            }
        }
    });
}

void ThinningCloud::recordBlock() const {
    PointSelection& sel = *selection_;
    const std::size_t base = sel.count_, n = block_.size();
    // The block's choice as words of its own, each formed by one worker.
    const std::size_t blockWords = (n + 63) / 64;
    kept_.resize(blockWords);
    passParallelFor(cv::Range(0, int(blockWords)), [&](const cv::Range& r) {
        for (int w = r.start; w < r.end; ++w) {
            const std::size_t from = std::size_t(w) * 64, to = std::min(n, from + 64);
            std::uint64_t bits = 0;
            for (std::size_t i = from; i < to; ++i) bits |= std::uint64_t(keep_[i] != 0) << (i - from);
            kept_[std::size_t(w)] = bits;
        }
    });
    // Blocks start on a word boundary within a pass (every block but the last is full, and a
    // block holds whole words); a block that does not is shifted into place.
    sel.bits_.resize((base + n + 63) / 64, 0);
    const std::size_t shift = base % 64;
    std::uint64_t* to = sel.bits_.data() + base / 64;
    for (std::size_t w = 0; w < blockWords; ++w) {
        if (shift == 0) {
            to[w] = kept_[w];
        } else {
            to[w] |= kept_[w] << shift;
            if (kept_[w] >> (64 - shift) != 0) to[w + 1] |= kept_[w] >> (64 - shift);
        }
    }
    sel.count_ = base + n;
    // The mean is summed in delivery order, as next() sums it, visiting the kept points only:
    // a thinned scan keeps a small part of its points.
    for (std::size_t w = 0; w < blockWords; ++w) {
        for (std::uint64_t bits = kept_[w]; bits != 0; bits &= bits - 1) {
            const CloudPoint& point = block_[w * 64 + std::size_t(std::countr_zero(bits))];
            if (!(std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z))) continue;
            sel.addSelected(point);
        }
    }
}

bool ThinningCloud::next(CloudPoint& point) const {
    if (served_ == block_.size()) readBlock();
    const std::size_t b = served_++;
    point = block_[b];
    const bool last = blockHasLast_ && served_ == block_.size();
    PointSelection& sel = *selection_;
    const std::size_t i = sel.count_++;
    if ((i & 63) == 0) sel.bits_.push_back(0);
    const bool keep = keep_[b] != 0;
    if (keep && std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z)) sel.addSelected(point);
    if (keep) {
        sel.bits_.back() |= std::uint64_t(1) << (i & 63);
    } else {
        point.x = std::numeric_limits<double>::quiet_NaN();
    }
    if (last) {
        // A further call starts a new pass over the source.
        block_.clear();
        served_ = 0;
    }
    return last;
}

}  // namespace vkr
