#include "engine/spatial.h"
#include "engine/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

using namespace ravel;

TEST(Spatial, KnnPadsMissingPlacesWithTheLastIndexFound) {
    const std::vector<float> pts = {0, 0, 0, 1, 0, 0, 3, 0, 0};
    const std::vector<float> q = {0.9f, 0, 0};
    EXPECT_EQ(knnSearch(pts, q, 5), (std::vector<int64_t>{1, 0, 2, 2, 2}));
    // An empty point set gives zeros rather than reading anything.
    EXPECT_EQ(knnSearch({}, q, 2), (std::vector<int64_t>{0, 0}));
}

TEST(Spatial, FarthestPointSamplingCases) {
    std::mt19937_64 rng(7);
    const std::mt19937_64 before = rng;
    const std::vector<float> three = {0, 0, 0, 1, 0, 0, 5, 0, 0};
    EXPECT_EQ(farthestPointSampling(three, 4, rng), (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(rng, before);  // no draw
    EXPECT_EQ(farthestPointSampling(three, 2, rng, 1), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(rng, before);  // given start, no draw
    // Points 1 and 2 lie at equal distance from point 0: the lower index wins.
    const std::vector<float> tie = {0, 0, 0, 2, 0, 0, -2, 0, 0};
    EXPECT_EQ(farthestPointSampling(tie, 2, rng, 0), (std::vector<int64_t>{0, 1}));
    // Without a start index one bounded draw picks it.
    std::mt19937_64 a(11), b(11);
    const auto picks = farthestPointSampling(three, 1, a);
    EXPECT_EQ(picks.front(), static_cast<int64_t>(boundedDraw(b, 3)));
    EXPECT_EQ(a, b);
}

TEST(Spatial, RandomDrawsAndSubsets) {
    std::mt19937_64 rng(3);
    const std::mt19937_64 before = rng;
    EXPECT_EQ(randomSubsample(5, 5, rng), (std::vector<int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(rng, before);
    const auto sub = randomSubsample(1000, 10, rng);
    ASSERT_EQ(sub.size(), 10u);
    for (size_t i = 0; i < sub.size(); ++i)
        for (size_t j = i + 1; j < sub.size(); ++j) EXPECT_NE(sub[i], sub[j]);
    // Bounded draws stay in range; the full 64-bit range uses the raw output.
    for (int i = 0; i < 1000; ++i) EXPECT_LT(boundedDraw(rng, 7), 7u);
    std::mt19937_64 x(5), y(5);
    EXPECT_EQ(static_cast<uint64_t>(drawInRange(x, std::numeric_limits<int64_t>::min(),
                                                std::numeric_limits<int64_t>::max())),
              y());
    // The patch shuffle is a permutation.
    std::vector<int64_t> v = {0, 1, 2, 3, 4, 5, 6, 7};
    shufflePatch(v, rng);
    std::vector<int64_t> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(Spatial, DrawsConsumeTheEngineExactlyAsDocumented) {
    // A run is reproducible only if every draw takes the same engine outputs. With r = 2^63 + 1
    // Lemire's method rejects the outputs whose low product word is below 2^63 - 1 (about half).
    const uint64_t r = (uint64_t{1} << 63) + 1;
    std::mt19937_64 a(17), b(17);
    for (int i = 0; i < 64; ++i) {
        unsigned __int128 m = 0;
        do {
            m = static_cast<unsigned __int128>(b()) * r;
        } while (static_cast<uint64_t>(m) < (uint64_t{1} << 63) - 1);
        ASSERT_EQ(boundedDraw(a, r), static_cast<uint64_t>(m >> 64)) << i;
    }
    EXPECT_EQ(a, b);

    // Random subset: draw j in 0 .. count - i - 1 and swap places i and i + j.
    std::mt19937_64 c(5), d(5);
    const auto sub = randomSubsample(10, 4, c);
    std::vector<int64_t> list = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (size_t i = 0; i < 4; ++i) std::swap(list[i], list[i + boundedDraw(d, 10 - i)]);
    list.resize(4);
    EXPECT_EQ(sub, list);
    EXPECT_EQ(c, d);

    // Patch shuffle: x drawn until x / (i + 1) < max / (i + 1) or max mod (i + 1) = i, j = x mod (i + 1).
    std::vector<int64_t> v = {0, 1, 2, 3, 4, 5, 6, 7}, w = v;
    std::mt19937_64 e(9), f(9);
    shufflePatch(v, e);
    const uint64_t max = ~uint64_t{0};
    for (uint64_t i = 1; i < w.size(); ++i) {
        uint64_t x = 0;
        do {
            x = f();
        } while (!(x / (i + 1) < max / (i + 1) || max % (i + 1) == i));
        std::swap(w[i], w[x % (i + 1)]);
    }
    EXPECT_EQ(v, w);
    EXPECT_EQ(e, f);
}

TEST(Spatial, VoxelSubsampling) {
    const std::vector<float> pts = {0.1f, 0.1f, 0.1f, 0.2f, 0.2f, 0.2f, 0.9f, 0.1f, 0.1f};
    const std::vector<int32_t> marks = {5, 5, 9};
    const auto c = subsampleCloud(pts, {}, {1, 3, 7}, marks, 0.5, false, {});
    ASSERT_EQ(c->count, 2u);
    const int64_t r = c->representative[0];
    EXPECT_EQ(c->representative[1], r);
    EXPECT_NE(c->representative[2], r);
    EXPECT_FLOAT_EQ(c->positions[3 * r], 0.15f);
    EXPECT_FLOAT_EQ(c->positions[3 * r + 2], 0.15f);
    EXPECT_FLOAT_EQ(c->intensities[r], 2.0f);
    EXPECT_EQ(c->marks[r], 5);
    EXPECT_TRUE(c->colours.empty());

    // -0.1 falls into voxel -1, so it is not merged with 0.1.
    const auto neg = subsampleCloud({-0.1f, 0, 0, 0.1f, 0, 0}, {}, {}, {}, 1.0, false, {});
    EXPECT_EQ(neg->count, 2u);

    // Voxel size 0 keeps the cloud unchanged, even with the shift flag set.
    const auto same = subsampleCloud(pts, {}, {}, {}, 0.0, true, {});
    EXPECT_EQ(same->positions, pts);
    EXPECT_EQ(same->representative, (std::vector<int64_t>{0, 1, 2}));

    // The shift moves kept points into the frame of the cloud minimum.
    const auto shifted = subsampleCloud({10, 20, 30, 11, 21, 31}, {}, {}, {}, 0.5, true, {});
    float mn = 1e9f;
    for (float v : shifted->positions) mn = std::min(mn, v);
    EXPECT_FLOAT_EQ(mn, 0.0f);
}

TEST(Spatial, PickingModesAndTheirRefusals) {
    const std::vector<float> pts = {0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0};
    const auto none = subsampleCloud(pts, {}, {}, {}, 0.0, false, {1, 0, nullptr});
    EXPECT_EQ(none->count, 4u);
    std::mt19937_64 rng(1);
    const auto fps = subsampleCloud(pts, {}, {}, {}, 0.0, false, {3, 2, &rng});
    ASSERT_EQ(fps->count, 2u);
    for (size_t i = 0; i < 4; ++i) {
        const int64_t r = fps->representative[i];
        ASSERT_GE(r, 0);
        ASSERT_LT(r, 2);
    }
    try {
        subsampleCloud(pts, {}, {}, {}, 0.0, false, {2, 0, &rng});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "random subsampling needs a positive target and a seeded rng");
    }
    try {
        subsampleCloud(pts, {}, {}, {}, 0.0, false, {2, 3, nullptr});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "random subsampling needs a positive target and a seeded rng");
    }
    try {
        subsampleCloud(pts, {}, {}, {}, 0.0, false, {3, 0, &rng});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "fps subsampling needs a positive target and a seeded rng");
    }
}

TEST(Spatial, RefusesNonFiniteCoordinatesAndOverflowingVoxelKeys) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float bad : {nan, inf, -inf}) {
        for (int mode : {0, 1}) {
            try {
                subsampleCloud({0, 0, 0, bad, 1, 1}, {}, {}, {}, 0.1, false, {mode, 0, nullptr});
                FAIL() << mode;
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("point 1 has a non-finite coordinate"), std::string::npos);
            }
        }
    }
    EXPECT_THROW(knnSearch({0, 0, 0, nan, 0, 0}, {0, 0, 0}, 1), std::runtime_error);
    try {
        subsampleCloud({0, 0, 0, 3e38f, 0, 0}, {}, {}, {}, 1e-300, false, {});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("does not fit in 64 bits"), std::string::npos);
    }
    // Attribute lists of the wrong length are refused instead of being read past their end.
    EXPECT_THROW(subsampleCloud({0, 0, 0, 1, 1, 1}, {1, 2, 3}, {}, {}, 0.5, false, {}), std::runtime_error);
}

