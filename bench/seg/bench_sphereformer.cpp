// SphereFormer patch building per patch, split by level and builder, against two floors
// measured in the same run: one std::stable_sort of P int64 triples (the builders are a
// handful of such sorts per level) and the FKAConv hierarchy of the same patch. The
// end-to-end run gives seconds per 10^6 points with the generated graph and the share of the
// patch loop against the runtime.
#include "engine/fkaconv_hierarchy.h"
#include "engine/patch_inference.h"
#include "engine/spatial.h"
#include "model/manifest.h"
#include "model/sphereformer_inputs.h"
#include "model/validation.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>

using namespace ravel;

namespace {
// A 100 m x 100 m tile with 5 m of relief, 10^6 points: a terrestrial scan thinned.
const std::vector<float>& tile() {
    // Built on the first call and shared by every later one, so all cases read the same 10^6
    // points; the fixed seed makes them the same in each run as well.
    static const std::vector<float> pos = [] {
        std::mt19937_64 rng(7);
        std::vector<float> p(3 * 1000000);
        for (size_t i = 0; i < p.size() / 3; ++i) {
            // The draws are three separate statements, so x, y and z take their numbers from the
            // generator in a fixed order. The range 2^24 is the largest in which a float holds
            // every integer exactly, so the cast loses nothing.
            p[3 * i] = static_cast<float>(boundedDraw(rng, 1u << 24)) * (100.0f / (1u << 24));
            p[3 * i + 1] = static_cast<float>(boundedDraw(rng, 1u << 24)) * (100.0f / (1u << 24));
            p[3 * i + 2] = static_cast<float>(boundedDraw(rng, 1u << 24)) * (5.0f / (1u << 24));
        }
        return p;
    }();
    return pos;
}

// Windows and quant sizes doubling per level; every capacity at the patch size, so no patch
// of this tile is refused.
ModelInfo sphereModel(int64_t points) {
    ModelInfo m;
    m.model_name = "SphereFormer";
    m.in_channels = 3;
    for (int l = 0; l < 5; ++l) {
        // The scale runs 1, 2, 4, 8, 16. Window and quant grow together, so their ratio stays the
        // same at every level: 1.6 / 0.05 = 32 cells per axis here, and 20 / 0.5 = 2 / 0.05 = 40
        // for the sph pair. At the last level the car window is 25.6 and its quant 0.8.
        const float s = static_cast<float>(1 << l);
        for (int a = 0; a < 3; ++a) {
            m.car_window.push_back(1.6f * s);
            m.car_quant.push_back(0.05f * s);
        }
        m.sph_window.insert(m.sph_window.end(), {20.0f * s, 20.0f * s, 2.0f * s});
        m.sph_quant.insert(m.sph_quant.end(), {0.5f * s, 0.5f * s, 0.05f * s});
    }
    m.caps_c = {points, points, points, points};
    m.caps_w = std::vector<int64_t>(10, points);
    // The product is taken in int64; for 16384 points it is 268435456.
    m.caps_m = std::vector<int64_t>(10, points * points);
    m.graph_patch_points = static_cast<int32_t>(points);
    // The capacities must be filled before this call, which takes them as arguments. The names
    // keep the order in which sphereInputSet lists the inputs.
    for (const SphereInput& in : sphereInputSet(points, m.caps_c, m.caps_w)) m.input_names.push_back(in.name);
    return m;
}

// The patch owns its cloud, and indices refer to points of that cloud. Entry i of indices has its
// coordinates at positions[3 * i] to positions[3 * i + 2], so the two must be filled in the same
// order.
struct Patch {
    std::unique_ptr<SubsampledCloud> cloud;
    std::vector<int64_t> indices;
    std::vector<float> positions;
};
// The P nearest points of the tile's middle, in neighbour order as the patch loop gives them.
Patch patchOf(int64_t points) {
    Patch p;
    p.cloud = std::make_unique<SubsampledCloud>();
    // This copies the whole tile, 12 MB of floats, because the builder takes a cloud and not only
    // the patch's points.
    p.cloud->positions = tile();
    p.cloud->count = tile().size() / 3;
    p.indices = knnSearch(tile(), {50.0f, 50.0f, 2.5f}, static_cast<int>(points));
    for (int64_t i : p.indices) p.positions.insert(p.positions.end(), &tile()[3 * i], &tile()[3 * i] + 3);
    return p;
}

// Hashes the raw bytes of the float and int32 arrays, each byte xored in and then multiplied.
// Floats count by bit pattern, so even 0.0 and -0.0 give different results. Array lengths and
// borders are not mixed in, so the hash covers the values and their order but not how they are
// split between arrays.
uint64_t hashPatch(const PatchInputs& p) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](const void* d, size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(d);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    for (const auto& v : p.namedFloats) mix(v.data(), v.size() * sizeof(float));
    for (const auto& v : p.namedInt32s) mix(v.data(), v.size() * sizeof(int32_t));
    return h;
}

