/*
 * Drops a simulated cloth onto a point cloud and returns the grid of nodes it settles into.
 * simulateCloth drives the order: bound the points, size the grid against free memory, build it
 * flat above the highest point, give each node a terrain height, then alternate a motion step with
 * a collision step until the cloth settles or the iterations run out. Component 1 of a point is
 * the height; components 0 and 2 span the plan. The stages share one ClothGrid, whose movable flag
 * marks nodes still falling and whose visited flag serves both the height search and the slope
 * pass. Optional slope smoothing then pulls large hanging patches down to the terrain.
 */
#include "kavel/cloth_simulation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <iostream>
#include <limits>
#include <omp.h>
#include <sstream>
#include <stdexcept>

#include "kavel/log.hpp"

namespace libkavel {

namespace {

// Relaxation factors for rigidness 0..14: S[n] = 1 - 0.7^n, D[n] = 0.5 (1 - 0.4^n), rounded.
constexpr double kSingleMove[15] = {0.0,     0.3,     0.51,    0.657,   0.7599,
                                    0.83193, 0.88235, 0.91765, 0.94235, 0.95965,
                                    0.97175, 0.98023, 0.98616, 0.99031, 0.99322};
// Share of the height difference that each end moves when both are movable. Rigidness 3 with a
// difference of 1 m moves both ends 0.468 m and leaves 0.064 m, which is 0.4^3. No entry exceeds
// 0.5, so the two ends cannot pass each other.
constexpr double kDoubleMove[15] = {0.0,    0.3,    0.42,   0.468, 0.4872,
                                    0.4949, 0.498,  0.4992, 0.4997, 0.4999,
                                    0.4999, 0.5,    0.5,    0.5,   0.5};

// Part of the last step's movement that is carried into the next one.
constexpr double kDamping = 0.99;
// Below this node count a step is cheaper than waking a thread team.
constexpr long long kParallelNodes = 1 << 16;

// Records the link on both ends, so a relaxation pass over all nodes meets each link twice, once
// from either side. Nothing here checks for duplicates; the caller must connect a pair once.
void connect(ClothGrid& grid, std::size_t a, std::size_t b) {
    ClothNode& na = grid.nodes[a];
    ClothNode& nb = grid.nodes[b];
    na.neighbours[na.neighbour_count++] = static_cast<std::uint32_t>(b);
    nb.neighbours[nb.neighbour_count++] = static_cast<std::uint32_t>(a);
}

// The nodes left, right, above and below a node that lie on the grid (in that order).
int gridNeighbours(const ClothGrid& grid, std::size_t i, std::size_t (&out)[4]) {
    // Column and row are tested before the index arithmetic, because i - 1 at column 0 would be
    // the last node of the row before. These are direct neighbours only, unlike the neighbours
    // list of a node, which also holds diagonals and nodes two cells away.
    const auto c = static_cast<std::uint32_t>(grid.nodes[i].column);
    const auto r = static_cast<std::uint32_t>(grid.nodes[i].row);
    int count = 0;
    if (c > 0) out[count++] = i - 1;
    if (c + 1 < grid.columns) out[count++] = i + 1;
    if (r > 0) out[count++] = i - grid.columns;
    if (r + 1 < grid.rows) out[count++] = i + grid.columns;
    return count;
}

}  // namespace

// Starting from the first point instead of zero keeps the origin out of the box when the cloud
// lies far from it. An empty cloud returns the default box.
ClothBoundingBox clothBoundingBox(const std::vector<ClothPoint>& points) {
    ClothBoundingBox box;
    if (points.empty()) return box;
    box.min = points.front();
    box.max = points.front();
    for (const ClothPoint& p : points) {
        for (int k = 0; k < 3; ++k) {
            box.min[k] = std::min(box.min[k], p[k]);
            box.max[k] = std::max(box.max[k], p[k]);
        }
    }
    return box;
}

// Physical memory that can be claimed plus free swap, in bytes. When the file or its MemAvailable
// line is absent the result is the largest 64-bit value, so that clothGridSize is limited by the
// indexable node count alone.
std::uint64_t clothAvailableMemory() {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f) return std::numeric_limits<std::uint64_t>::max();
    char line[256];
    std::uint64_t available = 0, swapFree = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long kb = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
            available = kb * 1024ull;
            found = true;
        } else if (std::sscanf(line, "SwapFree: %llu kB", &kb) == 1) {
            swapFree = kb * 1024ull;
        }
    }
    std::fclose(f);
    return found ? available + swapFree : std::numeric_limits<std::uint64_t>::max();
}