TEST(Spatial, BatchQueriesAgreeForOneAndSixteenThreads) {
    std::mt19937_64 rng(99);
    std::vector<float> pts(3 * 20000);
    for (float& v : pts) v = static_cast<float>(boundedDraw(rng, 100000)) * 1e-3f;
    WorkerPool::resetProcessPool(1);
    const auto one = knnSearch(pts, pts, 8);
    WorkerPool::resetProcessPool(16);
    const auto sixteen = knnSearch(pts, pts, 8);
    EXPECT_EQ(one, sixteen);
    for (size_t q = 0; q < 20000; q += 997) EXPECT_EQ(one[8 * q], static_cast<int64_t>(q));
}

TEST(Spatial, BatchRowsDoNotDependOnTheVisitingOrder) {
    // A coarse grid (many equal distances, so ties decide rows) searched by a batch large
    // enough to be visited along the curve, with queries outside the cloud, repeated ones
    // and non-finite ones: every row must be the one a single query gives.
    std::mt19937_64 rng(5);
    std::vector<float> pts(3 * 6000);
    for (float& v : pts) v = static_cast<float>(boundedDraw(rng, 40));
    std::vector<float> queries(3 * 5000);
    for (float& v : queries) v = static_cast<float>(boundedDraw(rng, 600)) * 0.1f - 10.0f;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (int d = 0; d < 3; ++d) {
        queries[30 + d] = queries[d];
        queries[60 + d] = 1e30f;
    }
    queries[90] = nan;
    queries[121] = inf;
    queries[152] = -inf;
    PointCloudAdaptor adaptor(&pts);
    const auto tree = makePointTree(adaptor);
    for (int threads : {1, 16}) {
        WorkerPool::resetProcessPool(threads);
        const auto curve = knnQueryBatch(*tree, 6000, queries, 12);
        EXPECT_EQ(curve, knnQueryBatch(*tree, 6000, queries, 12, BatchOrder::AsGiven)) << threads;
        for (size_t q = 0; q < 5000; q += 101) {
            const auto one = knnQuery(*tree, 6000, &queries[3 * q], 12);
            EXPECT_TRUE(std::equal(one.begin(), one.end(), curve.begin() + static_cast<ptrdiff_t>(12 * q))) << q;
        }
    }
}

