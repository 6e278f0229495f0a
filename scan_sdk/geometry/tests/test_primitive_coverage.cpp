#include "qgeom/PrimitiveGeometry.h"
#include "qgeom/SceneAnnotation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

namespace {

constexpr std::uint32_t N = kNoCoverageChild;

// A tree from (state, four children) per cell, root box [minX, maxX) x [minY, maxY).
CoverageTree makeTree(std::vector<std::pair<std::uint8_t, std::array<std::uint32_t, 4>>> cells, int minX, int maxX,
                      int minY, int maxY, double cellSize = 1.0) {
    CoverageTree t;
    for (auto& c : cells) {
        t.cellStates.push_back(c.first);
        t.children.push_back(c.second);
    }
    t.cellCount = static_cast<std::uint32_t>(cells.size());
    t.rootBox = {minX, minY, maxX, maxY, coverageMid(minX, maxX), coverageMid(minY, maxY)};
    t.cellSizeX = t.cellSizeY = cellSize;
    return t;
}

// A chain of `levels` cells below the root, each in slot 0.
CoverageTree chain(unsigned levels) {
    std::vector<std::pair<std::uint8_t, std::array<std::uint32_t, 4>>> cells;
    for (unsigned i = 0; i <= levels; ++i)
        cells.push_back({1, {i < levels ? i + 1 : N, N, N, N}});
    return makeTree(cells, 0, 1 << 30, 0, 1 << 30);
}

void expectOrthonormal(const TooN::Matrix<3, 3, float>& r) {
    const TooN::Matrix<3, 3, double> rd = r;
    const TooN::Matrix<3, 3, double> p = rd * rd.T();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(p(i, j), i == j ? 1.0 : 0.0, 1e-6);
}

} // namespace

TEST(CoverageBox, SplitTableAndMidpoint) {
    CoverageBox root{-3, 0, 4, 8, coverageMid(-3, 4), coverageMid(0, 8)};
    EXPECT_EQ(root.midX, 0);
    struct Case {
        unsigned k;
        CoverageBox expected;
    } cases[] = {
        {0, {-3, 0, 0, 4, -1, 2}},
        {1, {0, 0, 4, 4, 2, 2}},
        {2, {-3, 4, 0, 8, -1, 6}},
        {3, {0, 4, 4, 8, 2, 6}},
    };
    for (const Case& c : cases) {
        CoverageBox b = root;
        splitCoverageBox(b, c.k);
        EXPECT_EQ(b.minX, c.expected.minX) << c.k;
        EXPECT_EQ(b.minY, c.expected.minY) << c.k;
        EXPECT_EQ(b.maxX, c.expected.maxX) << c.k;
        EXPECT_EQ(b.maxY, c.expected.maxY) << c.k;
        EXPECT_EQ(b.midX, c.expected.midX) << c.k;
        EXPECT_EQ(b.midY, c.expected.midY) << c.k;
    }
    // Extreme coordinates do not overflow the midpoint.
    EXPECT_EQ(coverageMid(std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max()),
              std::numeric_limits<std::int32_t>::max());
}

TEST(CoverageWalker, PreOrderWithPathBits) {
    // root -> slots 1 and 3; slot 3's cell -> slot 2.
    CoverageTree t = makeTree({{0, {N, 1, N, 2}}, {1, {N, N, N, N}}, {0, {N, N, 3, N}}, {1, {N, N, N, N}}}, 0, 8, 0, 8);
    ASSERT_TRUE(coverageTreeWalkable(t));
    CoverageTreeWalker w(t);
    std::vector<std::tuple<std::uint32_t, unsigned, std::uint32_t, std::uint32_t>> seen;
    do
        seen.emplace_back(w.current(), w.depth(), w.column(), w.row());
    while (w.next());
    using T = std::tuple<std::uint32_t, unsigned, std::uint32_t, std::uint32_t>;
    const std::vector<T> expected = {T{0, 0, 0, 0}, T{1, 1, 1, 0}, T{2, 1, 1, 1}, T{3, 2, 2, 3}};
    EXPECT_EQ(seen, expected);
}

TEST(CoverageWalker, ThirtyTwoPathPositions) {
    CoverageTree t = chain(33);
    CoverageTreeWalker w(t);
    for (int i = 0; i < 32; ++i)
        w.descend(0);
    try {
        w.descend(0);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid bitset position");
    }
    EXPECT_EQ(w.depth(), 32u);
    CoveragePathBits bits;
    EXPECT_THROW(bits.set(-1, true), std::out_of_range);
    EXPECT_THROW(bits.test(32), std::out_of_range);
}

