// Cloth-simulation terrain model and height normalisation alone: a synthetic scan of about
// 10^6 points at 1 and 16 threads, and a cloud whose single far outlier stretches the cloth
// to about 2 million nodes (close to the node limit).

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <sstream>

#include "kavel/cloth_simulation.hpp"
#include "kavel/height_normalization.hpp"
#include "scene_generator.hpp"

namespace {

// Times height normalisation on a generated plot and the bare cloth simulation on a small sloping
// ground with one far point. The plot is built on the first call and kept, so the runs at 1 and 16
// threads work on the same points. While the normalisation runs, log and std::cout go to memory or
// nowhere, and its ground error is worked out with the timer stopped.
const kavel_test::Scene& plot() {
    static const kavel_test::Scene scene = [] {
        kavel_test::SceneOptions o;  // default density, about 10^6 points
        o.plot_half_size = 14.0;
        o.num_upright = 16;
        o.num_leaning = 4;
        return kavel_test::generateScene(o);
    }();
    return scene;
}

struct QuietLog {
    // Initialised before the constructor body runs, so it holds the logger that was in place
    // before the swap.
    std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
    QuietLog() {
        spdlog::set_default_logger(std::make_shared<spdlog::logger>(
            "quiet", std::make_shared<spdlog::sinks::null_sink_mt>()));
    }
    ~QuietLog() { spdlog::set_default_logger(previous); }
};

void BM_Normalize(benchmark::State& state) {
    const kavel_test::Scene& scene = plot();
    QuietLog quiet;
    tbb::task_arena arena(int(state.range(0)));
    std::streambuf* out = std::cout.rdbuf();
    std::ostringstream sink;
    // std::cout must get its own buffer back before sink is destroyed, or it would go on writing
    // into a dead buffer.
    std::cout.rdbuf(sink.rdbuf());  // the simulation's progress lines
    double p95 = 0.0;
    for (auto _ : state) {
        libkavel::HeightNormalization hn(scene.points, libkavel::Params().heightNormalizationParams(),
                                         arena);
        const std::vector<double> z0 = hn.normalize();
        state.PauseTiming();
        std::vector<double> err;
        for (std::size_t i = 0; i < z0.size(); ++i)
            if (scene.truth[i] == kavel_test::kGround) err.push_back(std::fabs(z0[i]));
        std::sort(err.begin(), err.end());
        // Integer index into the sorted errors: with 200 ground points it is 190, the 191st
        // smallest.
        p95 = err[err.size() * 95 / 100];
        sink.str("");
        state.ResumeTiming();
    }
    std::cout.rdbuf(out);
    state.counters["points"] = double(scene.points.rows());
    // This flag multiplies the value by the iteration count before dividing by time, so the points
    // of one run are enough here.
    state.counters["pts_per_s"] =
        benchmark::Counter(double(scene.points.rows()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["ground_abs_p95_cm"] = 100.0 * p95;
}

void BM_ClothWithFarOutlier(benchmark::State& state) {
    // 20 m x 20 m of ground every 10 cm and one point 640 m away: 1426 x 1426 nodes.
    libkavel::ClothSettings settings;
    settings.threads = int(state.range(0));
    // 40,000 points; the second coordinate is the height and falls 2 cm per 10 cm step, from 0 to
    // -3.98.
    for (int i = 0; i < 200; ++i)
        for (int j = 0; j < 200; ++j) settings.points.push_back({i * 0.1, -0.02 * i, j * 0.1});
    settings.points.push_back({640.0, 0.0, 640.0});
    std::ostringstream progress;
    std::size_t nodes = 0;
    for (auto _ : state) {
        const libkavel::ClothGrid grid = libkavel::simulateCloth(settings, progress);
        nodes = grid.nodes.size();
        progress.str("");
    }
    state.counters["nodes"] = double(nodes);
}

}  // namespace

// Wall time is used because the work is spread over the arena's threads, which the main thread's
// CPU time would not show.
BENCHMARK(BM_Normalize)->ArgName("threads")->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClothWithFarOutlier)->ArgName("threads")->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
