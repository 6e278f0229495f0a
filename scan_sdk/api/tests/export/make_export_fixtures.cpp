// Writes the scene files of the export tests into the folder given as argument.
#include "scene_writer/FixtureFile.h"
#include "scene_writer/SceneWriter.h"
#include "scene_writer/SyntheticRoom.h"

#include <cmath>
#include <iostream>
#include <limits>

using namespace scene_writer;

namespace {

using Rgb = CVD::Rgb<unsigned char>;
const auto kCipher = velm_interface::CipherSettings::builtIn();

void save(const std::string& dir, const std::string& name, const SceneSpec& s) {
    saveFixture(dir, name, writeScene(s, SceneForm::BinaryData, kCipher));
}

// A pinhole frame (fx = fy = 500, principal point (32, 24)) of 64 x 48 with three depth pixels:
// 1000 on the principal point in (10, 20, 30), and 1500 at (10, 10) and (11, 10) in the
// invalid-colour marker and in its neighbour (245, 59, 228).
KeyframeSpec markerFrame() {
    KeyframeSpec k;
    k.camera = {500.0f, 500.0f, 32.0f, 24.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    k.cameraImageSize = {64, 48};
    CVD::Image<unsigned short> depth(CVD::ImageRef(64, 48), 0);
    CVD::Image<Rgb> colour(CVD::ImageRef(64, 48), Rgb(1, 2, 3));
    depth[24][32] = 1000;
    colour[24][32] = Rgb(10, 20, 30);
    depth[10][10] = 1500;
    colour[10][10] = Rgb(245, 59, 229);
    depth[10][11] = 1500;
    colour[10][11] = Rgb(245, 59, 228);
    k.colourSize = k.depthSize = {64, 48};
    k.colour = rawColourSection(colour);
    k.depth = rawDepthSection(depth);
    return k;
}

// A pinhole frame of constant depth d everywhere: images w x h, camera of the given size with
// fx = fy = 500 per 64 pixels of width and the principal point in the middle.
KeyframeSpec constantFrame(int w, int h, unsigned short d, int cameraW = 64, int cameraH = 48, int colourW = -1,
                           int colourH = -1) {
    KeyframeSpec k;
    const float f = 500.0f * static_cast<float>(cameraW) / 64.0f;
    k.camera = {f, f, cameraW / 2.0f, cameraH / 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    k.cameraImageSize = {cameraW, cameraH};
    if (colourW < 0) colourW = w;
    if (colourH < 0) colourH = h;
    CVD::Image<unsigned short> depth(CVD::ImageRef(w, h), d);
    CVD::Image<Rgb> colour(CVD::ImageRef(colourW, colourH));
    for (int y = 0; y < colourH; ++y)
        for (int x = 0; x < colourW; ++x) colour[y][x] = Rgb(x * 3 % 251, y * 5 % 251, 7);
    k.depthSize = {w, h};
    k.colourSize = {colourW, colourH};
    k.depth = rawDepthSection(depth);
    k.colour = rawColourSection(colour);
    return k;
}

SceneSpec single(const KeyframeSpec& k) {
    SceneSpec s;
    s.keyframes.push_back(keyframeRecord(k));
    return s;
}

void addTransform(SceneSpec& s, std::uint32_t code) { s.blocks.push_back({12, Bytes().u32(code).str()}); }

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: make_export_fixtures <folder>\n";
        return 1;
    }
    const std::string dir = argv[1];
    const std::array<double, 9> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};