double stableSortFloorNs(const Patch& p) {
    // Voxel triples of the patch at the level-0 quant, sorted once as the partitions sort them.
    std::vector<std::array<int64_t, 3>> triples(p.indices.size());
    // Each coordinate becomes the number of its 5 cm cell: 12.34 m gives floor(246.8) = 246.
    for (size_t i = 0; i < triples.size(); ++i)
        for (int a = 0; a < 3; ++a) triples[i][a] = static_cast<int64_t>(std::floor(p.positions[3 * i + a] / 0.05f));
    double best = 1e30;
    for (int r = 0; r < 20; ++r) {
        // Each round needs a fresh unsorted copy, since sorting an already sorted array would take
        // a different time. The copy is made before the clock starts.
        auto copy = triples;
        const auto t0 = std::chrono::steady_clock::now();
        std::stable_sort(copy.begin(), copy.end());
        // The smallest of the 20 rounds is kept, as other load on the machine can only lengthen a
        // round.
        best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(copy.data());
    }
    return best;
}

double fkaconvNs(const Patch& p) {
    const int64_t P = static_cast<int64_t>(p.indices.size());
    // Each stage keeps a quarter of the one before: 1024 points give 256, 64, 16 and 4.
    const std::vector<int32_t> stages = {static_cast<int32_t>(P / 4), static_cast<int32_t>(P / 16),
                                         static_cast<int32_t>(P / 64), static_cast<int32_t>(P / 256)};
    double best = 1e30;
    for (int r = 0; r < 5; ++r) {
        // Reseeding in each round gives every build the same random draws, so the five times
        // measure the same work.
        std::mt19937_64 rng(1);
        const auto t0 = std::chrono::steady_clock::now();
        FKAConvHierarchy h = buildFkaconvHierarchy(p.positions, stages, 16, rng);
        best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(h.tables.data());
    }
    return best;
}
}  // namespace

