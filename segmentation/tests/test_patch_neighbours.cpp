/*
 * Holds the grid-based neighbour lookup to the tree search, which serves as the reference: both
 * get the same points, queries and k, and their index lists must match exactly. Point sets are
 * built from fixed seeds or by formula, then thinned or doubled to produce ties, flat shapes and
 * small counts. A second test compares the error texts of the two when a point is not finite.
 */
#include "engine/patch_neighbours.h"
#include "engine/spatial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace ravel;

namespace {
// Coordinates lie interleaved as x, y, z, so i % 3 picks the axis. A scale of 0 pins that axis to
// the offset, which is how the plane and the line below are made.
std::vector<float> randomPoints(size_t n, uint64_t seed, float sx, float sy, float sz, float offset = 0) {
    std::mt19937_64 rng(seed);
    std::vector<float> p(3 * n);
    const float scale[3] = {sx, sy, sz};
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = offset + static_cast<float>(boundedDraw(rng, 1u << 24)) * (scale[i % 3] / (1u << 24));
    return p;
}
// Keeps points 0, step, 2 * step and so on, rounding the count up; step must not be 0, or the loop
// would not end.
std::vector<float> every(const std::vector<float>& p, size_t step) {
    std::vector<float> out;
    for (size_t i = 0; i < p.size() / 3; i += step) out.insert(out.end(), p.begin() + 3 * i, p.begin() + 3 * i + 3);
    return out;
}
}  // namespace

TEST(PatchNeighbours, RowsEqualTheTreeSearch) {
    const auto patch = randomPoints(4096, 1, 20, 20, 5);
    const auto supports = every(patch, 4);
    const auto offset = randomPoints(1500, 2, 3, 3, 1, 1000.0f);
    std::vector<float> lattice;  // many equal distances
    for (int i = 0; i < 1000; ++i)
        lattice.insert(lattice.end(), {static_cast<float>(i % 10), static_cast<float>(i / 10 % 10), 0.5f * (i / 100)});
    std::vector<float> repeated = every(patch, 8);  // every point twice
    repeated.insert(repeated.end(), repeated.begin(), repeated.end());
    std::vector<float> plane = randomPoints(800, 3, 10, 10, 0);
    std::vector<float> line = randomPoints(300, 4, 10, 0, 0);
    const std::vector<float> same(3 * 40, 2.5f);
    const std::vector<float> outside = {-50, 0, 0, 100, 100, 100, 10, 10, -30, 1e6f, -1e6f, 0};
    // Of 4096 points, step 400 keeps 11 (fewer than k = 16), step 256 keeps 16 and step 241 keeps
    // 17, the last being index 3856.
    const auto few = every(patch, 400), exactlyK = every(patch, 256), kPlusOne = every(patch, 241);
    const std::vector<float> one = {1, 2, 3};

    struct Case {
        const char* name;
        // References, so the vectors must be named locals that outlive the table.
        const std::vector<float>& points;
        const std::vector<float>& queries;
        int k;
        bool mostlyGrid;  // distances without ties: the grid answers nearly every row
    };
    const Case cases[] = {
        {"patch in itself", patch, patch, 16, true},
        {"supports in the patch", patch, supports, 16, true},
        {"patch in its supports", supports, patch, 1, true},
        {"supports in themselves, large k", supports, supports, 60, true},
        {"far from the origin", offset, offset, 16, true},
        {"queries outside the box", supports, outside, 16, true},
        {"a plane", plane, plane, 8, true},
        {"a line", line, line, 5, true},
        {"lattice", lattice, lattice, 16, false},
        {"repeated points", repeated, repeated, 8, false},
        {"all in one spot", same, same, 16, false},
        {"fewer points than k", few, patch, 16, false},
        {"k points", exactlyK, supports, 16, true},
        {"k + 1 points", kPlusOne, supports, 16, true},
        {"one point", one, supports, 4, false},
    };
    for (const Case& c : cases) {
        PatchNeighbours grid(c.points);
        EXPECT_EQ(grid.query(c.queries, c.k), knnSearch(c.points, c.queries, c.k)) << c.name;
        if (c.mostlyGrid) {
            // Allows fewer than rows / 20 + 1 tree answers: at most 205 for 4096 queries, and 1
            // for the four outside the box.
            EXPECT_LT(grid.treeAnswers() * 20, c.queries.size() / 3 + 20) << c.name;
        }
    }

    // No points, no neighbours, a non-finite query.
    EXPECT_EQ(PatchNeighbours(std::vector<float>{}).query(supports, 3), std::vector<int64_t>(supports.size(), 0));
    EXPECT_TRUE(PatchNeighbours(patch).query(supports, 0).empty());
    const std::vector<float> nan = {std::numeric_limits<float>::quiet_NaN(), 0, 0};
    EXPECT_EQ(PatchNeighbours(patch).query(nan, 4), knnSearch(patch, nan, 4));
}

TEST(PatchNeighbours, RefusesWhatTheTreeRefuses) {
    std::vector<float> points = randomPoints(50, 5, 1, 1, 1);
    // The y coordinate of point 7.
    points[3 * 7 + 1] = std::numeric_limits<float>::infinity();
    std::string treeError, gridError;
    try {
        knnSearch(points, points, 2);
    } catch (const std::runtime_error& e) {
        treeError = e.what();
    }
    try {
        // Construction alone must throw; no query is made.
        PatchNeighbours grid(points);
    } catch (const std::runtime_error& e) {
        gridError = e.what();
    }
    // Without this check, two calls that both accept the points would leave two empty, equal
    // strings and pass.
    EXPECT_FALSE(treeError.empty());
    EXPECT_EQ(gridError, treeError);
}
