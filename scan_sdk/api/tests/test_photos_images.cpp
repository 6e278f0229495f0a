// Photos and image files as a caller sees them (QuillonAPI.h and libQuillon_x64.so only), on
// scenes written at test time: large JPEG photos, photo bytes of other kinds, and keyframes
// and previews held as JPEG or TIFF files.
#include "QuillonAPI.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

const std::string kDir = QUILLON_PHOTO_FIXTURES;
std::string fixture(const std::string& name) { return kDir + "/" + name; }

// The tile colour of the fixture pictures at pixel (x, y).
void tileColour(int x, int y, unsigned char rgb[3]) {
    const int tx = x / 16, ty = y / 16;
    rgb[0] = static_cast<unsigned char>(37 * tx);
    rgb[1] = static_cast<unsigned char>(53 * ty);
    rgb[2] = static_cast<unsigned char>(11 * (tx + ty));
}

// Tile centres across the picture, its last row and column included: a JPEG keeps them to
// within a few levels.
void expectTiles(const std::vector<unsigned char>& px, int w, int h) {
    for (int y : {8, 1000 + 8, h / 2 + 8, h - 8})
        for (int x : {8, 2000 + 8, w / 2 + 8, w - 8}) {
            const int cx = x / 16 * 16 + 8, cy = y / 16 * 16 + 8;
            unsigned char want[3];
            tileColour(cx, cy, want);
            const unsigned char* got = &px[3 * (static_cast<std::size_t>(cy) * w + cx)];
            for (int c = 0; c < 3; ++c) ASSERT_NEAR(got[c], want[c], 6) << cx << "," << cy << " channel " << c;
        }
}

bool addressSanitized() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

// Address space the process holds now (bytes).
std::size_t addressSpace() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(QuillonPhotos, LargeJpegPhotosDecodeInFull) {
    QuillonAPI api;
    ASSERT_EQ(api.open(fixture("photos.ql").c_str(), nullptr), 0);
    QL_Image2D* images = nullptr;
    std::size_t count = 0;
    ASSERT_EQ(api.getSceneHighResPhotos(images, count), 0);
    ASSERT_EQ(count, 6u);
    const int sizes[2][2] = {{8000, 6000}, {10000, 10000}};
    for (unsigned i = 0; i < 2; ++i) {
        EXPECT_EQ(images[i].hasImage, 1u);
        ASSERT_EQ(images[i].width, sizes[i][0]);
        ASSERT_EQ(images[i].height, sizes[i][1]);
        std::vector<unsigned char> px(static_cast<std::size_t>(images[i].width) * images[i].height * 3, 0);
        ASSERT_EQ(api.getImageData(images[i].handle, px.data()), 0) << i;
        expectTiles(px, images[i].width, images[i].height);
    }
    api.free_QL_Buffer(images);

    // The same 10000 x 10000 JPEG as a photo annotation: the largest size its record may list.
    QL_PhotoAnnotation* notes = nullptr;
    ASSERT_EQ(api.getScenePhotoAnnotations(notes, count), 0);
    ASSERT_GE(count, 1u);
    ASSERT_EQ(notes[0].image.hasImage, 1u);
    const unsigned handle = notes[0].image.handle;
    api.free_QL_Buffer(notes);
    std::vector<unsigned char> px(10000ull * 10000 * 3, 0);
    ASSERT_EQ(api.getImageData(handle, px.data()), 0);
    expectTiles(px, 10000, 10000);
}

