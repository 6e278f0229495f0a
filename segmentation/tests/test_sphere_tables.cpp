// The voxel-hierarchy table builders on small hand-checked inputs.
#include "model/sphere_tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>

using namespace ravel;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}
const AxisSizes kOnes{1.0f, 1.0f, 1.0f};
}  // namespace

TEST(SphereTables, LexPartitionWorkedExamples) {
    const LexPartition p = sphereLexPartition({1, 2, 3, 0, 5, 5, 1, 2, 3});
    EXPECT_THAT(p.order, ElementsAre(1, 0, 2));
    EXPECT_THAT(p.rank, ElementsAre(1, 0, 2));
    EXPECT_THAT(p.group, ElementsAre(1, 0, 1));
    EXPECT_THAT(p.counts, ElementsAre(1, 2));
    EXPECT_THAT(p.uniques, ElementsAre(0, 5, 5, 1, 2, 3));

    // Signed comparison, component by component.
    const LexPartition s = sphereLexPartition({0, 0, 1, -1, 9, 9, 0, 0, -1});
    EXPECT_THAT(s.order, ElementsAre(1, 2, 0));

    // Components spanning more than 64 bits together still compare as signed integers.
    const LexPartition wide =
        sphereLexPartition({INT64_MAX, -1, 0, INT64_MIN, 5, 0, INT64_MIN, -7, 2, INT64_MAX, -1, 0});
    EXPECT_THAT(wide.order, ElementsAre(2, 1, 0, 3));
    EXPECT_THAT(wide.group, ElementsAre(2, 1, 0, 2));
    EXPECT_THAT(wide.counts, ElementsAre(1, 1, 2));

    const LexPartition e = sphereLexPartition({});
    EXPECT_TRUE(e.order.empty() && e.rank.empty() && e.group.empty() && e.counts.empty() && e.uniques.empty());
    EXPECT_EQ(errorOf([] { sphereLexPartition({1, 2, 3, 4}); }),
              "sphereLexPartition: triples size must be a multiple of 3");
}

TEST(SphereTables, QuantCellsAndRefusals) {
    // Axis 0 at 0.5, 1.7, 2.2: the minimum is subtracted first, then the remainder in the window.
    const std::vector<int64_t> cells =
        sphereQuant({0.5f, 0, 0, 1.7f, 0, 0, 2.2f, 0, 0}, kOnes, {0.25f, 0.25f, 0.25f});
    EXPECT_THAT(cells, ElementsAre(0, 0, 0, 0, 0, 0, 2, 0, 0));

    const std::string positive = "sphereQuant: window and quant sizes must be positive";
    EXPECT_EQ(errorOf([] { sphereQuant({0, 0, 0}, kOnes, {1.0f, 0.0f, 1.0f}); }), positive);
    EXPECT_EQ(errorOf([] { sphereQuant({0, 0, 0}, {1.0f, 1.0f, NAN}, kOnes); }), positive);
    // Tiny sizes would give a cell no integer conversion can hold.
    EXPECT_EQ(errorOf([] { sphereQuant({0, 0, 0, 0.5f, 0, 0}, kOnes, {1e-30f, 1, 1}); }),
              "sphereQuant: window or quant size too small for the coordinate extent (cell index out of range)");
}

