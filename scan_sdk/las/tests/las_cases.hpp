// Point streams used by the LAS/LAZ writer tests, the laz-perf cross-check and
// the benchmarks.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "quillon_las/lazperf.hpp"

namespace lascases
{

using lazperf::point2;

// The 32-bit LCG of the published LAZ test vectors.
struct Lcg
{
    uint32_t s = 1;
    uint32_t next()
    {
        s = 1664525u * s + 1013904223u;
        return s;
    }
};

// Points of the published LAZ test vectors (mixed returns, classes, scan angles,
// grey and coloured points, an outlier X every 997 points).
inline std::vector<point2> goldenPoints(size_t n)
{
    std::vector<point2> pts(n);
    Lcg g;
    for (size_t i = 0; i < n; ++i)
    {
        const uint32_t a = g.next(), b = g.next(), c = g.next(), d = g.next();
        point2& p = pts[i];
        const int64_t ii = int64_t(i);
        p.x = (i % 997 == 0) ? int32_t(a) : int32_t(100000 + 3 * ii + (a >> 29));
        p.y = int32_t(200000 - 2 * ii + ((a >> 16) & 7));
        p.z = int32_t(5000 + ((b >> 20) & 255));
        p.intensity = (c & 3) == 0 ? 0 : uint16_t((b >> 4) & 0x3FF);
        const uint32_t nret = 1 + ((c >> 8) % 3);
        const uint32_t r = 1 + ((c >> 12) % nret);
        p.return_bits = uint8_t(r + 8 * nret + 64 * ((i / 500) & 1));
        p.classification = ((d >> 24) & 7) == 0 ? 6 : 2;
        p.scan_angle_rank = int8_t(int((i / 100) % 41) - 20);
        p.user_data = 0;
        p.point_source_id = uint16_t(1 + i / 40000);
        p.red = uint16_t(d & 0xFFFF);
        if ((d >> 20) & 1)
            p.green = p.blue = p.red;
        else
        {
            p.green = uint16_t(d >> 16);
            p.blue = uint16_t(a & 0xFFFF);
        }
    }
    return pts;
}

// Steps wrap around like the 32-bit fields they move.
inline int32_t wrapAdd(int32_t a, int32_t d) { return int32_t(uint32_t(a) + uint32_t(d)); }

// Hostile stream: coordinates jumping across the whole 32-bit range (and by
// exactly 2^31), the extreme values themselves, exact repeats, intensity 0 and
// 65535, colours 0 and 65280, random bytes in every other field.
inline std::vector<point2> extremePoints(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<point2> pts(n);
    point2 prev;
    const auto pick = [&](std::initializer_list<int32_t> v) { return *(v.begin() + rng() % v.size()); };
    for (size_t i = 0; i < n; ++i)
    {
        point2 p = prev;
        switch (rng() % 8)
        {
        case 0:  // anywhere
            p.x = int32_t(rng()), p.y = int32_t(rng()), p.z = int32_t(rng());
            break;
        case 1:  // the ends of the range
            p.x = pick({INT32_MIN, INT32_MAX, 0, -1});
            p.y = pick({INT32_MIN, INT32_MAX, 0, 1});
            p.z = pick({INT32_MIN, INT32_MAX, INT32_MIN + 1});
            break;
        case 2:  // exact repeat
            break;
        case 3:  // small step
            p.x = wrapAdd(p.x, int32_t(rng() % 21) - 10), p.y = wrapAdd(p.y, int32_t(rng() % 21) - 10);
            p.z = wrapAdd(p.z, int32_t(rng() % 5) - 2);
            break;
        case 4:  // half the range away (wraps)
            p.x = int32_t(uint32_t(p.x) + 0x80000000u), p.y = int32_t(uint32_t(p.y) ^ 0x80000000u);
            p.z = int32_t(uint32_t(p.z) - 0x7FFFFFFFu);
            break;
        default:  // medium random walk
            p.x = wrapAdd(p.x, int32_t(rng() % 200001) - 100000);
            p.y = wrapAdd(p.y, int32_t(rng() % 200001) - 100000);
            p.z = wrapAdd(p.z, int32_t(rng() % 2001) - 1000);
            break;
        }
        if (rng() % 4 != 0)
        {
            const uint32_t f = rng();
            p.intensity = uint16_t(pick({0, 65535, int32_t(f & 0xFFFF), p.intensity}));
            p.return_bits = (f >> 16) % 3 == 0 ? uint8_t(rng()) : p.return_bits;
            p.classification = (f >> 18) % 3 == 0 ? uint8_t(rng()) : p.classification;
            p.scan_angle_rank = (f >> 20) % 3 == 0 ? int8_t(rng()) : p.scan_angle_rank;
            p.user_data = (f >> 22) % 4 == 0 ? uint8_t(rng()) : p.user_data;
            p.point_source_id = (f >> 24) % 4 == 0 ? uint16_t(pick({0, 65535, int32_t(rng() & 0xFFFF)}))
                                                    : p.point_source_id;
        }
        switch (rng() % 6)
        {
        case 0:
            p.red = p.green = p.blue = 0;
            break;
        case 1:
            p.red = p.green = p.blue = 65280;
            break;
        case 2:
            p.red = uint16_t(pick({0, 65280, 65535})), p.green = uint16_t(pick({0, 65280, 65535}));
            p.blue = uint16_t(pick({0, 65280, 65535}));
            break;
        case 3:  // grey
            p.red = p.green = p.blue = uint16_t(rng());
            break;
        case 4:  // unchanged
            break;
        default:
            p.red = uint16_t(rng()), p.green = uint16_t(rng()), p.blue = uint16_t(rng());
            break;
        }
        pts[i] = p;
        prev = p;
    }
    return pts;
}

// A scanned surface as the export writes it: frames of depth images walked
// row by row, pixel by pixel; pixels without depth give no point; coordinates
// in centimetres; colour channels of 8 bits stored times 256; intensity
// 76 R + 149 G + 29 B; all other fields 0.
inline std::vector<point2> scanSurfacePoints(size_t n, int width = 640, int height = 480)
{
    std::vector<point2> pts;
    pts.reserve(n);
    const double f = 0.9 * width, cx = 0.5 * (width - 1), cy = 0.5 * (height - 1);
    for (int frame = 0; pts.size() < n; ++frame)
    {
        const double yaw = 0.35 * frame, tx = 1.7 * frame, ty = -0.4 * frame, tz = 0.05 * frame;
        const double cs = std::cos(yaw), sn = std::sin(yaw);
        for (int y = 0; y < height && pts.size() < n; ++y)
        {
            for (int x = 0; x < width && pts.size() < n; ++x)
            {
                // Depth in metres: a wavy wall with a hole and a missing border.
                const bool hole = (x - 200) * (x - 200) + (y - 150) * (y - 150) < 1600;
                if (hole || x < 3 || ((x * 7 + y * 13 + frame) % 97 == 0))
                    continue;
                // Sensor noise of a few millimetres and a few colour steps.
                uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(frame) * 83492791u;
                h ^= h >> 13;
                h *= 0x5bd1e995u;
                h ^= h >> 15;
                const double noise = ((h & 0xFF) / 255.0 - 0.5) * 0.006;
                const int cn = int((h >> 8) % 7) - 3;
                const double d = 2.5 + 0.3 * std::sin(x / 40.0 + frame) + 0.2 * std::cos(y / 33.0) + noise;
                const double rx = (x - cx) / f, ry = (y - cy) / f;
                const double qx = rx * d, qy = ry * d, qz = d;
                const double wx = cs * qx - sn * qz + tx, wy = qy + ty, wz = sn * qx + cs * qz + tz;
                const int r = (int(128 + 100 * std::sin(x / 60.0)) + cn) & 0xFF;
                const int g = (int(128 + 90 * std::cos(y / 45.0 + frame)) - cn) & 0xFF;
                const int b = (r / 2 + g / 3 + (x + y) % 11) & 0xFF;
                point2 p;
                p.x = int32_t(std::lround(wx * 100));
                p.y = int32_t(std::lround(wy * 100));
                p.z = int32_t(std::lround(wz * 100));
                p.intensity = uint16_t(76 * r + 149 * g + 29 * b);
                p.red = uint16_t(r * 256), p.green = uint16_t(g * 256), p.blue = uint16_t(b * 256);
                pts.push_back(p);
            }
        }
    }
    return pts;
}

inline std::vector<char> packAll(const std::vector<point2>& pts)
{
    std::vector<char> out(pts.size() * point2::Size);
    for (size_t i = 0; i < pts.size(); ++i)
        pts[i].pack(out.data() + i * point2::Size);
    return out;
}

}  // namespace lascases
