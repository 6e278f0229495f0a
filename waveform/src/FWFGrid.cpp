#include "FWFGrid.h"

#include "FWFParallel.h"
#include "oxMemory.h"
#include "oxPointCloud.h"
#include "oxProgressDialog.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

namespace {

// Index of the cell a coordinate falls into along one axis: int((v - min) / step + 0.5),
// truncated toward zero, so that a value up to 1.5 steps below the min corner still lands in
// cell 0. -1 when the coordinate lies outside [0, count) (or is not a number).
inline int64_t axisIndex(double v, double minV, double step, uint32_t count)
{
    const double f = (v - minV) / step + 0.5;
    if (!(f > -1.0) || !(f < double(count))) return -1;
    return int64_t(f);
}

} // namespace

FWFGrid::~FWFGrid()
{
    clear();
}

void FWFGrid::clear()
{
    width = height = depth = 0;
    levels.clear();
    levels.shrink_to_fit();
    initialised = false;
}

bool FWFGrid::init(const FWFGridSize& size, const double stepIn[3], const double minIn[3])
{
    initialised = false;
    width = size.width;
    height = size.height;
    depth = size.depth;
    for (int d = 0; d < 3; ++d) {
        step[d] = stepIn[d];
        minCorner[d] = minIn[d];
    }
    if (width == 0 || height == 0 || depth == 0) return false;

    // Everything the grid allocates is counted before any of it is: one vector header per
    // level in the level list, and each level's own block of cells as the allocator hands it
    // out (rounded up to its alignment, with its bookkeeping in front). A grid of many levels
    // of few cells costs far more than its cells: 7 x 3 cells take 252 bytes, a level about
    // 300. Sizes in 64 bits; a grid whose size overflows cannot fit in memory either.
    const uint64_t perLevel = uint64_t(width) * uint64_t(height);
    constexpr uint64_t kBlockOverhead = 16; // the allocator's alignment and bookkeeping per block
    constexpr uint64_t kMaxLevelBytes = std::numeric_limits<size_t>::max() - sizeof(std::vector<FWFGridCell>) -
                                        2 * kBlockOverhead;
    if (perLevel > kMaxLevelBytes / sizeof(FWFGridCell)) {
        clear();
        return false;
    }
    const uint64_t cellBytes = perLevel * sizeof(FWFGridCell);
    const uint64_t levelCost = sizeof(std::vector<FWFGridCell>) +
                               (cellBytes + kBlockOverhead - 1) / kBlockOverhead * kBlockOverhead + kBlockOverhead;
    if (!oxMemory::fits(size_t(depth), size_t(levelCost))) {
        clear();
        return false;
    }
    try {
        levels.resize(depth);
        for (auto& level : levels) level.resize(size_t(perLevel)); // new cells are zeroed
    } catch (const std::bad_alloc&) {
        clear();
        return false;
    }
    initialised = true;
    return true;
}

