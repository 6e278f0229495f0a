/*
 * Builds a synthetic forest scan and its truth from one seeded stream of random numbers. Ground,
 * trees, shrubs and noise are drawn in that order into a growing list of labelled points, which is
 * copied into the scene's matrix at the end, where the true heights are computed. Since everything
 * shares the stream, adding, removing or reordering a draw changes all points after it for the
 * same seed. Shuffling permutes the finished points and keeps track of the row each came from.
 */
#include "scene_generator.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>

namespace kavel_test {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Portable random numbers: the standard distributions differ between library versions, the
// engine does not.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : engine_(seed) {}
  // Keeps the top 53 bits, as many as a double's mantissa holds, and scales them by 2^-53. The
  // result lies in [0, 1) and never reaches 1.
  double uniform() { return double(engine_() >> 11) * 0x1.0p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  // Box-Muller transform. Each call uses exactly two draws and drops the second normal value it
  // could give, so no state is kept between calls. The floor on u1 avoids log(0).
  double normal(double sigma) {
    double u1 = uniform();
    const double u2 = uniform();
    if (u1 < 1e-300) u1 = 1e-300;
    return sigma * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
  }
  // n must not be zero. The modulo bias is negligible for counts far below 2^64.
  std::uint64_t index(std::uint64_t n) { return engine_() % n; }

 private:
  std::mt19937_64 engine_;
};

// The two vectors grow only together, so truth[i] always belongs to pts[i].
struct Builder {
  std::vector<Eigen::Vector3d> pts;
  std::vector<int> truth;
  void add(const Eigen::Vector3d& p, int label) {
    pts.push_back(p);
    truth.push_back(label);
  }
};

// Expects a unit vector d. Within about 26 degrees of the vertical the helper switches from z to
// x, because the cross product of nearly parallel vectors is too short to normalise well. For d =
// (0, 0, 1) it gives u = (0, 1, 0) and v = (-1, 0, 0).
void perpendicularBasis(const Eigen::Vector3d& d, Eigen::Vector3d& u, Eigen::Vector3d& v) {
  Eigen::Vector3d helper = std::abs(d.z()) < 0.9 ? Eigen::Vector3d::UnitZ() : Eigen::Vector3d::UnitX();
  u = d.cross(helper).normalized();
  v = d.cross(u).normalized();
}

// Surface of a cylinder piece along `dir` from `start`, radius varying along it, seen over the
// angles [a0, a0 + arc).
template <class RadiusFn>
void sampleTube(Builder& b, Rng& rng, const Eigen::Vector3d& start, const Eigen::Vector3d& dir,
                double length, RadiusFn radius_at, double spacing_fn_switch, double spacing_low,
                double spacing_high, double a0, double arc, double noise, int label) {
  Eigen::Vector3d u, v;
  perpendicularBasis(dir, u, v);
  double s = 0.0;
  while (s < length) {
    // The switch compares height above the start, not length along the axis. Branches pass 1e9 to
    // keep one spacing throughout.
    const double spacing = (s * dir.z() < spacing_fn_switch) ? spacing_low : spacing_high;
    const double r = radius_at(s);
    const double dtheta = spacing / r;
    // Points per ring at the wanted spacing: radius 0.1 and spacing 0.01 give steps of 0.1 rad, so
    // an arc of 300 degrees (5.236 rad) gets 52 points. radius_at must stay above zero; the
    // callers clamp it.
    const int count = std::max(3, int(std::floor(arc / dtheta)));
    for (int k = 0; k < count; ++k) {
      // Each point stays in the middle 80 % of its own slot, so neighbours cannot coincide and the
      // arc is not exceeded.
      const double theta = a0 + (k + rng.uniform(0.1, 0.9)) * (arc / count);
      const double ss = s + rng.uniform(-0.4, 0.4) * spacing;
      const double rr = r + rng.normal(noise);
      b.add(start + ss * dir + rr * (std::cos(theta) * u + std::sin(theta) * v), label);
    }
    s += spacing;
  }
}

}  // namespace

// Divides by the vertical part of the axis so that the point rises by the full height: at 14
// degrees of lean, 1.3 m up is about 1.34 m along the stem. direction.z() must be positive.
Eigen::Vector3d SceneTreeTruth::positionAtBreastHeight(double breast_height) const {
  return base + (breast_height / direction.z()) * direction;
}

SceneOptions SceneOptions::small() {
  SceneOptions o;
  o.plot_half_size = 6.0;
  o.num_upright = 3;
  o.num_leaning = 1;
  o.num_shrubs = 2;
  o.num_noise_points = 100;
  o.min_height = 8.0;
  o.max_height = 10.0;
  return o;
}

