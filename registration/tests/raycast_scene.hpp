#pragma once
// Ray-cast terrestrial scans of an asymmetric courtyard: the scanner sweeps a fixed angular
// raster (azimuth columns, elevation rows) and keeps the nearest surface each ray hits, so the
// point density falls with the square of the range and whatever stands between the scanner
// and a surface hides it. Range noise of a few millimetres. Used by the registration tests
// and benchmarks as raw, unthinned scans.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "vkr/types.hpp"

namespace vkr::testing {

// Angular raster and range behaviour of a simulated scanner.
struct ScanParams {
    double azimuthStepDeg = 0.2;
    double elevationStepDeg = 0.2;
    double elevationMinDeg = -50.0;
    double elevationMaxDeg = 60.0;
    double maxRange = 120.0;
    double rangeNoise = 0.003;
};

class Courtyard {
public:
    Courtyard() {
        // Ground of the yard and the street beyond the gate.
        ground_ = {-40, 40, -30, 45};
        // Surrounding buildings of unequal depth and height (closed boxes: walls and roof).
        box(-30, 5, 4, 50, 12, 0.0);     // west wing
        box(24, -4, 6, 34, 9, 0.0);      // east wing, shorter
        box(-6, -22, 44, 6, 15, 0.0);    // south range
        box(-18, 28, 20, 5, 7, 0.0);     // north-west house
        box(16, 24, 10, 12, 18, 0.0);    // north-east tower
        // An annex turned against the yard, a shed and a low wall with a gap.
        box(-14, -10, 6, 4, 4, 0.35);
        box(10, 8, 3, 2, 2.5, -0.5);
        box(-2, 20, 9, 0.4, 1.2, 0.0);
        box(9, 20, 5, 0.4, 1.2, 0.0);
        // Parked cars and crates.
        box(4, -12, 4.5, 1.8, 1.5, 0.1);
        box(-20, 12, 1.8, 4.2, 1.6, 0.0);
        box(15, -14, 1.2, 1.2, 1.0, 0.7);
        // Trees and lamp posts.
        cylinder(-8, 6, 0.4, 8);
        cylinder(6, 2, 0.25, 6);
        cylinder(-22, -14, 0.5, 9);
        cylinder(18, 10, 0.12, 5);
        cylinder(0, 14, 0.12, 5);
    }


    // Scan from (sx, sy, sz) in yard coordinates, returned in yard coordinates, in scan order
    // (column by column).
    std::vector<CloudPoint> scan(double sx, double sy, double sz, std::uint32_t seed,
                                 const ScanParams& sp = ScanParams()) const {
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> noise(0.0, sp.rangeNoise);
        const double d2r = M_PI / 180;
        const int cols = static_cast<int>(std::lround(360.0 / sp.azimuthStepDeg));
        const int rows =
            static_cast<int>(std::lround((sp.elevationMaxDeg - sp.elevationMinDeg) / sp.elevationStepDeg)) + 1;
        std::vector<CloudPoint> out;
        out.reserve(std::size_t(cols) * rows / 2);
        for (int c = 0; c < cols; ++c) {
            const double az = c * sp.azimuthStepDeg * d2r;
            const double ca = std::cos(az), sa = std::sin(az);
            for (int r = 0; r < rows; ++r) {
                const double el = (sp.elevationMinDeg + r * sp.elevationStepDeg) * d2r;
                const double ce = std::cos(el);
                const double dx = ce * ca, dy = ce * sa, dz = std::sin(el);
                const double t = cast(sx, sy, sz, dx, dy, dz, sp.maxRange);
                if (!(t < sp.maxRange)) continue;
                const double range = t + noise(rng);
                out.push_back({sx + range * dx, sy + range * dy, sz + range * dz});
            }
        }
        return out;
    }

private:
    struct Box {
        double cx, cy, hx, hy, h, c, s;  // centre, half sizes, height, yaw cosine and sine
    };
    struct Cylinder {
        double x, y, r, h;
    };
    struct Rect {
        double x0, x1, y0, y1;
    };

    void box(double cx, double cy, double w, double d, double h, double yaw) {
        boxes_.push_back({cx, cy, w / 2, d / 2, h, std::cos(yaw), std::sin(yaw)});
    }
    void cylinder(double x, double y, double r, double h) { cylinders_.push_back({x, y, r, h}); }