namespace {
// nanoflann's own search with its own insertion-sorted set, padded like the engine's rows.
std::vector<int64_t> referenceRow(const PointTree& tree, size_t n, const float* query, size_t k) {
    std::vector<int64_t> row(k, 0);
    const size_t m = std::min(n, k);
    if (m == 0) return row;
    std::vector<uint32_t> idx(m);
    std::vector<float> dist(m);
    nanoflann::KNNResultSet<float, uint32_t, size_t> ref(m);
    ref.init(idx.data(), dist.data());
    tree.findNeighbors(ref, query, nanoflann::SearchParams(32, 0.0f, true));
    const size_t found = ref.size();
    if (found == 0) return row;
    for (size_t i = 0; i < k; ++i) row[i] = idx[std::min({i, found - 1, m - 1})];
    return row;
}

// referenceRow for every query, one row after another.
std::vector<int64_t> referenceRows(const PointTree& tree, size_t n, const std::vector<float>& queries, size_t k) {
    std::vector<int64_t> rows;
    for (size_t i = 0; i < queries.size() / 3; ++i) {
        const auto row = referenceRow(tree, n, &queries[3 * i], k);
        rows.insert(rows.end(), row.begin(), row.end());
    }
    return rows;
}
}  // namespace

TEST(Spatial, LargeKQueriesMatchNanoflannsOwnResultSetIncludingTies) {
    // An integer grid has many equal distances, so ties decide the order and the cut-off.
    std::vector<float> pts;
    for (int x = 0; x < 12; ++x)
        for (int y = 0; y < 12; ++y)
            for (int z = 0; z < 6; ++z) pts.insert(pts.end(), {float(x), float(y), float(z)});
    PointCloudAdaptor adaptor(&pts);
    const auto tree = makePointTree(adaptor);
    const size_t n = pts.size() / 3;
    for (int k : {48, 100, 500, 864, 900}) {
        for (size_t q : {size_t{0}, size_t{77}, size_t{431}}) {
            const float* query = &pts[3 * q];
            const std::vector<int64_t> got = knnQuery(*tree, n, query, k);
            const size_t m = std::min<size_t>(n, static_cast<size_t>(k));
            std::vector<uint32_t> idx(m);
            std::vector<float> dist(m);
            nanoflann::KNNResultSet<float, uint32_t, size_t> ref(m);
            ref.init(idx.data(), dist.data());
            tree->findNeighbors(ref, query, nanoflann::SearchParams(32, 0.0f, true));
            for (size_t i = 0; i < m; ++i) ASSERT_EQ(got[i], idx[i]) << "k=" << k << " q=" << q << " i=" << i;
            for (size_t i = m; i < got.size(); ++i) ASSERT_EQ(got[i], idx[m - 1]);
        }
    }
    // A patch-sized set (4096 of 4800 grid points) around points on and off the grid, through
    // the tree and its flat copy: large sets are ordered by distance bits and insertion.
    std::vector<float> big;
    for (int x = 0; x < 20; ++x)
        for (int y = 0; y < 20; ++y)
            for (int z = 0; z < 12; ++z) big.insert(big.end(), {float(x), float(y), float(z)});
    PointCloudAdaptor bigAdaptor(&big);
    const auto bigTree = makePointTree(bigAdaptor);
    const FlatPointTree flat(*bigTree);
    const size_t bn = big.size() / 3;
    for (const std::array<float, 3>& q : {std::array<float, 3>{0, 0, 0}, std::array<float, 3>{9.5f, 10, 5.5f},
                                          std::array<float, 3>{3.25f, 17.75f, 0.5f}}) {
        const std::vector<int64_t> want = referenceRow(*bigTree, bn, q.data(), 4096);
        ASSERT_EQ(knnQuery(*bigTree, bn, q.data(), 4096), want) << q[0] << " " << q[1] << " " << q[2];
        ASSERT_EQ(knnQuery(flat, bn, q.data(), 4096), want) << q[0] << " " << q[1] << " " << q[2];
    }
}