std::array<std::uint32_t, 2> clothGridSize(const ClothBoundingBox& box, double resolution) {
    return clothGridSize(box, resolution, clothAvailableMemory());
}

// Refuses a grid that would not fit before anything is allocated. The memory figure is a
// parameter, so a caller can impose a limit of its own; the shorter overload passes the machine's
// current value.
std::array<std::uint32_t, 2> clothGridSize(const ClothBoundingBox& box, double resolution,
                                           std::uint64_t availableBytes) {
    if (!std::isfinite(resolution) || !(resolution > 0.0)) {
        std::ostringstream os;
        os << "Invalid cloth resolution " << resolution << ": it must be a positive number";
        throw std::runtime_error(os.str());
    }
    // An infinite extent would make the cell counts below meaningless, so it gets its own message
    // here.
    for (int k = 0; k < 3; ++k) {
        if (!std::isfinite(box.min[k]) || !std::isfinite(box.max[k]))
            throw std::runtime_error("Cloth simulation: the points hold non-finite coordinates");
    }
    // The four extra nodes match the origin that simulateCloth places two cells before the
    // minimum. With an extent of 10.3 m and a resolution of 0.5 m this gives 20 + 4 = 24 columns;
    // the farthest point rounds to column 23, the last one. Fewer extra nodes would let
    // rasterizeOntoCloth drop border points.
    const double cells_x = std::floor((box.max[0] - box.min[0]) / resolution) + 4.0;
    const double cells_d = std::floor((box.max[2] - box.min[2]) / resolution) + 4.0;
    const std::uint64_t maxNodes =
        std::min<std::uint64_t>(availableBytes / kClothBytesPerNode, kClothMaxIndexableNodes);
    // Compare in doubles first: the product of two huge counts must not wrap.
    if (!(cells_x * cells_d <= static_cast<double>(maxNodes))) {
        // Largest square plot: columns = floor(side / r) + 4 must stay within sqrt(maxNodes).
        const double n = std::floor(std::sqrt(static_cast<double>(maxNodes)));
        // With room for 1004 x 1004 nodes at 0.5 m the side is (1004 - 4) * 0.5 = 500 m. Four
        // nodes or fewer leave no room beyond the margin, hence 0.
        const double side = n > 4.0 ? (n - 4.0) * resolution : 0.0;
        throw std::runtime_error(fmt::format(
            "Cloth grid of {:.0f} x {:.0f} nodes needs about {:.0f} MB, more than the {:.0f} MB of "
            "memory available; at cloth resolution {} m the largest square plot is about {:.0f} m "
            "a side (a far outlier also widens the grid): raise cloth_resolution or split the plot",
            cells_x, cells_d, cells_x * cells_d * double(kClothBytesPerNode) / 1048576.0,
            double(maxNodes) * double(kClothBytesPerNode) / 1048576.0, resolution, std::floor(side)));
    }
    return {static_cast<std::uint32_t>(cells_x), static_cast<std::uint32_t>(cells_d)};
}

