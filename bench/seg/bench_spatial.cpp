// Neighbour search, voxel subsampling and farthest-point sampling of the segmentation engine.
// The batch kNN benchmark labels each run with a hash of its result rows, so runs with
// different pool sizes can be compared for identical output.
#include "engine/spatial.h"
#include "engine/worker_pool.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>

using namespace ravel;

namespace {
std::vector<float> randomCloud(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<float> p(3 * n);
    for (size_t i = 0; i < n; ++i) {
        p[3 * i] = static_cast<float>(boundedDraw(rng, 1u << 24)) * (100.0f / (1u << 24));
        p[3 * i + 1] = static_cast<float>(boundedDraw(rng, 1u << 24)) * (100.0f / (1u << 24));
        p[3 * i + 2] = static_cast<float>(boundedDraw(rng, 1u << 24)) * (20.0f / (1u << 24));
    }
    return p;
}

struct Indexed {
    std::vector<float> points;
    std::unique_ptr<PointCloudAdaptor> adaptor;
    std::unique_ptr<PointTree> tree;
};

Indexed& cloudOf(size_t n) {
    static std::map<size_t, std::unique_ptr<Indexed>> cache;
    auto& slot = cache[n];
    if (!slot) {
        slot = std::make_unique<Indexed>();
        slot->points = randomCloud(n, n);
        slot->adaptor = std::make_unique<PointCloudAdaptor>(&slot->points);
        slot->tree = makePointTree(*slot->adaptor);
    }
    return *slot;
}

uint64_t hashRows(const std::vector<int64_t>& rows) {
    uint64_t h = 14695981039346656037ull;
    for (int64_t v : rows) {
        h ^= static_cast<uint64_t>(v);
        h *= 1099511628211ull;
    }
    return h;
}
}  // namespace

// kNN batch queries (k = 16): 100000 random queries against clouds of 1e5, 1e6, 1e7 points,
// visited along the batch's curve (order 0) or in their given order (order 1). Both orders
// give the same rows, so the hash labels match across orders and pool sizes.
static void BM_KnnBatch(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const BatchOrder visit = state.range(2) == 0 ? BatchOrder::Curve : BatchOrder::AsGiven;
    Indexed& c = cloudOf(n);
    const std::vector<float> queries = randomCloud(100000, 7);
    WorkerPool::resetProcessPool(threads);
    std::vector<int64_t> rows;
    for (auto _ : state) {
        rows = knnQueryBatch(*c.tree, n, queries, 16, visit);
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetItemsProcessed(state.iterations() * 100000);
    std::ostringstream label;
    label << "hash=" << std::hex << hashRows(rows);
    state.SetLabel(label.str());
}
BENCHMARK(BM_KnnBatch)
    ->ArgNames({"points", "threads", "given_order"})
    ->ArgsProduct({{100000, 1000000, 10000000}, {1, 4, 16}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Floor for the batch: copying the 100000 rows of 16 indices it writes.
static void BM_KnnRowsMemcpy(benchmark::State& state) {
    const std::vector<int64_t> from(100000 * 16, 1);
    std::vector<int64_t> to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size() * sizeof(int64_t));
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_KnnRowsMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_VoxelSubsample(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<float> pts = randomCloud(n, 3);
    WorkerPool::resetProcessPool(16);
    size_t kept = 0;
    for (auto _ : state) {
        auto c = subsampleCloud(pts, {}, {}, {}, 0.5, true, {});
        kept = c->count;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
    state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_VoxelSubsample)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_FarthestPointSampling(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const int64_t target = state.range(1);
    const std::vector<float> pts = randomCloud(n, 5);
    for (auto _ : state) {
        std::mt19937_64 rng(42);
        auto picks = farthestPointSampling(pts, target, rng);
        benchmark::DoNotOptimize(picks.data());
    }
    state.counters["evals"] = static_cast<double>(n) * static_cast<double>(target);
}
BENCHMARK(BM_FarthestPointSampling)
    ->ArgsProduct({{2048, 16384, 131072}, {64, 512}})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
