// Cost of the error JSON round trip and of progress notification.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kz/errors.h"
#include "kz/progress.h"

namespace {

// Times turning an error chain into JSON and back, and adding progress from one or several
// threads. Both error benchmarks start from chainOf, which puts one CancellationError innermost
// and wraps it in length - 1 ValidationErrors: length 3 gives two wrappers around the
// cancellation, and a length below 1 still gives the single error.
std::unique_ptr<const kz::IError> chainOf(int length) {
    std::unique_ptr<const kz::IError> chain = std::make_unique<kz::CancellationError>();
    for (int i = 1; i < length; ++i)
        chain = std::make_unique<kz::ValidationError>(std::vector<std::string>{"detail one", "detail two"},
                                                      std::move(chain));
    return chain;
}

void BM_ErrorToJson(benchmark::State& state) {
    const auto chain = chainOf(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(chain->toJson());
}
BENCHMARK(BM_ErrorToJson)->Arg(1)->Arg(3)->Arg(64);

void BM_ErrorFromJson(benchmark::State& state) {
    // The JSON is built before the loop, so the timing holds the parsing alone.
    const Json::Value json = chainOf(static_cast<int>(state.range(0)))->toJson();
    for (auto _ : state)
        benchmark::DoNotOptimize(kz::IErrorFactory::fromJson(json));
}
BENCHMARK(BM_ErrorFromJson)->Arg(1)->Arg(3)->Arg(64);

// addProgress with one observer, shared by all benchmark threads.
void BM_ProgressAdd(benchmark::State& state) {
    static Progress* progress = nullptr;
    static std::atomic<long> seen{0};
    // Thread 0 alone creates and deletes the shared object. The benchmark library holds the
    // threads together at the start and end of the timing loop, so the others see the pointer set
    // before use and deleted only afterwards.
    if (state.thread_index() == 0) {
        progress = new Progress([](double) { seen.fetch_add(1, std::memory_order_relaxed); }, nullptr);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(progress->addProgress(1.0 / 1024.0));
    if (state.thread_index() == 0) {
        delete progress;
        progress = nullptr;
    }
}
BENCHMARK(BM_ProgressAdd)->Threads(1)->Threads(4);

}  // namespace