// Lays all nodes flat at the origin's height and links them. Nodes are stored row by row, so node
// (c, r) sits at r * columns + c, the index that gridNeighbours and the terrain sweeps rely on.
// Terrain heights are not set here; rasterizeOntoCloth has to run before the first collision step.
ClothGrid buildClothGrid(const ClothPoint& origin, std::uint32_t columns, std::uint32_t rows,
                         double step_x, double step_d, double smoothing_threshold,
                         double height_threshold, std::int32_t rigidness, double time_step) {
    ClothGrid grid;
    grid.origin = origin;
    grid.step_x = step_x;
    grid.step_d = step_d;
    grid.rigidness = rigidness;
    grid.columns = columns;
    grid.rows = rows;
    grid.smoothing_threshold = smoothing_threshold;
    grid.height_threshold = height_threshold;
    grid.nodes.resize(std::size_t(columns) * rows);
    // Height change per step due to gravity, negative because the cloth falls towards lower
    // heights. It is already multiplied by the squared time step: a step of 0.5 gives -0.05.
    const double acceleration = -0.2 * time_step * time_step;
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < columns; ++c) {
            ClothNode& n = grid.node(c, r);
            n.x = origin[0] + c * step_x;
            n.d = origin[2] + r * step_d;
            n.column = static_cast<std::int32_t>(c);
            n.row = static_cast<std::int32_t>(r);
            // Equal previous and current heights mean the cloth starts at rest.
            n.previous_height = origin[1];
            n.height = origin[1];
            n.acceleration_term = acceleration;
        }
    }
    auto index = [columns](std::uint32_t c, std::uint32_t r) {
        return std::size_t(r) * columns + c;
    };
    // Links of length one hold adjacent nodes together; links of length two span a node and resist
    // folding. Each pair is connected once, from its lower column or row. An interior node ends
    // with 16 links, a corner node of a large enough grid with 6. The order of these calls fixes
    // the order of the neighbours list, and with it the result of relaxation and of ties in the
    // height search.
    for (std::uint32_t off = 1; off <= 2; ++off) {
        for (std::uint32_t c = 0; c < columns; ++c) {
            for (std::uint32_t r = 0; r < rows; ++r) {
                const bool right = c + off < columns;
                const bool down = r + off < rows;
                if (right) connect(grid, index(c, r), index(c + off, r));
                if (down) connect(grid, index(c, r), index(c, r + off));
                if (right && down) {
                    connect(grid, index(c, r), index(c + off, r + off));
                    connect(grid, index(c + off, r), index(c, r + off));
                }
            }
        }
    }
    return grid;
}

// Keeps for each node the height of the point nearest to it in plan, then fills the nodes that got
// none. With origin -1 and step 0.5, a point at 0.8 gives 3.6 + 0.5 = 4.1 and so goes to column 4
// at 1.0.
void rasterizeOntoCloth(ClothGrid& grid, const std::vector<ClothPoint>& points) {
    for (const ClothPoint& p : points) {
        // Truncation after adding a half rounds to the nearest node; a point halfway between
        // two nodes goes to the higher one.
        const double fc = std::trunc((p[0] - grid.origin[0]) / grid.step_x + 0.5);
        const double fr = std::trunc((p[2] - grid.origin[2]) / grid.step_d + 0.5);
        if (!(fc >= 0.0) || !(fr >= 0.0)) continue;  // also drops NaN
        // Compared as doubles before the casts, since converting a value outside the integer's
        // range is undefined.
        if (fc >= static_cast<double>(grid.columns) || fr >= static_cast<double>(grid.rows)) continue;
        const auto c = static_cast<std::uint32_t>(fc);
        const auto r = static_cast<std::uint32_t>(fr);
        ClothNode& n = grid.node(c, r);
        const double dx = p[0] - n.x;
        const double dd = p[2] - n.d;
        const double sq = dx * dx + dd * dd;
        // Strictly less, so of two points equally near the earlier one in the cloud stays.
        if (sq < n.nearest_squared_distance) {
            n.nearest_squared_distance = sq;
            n.has_point = true;
            n.nearest_point_height = p[1];
        }
    }
    fillTerrainHeights(grid);
}

