// Stem sections: slicing, the grading chain, clustering fallback, the outlier vote and the
// statistics helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "kavel/section_extractor.hpp"
#include "log_capture.hpp"

using namespace libkavel;

namespace {

// Builds a synthetic stem slice by slice. The third coordinate of pts is the height above ground,
// not z, and labels runs parallel to pts, so code that appends a point directly must also append a
// label.
struct Stem {
  std::vector<Eigen::Vector3d> pts;  // x, y, z0
  Labels labels;
  void ring(double cx, double cy, double r, double z0, int n, std::int32_t label = 5, double from = 0.0,
            double to = 2 * M_PI) {
    for (int i = 0; i < n; ++i) {
      // The half step places points in the middle of equal arcs, so neither end of the range is
      // hit and a full turn has no duplicate at its seam. With n = 4 the angles are 45, 135, 225
      // and 315 degrees.
      const double a = from + (to - from) * (i + 0.5) / n;
      pts.emplace_back(cx + r * std::cos(a), cy + r * std::sin(a), z0);
      labels.push_back(label);
    }
  }
  PointMatrix matrix() const {
    PointMatrix m(Eigen::Index(pts.size()), 3);
    // The z column is a constant 100, far above the slices used here. Slicing by z instead of by
    // the separate height vector would find no points and fail the tests.
    for (std::size_t i = 0; i < pts.size(); ++i) m.row(Eigen::Index(i)) << pts[i].x(), pts[i].y(), 100.0;
    return m;
  }
  std::vector<double> z0() const {
    std::vector<double> z;
    for (const auto& p : pts) z.push_back(p.z());
    return z;
  }
};

TreeData oneTree(std::int64_t id = 5) {
  TreeData d;
  d.trees.resize(1);
  d.trees[0].id = id;
  return d;
}

// Runs the whole extraction for a single tree whose id must equal the label of its points; points
// with another label do not count for it.
std::vector<SectionDescriptor> extract(const Stem& s, const StemParams& p, std::int64_t id = 5) {
  const PointMatrix m = s.matrix();
  const std::vector<double> z0 = s.z0();
  tbb::task_arena arena(4);
  TreeData d = oneTree(id);
  SectionExtractor(m, s.labels, z0, p, arena).extract(d);
  return d.trees[0].sections;
}

}  // namespace

TEST(SectionExtractor, SectionCountAndHeights) {
  tbb::task_arena arena(2);
  PointMatrix none(0, 3);
  Labels labels;
  std::vector<double> z0;
  StemParams p;
  EXPECT_EQ(SectionExtractor(none, labels, z0, p, arena).numSections(), 123u);
  // With the minimum at 0.3 and an interval of 0.2, a maximum of 0.45 leaves only 0.15, which is
  // not enough for one section.
  p.stem_maximum_height = 0.45;  // less than one interval above the minimum
  EXPECT_EQ(SectionExtractor(none, labels, z0, p, arena).numSections(), 0u);
  TreeData d = oneTree();
  // Three leftover sections that extract must clear, even when the parameters give no section at
  // all.
  d.trees[0].sections.resize(3);
  SectionExtractor(none, labels, z0, p, arena).extract(d);
  EXPECT_TRUE(d.trees[0].sections.empty());
  p.stem_section_interval = 0.0;  // no division by zero into a giant allocation
  EXPECT_EQ(SectionExtractor(none, labels, z0, p, arena).numSections(), 0u);
}

TEST(SectionExtractor, TreeWithoutStemPointsGetsTooFewPointsEverywhere) {
  Stem s;
  s.ring(0, 0, 0.15, 1.0, 100, 99);  // another tree's points
  kavel_test::LogCapture log;
  const auto sections = extract(s, StemParams());
  EXPECT_THAT(log.text(), ::testing::MatchesRegex("info\\|\\[SectionExtractor\\] Computing diameters along stems\\.\\.\\.\n"
                                                  "info\\|\\[SectionExtractor\\] Computing diameters along stems "
                                                  "done in [0-9]+ ms\n"));
  // Sections exist even where nothing was measured: each keeps its height and carries status -1.
  // The last one, index 122, lies at 0.3 + 122 * 0.2 = 24.7.
  ASSERT_EQ(sections.size(), 123u);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    EXPECT_EQ(sections[i].status, -1);
    EXPECT_DOUBLE_EQ(sections[i].height, 0.3 + double(i) * 0.2);
  }
}

