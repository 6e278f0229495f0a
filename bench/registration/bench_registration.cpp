// Wall time of one registration of synthetic scan pairs (10^5, 10^6, 10^7 points per cloud),
// per stage as delimited by the progress steps, at one and at all of OpenCV's threads, with
// the angle and translation errors of the result beside the times. The points come in scan
// order (by azimuth column, then elevation), as a scanner delivers them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>

#include "internal.hpp"
#include "synthetic_scene.hpp"
#include "vkr/vkr.hpp"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kAngle = 137.0 * kPi / 180;
constexpr double kT[3] = {3.2, -2.1, 0.25};

const vkr::testing::ScanPair& pairOf(std::size_t n) {
    static std::map<std::size_t, std::unique_ptr<vkr::testing::ScanPair>> cache;
    auto& slot = cache[n];
    if (!slot) {
        slot = std::make_unique<vkr::testing::ScanPair>(
            vkr::testing::makeScanPair(n, kAngle, kT[0], kT[1], kT[2], 77));
        // A scanner delivers its points column by column: order them by azimuth (0.05 degree
        // columns) and elevation around each cloud's origin, as a real scan file would.
        for (auto* cloud : {&slot->first, &slot->second}) {
            auto key = [](const vkr::CloudPoint& p) {
                const long column = std::lround(std::atan2(p.y, p.x) * 180 / kPi / 0.05);
                return std::make_pair(column, std::atan2(p.z, std::hypot(p.x, p.y)));
            };
            std::sort(cloud->points.begin(), cloud->points.end(),
                      [&](const vkr::CloudPoint& a, const vkr::CloudPoint& b) { return key(a) < key(b); });
        }
    }
    return *slot;
}

void BM_Registration(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const int threads = state.range(1) == 0 ? cv::getNumberOfCPUs() : int(state.range(1));
    const vkr::testing::ScanPair& pair = pairOf(n);
    cv::setNumThreads(threads);

    vkr::TVBConfiguration config;
    config.cellSize = 0.05;
    config.minImageSize = 64;
    config.maxImageSize = 2048;
    config.viewSpecs = {{0, 50, 99, 2, 0}, {1, 50, 99, 2, 0}, {2, 50, 99, 2, 0}};

    using Clock = std::chrono::steady_clock;
    // Stage ends at the progress steps 0.05, 0.1, 0.2, 0.5 and 1.
    double stage[5] = {0, 0, 0, 0, 0};
    double angleError = 0, translationError = 0;
    for (auto _ : state) {
        vkr::TVB tvb(pair.first, pair.second, config);
        Clock::time_point last = Clock::now();
        int k = -1;
        tvb.setProgressObserver([&](double) {
            const Clock::time_point now = Clock::now();
            if (k >= 0) stage[k] += std::chrono::duration<double>(now - last).count();
            last = now;
            ++k;
        });
        const auto r = tvb.runRegistration();
        const double a = 2 * std::atan2(r.value.qz, r.value.qw);
        angleError = std::abs(std::remainder(a - kAngle, 2 * kPi)) * 180 / kPi;
        translationError = std::hypot(r.value.x - kT[0], r.value.y - kT[1], r.value.z - kT[2]);
    }
    const double iters = double(state.iterations());
    const char* names[5] = {"s1_stats_ms", "s2_raster_ms", "s3_normalise_ms", "s4_rotation_ms",
                            "s5_refine_ms"};
    for (int i = 0; i < 5; ++i) state.counters[names[i]] = stage[i] / iters * 1e3;
    state.counters["threads"] = threads;
    state.counters["angle_err_deg"] = angleError;
    state.counters["transl_err_m"] = translationError;
    cv::setNumThreads(-1);
}

BENCHMARK(BM_Registration)
    ->ArgNames({"points", "threads"})
    ->Args({100000, 1})
    ->Args({100000, 0})
    ->Args({1000000, 1})
    ->Args({1000000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_Registration)
    ->ArgNames({"points", "threads"})
    ->Args({10000000, 1})
    ->Args({10000000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// One pass over a cloud as the statistics see it: plain (arg 0) or through the thinning to one
// point per 5 cm cube that the registration's first pass does (arg 1). The difference is the
// thinning's cost per first pass; later passes read one bit per point.
void BM_FirstPass(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const vkr::testing::ScanPair& pair = pairOf(n);
    std::size_t delivered = 0;
    for (auto _ : state) {
        delivered = 0;
        if (state.range(1) == 0) {
            vkr::forEachPoint(pair.first, [&](const vkr::CloudPoint&) { ++delivered; });
        } else {
            vkr::PointSelection selection;
            const vkr::ThinningCloud thinning(pair.first, 0.05, selection);
            vkr::forEachPoint(thinning, [&](const vkr::CloudPoint&) { ++delivered; });
        }
        benchmark::DoNotOptimize(delivered);
    }
    state.counters["kept"] = double(delivered);
}

BENCHMARK(BM_FirstPass)
    ->ArgNames({"points", "thinning"})
    ->Args({10000000, 0})
    ->Args({10000000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
