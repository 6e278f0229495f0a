#include <cmath>

#include "internal.hpp"

namespace vkr {

namespace {
// Cube indexes beyond this magnitude are not formed: such points are kept as they are.
constexpr double kMaxCubeIndex = 4.0e18;
// Points this far from the first one stay out of the mean (their sum would swamp it).
constexpr double kMeanReach = 1.0e12;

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
    : source_(&source), inverseCell_(1.0 / cell), selection_(&selection), table_(std::size_t(1) << 16, 0) {
    *selection_ = PointSelection();
}

ThinningCloud::~ThinningCloud() = default;

// The cube table holds 64-bit digests of the cube indexes (0 marks a free slot); two cubes
// with one digest would merge, which for 64-bit digests of one cloud's cubes does not happen
// in practice and would only drop a point.
bool ThinningCloud::insertCube(std::uint64_t key) const {
    if (key == 0) key = 1;
    if (2 * (used_ + 1) > table_.size()) {
        std::vector<std::uint64_t> old(table_.size() * 2, 0);
        old.swap(table_);
        const std::size_t mask = table_.size() - 1;
        for (std::uint64_t k : old) {
            if (k == 0) continue;
            std::size_t i = k & mask;
            while (table_[i] != 0) i = (i + 1) & mask;
            table_[i] = k;
        }
    }
    const std::size_t mask = table_.size() - 1;
    std::size_t i = key & mask;
    while (table_[i] != 0) {
        if (table_[i] == key) return false;
        i = (i + 1) & mask;
    }
    table_[i] = key;
    ++used_;
    return true;
}

bool ThinningCloud::next(CloudPoint& point) const {
    const bool last = source_->next(point);
    PointSelection& sel = *selection_;
    const std::size_t i = sel.count_++;
    if ((i & 63) == 0) sel.bits_.push_back(0);
    bool keep = true;
    if (std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z)) {
        const double cx = std::floor(point.x * inverseCell_), cy = std::floor(point.y * inverseCell_),
                     cz = std::floor(point.z * inverseCell_);
        if (std::abs(cx) < kMaxCubeIndex && std::abs(cy) < kMaxCubeIndex && std::abs(cz) < kMaxCubeIndex) {
            const auto ix = static_cast<std::uint64_t>(static_cast<std::int64_t>(cx));
            const auto iy = static_cast<std::uint64_t>(static_cast<std::int64_t>(cy));
            const auto iz = static_cast<std::uint64_t>(static_cast<std::int64_t>(cz));
            std::uint64_t key = mix(ix ^ mix(iy ^ mix(iz)));
            if (key == 0) key = 1;  // 0 marks a free slot and "no cube before"
            // Scans deliver neighbouring points one after the other: a point in the cube of the
            // point before it is dropped without a table look-up.
            keep = key != lastKey_ && insertCube(key);
            lastKey_ = key;
        }
        if (keep) {
            if (sel.summed_ == 0 && sel.selected_ == 0) sel.anchor_ = point;
            const double d[3] = {point.x - sel.anchor_.x, point.y - sel.anchor_.y, point.z - sel.anchor_.z};
            if (std::abs(d[0]) < kMeanReach && std::abs(d[1]) < kMeanReach && std::abs(d[2]) < kMeanReach) {
                for (int k = 0; k < 3; ++k) sel.sum_[k] += d[k];
                ++sel.summed_;
            }
            ++sel.selected_;
        }
    }
    if (keep) {
        sel.bits_.back() |= std::uint64_t(1) << (i & 63);
    } else {
        point.x = std::numeric_limits<double>::quiet_NaN();
    }
    return last;
}

}  // namespace vkr
