#include "kavel/cloth_simulation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

using namespace libkavel;

namespace {

ClothSettings settingsFor(std::vector<ClothPoint> pts, double res = 0.5) {
    ClothSettings s;
    s.cloth_resolution = res;
    s.points = std::move(pts);
    return s;
}

// Flat ground at world z = z0 plus some "canopy" points above it, as (x, -z, y).
std::vector<ClothPoint> flatGroundWithCanopy(double z0, double extent, double spacing) {
    std::vector<ClothPoint> pts;
    for (double x = 0; x <= extent; x += spacing)
        for (double y = 0; y <= extent; y += spacing) {
            pts.push_back({x, -z0, y});
            if (std::fmod(x + y, 1.0) < spacing) pts.push_back({x, -(z0 + 8.0), y});
        }
    return pts;
}

}  // namespace

TEST(ClothSimulation, EmptyCloudGivesFourByFourGridWithoutTerrain) {
    std::ostringstream out;
    const ClothGrid g = simulateCloth(settingsFor({}, 0.45), out);
    EXPECT_EQ(g.columns, 4u);
    EXPECT_EQ(g.rows, 4u);
    ASSERT_EQ(g.nodes.size(), 16u);
    EXPECT_DOUBLE_EQ(g.origin[0], -0.9);
    EXPECT_DOUBLE_EQ(g.origin[1], 0.05);
    for (std::size_t i = 0; i < g.nodes.size(); ++i) {
        EXPECT_EQ(g.terrain_heights[i], kClothNoHeight);
        EXPECT_FALSE(g.nodes[i].has_point);
    }
    EXPECT_NE(out.str().find("Configuring terrain...\n - bbMin: 0 0 0\n - bbMax: 0 0 0\n"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find(" - width: 4 height: 4\n"), std::string::npos);
}

// The progress report on standard output: every line, in order, with the box, the grid size and
// the three timings (an early stop may appear between the simulation's start and end).
TEST(ClothSimulation, ProgressLinesFollowTheStepsOfTheSimulation) {
    std::ostringstream out;
    const ClothGrid g = simulateCloth(settingsFor({{0.0, -1.0, 0.0}, {2.0, -5.0, 2.0}}, 0.5), out);
    EXPECT_EQ(g.columns, 8u);
    EXPECT_EQ(g.rows, 8u);
    const auto expected = ::testing::MatchesRegex(
        "Configuring terrain\\.\\.\\.\n"
        " - bbMin: 0 -5 0\n"
        " - bbMax: 2 -1 2\n"
        "Configuring cloth\\.\\.\\.\n"
        " - width: 8 height: 8\n"
        "Rasterizing\\.\\.\\.\n"
        "-> time raster [0-9]+ ms\n"
        "Simulating\\.\\.\\.\n"
        "( - early stop at iteration [0-9]+ \\(max_diff: [^)]+\\)\n)?"
        "-> time cloth simulation [0-9]+ ms\n"
        "Slope post processing\\.\\.\\.\n"
        "-> time slope [0-9]+ ms\n");
    EXPECT_THAT(out.str(), expected);
    // Origin two cells before the minimum, 5 cm above the highest simulation height.
    EXPECT_DOUBLE_EQ(g.origin[0], -1.0);
    EXPECT_DOUBLE_EQ(g.origin[1], -1.0 + 0.05);
    EXPECT_DOUBLE_EQ(g.origin[2], -1.0);
}

TEST(ClothSimulation, GridConnectionsFollowTheTwoPasses) {
    const ClothGrid g = buildClothGrid({0, 0, 0}, 5, 5, 1.0, 1.0, 0.3, 9999.0, 3, 0.65);
    // Interior node (2, 2): 8 partners at distance 1 and 8 at distance 2.
    EXPECT_EQ(g.node(2, 2).neighbour_count, 16);
    // Node (0, 0): first pass right, down, diagonal; second pass right 2, down 2, diagonal 2.
    const ClothNode& n = g.node(0, 0);
    ASSERT_EQ(n.neighbour_count, 6);
    const std::uint32_t expected[6] = {1, 5, 6, 2, 10, 12};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(n.neighbours[k], expected[k]) << k;
    // Node (1, 0) gets (0, 1) from the anti-diagonal of (0, 0) right after (0, 0) itself.
    EXPECT_EQ(g.node(1, 0).neighbours[0], 0u);
    EXPECT_EQ(g.node(1, 0).neighbours[1], 5u);
    EXPECT_NEAR(n.acceleration_term, -0.2 * 0.65 * 0.65, 1e-15);
}

TEST(ClothSimulation, RasterisationRoundsHalfUpAndKeepsFirstOfEqualPoints) {
    ClothGrid g = buildClothGrid({0, 0, 0}, 4, 4, 1.0, 1.0, 0.3, 9999.0, 3, 0.65);
    // x = 1.5 is halfway between columns 1 and 2: goes to column 2. Two points at the same
    // distance of node (1, 1): the first one wins.
    rasterizeOntoCloth(g, {{1.5, -3.0, 0.0}, {1.2, -1.0, 1.0}, {0.8, -2.0, 1.0}});
    EXPECT_TRUE(g.node(2, 0).has_point);
    EXPECT_FALSE(g.node(1, 0).has_point);
    EXPECT_DOUBLE_EQ(g.node(2, 0).nearest_point_height, -3.0);
    EXPECT_DOUBLE_EQ(g.node(1, 1).nearest_point_height, -1.0);
    // Empty nodes take the first point found by the scanline: same row to the right first.
    EXPECT_DOUBLE_EQ(g.terrain_heights[0], -3.0);               // (0,0) -> right: (2,0)
    EXPECT_DOUBLE_EQ(g.terrain_heights[3], -3.0);               // (3,0) -> left: (2,0)
    EXPECT_DOUBLE_EQ(g.terrain_heights[g.columns * 3 + 1], -1.0);  // (1,3) -> up: (1,1)
}

// The linear fill gives the per-node scan's result: on a sparse grid where many nodes have no
// point in their row or column, and on a large one with a single point far from most nodes.
TEST(ClothSimulation, TerrainFillMatchesThePerNodeScan) {
    struct Case {
        std::uint32_t cols, rows;
        std::vector<std::array<std::uint32_t, 2>> with_point;
    };
    std::vector<Case> cases = {{40, 30, {}}, {90, 70, {{3, 5}}}, {6, 5, {}}};
    for (std::uint32_t k = 0; k < 12; ++k) cases[0].with_point.push_back({(k * 17) % 40, (k * 11) % 30 / 3 * 3});
    for (const Case& c : cases) {
        ClothGrid a = buildClothGrid({0, 0, 0}, c.cols, c.rows, 1.0, 1.0, 0.3, 9999.0, 3, 0.65);
        for (std::size_t k = 0; k < c.with_point.size(); ++k) {
            ClothNode& n = a.node(c.with_point[k][0], c.with_point[k][1]);
            n.has_point = true;
            n.nearest_point_height = -double(k + 1);
        }
        ClothGrid b = a;
        fillTerrainHeights(a);
        for (std::size_t i = 0; i < b.nodes.size(); ++i) {
            const double expected = b.nodes[i].has_point ? b.nodes[i].nearest_point_height
                                                         : findHeightByScanline(b, i);
            EXPECT_EQ(a.terrain_heights[i], expected) << c.cols << "x" << c.rows << " node " << i;
        }
    }
}

TEST(ClothSimulation, PointsOutsideTheGridAreSkippedAtBothEnds) {
    ClothGrid g = buildClothGrid({0, 0, 0}, 3, 3, 1.0, 1.0, 0.3, 9999.0, 3, 0.65);
    rasterizeOntoCloth(g, {{-2.0, -1.0, 0.0}, {7.0, -1.0, 1.0}, {1.0, -1.0, 9.0}, {NAN, -1.0, 1.0}});
    for (const ClothNode& n : g.nodes) EXPECT_FALSE(n.has_point);
}

TEST(ClothSimulation, NeighbourSearchRestoresVisitedMarks) {
    ClothGrid g = buildClothGrid({0, 0, 0}, 9, 9, 1.0, 1.0, 0.3, 9999.0, 3, 0.65);
    g.node(8, 8).nearest_point_height = -4.0;  // only reachable by the breadth-first search
    EXPECT_DOUBLE_EQ(findHeightByNeighbours(g, 0), -4.0);
    for (const ClothNode& n : g.nodes) EXPECT_FALSE(n.visited);
    g.node(8, 8).nearest_point_height = kClothNoHeight;
    EXPECT_EQ(findHeightByNeighbours(g, 40), kClothNoHeight);
    for (const ClothNode& n : g.nodes) EXPECT_FALSE(n.visited);
}

TEST(ClothSimulation, FixedNodeKeepsItsLastChangeInTheLargestChange) {
    ClothGrid none;
    EXPECT_EQ(advanceCloth(none), 0.0);
    ClothGrid g = buildClothGrid({0, 0, 0}, 1, 1, 1.0, 1.0, 0.3, 9999.0, 3, 0.65);
    const double step = -0.2 * 0.65 * 0.65;
    EXPECT_NEAR(advanceCloth(g), -step, 1e-15);
    g.nodes[0].movable = false;
    EXPECT_NEAR(advanceCloth(g), -step, 1e-15);
    EXPECT_NEAR(g.nodes[0].height, step, 1e-15);
}

TEST(ClothSimulation, RelaxationMovesBothMovableNodesAndOnlyTheMovableOne) {
    ClothGrid g = buildClothGrid({0, 0, 0}, 2, 1, 1.0, 1.0, 0.3, 9999.0, 3, 0.65);
    g.nodes[1].height = 1.0;
    relaxConstraints(g, 0, 3);  // both movable: D[3] = 0.468
    EXPECT_NEAR(g.nodes[0].height, 0.468, 1e-15);
    EXPECT_NEAR(g.nodes[1].height, 1.0 - 0.468, 1e-15);
    g.nodes[0].height = 0.0;
    g.nodes[1].height = 1.0;
    g.nodes[1].movable = false;
    relaxConstraints(g, 0, 3);  // only P movable: S[3] = 0.657
    EXPECT_NEAR(g.nodes[0].height, 0.657, 1e-15);
    EXPECT_DOUBLE_EQ(g.nodes[1].height, 1.0);
    g.nodes[0].height = 0.0;
    relaxConstraints(g, 0, 20);  // beyond the table: single = 1
    EXPECT_DOUBLE_EQ(g.nodes[0].height, 1.0);
}

// A chain of movable nodes that ends at one fixed node with the same terrain: with more than 50
// members the last one becomes an edge node on the terrain and the others snap to the terrain
// from there; 50 or fewer stay as they are.
TEST(ClothSimulation, SlopeComponentsAboveFiftyMembersSnapToTerrain) {
    for (std::uint32_t members : {50u, 51u}) {
        ClothGrid g = buildClothGrid({0, 0, 0}, members + 1, 1, 1.0, 1.0, 0.3, 9999.0, 3, 0.65);
        g.terrain_heights.assign(g.nodes.size(), 2.0);
        for (ClothNode& n : g.nodes) n.height = -1.0;
        g.nodes[members].movable = false;
        smoothSlopes(g);
        for (std::size_t i = 0; i < members; ++i) {
            if (members > 50) {
                EXPECT_FALSE(g.nodes[i].movable) << i;
                EXPECT_DOUBLE_EQ(g.nodes[i].height, 2.0) << i;
            } else {
                EXPECT_TRUE(g.nodes[i].movable) << i;
                EXPECT_DOUBLE_EQ(g.nodes[i].height, -1.0) << i;
            }
        }
    }
}

TEST(ClothSimulation, FlatGroundUnderCanopyIsRecovered) {
    std::ostringstream out;
    const ClothGrid g = simulateCloth(settingsFor(flatGroundWithCanopy(3.0, 12.0, 0.1), 0.5), out);
    std::size_t inside = 0;
    for (std::size_t i = 0; i < g.nodes.size(); ++i) {
        const ClothNode& n = g.nodes[i];
        if (n.x < 0.0 || n.x > 12.0 || n.d < 0.0 || n.d > 12.0) continue;
        ++inside;
        EXPECT_NEAR(-n.height, 3.0, 0.05) << n.column << "," << n.row;
    }
    EXPECT_GT(inside, 500u);
    EXPECT_NE(out.str().find("Simulating...\n"), std::string::npos);
    EXPECT_NE(out.str().find("-> time slope "), std::string::npos);
}

TEST(ClothSimulation, ResultDoesNotDependOnThreadCount) {
    std::vector<ClothPoint> pts;
    for (int i = 0; i < 4000; ++i) {
        const double x = (i * 37 % 200) * 0.05, y = (i * 91 % 200) * 0.05;
        pts.push_back({x, -(0.3 * x + 0.1 * std::sin(y) + (i % 7 == 0 ? 5.0 : 0.0)), y});
    }
    // Fine enough for the parallel steps to engage (more than 65536 nodes); few steps suffice.
    ClothSettings a = settingsFor(pts, 0.035);
    a.iterations = 30;
    a.threads = 1;
    ClothSettings b = a;
    b.threads = 8;
    std::ostringstream sink;
    const ClothGrid ga = simulateCloth(a, sink);
    const ClothGrid gb = simulateCloth(b, sink);
    ASSERT_EQ(ga.nodes.size(), gb.nodes.size());
    for (std::size_t i = 0; i < ga.nodes.size(); ++i) {
        EXPECT_EQ(ga.nodes[i].height, gb.nodes[i].height) << i;
        EXPECT_EQ(ga.nodes[i].movable, gb.nodes[i].movable) << i;
    }
}

TEST(ClothSimulation, OversizedOrInvalidGridsAreRefused) {
    std::ostringstream sink;
    // One far outlier would make a grid of billions of nodes.
    try {
        simulateCloth(settingsFor({{0, 0, 0}, {1.0e6, 0, 1.0e6}}, 0.45), sink);
        FAIL() << "expected a refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("raise cloth_resolution or split the plot"), std::string::npos)
            << e.what();
    }
    EXPECT_THROW(simulateCloth(settingsFor({{0, 0, 0}, {1, 0, 1}}, 0.0), sink), std::runtime_error);
    EXPECT_THROW(simulateCloth(settingsFor({{0, 0, 0}, {1, 0, 1}}, -1.0), sink),
                 std::runtime_error);
    EXPECT_THROW(simulateCloth(settingsFor({{0, 0, 0}, {INFINITY, 0, 1}}, 0.45), sink),
                 std::runtime_error);
    EXPECT_THROW(simulateCloth(settingsFor({{0, 0, 0}, {1, 0, 1}}, NAN), sink), std::runtime_error);
}

TEST(ClothSimulation, GridLimitFollowsTheAvailableMemory) {
    // With 256 MiB a cloth may have 2^20 nodes (1024 x 1024): square plots up to (1024 - 4)
    // cells a side, 459 m at 0.45 m and 102 m at 0.1 m.
    const std::uint64_t mib256 = 256ull << 20;
    auto square = [](double side) {
        ClothBoundingBox b;
        b.max = {side, 0.0, side};
        return b;
    };
    struct Case {
        double side, resolution;
        std::uint64_t available;
        const char* refusal;  // nullptr: accepted
    };
    const Case cases[] = {
        {459.0, 0.45, mib256, nullptr},
        {459.5, 0.45, mib256,
         "Cloth grid of 1025 x 1025 nodes needs about 257 MB, more than the 256 MB of memory "
         "available; at cloth resolution 0.45 m the largest square plot is about 459 m a side"},
        {101.9, 0.1, mib256, nullptr},
        {150.0, 0.1, mib256,
         "Cloth grid of 1504 x 1504 nodes needs about 552 MB, more than the 256 MB of memory "
         "available; at cloth resolution 0.1 m the largest square plot is about 102 m a side"},
        // A plot that the earlier fixed cap of 2^21 nodes refused at the default resolution
        // runs wherever the memory is there.
        {1000.0, 0.45, 8ull << 30, nullptr},
        // No memory at all: even the smallest grid is refused, with a side of 0.
        {0.0, 0.45, 0, "largest square plot is about 0 m a side"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.side);
        if (!c.refusal) {
            const auto size = clothGridSize(square(c.side), c.resolution, c.available);
            EXPECT_EQ(size[0], std::uint32_t(std::floor(c.side / c.resolution) + 4));
            EXPECT_EQ(size[1], size[0]);
            continue;
        }
        try {
            clothGridSize(square(c.side), c.resolution, c.available);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.refusal), std::string::npos) << what;
            EXPECT_NE(what.find(": raise cloth_resolution or split the plot"), std::string::npos) << what;
        }
    }
    // The machine's own figure is what a run uses.
    EXPECT_GT(clothAvailableMemory(), 0u);
}