// A 10000 x 10000 photo decodes with little more than its decoded pixels beside the caller's
// buffer: the pixels are copied once, from the decoder's buffer to the caller's.
TEST(QuillonPhotos, LargePhotoPeakMemoryStaysNearOneDecodedPhoto) {
    if (addressSanitized()) GTEST_SKIP() << "the sanitizer's shadow memory makes an address-space limit meaningless";
    const std::size_t photoBytes = 10000ull * 10000 * 3;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        QuillonAPI api;
        if (api.open(fixture("photos.ql").c_str(), nullptr) != 0) _exit(10);
        std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[photoBytes]);
        if (!out) _exit(11);
        // The decoder holds the decoded pixels and its colour planes (half a photo for 4:2:0
        // chroma) at once; a second full copy would not fit.
        const rlimit limit{addressSpace() + photoBytes * 3 / 2 + (96u << 20), RLIM_INFINITY};
        setrlimit(RLIMIT_AS, &limit);
        const int code = api.getImageData(1u << 8, out.get());
        unsigned char want[3];
        tileColour(9999 - 8, 9999 - 8, want);
        const unsigned char* last = &out[3 * (9991ull * 10000 + 9991)];
        _exit(code == 0 && std::abs(last[0] - want[0]) <= 6 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Photo bytes that are not what their source decodes: the call says so (3, or 5 for a kind
// the name does not allow) and never answers 0 over an unwritten buffer.
TEST(QuillonPhotos, PhotoBytesOfOtherKindsAreRefused) {
    QuillonAPI api;
    ASSERT_EQ(api.open(fixture("photos.ql").c_str(), nullptr), 0);
    std::vector<unsigned char> px(6000ull * 6000 * 3, 0);
    struct Case {
        unsigned handle;
        int code;
        const char* what;
    } cases[] = {
        {2u << 8, 3, "Radiance picture as a photo"},
        {3u << 8, 3, "PNG header of 6000 x 6000 over a short body as a photo"},
        {4u << 8, 3, "PNG chunk asking for 1.6 GB as a photo"},
        {5u << 8, 3, "a whole PNG as a photo"},
        {(1u << 8) | 1, 5, "Radiance picture named .jpg"},
        {(3u << 8) | 1, 3, "PNG header of 6000 x 6000 over a short body"},
        {(4u << 8) | 1, 3, "PNG chunk asking for 1.6 GB"},
        {(5u << 8) | 1, 5, "BMP of 30000 x 30000 named .tif"},
        {(6u << 8) | 1, 5, "text image named .tif"},
        {(7u << 8) | 1, 5, "bitmap PNM named .tif"},
        {(8u << 8) | 1, 5, "corrupt JPEG named .tif"},
        {(9u << 8) | 1, 3, "TIFF of 30000 x 30000"},
        {(10u << 8) | 1, 3, "TIFF with an undecodable strip"},
        {(11u << 8) | 1, 3, "TIFF whose strip runs past its bytes"},
        {(13u << 8) | 1, 3, "JPEG wider than 10000 named .jpg"},
        {(19u << 8) | 1, 5, "PNG named .jpg"},
        {(20u << 8) | 1, 5, "TIFF named .JPEG"},
        {(22u << 8) | 1, 3, "TIFF naming a refused compression, then none"},
        {(23u << 8) | 1, 5, "tiled TIFF"},
        {(24u << 8) | 1, 3, "JPEG whose scan uses a quantisation table it never defines"},
    };
    for (const Case& c : cases) {
        EXPECT_NO_THROW({ EXPECT_EQ(api.getImageData(c.handle, px.data()), c.code) << c.what; }) << c.what;
        // Repeated calls give the same answer (nothing is left behind by a failed decode).
        EXPECT_EQ(api.getImageData(c.handle, px.data()), c.code) << c.what;
    }
}

TEST(QuillonPhotos, AnnotationPngAndTiffDecode) {
    QuillonAPI api;
    ASSERT_EQ(api.open(fixture("photos.ql").c_str(), nullptr), 0);
    // A 6000 x 6000 PNG: more pixels than any frame image.
    std::vector<unsigned char> px(6000ull * 6000 * 3, 0);
    ASSERT_EQ(api.getImageData((2u << 8) | 1, px.data()), 0);
    expectTiles(px, 6000, 6000);
    // A 16-bit grey TIFF of 4 x 3: pixel (x, y) = (40 x + 50 y) in every channel.
    std::vector<unsigned char> grey(4 * 3 * 3, 1);
    ASSERT_EQ(api.getImageData((12u << 8) | 1, grey.data()), 0);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c) EXPECT_EQ(grey[3 * (y * 4 + x) + c], 40 * x + 50 * y) << x << "," << y;
}

// Endings as cameras write them decode like their lower-case forms; a name with none of the
// five endings writes nothing and answers 0.
TEST(QuillonPhotos, AnnotationNamesInAnyCase) {
    QuillonAPI api;
    ASSERT_EQ(api.open(fixture("photos.ql").c_str(), nullptr), 0);
    QL_PhotoAnnotation* notes = nullptr;
    std::size_t count = 0;
    ASSERT_EQ(api.getScenePhotoAnnotations(notes, count), 0);
    ASSERT_EQ(count, 25u);
    const struct {
        unsigned index;
        const char* name;
        int tolerance;  // -1: nothing written
    } cases[] = {{14, "IMG_0001.JPG", 6}, {15, "SCAN.PNG", 0}, {16, "SCAN.TIF", 0}, {17, "P1.JPEG", 6},
                 {18, "scan.jpg.bak", -1}};
    for (const auto& c : cases) {
        ASSERT_EQ(notes[c.index].image.hasImage, 1u) << c.name;
        std::vector<unsigned char> px(32 * 32 * 3, 0xA5);
        ASSERT_EQ(api.getImageData(notes[c.index].image.handle, px.data()), 0) << c.name;
        if (c.tolerance < 0) {
            EXPECT_EQ(px, std::vector<unsigned char>(32 * 32 * 3, 0xA5)) << c.name;
            continue;
        }
        for (int y : {8, 24})
            for (int x : {8, 24}) {
                unsigned char want[3];
                tileColour(x, y, want);
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[3 * (y * 32 + x) + k], want[k], c.tolerance) << c.name;
            }
    }
    api.free_QL_Buffer(notes);
}