// Same result as findHeightByScanline for every node without a point, without scanning whole
// rows and columns per node: the first hit to the right and to the left comes from two sweeps
// of the node's row, the first hit upwards from the last hit of each column in the rows
// already passed, and the first hit downwards from one sweep of every column up front.
void fillTerrainHeights(ClothGrid& grid) {
    const std::size_t cols = grid.columns, rows = grid.rows;
    grid.terrain_heights.assign(grid.nodes.size(), kClothNoHeight);
    if (grid.nodes.empty()) return;
    auto height = [&](std::size_t c, std::size_t r) {
        return grid.nodes[r * cols + c].nearest_point_height;
    };
    // Nearest height in a later row of the same column. The value is stored before the node's own
    // height is taken up, so a node does not find itself.
    std::vector<double> below(grid.nodes.size(), kClothNoHeight);
    for (std::size_t c = 0; c < cols; ++c) {
        double last = kClothNoHeight;
        for (std::size_t r = rows; r-- > 0;) {
            below[r * cols + c] = last;
            if (height(c, r) > kClothNoHeight) last = height(c, r);
        }
    }
    std::vector<double> above(cols, kClothNoHeight), right(cols), left(cols);
    ClothFallback fallback;
    for (std::size_t r = 0; r < rows; ++r) {
        // The same sweep for the row, from the right and then from the left. With heights (none,
        // 5, none, 7, none) the middle node takes 7 from the right, the first node 5, and the last
        // node, having nothing to its right, 7 from the left.
        double last = kClothNoHeight;
        for (std::size_t c = cols; c-- > 0;) {
            right[c] = last;
            if (height(c, r) > kClothNoHeight) last = height(c, r);
        }
        last = kClothNoHeight;
        for (std::size_t c = 0; c < cols; ++c) {
            left[c] = last;
            if (height(c, r) > kClothNoHeight) last = height(c, r);
        }
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t i = r * cols + c;
            const ClothNode& n = grid.nodes[i];
            double h;
            // The order right, left, up, down must stay that of findHeightByScanline. Direction
            // outranks distance: a hit far to the right wins over one directly above.
            if (n.has_point) h = n.nearest_point_height;
            else if (right[c] > kClothNoHeight) h = right[c];
            else if (left[c] > kClothNoHeight) h = left[c];
            else if (above[c] > kClothNoHeight) h = above[c];
            else if (below[i] > kClothNoHeight) h = below[i];
            else h = fallback.height(grid, i);
            grid.terrain_heights[i] = h;
        }
        // Updated only after the whole row is filled, so above holds heights of earlier rows.
        for (std::size_t c = 0; c < cols; ++c)
            if (height(c, r) > kClothNoHeight) above[c] = height(c, r);
    }
}

// Answers for nodes whose row and column hold no point. The tables are built on the first request
// and kept, so an object belongs to one grid whose point heights no longer change. Nodes within
// kClothExactSearchHops of a point get the exact search, which is cheap at that range; farther
// ones take the table's height, sparing a search that would grow with every hop.
double ClothFallback::height(ClothGrid& grid, std::size_t node) {
    if (hops.empty()) build(grid);
    if (hops[node] < 0) return kClothNoHeight;  // no node holds a point
    if (hops[node] <= kClothExactSearchHops) return findHeightByNeighbours(grid, node);
    return heights[node];
}

