// open of 10,000 annotations with four fields each (µs per annotation block) and of 100 photos
// of 1 MB (MB/s against a plain read of the same file); coverage builds per cell for trees of
// 10^3 to 10^6 cells; an exchange keyframe of 1920 x 1440 through readKeyframe against a memcpy
// of its pixels. Each benchmark reports a hash of what it read.
#include "qbase/Assert.h"
#include "qgeom/PrimitiveGeometry.h"
#include "scene_writer/ContentWriter.h"
#include "velm/SceneRecord.h"

#define QUILLON_BASE_EXCEPTIONS_DECLARED
#include "QuillonAPI.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

using namespace scene_writer;

namespace {

// Keeps the content both in memory and on disk, so benchmarks can open the path and still ask for
// the exact size. The process id in the name keeps parallel runs apart. The object owns the file
// on disk, so a copy would delete it a second time.
struct File {
    std::string path;
    std::string bytes;
    File(const std::string& name, std::string content)
        : path((std::filesystem::temp_directory_path() /
                ("bench_sdk_content_" + std::to_string(getpid()) + "_" + name))
                   .string()),
          bytes(std::move(content)) {
        // Writes from bytes because content has already been moved from. The temporary stream
        // flushes and closes at the end of this statement, so the file is complete before anyone
        // opens it.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // The instances are function-local statics, so this runs at normal process exit and not
    // between benchmarks.
    ~File() { std::filesystem::remove(path); }
};

std::string sceneOf(std::vector<SceneBlock> blocks) {
    SceneSpec s;
    // With no frames in the scene, the time to open it comes from the given blocks and not from
    // keyframes.
    s.frameCount = 0;
    s.blocks = std::move(blocks);
    return writeScene(s, SceneForm::BinaryData, velm_interface::CipherSettings::builtIn());
}

constexpr int kAnnotations = 10000;
constexpr int kPhotos = 100;
constexpr std::size_t kPhotoBytes = 1 << 20;

// The scene is built on the first call and shared afterwards. Benchmarks call this before their
// timing loop, so the construction is not measured.
const File& annotationScene() {
    static const File f("annotations.ql", [] {
        std::vector<SceneBlock> blocks;
        // Each pass adds five blocks, one common body and four fields that carry the same index i,
        // which makes 50,000 blocks for 10,000 annotations.
        for (int i = 0; i < kAnnotations; ++i) {
            AnnotationCommonSpec c;
            c.id = "annotation-" + std::to_string(i);
            c.aux = std::array<std::uint8_t, 16>{};
            blocks.push_back({310, annotationCommonBody(c)});
            blocks.push_back({350, fieldBlockBody({i, 0, "Caption", 0, 0, text("caption " + std::to_string(i))})});
            blocks.push_back({351, fieldBlockBody({i, 0, "WebLink", 1, 0, text("http://example.org/" + std::to_string(i))})});
            blocks.push_back({350, fieldBlockBody({i, 0, "Details", 1, 0, text(std::string(64, 'd'))})});
            // Unlike the three text fields, this value is packed binary: three doubles followed by
            // a 32-bit integer.
            blocks.push_back({355, fieldBlockBody({i, 0, "Lat/Long", 1, 0, Bytes().f64(47.1).f64(8.5).f64(400).i32(1).str()})});
        }
        return sceneOf(std::move(blocks));
    }());
    return f;
}

const File& photoScene() {
    static const File f("photos.ql", [] {
        std::string jpeg = tinyJpeg(256, 192);
        // Pads the small JPEG with zero bytes to exactly 1,048,576, so the block has the size of a
        // real photo while the encoded picture stays 256 x 192.
        jpeg.resize(kPhotoBytes, '\0');
        std::vector<SceneBlock> blocks;
        for (int i = 0; i < kPhotos; ++i) {
            HiResPhotoSpec p;
            // Has to copy and not move, since the same padded JPEG goes into each of the 100
            // blocks.
            p.photo = jpeg;
            p.thumbnail = tinyJpeg(32, 24);
            p.index = i;
            blocks.push_back({500, hiResPhotoBody(p)});
        }
        return sceneOf(std::move(blocks));
    }());
    return f;
}

// The per-block counter is a rate that is then inverted: elapsed time / (10,000 * iterations). An
// open that takes 20 ms would give 0.02 / 10,000 = 2e-6 seconds, printed as 2u.
void BM_OpenAnnotations(benchmark::State& state) {
    const File& f = annotationScene();
    std::size_t count = 0;
    for (auto _ : state) {
        // A new object per iteration makes each open start from nothing; its destruction falls
        // within the measured time too.
        QuillonAPI api;
        if (api.open(f.path.c_str(), nullptr) != 0)
            state.SkipWithError("open failed");
        count = api.numScenePointAnnotations();
    }
    // Seconds per annotation block (four field blocks each), printed with an SI prefix.
    state.counters["us_per_annotation_block"] =
        benchmark::Counter(static_cast<double>(kAnnotations) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["annotations"] = static_cast<double>(count);
}

void BM_OpenPhotos(benchmark::State& state) {
    const File& f = photoScene();
    std::size_t count = 0;
    for (auto _ : state) {
        QuillonAPI api;
        if (api.open(f.path.c_str(), nullptr) != 0)
            state.SkipWithError("open failed");
        count = api.numSceneHighResPhotos();
    }
    // Uses the size of the whole file, as BM_PlainReadPhotos does, so the two rates can be
    // compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(f.bytes.size()) * state.iterations());
    state.counters["photos"] = static_cast<double>(count);
}

// The floor: the same file read into memory in one piece.
void BM_PlainReadPhotos(benchmark::State& state) {
    const File& f = photoScene();
    // Allocated once before the loop, so the floor contains no allocation of the large buffer.
    std::string buffer(f.bytes.size(), '\0');
    std::uint64_t sum = 0;
    for (auto _ : state) {
        // Reopening puts the read position back at the start and includes the cost of opening,
        // which api.open also has to pay.
        std::ifstream in(f.path, std::ios::binary);
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        sum += static_cast<unsigned char>(buffer[buffer.size() / 2]);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(f.bytes.size()) * state.iterations());
    // The sum gains one sample byte per iteration, so this value depends on the iteration count as
    // well as on the file content.
    state.counters["check"] = static_cast<double>(sum % 251);
}

// A full quadtree down to the depth that holds about `cells` cells, every leaf occupied
// except a scattered fifth.
CoverageTree fullTree(std::int64_t cells) {
    // A full tree with one more level has 4 * total + 1 cells, and the loop stops before that
    // exceeds the limit. The limit is therefore not the size: 1,000 gives 341 cells at depth 4,
    // and 1,000,000 gives 349,525 at depth 9. A limit below 5 leaves the root alone.
    CoverageTree t;
    int depth = 0;
    std::int64_t total = 1;
    while (total * 4 + 1 <= cells) {
        total = total * 4 + 1;
        ++depth;
    }
    // The fixed seed gives the same occupied leaves in each run, so times and areas stay
    // comparable.
    std::mt19937 rng(7);
    // The limit is never below the final count, so the pushes below don't reallocate children.
    t.children.reserve(static_cast<std::size_t>(cells));
    t.children.push_back({kNoCoverageChild, kNoCoverageChild, kNoCoverageChild, kNoCoverageChild});
    // children and cellStates are parallel arrays: each cell pushes to both, and one index
    // addresses both.
    t.cellStates.push_back(0);
    // Breadth by levels keeps the indices dense.
    std::vector<std::uint32_t> level{0};
    for (int d = 0; d < depth; ++d) {
        std::vector<std::uint32_t> next;
        for (std::uint32_t c : level)
            for (int k = 0; k < 4; ++k) {
                // The size before the push is the index the new cell will get, so the parent can
                // be linked first.
                const auto idx = static_cast<std::uint32_t>(t.children.size());
                t.children[c][k] = idx;
                t.children.push_back({kNoCoverageChild, kNoCoverageChild, kNoCoverageChild, kNoCoverageChild});
                // Only the deepest level draws a random number; inner cells keep state 0. At depth
                // 4, roughly 205 of the 256 leaves end up occupied.
                t.cellStates.push_back(d + 1 == depth ? (rng() % 5 != 0) : 0);
                next.push_back(idx);
            }
        level.swap(next);
    }
    t.cellCount = static_cast<std::uint32_t>(t.children.size());
    // Each level doubles the side, so the root box spans 2^depth units: 16 at depth 4 and 512 at
    // depth 9.
    const std::int32_t side = 1 << depth;
    t.rootBox = {0, 0, side, side, coverageMid(0, side), coverageMid(0, side)};
    t.cellSizeX = t.cellSizeY = 0.01;
    return t;
}

void BM_PlaneCoverageMesh(benchmark::State& state) {
    const CoverageTree t = fullTree(state.range(0));
    PlaneGeometry g;
    g.normal = TooN::makeVector(0.1, 0.2, 1.0);
    // Mesh and area live outside the loop, so one mesh object is passed to each build.
    SurfaceMesh mesh;
    float area = 0;
    for (auto _ : state)
        buildPlaneCoverage(t, g, mesh, area);
    // Counts the cells really built and not the benchmark argument, which is only an upper limit.
    state.SetItemsProcessed(static_cast<std::int64_t>(t.cellCount) * state.iterations());
    state.counters["cells"] = t.cellCount;
    state.counters["area"] = area;
    // positions is a flat array with three coordinates per vertex, hence the division.
    state.counters["vertices"] = static_cast<double>(mesh.positions.size() / 3);
}

// Passes nullptr in place of a mesh, so only the area comes back. The gap to BM_PlaneCoverageMesh
// shows roughly what producing the mesh costs.
void BM_PlaneCoverageArea(benchmark::State& state) {
    const CoverageTree t = fullTree(state.range(0));
    PlaneGeometry g;
    float area = 0;
    for (auto _ : state)
        buildPlaneCoverage(t, g, nullptr, area);
    state.SetItemsProcessed(static_cast<std::int64_t>(t.cellCount) * state.iterations());
    state.counters["area"] = area;
}

void BM_CylinderCoverageMesh(benchmark::State& state) {
    const CoverageTree t = fullTree(state.range(0));
    CylinderGeometry g;
    g.radius = 3.0;
    g.axis = TooN::makeVector(0.0, 0.0, 1.0);
    SurfaceMesh mesh;
    float area = 0;
    for (auto _ : state)
        buildCylinderCoverage(t, g, mesh, area);
    state.SetItemsProcessed(static_cast<std::int64_t>(t.cellCount) * state.iterations());
    state.counters["area"] = area;
}

// The counterpart of BM_CylinderCoverageMesh without a mesh, with the same radius but the axis
// left at its default.
void BM_CylinderCoverageArea(benchmark::State& state) {
    const CoverageTree t = fullTree(state.range(0));
    CylinderGeometry g;
    g.radius = 3.0;
    float area = 0;
    for (auto _ : state)
        buildCylinderCoverage(t, g, nullptr, area);
    state.SetItemsProcessed(static_cast<std::int64_t>(t.cellCount) * state.iterations());
    state.counters["area"] = area;
}

constexpr std::uint32_t kExW = 1920, kExH = 1440;

const File& exchangeScene() {
    static const File f("exchange.ql", [] {
        ExchangeKeyframeSpec k;
        // Section and full size are set to the same value, so the keyframe covers the whole image
        // and no part is left out.
        k.colourSize = k.colourSection = {kExW, kExH};
        k.depthSize = k.depthSection = {kExW, kExH};
        return exchangeFile({{0, Bytes().u32(1).str()}, {1000, exchangeKeyframeBody(k)}});
    }());
    return f;
}

// Detecting the kind and reading the metadata happen once, before the loop, and in that order
// because readMetadata takes the detected kind. The loop then times readKeyframe alone, for frame
// 0 on the same open stream.
void BM_ExchangeKeyframe(benchmark::State& state) {
    const File& f = exchangeScene();
    velm_interface::VelmQlFileInterface scene;
    std::ifstream in(f.path, std::ios::binary);
    scene.kind = velm_interface::detectFileKind(in);
    scene.readMetadata(scene.kind, in, true, true, false, true);
    velm_interface::VelmKeyframeData kf;
    std::uint64_t check = 0;
    for (auto _ : state) {
        scene.readKeyframe(in, 0, kf);
        // Reads a pixel from the middle of the colour image and the last pixel of the depth image,
        // so both must have been filled to full size.
        check += kf.colourImage[kExH / 2][kExW / 2].red + kf.depthImage[kExH - 1][kExW - 1];
    }
    // Three colour bytes and two depth bytes per pixel make 13,824,000 bytes per iteration, the
    // same amount that BM_ExchangePixelsMemcpy copies.
    state.SetBytesProcessed(static_cast<std::int64_t>(kExW) * kExH * 5 * state.iterations());
    state.counters["check"] = static_cast<double>(check % 65521);
}

// The floor: the pixel bytes copied once.
void BM_ExchangePixelsMemcpy(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(kExW) * kExH * 5;
    std::vector<char> src(n, 1), dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(n) * state.iterations());
}

} // namespace

BENCHMARK(BM_OpenAnnotations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenPhotos)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReadPhotos)->Unit(benchmark::kMillisecond);
// The arguments are upper limits for fullTree; the trees really hold 341, 5,461, 87,381 and
// 349,525 cells.
BENCHMARK(BM_PlaneCoverageMesh)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaneCoverageArea)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CylinderCoverageMesh)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CylinderCoverageArea)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExchangeKeyframe)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExchangePixelsMemcpy)->Unit(benchmark::kMillisecond);
