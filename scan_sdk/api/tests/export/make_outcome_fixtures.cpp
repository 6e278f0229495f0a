// Writes the scenes of the export outcome tests into the folder given as argument (made when
// missing): frames whose depth image is and is not of a size their camera's rays serve, and a
// scene of one small frame.
#include "scene_writer/FixtureFile.h"
#include "scene_writer/SceneWriter.h"
#include "scene_writer/SyntheticRoom.h"

#include <cmath>
#include <filesystem>
#include <iostream>

using namespace scene_writer;

namespace {

using Rgb = CVD::Rgb<unsigned char>;

// A frame of depth w x h over a camera of cameraW x cameraH with the given intrinsics, posed by a
// turn about z and a shift. Depth varies over the image (0, no measurement, at every seventh
// pixel); colour is a pattern that never takes the invalid-colour marker.
KeyframeSpec frame(int w, int h, int cameraW, int cameraH, const std::array<float, 9>& camera, double turn,
                   const std::array<double, 3>& shift) {
    KeyframeSpec k;
    k.camera = camera;
    k.cameraImageSize = {cameraW, cameraH};
    k.rotation = rotationZ(turn);
    k.translation = shift;
    CVD::Image<unsigned short> depth(CVD::ImageRef(w, h));
    CVD::Image<Rgb> colour(CVD::ImageRef(w, h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            depth[y][x] = (x + y * w) % 7 == 0 ? 0 : static_cast<unsigned short>(700 + 13 * x + 29 * y);
            colour[y][x] = Rgb(static_cast<unsigned char>(x * 3 % 200), static_cast<unsigned char>(y * 5 % 200), 7);
        }
    k.depthSize = k.colourSize = {w, h};
    k.depth = rawDepthSection(depth);
    k.colour = rawColourSection(colour);
    return k;
}

std::array<float, 9> pinhole(float f, float cx, float cy) { return {f, f, cx, cy, 0, 0, 0, 0, 0}; }

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: sdk_export_make_outcome_fixtures <folder>\n";
        return 2;
    }
    const std::string dir = argv[1];
    std::filesystem::create_directories(dir);
    const auto cipher = velm_interface::CipherSettings::builtIn();

    RoomView lens;
    lens.distorted = true;
    lens.width = lens.height = 64;
    const std::array<float, 9> distorted = roomCamera(lens);

    SceneSpec fit;
    // Rays the camera's helper serves: the camera's own size; a pyramid level.
    fit.keyframes.push_back(keyframeRecord(frame(64, 48, 64, 48, pinhole(500, 32, 24), 0.3, {1.5, -2.0, 3.25})));
    fit.keyframes.push_back(keyframeRecord(frame(64, 48, 128, 96, pinhole(1000, 64, 48), -0.2, {0, 0, 0})));
    // Rays it does not serve: a pinhole camera of 64 x 64 over 64 x 48 depth (another aspect
    // ratio), one of 100 x 100 (nearest level 1), a distorted camera of 64 x 64 over 64 x 48 depth
    // (no table of that size).
    fit.keyframes.push_back(keyframeRecord(frame(64, 48, 64, 64, pinhole(500, 32, 32), -0.7, {4.0, 0.5, -9.0})));
    fit.keyframes.push_back(keyframeRecord(frame(64, 48, 100, 100, pinhole(700, 50, 50), 1.1, {0, 20, 0})));
    fit.keyframes.push_back(keyframeRecord(frame(64, 48, 64, 64, distorted, 2.0, {-3, 0, 1})));
    saveFixture(dir, "fit.ql", writeScene(fit, SceneForm::BinaryData, cipher));

    SceneSpec small;
    small.keyframes.push_back(keyframeRecord(frame(64, 48, 64, 48, pinhole(500, 32, 24), 0.0, {0, 0, 0})));
    saveFixture(dir, "small.ql", writeScene(small, SceneForm::BinaryData, cipher));

    // Output transform 2 with a scene pose of NaN translation: no finite export pose.
    SceneSpec nanPose = small;
    const std::array<double, 9> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
    nanPose.blocks.push_back({4, poseBytes(identity, {std::nan(""), 0.0, 0.0})});
    nanPose.blocks.push_back({12, Bytes().u32(2).str()});
    saveFixture(dir, "nan_pose.ql", writeScene(nanPose, SceneForm::BinaryData, cipher));
    return 0;
}
