// Cost of the qVarda distance computation per thread count. The one-thread run is the floor:
// the counter "speedup" is its time over the measured one, and "hash" sums the distances so
// that every thread count is seen to give the same result.
#include <benchmark/benchmark.h>

#include "oxPointCloud.h"
#include "qVardaDialog.h"
#include "qVardaProcess.h"
#include "RunBenchmarks.h"

#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>

namespace {

std::unique_ptr<oxPointCloud> randomCloud(unsigned n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-50.f, 50.f);
    auto c = std::make_unique<oxPointCloud>(QStringLiteral("c"));
    c->reserve(n);
    for (unsigned i = 0; i < n; ++i) c->addPoint(u(rng), u(rng), u(rng));
    return c;
}

double runOnce(const qVardaDialog& dialog, double& hash)
{
    QString error;
    oxPointCloud* out = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    if (!qVardaProcess::Compute(dialog, error, out, false)) std::abort();
    const auto t1 = std::chrono::steady_clock::now();
    const auto field = out->getScalarField(0);
    hash = 0;
    for (std::size_t i = 0; i < field->size(); ++i) hash += field->getValue(i);
    delete out;
    return std::chrono::duration<double>(t1 - t0).count();
}

void BM_Compute(benchmark::State& state)
{
    const auto c1 = randomCloud(unsigned(state.range(0)), 1);
    const auto c2 = randomCloud(unsigned(state.range(0)), 2);
    qVardaDialog dialog(c1.get(), c2.get(), nullptr);

    dialog.setMaxThreadCount(1);
    double floorHash = 0;
    const double floor = runOnce(dialog, floorHash);

    dialog.setMaxThreadCount(int(state.range(1)));
    double hash = 0, total = 0;
    for (auto _ : state) total += runOnce(dialog, hash);
    state.counters["speedup"] = floor / (total / double(state.iterations()));
    state.counters["hash"] = hash;
    state.counters["same"] = hash == floorHash ? 1 : 0;
    state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(0));
}
BENCHMARK(BM_Compute)->ArgsProduct({{2000, 8000}, {1, 4, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // The dialog is a widget.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return ord_bench::runBenchmarks(argc, argv);
}