TEST(Spatial, FlatTreeAnswersExactlyAsTheTreeItWasCopiedFrom) {
    // Clouds whose trees and ties differ in shape: an integer grid (equal distances everywhere),
    // coarse random points with many duplicates, points spaced exponentially along one line (a
    // deep one-sided tree), a flat plane, a single leaf and a single point.
    std::mt19937_64 rng(21);
    struct Cloud {
        const char* name;
        std::vector<float> points;
    };
    std::vector<Cloud> clouds;
    {
        std::vector<float> grid;
        for (int x = 0; x < 12; ++x)
            for (int y = 0; y < 12; ++y)
                for (int z = 0; z < 6; ++z) grid.insert(grid.end(), {float(x), float(y), float(z)});
        clouds.push_back({"grid", grid});
        std::vector<float> coarse(3 * 3000);
        for (float& v : coarse) v = static_cast<float>(boundedDraw(rng, 30)) * 0.5f;
        clouds.push_back({"duplicates", coarse});
        std::vector<float> line;
        for (int i = 0; i < 300; ++i) line.insert(line.end(), {std::ldexp(1.0f, i / 3 - 40), 0.0f, 1.0f});
        clouds.push_back({"exponential", line});
        std::vector<float> plane(3 * 2000);
        for (size_t i = 0; i < 2000; ++i) {
            plane[3 * i] = static_cast<float>(boundedDraw(rng, 1000)) * 0.01f;
            plane[3 * i + 1] = static_cast<float>(boundedDraw(rng, 1000)) * 0.01f;
            plane[3 * i + 2] = 0.0f;
        }
        clouds.push_back({"plane", plane});
        clouds.push_back({"leaf", {0, 0, 0, 1, 0, 0, 1, 0, 0, 2, 2, 2, 0, 1, 0, 3, 0, 0, 1, 1, 1}});
        clouds.push_back({"point", {4, 5, 6}});
    }
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (const Cloud& cloud : clouds) {
        const size_t n = cloud.points.size() / 3;
        // The cloud's own points, points around and outside its box, far and non-finite queries.
        std::vector<float> queries = cloud.points;
        for (int i = 0; i < 400; ++i)
            for (int d = 0; d < 3; ++d) queries.push_back(static_cast<float>(boundedDraw(rng, 400)) * 0.05f - 5.0f);
        queries.insert(queries.end(), {1e30f, 0, 0, -3e38f, 3e38f, 0, nan, 1, 1, 1, inf, 1, 1, 1, -inf});
        const size_t q = queries.size() / 3;
        PointCloudAdaptor adaptor(&cloud.points);
        const auto tree = makePointTree(adaptor);
        const FlatPointTree flat(*tree);
        ASSERT_EQ(flat.size(), n);
        for (size_t k : {size_t{1}, size_t{5}, size_t{16}, size_t{47}, size_t{48}, size_t{100}}) {
            const std::vector<int64_t> expected = referenceRows(*tree, n, queries, k);
            for (int threads : {1, 16}) {
                WorkerPool::resetProcessPool(threads);
                EXPECT_EQ(knnQueryBatch(flat, n, queries, static_cast<int>(k)), expected)
                    << cloud.name << " k=" << k << " threads=" << threads;
            }
            for (size_t i = 0; i < q; i += 7) {
                const auto row = knnQuery(flat, n, &queries[3 * i], static_cast<int>(k));
                ASSERT_TRUE(std::equal(row.begin(), row.end(), expected.begin() + static_cast<ptrdiff_t>(i * k)))
                    << cloud.name << " k=" << k << " query " << i;
            }
        }
    }
    // A copy of an empty tree answers with zero rows, like the tree.
    const std::vector<float> none;
    PointCloudAdaptor emptyAdaptor(&none);
    const auto emptyTree = makePointTree(emptyAdaptor);
    const FlatPointTree emptyFlat(*emptyTree);
    EXPECT_EQ(knnQueryBatch(emptyFlat, 0, {1, 2, 3}, 3), (std::vector<int64_t>{0, 0, 0}));
}

