// Wall time of one registration of synthetic scan pairs (10^5, 10^6, 10^7 points per cloud),
// per stage as delimited by the progress steps, at one and at all of OpenCV's threads, with
// the angle and translation errors of the result beside the times. The points come in scan
// order (by azimuth column, then elevation), as a scanner delivers them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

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
        // The keys are formed once per point; std::sort moves by the outcomes of its
        // comparisons alone, so sorting the keyed points gives the order sorting the points by
        // the same comparison would.
        struct Keyed {
            long column;
            double elevation;
            vkr::CloudPoint p;
        };
        for (auto* cloud : {&slot->first, &slot->second}) {
            std::vector<Keyed> keyed;
            keyed.reserve(cloud->points.size());
            for (const vkr::CloudPoint& p : cloud->points)
                keyed.push_back({std::lround(std::atan2(p.y, p.x) * 180 / kPi / 0.05),
                                 std::atan2(p.z, std::hypot(p.x, p.y)), p});
            std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
                return std::make_pair(a.column, a.elevation) < std::make_pair(b.column, b.elevation);
            });
            for (std::size_t i = 0; i < keyed.size(); ++i) cloud->points[i] = keyed[i].p;
        }
    }
    return *slot;
}

// FNV-1a over the bytes of the result and of every view image.
std::uint64_t resultHash(const vkr::ValueAndQuality<vkr::Transform3D<double>>& r,
                         const std::vector<vkr::TVBView>& views) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    auto add = [&](const void* data, std::size_t size) {
        const auto* b = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
    };
    const double v[8] = {r.value.x, r.value.y, r.value.z, r.value.qw, r.value.qx, r.value.qy, r.value.qz, r.quality};
    add(v, sizeof v);
    for (const vkr::TVBView& view : views)
        for (const vkr::ProjectionGrid* g : {&view.first, &view.second})
            for (int row = 0; row < g->image.rows; ++row)
                add(g->image.ptr(row), std::size_t(g->image.cols) * g->image.elemSize());
    return h;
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
    std::uint64_t hash = 0;
    for (auto _ : state) {
        vkr::TVBImpl tvb(pair.first, pair.second, config);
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
        hash = resultHash(r, tvb.views());
    }
    const double iters = double(state.iterations());
    const char* names[5] = {"s1_stats_ms", "s2_raster_ms", "s3_normalise_ms", "s4_rotation_ms",
                            "s5_refine_ms"};
    for (int i = 0; i < 5; ++i) state.counters[names[i]] = stage[i] / iters * 1e3;
    state.counters["threads"] = threads;
    // Equal across thread counts and across changes that keep the results.
    std::fprintf(stderr, "points %zu threads %d: result hash %016llx\n", n, threads,
                 static_cast<unsigned long long>(hash));
    // Registration time per run against the one-thread run of the same size (run first).
    double total = 0;
    for (double t : stage) total += t;
    total /= iters;
    static std::map<std::size_t, double> oneThread;
    if (threads == 1) oneThread[n] = total;
    if (threads != 1 && oneThread.count(n) != 0) state.counters["speedup_vs_1"] = oneThread[n] / total;
    // The same points copied with memcpy, both clouds (best of three), as a floor for the
    // time a registration could take: registration points per second against copied ones.
    static std::vector<vkr::CloudPoint> copy;
    copy.resize(n);
    double copied = 1e300;
    for (int k = 0; k < 3; ++k) {
        const Clock::time_point start = Clock::now();
        for (const auto* cloud : {&pair.first, &pair.second})
            std::memcpy(copy.data(), cloud->points.data(), n * sizeof(vkr::CloudPoint));
        benchmark::DoNotOptimize(copy.data());
        copied = std::min(copied, std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["memcpy_ms"] = copied * 1e3;
    state.counters["time_vs_memcpy"] = total / copied;
    state.counters["Mpoints_per_s"] = 2.0 * double(n) / total / 1e6;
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

// One pass over a cloud as the statistics see it: plain (arg 0), through the thinning to one
// point per 5 cm cube point by point (arg 1), or the registration's first pass itself: the
// thinning read ahead block by block into the distance statistics (arg 2), at one and at all
// of the image library's threads. The difference to the plain pass is the thinning's cost per
// first pass; later passes read one bit per point.
void BM_FirstPass(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const vkr::testing::ScanPair& pair = pairOf(n);
    const int threads = state.range(2) == 0 ? cv::getNumberOfCPUs() : int(state.range(2));
    cv::setNumThreads(threads);
    std::size_t delivered = 0;
    for (auto _ : state) {
        delivered = 0;
        if (state.range(1) == 2) {
            vkr::PointSelection selection;
            const vkr::ThinningCloud thinning(pair.first, 0.05, selection);
            const vkr::DistanceStatistics stats(thinning, vkr::DistanceStatisticsConfiguration());
            delivered = selection.selectedCount();
        } else if (state.range(1) == 0) {
            vkr::forEachPoint(pair.first, [&](const vkr::CloudPoint&) { ++delivered; });
        } else {
            vkr::PointSelection selection;
            const vkr::ThinningCloud thinning(pair.first, 0.05, selection);
            vkr::forEachPoint(thinning, [&](const vkr::CloudPoint&) { ++delivered; });
        }
        benchmark::DoNotOptimize(delivered);
    }
    state.counters["kept"] = double(delivered);
    state.counters["threads"] = threads;
    cv::setNumThreads(-1);
}

BENCHMARK(BM_FirstPass)
    ->ArgNames({"points", "thinning", "threads"})
    ->Args({10000000, 0, 0})
    ->Args({10000000, 1, 0})
    ->Args({10000000, 2, 1})
    ->Args({10000000, 2, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
