// Writes the scenes of the bounded-work tests into the folder given as argument: files whose
// stored frame count has no records behind it, scenes whose frames rise or fall in size, and a
// small scene with tags.
#include "scene_writer/FixtureFile.h"
#include "scene_writer/SceneWriter.h"

#include <iostream>

using namespace scene_writer;

namespace {

// A raw frame image section of w x h whose payload holds only the given leading bytes: the
// reader fills the rest of the image with zeros, so a large frame costs a few bytes of file.
std::string shortRawSection(int w, int h, const std::string& leading) {
    return Bytes().u32(20).u32(0).i32(0).i32(w).i32(h).raw(leading).str();
}

// A pinhole frame of w x h (4 : 3, the camera's own size) whose first row has depth 1000 in
// grey and every other pixel no depth: w points each.
KeyframeSpec sizedFrame(int w, int h) {
    KeyframeSpec k;
    const float f = 500.0f * static_cast<float>(w) / 64.0f;
    k.camera = {f, f, w / 2.0f, h / 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    k.cameraImageSize = {w, h};
    k.colourSize = k.depthSize = {w, h};
    Bytes depthRow, colourRow;
    for (int x = 0; x < w; ++x) {
        depthRow.put<std::uint16_t>(1000);
        colourRow.u8(90).u8(90).u8(90);
    }
    k.depth = shortRawSection(w, h, depthRow.str());
    k.colour = shortRawSection(w, h, colourRow.str());
    return k;
}

// Frames from (w0, h0) on, each (4, 3) pixels larger (step > 0) or smaller (step < 0).
std::string sizedScene(int frames, int w0, int h0, int step) {
    SceneSpec s;
    for (int i = 0; i < frames; ++i) s.keyframes.push_back(keyframeRecord(sizedFrame(w0 + 4 * step * i, h0 + 3 * step * i)));
    return writeScene(s, SceneForm::BinaryData, velm_interface::CipherSettings::builtIn());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: make_bound_fixtures <folder>\n";
        return 1;
    }
    const std::string dir = argv[1];
    for (std::uint32_t count : {0x7FFFFFFFu, 0xFFFFFFFFu}) {
        // 28 bytes: the magic and block 0, no keyframe record.
        SceneSpec s;
        s.frameCount = count;
        char name[32];
        std::snprintf(name, sizeof name, "count_%08x.ql", count);
        saveFixture(dir, name, writeScene(s, SceneForm::BinaryData));
    }
    // 1.44 to 1.9 million pixels a frame: every frame's rays, depth and colour copies and
    // decoded images take about 25 MB; 40 frames kept side by side take about 1 GB.
    saveFixture(dir, "rising.ql", sizedScene(40, 1384, 1038, 1));
    saveFixture(dir, "falling.ql", sizedScene(40, 1384 + 4 * 39, 1038 + 3 * 39, -1));
    // Two such frames: an export short enough to be run under many address-space limits.
    saveFixture(dir, "two_sized.ql", sizedScene(2, 1384, 1038, 1));
    {
        // A small frame that sees one tag: a scene whose whole-file reading finds something.
        KeyframeSpec k = sampleKeyframe(0, true);
        TagDetection tag;
        tag.id = 3;
        tag.corners = {{{0, 0, 400}, {20, 0, 400}, {20, 20, 400}, {0, 20, 400}}};
        k.tags = {tag};
        k.centres = {{3, {10, 10, 400}}};
        SceneSpec s;
        s.keyframes.push_back(keyframeRecord(k));
        saveFixture(dir, "tagged.ql", writeScene(s, SceneForm::BinaryData, velm_interface::CipherSettings::builtIn()));
    }
    return 0;
}
