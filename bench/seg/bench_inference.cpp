// End-to-end patch inference with the tiny generated CPU models, and the patch loop's own
// overhead against the runtime's compute.
//
// Overhead per patch = (wall time of the run - time spent inside the runtime's Run calls) /
// patches. The ratio overhead / compute shows how much
// the loop (patch choice, kNN, patch building, batch assembly, merging) adds to the runtime.
// Patches are built on other threads while the runtime runs, so this is the loop's share of
// the critical path; its processor time shows in loop_cpu_us_per_patch on one thread, where
// the runtime works on the caller's thread alone: the process's CPU time minus the runtime's
// time, per patch.
#include "engine/calibration.h"
#include "engine/patch_inference.h"
#include "engine/worker_pool.h"
#include "model/manifest.h"
#include "model/validation.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>

using namespace ravel;

namespace {
struct Loaded {
    InferenceSession session;
    ModelInfo model;
};

// `threads` > 0: a session whose operators run on that many threads.
Loaded& load(const std::string& file, int threads = 0, const char* dir = RAVEL_MODEL_DIR) {
    static std::map<std::pair<std::string, int>, std::unique_ptr<Loaded>> cache;
    auto& slot = cache[{file, threads}];
    if (!slot) {
        std::string error;
        if (!OnnxRuntime::instance().load({RAVEL_ORT_LIB}, &error)) throw std::runtime_error(error);
        slot = std::make_unique<Loaded>();
        slot->session.intraOpThreads = threads;
        const std::string path = std::string(dir) + "/" + file;
        if (!slot->session.create(path, {"CPUExecutionProvider"}, &error)) throw std::runtime_error(error);
        slot->model = loadModelInfo(QString::fromStdString(path));
        slot->model.setGraphIO(slot->session);
        const std::string invalid = validateModel(slot->model, describeSessionIO(slot->session));
        if (!invalid.empty()) throw std::runtime_error(invalid);
    }
    return *slot;
}

// `scanOrder`: the points follow each other in 1 m stripes along x, as a scanner's lines do,
// instead of in random order. Real clouds (and the voxel subsampling's first-seen order) are
// coherent like this; the random order makes every per-point access of the loop a cache miss.
void cloud(size_t n, std::vector<float>& pos, std::vector<float>& inten, bool scanOrder) {
    std::mt19937_64 rng(n);
    pos.resize(3 * n);
    inten.resize(n);
    // A 100 m x 100 m tile with 5 m of relief: the density of a terrestrial scan thinned to 1e6 points.
    for (size_t i = 0; i < n; ++i) {
        pos[3 * i] = static_cast<float>(boundedDraw(rng, 1u << 24)) * (100.0f / (1u << 24));
        pos[3 * i + 1] = static_cast<float>(boundedDraw(rng, 1u << 24)) * (100.0f / (1u << 24));
        pos[3 * i + 2] = static_cast<float>(boundedDraw(rng, 1u << 24)) * (5.0f / (1u << 24));
        inten[i] = pos[3 * i] < 50 ? 20.0f : -20.0f;
    }
    if (!scanOrder) return;
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const int sa = static_cast<int>(pos[3 * a + 1]), sb = static_cast<int>(pos[3 * b + 1]);
        return sa != sb ? sa < sb : pos[3 * a] < pos[3 * b];
    });
    std::vector<float> p2(3 * n), i2(n);
    for (size_t i = 0; i < n; ++i) {
        for (int d = 0; d < 3; ++d) p2[3 * i + d] = pos[3 * order[i] + d];
        i2[i] = inten[order[i]];
    }
    pos.swap(p2);
    inten.swap(i2);
}