// Noise-free surface used both to place objects and to compute z0, so a change here keeps the two
// consistent.
double Scene::groundHeight(double x, double y) {
  return 0.06 * x + 0.03 * y + 0.1 * std::sin(0.5 * x) * std::cos(0.4 * y);
}

Scene generateScene(const SceneOptions& o) {
  Rng rng(o.seed);
  Builder b;
  Scene scene;
  scene.options = o;
  const double h = o.plot_half_size;

  // Ground.
  for (double gx = -h; gx < h; gx += o.ground_spacing) {
    for (double gy = -h; gy < h; gy += o.ground_spacing) {
      const double x = gx + rng.uniform(0.0, o.ground_spacing);
      const double y = gy + rng.uniform(0.0, o.ground_spacing);
      b.add({x, y, Scene::groundHeight(x, y) + rng.normal(o.ground_noise)}, kGround);
    }
  }

  // Tree positions: one jittered 4 m cell each.
  std::vector<Eigen::Vector2d> cells;
  // Centres lie 2 m inside the edge: a half size of 10 gives 5 x 5 = 25 cells, one of 6 gives 9.
  // The 1e-9 keeps the last centre in spite of rounding.
  for (double cx = -h + 2.0; cx <= h - 2.0 + 1e-9; cx += 4.0)
    for (double cy = -h + 2.0; cy <= h - 2.0 + 1e-9; cy += 4.0) cells.emplace_back(cx, cy);
  const int num_trees = o.num_upright + o.num_leaning;
  if (num_trees > int(cells.size())) throw std::invalid_argument("scene: too many trees for the plot");
  // Partial Fisher-Yates shuffle: only the first num_trees entries are drawn, each from those not
  // yet used, so no two trees share a cell.
  for (int i = 0; i < num_trees; ++i) std::swap(cells[i], cells[i + rng.index(cells.size() - i)]);

  for (int t = 0; t < num_trees; ++t) {
    SceneTreeTruth tree;
    // With at most 0.4 m of jitter either way, stems in neighbouring cells stay at least 3.2 m
    // apart at the base.
    const double x = cells[t].x() + rng.uniform(-0.4, 0.4);
    const double y = cells[t].y() + rng.uniform(-0.4, 0.4);
    tree.ground_z = Scene::groundHeight(x, y);
    tree.base = {x, y, tree.ground_z};
    const bool leaning = t >= o.num_upright;
    tree.lean_deg = leaning ? rng.uniform(o.lean_min_deg, o.lean_max_deg) : 0.0;
    const double azimuth = rng.uniform(0.0, 2.0 * kPi);
    const double lean = tree.lean_deg * kPi / 180.0;
    tree.direction = leaning ? Eigen::Vector3d(std::sin(lean) * std::cos(azimuth),
                                               std::sin(lean) * std::sin(azimuth), std::cos(lean))
                             : Eigen::Vector3d::UnitZ();
    tree.dbh = rng.uniform(0.15, 0.45);
    tree.height = rng.uniform(o.min_height, o.max_height);
    // Pushed in loop order, so the label t on the stem points is also the index into scene.trees.
    scene.trees.push_back(tree);

    const double r_bh = tree.dbh / 2.0;
    const double cos_lean = tree.direction.z();
    // Tapers by 5 mm of radius per metre of height and equals half the dbh at 1.3 m: a dbh of 0.30
    // gives 0.15 there and 0.10 at 11.3 m. The floor keeps thin tops above zero.
    auto radius_at = [&](double s) { return std::max(0.015, r_bh - 0.005 * (s * cos_lean - 1.3)); };
    const double length = tree.height / cos_lean;
    const double arc = o.visible_arc_deg * kPi / 180.0;
    sampleTube(b, rng, tree.base, tree.direction, length, radius_at, 6.0, o.stem_spacing,
               o.upper_stem_spacing, rng.uniform(0.0, 2.0 * kPi), arc, o.bark_noise, t);

    if (o.branches) {
      const int num_branches = 7;
      for (int k = 0; k < num_branches; ++k) {
        // The first two grow inside the stem-search stripe.
        const double hb = k < 2 ? rng.uniform(2.0, 3.2) : rng.uniform(3.5, 0.6 * tree.height);
        const double s0 = hb / cos_lean;
        const double az = rng.uniform(0.0, 2.0 * kPi);
        const double el = rng.uniform(0.0, 40.0) * kPi / 180.0;
        const Eigen::Vector3d dir(std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el));
        // Starts at 0.8 of the stem radius from the axis, inside the stem, so no gap opens between
        // bark and branch.
        const Eigen::Vector3d start = tree.base + s0 * tree.direction + radius_at(s0) * 0.8 * dir;
        const double blen = rng.uniform(0.8, 2.0);
        const double br = rng.uniform(0.02, 0.03);
        sampleTube(b, rng, start, dir, blen, [&](double s) { return std::max(0.008, br * (1.0 - 0.5 * s / blen)); },
                   1e9, o.stem_spacing, o.stem_spacing, 0.0, 2.0 * kPi, 0.001, kBranch);
      }
    }
    if (o.crowns) {
      // The crown spans 55 % to 95 % of the tree's height: 8.8 m to 15.2 m for a tree of 16 m.
      const Eigen::Vector3d centre = tree.base + (0.75 * tree.height / cos_lean) * tree.direction;
      const double rx = rng.uniform(1.5, 2.2), rz = 0.2 * tree.height;
      for (int k = 0; k < 4000; ++k) {
        Eigen::Vector3d q;
        do {
          // Points outside the unit ball are redrawn, which makes the density uniform. Braces
          // evaluate the draws from left to right, which call parentheses would not guarantee, so
          // the coordinates do not depend on the compiler.
          q = {rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(-1, 1)};
        } while (q.squaredNorm() > 1.0);
        b.add(centre + Eigen::Vector3d(q.x() * rx, q.y() * rx, q.z() * rz), kCrown);
      }
    }
  }

  // Shrubs, kept at least 1.2 m from the stems.
  for (int k = 0; k < o.num_shrubs; ++k) {
    Eigen::Vector2d c;
    for (int attempt = 0; attempt < 100; ++attempt) {
      c = {rng.uniform(-h + 1.0, h - 1.0), rng.uniform(-h + 1.0, h - 1.0)};
      bool free = true;
      for (const auto& t : scene.trees) free = free && (c - t.base.head<2>()).norm() > 1.2;
      if (free) break;
    }
    const double rx = rng.uniform(0.5, 0.9);
    const double g = Scene::groundHeight(c.x(), c.y());
    for (int n = 0; n < 2500; ++n) {
      Eigen::Vector3d q;
      do {
        q = {rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(-1, 1)};
      } while (q.squaredNorm() > 1.0);
      const double x = c.x() + q.x() * rx, y = c.y() + q.y() * rx;
      // Places the shrub 0.1 m to 1.6 m above the ground at its centre.
      b.add({x, y, g + 0.85 + 0.75 * q.z()}, kShrub);
    }
  }

  // Scattered noise.
  for (int k = 0; k < o.num_noise_points; ++k) {
    const double x = rng.uniform(-h, h), y = rng.uniform(-h, h);
    b.add({x, y, Scene::groundHeight(x, y) + rng.uniform(0.2, 20.0)}, kNoise);
  }

  scene.points.resize(Eigen::Index(b.pts.size()), 3);
  scene.z0.resize(b.pts.size());
  for (std::size_t i = 0; i < b.pts.size(); ++i) {
    scene.points.row(Eigen::Index(i)) = b.pts[i].transpose();
    // Measured from the noise-free surface, so a ground point keeps its own noise as its height.
    scene.z0[i] = b.pts[i].z() - Scene::groundHeight(b.pts[i].x(), b.pts[i].y());
  }
  scene.truth = std::move(b.truth);
  // Sized from scene.truth because b.truth has just been moved from.
  scene.source_index.resize(scene.truth.size());
  std::iota(scene.source_index.begin(), scene.source_index.end(), std::size_t(0));
  return scene;
}

Scene shuffledScene(const Scene& scene, std::uint64_t seed) {
  Rng rng(seed);
  const std::size_t n = scene.z0.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t(0));
  // Full Fisher-Yates shuffle written out here, since the result of std::shuffle may differ
  // between libraries. It stops at i = 2, as a single element has nothing to swap with.
  for (std::size_t i = n; i > 1; --i) std::swap(order[i - 1], order[rng.index(i)]);
  Scene out;
  out.options = scene.options;
  out.trees = scene.trees;
  out.points.resize(scene.points.rows(), 3);
  out.z0.resize(n);
  out.truth.resize(n);
  out.source_index.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Copies the source's own index rather than order[i], so shuffling an already shuffled scene
    // still points to rows of the generated one.
    out.source_index[i] = scene.source_index[order[i]];
    out.points.row(Eigen::Index(i)) = scene.points.row(Eigen::Index(order[i]));
    out.z0[i] = scene.z0[order[i]];
    out.truth[i] = scene.truth[order[i]];
  }
  return out;
}

}  // namespace kavel_test
