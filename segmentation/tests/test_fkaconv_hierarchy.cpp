#include "engine/fkaconv_hierarchy.h"
#include "engine/spatial.h"

#include <gtest/gtest.h>

using namespace ravel;

namespace {
std::vector<float> grid(size_t n) {
    std::vector<float> p;
    for (size_t i = 0; i < n; ++i) {
        p.push_back(static_cast<float>(i % 16));
        p.push_back(static_cast<float>((i / 16) % 16));
        p.push_back(static_cast<float>(i / 256) * 1.5f);
    }
    return p;
}
}  // namespace

TEST(FkaconvHierarchy, TableSizesOfAFullPatch) {
    std::mt19937_64 rng(42);
    const auto pts = grid(2048);
    const auto h = buildFkaconvHierarchy(pts, {512, 128, 32, 8}, 16, rng);
    ASSERT_EQ(h.supports.size(), 4u);
    EXPECT_EQ(h.supports[0].size(), 512u * 3);
    EXPECT_EQ(h.supports[1].size(), 128u * 3);
    EXPECT_EQ(h.supports[2].size(), 32u * 3);
    EXPECT_EQ(h.supports[3].size(), 8u * 3);
    ASSERT_EQ(h.tables.size(), 14u);
    EXPECT_EQ(h.tables[0].size(), 2048u * 16);
    EXPECT_EQ(h.tables[1], h.tables[0]);
    EXPECT_EQ(h.tables[2].size(), 512u * 16);
    EXPECT_EQ(h.tables[3].size(), 512u * 16);
    EXPECT_EQ(h.tables[13].size(), 2048u);
    EXPECT_EQ(h.tables[10].size(), 32u);
    for (int64_t v : h.tables[2]) ASSERT_LT(v, 2048);
    for (int64_t v : h.tables[3]) ASSERT_LT(v, 512);
    for (int64_t v : h.tables[13]) ASSERT_LT(v, 512);
    // Each point's first neighbour in its own table is itself (all positions differ).
    for (size_t q = 0; q < 2048; ++q) ASSERT_EQ(h.tables[0][16 * q], static_cast<int64_t>(q));
    // A stage of 8 supports with k = 16: the 8 points nearest first, then the eighth repeated.
    for (size_t r = 0; r < 8; ++r) {
        const int64_t* row = &h.tables[9][16 * r];
        EXPECT_EQ(row[0], static_cast<int64_t>(r));
        for (int j = 8; j < 16; ++j) EXPECT_EQ(row[j], row[7]);
    }
    // Each down table is the neighbour search of the stage's supports in the level above, and
    // each self table that of the supports in themselves; the grid's many equal distances and
    // a patch with repeated points check that ties come out in the same order.
    auto expectSearches = [](const std::vector<float>& points, const FKAConvHierarchy& hierarchy, int k) {
        const std::vector<float>* above = &points;
        for (size_t s = 0; s < 4; ++s) {
            EXPECT_EQ(hierarchy.tables[2 + 2 * s], knnSearch(*above, hierarchy.supports[s], k)) << s;
            EXPECT_EQ(hierarchy.tables[3 + 2 * s], knnSearch(hierarchy.supports[s], hierarchy.supports[s], k)) << s;
            above = &hierarchy.supports[s];
        }
    };
    expectSearches(pts, h, 16);
    std::vector<float> repeated = grid(300);
    repeated.insert(repeated.end(), repeated.begin(), repeated.begin() + 3 * 100);
    std::mt19937_64 rngRepeated(3);
    expectSearches(repeated, buildFkaconvHierarchy(repeated, {64, 16, 8, 4}, 8, rngRepeated), 8);
    // The same seed gives the same hierarchy.
    std::mt19937_64 again(42);
    const auto h2 = buildFkaconvHierarchy(pts, {512, 128, 32, 8}, 16, again);
    EXPECT_EQ(h2.supports, h.supports);
    EXPECT_EQ(h2.tables, h.tables);
}

TEST(FkaconvHierarchy, SmallPatchKeepsStageZeroWithoutADraw) {
    const auto pts = grid(300);
    std::mt19937_64 rng(5), reference(5);
    const auto h = buildFkaconvHierarchy(pts, {512, 128, 32, 8}, 16, rng);
    EXPECT_EQ(h.supports[0], pts);
    // Only the three later stages drew a start index each.
    for (int i = 0; i < 3; ++i) reference();
    EXPECT_EQ(rng, reference);
    // Given start indices are used for the stages that sample.
    std::mt19937_64 r2(5);
    const std::vector<int64_t> starts = {7, 3, 1};
    const auto g = buildFkaconvHierarchy(pts, {512, 128, 32, 8}, 4, r2, &starts);
    EXPECT_EQ(g.supports[1][0], pts[3 * 7]);
    EXPECT_EQ(r2, std::mt19937_64(5));
}

TEST(FkaconvHierarchy, StartsDrawnAheadBuildTheSameHierarchy) {
    // Full patch (every stage samples), a patch smaller than stage 0, and stages of size 0.
    struct Case {
        size_t points;
        std::vector<int32_t> stages;
        size_t draws;
    };
    const Case cases[] = {{2048, {512, 128, 32, 8}, 4}, {300, {512, 128, 32, 8}, 3}, {64, {16, 0, 0, 0}, 2}};
    for (const Case& c : cases) {
        const auto pts = grid(c.points);
        std::mt19937_64 direct(11), ahead(11);
        const auto h = buildFkaconvHierarchy(pts, c.stages, 8, direct);
        const std::vector<int64_t> starts = drawFkaconvStarts(c.points, c.stages, ahead);
        EXPECT_EQ(starts.size(), c.draws) << c.points;
        EXPECT_EQ(ahead, direct) << c.points;
        std::mt19937_64 untouched(99);
        const auto g = buildFkaconvHierarchy(pts, c.stages, 8, untouched, &starts);
        EXPECT_EQ(untouched, std::mt19937_64(99)) << c.points;
        EXPECT_EQ(g.supports, h.supports) << c.points;
        EXPECT_EQ(g.tables, h.tables) << c.points;
    }
    std::mt19937_64 rng(1);
    EXPECT_TRUE(drawFkaconvStarts(100, {8, 4, 2}, rng).empty());
    EXPECT_EQ(rng, std::mt19937_64(1));
}