// A TIFF directory that names its size twice (20000 x 20000, then 64 x 48, over a strip of the
// 1.2 GB the first size takes) is refused as malformed before anything is allocated for it:
// as a frame's colour file, as an annotation photo and as the preview.
TEST(QuillonImageFiles, RepeatedSizeIsRefusedBeforeAllocating) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        QuillonAPI frame, photos, preview;
        if (frame.open(fixture("frame_repeat_size.ql").c_str(), nullptr) != 0 ||
            photos.open(fixture("photos.ql").c_str(), nullptr) != 0 ||
            preview.open(fixture("preview_repeat_size.ql").c_str(), nullptr) != 0)
            _exit(10);
        std::vector<unsigned char> px(64 * 48 * 3);
        // Room for the 1.2 GB of pixels of the first size and no more: a file read at that size
        // would show as a frame or photo answering 0, and could not take the machine's memory.
        if (!addressSanitized()) {
            const rlimit limit{addressSpace() + (3ull << 30), RLIM_INFINITY};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (frame.openFrame(0) != 7) _exit(11);
        if (photos.getImageData((21u << 8) | 1, px.data()) != 3) _exit(12);
        QL_AprilTagInformation* tags = nullptr;
        std::size_t count = 0;
        try {
            preview.getSceneAprilTagInformation(tags, count);
            _exit(13);
        } catch (const velm_interface::ReadException& e) {
            _exit(e.code == 3 ? 0 : 14);
        } catch (...) {
            _exit(15);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A TIFF's extent covers the directories it links after its strip, so the files after it in
// the record are read from their own first byte; a link outside the record, more linked
// directories than a file may have, a repeated compression or tiles make the frame's read
// error. A JPEG padded with 16 MB of fill bytes before its markers is read like any other.
TEST(QuillonImageFiles, FramesOfLinkedTiffsAndPaddedJpegs) {
    std::vector<unsigned char> reference(64 * 48 * 3);
    {
        QuillonAPI api;
        ASSERT_EQ(api.open(fixture("frame_pnm.ql").c_str(), nullptr), 0);
        ASSERT_EQ(api.openFrame(0), 0);
        ASSERT_EQ(api.obtainFrameColorMap(reference.data()), 0);
    }
    const struct {
        const char* name;
        int code;
        int tolerance;
    } cases[] = {
        {"exif_after", 0, 0},   {"gps_after", 0, 0},          {"chain_after", 0, 0}, {"grey_exif_after", 0, 0},
        {"padded_jpeg", 0, 40}, {"exif_outside", 7, 0}, {"chain_long", 7, 0}, {"repeat_compression", 7, 0},
        {"tiled", 7, 0},
    };
    for (const auto& c : cases) {
        QuillonAPI api;
        ASSERT_EQ(api.open(fixture(std::string("frame_") + c.name + ".ql").c_str(), nullptr), 0) << c.name;
        ASSERT_EQ(api.openFrame(0), c.code) << c.name;
        if (c.code != 0) continue;
        std::vector<unsigned char> rgb(64 * 48 * 3);
        ASSERT_EQ(api.obtainFrameColorMap(rgb.data()), 0) << c.name;
        int worst = 0;
        for (std::size_t i = 0; i < rgb.size(); ++i) worst = std::max(worst, std::abs(rgb[i] - reference[i]));
        EXPECT_LE(worst, c.tolerance) << c.name;
    }
}

// Keyframe image files and previews as JPEG or TIFF: read like the PNM ones, with the same
// pixels (TIFF) or within a JPEG's error, and every file exactly its own bytes.
TEST(QuillonImageFiles, KeyframesAndPreviewsInJpegAndTiff) {
    std::vector<unsigned char> reference(64 * 48 * 3);
    {
        QuillonAPI api;
        ASSERT_EQ(api.open(fixture("frame_pnm.ql").c_str(), nullptr), 0);
        ASSERT_EQ(api.openFrame(0), 0);
        ASSERT_EQ(api.obtainFrameColorMap(reference.data()), 0);
    }
    for (const char* kind : {"tiff", "jpeg"}) {
        const std::string name = std::string("frame_") + kind;
        QuillonAPI api;
        ASSERT_EQ(api.open(fixture(name + ".ql").c_str(), nullptr), 0) << kind;
        ASSERT_EQ(api.openFrame(0), 0) << kind;
        std::vector<unsigned char> rgb(64 * 48 * 3);
        ASSERT_EQ(api.obtainFrameColorMap(rgb.data()), 0) << kind;
        const int tolerance = std::string(kind) == "tiff" ? 0 : 40;
        int worst = 0;
        for (std::size_t i = 0; i < rgb.size(); ++i) worst = std::max(worst, std::abs(rgb[i] - reference[i]));
        EXPECT_LE(worst, tolerance) << kind;
        std::vector<float> depth(64 * 48);
        EXPECT_EQ(api.obtainFrameDepthMap(depth.data()), 0) << kind;

        // A whole-file read takes the preview too.
        QL_AprilTagInformation* tags = nullptr;
        std::size_t count = 0;
        EXPECT_EQ(api.getSceneAprilTagInformation(tags, count), 0) << kind;
        api.free_QL_Buffer(tags);

        // The colour file cut short: its end marker or strip lies in the next file's bytes or past the record.
        QuillonAPI cut;
        ASSERT_EQ(cut.open(fixture(name + "_cut.ql").c_str(), nullptr), 0) << kind;
        EXPECT_EQ(cut.openFrame(0), 7) << kind;
    }
}

// The whole-file read reports a malformed or tiled preview as its read error 3, before
// allocating for the size a JPEG announces.
TEST(QuillonImageFiles, MalformedPreviewsAreReadErrors) {
    for (const char* name : {"preview_huge_jpeg.ql", "preview_cut_tiff.ql", "preview_radiance.ql", "preview_tiled.ql"}) {
        QuillonAPI api;
        ASSERT_EQ(api.open(fixture(name).c_str(), nullptr), 0) << name;
        QL_AprilTagInformation* tags = nullptr;
        std::size_t count = 0;
        int code = 0;
        try {
            api.getSceneAprilTagInformation(tags, count);
        } catch (const velm_interface::ReadException& e) {
            code = e.code;
        }
        EXPECT_EQ(code, 3) << name;
        EXPECT_EQ(tags, nullptr) << name;
    }
}

} // namespace
