// Scenes that hold a JPEG in each place a scene may hold one (a keyframe's colour, grey, depth
// and alternate colour files, the preview, a high-resolution photo and an annotation photo),
// and the JPEGs of many scans read there: written by the image-limit fixtures for the tests
// and by the reader benchmark, which times the same reads. JpegPlaces.h reads them.
#pragma once

#include "scene_writer/ContentWriter.h"
#include "scene_writer/ImageFileWriter.h"
#include "scene_writer/SceneWriter.h"

#include "ScanJpegs.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace jpeg_places {

using scene_writer::SceneBlock;

// Gradients and 8 x 8 tiles, so that an encoder uses most of its coefficient bands.
inline CVD::Image<CVD::Rgb<unsigned char>> picture(int w, int h) {
    CVD::Image<CVD::Rgb<unsigned char>> img(CVD::ImageRef(w, h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img[y][x] = CVD::Rgb<unsigned char>(static_cast<unsigned char>(x * 7 + y), static_cast<unsigned char>(y * 3),
                                                static_cast<unsigned char>(((x / 8) ^ (y / 8)) * 29));
    return img;
}

inline SceneBlock photoAnnotation(const std::string& id, const scene_writer::PhotoTail& tail) {
    scene_writer::AnnotationCommonSpec s;
    s.generation = 1;
    s.id = id;
    return {scene_writer::annotationBlockType(1, 2),
            scene_writer::typedAnnotationBody(5, scene_writer::annotationBlockType(1, 0),
                                              scene_writer::annotationCommonBody(s), scene_writer::photoBlockTail(tail))};
}

inline SceneBlock hiResPhoto(const std::string& bytes) {
    scene_writer::HiResPhotoSpec p;
    p.photo = bytes;
    return {500, scene_writer::hiResPhotoBody(p)};
}

// A record the metadata reader steps over by its size instead of unpacking it at open.
constexpr std::size_t kSteppedRecord = 20000;

// One keyframe in the image-file layout with `file` in the given place (colour, grey, depth or
// alternate colour); the other images are small PNM files. A stepped record is unpacked only
// when its frame is opened.
inline std::string keyframeWith(const std::string& place, const std::string& file, bool stepped) {
    using namespace scene_writer;
    KeyframeSpec k = sampleKeyframe(0, false);
    if (place == "colour") k.colour = file;
    if (place == "grey") k.grey = file;
    if (place == "depth") k.depth = file;
    if (place == "alternate") {
        k.alternateSetValue = 1;
        k.alternateColour = file;
        k.alternateDepth = pnmFile(patternDepth(64, 48, 1));
        k.alternateGrey = pnmFile(patternGrey(64, 48, 1));
    }
    std::string record = keyframeRecord(k);
    if (stepped && record.size() < kSteppedRecord) {
        k.trailing = std::string(kSteppedRecord - record.size(), '\0');
        record = keyframeRecord(k);
    }
    return record;
}

// A keyframe of PNM files (colour, grey, depth) beside a preview, unpacked at open.
inline std::string plainKeyframe() {
    return keyframeWith("colour", scene_writer::pnmFile(scene_writer::patternColour(64, 48, 0)), false);
}

// The side of the JPEGs of many scans.
constexpr int kManyScanWidth = 2048, kManyScanHeight = 1024;

// JPEGs of kManyScanWidth x kManyScanHeight, by name: a plain one; 200 progressive scans; a
// sequential frame coding its components 500 times; the progression that costs the decoder
// most within the scan budget, and the same one unit past it.
inline std::vector<std::pair<std::string, std::string>> manyScanFiles() {
    using namespace scan_jpegs;
    const int w = kManyScanWidth, h = kManyScanHeight;
    return {
        {"plain", scene_writer::encodedImage(picture(w, h), CVD::ImageType::JPEG)},
        {"progressive200", manyScanJpeg(w, h, true, 200)},
        {"sequential500", manyScanJpeg(w, h, false, 500)},
        {"budget", progressionJpeg(w, h, costliestProgression(velm_interface::kMaxJpegScanCharge))},
        {"over_budget", progressionJpeg(w, h, costliestProgression(velm_interface::kMaxJpegScanCharge + 1))},
    };
}

// The scenes, by file name, that hold the JPEG `file` of kManyScanWidth x kManyScanHeight
// named `name` in every place: frame_<place>_<name>.ql (a stepped keyframe record),
// preview_<name>.ql (beside a keyframe of PNM files) and photos_<name>.ql (high-resolution
// photo 0 and the photo of annotation 0).
inline std::vector<std::pair<std::string, std::string>> placeScenes(const std::string& name, const std::string& file,
                                                                    const velm_interface::CipherSettings& cipher) {
    using namespace scene_writer;
    auto scene = [&](const std::vector<std::string>& keyframes, const std::vector<SceneBlock>& blocks) {
        SceneSpec s;
        s.keyframes = keyframes;
        s.blocks = blocks;
        return writeScene(s, SceneForm::BinaryData, cipher);
    };
    std::vector<std::pair<std::string, std::string>> scenes;
    for (const char* place : {"colour", "grey", "depth", "alternate"})
        scenes.emplace_back(std::string("frame_") + place + "_" + name + ".ql", scene({keyframeWith(place, file, true)}, {}));
    scenes.emplace_back("preview_" + name + ".ql", scene({plainKeyframe()}, {{402, previewBody(64, 48, file)}}));
    scenes.emplace_back("photos_" + name + ".ql",
                        scene({}, {hiResPhoto(file),
                                   photoAnnotation("note", {kManyScanWidth, kManyScanHeight, "scan.jpg", file})}));
    return scenes;
}

} // namespace jpeg_places