TEST(SectionExtractor, SliceBoundsAndMinimumPoints) {
  StemParams p;
  const double h = p.stem_minimum_height;  // section 0
  Stem s;
  s.ring(1.0, 2.0, 0.15, h, 80);                               // exactly at h: inside, 80 points
  // A slice includes its lower bound and excludes its upper one. If these 200 points of twice the
  // radius leaked into section 0, the fit could not give 0.15 within 1e-6.
  s.ring(1.0, 2.0, 0.30, h + p.stem_section_thickness, 200);   // at the upper bound: outside
  s.ring(1.0, 2.0, 0.15, 0.3 + 0.2 + 0.01, 79);                // section 1: one point short
  const auto sec = extract(s, p);
  EXPECT_EQ(sec[0].status, 0);
  EXPECT_NEAR(sec[0].radius, 0.15, 1e-6);
  EXPECT_NEAR(sec[0].x, 1.0, 1e-6);
  EXPECT_NEAR(sec[0].y, 2.0, 1e-6);
  EXPECT_EQ(sec[0].sector_coverage, 1.0);
  EXPECT_EQ(sec[0].inner_points, 0u);
  EXPECT_EQ(sec[1].status, -1);
}

TEST(SectionExtractor, GradingChain) {
  StemParams p;
  struct Case {
    const char* name;
    double radius;
    int inner;       // extra points near the centre
    double arc;      // visible arc (radians)
    int expected;
  };
  // The limits are tested from both sides. Coverage uses 16 sectors of 22.5 degrees: a half turn
  // fills 8 and fails with status 5, while 9 * 22.5 = 202.5 degrees fills 9 and passes. The small
  // 1e-3 keeps the arc from touching the tenth sector. Five points near the centre are tolerated,
  // a sixth gives status 4.
  const Case cases[] = {
      {"valid", 0.2, 0, 2 * M_PI, 0},
      {"too small", 0.04, 0, 2 * M_PI, 2},
      {"too large", 0.6, 0, 2 * M_PI, 3},
      {"five inner points pass", 0.2, 5, 2 * M_PI, 0},
      {"six inner points fail", 0.2, 6, 2 * M_PI, 4},
      {"half arc: 8 sectors", 0.2, 0, M_PI, 5},
      {"nine sectors pass", 0.2, 0, 9 * 2 * M_PI / 16 - 1e-3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tbb::task_arena arena(1);
    PointMatrix2 pts(200 + c.inner, 2);
    for (int i = 0; i < 200; ++i) {
      const double a = c.arc * (i + 0.5) / 200;
      pts.row(i) << c.radius * std::cos(a), c.radius * std::sin(a);
    }
    // Inner points sit on the x axis at most 5 mm from the centre, far inside the 0.2 circle and
    // too few to pull the fit away from it.
    for (int i = 0; i < c.inner; ++i) pts.row(200 + i) << 0.001 * i, 0.0;
    PointMatrix m(0, 3);
    Labels l;
    std::vector<double> z;
    // fitSection receives its points directly, so the extractor can be built on empty inputs.
    SectionExtractor ex(m, l, z, p, arena);
    SectionDescriptor s;
    ex.fitSection(pts, s);
    EXPECT_EQ(s.status, c.expected) << "radius " << s.radius;
  }
}

TEST(SectionExtractor, SectorOfAFullTurnIsCapped) {
  StemParams p;
  tbb::task_arena arena(1);
  PointMatrix m(0, 3);
  Labels l;
  std::vector<double> z;
  SectionExtractor ex(m, l, z, p, arena);
  SectionDescriptor s;
  s.radius = 1.0;
  PointMatrix2 pts(2, 2);
  // Adding 2*pi to an angle of -1e-17 rounds to exactly 2*pi, since neighbouring doubles there are
  // about 9e-16 apart. Dividing by the sector width then gives 16, one past the last index, so it
  // has to be capped to 15. The second point falls in sector 0, hence two occupied sectors.
  pts << 1.0, -1e-17, 1.0, 0.0;  // angle 2*pi after the correction, and angle 0
  EXPECT_EQ(ex.sectorOccupancy(pts, s), 2u);
  // A NaN centre makes every angle NaN, which cannot be converted to a sector index; the expected
  // answer is no occupied sector.
  s.x = std::nan("");
  EXPECT_EQ(ex.sectorOccupancy(pts, s), 0u);
}

TEST(SectionExtractor, CollinearSliceIsAFailedFitNotANaN) {
  StemParams p;
  p.stem_section_min_points = 1;  // raised to 3 internally
  Stem s;
  // One hundred points on the line y = 2x pass the point count, so it is the circle fit itself
  // that has to fail. The result must still be finite, because later averages or votes would
  // spread a NaN.
  for (int i = 0; i < 100; ++i) {
    s.pts.emplace_back(0.001 * i, 0.002 * i, 0.31);
    s.labels.push_back(5);
  }
  s.pts.emplace_back(0.0, 0.0, 0.51);  // two points in section 1: fewer than three
  s.labels.push_back(5);
  s.pts.emplace_back(0.1, 0.0, 0.51);
  s.labels.push_back(5);
  const auto sec = extract(s, p);
  EXPECT_EQ(sec[0].status, -1);
  EXPECT_TRUE(std::isfinite(sec[0].x) && std::isfinite(sec[0].radius));
  EXPECT_EQ(sec[1].status, -1);
}

TEST(SectionExtractor, MinimumPointsIsAnUnsignedCount) {
  Stem s;
  s.ring(0, 0, 0.15, 0.31, 200);
  StemParams p;
  p.stem_section_min_points = 2;  // below three: raised to three, the full ring is fitted
  EXPECT_EQ(extract(s, p)[0].status, 0);
  // Converted to an unsigned type, -1 wraps around to the largest value, which no slice can reach.
  p.stem_section_min_points = -1;  // as an unsigned count no slice ever has enough points
  EXPECT_EQ(extract(s, p)[0].status, -1);
}

TEST(SectionExtractor, PointsWithoutHeightLieInNoSlice) {
  Stem s;
  for (int i = 0; i < 10; ++i) s.ring(0.0, 0.0, 0.15, 0.31 + 0.2 * i, 120);
  const auto reference = extract(s, StemParams());
  // The same stem with many height-less points of the tree interleaved.
  Stem t;
  // NaN compares false with everything and breaks the ordering that a sort or binary search by
  // height depends on. Interleaving these points, instead of appending them, exposes such a fault
  // anywhere in the list.
  const double nan = std::nan("");
  for (std::size_t i = 0; i < s.pts.size(); ++i) {
    t.pts.push_back(s.pts[i]);
    t.labels.push_back(s.labels[i]);
    t.pts.emplace_back(0.5 * std::sin(double(i)), 0.5 * std::cos(double(i)), nan);
    t.labels.push_back(5);
  }
  const auto sections = extract(t, StemParams());
  ASSERT_EQ(sections.size(), reference.size());
  for (std::size_t k = 0; k < sections.size(); ++k) {
    EXPECT_EQ(sections[k].status, reference[k].status) << k;
    // Exact equality: not one of the added points may enter a fit.
    EXPECT_EQ(sections[k].radius, reference[k].radius) << k;
  }
}

TEST(SectionExtractor, ClusteringRescuesAStemWithAStrayBranch) {
  StemParams p;
  Stem s;
  s.ring(0, 0, 0.12, 0.31, 150);
  // A dense twig from the stem out to 0.8 m: the first fit fails, the largest cluster is the stem.
  for (int i = 0; i < 120; ++i) {
    // The twig runs from x = 0.35 to 0.826 in 4 mm steps, while the stem wall ends at 0.12. The
    // gap of 0.23 separates the clusters, and the ring wins with 150 points against 120.
    s.pts.emplace_back(0.35 + 0.004 * i, 0.0, 0.32);
    s.labels.push_back(5);
  }
  const auto sec = extract(s, p);
  EXPECT_EQ(sec[0].status, 0);
  EXPECT_NEAR(sec[0].radius, 0.12, 1e-3);
}

TEST(SectionExtractor, OutlierVote) {
  StemParams p;
  Stem s;
  // Ten equal rings, one in each of sections 0 to 9; only the fifth is shifted, by 0.5 sideways.
  // Its own circle is perfect, so only comparison with the other sections can reject it.
  for (int i = 0; i < 10; ++i) s.ring(i == 4 ? 0.5 : 0.0, 0.0, 0.15, 0.31 + 0.2 * i, 120);
  const auto sec = extract(s, p);
  for (int i = 0; i < 10; ++i) {
    if (i == 4) {
      EXPECT_EQ(sec[std::size_t(i)].status, 1);
      EXPECT_GT(sec[std::size_t(i)].outlier_probability, 0.3);
    } else {
      EXPECT_EQ(sec[std::size_t(i)].status, 0) << i;
    }
  }
  // Two valid sections: nobody can be an outlier.
  Stem two;
  // The two circles lie 0.9 apart, yet with only two there is no majority to say which one is
  // wrong, so the probability stays 0.
  two.ring(0.0, 0.0, 0.15, 0.31, 120);
  two.ring(0.9, 0.0, 0.15, 0.51, 120);
  const auto sec2 = extract(two, p);
  EXPECT_EQ(sec2[0].status, 0);
  EXPECT_EQ(sec2[1].status, 0);
  EXPECT_EQ(sec2[0].outlier_probability, 0.0);
}

TEST(SectionStatistics, QuartilesAndOutliers) {
  // The pair holds the lower and the upper quartile, and an empty input gives zeros. Unsorted
  // input is accepted.
  EXPECT_EQ(quartiles({}), std::make_pair(0.0, 0.0));
  EXPECT_EQ(quartiles({3.0}), std::make_pair(3.0, 3.0));
  EXPECT_EQ(quartiles({4.0, 1.0, 3.0, 2.0, 5.0}), std::make_pair(2.0, 4.0));
  const auto q = quartiles({1.0, 2.0, 3.0, 4.0});
  // Quartiles interpolate between neighbours: with four values the lower one sits at position 0.25
  // * 3 = 0.75, giving 1.75, and the upper one at 2.25, giving 3.25.
  EXPECT_DOUBLE_EQ(q.first, 1.75);
  EXPECT_DOUBLE_EQ(q.second, 3.25);
  // The quartiles are 2 and 4, so the range is 2 and the limits are 2 - 3 = -1 and 4 + 3 = 7; only
  // 100 lies outside.
  EXPECT_EQ(iqrOutliers({1, 2, 3, 4, 100}, 1.5), (std::vector<bool>{false, false, false, false, true}));

  const std::vector<std::int32_t> labels = clusterSectionPoints(
      (PointMatrix2(4, 2) << 0.0, 0.0, 5.0, 0.0, 0.02, 0.0, 5.01, 0.0).finished(), 0.02);
  EXPECT_EQ(labels, (std::vector<std::int32_t>{0, 1, 0, 1}));  // 0.02 apart is linked
  PointMatrix2 pts(3, 2);
  pts << 0, 0, 1, 1, 2, 2;
  EXPECT_EQ(largestCluster(pts, {1, 0, 1}).rows(), 2);
  // The last argument is compared with the squared distance: (1,1) has 1 + 1 = 2, which is not
  // below 2.0, so only the origin counts.
  EXPECT_EQ(countInnerPoints(pts, Eigen::Vector2d(0, 0), 2.0), 1u);  // (1,1) is exactly on the circle
}
