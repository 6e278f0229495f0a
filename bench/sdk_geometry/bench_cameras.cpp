// Frame camera costs: set-up per frame beside one exact-undistortion pass over the same
// pixels, per-query throughput of every undistortion path with its largest error against the
// exact inverse, and the frame normals beside a copy of the normal image.
#include "qgeom/Camera.h"
#include "qgeom/Normals.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace qgeom;

namespace {

const CVD::ImageRef kSizes[] = {{640, 480}, {1920, 1440}};

// The focal length scales with the width, so both sizes see the same field of view: f is 499.2 at
// 640 and 1497.6 at 1920. The centre sits slightly off the middle, at (323, 238) for 640 x 480,
// and the last five values don't depend on the size.
std::vector<float> lens(CVD::ImageRef s) {
    const float f = 0.78f * static_cast<float>(s.x);
    return {f, f, s.x / 2.0f + 3.0f, s.y / 2.0f - 2.0f, -0.22f, 0.07f, -0.01f, 6e-4f, -4e-4f};
}

void BM_SetUp(benchmark::State& st) {
    const CVD::ImageRef s = kSizes[st.range(0)];
    TangentialCamera cam;
    for (auto _ : st) benchmark::DoNotOptimize(cam.setParameters(lens(s), s, 200, -1.0f, 3));
    // The factor 1e-3 turns the inverted rate into milliseconds: 100 iterations in 0.5 s give 0.1
    // / 0.5 = 0.2, inverted 5 ms per frame.
    st.counters["ms_per_frame"] = benchmark::Counter(static_cast<double>(st.iterations()) * 1e-3,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SetUp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The floor: one exact undistortion per pixel, the set-up's bounding-box pass alone.
void BM_ExactPass(benchmark::State& st) {
    const CVD::ImageRef s = kSizes[st.range(0)];
    TangentialCamera cam;
    cam.setParameters(lens(s), s, 200, -1.0f, 3);
    const CameraState& c = cam.state();
    // Summing one component of each ray gives the results a use, so the compiler cannot drop the
    // calls.
    float hash = 0;
    for (auto _ : st) {
        for (int v = 0; v < s.y; ++v)
            for (int u = 0; u < s.x; ++u)
                hash += unprojectPixelToRay(c, TooN::makeVector((u - c.cx) * c.invFx, (v - c.cy) * c.invFy))[0];
        benchmark::DoNotOptimize(hash);
    }
}
BENCHMARK(BM_ExactPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The values 0 to 5 are the benchmark arguments and appear in the reported names, so reordering
// them changes what a reported path number means.
enum Path { Project, Unproject, UnprojectFixed, UnprojectApprox, ProjectPointImage, ExactInverse };

// Builds the sample pixels and their exact rays, measures the largest error of the chosen path in
// an untimed pass, and only then times the same queries.
void BM_Query(benchmark::State& st) {
    const CVD::ImageRef s(640, 480);
    TangentialCamera cam;
    cam.setParameters(lens(s), s, 200, -1.0f, 3);
    const CameraState& c = cam.state();
    const Path path = static_cast<Path>(st.range(0));
    // Pixels on a grid over the whole image, with their exact rays.
    std::vector<Vec3f> pixels;
    // Parallel to pixels: with a step of 4, both hold 160 * 120 = 19,200 entries.
    std::vector<Vec2f> exact;
    for (int v = 0; v < s.y; v += 4)
        for (int u = 0; u < s.x; u += 4) {
            pixels.push_back(TooN::makeVector(float(u), float(v), 1.0f));
            exact.push_back(unprojectPixelToRay(c, TooN::makeVector((u - c.cx) * c.invFx, (v - c.cy) * c.invFy)));
        }
    // The samples lie in a single row. Each exact ray is scaled to depth 1000, so dividing by the
    // third component gives the ray back and the projection should land on the original pixel.
    CVD::Image<Vec4f> points(CVD::ImageRef(static_cast<int>(pixels.size()), 1));
    for (std::size_t i = 0; i < pixels.size(); ++i)
        points[0][i] = TooN::makeVector(exact[i][0] * 1000, exact[i][1] * 1000, 1000.0f, 0.0f);
    // One query of the chosen path for pixel i.
    CVD::Image<Vec4f> projected(points.size());
    // For ProjectPointImage this only reads the projected image, so projectPointImage must have
    // run before the first call.
    const auto query = [&](std::size_t i) -> Vec2f {
        Vec2f r;
        switch (path) {
        case Project:
            cam.project(TooN::makeVector(exact[i][0], exact[i][1], 1.0f), r);
            break;
        case Unproject:
            cam.unproject(pixels[i], r);
            break;
        case UnprojectFixed: {
            Vec2i f;
            // Fixed-point values carry 16 fractional bits, so 65536 stands for 1.0. The largest
            // input, 636 * 65536 = 41,680,896, fits in a 32-bit int.
            cam.unprojectFixed(TooN::makeVector(int(pixels[i][0]) * 65536, int(pixels[i][1]) * 65536), f);
            r = TooN::makeVector(f[0] / 65536.0f, f[1] / 65536.0f);
            break;
        }
        case UnprojectApprox:
            cam.unprojectApprox(pixels[i], r);
            break;
        case ExactInverse:
            // Repeats the calculation that filled exact, so this path is a speed baseline and not
            // a test of accuracy.
            r = unprojectPixelToRay(c, TooN::makeVector((pixels[i][0] - c.cx) * c.invFx, (pixels[i][1] - c.cy) * c.invFy));
            break;
        case ProjectPointImage:
            r = TooN::makeVector(projected[0][i][0], projected[0][i][1]);
            break;
        }
        return r;
    };
    // Largest error against the exact inverse, in normalised units (pixel paths divided by fx).
    double maxError = 0;
    if (path == ProjectPointImage) cam.projectPointImage(0, points, projected, nullptr);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const Vec2f r = query(i);
        const bool pixelResult = path == Project || path == ProjectPointImage;
        // Dividing by fx puts pixel errors on the scale of the ray errors: half a pixel at fx =
        // 499.2 is about 0.001.
        const double err = pixelResult ? std::hypot(r[0] - pixels[i][0], r[1] - pixels[i][1]) / c.fx
                                       : std::hypot(r[0] - exact[i][0], r[1] - exact[i][1]);
        maxError = std::max(maxError, err);
    }
    float hash = 0;
    for (auto _ : st) {
        // This path handles the 19,200 points in one call, while the others go through the lambda
        // and its switch once per point.
        if (path == ProjectPointImage) {
            cam.projectPointImage(0, points, projected, nullptr);
            hash += projected[0][0][0];
        } else {
            for (std::size_t i = 0; i < pixels.size(); ++i) hash += query(i)[0];
        }
        benchmark::DoNotOptimize(hash);
    }
    st.counters["Mqueries_per_s"] = benchmark::Counter(static_cast<double>(st.iterations() * pixels.size()) * 1e-6,
                                                       benchmark::Counter::kIsRate);
    st.counters["max_error_normalised"] = maxError;
}
BENCHMARK(BM_Query)
    ->ArgName("path")
    ->Arg(Project)
    ->Arg(Unproject)
    ->Arg(UnprojectFixed)
    ->Arg(UnprojectApprox)
    ->Arg(ProjectPointImage)
    ->Arg(ExactInverse);

// Depth rises by one per column from 1500. In each row, one pixel in 40 jumps by 400, which
// creates isolated edges. The largest value, 1500 + 1919 + 400 = 3819, fits in 16 bits.
CVD::Image<std::uint16_t> planeDepth(CVD::ImageRef s) {
    CVD::Image<std::uint16_t> d(s);
    for (int y = 0; y < s.y; ++y)
        for (int x = 0; x < s.x; ++x) d[y][x] = static_cast<std::uint16_t>(1500 + x + ((x * 7 + y * 13) % 40 == 0 ? 400 : 0));
    // At 640 x 480 the hole covers columns 320 to 349 and rows 160 to 179, clear of the centre
    // pixel that BM_FrameNormals reports.
    for (int y = s.y / 3; y < s.y / 3 + 20; ++y)
        for (int x = s.x / 2; x < s.x / 2 + 30; ++x) d[y][x] = 0;  // a hole to fill
    return d;
}

void BM_FrameNormals(benchmark::State& st) {
    const CVD::ImageRef s = kSizes[st.range(0)];
    TangentialCamera cam;
    cam.setParameters(lens(s), s, 200, -1.0f, 3);
    const auto depth = planeDepth(s);
    // Starts empty and is kept across iterations, so computeFrameNormals has to give it its size
    // on the first call.
    CVD::Image<Vec4f> normals;
    for (auto _ : st) {
        benchmark::DoNotOptimize(computeFrameNormals(depth, cam, static_cast<int>(st.range(1)), normals));
    }
    st.counters["normal_hash"] = normals[s.y / 2][s.x / 2][2];
}
// The first number selects the size and the second goes straight to computeFrameNormals; the value
// 1 is measured at the small size only.
BENCHMARK(BM_FrameNormals)->Args({0, 1})->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMillisecond);

void BM_NormalImageMemcpy(benchmark::State& st) {
    const CVD::ImageRef s = kSizes[st.range(0)];
    // sizeof(Vec4f) ties the copied amount to the element type of the normal image, so the floor
    // follows if that type changes.
    const std::size_t n = static_cast<std::size_t>(s.x) * s.y * sizeof(Vec4f);
    std::vector<char> a(n, 1), b(n);
    for (auto _ : st) {
        std::memcpy(b.data(), a.data(), n);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_NormalImageMemcpy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
