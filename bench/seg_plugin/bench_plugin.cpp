// The segmentation plug-in's own costs, apart from the engine:
// - per-cloud work (input arrays, label mapping, the two fields, the class palette) against a
//   memcpy of the same bytes;
// - the dialog's model panel on a 1 GB model file against a plain read of the file;
// - peak resident memory per point of a whole run through the loaded plug-in.
#include "cloud_io.h"
#include "labels.h"
#include "ravel_dialog.h"
#include "RunBenchmarks.h"

#include <oxPointCloud.h>
#include <oxStdPluginInterface.h>
#include <oxTestHost.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/resource.h>
#include <vector>

using namespace ravel;
using namespace ravel::plugin;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Best of three memcpy passes over `bytes` bytes.
double memcpyFloor(size_t bytes) {
    // Both buffers are written when constructed, so their pages are already in memory and the
    // first pass does not pay for page faults.
    std::vector<char> src(bytes, 1), dst(bytes);
    double best = 1e30;
    for (int pass = 0; pass < 3; ++pass) {
        const auto t0 = Clock::now();
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        best = std::min(best, seconds(Clock::now() - t0));
    }
    return best;
}

// Builds a regular grid with 1 cm spacing, 1000 points per row and 1000 rows per layer. Point
// 1234567 lies in column 567, row 234 and layer 1, at (5.67, 2.34, 0.01). Nothing is random, so
// equal n gives equal clouds.
std::unique_ptr<oxPointCloud> blobCloud(size_t n) {
    auto cloud = std::make_unique<oxPointCloud>(QStringLiteral("bench"));
    cloud->reserve(static_cast<unsigned>(n));
    const int index = cloud->addScalarField("intensity");
    oxScalarField& intensity = *cloud->getOXScalarField(index);
    intensity.reserveSafe(n);
    for (size_t i = 0; i < n; ++i) {
        cloud->addPoint(float(i % 1000) * 0.01f, float((i / 1000) % 1000) * 0.01f, float(i / 1000000) * 0.01f);
        // Appended in step with the points, so value i belongs to point i. In every seven points
        // the first three get -1 and the other four get 1.
        intensity.addElement(i % 7 < 3 ? -1.0 : 1.0);
    }
    return cloud;
}