    save(dir, "marker.ql", single(markerFrame()));
    {
        SceneSpec s = single(markerFrame());
        s.blocks.push_back({4, poseBytes(identity, {12.5, -3.25, 7.0})});
        addTransform(s, 2);
        save(dir, "translated.ql", s);
    }
    {
        SceneSpec s = single(markerFrame());
        s.blocks.push_back({11, Bytes().f32(0.0f).f32(0.0f).f32(9.81f).str()});
        addTransform(s, 1);
        save(dir, "gravity.ql", s);
    }
    {
        KeyframeSpec k = constantFrame(64, 48, 1200);
        k.rotation = rotationZ(0.3);
        k.translation = {1.5, -2.0, 3.25};
        save(dir, "posed.ql", single(k));
    }
    {
        RoomView v;
        v.distorted = true;
        save(dir, "distorted.ql", single(roomKeyframe(v)));
    }
    {
        RoomView v;
        v.width = 128;
        v.height = 96;
        v.halfResolutionColour = true;
        save(dir, "halfres.ql", single(roomKeyframe(v)));
    }
    {
        // Nothing to write: a frame without depth, a frame with only the alternate image set.
        SceneSpec s;
        s.keyframes.push_back(keyframeRecord(constantFrame(64, 48, 0)));
        KeyframeSpec alternate;
        alternate.alternateSetValue = 1;
        alternate.colourSize = alternate.depthSize = {0, 0};
        alternate.alternateColour = pnmFile(patternColour(64, 48, 1));
        alternate.alternateDepth = pnmFile(patternDepth(64, 48, 1));
        s.keyframes.push_back(keyframeRecord(alternate));
        save(dir, "empty.ql", s);
        save(dir, "noframes.ql", SceneSpec{});
    }
    {
        RoomView v;
        v.width = 400;
        v.height = 300;
        save(dir, "big.ql", single(roomKeyframe(v)));
    }
    {
        // Camera 128 x 96 (the reader takes images from 50 pixels wide). Frames 1, 3, 7, 8 and 9
        // cannot be exported; 0, 2, 4, 5 and 6 can (128 x 96, 64 x 48, 64 x 48, 127 x 96 and
        // 128 x 96 points).
        SceneSpec s;
        s.keyframes.push_back(keyframeRecord(constantFrame(128, 96, 1000, 128, 96)));
        KeyframeSpec refused = constantFrame(128, 96, 1000, 128, 96);
        refused.cameraImageSize = {0, 0};
        s.keyframes.push_back(keyframeRecord(refused));
        s.keyframes.push_back(keyframeRecord(constantFrame(64, 48, 1000, 128, 96)));            // pyramid level 1
        s.keyframes.push_back(keyframeRecord(constantFrame(128, 96, 1000, 128, 96, 127, 96)));  // colour too small
        RoomView distortedView;
        distortedView.width = 128;
        distortedView.height = 96;
        distortedView.distorted = true;
        KeyframeSpec level1 = roomKeyframe(distortedView);
        {
            CVD::Image<unsigned short> depth(CVD::ImageRef(64, 48), 2000);
            CVD::Image<Rgb> colour(CVD::ImageRef(128, 96), Rgb(9, 9, 9));
            level1.depthSize = {64, 48};
            level1.depth = rawDepthSection(depth);
            level1.colour = rawColourSection(colour);
        }
        s.keyframes.push_back(keyframeRecord(level1));  // distorted, level-1 table
        KeyframeSpec odd = roomKeyframe(distortedView);
        {
            CVD::Image<unsigned short> depth(CVD::ImageRef(127, 96), 2000);
            odd.depthSize = {127, 96};
            odd.depth = rawDepthSection(depth);
        }
        s.keyframes.push_back(keyframeRecord(odd));  // distorted, no table of the depth size: the query's rays
        RoomView halfView;
        halfView.width = 128;
        halfView.height = 96;
        halfView.halfResolutionColour = true;
        s.keyframes.push_back(keyframeRecord(roomKeyframe(halfView)));
        KeyframeSpec halfTooSmall = roomKeyframe(halfView);
        {
            CVD::Image<Rgb> colour(CVD::ImageRef(63, 48), Rgb(9, 9, 9));
            halfTooSmall.colourSize = {63, 48};
            halfTooSmall.colour = rawColourSection(colour);
        }
        s.keyframes.push_back(keyframeRecord(halfTooSmall));  // half colour under half the camera
        // Frame 8: a record cut short (the reader fails part-way through its images).
        std::string cut = keyframeRecord(constantFrame(128, 96, 1000, 128, 96));
        cut.resize(cut.size() - 100);
        s.keyframes.push_back(cut);
        // Frame 9: a colour section whose image is not the size the record states.
        KeyframeSpec misfit = constantFrame(128, 96, 1000, 128, 96);
        misfit.colour = rawColourSection(CVD::Image<Rgb>(CVD::ImageRef(120, 96), Rgb(9, 9, 9)));
        s.keyframes.push_back(keyframeRecord(misfit));
        save(dir, "mixed.ql", s);
    }
    {
        // The same two frames, alone and with a frame of other intrinsics between them.
        RoomView a, b;
        a.distorted = b.distorted = true;
        b.yaw = 0.7;
        b.position = {500, 100, -800};
        SceneSpec pair;
        pair.keyframes = {keyframeRecord(roomKeyframe(a)), keyframeRecord(roomKeyframe(b))};
        save(dir, "reuse_pair.ql", pair);
        KeyframeSpec other = constantFrame(64, 48, 0);
        other.camera = {400.0f, 400.0f, 30.0f, 20.0f, 0.05f, 0.0f, 0.0f, 0.0f, 0.0f};
        SceneSpec split;
        split.keyframes = {keyframeRecord(roomKeyframe(a)), keyframeRecord(other), keyframeRecord(roomKeyframe(b))};
        save(dir, "reuse_split.ql", split);
    }
    {
        SceneSpec s = single(markerFrame());
        const double nan = std::numeric_limits<double>::quiet_NaN();
        s.blocks.push_back({4, poseBytes(identity, {nan, 0.0, 0.0})});
        addTransform(s, 2);
        save(dir, "nanpose.ql", s);
        SceneSpec g = single(markerFrame());
        g.blocks.push_back({11, Bytes().f32(std::numeric_limits<float>::infinity()).f32(0.0f).f32(9.81f).str()});
        addTransform(g, 1);
        save(dir, "nangravity.ql", g);
    }
    return 0;
}
