// Throughput of the forest library's core stages: voxelisation, connected components and the
// verticality feature on 10^6 and 10^7 points at 1, 4 and 16 threads, and circle fits per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <random>

#include <spdlog/spdlog.h>

#include "kavel/circle_fit.hpp"
#include "kavel/connected_components.hpp"
#include "kavel/tree_peeler.hpp"
#include "kavel/voxelization.hpp"

using namespace libkavel;

namespace {

// Jittered grid of about n points, 5 cm apart: every point has its 26 grid neighbours within
// the voxel adjacency radius, like the voxel clouds the stages see.
const PointMatrix& gridCloud(std::size_t n) {
  // Entries of a std::map do not move when others are added, so the returned references stay valid
  // for the whole program.
  static std::map<std::size_t, PointMatrix> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  // Side of the smallest cube that holds n points: 10^7 gives 216, whose cube is 10,077,696, so
  // the last layer stays partly empty.
  const int side = int(std::ceil(std::cbrt(double(n))));
  // A fixed seed gives the same cloud in every run of the program.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> jitter(-0.005, 0.005);
  PointMatrix m(Eigen::Index(n), 3);
  for (std::size_t i = 0; i < n; ++i) {
    // x runs fastest, then y, then z: with side 216, point 217 lands at (1, 1, 0).
    const int x = int(i % side), y = int((i / side) % side), z = int(i / (std::size_t(side) * side));
    m.row(Eigen::Index(i)) << x * 0.05 + jitter(rng), y * 0.05 + jitter(rng), z * 0.05 + jitter(rng);
  }
  return cache.emplace(n, std::move(m)).first->second;
}

// Changes the global log level and leaves it so; lines below warning are dropped from the timed
// code.
void quiet() { spdlog::set_level(spdlog::level::warn); }

void BM_Voxelize(benchmark::State& state) {
  quiet();
  const PointMatrix& pts = gridCloud(std::size_t(state.range(0)));
  tbb::task_arena arena(int(state.range(1)));
  for (auto _ : state) {
    // After the jitter, grid neighbours are still at least 0.04 apart along their axis (0.05 - 2 x
    // 0.005), twice the 0.02 passed here.
    auto result = voxelize(pts, 0.02, 0.02, arena, false);
    benchmark::DoNotOptimize(result);
  }
  // kIsRate divides by the elapsed time only, so the value has to be the points of all iterations
  // together.
  state.counters["points/s"] = benchmark::Counter(double(pts.rows()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ConnectedComponents(benchmark::State& state) {
  quiet();
  const PointMatrix& pts = gridCloud(std::size_t(state.range(0)));
  tbb::task_arena arena(int(state.range(1)));
  for (auto _ : state) {
    // The 0.05 is the spacing used in gridCloud; the two must change together, or the points no
    // longer have the neighbours that cloud is built to give.
    Labels labels = connected_components(pts, voxelAdjacencyRadius(0.05), 2, arena);
    benchmark::DoNotOptimize(labels);
  }
  state.counters["points/s"] = benchmark::Counter(double(pts.rows()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Verticality(benchmark::State& state) {
  quiet();
  const PointMatrix& pts = gridCloud(std::size_t(state.range(0)));
  tbb::task_arena arena(int(state.range(1)));
  for (auto _ : state) {
    std::vector<double> v = compute_verticality_feature(pts, 0.1, arena);
    benchmark::DoNotOptimize(v);
  }
  state.counters["points/s"] = benchmark::Counter(double(pts.rows()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CircleFit(benchmark::State& state) {
  const int n = int(state.range(0));
  std::mt19937_64 rng(3);
  std::normal_distribution<double> noise(0.0, 0.003);
  PointMatrix2 pts(n, 2);
  for (int i = 0; i < n; ++i) {
    // The points cover 288 degrees of the circle, not all of it: with n = 100, point 50 sits at
    // 144 degrees. The circle has radius 0.2 around (3, -2), with noise of 0.003 on the radius.
    const double a = 1.6 * M_PI * i / n;
    const double r = 0.2 + noise(rng);
    pts.row(i) << 3.0 + r * std::cos(a), -2.0 + r * std::sin(a);
  }
  for (auto _ : state) benchmark::DoNotOptimize(fitCircle(pts, 0.1));
  state.counters["fits/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Gives each stage six runs, two sizes by three thread counts. The order {n, t} must match
// range(0) and range(1) in the benchmarks.
void stageArgs(benchmark::internal::Benchmark* b) {
  for (long n : {1000000L, 10000000L})
    for (long t : {1L, 4L, 16L}) b->Args({n, t});
  b->ArgNames({"points", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

}  // namespace

BENCHMARK(BM_Voxelize)->Apply(stageArgs);
BENCHMARK(BM_ConnectedComponents)->Apply(stageArgs);
BENCHMARK(BM_Verticality)->Apply(stageArgs);
// No fixed iteration count here: a fit is short, so the library picks enough rounds for a steady
// time.
BENCHMARK(BM_CircleFit)->Arg(100)->Arg(400)->Arg(2000)->ArgName("points");
