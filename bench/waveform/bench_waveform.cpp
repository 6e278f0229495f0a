// Grid fill (samples and cell updates per second, 1/4/16 threads, speed-up), column peak
// detection through Grid2FWF (columns per second, naive vs Gaussian fit) and peak
// re-extraction (waveforms per second), each with the structure sizes and the process's peak
// resident memory.
#include "FWFGrid.h"
#include "FWFParallel.h"
#include "FWFPeakExtraction.h"
#include "FWFSynth.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>

namespace {

// On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes. It is the high-water
// mark of the whole process and does not fall when memory is freed, so a benchmark's figure
// includes the peaks of those run before it.
double peakRssMB()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

struct Fixture {
    fwftest::SynthCloud synth;
    FWFGridSize size;
    double minCorner[3];
    uint64_t nonZeroSamples = 0;
    uint64_t cellUpdates = 0;
};

constexpr double kRadius = 1.5;
constexpr double kStep = 0.5;

// 20000 waveforms of 96 samples (16 bits) over a 40 x 40 area, three echoes each.
const Fixture& fixture()
{
    // Built on the first call and shared by the benchmarks afterwards, so they measure the same
    // cloud and pay for its making outside their timed loops. The fixed seed keeps the work counts
    // comparable between runs.
    static std::unique_ptr<Fixture> f;
    if (f) return *f;
    f = std::make_unique<Fixture>();
    fwftest::SynthOptions o;
    o.seed = 3;
    o.points = 20000;
    o.extent = 40;
    o.echoes = 3;
    o.integerPositions = false;
    o.vertical = false;
    o.sigma = 2.0;
    o.descriptors = {{16, 96, 1000, 0.01, 0.0}};
    f->synth = fwftest::makeCloud(o);
    const oxBBox box = computeFWFBoundingBox(f->synth.cloud.get());
    f->size = computeGridSize(box, kStep, kStep);
    for (int d = 0; d < 3; ++d) f->minCorner[d] = box.minCorner()[d];
    // Count the work of one fill (non-zero samples, cell updates within the radius).
    const oxPointCloud& c = *f->synth.cloud;
    for (unsigned p = 0; p < c.size(); ++p) {
        const oxWaveformProxy w = c.waveformProxy(p);
        for (uint32_t k = 0; k < w.numberOfSamples(); ++k) {
            if (w.getSample(k) == 0.0) continue;
            ++f->nonZeroSamples;
            const oxVec3f q = w.getSamplePos(float(k), *c.getPoint(p));
            // Worked example: a sample 3.4 right of the corner gives 3.4 / 0.5 + 0.5 = 7.3, so ix
            // = 7 and, with r = 3, the candidates are cells 4 to 10. The centre of cell 10 lies at
            // 5.25, which is 1.85 away, so the radius test below drops it.
            const long ix = long((q.x - f->minCorner[0]) / kStep + 0.5), iy = long((q.y - f->minCorner[1]) / kStep + 0.5);
            const long r = long(std::ceil(kRadius / kStep));
            // Near the border ix - r can be negative, so the indices are signed and clipped to the
            // grid before use. The width is cast to long for the same reason: an unsigned operand
            // would not compare as intended.
            for (long l = std::max(0L, ix - r); l <= std::min(ix + r, long(f->size.width) - 1); ++l)
                for (long m = std::max(0L, iy - r); m <= std::min(iy + r, long(f->size.height) - 1); ++m) {
                    const double dx = q.x - (f->minCorner[0] + (l + 0.5) * kStep);
                    const double dy = q.y - (f->minCorner[1] + (m + 0.5) * kStep);
                    // Only x and y enter the distance, so the height of a sample does not matter
                    // here. Away from the border a sample counts roughly pi * 3 * 3, or 28, cells.
                    if (dx * dx + dy * dy <= kRadius * kRadius) ++f->cellUpdates;
                }
        }
    }
    return *f;
}

// One-thread seconds per iteration by benchmark key, kept for the life of the process so that
// later runs with more threads can be set against them.
std::map<std::string, double>& baseline()
{
    static std::map<std::string, double> b;
    return b;
}

// Wall time per iteration in seconds, and the speed-up against the 1-thread run of `key`.
void timing(benchmark::State& state, const std::string& key, double secondsPerIteration, int threads)
{
    // Stored before the lookup, so the one-thread run reports a speed-up of 1. The library may
    // call a benchmark several times while it settles the iteration count, and the last call's
    // value stays. With 0.12 s stored, a run of 0.04 s reports 3; if the one-thread run was
    // filtered out, the counter is left off.
    if (threads == 1) baseline()[key] = secondsPerIteration;
    const auto it = baseline().find(key);
    if (it != baseline().end()) state.counters["speedup"] = it->second / secondsPerIteration;
    state.counters["threads"] = threads;
    state.counters["peak_rss_MB"] = peakRssMB();
}

const double kStepXYZ[3] = {kStep, kStep, kStep};

QString detectorName(bool gauss)
{
    return gauss ? QStringLiteral("NLS_GAUSS") : QStringLiteral("NAIVE");
}

// Keeps its own clock around fill() alone, because the time the library reports also covers
// constructing, initialising and destroying the grid. The rates divide the work counted once in
// fixture() by these seconds per iteration.
void BM_GridFill(benchmark::State& state)
{
    const Fixture& f = fixture();
    const int threads = int(state.range(0));
    undra::setThreadCount(threads);
    double seconds = 0;
    size_t gridBytes = 0;
    for (auto _ : state) {
        // A new grid for each iteration, so that no fill starts from cells an earlier one has
        // written.
        FWFGrid grid;
        grid.init(f.size, kStepXYZ, f.minCorner);
        gridBytes = size_t(f.size.width) * f.size.height * f.size.depth * sizeof(FWFGridCell);
        const auto t0 = std::chrono::steady_clock::now();
        grid.fill(f.synth.cloud.get(), kRadius, FWF_INTERP_INV_EXP);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // The thread count outlives this function, so it is set to 0 again; otherwise 16 would carry
    // over into BM_ColumnDetection, which sets none.
    undra::setThreadCount(0);
    const double perIteration = seconds / double(state.iterations());
    state.counters["samples_per_s"] = double(f.nonZeroSamples) / perIteration;
    state.counters["cell_updates_per_s"] = double(f.cellUpdates) / perIteration;
    state.counters["grid_MB"] = double(gridBytes) / (1 << 20);
    timing(state, "fill", perIteration, threads);
}
// The one-thread case has to come first, since timing() takes the baseline from it. Real time is
// used because the CPU time of the main thread leaves out what worker threads do.
BENCHMARK(BM_GridFill)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// Filled once, on first use, with whatever thread count is then in force. Callers fetch it before
// their timed loop, so the fill is not part of their result.
const FWFGrid& filledGrid()
{
    static std::unique_ptr<FWFGrid> g;
    if (g) return *g;
    const Fixture& f = fixture();
    g = std::make_unique<FWFGrid>();
    g->init(f.size, kStepXYZ, f.minCorner);
    g->fill(f.synth.cloud.get(), kRadius, FWF_INTERP_INV_EXP);
    return *g;
}

void BM_Grid2FWF(benchmark::State& state)
{
    const FWFGrid& grid = filledGrid();
    const bool gauss = state.range(0) == 1;
    const int threads = int(state.range(1));
    const std::unique_ptr<FWFPeakDetectorInterface> detector(createPeakDetector(detectorName(gauss)));
    WaveformDescriptor d;
    d.bitsPerSample = 16;
    d.numberOfSamples = 64;
    d.samplingRate_ps = 1000;
    // One 65536th of the largest mean amplitude, a step for each 16-bit code: a maximum of 655.36
    // gives a gain of 0.01.
    d.digitizerGain = grid.maxMeanAmplitude() / 65536.0;
    const double minAmplitude = grid.maxMeanAmplitude() / 5.0;
    undra::setThreadCount(threads);
    double seconds = 0;
    size_t points = 0, storeBytes = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // The unique_ptr owns the returned cloud and frees it at the end of the iteration, after
        // the clock has been read, so freeing is left out of the seconds summed here. A null
        // result counts as zero points.
        std::unique_ptr<oxPointCloud> cloud(Grid2FWF(grid, detector.get(), 3, d, minAmplitude));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        points = cloud ? cloud->size() : 0;
        storeBytes = cloud ? cloud->waveformSampleData()->size() : 0;
    }
    undra::setThreadCount(0);
    const double perIteration = seconds / double(state.iterations());
    state.SetLabel(detectorName(gauss).toStdString());
    state.counters["columns_per_s"] = double(grid.width) * grid.height / perIteration;
    state.counters["points"] = double(points);
    state.counters["store_MB"] = double(storeBytes) / (1 << 20);
    timing(state, gauss ? "g2f_gauss" : "g2f_naive", perIteration, threads);
}
// Six runs: both detectors with 1, 4 and 16 threads. For a given detector the one-thread run
// precedes the others, and the separate keys in timing() keep the two baselines apart.
BENCHMARK(BM_Grid2FWF)
    ->ArgsProduct({{0, 1}, {1, 4, 16}})
    ->ArgNames({"gauss", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Detection alone on every column (one thread, no cloud building): naive versus Gaussian fit.
void BM_ColumnDetection(benchmark::State& state)
{
    const FWFGrid& grid = filledGrid();
    const bool gauss = state.range(0) == 1;
    const std::unique_ptr<FWFPeakDetectorInterface> detector(createPeakDetector(detectorName(gauss)));
    const FWFPeakDetectorParams params{3, grid.maxMeanAmplitude() / 5.0};
    // Both vectors live outside the loops so that their storage can be reused from column to
    // column instead of being allocated for each.
    std::vector<double> column;
    std::vector<FWFPeak> peaks;
    size_t found = 0;
    for (auto _ : state) {
        // Reset for every pass, so the peaks counter gives the peaks of one pass over the grid,
        // however many iterations run.
        found = 0;
        for (unsigned j = 0; j < grid.height; ++j)
            for (unsigned i = 0; i < grid.width; ++i) {
                grid.extractColumn(i, j, column, true);
                detector->detect(peaks, column, params);
                found += peaks.size();
            }
        benchmark::DoNotOptimize(found);
    }
    state.SetLabel(detectorName(gauss).toStdString());
    // kIsRate makes the library divide by the elapsed time, so the total over all iterations is
    // passed: 10000 columns in 5 iterations taking 2 s give 25000 per second. The other benchmarks
    // divide by their own seconds instead.
    state.counters["columns_per_s"] =
        benchmark::Counter(double(grid.width) * grid.height * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["depth"] = grid.depth;
    state.counters["peaks"] = double(found);
    state.counters["peak_rss_MB"] = peakRssMB();
}
BENCHMARK(BM_ColumnDetection)->Arg(0)->Arg(1)->ArgName("gauss")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExtractNewPeaks(benchmark::State& state)
{
    const Fixture& f = fixture();
    const bool gauss = state.range(0) == 1;
    const int threads = int(state.range(1));
    const std::unique_ptr<FWFPeakDetectorInterface> detector(createPeakDetector(detectorName(gauss)));
    undra::setThreadCount(threads);
    double seconds = 0;
    size_t points = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // The source cloud is reused by all iterations, while each result is a new cloud freed
        // after the clock is read. The last two arguments are the peak limit per waveform and the
        // smallest amplitude.
        std::unique_ptr<oxPointCloud> cloud(ExtractNewPeaks(f.synth.cloud.get(), detector.get(), 3, 20.0));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        points = cloud ? cloud->size() : 0;
    }
    undra::setThreadCount(0);
    const double perIteration = seconds / double(state.iterations());
    state.SetLabel(detectorName(gauss).toStdString());
    state.counters["waveforms_per_s"] = double(f.synth.cloud->size()) / perIteration;
    state.counters["points"] = double(points);
    timing(state, gauss ? "enp_gauss" : "enp_naive", perIteration, threads);
}
BENCHMARK(BM_ExtractNewPeaks)
    ->ArgsProduct({{0, 1}, {1, 4, 16}})
    ->ArgNames({"gauss", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
