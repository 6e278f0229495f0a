// Breast-height diameter and tree position: the choice between the breast-height section, its
// neighbours and the axis.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "kavel/localization_extractor.hpp"
#include "log_capture.hpp"

using namespace libkavel;

namespace {

// Heights exact in binary: minimum 0.5, interval 0.25, breast height 1.5 -> b = 4.
StemParams params() {
  StemParams p;
  p.stem_minimum_height = 0.5;
  p.stem_section_interval = 0.25;
  p.stem_maximum_height = 3.0;
  p.breast_height = 1.5;
  return p;
}

// Entry n of the list gets height 0.5 + 0.25 n and x = 100 + n, so chosen() can read the index
// back. The centroid sits 2 m above the ground at z = 10, on a vertical axis.
TreeDescriptor tree(std::initializer_list<std::pair<int, double>> sections) {
  TreeDescriptor t;
  t.id = 1;
  t.ground_z = 10.0;
  t.centroid = {1.0, 2.0, 12.0};
  t.axis_direction = {0.0, 0.0, 1.0};
  t.tilt = 0.0;
  int i = 0;
  for (const auto& [status, radius] : sections) {
    SectionDescriptor s;
    s.status = std::int8_t(status);
    s.radius = radius;
    s.x = 100.0 + i;  // tells which section was taken
    s.y = 0.0;
    s.height = 0.5 + 0.25 * i;
    t.sections.push_back(s);
    ++i;
  }
  return t;
}

// Index of the section the result came from, -1 for the axis.
int chosen(const TreeDescriptor& t, StemParams p = params()) {
  tbb::task_arena arena(2);
  LocalizationExtractor ex(p, arena);
  TreeData d;
  d.trees.push_back(t);
  ex.extract(d);
  const TreeDescriptor& r = d.trees[0];
  // A zero diameter is how the axis fallback shows itself, so a section meant to be chosen needs a
  // radius above zero.
  if (r.dbh == 0.0) return -1;
  EXPECT_EQ(r.location.z(), t.ground_z + p.breast_height);
  // Undoes x = 100 + i from tree(): x = 104 gives section 4. The exact check below then allows no
  // averaging over neighbours.
  const int idx = int(std::lround(r.location.x() - 100.0));
  EXPECT_EQ(r.dbh, 2.0 * t.sections[std::size_t(idx)].radius);
  return idx;
}

}  // namespace

TEST(LocalizationExtractor, BreastHeightSectionAndTies) {
  tbb::task_arena arena(1);
  StemParams p = params();
  LocalizationExtractor ex(p, arena);
  TreeData d;
  d.trees.push_back(tree({{0, 0.1}, {0, 0.1}, {0, 0.1}, {0, 0.1}, {0, 0.1}, {0, 0.1}, {0, 0.1}, {0, 0.1}}));
  ex.extract(d);
  EXPECT_EQ(ex.breastHeightSection(), 4u);
  // The heights 1.5 and 1.75 are both exactly 0.125 away, so no rounding settles the tie.
  p.breast_height = 1.625;  // halfway between sections 4 and 5: the lower wins
  LocalizationExtractor tie(p, arena);
  tie.extract(d);
  EXPECT_EQ(tie.breastHeightSection(), 4u);
}

