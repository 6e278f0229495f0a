// AprilTag fusion of a whole scene (1000 keyframes x 20 tags) beside reading that scene's
// keyframes alone.
#include "qgeom/TagFusion.h"
#include "scene_writer/SceneWriter.h"
#include "velm/SceneRecord.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>

using namespace scene_writer;

namespace {

// Builds a synthetic scene, writes it to one file and times two stages over it. Both benchmarks
// get the file through a function-local static, so it is written once per process, on first use,
// and both work on the same bytes. One reads the file into a new object on each pass; the other
// reads it once before its loop and times only the gathering of tags.
constexpr int kKeyframes = 1000;
constexpr int kTags = 20;

const std::string& scenePath() {
    static const std::string path = [] {
        std::string p = "/tmp/bench_tag_fusion_scene.ql";
        SceneSpec s;
        CVD::Image<unsigned short> depth(CVD::ImageRef(64, 48), 1000);
        CVD::Image<CVD::Rgb<unsigned char>> colour(CVD::ImageRef(64, 48));
        for (int k = 0; k < kKeyframes; ++k) {
            KeyframeSpec f;
            // Cameras walk along x; tags sit on a wall at z = 1000 in the world.
            f.translation = {-0.5 * k, 0.0, 0.0};
            f.colourSize = {64, 48};
            f.depthSize = {64, 48};
            f.colour = rawColourSection(colour);
            f.depth = rawDepthSection(depth);
            for (int t = 0; t < kTags; ++t) {
                TagDetection d;
                d.id = t;
                // The -0.5k matches the keyframe's x translation. With that taken out, tag t stays
                // at 60t, give or take 0.3: tag 2 in keyframe 10 starts near 120 - 5 = 115. Sides
                // of 40 leave gaps of about 20 between neighbours.
                const float x0 = 60.0f * t - 0.5f * k + 0.3f * std::sin(k * 1.7f + t), y0 = 0.2f * std::cos(k * 2.3f);
                const float c[4][2] = {{0, 0}, {40, 0}, {40, 40}, {0, 40}};
                for (int i = 0; i < 4; ++i) d.corners[i] = {x0 + c[i][0], y0 + c[i][1], 1000.0f};
                f.tags.push_back(d);
                f.centres.push_back({t, {x0 + 20, y0 + 20, 1000.0f}});
            }
            s.keyframes.push_back(keyframeRecord(f));
        }
        const std::string bytes = writeScene(s, SceneForm::BinaryData, velm_interface::CipherSettings::builtIn());
        // The temporary stream closes at the end of this statement, so the file is flushed before
        // its path is returned.
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }();
    return path;
}

void BM_ReadWholeFile(benchmark::State& st) {
    for (auto _ : st) {
        velm_interface::VelmQlFileInterface scene;
        benchmark::DoNotOptimize(scene.readWholeFile(scenePath(), nullptr, nullptr, false, true, {}, true));
    }
}
BENCHMARK(BM_ReadWholeFile)->Unit(benchmark::kMillisecond);

void BM_FuseTags(benchmark::State& st) {
    velm_interface::VelmQlFileInterface scene;
    scene.readWholeFile(scenePath(), nullptr, nullptr, false, true, {}, true);
    std::vector<AprilTagRecord> tags;
    for (auto _ : st) qgeom::gatherSceneAprilTags(scene.keyframes, tags);
    st.counters["tags"] = static_cast<double>(tags.size());
    // back() on an empty vector is undefined, hence the test.
    st.counters["hash"] = tags.empty() ? 0 : tags.back().points[0][0];
}
BENCHMARK(BM_FuseTags)->Unit(benchmark::kMillisecond);

} // namespace