void ClothFallback::build(const ClothGrid& grid) {
    // One breadth-first search from every node with a point at once: hop count and the height
    // of the first source that reaches each node.
    hops.assign(grid.nodes.size(), -1);
    heights.assign(grid.nodes.size(), kClothNoHeight);
    std::deque<std::size_t> queue;
    // Sources enter in index order, so among equally distant sources the one with the lowest index
    // supplies the height.
    for (std::size_t i = 0; i < grid.nodes.size(); ++i) {
        if (grid.nodes[i].nearest_point_height > kClothNoHeight) {
            hops[i] = 0;
            heights[i] = grid.nodes[i].nearest_point_height;
            queue.push_back(i);
        }
    }
    while (!queue.empty()) {
        const std::size_t cur = queue.front();
        queue.pop_front();
        const ClothNode& n = grid.nodes[cur];
        for (int k = 0; k < n.neighbour_count; ++k) {
            const std::size_t q = n.neighbours[k];
            // The queue runs in order of hop count, so the first arrival is already a shortest one
            // and must not be overwritten.
            if (hops[q] >= 0) continue;
            hops[q] = hops[cur] + 1;
            heights[q] = heights[cur];
            queue.push_back(q);
        }
    }
}

// Returns the first height met to the right, left, up and then down, and searches outwards through
// the links when the row and the column are both empty. The node's own height is not looked at.
double findHeightByScanline(ClothGrid& grid, std::size_t node) {
    const ClothNode& n = grid.nodes[node];
    const auto c0 = static_cast<std::uint32_t>(n.column);
    const auto r0 = static_cast<std::uint32_t>(n.row);
    for (std::uint32_t c = c0 + 1; c < grid.columns; ++c) {
        const double h = grid.node(c, r0).nearest_point_height;
        if (h > kClothNoHeight) return h;
    }
    // Testing before the decrement lets the unsigned counter reach 0 and stop without wrapping.
    for (std::uint32_t c = c0; c-- > 0;) {
        const double h = grid.node(c, r0).nearest_point_height;
        if (h > kClothNoHeight) return h;
    }
    for (std::uint32_t r = r0; r-- > 0;) {
        const double h = grid.node(c0, r).nearest_point_height;
        if (h > kClothNoHeight) return h;
    }
    for (std::uint32_t r = r0 + 1; r < grid.rows; ++r) {
        const double h = grid.node(c0, r).nearest_point_height;
        if (h > kClothNoHeight) return h;
    }
    return findHeightByNeighbours(grid, node);
}

// Breadth-first search along the cloth links, which reach up to two cells per hop. It expects all
// visited flags clear and writes them in the shared grid, so two searches must not run on one grid
// at the same time. Returns kClothNoHeight when no reachable node has a height.
double findHeightByNeighbours(ClothGrid& grid, std::size_t node) {
    std::deque<std::size_t> queue;
    std::vector<std::size_t> dequeued;
    // Marked without being queued, so the search cannot come back to the start node.
    grid.nodes[node].visited = true;
    {
        const ClothNode& start = grid.nodes[node];
        for (int k = 0; k < start.neighbour_count; ++k) {
            const std::size_t q = start.neighbours[k];
            grid.nodes[q].visited = true;
            queue.push_back(q);
        }
    }
    double result = kClothNoHeight;
    while (!queue.empty()) {
        const std::size_t cur = queue.front();
        queue.pop_front();
        dequeued.push_back(cur);
        const ClothNode& n = grid.nodes[cur];
        if (n.nearest_point_height > kClothNoHeight) {
            result = n.nearest_point_height;
            break;
        }
        for (int k = 0; k < n.neighbour_count; ++k) {
            const std::size_t q = n.neighbours[k];
            if (!grid.nodes[q].visited) {
                grid.nodes[q].visited = true;
                queue.push_back(q);
            }
        }
    }
    // Every node marked above is the start, already dequeued or still queued. Clearing these three
    // groups restores the flags without touching the rest of the grid.
    grid.nodes[node].visited = false;
    for (std::size_t q : dequeued) grid.nodes[q].visited = false;
    for (std::size_t q : queue) grid.nodes[q].visited = false;
    return result;
}

