// exportLAS on 40 frames of 640 x 480 (pinhole and distorted lens), LAS and LAZ, against the
// LAS/LAZ writer alone fed the same records in the same run (writer_share = writer time /
// export time; records_hash shows both ran on the same points); the per-frame split
// (openFrame, camera and helper set-up, image copies); LAZ bytes per point; peak RSS of a whole
// export at 4 and 40 frames, each in a child process.
#include <cstdint>
#include "qbase/Assert.h"
#include "qbase/ThreadSafeImage.h"
#include "qgeom/Camera.h"
#include "qgeom/CameraHelper.h"
#include "quillon_las/lazperf.hpp"
#include "scene_writer/SyntheticRoom.h"

#define QUILLON_BASE_EXCEPTIONS_DECLARED
#include "QuillonAPI.h"
#include "RunBenchmarks.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string tempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("bench_sdk_export_" + std::to_string(getpid()) + "_" + name))
        .string();
}

// A scene of n frames of 640 x 480 around the room, written once per (n, distorted).
const std::string& scene(int frames, bool distorted) {
    static std::map<std::pair<int, bool>, std::string> paths;
    auto& path = paths[{frames, distorted}];
    if (path.empty()) {
        std::vector<scene_writer::RoomView> views(static_cast<std::size_t>(frames));
        for (int i = 0; i < frames; ++i) {
            auto& v = views[static_cast<std::size_t>(i)];
            v.width = 640;
            v.height = 480;
            v.distorted = distorted;
            v.yaw = 0.157 * i;
            v.position = {-1000.0 + 50.0 * i, -100.0, 800.0 - 40.0 * i};
        }
        path = tempPath(std::to_string(frames) + (distorted ? "_distorted.ql" : "_pinhole.ql"));
        const std::string bytes = scene_writer::roomScene(views);
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::atexit([] {
            for (auto& entry : paths) std::filesystem::remove(entry.second);
        });
    }
    return path;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// FNV-1a of the records: the export and the writer alone stay on the same points.
std::uint64_t fnv(const std::string& bytes) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The writer alone on the records of an uncompressed export, into a file as the export does.
double writerAlone(const std::string& records, bool compress, const std::string& out) {
    const auto start = Clock::now();
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    lazperf::writer::named_file::config config(lazperf::vector3(0.01, 0.01, 0.01), lazperf::vector3(), 50000);
    config.pdrf = 2;
    if (!compress) config.chunk_size = 0;
    lazperf::header13 header = config.to_header();
    lazperf::writer::basic_file writer;
    writer.open(file, header, config.chunk_size);
    for (std::size_t at = 0; at + 26 <= records.size(); at += 26) writer.writePoint(records.data() + at);
    writer.close();
    file.close();
    return seconds(start, Clock::now());
}

// Args: distorted (0/1), compress (0/1).
void BM_ExportAgainstWriter(benchmark::State& state) {
    const bool distorted = state.range(0) != 0, compress = state.range(1) != 0;
    const std::string& path = scene(40, distorted);
    const std::string out = tempPath(compress ? "out.laz" : "out.las");
    const std::string plain = tempPath("records.las");
    QuillonAPI api;
    if (api.open(path.c_str(), nullptr) != 0 || api.exportLAS(plain.c_str(), false) != 0) {
        state.SkipWithError("sample scene cannot be exported");
        return;
    }
    const std::string records = readAll(plain).substr(235);
    const double points = static_cast<double>(records.size() / 26);
    double exportTime = 0, writerTime = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        api.exportLAS(out.c_str(), compress);
        const double e = seconds(start, Clock::now());
        const double w = writerAlone(records, compress, out);
        state.SetIterationTime(e);
        exportTime += e;
        writerTime += w;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["points"] = points;
    state.counters["export_pts_per_s"] = points * n / exportTime;
    state.counters["writer_pts_per_s"] = points * n / writerTime;
    state.counters["writer_share"] = writerTime / exportTime;
    state.counters["bytes_per_point"] = static_cast<double>(std::filesystem::file_size(out)) / points;
    state.counters["records_hash"] = static_cast<double>(fnv(records) & 0xFFFFFFFFu);
    std::filesystem::remove(out);
    std::filesystem::remove(plain);
}
BENCHMARK(BM_ExportAgainstWriter)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"distorted", "laz"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// openFrame of all 40 frames (decoding the images and the facade's own camera set-up).
void BM_SplitOpenFrame(benchmark::State& state) {
    const std::string& path = scene(40, state.range(0) != 0);
    QuillonAPI api;
    api.open(path.c_str(), nullptr);
    for (auto _ : state)
        for (int i = 0; i < 40; ++i) benchmark::DoNotOptimize(api.openFrame(i));
}
BENCHMARK(BM_SplitOpenFrame)->Arg(0)->Arg(1)->ArgName("distorted")->Unit(benchmark::kMillisecond)->Iterations(2);

// The export's own camera and ray helper for one 640 x 480 frame.
void BM_SplitCameraAndHelper(benchmark::State& state) {
    scene_writer::RoomView v;
    v.width = 640;
    v.height = 480;
    v.distorted = state.range(0) != 0;
    const auto c = scene_writer::roomCamera(v);
    const std::vector<float> values(c.begin(), c.end());
    for (auto _ : state) {
        auto camera = std::make_shared<qgeom::TangentialCamera>();
        camera->setParameters(values, CVD::ImageRef(640, 480), 200, -1.0f, 3);
        auto helper = qgeom::makeCameraHelper(0, camera);
        benchmark::DoNotOptimize(helper.get());
    }
}
BENCHMARK(BM_SplitCameraAndHelper)->Arg(0)->Arg(1)->ArgName("distorted")->Unit(benchmark::kMillisecond);

// The depth and colour copies of one 640 x 480 frame.
void BM_SplitFrameCopies(benchmark::State& state) {
    ThreadSafeImage<unsigned short> depth(CVD::ImageRef(640, 480));
    ThreadSafeImage<CVD::Rgb<unsigned char>> colour(CVD::ImageRef(640, 480));
    for (auto _ : state) {
        ThreadSafeImage<unsigned short> d;
        ThreadSafeImage<CVD::Rgb<unsigned char>> c;
        d.copyFrom(depth);
        c.copyFrom(colour);
        benchmark::DoNotOptimize(d.data());
        benchmark::DoNotOptimize(c.data());
    }
}
BENCHMARK(BM_SplitFrameCopies)->Unit(benchmark::kMicrosecond);

// Peak RSS of a process that opens the scene and exports it as LAZ (Arg: frames).
void BM_ExportPeakRss(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    const std::string& path = scene(frames, false);
    const std::string out = tempPath("rss.laz");
    double peakMiB = 0;
    for (auto _ : state) {
        // A fresh process image, so that none of this process's memory counts.
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/proc/self/exe", "bench_sdk_export", "--export-child", path.c_str(), out.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("export in the child failed");
        peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    }
    state.counters["peak_rss_MiB"] = peakMiB;
    std::filesystem::remove(out);
}
BENCHMARK(BM_ExportPeakRss)->Arg(4)->Arg(40)->ArgName("frames")->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--export-child") {
        QuillonAPI api;
        return api.open(argv[2], nullptr) == 0 && api.exportLAS(argv[3], true) == 0 ? 0 : 1;
    }
    return ord_bench::runBenchmarks(argc, argv);
}
