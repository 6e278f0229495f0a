// Disjoint-set forest and proximity clustering with core points.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "kavel/connected_components.hpp"

using namespace libkavel;

namespace {
PointMatrix line(std::initializer_list<double> xs) {
  PointMatrix m(Eigen::Index(xs.size()), 3);
  Eigen::Index i = 0;
  for (double x : xs) m.row(i++) << x, 0.0, 0.0;
  return m;
}
}  // namespace

TEST(UnionFind, LinksByRankAndSmallerIndexOnTies) {
  UnionFind uf(4);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(uf.find(i), i);
  uf.unite(1, 0);  // equal ranks: the larger root goes under the smaller
  EXPECT_EQ(uf.find(1), 0u);
  EXPECT_EQ(uf.rank(0), 1u);
  uf.unite(2, 0);
  EXPECT_EQ(uf.find(2), 0u);
  uf.unite(3, 3);
  EXPECT_EQ(uf.find(3), 3u);

  // A singleton {0} meeting the pair rooted at 1 with rank 1 goes under 1.
  UnionFind other(3);
  other.unite(2, 1);
  EXPECT_EQ(other.find(2), 1u);
  other.unite(0, 1);
  EXPECT_EQ(other.find(0), 1u);
  EXPECT_EQ(other.find(2), 1u);
}

TEST(ConnectedComponents, EmptyInput) {
  tbb::task_arena arena(2);
  EXPECT_TRUE(connected_components(PointMatrix(0, 3), 1.0, 2, arena).empty());
}

TEST(ConnectedComponents, StrictRadiusAndMinimumCounts) {
  tbb::task_arena arena(4);
  const PointMatrix pts = line({0.0, 1.0, 2.0, 10.0});
  // Points exactly the radius apart are not neighbours.
  EXPECT_EQ(connected_components(pts, 1.0, 1, arena), (Labels{0, 1, 2, 3}));
  // Slightly larger radius: the chain 0-1-2 is one cluster rooted at 0; 10 stays alone.
  EXPECT_EQ(connected_components(pts, 1.0001, 1, arena), (Labels{0, 0, 0, 3}));
  EXPECT_EQ(connected_components(pts, 1.0001, 0, arena), (Labels{0, 0, 0, 3}));
  // Radius 0 finds nothing, not even the point itself.
  EXPECT_EQ(connected_components(pts, 0.0, 1, arena), (Labels{-1, -1, -1, -1}));
  EXPECT_EQ(connected_components(pts, 0.0, 0, arena), (Labels{0, 1, 2, 3}));
  // Minimum 3: only the middle point is a core point; the ends are border points; 10 is noise.
  EXPECT_EQ(connected_components(pts, 1.0001, 3, arena), (Labels{1, 1, 1, -1}));
}

TEST(ConnectedComponents, BorderPointTakesNearerCore) {
  tbb::task_arena arena(2);
  // Two dense groups around 0 and 3; point at 1.9 is nearer the right group's core at 2.5.
  const PointMatrix pts = line({0.0, 0.1, 0.2, 1.9, 2.5, 2.6, 2.7});
  const Labels labels = connected_components(pts, 0.75, 3, arena);
  EXPECT_EQ(labels[0], labels[1]);
  EXPECT_EQ(labels[4], labels[6]);
  EXPECT_NE(labels[0], labels[4]);
  EXPECT_EQ(labels[3], labels[4]);

  // A border point exactly halfway between two single-core clusters takes the core that comes
  // first in its neighbour list (equal distances are listed by ascending index).
  PointMatrix tie(7, 3);
  tie << 0.5, 0.0, 0.0,  0.9, 0.0, 0.0,  0.5, 0.4, 0.0,  0.0, 0.0, 0.0,  -0.5, 0.0, 0.0,
      -0.9, 0.0, 0.0,  -0.5, 0.4, 0.0;
  EXPECT_EQ(connected_components(tie, 0.6, 4, arena), (Labels{0, 0, 0, 0, 4, 4, 4}));
}

TEST(ConnectedComponents, SameLabelsWithAnyThreadCount) {
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> cell(0, 40);
  PointMatrix pts(6000, 3);
  for (Eigen::Index i = 0; i < pts.rows(); ++i) pts.row(i) << cell(rng) * 0.1, cell(rng) * 0.1, cell(rng) * 0.02;
  tbb::task_arena one(1), many(16);
  const double r = voxelAdjacencyRadius(0.1);
  const Labels a = connected_components(pts, r, 2, one);
  const Labels b = connected_components(pts, r, 2, many);
  EXPECT_EQ(a, b);
  // Every label is a core point labelled with itself.
  for (std::int32_t l : a) {
    if (l != -1) {
      EXPECT_EQ(a[std::size_t(l)], l);
    }
  }
}

TEST(ConnectedComponents, VoxelAdjacencyLinksCornerNeighbours) {
  tbb::task_arena arena(2);
  PointMatrix pts(2, 3);
  pts << 0.0, 0.0, 0.0, 0.02, 0.02, 0.02;
  EXPECT_EQ(connected_components(pts, voxelAdjacencyRadius(0.02), 2, arena), (Labels{0, 0}));
  EXPECT_EQ(connected_components(pts, 0.02 * 1.7320508075688772 - 1e-9, 2, arena), (Labels{-1, -1}));
}

TEST(ConnectedComponents, RootsAreThoseOfOneUnionPassInPointOrder) {
  // Several clusters of scattered points: the label of each cluster is the root a single pass
  // gives when it unites every core-core edge once, from its larger end, in point order, with
  // each point's neighbours nearest first (ties by index).
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  PointMatrix pts(900, 3);
  for (Eigen::Index i = 0; i < pts.rows(); ++i) {
    const double cx = double(i % 5) * 3.0;
    pts.row(i) << cx + u(rng), u(rng), u(rng) * 0.5;
  }
  const double radius = 0.22;
  const std::uint32_t min_neighbours = 3;
  const std::size_t n = std::size_t(pts.rows());
  std::vector<std::vector<std::uint32_t>> nb(n);
  std::vector<bool> core(n);
  for (std::size_t a = 0; a < n; ++a) {
    std::vector<std::pair<double, std::uint32_t>> found;
    for (std::size_t b = 0; b < n; ++b) {
      double d2 = 0.0;
      for (int k = 0; k < 3; ++k) {
        const double diff = pts(Eigen::Index(a), k) - pts(Eigen::Index(b), k);
        d2 += diff * diff;
      }
      if (d2 < radius * radius) found.emplace_back(d2, std::uint32_t(b));
    }
    std::sort(found.begin(), found.end());
    core[a] = found.size() >= min_neighbours;
    for (const auto& f : found)
      if (f.second != a) nb[a].push_back(f.second);
  }
  UnionFind uf(n);
  for (std::size_t i = 0; i < n; ++i)
    if (core[i])
      for (std::uint32_t b : nb[i])
        if (b < i && core[b]) uf.unite(std::uint32_t(i), b);

  for (int threads : {1, 16}) {
    tbb::task_arena arena(threads);
    const Labels labels = connected_components(pts, radius, min_neighbours, arena);
    std::size_t checked = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!core[i]) continue;
      EXPECT_EQ(labels[i], std::int32_t(uf.find(std::uint32_t(i)))) << "point " << i;
      ++checked;
    }
    EXPECT_GT(checked, n / 2);
  }
}