TEST(CoverageTreeCheck, RefusesWhatCannotBeWalked) {
    EXPECT_TRUE(coverageTreeWalkable(chain(31)));
    EXPECT_FALSE(coverageTreeWalkable(chain(32)));
    EXPECT_FALSE(coverageTreeWalkable(CoverageTree{}));
    // Child index beyond the cells, a cycle to the root, a cell reached twice.
    EXPECT_FALSE(coverageTreeWalkable(makeTree({{1, {5, N, N, N}}}, 0, 2, 0, 2)));
    EXPECT_FALSE(coverageTreeWalkable(makeTree({{1, {1, N, N, N}}, {1, {0, N, N, N}}}, 0, 2, 0, 2)));
    EXPECT_FALSE(coverageTreeWalkable(makeTree({{1, {1, 1, N, N}}, {1, {N, N, N, N}}}, 0, 2, 0, 2)));
    CoverageTree mismatch = makeTree({{1, {N, N, N, N}}}, 0, 2, 0, 2);
    mismatch.cellCount = 2;
    EXPECT_FALSE(coverageTreeWalkable(mismatch));
}

TEST(SurfaceFrames, PlaneFrameFollowsNormal) {
    PlaneGeometry up;
    up.normal = TooN::makeVector(0.0, 0.0, 1.0);
    const PlaneSurfaceFrame fu = makePlaneSurfaceFrame(up);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(fu.localToWorld.rotation(i, j), i == j ? 1.0f : 0.0f);

    struct Case {
        TooN::Vector<3, double> normal;
    } cases[] = {{TooN::makeVector(0.0, 0.0, -1.0)}, {TooN::makeVector(0.0, 0.03, -1.0)},
                 {TooN::makeVector(1.0, 2.0, 3.0)}, {TooN::makeVector(0.0, -5.0, 0.0)}};
    for (const Case& c : cases) {
        PlaneGeometry g;
        g.origin = TooN::makeVector(1.0, 2.0, 3.0);
        g.normal = c.normal;
        const PlaneSurfaceFrame f = makePlaneSurfaceFrame(g);
        expectOrthonormal(f.localToWorld.rotation);
        const TooN::Vector<3, double> n = planeSurfaceNormal(f);
        const TooN::Vector<3, double> want = c.normal / std::sqrt(c.normal * c.normal);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(n[i], want[i], 1e-5);
        const auto p = planePointToWorld(f, 0.0, 0.0);
        EXPECT_NEAR(p[2], 3.0, 1e-6);
        // Round trip through worldToLocal.
        const auto q = applyRigidFrame(f.worldToLocal, planePointToWorld(f, 2.0, -1.0));
        EXPECT_NEAR(q[0], 2.0, 1e-5);
        EXPECT_NEAR(q[1], -1.0, 1e-5);
        EXPECT_NEAR(q[2], 0.0, 1e-5);
    }
    // A zero direction gives the identity.
    const auto id = rotationBetween(TooN::makeVector(0.0f, 0.0f, 1.0f), TooN::makeVector(0.0, 0.0, 0.0));
    EXPECT_EQ(id(0, 0), 1.0f);
}