    // Distance along the unit ray to the nearest surface, or tmax.
    double cast(double ox, double oy, double oz, double dx, double dy, double dz, double tmax) const {
        double best = tmax;
        if (dz < 0) {
            const double t = -oz / dz;
            const double x = ox + t * dx, y = oy + t * dy;
            if (t < best && x >= ground_.x0 && x <= ground_.x1 && y >= ground_.y0 && y <= ground_.y1)
                best = t;
        }
        for (const Box& b : boxes_) {
            // Ray in the box frame (slab test).
            const double px = ox - b.cx, py = oy - b.cy;
            const double lx = b.c * px + b.s * py, ly = -b.s * px + b.c * py;
            const double ldx = b.c * dx + b.s * dy, ldy = -b.s * dx + b.c * dy;
            double t0 = 0.0, t1 = best;
            auto slab = [&](double o, double d, double lo, double hi) {
                if (std::abs(d) < 1e-12) return o >= lo && o <= hi;
                double a = (lo - o) / d, e = (hi - o) / d;
                if (a > e) std::swap(a, e);
                t0 = std::max(t0, a);
                t1 = std::min(t1, e);
                return t0 <= t1;
            };
            if (slab(lx, ldx, -b.hx, b.hx) && slab(ly, ldy, -b.hy, b.hy) && slab(oz, dz, 0.0, b.h) &&
                t0 > 1e-9)
                best = std::min(best, t0);
        }
        for (const Cylinder& c : cylinders_) {
            const double px = ox - c.x, py = oy - c.y;
            const double a = dx * dx + dy * dy;
            if (a < 1e-12) continue;
            const double b = px * dx + py * dy, cc = px * px + py * py - c.r * c.r;
            const double disc = b * b - a * cc;
            if (disc < 0) continue;
            const double t = (-b - std::sqrt(disc)) / a;
            if (t <= 1e-9 || t >= best) continue;
            const double z = oz + t * dz;
            if (z >= 0 && z <= c.h) best = t;
        }
        return best;
    }

    Rect ground_{};
    std::vector<Box> boxes_;
    std::vector<Cylinder> cylinders_;
};

// A raw scan pair of the courtyard: the first scan in yard coordinates from (0, 0, 1.6),
// the second from (tx, ty, 1.6 + tz) expressed in its own frame, so that
// p1 = R(angle) * p2 + t.
struct RawScanPair {
    std::vector<CloudPoint> first;
    std::vector<CloudPoint> second;
};

inline RawScanPair makeCourtyardPair(double angle, double tx, double ty, double tz,
                                     std::uint32_t seed,
                                     const ScanParams& sp = ScanParams()) {
    static const Courtyard yard;
    RawScanPair pair;
    pair.first = yard.scan(0.0, 0.0, 1.6, seed, sp);
    pair.second = yard.scan(tx, ty, 1.6 + tz, seed * 7919u + 3u, sp);
    const double c = std::cos(angle), s = std::sin(angle);
    for (CloudPoint& p : pair.second) {
        const double x = p.x - tx, y = p.y - ty;
        p = {c * x + s * y, -s * x + c * y, p.z - tz};
    }
    return pair;
}

// One point per cube of the given edge (the first met in the cloud's order), for comparing
// raw scans with scans a user thinned beforehand.
inline std::vector<CloudPoint> thinned(const std::vector<CloudPoint>& points, double cell) {
    struct Key {
        std::int64_t x, y, z;
        bool operator<(const Key& o) const {
            return x != o.x ? x < o.x : (y != o.y ? y < o.y : z < o.z);
        }
    };
    std::vector<std::pair<Key, std::size_t>> keys;
    keys.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const CloudPoint& p = points[i];
        keys.push_back({{std::int64_t(std::floor(p.x / cell)), std::int64_t(std::floor(p.y / cell)),
                         std::int64_t(std::floor(p.z / cell))},
                        i});
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::size_t> keep;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (i == 0 || keys[i - 1].first < keys[i].first) keep.push_back(keys[i].second);
    std::sort(keep.begin(), keep.end());
    std::vector<CloudPoint> out;
    out.reserve(keep.size());
    for (std::size_t i : keep) out.push_back(points[i]);
    return out;
}

}  // namespace vkr::testing
