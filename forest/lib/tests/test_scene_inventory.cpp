// End-to-end check of the stem-finding stages on the synthetic scan with its true ground
// heights: every tree found, no false tree, breast-height diameters and positions close to the
// truth, and the same results whatever the thread count or the point order.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "scene_generator.hpp"
#include "stage_runner.hpp"

using namespace libkavel;
using namespace kavel_test;

namespace {

// GCC defines this macro under -fsanitize=address, and that build gets the reduced scene because
// instrumented code runs several times slower.
bool slowBuild() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

SceneOptions sceneOptions() { return slowBuild() ? SceneOptions::small() : SceneOptions(); }

// Generated on first use and then shared by the tests of this process, so each of them must treat
// the scene as read-only. The returned reference stays valid until the program ends.
const Scene& scene() {
  static const Scene s = generateScene(sceneOptions());
  return s;
}

// Caches one full pipeline run per thread count, so the tests that ask for 16 threads pay for it
// once. The map is node-based: inserting the run for 16 threads leaves a reference to the run for
// 1 thread valid, which the thread-count test relies on when it holds both.
const StageResults& resultsWith(int threads) {
  static std::map<int, StageResults> cache;
  auto it = cache.find(threads);
  if (it == cache.end()) {
    tbb::task_arena arena(threads);
    it = cache.emplace(threads, runStages(scene().points, scene().z0, Params(), arena)).first;
  }
  return it->second;
}

// Index of the true tree whose stem passes nearest to (x, y) at breast height.
int nearestTruth(const Scene& s, const Eigen::Vector3d& p, double* distance) {
  // With no true trees the loop never runs and the caller gets -1 with distance 1e300. The strict
  // comparison below keeps the lowest index when two stems are equally near.
  int best = -1;
  double best_d = 1e300;
  for (std::size_t t = 0; t < s.trees.size(); ++t) {
    const double d = (s.trees[t].positionAtBreastHeight().head<2>() - p.head<2>()).norm();
    if (d < best_d) {
      best_d = d;
      best = int(t);
    }
  }
  *distance = best_d;
  return best;
}

}  // namespace

TEST(SceneInventory, FindsEveryTreeWithAccurateDiameterAndPosition) {
  const Scene& s = scene();
  const StageResults& r = resultsWith(16);
  // Fatal, because the one-to-one check at the end needs equal counts: only then does a tree
  // matched twice imply another that was missed.
  ASSERT_EQ(r.trees.trees.size(), s.trees.size());

  std::vector<int> matched(s.trees.size(), 0);
  for (const TreeDescriptor& tree : r.trees.trees) {
    double d = 0;
    // A tree without a breast-height diameter has no usable location, so its centroid stands in
    // for the matching.
    const Eigen::Vector3d where = tree.dbh > 0 ? tree.location : tree.centroid;
    const int t = nearestTruth(s, where, &d);
    ASSERT_GE(t, 0);
    ++matched[std::size_t(t)];
    const SceneTreeTruth& truth = s.trees[std::size_t(t)];
    SCOPED_TRACE("tree " + std::to_string(t) + " id " + std::to_string(tree.id));
    EXPECT_LT(d, 0.5) << "no true stem near a found tree";
    EXPECT_NEAR(tree.ground_z, truth.ground_z, 0.05);
    EXPECT_NEAR(tree.height, truth.height, 0.3);
    // Upright stems must have a diameter within 1 cm and a position within 2 cm. For leaning ones
    // only the tilt and a looser 10 cm position are checked, since a diameter is not guaranteed
    // there.
    if (truth.upright()) {
      EXPECT_GT(tree.dbh, 0.0);
      EXPECT_NEAR(tree.dbh, truth.dbh, 0.01);
      EXPECT_LT((tree.location.head<2>() - truth.positionAtBreastHeight().head<2>()).norm(), 0.02);
      EXPECT_NEAR(tree.location.z(), truth.ground_z + 1.3, 0.05);
      EXPECT_LT(tree.tilt, 2.0);
      EXPECT_TRUE(tree.tilt_within_limit);
    } else {
      EXPECT_NEAR(tree.tilt, truth.lean_deg, 2.0);
      EXPECT_LT((where.head<2>() - truth.positionAtBreastHeight().head<2>()).norm(), 0.1);
    }
    // The list has a fixed length set by the section parameters and not by the tree's height, so
    // short trees carry it too.
    EXPECT_EQ(tree.sections.size(), 123u);
  }
  // Exactly one match each: 0 means a missed stem, 2 means one stem found as two trees.
  for (std::size_t t = 0; t < s.trees.size(); ++t) EXPECT_EQ(matched[t], 1) << "true tree " << t;
}

