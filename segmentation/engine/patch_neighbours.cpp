#include "patch_neighbours.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ravel {

namespace {
// Points per cell aimed at: the k + 1 = 17 nearest of a query then lie within the query's
// cell and its first two shells of neighbours, most of them pruned by their distance.
constexpr double kPointsPerCell = 2.0;
constexpr int kMaxCellsPerAxis = 1024;
// A cell is skipped only when its nearest possible point is farther than the worst kept
// distance by this share: float distances differ from the exact ones by far less.
constexpr double kPruneMargin = 1e-5;
// The (k+1)-th distance must exceed the k-th by this share for the grid's row to stand: the
// tree prunes with float bounds that may be off by a few units in the last place, so a nearer
// point at a near tie could be missed by it, and then its row would differ.
constexpr float kGapShare = 1e-4f;

bool finite3(const float* p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }
}  // namespace

PatchNeighbours::PatchNeighbours(const std::vector<float>& points) : points_(points), n_(points.size() / 3) {
    bool usable = n_ <= std::numeric_limits<uint32_t>::max();
    for (size_t i = 0; usable && i < n_; ++i) usable = finite3(&points[3 * i]);
    if (!usable) {
        // The tree refuses these points; its error is the one callers know.
        adaptor_ = std::make_unique<PointCloudAdaptor>(&points_);
        tree_ = makePointTree(*adaptor_);
    }
    if (n_ == 0) return;
    double hi[3];
    for (int a = 0; a < 3; ++a) lo_[a] = hi[a] = points[static_cast<size_t>(a)];
    for (size_t i = 1; i < n_; ++i)
        for (int a = 0; a < 3; ++a) {
            const double v = points[3 * i + static_cast<size_t>(a)];
            lo_[a] = std::min(lo_[a], v);
            hi[a] = std::max(hi[a], v);
        }
    // One cell size for all axes, from the density over the axes that have extent; an axis
    // thinner than a cell gets one cell and the size is worked out again without it.
    double extent[3];
    bool active[3];
    for (int a = 0; a < 3; ++a) {
        extent[a] = hi[a] - lo_[a];
        active[a] = extent[a] > 0;
    }
    h_ = 1;
    for (int round = 0; round < 3; ++round) {
        double volume = 1;
        int axes = 0;
        for (int a = 0; a < 3; ++a)
            if (active[a]) {
                volume *= extent[a];
                ++axes;
            }
        if (axes == 0) break;
        h_ = std::pow(volume * kPointsPerCell / static_cast<double>(n_), 1.0 / axes);
        bool changed = false;
        for (int a = 0; a < 3; ++a)
            if (active[a] && extent[a] < h_) {
                active[a] = false;
                changed = true;
            }
        if (!changed) break;
    }
    for (int a = 0; a < 3; ++a) h_ = std::max(h_, extent[a] / kMaxCellsPerAxis);
    if (!(h_ > 0) || !std::isfinite(h_)) h_ = 1;
    for (int a = 0; a < 3; ++a) {
        dims_[a] = std::clamp(static_cast<int>(std::ceil(extent[a] / h_)), 1, kMaxCellsPerAxis);
        gap_[a].resize(static_cast<size_t>(dims_[a]));
    }
    double magnitude = h_;
    for (int a = 0; a < 3; ++a) magnitude = std::max({magnitude, std::fabs(lo_[a]), std::fabs(hi[a])});
    slack_ = magnitude * 1e-9;

    const size_t cells = static_cast<size_t>(dims_[0]) * static_cast<size_t>(dims_[1]) * static_cast<size_t>(dims_[2]);
    std::vector<uint32_t> cellOfPoint(n_);
    cellStart_.assign(cells + 1, 0);
    for (size_t i = 0; i < n_; ++i) {
        const float* p = &points[3 * i];
        const size_t c = static_cast<size_t>(cellOf(p[0], 0)) +
                         static_cast<size_t>(dims_[0]) *
                             (static_cast<size_t>(cellOf(p[1], 1)) +
                              static_cast<size_t>(dims_[1]) * static_cast<size_t>(cellOf(p[2], 2)));
        cellOfPoint[i] = static_cast<uint32_t>(c);
        ++cellStart_[c + 1];
    }
    for (size_t c = 0; c < cells; ++c) cellStart_[c + 1] += cellStart_[c];
    std::vector<uint32_t> cursor(cellStart_.begin(), cellStart_.end() - 1);
    xyz_.resize(3 * n_);
    index_.resize(n_);
    for (size_t i = 0; i < n_; ++i) {
        const uint32_t slot = cursor[cellOfPoint[i]]++;
        std::copy_n(&points[3 * i], 3, &xyz_[3 * static_cast<size_t>(slot)]);
        index_[slot] = static_cast<uint32_t>(i);
    }
}

