// Disjoint-set forest and proximity clustering with core points.
#include <gtest/gtest.h>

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
