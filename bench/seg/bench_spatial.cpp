// Neighbour search, voxel subsampling and farthest-point sampling of the segmentation engine.
// The batch kNN benchmark labels each run with a hash of its result rows, so runs with
// different pool sizes can be compared for identical output.
#include "engine/spatial.h"
#include "engine/worker_pool.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include <unistd.h>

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
    std::unique_ptr<FlatPointTree> flat;
};

Indexed& cloudOf(size_t n) {
    static std::map<size_t, std::unique_ptr<Indexed>> cache;
    auto& slot = cache[n];
    if (!slot) {
        slot = std::make_unique<Indexed>();
        slot->points = randomCloud(n, n);
        slot->adaptor = std::make_unique<PointCloudAdaptor>(&slot->points);
        slot->tree = makePointTree(*slot->adaptor);
        slot->flat = std::make_unique<FlatPointTree>(*slot->tree);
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

// Scheduler time of all this process's threads so far (Linux schedstat): nanoseconds spent
// running and nanoseconds spent runnable but waiting for a processor.
struct SchedTimes {
    double running = 0, waiting = 0;
    double stolen = 0;  // nanoseconds the machine's processors were held by the hypervisor
};
SchedTimes schedTimes() {
    SchedTimes t;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return t;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/schedstat");
        double run = 0, wait = 0;
        if (in >> run >> wait) {
            t.running += run;
            t.waiting += wait;
        }
    }
    closedir(dir);
    std::ifstream stat("/proc/stat");
    std::string cpu;
    double field[8] = {};
    if (stat >> cpu && cpu == "cpu") {
        for (double& f : field) stat >> f;
        t.stolen = field[7] * 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return t;
}

// Reports, over the timed loop, how many of the process's threads ran on average
// (running_threads) and how many were ready but held off a processor by other work
// (waiting_threads), and how many of the machine's processors the hypervisor held
// (stolen_cpus; ticks of 1/100 s, so only a rough figure). Started before the loop, finished
// after it.
class SchedProbe {
public:
    SchedProbe() : start_(schedTimes()), wall_(std::chrono::steady_clock::now()) {}
    void report(benchmark::State& state) const {
        const SchedTimes end = schedTimes();
        const double wall =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall_).count();
        state.counters["running_threads"] = (end.running - start_.running) / wall;
        state.counters["waiting_threads"] = (end.waiting - start_.waiting) / wall;
        state.counters["stolen_cpus"] = (end.stolen - start_.stolen) / wall;
    }

private:
    SchedTimes start_;
    std::chrono::steady_clock::time_point wall_;
};
}  // namespace