TEST(SceneInventory, ShrubsBranchesAndGroundNeverBecomeStems) {
  const Scene& s = scene();
  const StageResults& r = resultsWith(16);
  // Points kept by the stripe pass and by the stem pass, per kind of object.
  std::map<int, std::size_t> stripe_kept, stem_kept, total;
  for (std::size_t i = 0; i < s.truth.size(); ++i) {
    // Non-negative truth values are folded into key 0, so all stems count as one kind, while the
    // negative codes for ground, shrub and branch keep their own keys.
    const int kind = s.truth[i] >= 0 ? 0 : s.truth[i];
    ++total[kind];
    if (r.stripe.labels[i] != -1) ++stripe_kept[kind];
    if (r.stem_labels[i] != -1) ++stem_kept[kind];
  }
  EXPECT_EQ(stripe_kept[kGround], 0u);
  EXPECT_EQ(stripe_kept[kShrub], 0u);
  EXPECT_EQ(stem_kept[kGround], 0u);
  EXPECT_EQ(stem_kept[kShrub], 0u);
  EXPECT_GT(stripe_kept[0], 0u);
  // Only branch walls next to a stem survive, never whole branches.
  EXPECT_LT(stem_kept[kBranch], total[kBranch] / 5);
  // Trees are listed in ascending id.
  for (std::size_t t = 1; t < r.trees.trees.size(); ++t)
    EXPECT_LT(r.trees.trees[t - 1].id, r.trees.trees[t].id);
}

namespace {
// Compares floating-point results exactly, without tolerance, so a sum whose order depends on
// scheduling or on point order shows up as a failure. An ASSERT here leaves only this helper; the
// calling test carries on with its next statement.
void expectSameTrees(const TreeData& a, const TreeData& b) {
  ASSERT_EQ(a.trees.size(), b.trees.size());
  for (std::size_t t = 0; t < a.trees.size(); ++t) {
    const TreeDescriptor& x = a.trees[t];
    const TreeDescriptor& y = b.trees[t];
    EXPECT_EQ(x.id, y.id);
    EXPECT_EQ(x.axis_direction, y.axis_direction);
    EXPECT_EQ(x.axis_bottom, y.axis_bottom);
    EXPECT_EQ(x.axis_top, y.axis_top);
    EXPECT_EQ(x.centroid, y.centroid);
    EXPECT_EQ(x.ground_z, y.ground_z);
    EXPECT_EQ(x.highest_point, y.highest_point);
    EXPECT_EQ(x.dbh, y.dbh);
    EXPECT_EQ(x.location, y.location);
    // Fatal, because the loop below indexes both section lists with the same k.
    ASSERT_EQ(x.sections.size(), y.sections.size());
    for (std::size_t k = 0; k < x.sections.size(); ++k) {
      EXPECT_EQ(x.sections[k].status, y.sections[k].status) << "section " << k;
      EXPECT_EQ(x.sections[k].x, y.sections[k].x);
      EXPECT_EQ(x.sections[k].y, y.sections[k].y);
      EXPECT_EQ(x.sections[k].radius, y.sections[k].radius);
      EXPECT_EQ(x.sections[k].outlier_probability, y.sections[k].outlier_probability);
    }
  }
}
}  // namespace

// One thread gives the reference run; label values are compared as they are, so the numbering of
// clusters must not depend on scheduling either.
TEST(SceneInventory, SameResultWithOneAndSixteenThreads) {
  const StageResults& one = resultsWith(1);
  const StageResults& many = resultsWith(16);
  EXPECT_EQ(one.stripe.labels, many.stripe.labels);
  EXPECT_EQ(one.stem_labels, many.stem_labels);
  EXPECT_EQ(one.trees.tree_id, many.trees.tree_id);
  EXPECT_EQ(one.trees.distance_to_axis, many.trees.distance_to_axis);
  expectSameTrees(one.trees, many.trees);
}

TEST(SceneInventory, SameResultAfterShufflingThePoints) {
  const Scene shuffled = shuffledScene(scene(), 99);
  // Eight threads against a reference made with sixteen, so the point order and the thread count
  // change together.
  tbb::task_arena arena(8);
  const StageResults r = runStages(shuffled.points, shuffled.z0, Params(), arena);
  const StageResults& ref = resultsWith(16);
  expectSameTrees(ref.trees, r.trees);
  // Every point keeps its stripe label, tree, distance and stem label.
  std::size_t differing = 0;
  for (std::size_t i = 0; i < shuffled.source_index.size(); ++i) {
    // source_index leads from a shuffled position back to the original one; per-point results must
    // be compared through it, whereas the tree list is compared directly.
    const std::size_t j = shuffled.source_index[i];
    // The chain of comparisons yields one bool, added as 0 or 1. A point that differs in several
    // results counts once, and a failure prints one total instead of a message for each point.
    differing += r.stripe.labels[i] != ref.stripe.labels[j] || r.trees.tree_id[i] != ref.trees.tree_id[j] ||
                 r.trees.distance_to_axis[i] != ref.trees.distance_to_axis[j] ||
                 r.stem_labels[i] != ref.stem_labels[j];
  }
  EXPECT_EQ(differing, 0u);
}