// This is the highest resident size the process has reached so far, in KiB on Linux. It never
// falls when memory is freed, so a large run hides the peak of any smaller one after it.
long maxRssKiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// One whole run through the loaded plug-in (CPU, batch size 8, the model's 512 points per
// patch). It runs first, and its sizes from small to large, so each one's peak is its own.
void BM_RunPeakRss(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    // Declared before the plug-in, so it is destroyed after it and the temporary settings last as
    // long as the plug-in is loaded.
    oxTestHost::TempSettingsStore settings;
    oxTestHost::LoadedPlugin loaded(QStringLiteral(QRAVEL_PLUGIN_FILE));
    oxStdPluginInterface* plugin = loaded.standard();
    if (!plugin) {
        state.SkipWithError("plug-in not loaded");
        return;
    }
    oxTestHost::RecordingMainApp app;
    plugin->attachApplication(&app);
    QAction* action = plugin->pluginActions().front();
    double total = 0.0;
    long before = 0, after = 0;
    for (auto _ : state) {
        // Building the cloud and preparing the dialog's answers stay out of the timed part.
        state.PauseTiming();
        // The unique_ptr gives up the cloud here and will not delete it. The raw pointer is used
        // again after the run to look for the label field.
        oxPointCloud* cloud = blobCloud(n).release();
        app.adopt(cloud);
        app.setSelection({cloud});
        // The answer has to be in place before the action is triggered, because the trigger opens
        // the dialog and returns only once it has been dealt with.
        oxTestHost::answerNextModal([](QWidget* w) {
            auto* path = w->findChild<QLineEdit*>(QStringLiteral("modelPath"));
            path->setText(QStringLiteral(RAVEL_MODEL_DIR "/pointnet_i.onnx"));
            // setText alone does not emit editingFinished, which Qt sends when a user leaves the
            // field or presses Enter, so it is emitted by hand.
            Q_EMIT path->editingFinished();
            w->findChild<QComboBox*>(QStringLiteral("executionMode"))->setCurrentIndex(1);
            w->findChild<QSpinBox*>(QStringLiteral("patchBatchSize"))->setValue(8);
            w->findChild<QPushButton*>(QStringLiteral("applyButton"))->click();
        });
        // Read once the cloud exists, so the cloud's own memory is already in the peak and the
        // growth shows only what the run adds above it.
        before = maxRssKiB();
        state.ResumeTiming();
        const auto t0 = Clock::now();
        action->trigger();
        total += seconds(Clock::now() - t0);
        after = maxRssKiB();
        // A negative index means that no field has this name, so a run that ended without a result
        // is reported as an error and not as a fast time.
        if (cloud->getScalarFieldIndexByName("Ravel.label") < 0) state.SkipWithError("the run wrote no labels");
    }
    state.counters["s"] = total / static_cast<double>(state.iterations());
    state.counters["peak_rss_MB"] = static_cast<double>(after) / 1024.0;
    // The sizes are in KiB, hence the factor 1024: a growth of 97656 KiB over 10^6 points is about
    // 100 bytes per point.
    state.counters["peak_growth_B_per_point"] = static_cast<double>(after - before) * 1024.0 / static_cast<double>(n);
}
BENCHMARK(BM_RunPeakRss)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PerCloudWork(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    auto cloud = blobCloud(n);
    ModelInfo model;
    model.num_classes = 2;
    model.label_values = {10, 20};
    model.label_names = {"ground", "object"};
    const auto map = makeLabelMap(model);
    std::vector<int> classes(n);
    std::vector<float> confidences(n);
    for (size_t i = 0; i < n; ++i) {
        // The same rule as in blobCloud, so class 0 falls on the points with intensity -1 and
        // class 1 on the others.
        classes[i] = i % 7 < 3 ? 0 : 1;
        confidences[i] = 0.5f + 0.5f * float(i % 2);
    }
    // Bytes written: xyz and intensity arrays, mapped labels, two fields, RGB colours.
    const size_t bytes = n * (12 + 4 + 4 + 4 + 4 + 3);
    // At 31 bytes per point, 10^7 points make 310 MB, and the floor needs two buffers of that
    // size. They are freed before the loop begins.
    const double floor = memcpyFloor(bytes);
    double total = 0.0, hash = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // The handle is kept in a variable because cloudArrays receives only the raw pointer taken
        // from it.
        const oxScalarField::Shared source = intensitySource(*cloud);
        const CloudArrays arrays = cloudArrays(*cloud, source.data(), model);
        const std::vector<int> labels = mapLabels(classes, *map);
        oxScalarField::Shared labelField;
        addFilledField(*cloud, "Ravel.label", labels, &labelField);
        addFilledField(*cloud, "Ravel.confidence", confidences);
        colorPointsByClass(*cloud, classes, *map);
        total += seconds(Clock::now() - t0);
        // Reads single values from the arrays, the label field and the colours, so the results are
        // used and a change in them can show up in the counter. The sum is divided by the
        // iterations at the end, which keeps it comparable between runs of different length.
        hash += arrays.xyz[3 * (n - 1)] + arrays.intensity[n / 2] + labelField->getValue(n - 1) +
                cloud->getPointColor(static_cast<unsigned>(n / 3)).g;
        state.PauseTiming();
        // Brings the cloud back to its intensity field without colours, so that each iteration
        // starts from the same state. Each index is looked up by name just before its deletion,
        // since removing a field may shift the others.
        cloud->deleteScalarField(cloud->getScalarFieldIndexByName("Ravel.confidence"));
        cloud->deleteScalarField(cloud->getScalarFieldIndexByName("Ravel.label"));
        cloud->unallocateColors();
        state.ResumeTiming();
    }
    const double perRun = total / static_cast<double>(state.iterations());
    state.counters["ns_per_point"] = perRun / static_cast<double>(n) * 1e9;
    state.counters["memcpy_ns_per_point"] = floor / static_cast<double>(n) * 1e9;
    state.counters["x_memcpy"] = perRun / floor;
    state.counters["hash"] = hash / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PerCloudWork)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);

