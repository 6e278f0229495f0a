// Writes the scene files of the frame and scene query tests into the folder given as argument.
#include "scene_writer/FixtureFile.h"
#include "scene_writer/SceneWriter.h"

#include <iostream>

using namespace scene_writer;

namespace {

// A square tag of side 20 whose corner 0 is at (x, y) and depth z in camera coordinates.
void addTag(KeyframeSpec& k, std::int32_t id, float x, float y, float z) {
    TagDetection d;
    d.id = id;
    const float corners[4][2] = {{0, 0}, {20, 0}, {20, 20}, {0, 20}};
    for (int c = 0; c < 4; ++c) d.corners[c] = {x + corners[c][0], y + corners[c][1], z};
    k.tags.push_back(d);
    k.centres.push_back({id, {x + 10, y + 10, z}});
}

// Depth w x h of constant d with one hole at (5, 5); colour white left of column 32, black right.
KeyframeSpec plainFrame(int w, int h, std::uint16_t d) {
    KeyframeSpec k;
    k.camera = {500.0f, 500.0f, 32.0f, 24.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    k.cameraImageSize = {64, 48};
    k.rotation = rotationZ(0.3);
    k.translation = {1.5, -2.0, 3.25};
    for (int i = 0; i < 12; ++i) k.constraintMatrix[i] = float(i) * 0.25f;
    for (int i = 0; i < 24; ++i) k.constraintValues[i] = float(i) - 5.0f;
    CVD::Image<unsigned short> depth(CVD::ImageRef(w, h), d);
    if (w > 5 && h > 5) depth[5][5] = 0;
    CVD::Image<CVD::Rgb<unsigned char>> colour(CVD::ImageRef(64, 48));
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            colour[y][x] = x < 32 ? CVD::Rgb<unsigned char>(255, 255, 255) : CVD::Rgb<unsigned char>(0, 0, 0);
    k.colourSize = {64, 48};
    k.depthSize = {w, h};
    k.colour = rawColourSection(colour);
    k.depth = rawDepthSection(depth);
    return k;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: make_frame_fixtures <folder>\n";
        return 1;
    }
    const std::string dir = argv[1];
    const auto cipher = velm_interface::CipherSettings::builtIn();
    {
        SceneSpec s;
        s.blocks.push_back({2, Bytes().u64(1700000000ull).str()});  // scan time 2023-11-14 22:13:20 UTC
        KeyframeSpec f0 = plainFrame(64, 48, 1000);
        addTag(f0, 11, 5, 6, 300);
        addTag(f0, 10, -5, -6, 200);
        s.keyframes.push_back(keyframeRecord(f0));              // 0: full-size frame, two tags
        KeyframeSpec noSize = plainFrame(64, 48, 1000);
        noSize.cameraImageSize = {0, 0};
        s.keyframes.push_back(keyframeRecord(noSize));          // 1: camera refused
        KeyframeSpec many = plainFrame(64, 48, 1000);
        for (int t = 0; t < 51; ++t) addTag(many, t, 0, 0, 100);
        s.keyframes.push_back(keyframeRecord(many));            // 2: 51 tags
        many.tags.pop_back();
        many.centres.pop_back();
        s.keyframes.push_back(keyframeRecord(many));            // 3: 50 tags
        KeyframeSpec half = plainFrame(64, 48, 1000);
        half.camera = {1000.0f, 1000.0f, 64.0f, 48.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        half.cameraImageSize = {128, 96};
        s.keyframes.push_back(keyframeRecord(half));            // 4: depth at camera level 1
        s.keyframes.push_back(keyframeRecord(plainFrame(63, 48, 1000)));  // 5: no pyramid level
        saveFixture(dir, "frames.ql", writeScene(s, SceneForm::BinaryData, cipher));
    }
    {
        // A scan time far beyond any calendar year an int holds.
        SceneSpec s;
        s.blocks.push_back({2, Bytes().u64(1ull << 62).str()});
        s.keyframes.push_back(keyframeRecord(plainFrame(64, 48, 1000)));
        saveFixture(dir, "far_future.ql", writeScene(s, SceneForm::BinaryData, cipher));
    }
    for (int n : {500, 501}) {
        // n distinct tags in one keyframe, each fused on its own.
        SceneSpec s;
        KeyframeSpec k = plainFrame(64, 48, 1000);
        for (int t = 0; t < n; ++t) addTag(k, t, float(t % 30) * 30, float(t / 30) * 30, 500);
        s.keyframes.push_back(keyframeRecord(k));
        saveFixture(dir, "tags_" + std::to_string(n) + ".ql", writeScene(s, SceneForm::BinaryData, cipher));
    }
    {
        // One tag seen from two keyframes; the second keyframe is moved 10 units along x, so
        // its detection lies 10 units to the left in its own coordinates.
        SceneSpec s;
        KeyframeSpec a = plainFrame(64, 48, 1000);
        a.rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        a.translation = {0, 0, 0};
        addTag(a, 3, 0, 0, 400);
        KeyframeSpec b = a;
        b.tags.clear();
        b.centres.clear();
        b.translation = {-10, 0, 0};
        addTag(b, 3, -10, 0, 400);
        s.keyframes.push_back(keyframeRecord(a));
        s.keyframes.push_back(keyframeRecord(b));
        saveFixture(dir, "fused.ql", writeScene(s, SceneForm::BinaryData, cipher));
    }
    return 0;
}
