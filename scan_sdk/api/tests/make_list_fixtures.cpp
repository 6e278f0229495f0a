// Writes the scene files of the list getter tests into the folder given as argument.
#include "scene_writer/ContentWriter.h"
#include "scene_writer/FixtureFile.h"
#include "scene_writer/SceneWriter.h"

#include <cvd/image_io.h>

#include <iostream>
#include <sstream>

using namespace scene_writer;

namespace {

// A 4 x 3 picture whose pixel (x, y) is (40 x, 50 y, 7), saved by libCVD in the given kind.
std::string encoded(CVD::ImageType::ImageType kind) {
    CVD::Image<CVD::Rgb<unsigned char>> img(CVD::ImageRef(4, 3));
    // The largest values, 40 * 3 = 120 and 50 * 2 = 100, fit an unsigned char, so no channel
    // wraps; the bottom right pixel is (120, 100, 7).
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) img[y][x] = CVD::Rgb<unsigned char>(40 * x, 50 * y, 7);
    // Saving to a string stream keeps the encoded file in memory, ready to be embedded in an
    // annotation block.
    std::ostringstream out;
    CVD::img_save(img, out, kind);
    return out.str();
}

SceneBlock pointAnnotation(const std::string& id, const std::string& caption, const std::string& details) {
    AnnotationCommonSpec s;
    s.generation = 1;
    s.id = id;
    s.caption = caption;
    s.details = details;
    s.position = {1.5f, -2.0f, 3.0f};
    s.poseLog = {10, 20, 30, 0, 0, 0};
    return {annotationBlockType(1, 0), annotationCommonBody(s)};
}

// Nests a common body under the same inner block type that pointAnnotation uses for its whole
// block, then appends the photo tail. Caption, details and position keep the defaults of the spec.
SceneBlock photoAnnotation(const std::string& id, const PhotoTail& tail) {
    AnnotationCommonSpec s;
    s.generation = 1;
    s.id = id;
    return {annotationBlockType(1, 2),
            typedAnnotationBody(5, annotationBlockType(1, 0), annotationCommonBody(s), photoBlockTail(tail))};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: make_list_fixtures <folder>\n";
        return 1;
    }
    const std::string dir = argv[1];
    const auto cipher = velm_interface::CipherSettings::builtIn();
    {
        SceneSpec s;
        s.blocks.push_back({407, controlTargetBody("t-1", "first", {1, 2, 3}, 1)});
        s.blocks.push_back({407, controlTargetBody("t-2", "second", {4, 5, 6}, 0)});
        // Names the two targets above by id, so the ids must stay in step. The targets differ by 3
        // on each axis, which gives sqrt(27) = 5.196.
        s.blocks.push_back({408, targetDistanceBody("d-1", "t-1", "t-2", 5.196)});
        s.blocks.push_back({409, referencePointBody("ref", {7.5f, 8.5f, 9.5f})});
        s.blocks.push_back({405, gnssBody(GnssSpec{})});
        HiResPhotoSpec photo;
        photo.photo = tinyJpeg(8, 6);
        photo.poseLog = {1, 2, 3, 0, 0, 0, 0};
        s.blocks.push_back({500, hiResPhotoBody(photo)});
        // Nothing is set on this one, so the scene holds a photo block with default contents
        // beside the filled one.
        HiResPhotoSpec empty;
        s.blocks.push_back({500, hiResPhotoBody(empty)});
        s.blocks.push_back({202, measurementBody(MeasurementSpec{"m", {1, 2, 3}, {4, 5, 6}})});
        // Two annotations share one id and differ only in the caption, so the id alone cannot tell
        // them apart.
        s.blocks.push_back(pointAnnotation("same-id", "cap", ""));
        s.blocks.push_back(pointAnnotation("same-id", "", ""));
        s.blocks.push_back(photoAnnotation("jpg", {8, 6, "p.jpg", tinyJpeg(8, 6)}));
        s.blocks.push_back(photoAnnotation("png", {4, 3, "p.png", encoded(CVD::ImageType::PNG)}));
        s.blocks.push_back(photoAnnotation("tiff", {4, 3, "p.tiff", encoded(CVD::ImageType::TIFF)}));
        // Plain text under a .jpg name: the entry has a photo, but its bytes do not decode.
        s.blocks.push_back(photoAnnotation("bad-jpg", {8, 6, "bad.jpg", "NOT A JPEG"}));
        // The tail declares a width of 12000 while the embedded JPEG is made as 8 x 6, so declared
        // and real size disagree.
        s.blocks.push_back(photoAnnotation("big", {12000, 6, "big.jpg", tinyJpeg(8, 6)}));
        s.blocks.push_back(photoAnnotation("bmp", {4, 3, "p.bmp", "BM...."}));
        // The name ends in .png but the bytes start with a GIF signature, so name and content
        // disagree.
        s.blocks.push_back(photoAnnotation("fake-png", {4, 3, "fake.png", "GIF89a...."}));
        {
            // A later-generation photo annotation without any field: no enabled photo.
            AnnotationCommonSpec c;
            // Keep this equal to the generation in both block types below.
            c.generation = 3;
            c.id = "no-field";
            s.blocks.push_back({annotationBlockType(3, 2),
                                typedAnnotationBody(5, annotationBlockType(3, 0), annotationCommonBody(c), "")});
        }
        saveFixture(dir, "lists.ql", writeScene(s, SceneForm::BinaryData, cipher));
    }
    // Two scenes one measurement apart. Entry i carries the name "m" plus i and the x value i, so
    // each entry can be told from its neighbours and its order checked; entry 0 has two equal
    // points.
    for (int n : {1000, 1001}) {
        SceneSpec s;
        for (int i = 0; i < n; ++i)
            s.blocks.push_back({202, measurementBody(MeasurementSpec{"m" + std::to_string(i), {0, 0, 0}, {float(i), 0, 0}})});
        saveFixture(dir, "measurements_" + std::to_string(n) + ".ql", writeScene(s, SceneForm::BinaryData, cipher));
    }
    return 0;
}