// Pulls a node and its linked neighbours towards a common height, one link after another. Each
// link sees the heights left by the previous one, so the order of the neighbours matters. A fixed
// node does not move but still pulls its movable neighbours. At rigidness 1, heights 0 and 1
// become 0.3 and 0.7 when both are movable, and 0.3 and 1 when only the first is.
void relaxConstraints(ClothGrid& grid, std::size_t node, std::int32_t rigidness) {
    // Used when the rigidness is outside the tables: a lone movable end goes all the way, two
    // movable ends meet in the middle.
    double single = 1.0;
    double twice = 0.5;
    if (rigidness >= 0 && rigidness <= 14) {
        single = kSingleMove[rigidness];
        twice = kDoubleMove[rigidness];
    }
    ClothNode& p = grid.nodes[node];
    for (int k = 0; k < p.neighbour_count; ++k) {
        ClothNode& q = grid.nodes[p.neighbours[k]];
        const double diff = q.height - p.height;
        if (p.movable && q.movable) {
            p.height += diff * twice;
            q.height -= diff * twice;
        } else if (p.movable) {
            p.height += diff * single;
        } else if (q.movable) {
            q.height -= diff * single;
        }
    }
}

// One time step: free fall of the movable nodes, then one relaxation pass over the cloth. Returns
// the largest gap between a node's previous and current height, measured after relaxation, for the
// stop test in simulateCloth. A thread count of 0 or less selects the OpenMP default.
double advanceCloth(ClothGrid& grid, int threads) {
    const long long n = static_cast<long long>(grid.nodes.size());
    ClothNode* nodes = grid.nodes.data();
    const int team = threads > 0 ? threads : omp_get_max_threads();
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1 && n >= kParallelNodes)
    for (long long i = 0; i < n; ++i) {
        ClothNode& node = nodes[i];
        if (!node.movable) continue;
        const double old = node.height;
        // Verlet step: the velocity is not stored but taken from the last two heights, so shifts
        // made by relaxation carry over into the next step. From rest with an acceleration term of
        // -0.05, a level cloth falls 0.05 in the first step and 0.0995 in the second.
        node.height = old + (old - node.previous_height) * kDamping + node.acceleration_term;
        node.previous_height = old;
    }
    // Kept serial because each call also changes the heights of neighbours; running it in parallel
    // would race and make the result depend on scheduling.
    for (std::size_t i = 0; i < grid.nodes.size(); ++i) relaxConstraints(grid, i, grid.rigidness);
    double largest = 0.0;
    for (const ClothNode& node : grid.nodes)
        largest = std::max(largest, std::fabs(node.previous_height - node.height));
    return largest;
}

// Lifts every movable node that has sunk below its terrain height back onto it and fixes it there.
// No later step makes a node movable again, so the fixed part of the cloth only grows. Each
// iteration touches one node, which is why the loop can run in parallel.
void collideWithTerrain(ClothGrid& grid, int threads) {
    const long long n = static_cast<long long>(grid.nodes.size());
    ClothNode* nodes = grid.nodes.data();
    const double* terrain = grid.terrain_heights.data();
    const int team = threads > 0 ? threads : omp_get_max_threads();
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1 && n >= kParallelNodes)
    for (long long i = 0; i < n; ++i) {
        ClothNode& node = nodes[i];
        if (node.movable && terrain[i] > node.height) {
            node.height = terrain[i];
            node.movable = false;
        }
    }
}