TEST(Spatial, FarthestPointSamplingPicksAsThePlainLoop) {
    // The plain loop the sampling must reproduce: the same distances, the strict comparisons,
    // the first index of the farthest point, one draw for a missing start.
    const auto plain = [](const std::vector<float>& p, int64_t target, std::mt19937_64& rng, int64_t start) {
        const int64_t n = static_cast<int64_t>(p.size() / 3);
        if (start < 0 || start >= n) start = drawInRange(rng, 0, n - 1);
        std::vector<float> best(static_cast<size_t>(n), std::numeric_limits<float>::infinity());
        std::vector<int64_t> picks;
        int64_t current = start;
        for (int64_t i = 0; i < target; ++i) {
            picks.push_back(current);
            int64_t next = 0;
            float farthest = -1.0f;
            for (int64_t j = 0; j < n; ++j) {
                const float dx = p[3 * j] - p[3 * current], dy = p[3 * j + 1] - p[3 * current + 1],
                            dz = p[3 * j + 2] - p[3 * current + 2];
                const float d = (dy * dy + dx * dx) + dz * dz;
                if (d < best[j]) best[j] = d;
                if (best[j] > farthest) {
                    farthest = best[j];
                    next = j;
                }
            }
            current = next;
        }
        return picks;
    };
    std::mt19937_64 gen(8);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // Sizes around the lane widths, coarse coordinates (ties and duplicates everywhere) and a
    // few non-finite points, whose distances never lower a best distance.
    for (size_t n : {size_t{2}, size_t{3}, size_t{5}, size_t{8}, size_t{9}, size_t{15}, size_t{37}, size_t{1029}}) {
        for (bool withNonFinite : {false, true}) {
            std::vector<float> p(3 * n);
            for (float& v : p) v = static_cast<float>(boundedDraw(gen, 6));
            if (withNonFinite) {
                p[3 * (n / 2)] = inf;
                p[3 * (n - 1) + 2] = nan;
            }
            for (int64_t target : {int64_t{1}, static_cast<int64_t>(n / 2), static_cast<int64_t>(n - 1)}) {
                if (target < 1) continue;
                for (int64_t start : {int64_t{-1}, static_cast<int64_t>(n - 1)}) {
                    std::mt19937_64 a(n + target), b(n + target);
                    EXPECT_EQ(farthestPointSampling(p, target, a, start), plain(p, target, b, start))
                        << "n=" << n << " target=" << target << " start=" << start << " nonfinite=" << withNonFinite;
                    EXPECT_EQ(a, b);
                }
            }
        }
    }
}

