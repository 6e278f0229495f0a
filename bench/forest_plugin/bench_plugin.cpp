// The plug-in's own work around a run: copying the cloud into the processing object (against
// memcpy of the same 24 N bytes), and copy plus drawing against the pipeline run on the
// library's synthetic scene. Counters: ratios against the floor of the same run, the resident
// memory the copy adds per point, and a result hash.

#include "oxKavel.h"
#include "oxKavelDrawer.h"
#include "oxPointCloud.h"

#include "scene_generator.hpp"

#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

std::unique_ptr<oxPointCloud> cloudOf(std::size_t n)
{
    auto cloud = std::make_unique<oxPointCloud>("bench");
    cloud->reserve(unsigned(n));
    for (std::size_t i = 0; i < n; ++i) cloud->addPoint(float(i % 1000) * 0.01f, float(i / 1000) * 0.01f, float(i % 7));
    return cloud;
}

std::unique_ptr<oxPointCloud> cloudOf(const libkavel::PointMatrix& points)
{
    auto cloud = std::make_unique<oxPointCloud>("scene");
    cloud->reserve(unsigned(points.rows()));
    for (Eigen::Index i = 0; i < points.rows(); ++i)
        cloud->addPoint(float(points(i, 0)), float(points(i, 1)), float(points(i, 2)));
    return cloud;
}

// Resident memory of the process in bytes.
double residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE));
}

template <class F>
double seconds(F&& f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_CloudToMatrix(benchmark::State& state)
{
    const std::size_t n = std::size_t(state.range(0));
    auto cloud = cloudOf(n);
    std::vector<char> from(24 * n, 1);
    double copy = 0.0, floor = 0.0, hash = 0.0, added = 0.0;
    for (auto _ : state) {
        const double before = residentBytes();
        std::optional<libkavel::PointMatrix> m;
        copy += seconds([&] { m = oxKavel::coordinatesOf(*cloud); });
        // Freed blocks may be reused by later rounds: keep the largest growth seen.
        added = std::max(added, residentBytes() - before);
        hash = m->sum();
        benchmark::DoNotOptimize(m->data());
        m.reset();
        // The floor also writes into freshly allocated memory, as the copy does.
        floor += seconds([&] {
            std::unique_ptr<char[]> to(new char[24 * n]);
            std::memcpy(to.get(), from.data(), 24 * n);
            benchmark::DoNotOptimize(to.get());
        });
    }
    state.counters["ratio_vs_memcpy"] = copy / floor;
    state.counters["rss_bytes_per_point"] = added / double(n);
    state.counters["hash"] = hash;
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(24 * n));
}
BENCHMARK(BM_CloudToMatrix)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CopyAndDrawAgainstRun(benchmark::State& state)
{
    spdlog::set_default_logger(nullptr); // no log output in the timing
    const kavel_test::Scene scene = kavel_test::generateScene(kavel_test::SceneOptions::small());
    auto cloud = cloudOf(scene.points);
    double run = 0.0, own = 0.0, hash = 0.0;
    for (auto _ : state) {
        std::optional<libkavel::PointMatrix> m;
        double t = seconds([&] { m = oxKavel::coordinatesOf(*cloud); });
        libkavel::KavelProcessor processor(std::move(*m));
        run += seconds([&] { processor.run(); });
        oxHObject group("scene_KAVEl");
        oxKavelDrawer drawer(cloud.get(), &group);
        t += seconds([&] { drawer.draw(processor, processor.params.drawParams()); });
        own += t;
        hash = double(group.getChildrenNumber()) * 1000.0 + double(processor.trees.trees.size());
    }
    state.counters["own_vs_run"] = own / run;
    state.counters["hash"] = hash;
}
BENCHMARK(BM_CopyAndDrawAgainstRun)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