TEST(SphereTables, WindowTablesCountsPairsAndCapacities) {
    // Seven rows on axis 0 in three unit windows holding 2, 1 and 4 rows, given out of order.
    const std::vector<float> coords = {2.1f, 0, 0, 0.0f, 0, 0, 2.5f, 0, 0, 1.5f, 0, 0,
                                       0.6f, 0, 0, 2.9f, 0, 0, 2.3f, 0, 0};
    const AxisSizes quant{0.5f, 1.0f, 1.0f};
    testing::internal::CaptureStderr();
    const WindowTables t = sphereWindowTables(coords, kOnes, quant, 7, 7, 5, 21, false, "car", 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_THAT(t.cnt, ElementsAre(2, 1, 4, 0, 0));
    EXPECT_THAT(t.srt, ElementsAre(1, 4, 3, 0, 2, 5, 6));
    EXPECT_THAT(t.inv, ElementsAre(3, 0, 4, 2, 1, 5, 6));
    // In-window cells of the sorted rows at 0.0, 0.6, 1.5, 2.1, 2.5, 2.9, 2.3 with quant 0.5.
    EXPECT_THAT(t.q, ElementsAre(0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0));
    EXPECT_TRUE(t.r.empty());

    testing::internal::CaptureStderr();
    sphereWindowTables(coords, kOnes, quant, 7, 7, 5, 20, false, "car", 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "qRavel: level 2 branch car: 21 pairs > cap 20 - continuing; consider raising adapter.caps.M in the "
              "manifest\n");

    std::vector<float> padded = coords;
    padded.resize(coords.size() + 9, 0.0f);
    EXPECT_EQ(errorOf([&] { sphereWindowTables(padded, kOnes, quant, 10, 7, 5, 100, false, "car", 2); }),
              "level 2 branch car: 3 windows + 3 padding > window cap 5 - re-export with larger caps");
    EXPECT_EQ(errorOf([&] { sphereWindowTables(coords, kOnes, quant, 7, 7, 2, 100, true, "sph", 4); }),
              "level 4 branch sph: 3 windows > cap 2 - re-export with larger caps");
    EXPECT_EQ(errorOf([&] { sphereWindowTables(coords, kOnes, {0.5f, -1.0f, 1.0f}, 7, 7, 5, 100, false, "car", 2); }),
              "sphereQuant: window and quant sizes must be positive");
}

TEST(SphereTables, WindowTablesPaddingAndSphericalColumns) {
    // Two real rows of three, spherical: q keeps two columns, r the third coordinate.
    const std::vector<float> coords = {10.0f, 20.0f, 7.5f, 4.0f, 50.0f, 3.25f, 99.0f, 99.0f, 99.0f};
    const WindowTables t = sphereWindowTables(coords, {5.0f, 100.0f, 100.0f}, {1.0f, 10.0f, 1.0f}, 3, 2, 3, 100, true,
                                              "sph", 0);
    EXPECT_THAT(t.cnt, ElementsAre(1, 1, 1));  // two windows, one padding row
    EXPECT_THAT(t.srt, ElementsAre(1, 0, 2));
    EXPECT_THAT(t.inv, ElementsAre(1, 0, 2));
    EXPECT_THAT(t.q, ElementsAre(0, 3, 1, 0, 0, 0));
    EXPECT_THAT(t.r, ElementsAre(3.25f, 7.5f, 0.0f));
}

TEST(SphereTables, WindowAndQuantCellsOutOfRangeNameTheLevelAndBranch) {
    const std::vector<float> coords = {0, 0, 0, 1.0f, 0, 0};
    const std::string expected =
        "level 3 branch sph: window or quant size too small for the patch extent (cell index out of range)";
    // A window cell beyond int32 (window 1e-30), and an in-window cell beyond it (quant 1e-30).
    EXPECT_EQ(errorOf([&] { sphereWindowTables(coords, {1e-30f, 1, 1}, kOnes, 2, 2, 8, 100, true, "sph", 3); }), expected);
    EXPECT_EQ(errorOf([&] { sphereWindowTables(coords, {4, 4, 4}, {1e-30f, 1, 1}, 2, 2, 8, 100, true, "sph", 3); }),
              expected);
    // A cell of 2^31 - 128 (the largest float below 2^31) still converts.
    EXPECT_NO_THROW(sphereWindowTables({0, 0, 0, 2147483520.0f, 0, 0}, kOnes, kOnes, 2, 2, 8, 100, false, "car", 0));
    EXPECT_EQ(errorOf([] { sphereWindowTables({0, 0, 0, 2147483648.0f, 0, 0}, kOnes, kOnes, 2, 2, 8, 100, false, "car", 0); }),
              "level 0 branch car: window or quant size too small for the patch extent (cell index out of range)");
}

TEST(SphereTables, SubmNeighbourhood) {
    const std::vector<int32_t> one = sphereSubmGatherTable({0, 0, 0}, {32, 32, 32}, 4);
    ASSERT_EQ(one.size(), 4u * 27);
    for (int j = 0; j < 4; ++j)
        for (int o = 0; o < 27; ++o) EXPECT_EQ(one[27 * j + o], o == 13 ? j : 4) << j << " " << o;

    // Rows 0 and 2 share cell (1,1,1), row 1 lies at (2,1,1): the shared cell resolves to row 0.
    const std::vector<int32_t> t = sphereSubmGatherTable({1, 1, 1, 2, 1, 1, 1, 1, 1}, {4, 4, 4}, 3);
    EXPECT_EQ(t[27 * 0 + 22], 1);  // offset (+1, 0, 0)
    EXPECT_EQ(t[27 * 1 + 4], 0);   // offset (-1, 0, 0)
    EXPECT_EQ(t[27 * 2 + 22], 1);
    EXPECT_EQ(t[27 * 2 + 13], 2);  // the own row, not the lower row of the same cell
    EXPECT_EQ(t[27 * 0 + 0], 3);
    // A neighbour beyond the grid's edge is not looked up.
    EXPECT_EQ(sphereSubmGatherTable({0, 0, 0, 0, 0, 1}, {1, 1, 1}, 2)[27 * 0 + 14], 2);

    const std::string tooLarge =
        "sphereSubmGatherTable: spatial shape too large (patch extent does not fit the graph's fixed grid)";
    EXPECT_EQ(errorOf([] { sphereSubmGatherTable({}, {1 << 14, 1 << 14, 1 << 13}, 1); }), tooLarge);
    EXPECT_NO_THROW(sphereSubmGatherTable({}, {1 << 14, 1 << 13, 1 << 13}, 1));  // 2^40 cells
    EXPECT_EQ(errorOf([] { sphereSubmGatherTable({}, {INT64_MAX, INT64_MAX, 2}, 1); }), tooLarge);  // no wrap-around
    EXPECT_EQ(errorOf([] { sphereSubmGatherTable({}, {0, 4, 4}, 1); }), tooLarge);
    EXPECT_EQ(errorOf([] { sphereSubmGatherTable({1, 2}, {4, 4, 4}, 1); }),
              "sphereSubmGatherTable: voxels size must be a multiple of 3");
}

TEST(SphereTables, DownAndInverseGatherTables) {
    // Children (0,0,0) and (1,1,1), both of parent 0; child rows 3, parent rows 2.
    const LexPartition children = sphereLexPartition({1, 1, 1, 0, 0, 0});
    const DownTables d = sphereDownGatherTables(children, {0, 0}, 3, 2);
    EXPECT_THAT(d.down, ElementsAre(0, 3, 3, 3, 3, 3, 3, 1, 3, 3, 3, 3, 3, 3, 3, 3));
    EXPECT_THAT(d.perm, ElementsAre(1, 0, 0));
    EXPECT_THAT(d.boundaries, ElementsAre(0, 1, 2, 2));
    EXPECT_EQ(errorOf([&] { sphereDownGatherTables(children, {0, 2}, 3, 2); }),
              "sphereDownGatherTables: parent rank exceeds the next-level capacity");
    EXPECT_EQ(errorOf([&] { sphereDownGatherTables(children, {0}, 3, 2); }),
              "sphereDownGatherTables: parent rank count does not match the child rows");

    // Negative components keep a parity of 0 or 1: (-1, 2, -3) is octant 4 + 0 + 1.
    const std::vector<int32_t> inv = sphereInverseGatherTable({-1, 2, -3, 2, 2, 2}, {1, 0}, 3, 2);
    EXPECT_THAT(inv, ElementsAreArray({2, 2, 2, 2, 2, 1, 2, 2, 0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}));
    EXPECT_EQ(errorOf([] { sphereInverseGatherTable({0, 0, 0}, {2}, 1, 2); }),
              "sphereInverseGatherTable: parent rank exceeds the next-level capacity");
    EXPECT_EQ(errorOf([] { sphereInverseGatherTable({0, 0, 0}, {}, 1, 2); }),
              "sphereInverseGatherTable: parent rank count does not match the child rows");
}

TEST(SphereTables, ScatterMeanWithAnEmptyGroup) {
    const std::vector<float> m = sphereScatterMean({1, 2, 3, 3, 4, 5, 7, 8, 9}, {0, 0, 2}, 3);
    ASSERT_EQ(m.size(), 9u);
    EXPECT_THAT(std::vector<float>(m.begin(), m.begin() + 3), ElementsAre(2, 3, 4));
    EXPECT_THAT(std::vector<float>(m.begin() + 6, m.end()), ElementsAre(7, 8, 9));
    for (int a = 3; a < 6; ++a) {
        uint32_t bits;
        std::memcpy(&bits, &m[a], sizeof bits);
        EXPECT_EQ(bits, 0x7FC00000u);
    }
    EXPECT_EQ(errorOf([] { sphereScatterMean({1, 2, 3}, {3}, 3); }), "sphereScatterMean: index out of range");
    EXPECT_EQ(errorOf([] { sphereScatterMean({1, 2, 3}, {-1}, 3); }), "sphereScatterMean: index out of range");
    EXPECT_EQ(errorOf([] { sphereScatterMean({1, 2}, {0}, 1); }),
              "sphereScatterMean: xyz size does not match the index count");
}

TEST(SphereTables, SubmAgreesWithADirectScanOfEveryOffset) {
    // Random voxels of a small grid, many sharing cells and touching its faces, against the
    // definition: for every row and offset, the lowest row index whose voxel is that neighbour.
    std::mt19937_64 rng(5);
    const SpatialShape shape{5, 3, 4};
    std::vector<int64_t> voxels;
    for (int i = 0; i < 300; ++i)
        for (int a = 0; a < 3; ++a) voxels.push_back(static_cast<int64_t>(rng() % static_cast<uint64_t>(shape[a])));
    const size_t n = voxels.size() / 3;
    const std::vector<int32_t> t = sphereSubmGatherTable(voxels, shape, 310);
    for (size_t i = 0; i < n; ++i)
        for (int o = 0; o < 27; ++o) {
            int32_t want = o == 13 ? static_cast<int32_t>(i) : 310;
            if (o != 13)
                for (size_t j = 0; j < n; ++j)
                    if (voxels[3 * j] == voxels[3 * i] + o / 9 - 1 && voxels[3 * j + 1] == voxels[3 * i + 1] + (o / 3) % 3 - 1 &&
                        voxels[3 * j + 2] == voxels[3 * i + 2] + o % 3 - 1) {
                        want = static_cast<int32_t>(j);
                        break;
                    }
            ASSERT_EQ(t[27 * i + o], want) << i << " " << o;
        }
}

TEST(SphereTables, LexPartitionAgreesWithAStableSortOfTheTriples) {
    // Wide and narrow component ranges with many repeats: the packed keys need several
    // radix passes, and equal triples must keep their element order.
    std::mt19937_64 rng(11);
    std::vector<int64_t> triples;
    for (int i = 0; i < 3000; ++i) {
        triples.push_back(static_cast<int64_t>(rng() % (1u << 20)) - (1 << 19));
        triples.push_back(static_cast<int64_t>(rng() % 3));
        triples.push_back(static_cast<int64_t>(rng() % (1u << 21)) * (i % 7 == 0 ? 0 : 1));
    }
    for (int i = 0; i < 500; ++i)  // repeats of earlier triples
        triples.insert(triples.end(), triples.begin() + 3 * (i * 5), triples.begin() + 3 * (i * 5) + 3);
    const size_t n = triples.size() / 3;
    std::vector<int64_t> reference(n);
    for (size_t e = 0; e < n; ++e) reference[e] = static_cast<int64_t>(e);
    std::stable_sort(reference.begin(), reference.end(), [&](int64_t x, int64_t y) {
        return std::lexicographical_compare(&triples[3 * x], &triples[3 * x] + 3, &triples[3 * y], &triples[3 * y] + 3);
    });
    const LexPartition p = sphereLexPartition(triples);
    EXPECT_EQ(p.order, reference);
    for (size_t s = 0; s < n; ++s) ASSERT_EQ(p.rank[static_cast<size_t>(p.order[s])], static_cast<int64_t>(s));
}