void runBench(benchmark::State& state, const char* file, int threads = 0, const char* dir = RAVEL_MODEL_DIR) {
    const size_t n = static_cast<size_t>(state.range(0));
    const int K = static_cast<int>(state.range(1));
    const int B = 8;
    Loaded& l = load(file, threads, dir);
    ModelInfo model = l.model;
    model.num_points = K;
    std::vector<float> pos, inten;
    cloud(n, pos, inten, state.range(2) != 0);
    auto sub = subsampleCloud(pos, {}, inten, {}, 0.0, false, {1, 0, nullptr});
    int patches = 0;
    uint64_t labelHash = 14695981039346656037ull;
    double seconds = 0;
    double compute = 0;
    double cpu = 0;
    auto cpuSeconds = [] {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    };
    for (auto _ : state) {
        const uint64_t runBefore = l.session.runNanoseconds;
        std::mt19937_64 engine(42);
        InferenceParams params;
        params.batchSize = B;
        const double cpu0 = cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        auto result = runPatchInference(l.session, model, *sub, params, engine, [&](int done, float) {
            patches = done;
            return true;
        });
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        compute = static_cast<double>(l.session.runNanoseconds - runBefore) * 1e-9;
        cpu = cpuSeconds() - cpu0;
        benchmark::DoNotOptimize(result.labels.data());
        labelHash = 14695981039346656037ull;
        for (const auto v : result.labels) {
            labelHash ^= static_cast<uint64_t>(v);
            labelHash *= 1099511628211ull;
        }
    }
    const double overhead = seconds - compute;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["patches"] = patches;
    state.counters["s_per_1e6_pts"] = seconds / static_cast<double>(n) * 1e6;
    state.counters["loop_us_per_patch"] = overhead / patches * 1e6;
    state.counters["ort_us_per_patch"] = compute / patches * 1e6;
    state.counters["overhead_ratio"] = overhead / compute;
    if (threads == 1) {
        state.counters["loop_cpu_us_per_patch"] = (cpu - compute) / patches * 1e6;
        state.counters["loop_cpu_ratio"] = (cpu - compute) / compute;
    }
    state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
    std::ostringstream label;
    label << "hash=" << std::hex << labelHash;
    state.SetLabel(label.str());
}
}  // namespace

static void BM_PointNet(benchmark::State& state) { runBench(state, "pointnet_i.onnx"); }
static void BM_FKAConv(benchmark::State& state) { runBench(state, "fkaconv_i.onnx"); }

// Arguments: points, points per patch, scan order (0 random order, 1 scan order).
BENCHMARK(BM_PointNet)
    ->Args({100000, 512, 0})
    ->Args({100000, 4096, 0})
    ->Args({1000000, 4096, 0})
    ->Args({100000, 512, 1})
    ->Args({100000, 4096, 1})
    ->Args({1000000, 4096, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_FKAConv)
    ->Args({100000, 256, 0})
    ->Args({100000, 1024, 0})
    ->Args({1000000, 1024, 0})
    ->Args({100000, 256, 1})
    ->Args({100000, 1024, 1})
    ->Args({1000000, 1024, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

#ifdef RAVEL_NETWORK_DIR
// The loop against networks of real size (random weights, 2 to 3 M parameters): arguments are
// points, points per patch, scan order and threads (the runtime's operator threads and the
// engine's neighbour-search pool alike).
static void networkBench(benchmark::State& state, const char* file) {
    const int threads = static_cast<int>(state.range(3));
    WorkerPool::resetProcessPool(threads);
    runBench(state, file, threads, RAVEL_NETWORK_DIR);
}
static void BM_PointNetNetwork(benchmark::State& state) { networkBench(state, "pointnet_network.onnx"); }
static void BM_FKAConvNetwork(benchmark::State& state) { networkBench(state, "fkaconv_network.onnx"); }
BENCHMARK(BM_PointNetNetwork)
    ->ArgNames({"points", "patch", "scan", "threads"})
    ->ArgsProduct({{100000}, {4096}, {1}, {1, 16}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_FKAConvNetwork)
    ->ArgNames({"points", "patch", "scan", "threads"})
    ->ArgsProduct({{100000}, {4096}, {1}, {1, 16}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
#endif