TEST(LocalizationExtractor, Rules) {
  const double r = 0.1;
  struct Case {
    const char* name;
    TreeDescriptor t;
    int expected;
  };
  // Pairs are status and radius. A neighbour of 26.975 differs from 25.0 by 1.975 / 25 = 7.9% and
  // confirms it; 27.0 differs by 2 / 25 = 8% and does not. The search reaches two sections to
  // either side of b = 4, so the valid sections 0, 1 and 7 in the sixth case do not count.
  const Case cases[] = {
      {"b valid, neighbours failed", tree({{-1, 0}, {-1, 0}, {2, r}, {3, r}, {0, r}, {-1, 0}, {5, r}, {-1, 0}}), 4},
      {"b outlier, neighbour 7.9% off confirms it",
       tree({{-1, 0}, {-1, 0}, {-1, 0}, {1, 26.975}, {1, 25.0}, {-1, 0}, {-1, 0}, {-1, 0}}), 4},
      {"b outlier, neighbour 8% off: no confirmation, nearest valid taken instead",
       tree({{-1, 0}, {-1, 0}, {0, 50.0}, {1, 27.0}, {1, 25.0}, {-1, 0}, {-1, 0}, {-1, 0}}), 2},
      {"b too few points: pair b-2/b+2 equally far, b+2 wins",
       tree({{-1, 0}, {-1, 0}, {0, r}, {-1, 0}, {-1, 0}, {-1, 0}, {5, r}, {-1, 0}}), 6},
      {"consistent pair around b, equally near: the higher member",
       tree({{-1, 0}, {-1, 0}, {0, 0.3}, {5, r}, {-1, 0}, {4, 0.104}, {0, 0.5}, {-1, 0}}), 5},
      {"no fitted neighbour: axis", tree({{0, r}, {0, r}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {0, r}}), -1},
      {"no sections: axis", tree({}), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chosen(c.t), c.expected);
  }
}

TEST(LocalizationExtractor, AxisPlacementAndOutOfRangeBreastHeight) {
  TreeDescriptor t = tree({{0, 0.1}, {0, 0.1}, {0, 0.1}, {0, 0.1}, {0, 0.1}, {0, 0.1}});
  StemParams p = params();
  // Section 0 lies exactly at this height and is valid, yet the axis is used: a breast height on
  // the lower bound counts as out of range.
  p.breast_height = p.stem_minimum_height;
  EXPECT_EQ(chosen(t, p), -1);
  p.breast_height = p.stem_maximum_height;
  EXPECT_EQ(chosen(t, p), -1);

  // A leaning axis: the point at breast height above the ground, along the axis.
  tbb::task_arena arena(1);
  TreeDescriptor lean = tree({});
  lean.tilt = 30.0;
  lean.axis_direction = {std::sin(M_PI / 6), 0.0, std::cos(M_PI / 6)};
  const TreeLocation loc = LocalizationExtractor(params(), arena).locateFromAxis(lean);
  EXPECT_EQ(loc.dbh, 0.0);
  // The axis passes through the centroid (1, 2, 12). Breast height is at z = 10 + 1.5 = 11.5, half
  // a metre lower, so x moves back by 0.5 * tan(30 degrees) = 0.289 to about 0.711.
  EXPECT_NEAR(loc.location.z(), 11.5, 1e-9);
  EXPECT_NEAR(loc.location.x(), 1.0 - 0.5 * std::tan(M_PI / 6), 1e-9);
}

TEST(LocalizationExtractor, NoTreesOnlyWarns) {
  kavel_test::LogCapture log;
  tbb::task_arena arena(1);
  TreeData d;
  LocalizationExtractor(params(), arena).extract(d);
  // Comparing the whole text also shows that the start and done lines of a normal run are absent.
  EXPECT_EQ(log.text(), "warning|[LocalizationExtractor] No sections to process\n");
}

TEST(LocalizationExtractor, LogLinesOfARun) {
  kavel_test::LogCapture log;
  tbb::task_arena arena(1);
  TreeData d;
  d.trees.push_back(tree({{0, 0.1}, {0, 0.1}}));
  LocalizationExtractor(params(), arena).extract(d);
  // MatchesRegex has to match the complete text, so an extra line fails the test; the elapsed time
  // is the one part left open.
  EXPECT_THAT(log.text(),
              ::testing::MatchesRegex("info\\|\\[LocalizationExtractor\\] Computing tree DBH and localization\\.\\.\\.\n"
                                      "info\\|\\[LocalizationExtractor\\] Computing tree DBH and localization done in "
                                      "[0-9]+ ms\n"));
}