// kNN batch queries (k = 16): 100000 random queries against clouds of 1e5, 1e6, 1e7 points,
// visited along the batch's curve (order 0) or in their given order (order 1), searched
// through the tree (index 0: the batch makes its own flat copy when it has a query for every
// 16 points, so at 1e5 and 1e6 but not at 1e7) or through a flat copy made once beforehand
// (index 1). Every combination gives the same rows, so the hash labels match across orders,
// indexes and pool sizes.
static void BM_KnnBatch(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const BatchOrder visit = state.range(2) == 0 ? BatchOrder::Curve : BatchOrder::AsGiven;
    const bool flat = state.range(3) == 1;
    Indexed& c = cloudOf(n);
    const std::vector<float> queries = randomCloud(100000, 7);
    WorkerPool::resetProcessPool(threads);
    std::vector<int64_t> rows;
    const SchedProbe probe;
    for (auto _ : state) {
        rows = flat ? knnQueryBatch(*c.flat, n, queries, 16, visit) : knnQueryBatch(*c.tree, n, queries, 16, visit);
        benchmark::DoNotOptimize(rows.data());
    }
    probe.report(state);
    state.SetItemsProcessed(state.iterations() * 100000);
    std::ostringstream label;
    label << "hash=" << std::hex << hashRows(rows);
    state.SetLabel(label.str());
}
BENCHMARK(BM_KnnBatch)
    ->ArgNames({"points", "threads", "given_order", "flat"})
    ->ArgsProduct({{100000, 1000000, 10000000}, {1, 4, 16}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Ceiling of the pool's scaling for the batch: 100000 items of pure arithmetic (a dependent
// chain in registers, a few microseconds each like a query, no memory shared between items but
// the one row each writes) handed out in the batch's chunks of 256 through the same pool. The
// ratio of its 16-thread to its 1-thread rate, next to the batch's ratio in the same run, tells
// how much of the batch's shortfall the machine's other load accounts for.
static void BM_PoolCeiling(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    constexpr size_t kItems = 100000;
    WorkerPool::resetProcessPool(threads);
    std::vector<int64_t> rows(kItems * 16);
    const SchedProbe probe;
    for (auto _ : state) {
        WorkerPool::processPool().parallelForChunks(kItems, 256, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                uint64_t x = i * 0x9e3779b97f4a7c15ull + 1;
                for (int r = 0; r < 1500; ++r) {
                    x ^= x << 13;
                    x ^= x >> 7;
                    x ^= x << 17;
                }
                for (int j = 0; j < 16; ++j) rows[16 * i + j] = static_cast<int64_t>(x >> (j + 40));
            }
        });
        benchmark::DoNotOptimize(rows.data());
    }
    probe.report(state);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kItems));
    std::ostringstream label;
    label << "hash=" << std::hex << hashRows(rows);
    state.SetLabel(label.str());
}
BENCHMARK(BM_PoolCeiling)->ArgName("threads")->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// One query for the 4096 nearest points, as a patch is chosen, at 64 points of the cloud in
// turn: through the tree (flat 0) or its flat copy made beforehand (flat 1). Same rows.
static void BM_KnnLargeK(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const bool flat = state.range(1) == 1;
    Indexed& c = cloudOf(n);
    std::vector<int64_t> rows;
    for (auto _ : state) {
        rows.clear();
        for (size_t j = 0; j < 64; ++j) {
            const float* q = &c.points[3 * ((j * 7919) % n)];
            const std::vector<int64_t> row = flat ? knnQuery(*c.flat, n, q, 4096) : knnQuery(*c.tree, n, q, 4096);
            rows.insert(rows.end(), row.begin(), row.end());
        }
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetItemsProcessed(state.iterations() * 64);
    std::ostringstream label;
    label << "hash=" << std::hex << hashRows(rows);
    state.SetLabel(label.str());
}
BENCHMARK(BM_KnnLargeK)
    ->ArgNames({"points", "flat"})
    ->ArgsProduct({{100000, 1000000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// Neighbour tables of one small point set against itself (k = 16), the size of the sets a
// patch's hierarchy searches, on one thread: the batch (legacy 0, with its flat copy made in
// the loop) against one tree search per query (legacy 1, the batch's former way for sets this
// small). Same rows, same hash.
static void BM_KnnSmallSet(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const bool legacy = state.range(1) == 1;
    Indexed& c = cloudOf(n);
    WorkerPool::resetProcessPool(1);
    std::vector<int64_t> rows(n * 16);
    for (auto _ : state) {
        if (legacy) {
            for (size_t i = 0; i < n; ++i) {
                const std::vector<int64_t> row = knnQuery(*c.tree, n, &c.points[3 * i], 16);
                std::copy(row.begin(), row.end(), rows.begin() + static_cast<ptrdiff_t>(16 * i));
            }
        } else {
            rows = knnQueryBatch(*c.tree, n, c.points, 16);
        }
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
    std::ostringstream label;
    label << "hash=" << std::hex << hashRows(rows);
    state.SetLabel(label.str());
}
BENCHMARK(BM_KnnSmallSet)
    ->ArgNames({"points", "legacy"})
    ->ArgsProduct({{512, 2048, 4096}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// Copying a built tree into its flat form, the price of the flat search's layout.
static void BM_FlattenTree(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    Indexed& c = cloudOf(n);
    WorkerPool::resetProcessPool(static_cast<int>(state.range(1)));
    size_t bytes = 0;
    for (auto _ : state) {
        FlatPointTree flat(*c.tree);
        bytes = flat.bytes();
        benchmark::DoNotOptimize(flat.size());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
    state.counters["bytes_per_point"] = static_cast<double>(bytes) / static_cast<double>(n);
}
BENCHMARK(BM_FlattenTree)
    ->ArgNames({"points", "threads"})
    ->ArgsProduct({{4096, 100000, 1000000, 10000000}, {1, 16}})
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

namespace {
// The sampling loop as it stood before its runs and lanes, kept to compare speed and picks.
std::vector<int64_t> legacyFarthestPointSampling(const std::vector<float>& points, int64_t target,
                                                 std::mt19937_64& rng) {
    const int64_t start = drawInRange(rng, 0, static_cast<int64_t>(points.size() / 3) - 1);
    return farthestPointSamplingPlain(points, target, start);
}
}  // namespace

// Farthest-point sampling of n points down to a target (the patch hierarchy samples a few
// thousand points down to a quarter), against the former loop (legacy 1); same picks, same hash.
static void BM_FarthestPointSampling(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const int64_t target = state.range(1);
    const bool legacy = state.range(2) == 1;
    const std::vector<float> pts = randomCloud(n, 5);
    std::vector<int64_t> picks;
    for (auto _ : state) {
        std::mt19937_64 rng(42);
        picks = legacy ? legacyFarthestPointSampling(pts, target, rng) : farthestPointSampling(pts, target, rng);
        benchmark::DoNotOptimize(picks.data());
    }
    state.counters["evals"] = static_cast<double>(n) * static_cast<double>(target);
    std::ostringstream label;
    label << "hash=" << std::hex << hashRows(picks);
    state.SetLabel(label.str());
}
BENCHMARK(BM_FarthestPointSampling)
    ->ArgNames({"points", "target", "legacy"})
    ->ArgsProduct({{2048, 16384, 131072}, {64, 512}, {0, 1}})
    ->Args({2048, 512, 0})->Args({2048, 512, 1})
    ->Args({4096, 1024, 0})->Args({4096, 1024, 1})
    ->Args({8192, 2048, 0})->Args({8192, 2048, 1})
    ->Unit(benchmark::kMillisecond);