// A model file of about 1 GB: a field the manifest scan has to pass over (unknown to ONNX,
// so skipped by any reader) in front of a real model with its embedded manifest.
QString bigModel(QTemporaryDir& dir) {
    // Returns a null string if the model cannot be read or the output cannot be opened, which the
    // caller checks with isEmpty.
    const QString path = dir.path() + QStringLiteral("/big.onnx");
    QFile model(QStringLiteral(RAVEL_MODEL_DIR "/pointnet_i.onnx"));
    if (!model.open(QIODevice::ReadOnly)) return {};
    const QByteArray tail = model.readAll();
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly)) return {};
    const uint64_t payload = 1ull << 30;
    QByteArray head;
    // The tag is 100 * 8 + 2 = 802. Its low seven bits, 0x22, go first with the continuation bit
    // set, giving 0xA2, and the rest, 802 >> 7 = 6, follows as 0x06.
    head.append(char(0xA2)).append(char(0x06));  // field 100, length-delimited
    // Writes the length as a varint, seven bits at a time from the low end, with the top bit set
    // on every byte but the last. 2^30 becomes 80 80 80 80 04.
    for (uint64_t v = payload; ; v >>= 7) {
        if (v < 0x80) {
            head.append(char(v));
            break;
        }
        head.append(char((v & 0x7F) | 0x80));
    }
    out.write(head);
    const QByteArray chunk(1 << 20, '\0');
    // The chunk size must divide the payload exactly, here 1024 chunks of 1 MiB. Otherwise more
    // bytes would be written than the length announces, and the real model would not begin where a
    // reader expects it.
    for (uint64_t done = 0; done < payload; done += chunk.size()) out.write(chunk);
    out.write(tail);
    return path;
}

// Reads the file in 1 MiB pieces and keeps the fastest of three passes, which favours a pass
// served from the page cache. Gives 0 if the file cannot be opened.
double plainRead(const QString& path) {
    double best = 1e30;
    std::vector<char> buffer(1 << 20);
    for (int pass = 0; pass < 3; ++pass) {
        const auto t0 = Clock::now();
        std::FILE* f = std::fopen(path.toLocal8Bit().constData(), "rb");
        if (!f) return 0.0;
        size_t got = 0;
        while ((got = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) benchmark::DoNotOptimize(buffer.data());
        std::fclose(f);
        best = std::min(best, seconds(Clock::now() - t0));
    }
    return best;
}

void BM_ModelPanelOn1GBModel(benchmark::State& state) {
    oxTestHost::TempSettingsStore settings;
    // Removes the directory and the big file in it when the function returns. The dialog is
    // declared later and so is destroyed first.
    QTemporaryDir dir;
    const QString path = bigModel(dir);
    if (path.isEmpty()) {
        state.SkipWithError("could not write the 1 GB model");
        return;
    }
    const double floor = plainRead(path);
    // Constructed outside the loop, so only the refresh of the panel is timed.
    RavelDialog dialog(path, nullptr, nullptr, {"CPUExecutionProvider"});
    double total = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        dialog.updateModelKnowledge();
        total += seconds(Clock::now() - t0);
    }
    const double perRun = total / static_cast<double>(state.iterations());
    state.counters["ms"] = perRun * 1e3;
    state.counters["read_ms"] = floor * 1e3;
    state.counters["x_plain_read"] = perRun / floor;
    state.counters["points_box"] = dialog.pointsPerPatch();  // 512: the manifest was found
}
BENCHMARK(BM_ModelPanelOn1GBModel)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// The Qt application must exist before any benchmark creates a widget. A case that calls
// SkipWithError makes runBenchmarks return 1, so the program's exit status shows it.
int main(int argc, char** argv) {
    oxTestHost::ensureApplication();
    return ord_bench::runBenchmarks(argc, argv);
}