// Model and patch are prepared before the loop, and the floors are measured after it, so neither
// counts towards the benchmark's own time. That time does include hashing the output, whereas
// patch_us is summed from the builder times alone.
static void BM_SpherePatch(benchmark::State& state) {
    const int64_t P = state.range(0);
    const ModelInfo model = sphereModel(P);
    const Patch patch = patchOf(P);
    SpherePatchTimes times;
    uint64_t hash = 0;
    int64_t patches = 0;
    for (auto _ : state) {
        PatchInputs out = buildSpherePatch(model, *patch.cloud, patch.indices, &times);
        hash = hashPatch(out);
        ++patches;
        benchmark::DoNotOptimize(out.namedInt32s.data());
    }
    double total = 0;
    // Indexed by the builder number b, so the names must stand in the order of the slots in
    // times.ns, and BuilderCount must not exceed eight.
    static const char* const kBuilders[] = {"feat", "car", "sph", "subm", "parents", "down", "inv", "mean"};
    for (int l = 0; l < kSphereLevels; ++l)
        for (int b = 0; b < SpherePatchTimes::BuilderCount; ++b) {
            // The slots are read as nanoseconds summed over all patches: 8000000 ns over 1000
            // patches gives 8 us.
            const double us = times.ns[l][b] / static_cast<double>(patches) * 1e-3;
            total += us;
            if (times.ns[l][b] > 0) state.counters["L" + std::to_string(l) + "_" + kBuilders[b] + "_us"] = us;
        }
    const double sortUs = stableSortFloorNs(patch) * 1e-3;
    const double fkaUs = fkaconvNs(patch) * 1e-3;
    state.counters["patch_us"] = total;
    state.counters["us_per_point"] = total / static_cast<double>(P);
    state.counters["stable_sort_us"] = sortUs;
    state.counters["ratio_to_sort"] = total / sortUs;
    state.counters["fkaconv_us"] = fkaUs;
    state.counters["ratio_to_fkaconv"] = total / fkaUs;
    // Counters are doubles, which hold integers exactly only up to 2^53, so just the low 32 bits
    // are reported. The value comes from the last patch built.
    state.counters["hash_lo32"] = static_cast<double>(hash & 0xffffffffu);
}
BENCHMARK(BM_SpherePatch)->Arg(1024)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole run over 10^6 points with the generated graph (1024 points per patch).
static void BM_SphereEndToEnd(benchmark::State& state) {
    std::string error;
    if (!OnnxRuntime::instance().load({RAVEL_ORT_LIB}, &error)) throw std::runtime_error(error);
    const std::string path = std::string(RAVEL_MODEL_DIR) + "/sphereformer.onnx";
    InferenceSession session;
    if (!session.create(path, {"CPUExecutionProvider"}, &error)) throw std::runtime_error(error);
    ModelInfo model = loadModelInfo(QString::fromStdString(path));
    // The model takes its inputs and outputs from the open session first, because the validation
    // below compares the model with that same session.
    model.setGraphIO(session);
    if (const std::string e = validateModel(model, describeSessionIO(session)); !e.empty()) throw std::runtime_error(e);
    const size_t n = static_cast<size_t>(state.range(0));
    // Takes the first n points, so n must not exceed 10^6. The tile is uniformly random, so a
    // smaller n covers the same area more thinly: 100000 points make about 10 per square metre
    // instead of 100.
    std::vector<float> pos(tile().begin(), tile().begin() + 3 * n), inten(n);
    for (size_t i = 0; i < n; ++i) inten[i] = pos[3 * i] < 50 ? 20.0f : -20.0f;
    auto sub = subsampleCloud(pos, {}, inten, {}, 0.0, false, {1, 0, nullptr});
    double seconds = 0, compute = 0;
    int patches = 0;
    for (auto _ : state) {
        // The session's counter is read before and after the run, and only the difference is
        // charged to it.
        const uint64_t before = session.runNanoseconds;
        std::mt19937_64 engine(42);
        InferenceParams params;
        const auto t0 = std::chrono::steady_clock::now();
        auto result = runPatchInference(session, model, *sub, params, engine, [&](int done, float) {
            // The last value reported here is the patch count that the per-patch figures divide
            // by.
            patches = done;
            return true;
        });
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        compute = static_cast<double>(session.runNanoseconds - before) * 1e-9;
        benchmark::DoNotOptimize(result.labels.data());
    }
    state.counters["patches"] = patches;
    state.counters["s_per_1e6_pts"] = seconds / static_cast<double>(n) * 1e6;
    // Whatever the session did not count as its own run time is charged to the loop. With 20 s in
    // all, 15 s of it in the session, and 1000 patches, this gives 5000 us per patch for the loop,
    // 15000 us for the runtime and a ratio of 0.33.
    state.counters["loop_us_per_patch"] = (seconds - compute) / patches * 1e6;
    state.counters["ort_us_per_patch"] = compute / patches * 1e6;
    state.counters["loop_to_runtime"] = (seconds - compute) / compute;
}
BENCHMARK(BM_SphereEndToEnd)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
