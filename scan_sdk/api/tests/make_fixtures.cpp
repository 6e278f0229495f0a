// Writes the scene files of the facade's caller test into the folder given as argument.
#include "scene_writer/FixtureFile.h"
#include "scene_writer/SceneWriter.h"

#include <iostream>

using namespace scene_writer;

namespace {

// A keyframe of exactly size bytes, padded inside its header tail; with a colour width of
// 40 the record is refused by its size check.
std::string recordOfSize(std::size_t size, bool refused) {
    KeyframeSpec k;
    k.colourSize = {refused ? 40 : 50, 10};
    k.depthSize = {50, 10};
    k.colour = rawColourSection(patternColour(50, 10, 1));
    k.depth = rawDepthSection(patternDepth(50, 10, 1));
    // A camera the frame set-up accepts (its correction grid needs 16 pixels a side).
    k.cameraImageSize = {64, 48};
    k.tail = HeaderTail::Full;
    const std::size_t base = keyframeRecord(k).size();
    k.headerRemainder.assign(size - base, 'r');
    return keyframeRecord(k);
}

SceneSpec sceneWithSummary() {
    SceneSpec s;
    s.blocks.push_back({1, Bytes().u32(4).str()});
    s.blocks.push_back({2, Bytes().u64(1700000000ull).str()});
    s.blocks.push_back({5, Bytes().u64(0xFFFFFFFFFFFFFFFEull).str()});
    s.blocks.push_back({6, Bytes().u32(1).str()});
    s.blocks.push_back({13, Bytes().i32(-1).str()});
    s.blocks.push_back({8, Bytes().u32(2).str()});
    s.blocks.push_back({12, Bytes().u32(1).str()});
    for (int i = 0; i < 3; ++i) s.keyframes.push_back(keyframeRecord(sampleKeyframe(i, true)));
    return s;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: make_fixtures <folder>\n";
        return 1;
    }
    const std::string dir = argv[1];
    const auto cipher = velm_interface::CipherSettings::builtIn();
    SceneSpec good = sceneWithSummary();
    saveFixture(dir, "good.ql", writeScene(good, SceneForm::BinaryData, cipher));
    saveFixture(dir, "light_partly.ql", writeScene(good, SceneForm::LightDataPartlyEnciphered, cipher));
    saveFixture(dir, "light_tail.ql", writeScene(good, SceneForm::LightDataEncipheredTail, cipher));
    saveFixture(dir, "not_a_scene.bin", "QL_BINARY_DATA_-plus some other bytes");
    {
        SceneSpec s;
        s.blocks.push_back({10, Bytes().u32(1).str()});
        std::string f = writeScene(s, SceneForm::BinaryData, cipher);
        f += blockWithSize(77, -1, "");
        saveFixture(dir, "negative_size.ql", f);
    }
    {
        SceneSpec s;
        saveFixture(dir, "no_frames.ql", writeScene(s, SceneForm::BinaryData, cipher));
    }
    {
        SceneSpec s;
        s.blocks.push_back({33, Bytes().f32(2.0f).f32(0.0f).str()});
        saveFixture(dir, "block33.ql", writeScene(s, SceneForm::BinaryData, cipher));
    }
    for (std::size_t size : {10000u, 10001u})
        for (bool refused : {false, true}) {
            SceneSpec s;
            s.keyframes.push_back(recordOfSize(size, refused));
            saveFixture(dir, "record_" + std::to_string(size) + (refused ? "_refused.ql" : ".ql"),
                 writeScene(s, SceneForm::BinaryData, cipher));
        }
    {
        // The last record loses its final bytes: the frame cannot be read.
        SceneSpec s = sceneWithSummary();
        std::string f = writeScene(s, SceneForm::BinaryData, cipher);
        f.resize(f.size() - 100);
        saveFixture(dir, "cut_last_frame.ql", f);
    }
    return 0;
}