TEST(ClothSimulation, GridSizeIsLoggedBeforeTheSimulation) {
    kavel_test::LogCapture log;
    std::ostringstream out;
    simulateCloth(settingsFor({{0.0, -1.0, 0.0}, {2.0, -5.0, 2.0}}, 0.5), out);
    const std::vector<std::string> lines = log.lines();
    ASSERT_FALSE(lines.empty()) << log.text();
    EXPECT_EQ(lines.front(), "info|[HeighNorm] Cloth grid of 8 x 8 nodes (about 0.02 MB) at cloth resolution 0.5 m");
}

TEST(ClothSimulation, EarlyStopNeedsASmallNonZeroChange) {
    const std::vector<ClothPoint> pts = {{0, -1.0, 0}, {2, -1.0, 2}, {1, -1.0, 1}};
    struct Case {
        double time_step;
        bool stops;
    };
    // dt 0: nothing ever moves, the change stays exactly 0 and all steps run;
    // dt 0.1: the first step moves every node by 0.002, below the threshold.
    for (const Case c : {Case{0.0, false}, Case{0.1, true}}) {
        ClothSettings s = settingsFor(pts, 0.5);
        s.time_step = c.time_step;
        s.iterations = 7;
        std::ostringstream out;
        simulateCloth(s, out);
        const bool stopped = out.str().find(" - early stop at iteration 0 (max_diff: 0.002)") !=
                             std::string::npos;
        EXPECT_EQ(stopped, c.stops) << out.str();
        EXPECT_EQ(out.str().find("early stop") != std::string::npos, c.stops) << out.str();
    }
}
