// Writes the scenes that quillon_export's check feeds it to see how it reports a scene the
// library refuses: one whose open throws an internal consistency check (a block 33 of the
// wrong size; a high-resolution photo in arithmetic-coded JPEG, whose header the reader cannot
// read), one that opens but gives the export no finite pose; scenes of frames the export
// passes over (a colour section cut short, no usable camera, no depth image, a colour image
// under half the depth image) beside good ones, or alone; a good frame alone and with a copy
// whose camera is of another size than its images; a scene whose open keeps a photo of 32 MiB.
#include "scene_writer/ContentWriter.h"
#include "scene_writer/SyntheticRoom.h"

#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using namespace scene_writer;

namespace {

bool save(const std::string& dir, const std::string& name, const std::string& bytes) {
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) std::cerr << "cannot write " << dir << "/" << name << "\n";
    return static_cast<bool>(out);
}

// A baseline JPEG relabelled as arithmetic-coded: its SOF0 marker becomes SOF9.
std::string arithmeticJpeg() {
    std::string jpeg = tinyJpeg(8, 6);
    const std::size_t sof = jpeg.find("\xFF\xC0");
    if (sof != std::string::npos) jpeg[sof + 1] = '\xC9';
    return jpeg;
}

SceneSpec oneRoomFrame() {
    SceneSpec s;
    s.keyframes.push_back(keyframeRecord(roomKeyframe(RoomView{})));
    return s;
}

// A frame that cannot be read: its colour section a binary PNM cut short by one byte.
std::string unreadableFrame() {
    RoomView view;
    view.yaw = 0.5;
    KeyframeSpec k = roomKeyframe(view);
    const std::string file = pnmFile(patternColour(view.width, view.height, 0));
    k.colour = Bytes()
                   .u32(20)
                   .u32(0)
                   .u32(3)
                   .u32(static_cast<std::uint32_t>(view.width))
                   .u32(static_cast<std::uint32_t>(view.height))
                   .raw(file.substr(0, file.size() - 1))
                   .str();
    return keyframeRecord(k);
}

// The good frame with a camera of 64 x 64 over its 64 x 48 images.
std::string misfitCameraFrame() {
    KeyframeSpec k = roomKeyframe(RoomView{});
    k.cameraImageSize = {64, 64};
    return keyframeRecord(k);
}

// A frame whose depth section is empty: no depth image.
std::string noDepthFrame() {
    KeyframeSpec k = roomKeyframe(RoomView{});
    k.depth.clear();
    return keyframeRecord(k);
}

// A frame whose colour image of 60 x 45 is under half its 128 x 96 depth image (the reader
// takes images from 50 pixels wide).
std::string smallColourFrame() {
    RoomView view;
    view.width = 128;
    view.height = 96;
    KeyframeSpec k = roomKeyframe(view);
    k.colourSize = {60, 45};
    k.colour = rawColourSection(CVD::Image<CVD::Rgb<unsigned char>>(CVD::ImageRef(60, 45), CVD::Rgb<unsigned char>(9, 9, 9)));
    return keyframeRecord(k);
}

// A frame without a camera image size: openFrame finds no usable camera.
std::string noCameraFrame() {
    KeyframeSpec k = roomKeyframe(RoomView{});
    k.cameraImageSize = {0, 0};
    return keyframeRecord(k);
}

SceneSpec framesScene(const std::vector<std::string>& frames) {
    SceneSpec s;
    s.keyframes = frames;
    return s;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: quillon_export_make_refused_scenes <folder>\n";
        return 2;
    }
    const std::string dir = argv[1];
    const auto cipher = velm_interface::CipherSettings::builtIn();
    bool ok = true;
    {
        SceneSpec s = oneRoomFrame();
        s.blocks.push_back({33, Bytes().f32(2.0f).f32(0.0f).str()});
        ok &= save(dir, "block33.ql", writeScene(s, SceneForm::BinaryData, cipher));
    }
    {
        SceneSpec s = oneRoomFrame();
        HiResPhotoSpec photo;
        photo.photo = arithmeticJpeg();
        s.blocks.push_back({500, hiResPhotoBody(photo)});
        ok &= save(dir, "arithmetic_photo.ql", writeScene(s, SceneForm::BinaryData, cipher));
    }
    {
        // Output transform 2 takes the scene pose (block 4), here with a NaN translation.
        SceneSpec s = oneRoomFrame();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        s.blocks.push_back({4, poseBytes({1, 0, 0, 0, 1, 0, 0, 0, 1}, {nan, 0.0, 0.0})});
        s.blocks.push_back({12, Bytes().u32(2).str()});
        ok &= save(dir, "nan_pose.ql", writeScene(s, SceneForm::BinaryData, cipher));
    }
    const std::string good = keyframeRecord(roomKeyframe(RoomView{}));
    const std::pair<const char*, std::vector<std::string>> frameScenes[] = {
        {"room.ql", {good}},
        {"unreadable_frame.ql", {good, unreadableFrame()}},
        {"no_readable_frame.ql", {unreadableFrame()}},
        {"misfit_camera.ql", {misfitCameraFrame()}},
        {"good_and_misfit.ql", {good, misfitCameraFrame()}},
        {"passed_over.ql", {good, unreadableFrame(), noCameraFrame(), noDepthFrame(), smallColourFrame()}},
        {"nothing_exported.ql", {noDepthFrame(), smallColourFrame()}},
    };
    for (const auto& [name, frames] : frameScenes)
        ok &= save(dir, name, writeScene(framesScene(frames), SceneForm::BinaryData, cipher));
    {
        // The open keeps a photo's bytes: 32 MiB here, a small JPEG and the bytes after its end.
        SceneSpec s = oneRoomFrame();
        HiResPhotoSpec photo;
        photo.photo = tinyJpeg(8, 6);
        photo.photo.resize(32u << 20, '\0');
        s.blocks.push_back({500, hiResPhotoBody(photo)});
        ok &= save(dir, "large_photo.ql", writeScene(s, SceneForm::BinaryData, cipher));
    }
    return ok ? 0 : 1;
}