TEST(PlaneCoverage, MeshTables) {
    PlaneGeometry g;
    g.normal = TooN::makeVector(0.0, 0.0, 1.0);

    // Single occupied root over 4 x 2 units of 0.5: four vertices, two triangles, area 2.
    {
        CoverageTree t = makeTree({{1, {N, N, N, N}}}, 0, 4, 0, 2, 0.5);
        SurfaceMesh mesh;
        float area = -1;
        buildPlaneCoverage(t, g, mesh, area);
        EXPECT_EQ(mesh.positions.size(), 12u);
        EXPECT_EQ(mesh.indices, (std::vector<std::uint32_t>{0, 2, 1, 1, 2, 3}));
        EXPECT_FLOAT_EQ(area, 2.0f);
        EXPECT_FLOAT_EQ(mesh.positions[3], 2.0f); // corner 1 at (maxX, minY)
        EXPECT_FLOAT_EQ(mesh.normals[2], -1.0f);
    }
    // Two occupied siblings sharing an edge: six vertices, not eight.
    {
        CoverageTree t = makeTree({{0, {1, 2, N, N}}, {1, {N, N, N, N}}, {1, {N, N, N, N}}}, 0, 4, 0, 4);
        SurfaceMesh mesh;
        float area = 0;
        buildPlaneCoverage(t, g, mesh, area);
        EXPECT_EQ(mesh.positions.size() / 3, 6u);
        ASSERT_EQ(mesh.indices.size(), 12u);
        // Shared edge x = 2: corners 1, 3 of the first cell are corners 0, 2 of the second.
        EXPECT_EQ(mesh.indices[2], mesh.indices[6]);  // c1 of first == c0 of second
        EXPECT_EQ(mesh.indices[5], mesh.indices[7]);  // c3 of first == c2 of second
        EXPECT_FLOAT_EQ(area, 8.0f);
    }
    // An occupied coarse cell next to a finer one hands its vertex on to the fine cell's corner.
    {
        // root -> slot 0 (occupied leaf, 2x2) and slot 1 (unoccupied) -> slot 0 (occupied, 1x1).
        CoverageTree t =
            makeTree({{0, {1, 2, N, N}}, {1, {N, N, N, N}}, {0, {3, N, N, N}}, {1, {N, N, N, N}}}, 0, 4, 0, 4);
        SurfaceMesh mesh;
        float area = 0;
        buildPlaneCoverage(t, g, mesh, area);
        EXPECT_FLOAT_EQ(area, 5.0f);
        ASSERT_EQ(mesh.indices.size(), 12u);
        // The fine cell's corner 0 at (2, 0) is the coarse cell's corner 1.
        EXPECT_EQ(mesh.indices[2], mesh.indices[6]);
        EXPECT_EQ(mesh.positions.size() / 3, 7u);
    }
    // A tree that cannot be walked covers nothing.
    {
        CoverageTree t = makeTree({{1, {7, N, N, N}}}, 0, 4, 0, 4);
        SurfaceMesh mesh;
        float area = 3;
        buildPlaneCoverage(t, g, mesh, area);
        EXPECT_EQ(area, 0.0f);
        EXPECT_TRUE(mesh.positions.empty());
    }
}

TEST(CylinderCoverage, RunsAndHeights) {
    CylinderGeometry g;
    g.axis = TooN::makeVector(0.0, 0.0, 1.0);
    g.radius = 2.0;
    // Root 2 (X rows) x 4 (Y columns): slot 1 (row 1, columns 0-1) and slot 3 -> slot 3 (row 1, column 3).
    const std::vector<std::pair<std::uint8_t, std::array<std::uint32_t, 4>>> cells = {
        {0, {N, 1, N, 2}}, {1, {N, N, N, N}}, {0, {N, N, N, 3}}, {1, {N, N, N, N}}};
    CoverageTree t = makeTree(cells, 0, 2, 0, 4, 0.5);
    g.coverage = t;
    SurfaceMesh mesh;
    float area = 0;
    buildCylinderCoverage(t, g, mesh, area);
    // Row 1: a run of columns 0-1 and a run that is the last column alone.
    EXPECT_EQ(mesh.positions.size() / 3, 8u);
    EXPECT_EQ(mesh.indices, (std::vector<std::uint32_t>{0, 2, 1, 2, 0, 3, 4, 6, 5, 6, 4, 7}));
    EXPECT_FLOAT_EQ(area, 0.5f + 0.25f);
    float areaOnly = 0;
    buildCylinderCoverage(t, g, nullptr, areaOnly);
    EXPECT_EQ(areaOnly, area);
    // Vertex b+1 of the last run sits at (s, h) = (2 * 0.5, 3 * 0.5) on the radius-2 cylinder.
    const float* v = &mesh.positions[3 * 5];
    EXPECT_NEAR(v[0], 2.0 * std::cos(0.5), 1e-5);
    EXPECT_NEAR(v[1], 2.0 * std::sin(0.5), 1e-5);
    EXPECT_NEAR(v[2], 1.5, 1e-6);
    // Outward surface, inward normal in the mesh (the builder stores the negated normal).
    EXPECT_NEAR(mesh.normals[0], -std::cos(0.25), 1e-5);

    g.inward = true;
    buildCylinderCoverage(t, g, mesh, area);
    EXPECT_EQ(std::vector<std::uint32_t>(mesh.indices.begin(), mesh.indices.begin() + 6),
              (std::vector<std::uint32_t>{0, 1, 2, 2, 3, 0}));

    ScenePrimitiveCylinder cyl;
    cyl.geometry.coverage = t;
    updateCoverageBounds(cyl);
    EXPECT_FLOAT_EQ(cyl.coveredHeight, 4 * 0.5f);

    // Nothing occupied: empty mesh, area 0, negative height.
    for (auto& s : cyl.geometry.coverage.cellStates)
        s = 0;
    updateCoverageBounds(cyl);
    EXPECT_FLOAT_EQ(cyl.coveredHeight, -2.0f);
    buildCylinderCoverage(cyl.geometry.coverage, g, mesh, area);
    EXPECT_TRUE(mesh.indices.empty());
    EXPECT_EQ(area, 0.0f);
}