// Finds the members of a hanging component that border the fixed cloth across a small terrain
// step, and fixes them on the terrain. Returns positions within the component, not node indices,
// as snapSlopeComponent expects.
std::vector<std::size_t> findSlopeEdgeNodes(ClothGrid& grid,
                                            const std::vector<std::size_t>& component) {
    std::vector<std::size_t> edges;
    for (std::size_t k = 0; k < component.size(); ++k) {
        const std::size_t i = component[k];
        ClothNode& n = grid.nodes[i];
        const double t = grid.terrain_heights[i];
        if (!(n.height - t < grid.height_threshold)) continue;
        std::size_t candidates[4];
        const int count = gridNeighbours(grid, i, candidates);
        for (int m = 0; m < count; ++m) {
            // The test compares terrain heights, not cloth heights: with a smoothing threshold of
            // 0.3, terrain at 1.0 beside a fixed node with terrain at 1.2 qualifies, while 1.5
            // does not. One such neighbour is enough, and the break keeps the node from being
            // listed twice.
            const std::size_t j = candidates[m];
            if (!grid.nodes[j].movable &&
                std::fabs(t - grid.terrain_heights[j]) < grid.smoothing_threshold) {
                // The edge node joins the fixed part on the terrain. Fixing it where it hangs
                // would pin it below the ground, and every later member of the component
                // would then be fixed against it in turn, freezing the slope short of the
                // terrain.
                n.height = t;
                n.movable = false;
                edges.push_back(k);
                break;
            }
        }
    }
    return edges;
}

// Spreads from the edge nodes through the component and drops each node it reaches onto the
// terrain. Only the step between direct neighbours counts, so with a threshold of 0.3 a slope of
// 0, 0.2, 0.4, 0.6 is followed to its top, while a single step of 0.5 stops the spread.
void snapSlopeComponent(ClothGrid& grid, const std::vector<std::size_t>& edges,
                        const std::vector<std::size_t>& component,
                        const std::vector<std::vector<std::size_t>>& neighbour_positions) {
    std::vector<char> marked(component.size(), 0);
    std::deque<std::size_t> queue(edges.begin(), edges.end());
    while (!queue.empty()) {
        const std::size_t k = queue.front();
        queue.pop_front();
        const double tc = grid.terrain_heights[component[k]];
        for (std::size_t m : neighbour_positions[k]) {
            const std::size_t j = component[m];
            ClothNode& nm = grid.nodes[j];
            const double tm = grid.terrain_heights[j];
            if (std::fabs(tc - tm) < grid.smoothing_threshold &&
                std::fabs(nm.height - tm) < grid.height_threshold) {
                if (nm.movable) nm.height = tm;
                nm.movable = false;
                // Each position is queued from here at most once, which ends the loop even though
                // neighbours list each other.
                if (!marked[m]) {
                    marked[m] = 1;
                    queue.push_back(m);
                }
            }
        }
    }
}

// Collects each connected patch of movable nodes and snaps large ones to the terrain where it
// rises gently. Expects clear visited flags and leaves them set on the nodes it collected, so it
// has to follow the height searches made during rasterization.
void smoothSlopes(ClothGrid& grid) {
    std::vector<std::size_t> component;
    std::vector<std::vector<std::size_t>> neighbour_positions;
    std::deque<std::size_t> queue;
    for (std::uint32_t c = 0; c < grid.columns; ++c) {
        for (std::uint32_t r = 0; r < grid.rows; ++r) {
            const std::size_t start = std::size_t(r) * grid.columns + c;
            ClothNode& s = grid.nodes[start];
            if (!s.movable || s.visited) continue;
            component.clear();
            neighbour_positions.clear();
            // Position of the node in component; neighbour_positions uses the same numbering and
            // must grow in step with it.
            s.component_position = 0;
            s.visited = true;
            component.push_back(start);
            neighbour_positions.emplace_back();
            queue.push_back(start);
            while (!queue.empty()) {
                const std::size_t cur = queue.front();
                queue.pop_front();
                const std::size_t cur_pos =
                    static_cast<std::size_t>(grid.nodes[cur].component_position);
                std::size_t candidates[4];
                const int count = gridNeighbours(grid, cur, candidates);
                for (int m = 0; m < count; ++m) {
                    ClothNode& nb = grid.nodes[candidates[m]];
                    if (!nb.movable) continue;
                    // A movable neighbour already visited belongs to this same patch, since an
                    // earlier patch would have taken in the current node too. Its stored position
                    // is therefore valid here.
                    if (nb.visited) {
                        neighbour_positions[cur_pos].push_back(
                            static_cast<std::size_t>(nb.component_position));
                    } else {
                        nb.visited = true;
                        nb.component_position = static_cast<std::int32_t>(component.size());
                        component.push_back(candidates[m]);
                        neighbour_positions.emplace_back();
                        queue.push_back(candidates[m]);
                        neighbour_positions[cur_pos].push_back(
                            static_cast<std::size_t>(nb.component_position));
                    }
                }
            }
            // Patches of 50 nodes or fewer keep the shape the simulation gave them. Edge nodes
            // have to be fixed first, because they are the starting points of the spread.
            if (component.size() > 50) {
                const std::vector<std::size_t> edges = findSlopeEdgeNodes(grid, component);
                snapSlopeComponent(grid, edges, component, neighbour_positions);
            }
        }
    }
}