TEST(Spatial, SearchesTakingTurnsOnALargeFlatTreeGiveTheSameRows) {
    // A flat tree over several megabytes has a worker's searches take turns while their memory
    // arrives; every row must still be the one nanoflann's own search gives. Coarse coordinates
    // make duplicates and equal distances everywhere.
    std::mt19937_64 rng(33);
    const size_t n = 200000;
    std::vector<float> pts(3 * n);
    for (size_t i = 0; i < n; ++i) {
        pts[3 * i] = static_cast<float>(boundedDraw(rng, 200)) * 0.25f;
        pts[3 * i + 1] = static_cast<float>(boundedDraw(rng, 200)) * 0.25f;
        pts[3 * i + 2] = static_cast<float>(boundedDraw(rng, 20)) * 0.25f;
    }
    std::vector<float> queries;
    for (int i = 0; i < 5000; ++i)
        queries.insert(queries.end(), {static_cast<float>(boundedDraw(rng, 480)) * 0.125f - 5.0f,
                                       static_cast<float>(boundedDraw(rng, 480)) * 0.125f - 5.0f,
                                       static_cast<float>(boundedDraw(rng, 80)) * 0.125f - 2.5f});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    queries.insert(queries.end(), {nan, 1, 1, 1e30f, 1e30f, 1e30f, pts[0], pts[1], pts[2]});
    PointCloudAdaptor adaptor(&pts);
    const auto tree = makePointTree(adaptor);
    const FlatPointTree flat(*tree);
    ASSERT_GT(flat.bytes(), size_t{4} << 20);
    for (size_t k : {size_t{1}, size_t{16}, size_t{48}}) {
        const std::vector<int64_t> expected = referenceRows(*tree, n, queries, k);
        for (int threads : {1, 16}) {
            WorkerPool::resetProcessPool(threads);
            EXPECT_EQ(knnQueryBatch(flat, n, queries, static_cast<int>(k)), expected) << k << " " << threads;
            EXPECT_EQ(knnQueryBatch(flat, n, queries, static_cast<int>(k), BatchOrder::AsGiven), expected)
                << k << " " << threads;
        }
    }
}
