#pragma once
// Seeded synthetic scans of an asymmetric built scene (L-shaped hall with walls, door gaps,
// pillars, boxes and a floor), sampled the way a terrestrial scanner sees it: the density per
// area falls with the square of the distance from the scanner, and every point carries
// millimetre noise. Used by the registration tests and benchmarks.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "vkr/types.hpp"

namespace vkr::testing {

// A cloud held in memory; next() walks it cyclically as the library expects. Each cloud's
// cursor and counters sit on cache lines of their own: two clouds side by side (a scan pair)
// are read by two threads at once, which would otherwise pass one line to and fro per point.
class alignas(64) VectorCloud : public IPointCloud {
public:
    VectorCloud() = default;
    explicit VectorCloud(std::vector<CloudPoint> pts) : points(std::move(pts)) {}
    bool next(CloudPoint& p) const override {
        p = points[cursor_];
        ++passCalls;
        if (++cursor_ == points.size()) {
            cursor_ = 0;
            ++passes;
            return true;
        }
        return false;
    }
    std::vector<CloudPoint> points;
    mutable std::size_t passes = 0;
    mutable std::size_t passCalls = 0;

private:
    mutable std::size_t cursor_ = 0;
};

// Planar quadrilateral patch origin + s * e1 + t * e2, s, t in [0, 1].
struct Patch {
    double ox, oy, oz;
    double e1x, e1y, e1z;
    double e2x, e2y, e2z;
    double area() const {
        const double cx = e1y * e2z - e1z * e2y, cy = e1z * e2x - e1x * e2z, cz = e1x * e2y - e1y * e2x;
        return std::sqrt(cx * cx + cy * cy + cz * cz);
    }
};

struct Cylinder {
    double x, y, radius, height;
    double area() const { return 2 * M_PI * radius * height; }
};

class BuiltScene {
public:
    static constexpr double kHeight = 3.5;

    BuiltScene() {
        auto wall = [&](double x0, double y0, double x1, double y1, double h = kHeight) {
            patches_.push_back({x0, y0, 0, x1 - x0, y1 - y0, 0, 0, 0, h});
        };
        // L-shaped outer wall with two door gaps.
        wall(-15, -12, 2, -12);
        wall(4, -12, 20, -12);
        wall(20, -12, 20, 5);
        wall(20, 5, 6, 5);
        wall(6, 5, 6, 14);
        wall(6, 14, -15, 14);
        wall(-15, 14, -15, 0);
        wall(-15, -2, -15, -12);
        // Inner walls of unequal length.
        wall(-5, -12, -5, 2);
        wall(6, -3, 14, -3);
        wall(-15, 6, -8, 6, 2.2);
        // Floor in two parts following the L.
        patches_.push_back({-15, -12, 0, 35, 0, 0, 0, 17, 0});
        patches_.push_back({-15, 5, 0, 21, 0, 0, 0, 9, 0});
        // Boxes: four sides and a lid each, some turned.
        box(10, 0, 2.0, 1.2, 1.0, 0.0);
        box(-10, -8, 1.0, 3.0, 1.6, 0.4);
        box(0, 9, 2.5, 0.8, 0.9, -0.7);
        box(15, -8, 0.8, 0.8, 2.0, 0.2);
        box(-3, -9, 1.5, 1.5, 0.6, 0.0);
        // Pillars at irregular positions.
        cylinders_ = {{-10, 2, 0.3, kHeight}, {0, -5, 0.25, kHeight}, {12, -9, 0.4, kHeight},
                      {-2, 10, 0.3, kHeight}, {16, 2, 0.2, kHeight}};
        for (const Patch& p : patches_) weights_.push_back(p.area());
        for (const Cylinder& c : cylinders_) weights_.push_back(c.area());
    }

    // n points seen from a scanner at (sx, sy, sz) in scene coordinates.
    std::vector<CloudPoint> scan(std::size_t n, double sx, double sy, double sz,
                                 std::uint32_t seed, double noise = 0.002,
                                 double nearDistance = 6.0) const {
        std::mt19937_64 rng(seed);
        std::discrete_distribution<std::size_t> pick(weights_.begin(), weights_.end());
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::normal_distribution<double> gauss(0.0, noise);
        std::vector<CloudPoint> out;
        out.reserve(n);
        while (out.size() < n) {
            const std::size_t k = pick(rng);
            CloudPoint p;
            if (k < patches_.size()) {
                const Patch& q = patches_[k];
                const double s = unit(rng), t = unit(rng);
                p = {q.ox + s * q.e1x + t * q.e2x, q.oy + s * q.e1y + t * q.e2y,
                     q.oz + s * q.e1z + t * q.e2z};
            } else {
                const Cylinder& c = cylinders_[k - patches_.size()];
                const double a = 2 * M_PI * unit(rng);
                p = {c.x + c.radius * std::cos(a), c.y + c.radius * std::sin(a), c.height * unit(rng)};
            }
            const double dx = p.x - sx, dy = p.y - sy, dz = p.z - sz;
            const double d2 = dx * dx + dy * dy + dz * dz;
            if (d2 > nearDistance * nearDistance && unit(rng) * d2 > nearDistance * nearDistance)
                continue;
            p.x += gauss(rng);
            p.y += gauss(rng);
            p.z += gauss(rng);
            out.push_back(p);
        }
        return out;
    }

private:
    void box(double cx, double cy, double w, double d, double h, double yaw) {
        const double c = std::cos(yaw), s = std::sin(yaw);
        auto corner = [&](double u, double v, double& x, double& y) {
            x = cx + c * u - s * v;
            y = cy + s * u + c * v;
        };
        const double us[4] = {-w / 2, w / 2, w / 2, -w / 2}, vs[4] = {-d / 2, -d / 2, d / 2, d / 2};
        for (int i = 0; i < 4; ++i) {
            double x0, y0, x1, y1;
            corner(us[i], vs[i], x0, y0);
            corner(us[(i + 1) % 4], vs[(i + 1) % 4], x1, y1);
            patches_.push_back({x0, y0, 0, x1 - x0, y1 - y0, 0, 0, 0, h});
        }
        double x0, y0;
        corner(-w / 2, -d / 2, x0, y0);
        patches_.push_back({x0, y0, h, c * w, s * w, 0, -s * d, c * d, 0});
    }

    std::vector<Patch> patches_;
    std::vector<Cylinder> cylinders_;
    std::vector<double> weights_;
};

struct ScanPair {
    VectorCloud first;
    VectorCloud second;
};

// Two independent scans of the scene: the first from the scene origin, the second from the
// position t (scanner height offset tz) and expressed in its own frame, so that
// p1 = R(angle) * p2 + t.
inline ScanPair makeScanPair(std::size_t n, double angle, double tx, double ty, double tz,
                             std::uint32_t seed) {
    static const BuiltScene scene;
    ScanPair pair;
    pair.first.points = scene.scan(n, 0.0, 0.0, 1.5, seed);
    std::vector<CloudPoint> second = scene.scan(n, tx, ty, 1.5 + tz, seed * 7919u + 17u);
    const double c = std::cos(angle), s = std::sin(angle);
    for (CloudPoint& p : second) {
        const double x = p.x - tx, y = p.y - ty;
        p = {c * x + s * y, -s * x + c * y, p.z - tz};
    }
    pair.second.points = std::move(second);
    return pair;
}

}  // namespace vkr::testing
