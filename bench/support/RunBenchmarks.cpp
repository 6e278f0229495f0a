#include "RunBenchmarks.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace ord_bench {

namespace {

// Passes every report on to the display reporter and notes the cases that errored: a case that
// could not run reports no time worth reading, and the program's status must say so.
class FailureNotingReporter : public benchmark::BenchmarkReporter {
public:
    explicit FailureNotingReporter(benchmark::BenchmarkReporter* display) : display_(display) {}

    bool ReportContext(const Context& context) override { return display_->ReportContext(context); }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (!run.error_occurred) continue;
            const std::string line = run.benchmark_name() + ": " + run.error_message;
            // Repetitions of one case report the same error once.
            if (std::find(failed_.begin(), failed_.end(), line) == failed_.end()) failed_.push_back(line);
        }
        display_->ReportRuns(runs);
    }

    void Finalize() override { display_->Finalize(); }

    const std::vector<std::string>& failed() const { return failed_; }

private:
    std::unique_ptr<benchmark::BenchmarkReporter> display_;
    std::vector<std::string> failed_;
};

} // namespace

int runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Made after Initialize: the display reporter follows --benchmark_format and the colour flags.
    FailureNotingReporter reporter(benchmark::CreateDefaultDisplayReporter());
    const std::size_t matched = benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The library has already said that nothing matched the filter.
    if (matched == 0) return 1;
    if (reporter.failed().empty()) return 0;
    std::cout.flush();
    std::cerr << reporter.failed().size() << " benchmark case(s) could not run and measured nothing:\n";
    for (const std::string& line : reporter.failed()) std::cerr << "  " << line << "\n";
    return 1;
}

} // namespace ord_bench
