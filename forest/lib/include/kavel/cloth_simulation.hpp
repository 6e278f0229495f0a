#pragma once
// Cloth simulation ground filter (CSF).
//
// The cloud is turned upside down, a grid of nodes tied together by constraints falls onto it
// under gravity, nodes that reach the inverted surface stick to it, and the final node heights,
// turned back, give the terrain. Simulation coordinates are (x, h, d) = (x, -z, y): h is the
// negated height and a node falls by decreasing h.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <vector>

namespace libkavel {

// Marks a node without a nearest point (and a terrain height nobody could provide).
inline constexpr double kClothNoHeight = -9999999999.0;
// Initial nearest squared plane distance of a node.
inline constexpr double kClothFarDistance = 9999999999.0;
// Memory one cloth node takes over a whole simulation: the node itself, its terrain height, the
// fill's search state and the slope step's component lists (measured at about 220 bytes on flat
// plots, rounded up for the slope step's worst case).
inline constexpr std::uint64_t kClothBytesPerNode = 256;
// Node indexes are 32-bit: no cloth holds more nodes than this, whatever the memory.
inline constexpr std::uint64_t kClothMaxIndexableNodes = 0xFFFFFFFFull;
// Largest neighbour count of a node: 8 at distance 1 and 8 at distance 2.
inline constexpr int kClothMaxNeighbours = 16;

using ClothPoint = std::array<double, 3>;  // (x, h, d)

struct ClothSettings {
    double time_step = 0.65;
    double cloth_resolution = 0.45;
    std::int32_t rigidness = 3;
    std::uint32_t iterations = 500;
    double early_stop_threshold = 0.005;
    bool slope_smoothing = true;
    std::vector<ClothPoint> points;  // input points, converted, in input order
    // Worker threads of the two parallel steps; 0 lets the OpenMP run time choose.
    // The result does not depend on this value.
    int threads = 0;
};

struct ClothNode {
    double x = 0.0;
    double d = 0.0;
    std::int32_t column = 0;
    std::int32_t row = 0;
    bool visited = false;
    bool has_point = false;
    bool movable = true;
    std::uint8_t neighbour_count = 0;
    double nearest_squared_distance = kClothFarDistance;
    std::int32_t component_position = 0;
    // Constraint partners as node indices, in connection order.
    std::array<std::uint32_t, kClothMaxNeighbours> neighbours{};
    double previous_height = 0.0;
    double height = 0.0;
    double nearest_point_height = kClothNoHeight;
    double acceleration_term = 0.0;
};

struct ClothGrid {
    ClothPoint origin{0.0, 0.0, 0.0};
    double step_x = 0.0;
    double step_d = 0.0;
    std::vector<double> terrain_heights;
    std::int32_t rigidness = 3;
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
    double smoothing_threshold = 0.3;
    double height_threshold = 9999.0;
    std::vector<ClothNode> nodes;  // node (c, r) at r * columns + c

    ClothNode& node(std::uint32_t c, std::uint32_t r) { return nodes[std::size_t(r) * columns + c]; }
    const ClothNode& node(std::uint32_t c, std::uint32_t r) const {
        return nodes[std::size_t(r) * columns + c];
    }
};

struct ClothBoundingBox {
    ClothPoint min{0.0, 0.0, 0.0};
    ClothPoint max{0.0, 0.0, 0.0};
};

// Per-coordinate minimum and maximum, both started from the first point; (0,0,0) for no points.
ClothBoundingBox clothBoundingBox(const std::vector<ClothPoint>& points);

// Memory still available to a cloth, in bytes: MemAvailable plus SwapFree of /proc/meminfo (the
// host's rule for large allocations); the largest value when it cannot be read.
std::uint64_t clothAvailableMemory();

// Grid size for the given box and resolution: two cells before the minimum, the last node beyond
// the maximum. Throws std::runtime_error for a resolution that is not positive and finite, for a
// box that is not finite, and for a grid whose nodes (kClothBytesPerNode each) do not fit into
// the available memory (clothAvailableMemory() unless given); that error names the grid, the
// largest square plot this memory allows at this resolution, and the cure. A single far outlier
// makes such a grid.
std::array<std::uint32_t, 2> clothGridSize(const ClothBoundingBox& box, double resolution);
std::array<std::uint32_t, 2> clothGridSize(const ClothBoundingBox& box, double resolution,
                                           std::uint64_t availableBytes);

ClothGrid buildClothGrid(const ClothPoint& origin, std::uint32_t columns, std::uint32_t rows,
                         double step_x, double step_d, double smoothing_threshold,
                         double height_threshold, std::int32_t rigidness, double time_step);

// Assigns the points to their nearest nodes, then fills the terrain height of every node.
void rasterizeOntoCloth(ClothGrid& grid, const std::vector<ClothPoint>& points);
// Terrain heights after the points are assigned: a node's own point, else the first node with a
// point along its row to the right, to the left, along its column upwards, downwards, else the
// nearest node with a point through the constraint graph. Linear in the node count.
void fillTerrainHeights(ClothGrid& grid);
// The per-node form of the same row/column scan (each call walks whole rows and columns).
double findHeightByScanline(ClothGrid& grid, std::size_t node);
// Breadth-first search over the constraint graph for the first node with a point.
double findHeightByNeighbours(ClothGrid& grid, std::size_t node);

// Farthest hop count at which a node without a point in its row or column is given the height
// found by its own breadth-first search. Farther nodes (only in clouds with large empty
// stretches, e.g. one far outlier) take the height of the source that reaches them first in
// one search started from all nodes with points at once, which keeps the fill linear in the
// node count; the two can differ only in which of several equally near nodes is taken.
inline constexpr int kClothExactSearchHops = 16;

struct ClothFallback {
    std::vector<std::int32_t> hops;  // hop count to the nearest node with a point, -1: none
    std::vector<double> heights;     // nearest point height of the source reaching first
    double height(ClothGrid& grid, std::size_t node);
    void build(const ClothGrid& grid);
};

// One time step: integration (parallel), relaxation (sequential, node order). Returns the largest
// |previous height - height| over all nodes, 0 when there are none.
double advanceCloth(ClothGrid& grid, int threads = 0);
void relaxConstraints(ClothGrid& grid, std::size_t node, std::int32_t rigidness);
void collideWithTerrain(ClothGrid& grid, int threads = 0);

// Slope post-processing.
void smoothSlopes(ClothGrid& grid);
std::vector<std::size_t> findSlopeEdgeNodes(ClothGrid& grid,
                                            const std::vector<std::size_t>& component);
void snapSlopeComponent(ClothGrid& grid, const std::vector<std::size_t>& edges,
                        const std::vector<std::size_t>& component,
                        const std::vector<std::vector<std::size_t>>& neighbour_positions);

// Whole simulation; progress lines go to `progress` (standard output by default).
ClothGrid simulateCloth(const ClothSettings& settings);
ClothGrid simulateCloth(const ClothSettings& settings, std::ostream& progress);

}  // namespace libkavel