PatchNeighbours::~PatchNeighbours() = default;

int PatchNeighbours::cellOf(double v, int axis) const {
    const double t = (v - lo_[axis]) / h_;
    if (!(t > 0)) return 0;
    if (t >= dims_[axis]) return dims_[axis] - 1;
    return std::min(static_cast<int>(t), dims_[axis] - 1);
}

std::vector<int64_t> PatchNeighbours::query(const std::vector<float>& queries, int k) const {
    const size_t q = queries.size() / 3;
    const size_t kk = k > 0 ? static_cast<size_t>(k) : 0;
    std::vector<int64_t> out(q * kk, 0);
    if (kk == 0 || n_ == 0) return out;
    bestDist_.resize(kk + 1);
    bestIndex_.resize(kk + 1);
    for (size_t i = 0; i < q; ++i) answer(&queries[3 * i], kk, &out[i * kk]);
    return out;
}

void PatchNeighbours::answerByTree(const float* q, size_t k, int64_t* row) const {
    if (!tree_) {
        adaptor_ = std::make_unique<PointCloudAdaptor>(&points_);
        tree_ = makePointTree(*adaptor_);
    }
    ++treeAnswers_;
    const std::vector<int64_t> r = knnQuery(*tree_, n_, q, static_cast<int>(k));
    std::copy(r.begin(), r.end(), row);
}