ClothGrid simulateCloth(const ClothSettings& settings) { return simulateCloth(settings, std::cout); }

ClothGrid simulateCloth(const ClothSettings& settings, std::ostream& out) {
    out << "Configuring terrain..." << std::endl;
    const ClothBoundingBox box = clothBoundingBox(settings.points);
    out << " - bbMin: " << box.min[0] << " " << box.min[1] << " " << box.min[2] << std::endl;
    out << " - bbMax: " << box.max[0] << " " << box.max[1] << " " << box.max[2] << std::endl;

    const double r = settings.cloth_resolution;
    const std::array<std::uint32_t, 2> size = clothGridSize(box, r);
    // Two cells outside the minimum in plan, matching the margin in clothGridSize, and slightly
    // above the highest point so that no node starts below the terrain.
    const ClothPoint origin{box.min[0] - 2.0 * r, box.max[1] + 0.05, box.min[2] - 2.0 * r};
    out << "Configuring cloth..." << std::endl;
    out << " - width: " << size[0] << " height: " << size[1] << std::endl;
    // In the log as well, before the long part of the run: a far outlier shows here as an
    // unexpectedly large grid.
    log::info("[HeighNorm] Cloth grid of {} x {} nodes (about {:.2f} MB) at cloth resolution {} m", size[0],
              size[1],
              double(size[0]) * double(size[1]) * double(kClothBytesPerNode) / 1048576.0, r);
    // 0.3 is the largest terrain step that slope smoothing follows between neighbours. The height
    // threshold of 9999 lets the gap between cloth and terrain pass at ordinary elevations,
    // leaving the terrain step to decide.
    ClothGrid grid = buildClothGrid(origin, size[0], size[1], r, r, 0.3, 9999.0,
                                    settings.rigidness, settings.time_step);

    auto t0 = log::Clock::now();
    out << "Rasterizing..." << std::endl;
    // Must come before the loop, as it fills the terrain heights that collideWithTerrain reads for
    // every node.
    rasterizeOntoCloth(grid, settings.points);
    out << "-> time raster " << log::elapsedMs(t0) << " ms" << std::endl;

    t0 = log::Clock::now();
    out << "Simulating..." << std::endl;
    for (std::uint32_t i = 0; i < settings.iterations; ++i) {
        const double m = advanceCloth(grid, settings.threads);
        // Runs before the stop test, so the last step is also resolved against the terrain when
        // the loop ends early.
        collideWithTerrain(grid, settings.threads);
        // A value of exactly 0 does not count as settled; the loop then continues to the iteration
        // limit.
        if (m != 0.0 && m < settings.early_stop_threshold) {
            out << " - early stop at iteration " << i << " (max_diff: " << m << ")" << std::endl;
            break;
        }
    }
    out << "-> time cloth simulation " << log::elapsedMs(t0) << " ms" << std::endl;

    if (settings.slope_smoothing) {
        t0 = log::Clock::now();
        out << "Slope post processing..." << std::endl;
        smoothSlopes(grid);
        out << "-> time slope " << log::elapsedMs(t0) << " ms" << std::endl;
    }
    return grid;
}

}  // namespace libkavel
