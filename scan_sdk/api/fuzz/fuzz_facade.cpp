// Feeds arbitrary scene files to the exported facade as a caller uses it (QuillonAPI.h and
// libQuillon_x64.so only): open, every frame query on the first frames, the scene lists and
// their photos' pixels, the scene-wide tag list and the export to LAS or LAZ. Status codes are
// the facade's channel; the only exceptions that may leave it are the reader exceptions and the
// internal-check exception its header names. Anything else, a crash, a hang or an overrun is a
// finding.
#include "QuillonAPI.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

template <class F>
void guarded(F&& f) {
    try {
        f();
    } catch (const velm_interface::ReadException&) {
    } catch (const tarvolinde_interface::ReadException&) {
    } catch (const HVExceptionBase&) {
    }
}

// One scene file and one output of each form per fuzzing process, removed when an input is
// done (also when it leaves through an exception), so that a run leaves nothing behind.
struct Scratch {
    std::string base = "/tmp/sdk_fuzz_facade_" + std::to_string(::getpid());
    std::string scene = base + ".ql", las = base + ".las", laz = base + ".laz";
};
const Scratch& scratch() {
    static const Scratch paths;
    return paths;
}
struct ScratchRemover {
    ~ScratchRemover() {
        for (const std::string* path : {&scratch().scene, &scratch().las, &scratch().laz}) std::remove(path->c_str());
    }
};

// Photos up to this many pixels are decoded (the buffer is exactly the listed size, so a
// decoder that writes more is caught); larger ones would only slow the run down.
constexpr std::int64_t kPixelsDecoded = std::int64_t(1) << 22;

// Only a listed photo (hasImage 1) has a handle of its own: the others keep the default 0.
void photoPixels(QuillonAPI& api, const QL_Image2D& image) {
    if (!image.hasImage || image.width < 1 || image.height < 1) return;
    const std::int64_t pixels = std::int64_t(image.width) * image.height;
    if (pixels > kPixelsDecoded) return;
    std::vector<unsigned char> rgb(static_cast<std::size_t>(pixels) * 3);
    api.getImageData(image.handle, rgb.data());
}

void frameQueries(QuillonAPI& api, unsigned choice) {
    const QL_SizePos depth = api.frameDepthMapSize();
    const QL_SizePos colour = api.frameColorMapSize();
    api.getFrameSizeX();
    api.getFrameSizeY();
    api.hasColour();
    if (depth.x > 0 && depth.y > 0) {
        std::vector<float> d(static_cast<std::size_t>(depth.x) * depth.y);
        api.obtainFrameDepthMap(d.data());
    }
    if (colour.x > 0 && colour.y > 0) {
        std::vector<unsigned char> c(static_cast<std::size_t>(colour.x) * colour.y * 3);
        api.obtainFrameColorMap(c.data());
    }
    api.computeFrameNormals((choice & 1) ? QuillonAPI::NormalsFromRawDepth : QuillonAPI::NormalsFromSmoothedDepth);
    api.hasNormals();
    const int xs[] = {-1, 0, depth.x / 2, depth.x - 1, depth.x};
    const int ys[] = {-1, 0, depth.y / 2, depth.y - 1, depth.y};
    for (int x : xs)
        for (int y : ys) {
            float X, Y, Z, nx, ny, nz;
            unsigned char r, g, b;
            unsigned short intensity;
            api.getCartesianAtPixel(x, y, X, Y, Z);
            api.getColourAtPixel(x, y, r, g, b);
            api.getIntensityAtPixel(x, y, intensity);
            api.getNormalAtPixel(x, y, nx, ny, nz);
        }
    double values[16];
    api.getFrameCameraIntrinsicParameters(values);
    api.getFramePositionAndOrientation(values);
    QL_OrientationConstraints constraints;
    api.getOrientationConstraints(constraints);
    QL_AprilTagInformation* tags = nullptr;
    std::size_t count = 0;
    api.getAprilTagInformation(tags, count);
    api.free_QL_Buffer(tags);
}

template <class T>
void list(QuillonAPI& api, int (QuillonAPI::*get)(T*&, std::size_t&) const) {
    T* items = nullptr;
    std::size_t count = 0;
    (api.*get)(items, count);
    api.free_QL_Buffer(items);
}

void sceneQueries(QuillonAPI& api) {
    int year, month, day, hour, minute, second, millisecond;
    api.getScanDateAndTime(year, month, day, hour, minute, second, millisecond);
    api.getScannerRange();
    api.getScannerType();
    api.getSceneCaption();
    api.getSceneDetails();
    float gravity[3];
    api.getSceneGravity(gravity);
    double pose[16];
    api.getPositionAndOrientation(pose);
    list(api, &QuillonAPI::getSceneControlTargets);
    list(api, &QuillonAPI::getSceneControlTargetDistances);
    list(api, &QuillonAPI::getSceneReferencePoints);
    list(api, &QuillonAPI::getSceneGnssDataList);
    list(api, &QuillonAPI::getSceneLengthMeasurements);
    list(api, &QuillonAPI::getScenePointAnnotations);
    api.numSceneControlTargets();
    api.numSceneControlTargetDistances();
    api.numSceneReferencePoints();
    api.numSceneGnssDataList();
    api.numSceneHighResPhotos();
    api.numSceneLengthMeasurements();
    api.numScenePointAnnotations();
    api.numScenePhotoAnnotations();

    QL_Image2D* photos = nullptr;
    std::size_t count = 0;
    if (api.getSceneHighResPhotos(photos, count) == 0)
        for (std::size_t i = 0; i < count && i < 8; ++i) guarded([&] { photoPixels(api, photos[i]); });
    api.free_QL_Buffer(photos);
    QL_PhotoAnnotation* annotated = nullptr;
    count = 0;
    if (api.getScenePhotoAnnotations(annotated, count) == 0)
        for (std::size_t i = 0; i < count && i < 8; ++i) guarded([&] { photoPixels(api, annotated[i].image); });
    api.free_QL_Buffer(annotated);
    // Handles no listing can give out (an index past any list, a source without photos): the
    // facade must refuse them without writing.
    unsigned char pixel[3];
    for (unsigned handle : {7u, 0x7FFFFF00u, 0x7FFFFF01u, 0xFFFFFFFFu})
        guarded([&] { api.getImageData(handle, pixel); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ScratchRemover removeScratchFiles;
    const std::string& scene = scratch().scene;
    std::ofstream(scene, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const unsigned choice = size > 0 ? data[size - 1] : 0;

    QuillonAPI api;
    int opened = -1;
    guarded([&] { opened = api.open(scene.c_str(), nullptr); });
    if (opened != 0) return 0;
    const int frames = api.getFrameCount();
    for (int i = 0; i < frames && i < 3; ++i)
        guarded([&] {
            if (api.openFrame(i) == 0) frameQueries(api, choice);
        });
    api.closeFrame();
    guarded([&] { sceneQueries(api); });
    guarded([&] {
        QL_AprilTagInformation* tags = nullptr;
        std::size_t count = 0;
        api.getSceneAprilTagInformation(tags, count);
        api.free_QL_Buffer(tags);
    });
    guarded([&] {
        const bool compress = (choice & 2) != 0;
        api.exportLAS((compress ? scratch().laz : scratch().las).c_str(), compress);
    });
    return 0;
}