void PatchNeighbours::answer(const float* q, size_t k, int64_t* row) const {
    if (!finite3(q)) return answerByTree(q, k, row);
    const size_t cap = std::min(n_, k + 1);
    float* dist = bestDist_.data();
    uint32_t* idx = bestIndex_.data();
    size_t count = 0;
    float worst = std::numeric_limits<float>::infinity();
    int home[3];
    double wall = std::numeric_limits<double>::max();  // nearest wall of the home cell
    for (int a = 0; a < 3; ++a) {
        home[a] = cellOf(q[a], a);
        const double cellLo = lo_[a] + home[a] * h_;
        wall = std::min({wall, std::max(0.0, q[a] - cellLo), std::max(0.0, cellLo + h_ - q[a])});
    }
    wall = std::max(0.0, wall - slack_);
    int lastShell = 0;
    for (int a = 0; a < 3; ++a) lastShell = std::max({lastShell, home[a], dims_[a] - 1 - home[a]});

    // Squared distance from q to each cell slab along each axis, rounded down by the slack;
    // filled shell by shell, so a cell's bound is three lookups.
    auto gapOf = [&](int a, int j) {
        const double cellLo = lo_[a] + j * h_;
        const double d = std::max(cellLo - q[a], q[a] - (cellLo + h_)) - slack_;
        return d > 0 ? d * d : 0.0;
    };
    double* gap[3] = {gap_[0].data(), gap_[1].data(), gap_[2].data()};
    const double limitScale = 1 / (1 - kPruneMargin);
    double limit = std::numeric_limits<double>::infinity();  // cells beyond it are skipped
    const float qx = q[0], qy = q[1], qz = q[2];
    const uint32_t* cellStart = cellStart_.data();
    const float* xyz = xyz_.data();
    const uint32_t* pointIndex = index_.data();
    // Scans one cell; the state lives in locals (no lambda captures by reference) so that the
    // stores into the kept list cannot be taken for changes of the count or the bounds.
    auto scan = [dist, idx, cap, cellStart, xyz, pointIndex, qx, qy, qz, limitScale](
                    size_t cell, size_t& countRef, float& worstRef, double& limitRef) {
        size_t n = countRef;
        float w = worstRef;
        for (uint32_t s = cellStart[cell], e = cellStart[cell + 1]; s < e; ++s) {
            const float* p = xyz + 3 * static_cast<size_t>(s);
            // The tree's metric, term by term in the same order: the same float value.
            const float dx = qx - p[0];
            const float dy = qy - p[1];
            const float dz = qz - p[2];
            float d = dx * dx;
            d += dy * dy;
            d += dz * dz;
            if (n == cap && !(d < w)) continue;
            size_t at = n < cap ? n++ : cap - 1;
            while (at > 0 && dist[at - 1] > d) {
                dist[at] = dist[at - 1];
                idx[at] = idx[at - 1];
                --at;
            }
            dist[at] = d;
            idx[at] = pointIndex[s];
            if (n == cap) w = dist[cap - 1];
        }
        countRef = n;
        if (n == cap && w != worstRef) {
            worstRef = w;
            limitRef = static_cast<double>(w) * limitScale;
        }
    };
    const size_t strideY = static_cast<size_t>(dims_[0]);
    const size_t strideZ = strideY * static_cast<size_t>(dims_[1]);
    for (int s = 0; s <= lastShell; ++s) {
        if (s > 0 && count == cap) {
            const double reach = (s - 1) * h_ + wall;
            if (reach * reach > limit) break;
        }
        for (int a = 0; a < 3; ++a) {
            if (home[a] - s >= 0) gap[a][home[a] - s] = gapOf(a, home[a] - s);
            if (home[a] + s < dims_[a]) gap[a][home[a] + s] = gapOf(a, home[a] + s);
        }
        const int z0 = std::max(0, home[2] - s), z1 = std::min(dims_[2] - 1, home[2] + s);
        const int y0 = std::max(0, home[1] - s), y1 = std::min(dims_[1] - 1, home[1] + s);
        const int xl = home[0] - s, xh = home[0] + s;
        const int x0 = std::max(0, xl), x1 = std::min(dims_[0] - 1, xh);
        for (int z = z0; z <= z1; ++z) {
            const double gz = gap[2][z];
            if (gz > limit) continue;
            for (int y = y0; y <= y1; ++y) {
                const double gyz = gz + gap[1][y];
                if (gyz > limit) continue;
                const size_t row = static_cast<size_t>(z) * strideZ + static_cast<size_t>(y) * strideY;
                if (std::abs(z - home[2]) < s && std::abs(y - home[1]) < s) {
                    // Inside the shell's faces only the two ends of the row lie on it.
                    if (xl >= 0 && !(gyz + gap[0][xl] > limit)) scan(row + static_cast<size_t>(xl), count, worst, limit);
                    if (xh < dims_[0] && xh != xl && !(gyz + gap[0][xh] > limit)) scan(row + static_cast<size_t>(xh), count, worst, limit);
                } else {
                    for (int x = x0; x <= x1; ++x)
                        if (!(gyz + gap[0][x] > limit)) scan(row + static_cast<size_t>(x), count, worst, limit);
                }
            }
        }
    }
    const size_t m = std::min(n_, k);
    for (size_t j = 0; j + 1 < m; ++j)
        if (dist[j] == dist[j + 1]) return answerByTree(q, k, row);
    if (n_ > k && !(dist[k] > dist[k - 1] * (1 + kGapShare))) return answerByTree(q, k, row);
    for (size_t j = 0; j < k; ++j) row[j] = idx[std::min(j, m - 1)];
}

}  // namespace ravel
