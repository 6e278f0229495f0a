// Writes the seed scenes of sdk_fuzz_facade into <folder>/facade: small rooms (pinhole,
// distorted lens, half-resolution colour), frames with tags in both image layouts, and a
// scene with every list the facade hands out, photos of several kinds among them.
#include "scene_writer/ContentWriter.h"
#include "scene_writer/SceneWriter.h"
#include "scene_writer/SeedFolder.h"
#include "scene_writer/SyntheticRoom.h"

#include <cvd/image_io.h>

#include <sstream>

using namespace scene_writer;

namespace {

// Draws a 4 x 3 colour ramp and encodes it in memory, so the seeds need no picture files. The
// largest values, 40 * 3 = 120 and 50 * 2 = 100, fit a byte.
std::string encoded(CVD::ImageType::ImageType kind) {
    CVD::Image<CVD::Rgb<unsigned char>> img(CVD::ImageRef(4, 3));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) img[y][x] = CVD::Rgb<unsigned char>(40 * x, 50 * y, 7);
    std::ostringstream out;
    CVD::img_save(img, out, kind);
    return out.str();
}

// Only the id and the photo tail differ between calls; the caption stays the same. The common body
// and the tail are nested in a typed body, whose block type differs from the outer block's in its
// second argument.
SceneBlock photoAnnotation(const std::string& id, const PhotoTail& tail) {
    AnnotationCommonSpec s;
    s.generation = 1;
    s.id = id;
    s.caption = "c";
    return {annotationBlockType(1, 2),
            typedAnnotationBody(5, annotationBlockType(1, 0), annotationCommonBody(s), photoBlockTail(tail))};
}

} // namespace

// Without a folder argument it returns 1 before anything is written.
int main(int argc, char** argv) {
    if (argc < 2) return 1;
    SeedFolder save(argv[1], "facade");
    const auto cipher = velm_interface::CipherSettings::builtIn();

    // Variant 0 sets neither option, 1 the distortion, 2 the halved colour; the yaw goes 0, 0.4,
    // 0.8, so the views differ too.
    for (int variant = 0; variant < 3; ++variant) {
        RoomView v;
        v.width = 64;
        v.height = 48;
        v.distorted = variant == 1;
        v.halfResolutionColour = variant == 2;
        v.yaw = 0.4 * variant;
        save(roomScene({v}));
    }
    // The flag drives both the keyframes and block 12 (1 when sized, otherwise 2), so change them
    // together.
    for (bool sized : {true, false}) {
        SceneSpec s;
        for (int i = 0; i < 2; ++i) s.keyframes.push_back(keyframeRecord(sampleKeyframe(i, sized, 50, 5)));
        s.blocks.push_back({12, Bytes().u32(static_cast<std::uint32_t>(sized ? 1 : 2)).str()});
        s.blocks.push_back({11, Bytes().f32(0.1f).f32(0.2f).f32(9.8f).str()});
        s.blocks.push_back({4, poseBytes(rotationZ(0.5), {1, 2, 3})});
        save(writeScene(s, SceneForm::BinaryData, cipher));
    }
    {
        SceneSpec s;
        s.blocks.push_back({407, controlTargetBody("t-1", "first", {1, 2, 3}, 1)});
        // Both ends name the target written just above; rename them together.
        s.blocks.push_back({408, targetDistanceBody("d-1", "t-1", "t-1", 5.0)});
        s.blocks.push_back({409, referencePointBody("ref", {7.5f, 8.5f, 9.5f})});
        s.blocks.push_back({405, gnssBody(GnssSpec{})});
        MeasurementSpec measurement;
        measurement.id = "m";
        measurement.start = {1, 2, 3};
        measurement.end = {4, 5, 6};
        s.blocks.push_back({202, measurementBody(measurement)});
        HiResPhotoSpec photo;
        photo.photo = tinyJpeg(8, 6);
        photo.poseLog = {1, 2, 3, 0, 0, 0, 0};
        s.blocks.push_back({500, hiResPhotoBody(photo)});
        // Each recorded size matches its encoded picture, and each name ending its format:
        // getImageData answers 5 when bytes and ending disagree.
        s.blocks.push_back(photoAnnotation("jpg", {8, 6, "p.jpg", tinyJpeg(8, 6)}));
        s.blocks.push_back(photoAnnotation("png", {4, 3, "p.png", encoded(CVD::ImageType::PNG)}));
        s.blocks.push_back(photoAnnotation("tiff", {4, 3, "p.tiff", encoded(CVD::ImageType::TIFF)}));
        // Without a keyframe record getFrameCount gives 0 and no frame of this scene would be
        // opened.
        s.keyframes.push_back(keyframeRecord(sampleKeyframe(0, true, 50, 5)));
        save(writeScene(s, SceneForm::BinaryData, cipher));
    }
    return 0;
}
