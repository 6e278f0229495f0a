#include <algorithm>
#include <bit>
#include <cmath>

#include "internal.hpp"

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

std::uint64_t mix(std::uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
}  // namespace

CloudPoint PointSelection::mean() const {
    if (summed_ == 0) return anchor_;
    const double n = double(summed_);
    return {anchor_.x + sum_[0] / n, anchor_.y + sum_[1] / n, anchor_.z + sum_[2] / n};
}

ThinningCloud::ThinningCloud(const IPointCloud& source, double cell, PointSelection& selection)
    : source_(&source), inverseCell_(1.0 / cell), selection_(&selection), shards_(kShards) {
    *selection_ = PointSelection();
    for (Shard& s : shards_) s.table.assign(std::size_t(1) << 10, 0);
}

ThinningCloud::~ThinningCloud() = default;

namespace {
constexpr std::size_t kBlock = kReadAhead;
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

bool ThinningCloud::parallelPass() { return cv::getNumThreads() >= 2; }

void ThinningCloud::fill(std::vector<CloudPoint>& block, bool& hasLast) const {
    // Read straight into the block's storage (sized once per pass): this loop is the pass's
    // serial part.
    hasLast = false;
    block.resize(kBlock);
    std::size_t count = 0;
    while (count < kBlock && !hasLast) hasLast = source_->next(block[count++]);
    block.resize(count);
}

void ThinningCloud::readBlock() const {
    served_ = 0;
    fill(block_, blockHasLast_);
    processBlock();
}

void ThinningCloud::processBlock() const {
    const int n = int(block_.size());
    keys_.resize(block_.size());
    keep_.assign(block_.size(), 1);
    const double inv = inverseCell_;
    cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) {
            const CloudPoint& q = block_[std::size_t(i)];
            std::uint64_t key = 0;
            std::int64_t cx, cy, cz;
            // Non-finite coordinates (and their products) fail the index test.
            if (std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && cubeIndex(q.x * inv, cx) &&
                cubeIndex(q.y * inv, cy) && cubeIndex(q.z * inv, cz)) {
                const auto ix = static_cast<std::uint64_t>(cx);
                const auto iy = static_cast<std::uint64_t>(cy);
                const auto iz = static_cast<std::uint64_t>(cz);
                key = mix(ix ^ mix(iy ^ mix(iz)));
                if (key == 0) key = 1;  // 0 marks a free slot and "no cube"
            }
            keys_[std::size_t(i)] = key;
        }
    });
    // Scans deliver neighbouring points one after the other: a point in the cube of the point
    // with a cube before it is dropped without a table look-up. The others are sorted by
    // shard, stably, through per-chunk counts, so that every shard walks just its own points
    // in delivery order.
    const std::uint64_t before = lastKey_;
    const std::size_t size = block_.size();
    const std::size_t chunks = std::min<std::size_t>(kChunks, size);
    counts_.assign(chunks * kShards, 0);
    auto chunkFrom = [&](std::size_t c) { return size * c / chunks; };
    cv::parallel_for_(cv::Range(0, int(chunks)), [&](const cv::Range& r) {
        for (int c = r.start; c < r.end; ++c) {
            const std::size_t from = chunkFrom(std::size_t(c)), to = chunkFrom(std::size_t(c) + 1);
            std::uint64_t previous = before;
            for (std::size_t j = from; j-- > 0;)
                if (keys_[j] != 0) {
                    previous = keys_[j];
                    break;
                }
            std::uint32_t* count = &counts_[std::size_t(c) * kShards];
            for (std::size_t i = from; i < to; ++i) {
                const std::uint64_t key = keys_[i];
                if (key == 0) continue;
                const bool repeat = key == previous;
                previous = key;
                if (repeat) {
                    keep_[i] = 0;
                    continue;
                }
                ++count[shardOf(key)];
            }
        }
    });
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
    cv::parallel_for_(cv::Range(0, int(chunks)), [&](const cv::Range& r) {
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
    cv::parallel_for_(cv::Range(0, int(kShards)), [&](const cv::Range& r) {
        for (int s = r.start; s < r.end; ++s) {
            Shard& shard = shards_[std::size_t(s)];
            const std::uint32_t from = shardStart_[std::size_t(s)], to = shardStart_[std::size_t(s) + 1];
            shard.reserve(to - from);
            const std::uint64_t* table = shard.table.data();
            const std::size_t mask = shard.table.size() - 1;
            for (std::uint32_t k = from; k < to; ++k) {
                if (k + kAhead < to) __builtin_prefetch(table + (orderKeys_[k + kAhead] & mask));
                if (!shard.insert(orderKeys_[k])) keep_[order_[k]] = 0;
            }
        }
    });
    for (std::size_t i = block_.size(); i-- > 0;)
        if (keys_[i] != 0) {
            lastKey_ = keys_[i];
            break;
        }
}

void ThinningCloud::recordBlock() const {
    PointSelection& sel = *selection_;
    const std::size_t base = sel.count_, n = block_.size();
    // The block's choice as words of its own, each formed by one worker.
    const std::size_t blockWords = (n + 63) / 64;
    kept_.resize(blockWords);
    cv::parallel_for_(cv::Range(0, int(blockWords)), [&](const cv::Range& r) {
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
            if (sel.summed_ == 0 && sel.selected_ == 0) sel.anchor_ = point;
            const double d[3] = {point.x - sel.anchor_.x, point.y - sel.anchor_.y, point.z - sel.anchor_.z};
            if (std::abs(d[0]) < kMeanReach && std::abs(d[1]) < kMeanReach && std::abs(d[2]) < kMeanReach) {
                for (int k = 0; k < 3; ++k) sel.sum_[k] += d[k];
                ++sel.summed_;
            }
            ++sel.selected_;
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
    if (keep && std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z)) {
        if (sel.summed_ == 0 && sel.selected_ == 0) sel.anchor_ = point;
        const double d[3] = {point.x - sel.anchor_.x, point.y - sel.anchor_.y, point.z - sel.anchor_.z};
        if (std::abs(d[0]) < kMeanReach && std::abs(d[1]) < kMeanReach && std::abs(d[2]) < kMeanReach) {
            for (int k = 0; k < 3; ++k) sel.sum_[k] += d[k];
            ++sel.summed_;
        }
        ++sel.selected_;
    }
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
