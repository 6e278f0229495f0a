// Writes the scenes of the image-limit tests into the folder given as argument: JPEG files
// with many scans (progressive ones, and sequential ones that code a component again) and the
// progressions that cost the decoder most at and just past the scan budget in every place a
// scene holds a JPEG, the same places with a plain JPEG of the same size, real
// progressive and sequential JPEGs with the pixels the decoder gives them, and PNM files whose
// text cannot hold their samples or whose maximum is not 255 or 65535. Run at test time.
#include "JpegPlaceScenes.h"

#include "scene_writer/FixtureFile.h"

#include <cvd/image_io.h>
#include <stb/stb_image.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

using namespace scene_writer;
using namespace scan_jpegs;
using namespace jpeg_places;

namespace {

// The decoder's own RGB pixels of a file, as the photo and frame queries hand them out.
std::string decodedRgb(const std::string& jpeg) {
    int w = 0, h = 0, comp = 0;
    unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(jpeg.data()),
                                              static_cast<int>(jpeg.size()), &w, &h, &comp, 3);
    if (!px) {
        std::cerr << "reference decode failed\n";
        std::exit(1);
    }
    std::string rgb(reinterpret_cast<char*>(px), static_cast<std::size_t>(w) * h * 3);
    stbi_image_free(px);
    return rgb;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: make_image_limit_fixtures <folder>\n";
        return 1;
    }
    const std::string dir = argv[1];
    std::filesystem::create_directories(dir);
    const auto cipher = velm_interface::CipherSettings::builtIn();
    auto scene = [&](const std::string& name, const std::vector<std::string>& keyframes,
                     const std::vector<SceneBlock>& blocks) {
        SceneSpec s;
        s.keyframes = keyframes;
        s.blocks = blocks;
        saveFixture(dir, name, writeScene(s, SceneForm::BinaryData, cipher));
    };
    const std::string plainFrame = plainKeyframe();

    // Many scans and a plain file of the same size, in every place a JPEG is read.
    for (const auto& [name, file] : manyScanFiles())
        for (const auto& [sceneName, bytes] : placeScenes(name, file, cipher)) saveFixture(dir, sceneName, bytes);
    {
        // A small record (50 x 5 depth and grey files) is unpacked while the scene opens.
        KeyframeSpec k = sampleKeyframe(0, false, 50, 5);
        k.colour = manyScanJpeg(kManyScanWidth, kManyScanHeight, true, 200);
        scene("frame_small_progressive200.ql", {keyframeRecord(k)}, {});
    }

    // The rules' edges, and real files: as annotation photos of 256 x 128 in this order.
    const auto pic = picture(256, 128);
    const std::pair<const char*, std::string> edges[] = {
        {"progressive32", progressionJpeg(256, 128, singleCoefficientScans(32))},
        {"progressive33", progressionJpeg(256, 128, singleCoefficientScans(33))},
        {"components", componentScansJpeg(256, 128, false)},
        {"component_again", componentScansJpeg(256, 128, true)},
        {"sequential2", manyScanJpeg(256, 128, false, 2)},
        {"libjpeg_progressive", libjpegFile(pic, 3, true)},
        {"libjpeg_progressive_grey", libjpegFile(pic, 1, true)},
        {"libjpeg_progressive_cmyk", libjpegFile(pic, 4, true)},
        {"libjpeg_progressive_heavy", libjpegFile(pic, 3, true, heavyColourScript())},
        {"libjpeg_sequential", libjpegFile(pic, 3, false)},
    };
    std::vector<SceneBlock> notes, highRes;
    for (const auto& [name, file] : edges) {
        notes.push_back(photoAnnotation(name, {256, 128, std::string(name) + ".jpg", file}));
        highRes.push_back(hiResPhoto(file));
        if (std::string(name).rfind("libjpeg", 0) == 0) saveFixture(dir, std::string(name) + ".rgb", decodedRgb(file));
    }
    scene("edges.ql", {}, notes);
    scene("edges_high_res.ql", {}, highRes);
    // A real progressive file as keyframe colour and preview.
    const std::string progressive = libjpegFile(picture(64, 48), 3, true);
    saveFixture(dir, "frame_progressive.rgb", decodedRgb(progressive));
    scene("frame_progressive.ql", {keyframeWith("colour", progressive, false)}, {{402, previewBody(64, 48, progressive)}});

    // PNM files: text whose samples cannot all be in the file, and maxima other than 255 and
    // 65535, as keyframe colour files and previews of 64 x 48 pixels of (74, 106, 44).
    auto binary = [](int maximum, const std::string& sample) {
        std::string s = "P6\n64 48\n" + std::to_string(maximum) + "\n";
        for (int i = 0; i < 64 * 48; ++i) s += sample;
        return s;
    };
    const std::pair<const char*, std::string> pnms[] = {
        {"text_short", "P3 8192 4096 255 1 2 3"},
        {"text_full", "P3\n2 1\n255\n1 2 3 4 5 6"},
        {"text_garbage", "P3\n2 1\n255\nx y z x y z"},
        {"max255", binary(255, "\x4A\x6A\x2C")},
        {"max65535", binary(65535, std::string("\x4A\x10\x6A\x20\x2C\x30", 6))},
        {"max1000", binary(1000, std::string("\x01\x22\x01\xA0\x00\xAD", 6))},
        {"max15", binary(15, "\x04\x06\x02")},
    };
    for (const auto& [name, file] : pnms) {
        scene(std::string("pnm_frame_") + name + ".ql", {keyframeWith("colour", file, true)}, {});
        scene(std::string("pnm_preview_") + name + ".ql", {plainFrame}, {{402, previewBody(64, 48, file)}});
        // The same file as the colour section of a keyframe in the sized layout.
        KeyframeSpec k = sampleKeyframe(0, true);
        k.colour = Bytes().u32(20).u32(0).u32(3).u32(64).u32(48).raw(file).str();
        scene(std::string("pnm_section_") + name + ".ql", {keyframeRecord(k)}, {});
    }
    // A preview whose text needs one byte more than its block holds.
    scene("pnm_preview_text_one_short.ql", {plainFrame}, {{402, previewBody(2, 1, "P3\n2 1\n255\n1 2 3 4 5 ")}});
    // Depth keeps its raw samples under any maximum: the same values at 4095 (12 bits) and 65535.
    for (int maximum : {4095, 65535}) {
        std::string depth = "P5\n64 48\n" + std::to_string(maximum) + "\n";
        for (int i = 0; i < 64 * 48; ++i) be16(depth, 500 + (i * 7) % 3000);
        scene("pnm_depth_max" + std::to_string(maximum) + ".ql", {keyframeWith("depth", depth, true)}, {});
    }
    return 0;
}
