#pragma once
// The ortho-waveform grid: every sample of every waveform of a cloud is placed at its 3-D
// position and its amplitude spread over the XY cells within a horizontal radius, in the
// sample's own Z level, with a weight that falls off with the horizontal distance.
//
// Cell placement. A sample goes to cell index int((coordinate - min) / step + 0.5), i.e. the
// cell whose *origin* min + i * step is nearest (truncated toward zero), while the distance
// that weights it is measured to the point min + (i + 0.5) * step, half a cell further up.
// The exports place their points at that same (i + 0.5) point. The two placements are kept
// as they are on purpose: the (i + 0.5) point is where every consumer of a cell puts it (the
// weights of the fill, the exported grid clouds, the columns that Grid2FWF and the peak
// extraction turn back into waveforms), so a cell's amplitude is always reported at the point
// its weights were measured from; the rounded index only decides which cell a sample feeds, and
// changing it alone would move samples between cells without moving any reported point.

#include "oxTypes.h"

#include <cstdint>
#include <vector>

class QWidget;
class oxPointCloud;
class oxProgressDialog;

struct FWFGridCell {
    float sumWA = 0.0f;  // sum of w * a
    float sumWA2 = 0.0f; // sum of (w * a)^2
    float sumW = 0.0f;   // sum of the weights

    // Weighted mean amplitude; only meaningful when the cell received something (sumW != 0).
    float mean() const { return sumWA / sumW; }
};
static_assert(sizeof(FWFGridCell) == 12, "a grid cell is three floats");

// Width (X), height (Y) and depth (Z) in cells; all 0 means "no grid".
struct FWFGridSize {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;
    bool isNull() const { return width == 0 && height == 0 && depth == 0; }
    bool operator==(const FWFGridSize& o) const
    {
        return width == o.width && height == o.height && depth == o.depth;
    }
};

// Weighting of a contribution by its horizontal distance d to the cell point (R the radius).
enum FWFInterpolationMethod : int {
    FWF_INTERP_LINEAR = 0,     // (R - d) / R
    FWF_INTERP_INV_SQUARE = 1, // (R^2 - d^2) / R^2
    FWF_INTERP_INV_EXP = 2,    // exp(-d^2 / (2 (R/3)^2))
    // any other value: weight 1
};

struct FWFGrid {
    FWFGrid() = default;
    virtual ~FWFGrid();

    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;
    double step[3] = {1.0, 1.0, 1.0};
    double minCorner[3] = {0.0, 0.0, 0.0};
    // levels[k][i + j * width]
    std::vector<std::vector<FWFGridCell>> levels;
    bool initialised = false;

    // Sizes the grid (cells that are added are zeroed). False for a size with a 0 count, or a
    // grid that does not fit in memory (the grid is then cleared): the levels' own storage is
    // counted with the cells before anything is allocated.
    bool init(const FWFGridSize& size, const double step[3], const double minCorner[3]);
    void clear();
    // Projects every waveform sample of the cloud into the grid. False without a cloud or
    // waveform data, for a radius that is not a positive finite number, an uninitialised grid,
    // or when the user cancelled (the grid then holds partial sums).
    bool fill(oxPointCloud* cloud, double radius, int method, QWidget* progressParent = nullptr);

    const FWFGridCell& cell(uint32_t i, uint32_t j, uint32_t k) const
    {
        return levels[k][size_t(i) + size_t(j) * width];
    }
    // Coordinate along an axis (0 X, 1 Y, 2 Z) of the point of cell `index`: min + (index + 0.5) * step,
    // the point contributions are weighted against and exports are placed at.
    double cellPoint(int axis, double index) const { return minCorner[axis] + (index + 0.5) * step[axis]; }
    // Largest mean over the cells that received something, never below 0.
    double maxMeanAmplitude() const;
    bool meanAmplitudeRange(float& minVal, float& maxVal) const;
    // Cells that received something and whose mean is at least the threshold.
    unsigned countCellsAbove(double threshold) const;
    // The column's means (0 for empty cells), topmost level first when reverse is set.
    bool extractColumn(unsigned i, unsigned j, std::vector<double>& out, bool reverse) const;
};

// Box of the first and last sample positions of every valid waveform; invalid without a
// cloud, without waveform data, when nothing contributed or the user cancelled.
oxBBox computeFWFBoundingBox(oxPointCloud* cloud, oxProgressDialog* progress = nullptr);

// Cell counts for a box and steps; all 0 unless the box is valid, both steps are positive
// finite numbers, the box has a positive extent along every axis and every count fits in
// 32 bits.
FWFGridSize computeGridSize(const oxBBox& box, double hStep, double vStep);

// Why computeGridSize gives no grid for a box and steps, so that a caller can say so.
enum class FWFGridSizeFault {
    None,
    InvalidBox, // no waveform contributed to the box
    BadStep,    // a step that is not a positive finite number
    NoExtent,   // the box is flat along some axis
    TooLarge,   // a count beyond 32 bits: no such grid fits in memory
};
// The checks of computeGridSize in its order. `counts` (X, Y, Z) receives the cell counts as
// real numbers, unbounded, once the box and the steps are usable, and 0 before; `size`, when
// given, receives computeGridSize's result.
FWFGridSizeFault checkGridSize(const oxBBox& box, double hStep, double vStep, double counts[3],
                               FWFGridSize* size = nullptr);