namespace {

struct FillSetup {
    const oxPointCloud* cloud;
    FWFGrid* grid;
    double radius, r2, expFactor;
    int64_t cellRadius;
    int method;
};

inline double weightOf(const FillSetup& s, double d2)
{
    switch (s.method) {
    case FWF_INTERP_LINEAR: return (s.radius - std::sqrt(d2)) / s.radius;
    case FWF_INTERP_INV_SQUARE: return (s.r2 - d2) / s.r2;
    case FWF_INTERP_INV_EXP: return std::exp(s.expFactor * d2); // Gaussian of sigma R/3
    default: return 1.0;
    }
}

template <bool Shared>
inline void addTo(FWFGridCell& c, float w, float wa)
{
    if constexpr (Shared) {
        // Neighbouring samples of different workers overlap: no contribution may be lost.
        std::atomic_ref<float>(c.sumW).fetch_add(w, std::memory_order_relaxed);
        std::atomic_ref<float>(c.sumWA).fetch_add(wa, std::memory_order_relaxed);
        std::atomic_ref<float>(c.sumWA2).fetch_add(wa * wa, std::memory_order_relaxed);
    } else {
        c.sumW += w;
        c.sumWA += wa;
        c.sumWA2 += wa * wa;
    }
}

template <bool Shared>
void projectPoint(const FillSetup& s, unsigned p, std::vector<double>& samples)
{
    const oxWaveformProxy wf = s.cloud->waveformProxy(p);
    if (!wf.isValid()) return;
    const oxVec3f& origin = *s.cloud->getPoint(p);
    FWFGrid& g = *s.grid;
    const uint32_t count = wf.numberOfSamples();
    const bool decoded = wf.decodeSamples(samples);
    for (uint32_t k = 0; k < count; ++k) {
        const double a = decoded ? samples[k] : wf.getSample(k);
        if (a == 0.0 || !std::isfinite(a)) continue; // before any position is computed
        const oxVec3f q = wf.getSamplePos(float(k), origin);
        const int64_t ix = axisIndex(q.x, g.minCorner[0], g.step[0], g.width);
        const int64_t iy = axisIndex(q.y, g.minCorner[1], g.step[1], g.height);
        const int64_t iz = axisIndex(q.z, g.minCorner[2], g.step[2], g.depth);
        if (ix < 0 || iy < 0 || iz < 0) continue;
        std::vector<FWFGridCell>& level = g.levels[size_t(iz)];
        const int64_t l0 = std::max<int64_t>(0, ix - s.cellRadius);
        const int64_t l1 = std::min<int64_t>(ix + s.cellRadius, int64_t(g.width) - 1);
        const int64_t k0 = std::max<int64_t>(0, iy - s.cellRadius);
        const int64_t k1 = std::min<int64_t>(iy + s.cellRadius, int64_t(g.height) - 1);
        const float fa = float(a);
        for (int64_t l = l0; l <= l1; ++l) {
            // Distance to the cell point (see the header).
            const double dx = double(q.x) - g.cellPoint(0, double(l));
            for (int64_t r = k0; r <= k1; ++r) {
                const double dy = double(q.y) - g.cellPoint(1, double(r));
                const double d2 = dx * dx + dy * dy;
                if (!(d2 <= s.r2)) continue;
                const float w = float(weightOf(s, d2));
                addTo<Shared>(level[size_t(l) + size_t(r) * g.width], w, fa * w);
            }
        }
    }
}

} // namespace

bool FWFGrid::fill(oxPointCloud* cloud, double radius, int method, QWidget* progressParent)
{
    if (!cloud || !cloud->hasFWF()) return false;
    // A radius that is not a positive number would only produce NaN sums.
    if (!(radius > 0.0) || !std::isfinite(radius)) return false;
    if (!initialised || levels.size() != depth) return false;

    std::unique_ptr<oxProgressDialog> dialog;
    if (progressParent) {
        dialog = std::make_unique<oxProgressDialog>(true, progressParent);
        dialog->setWindowTitle(QStringLiteral("FWF"));
        dialog->setLabelText(QStringLiteral("Projecting the waveforms..."));
        dialog->show();
        QCoreApplication::processEvents();
    }

    FillSetup setup;
    setup.cloud = cloud;
    setup.grid = this;
    setup.radius = radius;
    setup.r2 = radius * radius;
    setup.expFactor = -1.0 / (2.0 * (radius / 3.0) * (radius / 3.0));
    // Cells within the radius along X (the same count is used along Y); never more than the
    // grid has.
    const double cr = std::ceil(radius / step[0]);
    setup.cellRadius = (cr >= 0.0 && cr < double(std::max(width, height))) ? int64_t(cr)
                                                                              : int64_t(std::max(width, height));
    setup.method = method;

    const int64_t n = cloud->size();
    const bool shared = undra::teamSize(n) > 1;
    std::vector<std::vector<double>> buffers(size_t(undra::teamSize(n)));
    undra::LoopControl control;
    undra::runParallel(n, control, dialog.get(), true, [&](int64_t p, int thread) {
        if (shared) projectPoint<true>(setup, unsigned(p), buffers[size_t(thread)]);
        else projectPoint<false>(setup, unsigned(p), buffers[size_t(thread)]);
    });
    dialog.reset();
    return !control.cancelled.load();
}

double FWFGrid::maxMeanAmplitude() const
{
    double best = 0.0;
    for (const auto& level : levels)
        for (const FWFGridCell& c : level)
            if (c.sumW > 0.0f) best = std::max(best, double(c.mean()));
    return best;
}

