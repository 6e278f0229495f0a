// Fixed-radius grid search: the same neighbours, distances and order as the k-d tree's search.
#include <gtest/gtest.h>

#include <random>

#include "kavel/kdtree.hpp"

using namespace libkavel;

namespace {

// Voxel centres of a jittered blob: many points at exactly equal distances from each other,
// and points lying exactly on the search radius.
PointMatrix voxelBlob(double origin, std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> cell(0, 14);
  PointMatrix m(Eigen::Index(n), 3);
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) m(Eigen::Index(i), c) = origin + double(cell(rng)) * 0.02 + 0.01;
  return m;
}

void expectSameAsKdTree(const PointMatrix& pts, const PointMatrix& queries, double radius_sq) {
  tbb::task_arena arena(4);
  const RadiusIndex grid(pts, radius_sq, arena);
  const PointKdTree tree(pts);
  std::vector<std::pair<std::uint32_t, double>> a, b;
  for (Eigen::Index q = 0; q < queries.rows(); ++q) {
    grid.radiusSearch(queries.row(q).data(), a);
    tree.radiusSearch(queries.row(q).data(), radius_sq, b);
    ASSERT_EQ(a, b) << "query " << q;
  }
}

}  // namespace

TEST(RadiusIndex, FindsWhatTheKdTreeFinds) {
  struct Case {
    const char* name;
    double origin;
    double radius;
  };
  // Radii on the voxel pitch put neighbours exactly on the sphere; far-off coordinates make the
  // cell index round.
  const Case cases[] = {
      {"small coordinates, radius on the pitch", 0.0, 0.04},
      {"small coordinates, adjacency radius", -1.0, 0.02 * 1.7320508075688772 + 1e-9},
      {"projected coordinates", 4.5e6, 0.1},
      {"radius wider than the cloud", 3.0, 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PointMatrix pts = voxelBlob(c.origin, 2000, 7);
    PointMatrix queries(pts.rows() + 2, 3);
    queries.topRows(pts.rows()) = pts;
    queries.row(pts.rows()) << c.origin - 0.05, c.origin + 0.1, c.origin + 0.1;  // just outside
    queries.row(pts.rows() + 1) << c.origin + 1e3, c.origin, c.origin;           // far away
    expectSameAsKdTree(pts, queries, c.radius * c.radius);
  }
}

TEST(RadiusIndex, CloudsTooWideForTheGridAndEmptyClouds) {
  // A radius this small over this extent needs more cells than a key holds: the search falls
  // back to the tree and still answers.
  PointMatrix wide(3, 3);
  wide << 0.0, 0.0, 0.0, 1e-7, 0.0, 0.0, 1e4, 0.0, 0.0;
  expectSameAsKdTree(wide, wide, 1e-12);

  tbb::task_arena arena(2);
  const PointMatrix none(0, 3);
  const RadiusIndex empty(none, 1.0, arena);
  std::vector<std::pair<std::uint32_t, double>> out{{1u, 1.0}};
  const double q[3] = {0.0, 0.0, 0.0};
  empty.radiusSearch(q, out);
  EXPECT_TRUE(out.empty());
}
