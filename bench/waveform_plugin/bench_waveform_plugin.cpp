// Native entity file save and load of 10^6 points with 64 16-bit samples each (MB/s, against
// writing and reading the same number of bytes with QFile), the two passes of "Waveform to
// cloud" (samples/s, against a bare getSample loop) and FWF_PEAKS through the command (against
// ExtractNewPeaks called directly). Each prints a result hash so that the compared paths are
// seen to do the same work.
#include "FWFCommands.h"
#include "FWFPeakDetector.h"
#include "FWFPeakExtraction.h"
#include "FWFWaveformToCloud.h"
#include "PluginFixtures.h"
#include "oxBinFile.h"
#include "oxTestHost.h"
#include "RunBenchmarks.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

namespace {

// 10^6 points, each with its own 64-sample 16-bit waveform (128 MB of samples).
oxPointCloud& bigCloud()
{
    // Made on first use and kept until exit, as the sample store alone takes 1000000 * 64 * 2 =
    // 128000000 bytes. The save, load and sample-pass benchmarks share it, so none of them may
    // change it.
    static std::unique_ptr<oxPointCloud> cloud;
    if (cloud) return *cloud;
    const unsigned n = 1000000;
    const uint32_t samples = 64;
    cloud = std::make_unique<oxPointCloud>(QStringLiteral("big"));
    WaveformDescriptor d;
    d.bitsPerSample = 16;
    d.numberOfSamples = samples;
    d.samplingRate_ps = 1000;
    cloud->fwfDescriptors()[1] = d;
    auto store = QSharedPointer<FWFDataContainer>::create(size_t(n) * samples * 2);
    std::mt19937 rng(11);
    for (size_t i = 0; i < store->size(); i += 2) {
        // Values run evenly from 0 to 999, so a threshold of 900 lets about 100 in 1000 through.
        // The low byte is stored first: 997 is 0x03E5 and becomes E5, 03.
        const uint16_t v = uint16_t(rng() % 1000);
        (*store)[i] = uint8_t(v & 0xFF);
        (*store)[i + 1] = uint8_t(v >> 8);
    }
    cloud->reserve(n);
    cloud->reserveTheFWFTable();
    const int f = cloud->addScalarField("Intensity");
    // Each round adds one point, one waveform and one scalar value; the three lists must stay
    // equally long because they are matched by index. Point 123456 lands at x = 456, y = 123.
    for (unsigned i = 0; i < n; ++i) {
        cloud->addPoint(float(i % 1000), float(i / 1000), 100.0f);
        // The 1 is the key under which the descriptor was entered above; a waveform with another
        // id would not find its sample format.
        oxWaveform w(1);
        // Waveforms lie back to back, 128 bytes each: point 3 starts at byte 384, and the last one
        // starts at 127999872 and ends exactly at the end of the store. The cast makes the product
        // 64 bits wide.
        w.setDataDescription(uint64_t(i) * samples * 2, samples * 2);
        w.setEchoTime_ps(20000.0f);
        w.setBeamDir(oxVec3f(0, 0, 0.001f));
        cloud->waveforms().push_back(w);
        cloud->getOXScalarField(f)->addElement(double(i % 4096));
    }
    cloud->waveformSampleData() = store;
    return *cloud;
}

// One directory for the whole run, removed with its contents at exit. Sharing it lets the load and
// raw-file benchmarks use the files that earlier ones left.
QTemporaryDir& tempDir()
{
    static QTemporaryDir dir;
    return dir;
}

void BM_BinSave(benchmark::State& state)
{
    oxPointCloud& cloud = bigCloud();
    const QString path = tempDir().filePath(QStringLiteral("bench.bin"));
    for (auto _ : state) {
        // A failed save ends the case with an error, which runBenchmarks turns into exit status 1.
        if (!oxBinFile::save(path, {&cloud})) state.SkipWithError("save failed");
    }
    // Taken from the finished file, so the throughput counts everything save() wrote and not just
    // the samples.
    const qint64 bytes = QFile(path).size();
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["file_MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_BinSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BinLoad(benchmark::State& state)
{
    oxPointCloud& cloud = bigCloud();
    const QString path = tempDir().filePath(QStringLiteral("bench.bin"));
    // Makes the file, untimed, when a filter has left BM_BinSave out.
    if (!QFile::exists(path)) oxBinFile::save(path, {&cloud});
    uint64_t hash = 0;
    for (auto _ : state) {
        // Declared inside the loop, so each iteration loads into an empty vector and frees its
        // clouds before the next; that release is part of the measured time.
        std::vector<std::unique_ptr<oxPointCloud>> loaded;
        if (!oxBinFile::load(path, loaded)) state.SkipWithError("load failed");
        // Combines sizes, not contents: 1000000 points and 128000000 sample bytes give 128868928.
        // An empty result gives 0.
        hash = loaded.empty() ? 0 : loaded[0]->size() ^ loaded[0]->waveformSampleData()->size();
    }
    state.SetBytesProcessed(state.iterations() * QFile(path).size());
    state.counters["hash"] = double(hash);
}
BENCHMARK(BM_BinLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same number of bytes written with QFile in 1 MB blocks, and read back into a
// new buffer of the file's size (a load, too, ends with the bytes in fresh memory).
void BM_RawFileWrite(benchmark::State& state)
{
    oxPointCloud& cloud = bigCloud();
    const QString bin = tempDir().filePath(QStringLiteral("bench.bin"));
    if (!QFile::exists(bin)) oxBinFile::save(bin, {&cloud});
    const qint64 bytes = QFile(bin).size();
    const QString path = tempDir().filePath(QStringLiteral("raw.dat"));
    QByteArray block(1 << 20, 'x');
    for (auto _ : state) {
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        // The last block is cut to what is left, so raw.dat ends up exactly as long as the entity
        // file: 2.5 MB would be written as two full blocks and a half.
        for (qint64 done = 0; done < bytes; done += block.size()) f.write(block.constData(), std::min<qint64>(block.size(), bytes - done));
        // Closing flushes what QFile still buffers, so this must stay inside the timed loop.
        f.close();
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_RawFileWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads the raw.dat that BM_RawFileWrite leaves behind, so that benchmark has to run first, as the
// order of registration arranges.
void BM_RawFileRead(benchmark::State& state)
{
    const QString path = tempDir().filePath(QStringLiteral("raw.dat"));
    const qint64 bytes = QFile(path).size();
    for (auto _ : state) {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        // Plain new[] leaves the bytes uninitialised; make_unique would zero them first and add a
        // pass over the memory to the reading time.
        std::unique_ptr<char[]> buffer(new char[size_t(bytes)]);
        if (f.read(buffer.get(), bytes) != bytes) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer.get());
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_RawFileRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------------------------

constexpr double kMinAmplitude = 900.0; // about a tenth of the samples are candidates

// The reference for the two passes below: same cloud, same threshold, no filter object and no
// progress. The comparison adds 0 or 1, so the hash is the number of samples at or above 900 and
// can be set against theirs.
void BM_BareSampleLoop(benchmark::State& state)
{
    const oxPointCloud& cloud = bigCloud();
    uint64_t count = 0;
    for (auto _ : state) {
        count = 0;
        for (unsigned i = 0; i < cloud.size(); ++i) {
            const oxWaveformProxy w = cloud.waveformProxy(i);
            for (uint32_t k = 0; k < w.numberOfSamples(); ++k) count += w.getSample(k) >= kMinAmplitude;
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(cloud.size()) * 64);
    state.counters["hash"] = double(count);
}
// Without UseRealTime the samples per second are worked out from CPU time, unlike those of the
// file benchmarks above.
BENCHMARK(BM_BareSampleLoop)->Unit(benchmark::kMillisecond);

void BM_CountingPass(benchmark::State& state)
{
    const oxPointCloud& cloud = bigCloud();
    undra::CandidateFilter filter;
    filter.minAmplitude = kMinAmplitude;
    uint64_t count = 0;
    for (auto _ : state) {
        // Created anew for each iteration, since a progress counter that has reached its end
        // cannot serve a second pass. The null first argument means no progress dialog is given.
        OXCoreLib::NormalizedProgress np(nullptr, cloud.size(), 100);
        undra::countCandidates(cloud, filter, &np, count);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(cloud.size()) * 64);
    state.counters["hash"] = double(count);
}
BENCHMARK(BM_CountingPass)->Unit(benchmark::kMillisecond);

void BM_ExportPass(benchmark::State& state)
{
    const oxPointCloud& cloud = bigCloud();
    undra::CandidateFilter filter;
    filter.minAmplitude = kMinAmplitude;
    uint64_t count = 0;
    // The count is found once, outside the timing, and only serves to reserve the output, so the
    // loop measures the export and not the counting.
    undra::countCandidates(cloud, filter, nullptr, count);
    unsigned made = 0;
    for (auto _ : state) {
        // Every iteration exports into an empty cloud, because out.size() is the hash and must
        // cover one pass only. Reserving the points and the scalar field is timed along with the
        // export.
        oxPointCloud out;
        const int f = out.addScalarField("Amplitudes");
        out.reserve(unsigned(count));
        out.getOXScalarField(f)->reserveSafe(count);
        OXCoreLib::NormalizedProgress np(nullptr, cloud.size(), 100);
        undra::exportCandidates(cloud, filter, &np, out, *out.getOXScalarField(f));
        made = out.size();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(cloud.size()) * 64);
    state.counters["hash"] = double(made);
}
BENCHMARK(BM_ExportPass)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------

// 20000 points, each with its own 64-sample waveform of two echoes at random positions.
std::unique_ptr<oxPointCloud> peaksSource()
{
    // Each call returns a new cloud, but the fixed seed makes them equal, which is why
    // BM_PeaksDirect and BM_PeaksCommand can be compared by hash.
    const unsigned n = 20000;
    const uint32_t samples = 64;
    auto cloud = std::make_unique<oxPointCloud>(QStringLiteral("echoes"));
    WaveformDescriptor d;
    d.bitsPerSample = 16;
    d.numberOfSamples = samples;
    d.samplingRate_ps = 1000;
    cloud->fwfDescriptors()[1] = d;
    auto store = QSharedPointer<FWFDataContainer>::create();
    store->reserve(size_t(n) * samples * 2);
    std::mt19937 rng(5);
    cloud->reserve(n);
    cloud->reserveTheFWFTable();
    for (unsigned i = 0; i < n; ++i) {
        // The centres fall in 10 to 24 and 35 to 49, so they are at least 11 samples apart, over
        // seven times the width of 1.5, and the echoes do not merge.
        const double c1 = 10 + rng() % 15, c2 = 35 + rng() % 15;
        const uint64_t offset = store->size();
        for (uint32_t k = 0; k < samples; ++k) {
            // Heights are 100 and 60. Two samples from the first centre the value is 100 *
            // exp(-0.89), stored as 41.
            const double v = 100 * std::exp(-0.5 * std::pow((k - c1) / 1.5, 2)) + 60 * std::exp(-0.5 * std::pow((k - c2) / 1.5, 2));
            const auto raw = uint16_t(std::lround(v));
            store->push_back(uint8_t(raw & 0xFF));
            store->push_back(uint8_t(raw >> 8));
        }
        cloud->addPoint(float(i % 100), float(i / 100), 100.0f);
        oxWaveform w(1);
        w.setDataDescription(offset, samples * 2);
        // At 1000 ps per sample the echo time is that of the first centre: c1 = 12 gives 12000 ps.
        w.setEchoTime_ps(float(c1 * 1000.0));
        w.setBeamDir(oxVec3f(0, 0, 0.001f));
        cloud->waveforms().push_back(w);
    }
    cloud->waveformSampleData() = store;
    return cloud;
}

void BM_PeaksDirect(benchmark::State& state)
{
    auto source = peaksSource();
    FWFPeakDetectorNaive naive;
    unsigned points = 0;
    for (auto _ : state) {
        // The limit of 2 and the threshold of 10 must equal MaxReturnCount and MinAmplitude in the
        // ini text of BM_PeaksCommand, or the hashes no longer describe the same work. At most
        // 40000 points can result.
        std::unique_ptr<oxPointCloud> out(ExtractNewPeaks(source.get(), &naive, 2, 10.0));
        points = out ? out->size() : 0;
    }
    state.counters["hash"] = double(points);
}
BENCHMARK(BM_PeaksDirect)->Unit(benchmark::kMillisecond);

void BM_PeaksCommand(benchmark::State& state)
{
    const QString ini = tempDir().filePath(QStringLiteral("peaks.ini"));
    undratest::writeText(ini, "[WaveformExtraction]\nDetector=NAIVE\nMinAmplitude=10\nMaxReturnCount=2\n");
    CommandExtractFWFPeaks command;
    unsigned points = 0;
    for (auto _ : state) {
        // Building the source and the command line is kept out of the timing. The pauses and
        // resumes must pair up, with the timer running again when the iteration ends, as the
        // library expects.
        state.PauseTiming();
        auto cmd = std::make_unique<oxTestHost::RecordingCommandLine>();
        cmd->autoSave = false;
        // release() hands the cloud over to the command line, so it must not be freed here as
        // well.
        cmd->addCloud(peaksSource().release(), QStringLiteral("lattice"));
        cmd->arguments << ini;
        state.ResumeTiming();
        command.execute(*cmd);
        state.PauseTiming();
        // Read from the command line's own list after execute(), which has to be done before
        // cmd.reset() frees it. The source has 20000 points, so that number would mean it was
        // still in place.
        points = cmd->clouds[0].cloud->size();
        cmd.reset(); // the clouds are freed outside the timing
        state.ResumeTiming();
    }
    state.counters["hash"] = double(points);
}
BENCHMARK(BM_PeaksCommand)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Stays alive for the whole run. It takes argc by reference and may remove arguments meant for
    // Qt before the benchmark library parses the rest.
    QCoreApplication app(argc, argv); // the command line runs without widgets
    return ord_bench::runBenchmarks(argc, argv);
}