TEST(CylinderCoverage, RefusedInputsGiveNoMesh) {
    CoverageTree occupiedRoot = makeTree({{1, {N, N, N, N}}}, 0, 4, 0, 4);
    struct Case {
        const char* what;
        double radius;
        int maxX, maxY;
    } cases[] = {
        {"zero radius", 0.0, 4, 4},
        {"negative radius", -1.0, 4, 4},
        {"NaN radius", std::nan(""), 4, 4},
        {"infinite radius", std::numeric_limits<double>::infinity(), 4, 4},
        {"raster over the cap", 1.0, 1 << 14, (1 << 12) + 1},
        {"inverted root", 1.0, -4, 4},
    };
    for (const Case& c : cases) {
        CoverageTree t = occupiedRoot;
        t.rootBox = {0, 0, c.maxX, c.maxY, coverageMid(0, c.maxX), coverageMid(0, c.maxY)};
        CylinderGeometry g;
        g.radius = c.radius;
        SurfaceMesh mesh;
        float area = 1;
        buildCylinderCoverage(t, g, mesh, area);
        EXPECT_TRUE(mesh.positions.empty()) << c.what;
        EXPECT_EQ(area, 0.0f) << c.what;
    }
    ScenePrimitiveCylinder broken;
    broken.geometry.coverage = makeTree({{1, {0, N, N, N}}}, 0, 4, 0, 4);
    broken.coveredHeight = 5;
    updateCoverageBounds(broken);
    EXPECT_EQ(broken.coveredHeight, 0.0f);
}

TEST(CoverageTreeCheck, RandomMalformedTreesNeverCrash) {
    std::mt19937 rng(1234);
    PlaneGeometry plane;
    plane.normal = TooN::makeVector(0.0, 1.0, 0.0);
    CylinderGeometry cyl;
    cyl.radius = 1.0;
    int walkable = 0;
    for (int iter = 0; iter < 10000; ++iter) {
        const std::uint32_t n = 1 + rng() % 40;
        CoverageTree t;
        t.cellCount = n;
        t.cellStates.resize(n);
        t.children.resize(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            t.cellStates[i] = static_cast<std::uint8_t>(rng() % 3);
            for (auto& c : t.children[i]) {
                const std::uint32_t r = rng() % 10;
                c = r < 6 ? N : (r < 9 ? static_cast<std::uint32_t>(rng() % n) : static_cast<std::uint32_t>(rng()));
            }
        }
        const int span = 1 << (rng() % 12);
        t.rootBox = {-span, -span, span, span, 0, 0};
        t.cellSizeX = t.cellSizeY = 0.25;
        walkable += coverageTreeWalkable(t);
        SurfaceMesh mesh;
        float area = 0;
        buildPlaneCoverage(t, plane, mesh, area);
        EXPECT_EQ(mesh.indices.size() % 6, 0u);
        for (std::uint32_t idx : mesh.indices)
            ASSERT_LT(idx, mesh.positions.size() / 3);
        // The area-only forms give the very same float as the mesh-building ones.
        float areaOnly = -1;
        buildPlaneCoverage(t, plane, nullptr, areaOnly);
        EXPECT_EQ(areaOnly, area);
        buildCylinderCoverage(t, cyl, mesh, area);
        buildCylinderCoverage(t, cyl, nullptr, areaOnly);
        EXPECT_EQ(areaOnly, area);
        ScenePrimitiveCylinder p;
        p.geometry.coverage = t;
        updateCoverageBounds(p);
    }
    EXPECT_GT(walkable, 100);
}