bool FWFGrid::meanAmplitudeRange(float& minVal, float& maxVal) const
{
    minVal = maxVal = 0.0f;
    if (depth == 0) return false;
    bool any = false;
    for (const auto& level : levels) {
        for (const FWFGridCell& c : level) {
            if (c.sumW == 0.0f) continue;
            const float m = c.mean();
            if (!any) {
                minVal = maxVal = m;
                any = true;
            } else if (m < minVal) {
                minVal = m;
            } else if (m > maxVal) {
                maxVal = m;
            }
        }
    }
    return any;
}

unsigned FWFGrid::countCellsAbove(double threshold) const
{
    uint64_t count = 0;
    for (const auto& level : levels)
        for (const FWFGridCell& c : level)
            if (c.sumW != 0.0f && double(c.mean()) >= threshold) ++count;
    return unsigned(std::min<uint64_t>(count, std::numeric_limits<unsigned>::max()));
}

bool FWFGrid::extractColumn(unsigned i, unsigned j, std::vector<double>& out, bool reverse) const
{
    if (i >= width || j >= height || levels.size() != depth) return false;
    if (!oxMemory::fits(depth, sizeof(double))) return false;
    try {
        out.resize(depth);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const size_t index = size_t(i) + size_t(j) * width;
    for (uint32_t k = 0; k < depth; ++k) {
        const FWFGridCell& c = levels[k][index];
        out[reverse ? depth - 1 - k : k] = c.sumW > 0.0f ? double(c.mean()) : 0.0;
    }
    return true;
}

oxBBox computeFWFBoundingBox(oxPointCloud* cloud, oxProgressDialog* progress)
{
    oxBBox box;
    if (!cloud || !cloud->hasFWF()) return box;
    const unsigned n = cloud->size();
    OXCoreLib::NormalizedProgress nprogress(progress, n, 100);
    if (progress) {
        progress->setWindowTitle(QStringLiteral("FWF"));
        progress->setLabelText(QStringLiteral("Determine FWF bounding-box..."));
        progress->show();
        QCoreApplication::processEvents();
    }
    for (unsigned i = 0; i < n; ++i) {
        if (progress && !nprogress.oneStep()) return oxBBox();
        const oxWaveformProxy wf = cloud->waveformProxy(i);
        if (!wf.isValid()) continue;
        const oxVec3f& origin = *cloud->getPoint(i);
        box.add(wf.getSamplePos(0.0f, origin));
        box.add(wf.getSamplePos(float(wf.numberOfSamples() - 1), origin));
    }
    return box;
}

FWFGridSizeFault checkGridSize(const oxBBox& box, double hStep, double vStep, double counts[3], FWFGridSize* size)
{
    for (int d = 0; d < 3; ++d) counts[d] = 0.0;
    if (size) *size = FWFGridSize();
    if (!box.isValid()) return FWFGridSizeFault::InvalidBox;
    // Steps must be positive finite numbers (a NaN or negative step would size nothing sane).
    if (!(hStep > 0.0) || !(vStep > 0.0) || !std::isfinite(hStep) || !std::isfinite(vStep))
        return FWFGridSizeFault::BadStep;
    const oxVec3f diag = box.getDiagVec();
    const double ext[3] = {double(diag.x), double(diag.y), double(diag.z)};
    const double steps[3] = {hStep, hStep, vStep};
    for (int d = 0; d < 3; ++d)
        if (!(ext[d] > 0.0) || !std::isfinite(ext[d])) return FWFGridSizeFault::NoExtent;
    bool fits = true;
    for (int d = 0; d < 3; ++d) {
        counts[d] = std::trunc(ext[d] / steps[d] + 0.5) + 1.0;
        if (!(counts[d] <= double(std::numeric_limits<uint32_t>::max()))) fits = false; // would overflow
    }
    if (!fits) return FWFGridSizeFault::TooLarge;
    if (size) {
        size->width = uint32_t(int64_t(counts[0]));
        size->height = uint32_t(int64_t(counts[1]));
        size->depth = uint32_t(int64_t(counts[2]));
    }
    return FWFGridSizeFault::None;
}

FWFGridSize computeGridSize(const oxBBox& box, double hStep, double vStep)
{
    FWFGridSize size;
    double counts[3];
    checkGridSize(box, hStep, vStep, counts, &size);
    return size;
}
