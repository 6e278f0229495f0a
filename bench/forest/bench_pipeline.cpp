// Whole forest-inventory pipeline on synthetic scans of 10^6 and 10^7 points (the plot grows at
// constant density), at 1 and 16 threads: wall time per stage and in total, points per second,
// peak memory, and the detection rate and diameter error of the run beside the time.

#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <tbb/global_control.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kavel/pipeline.hpp"
#include "scene_generator.hpp"

namespace {

using Clock = std::chrono::system_clock;

// Keeps the time and text of every log record.
class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
    // Appended under the base class's mutex, but BM_Pipeline clears and reads it directly, so
    // nothing may be logging at that moment.
    std::vector<std::pair<Clock::time_point, std::string>> records;

 protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is only a view into the message, so its text is copied. It is the bare text
        // without the logger's pattern, which lets since() match on how a line begins.
        records.emplace_back(msg.time, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

// Reads one value from the process status, where a line looks like "VmRSS:   123456 kB". The key
// must include the colon, since everything after it goes to std::stol, which skips the blanks and
// stops at the unit. Gives -1 when no line starts with the key.
long statusKb(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    return -1;
}

// Resets the peak resident size of the process (Linux: clear_refs 5).
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

const kavel_test::Scene& sceneWith(std::size_t target) {
    static std::map<std::size_t, std::unique_ptr<kavel_test::Scene>> cache;
    // A reference into the map, so filling slot below fills the cache. The scene itself lives on
    // the heap and keeps its address when other sizes are added.
    auto& slot = cache[target];
    if (!slot) {
        // Density of the default plot, then a plot of the area that holds `target` points,
        // with trees, shrubs and noise in proportion.
        const kavel_test::SceneOptions base;
        // Static, so the default scene is generated just once to count its points, whatever number
        // of sizes is asked for.
        static const double base_points = double(kavel_test::generateScene(base).points.rows());
        const double ratio = double(target) / base_points;
        kavel_test::SceneOptions o = base;
        // Area grows with the square of the half size, hence the root: four times the points need
        // twice the half size. The object counts below follow the area and so take the plain
        // ratio.
        o.plot_half_size = base.plot_half_size * std::sqrt(ratio);
        o.num_upright = int(std::lround(base.num_upright * ratio));
        o.num_leaning = int(std::lround(base.num_leaning * ratio));
        o.num_shrubs = int(std::lround(base.num_shrubs * ratio));
        o.num_noise_points = int(std::lround(base.num_noise_points * ratio));
        slot = std::make_unique<kavel_test::Scene>(kavel_test::generateScene(o));
    }
    return *slot;
}

// FNV-1a over the bytes of every result the run leaves: heights, stripe labels, the per-point
// tree assignment and every tree with its sections. Equal hashes mean bit-identical results.
struct ResultHash {
    std::uint64_t h = 1469598103934665603ull;
    void bytes(const void* data, std::size_t size) {
        const auto* b = static_cast<const unsigned char*>(data);
        // The xor comes before the multiplication, so the result depends on the order of the bytes
        // as well as on their values. The product wraps modulo 2^64.
        for (std::size_t i = 0; i < size; ++i) h = (h ^ b[i]) * 1099511628211ull;
    }
    template <class T>
    void value(const T& v) { bytes(&v, sizeof v); }
    template <class T>
    void values(const std::vector<T>& v) {
        // The length goes in first, so that moving an element from one vector to the next changes
        // the hash: {1, 2}, {3} differs from {1}, {2, 3}.
        value(v.size());
        if (!v.empty()) bytes(v.data(), v.size() * sizeof(T));
    }
    void vec(const Eigen::Vector3d& v) { bytes(v.data(), 3 * sizeof(double)); }
};

std::uint64_t resultHash(const libkavel::KavelProcessor& p) {
    ResultHash r;
    r.values(p.z0);
    r.values(p.stripe.labels);
    r.values(p.trees.tree_id);
    r.values(p.trees.distance_to_axis);
    r.value(p.trees.trees.size());
    // Members are hashed one at a time because the raw bytes of a whole struct could include
    // padding, which may differ between equal results. Adding, dropping or reordering a line here
    // changes the hash, so compare only hashes made with the same list.
    for (const libkavel::TreeDescriptor& t : p.trees.trees) {
        r.value(t.id);
        r.vec(t.axis_direction);
        r.vec(t.axis_bottom);
        r.vec(t.axis_top);
        r.value(t.tilt);
        r.value(t.tilt_within_limit);
        r.value(t.ground_z);
        r.vec(t.highest_point);
        r.value(t.height);
        r.value(t.dbh);
        r.vec(t.centroid);
        r.vec(t.location);
        r.value(t.sections.size());
        for (const libkavel::SectionDescriptor& s : t.sections) {
            r.value(s.x);
            r.value(s.y);
            r.value(s.radius);
            r.value(s.height);
            r.value(s.status);
            r.value(s.sector_coverage);
            r.value(s.outlier_probability);
            r.value(s.inner_points);
        }
    }
    return r.h;
}

// Seconds from the nth_a-th record that starts with a to the nth_b-th that starts with b, both
// counted from 1. Gives -1 if either record is absent, so a stage that never logged its marker
// shows as -1 in the counters.
double since(const std::vector<std::pair<Clock::time_point, std::string>>& r, const std::string& a,
             int nth_a, const std::string& b, int nth_b) {
    auto find = [&](const std::string& prefix, int nth) -> const Clock::time_point* {
        int seen = 0;
        // Bound by reference, so the address returned points at the record in r and not at a copy
        // that ends with the loop.
        for (const auto& [t, text] : r)
            if (text.rfind(prefix, 0) == 0 && ++seen == nth) return &t;
        return nullptr;
    };
    const Clock::time_point* ta = find(a, nth_a);
    const Clock::time_point* tb = find(b, nth_b);
    if (!ta || !tb) return -1.0;
    return std::chrono::duration<double>(*tb - *ta).count();
}

void BM_Pipeline(benchmark::State& state) {
    const std::size_t target = std::size_t(state.range(0));
    const int threads = int(state.range(1));
    // Fetched before the timing and before the log is redirected, so generating the scene enters
    // neither.
    const kavel_test::Scene& scene = sceneWith(target);
    // The limit holds for as long as this object lives, which covers all the runs below.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(threads));

    auto sink = std::make_shared<RecordingSink>();
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench", sink));

    libkavel::Status status = libkavel::Status::Success;
    std::unique_ptr<libkavel::KavelProcessor> proc;
    long base_kb = 0, peak_kb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The old processor goes first, so that two of them are never in memory together and the
        // memory figures belong to one run.
        proc.reset();
        // since() counts markers from the first record, so lines of an earlier round would shift
        // the numbering.
        sink->records.clear();
        proc = std::make_unique<libkavel::KavelProcessor>(scene.points);
        // Done after the processor is built: the peak read after the run then starts from what is
        // resident now, scene and copied points included, and not from an earlier, larger run.
        resetPeak();
        base_kb = statusKb("VmRSS:");
        state.ResumeTiming();
        status = proc->run();
        state.PauseTiming();
        peak_kb = statusKb("VmHWM:");
        state.ResumeTiming();
    }
    spdlog::set_default_logger(previous);

    const auto& r = sink->records;
    // FOREST_BENCH_LOG=1 prints the run's log with each line's time since the start.
    if (const char* dump = std::getenv("FOREST_BENCH_LOG"); dump && *dump == '1' && !r.empty()) {
        for (const auto& [t, text] : r)
            std::fprintf(stderr, "%9.3f %s\n",
                         std::chrono::duration<double>(t - r.front().first).count(), text.c_str());
    }
    // The total and the stage times come from the log's timestamps, not from the benchmark's
    // timer.
    const double total = since(r, "Starting Kavel", 1, "End of Kavel", 1);
    state.counters["status"] = double(int(status));
    state.counters["points"] = double(scene.points.rows());
    state.counters["threads"] = threads;
    state.counters["total_s"] = total;
    state.counters["pts_per_s"] = total > 0 ? double(scene.points.rows()) / total : 0.0;
    // From here each stage starts at the marker that ended the one before, so the stage times join
    // without gaps or overlap. A new stage has to split an existing interval to keep this.
    state.counters["area_s"] = since(r, "Analyzing cloud size", 1, "This cloud has", 1);
    state.counters["normalize_s"] = since(r, "This cloud has", 1, "[HeighNorm] End CSF", 1);
    state.counters["terrain_check_s"] =
        since(r, "[HeighNorm] End CSF", 1, "[HeighNorm] Area discrepancy", 1);
    state.counters["stripe_peel_s"] =
        since(r, "[HeighNorm] Area discrepancy", 1, "[TreePeeler] Total time", 1);
    state.counters["individualize_s"] =
        since(r, "[TreePeeler] Total time", 1, "[Individualize] num valid trees", 1);
    // The peeler logs its total twice per run: the first ends the stripe stage, the second this
    // one.
    state.counters["stem_peel_s"] =
        since(r, "[Individualize] num valid trees", 1, "[TreePeeler] Total time", 2);
    state.counters["sections_s"] = since(r, "[TreePeeler] Total time", 2,
                                         "[SectionExtractor] Computing diameters along stems done", 1);
    state.counters["localize_s"] = since(r, "[SectionExtractor] Computing diameters along stems done",
                                         1, "[LocalizationExtractor] Computing tree DBH and "
                                            "localization done", 1);
    state.counters["base_MB"] = double(base_kb) / 1024.0;
    state.counters["peak_MB"] = double(peak_kb) / 1024.0;

    // Detection: a true tree counts as found when a found tree stands within 30 cm of it at
    // breast height; the diameter error is taken over the found ones.
    std::size_t found = 0;
    double err_sum = 0.0, err_max = 0.0;
    for (const kavel_test::SceneTreeTruth& truth : scene.trees) {
        const Eigen::Vector3d at = truth.positionAtBreastHeight();
        const libkavel::TreeDescriptor* best = nullptr;
        // Starts at the limit and shrinks with each closer tree, so the nearest one strictly
        // inside 30 cm wins: with trees at 0.25 and 0.1 the second is taken.
        double best_d = 0.3;
        for (const libkavel::TreeDescriptor& t : proc->trees.trees) {
            // Only the horizontal distance counts; a difference in height does not prevent a
            // match.
            const double d = (t.location.head<2>() - at.head<2>()).norm();
            if (d < best_d) {
                best_d = d;
                best = &t;
            }
        }
        // Missed trees leave the diameter errors untouched, so those errors mean little without
        // the detection rate beside them.
        if (!best) continue;
        ++found;
        const double e = std::fabs(best->dbh - truth.dbh);
        err_sum += e;
        err_max = std::max(err_max, e);
    }
    // The hash in two exact halves (a counter is a double).
    const std::uint64_t hash = resultHash(*proc);
    state.counters["hash_hi"] = double(hash >> 32);
    state.counters["hash_lo"] = double(hash & 0xFFFFFFFFull);
    std::fprintf(stderr, "result hash, %zu points on %d threads: %016llx\n", target, threads,
                 static_cast<unsigned long long>(hash));
    state.counters["trees_true"] = double(scene.trees.size());
    // Counts every tree the run reported, matched or not, so it can be larger than the number
    // behind the detection rate.
    state.counters["trees_found"] = double(proc->trees.trees.size());
    state.counters["detection_rate"] =
        scene.trees.empty() ? 0.0 : double(found) / double(scene.trees.size());
    state.counters["dbh_err_mean_cm"] = found ? 100.0 * err_sum / double(found) : 0.0;
    state.counters["dbh_err_max_cm"] = 100.0 * err_max;
}

}  // namespace

BENCHMARK(BM_Pipeline)
    ->ArgNames({"points", "threads"})
    ->Args({1000000, 1})
    ->Args({1000000, 16})
    ->Args({10000000, 1})
    ->Args({10000000, 16})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
