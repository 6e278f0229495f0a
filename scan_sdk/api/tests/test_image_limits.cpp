// Image files whose decoding would cost far more than their size, or take pixels that are not
// in them, as a caller sees them (QuillonAPI.h and libQuillon_x64.so only; the JPEG decoder's
// calls are counted on their way from the library), on scenes written at test time: JPEGs with
// many scans in every place a scene holds one, real progressive and sequential JPEGs, text PNM
// files shorter than their size, PNM maxima.
#include "JpegPlaces.h"
#include "QuillonAPI.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using jpeg_places::Place;
using jpeg_places::places;
using jpeg_places::wholeFileRead;

const std::string kDir = QUILLON_IMAGE_LIMIT_FIXTURES;
std::string fixture(const std::string& name) { return kDir + "/" + name; }

std::string fileBytes(const std::string& name) {
    std::ifstream in(fixture(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Calls of the JPEG decoder that decode pixels (and with them every scan), counted. The
// library takes stb_image from its shared library, so the definitions below, which this
// program exports, are the ones its calls are bound to; each passes the call on to the
// decoder's own. Reading a header (stbi_info_from_memory) decodes no scan and is not counted.
std::atomic<int> g_pixelDecodes{0};

template <class Function>
Function decoderEntry(Function, const char* name) {
    void* entry = ::dlsym(RTLD_NEXT, name);
    if (!entry) std::abort();
    return reinterpret_cast<Function>(entry);
}

} // namespace

extern "C" stbi_uc* stbi_load_from_memory(stbi_uc const* buffer, int len, int* x, int* y, int* comp, int req) {
    static const auto decoder = decoderEntry(&stbi_load_from_memory, "stbi_load_from_memory");
    ++g_pixelDecodes;
    return decoder(buffer, len, x, y, comp, req);
}

extern "C" stbi_us* stbi_load_16_from_memory(stbi_uc const* buffer, int len, int* x, int* y, int* comp, int req) {
    static const auto decoder = decoderEntry(&stbi_load_16_from_memory, "stbi_load_16_from_memory");
    ++g_pixelDecodes;
    return decoder(buffer, len, x, y, comp, req);
}

namespace {

struct Read {
    int code;
    int decodes;  // the decoder's pixel decodes from the open to the end of the read
};

// The place's read of a JPEG in a scene opened for it.
Read readIn(const Place& p, const std::string& file) {
    const int before = g_pixelDecodes.load();
    QuillonAPI api;
    EXPECT_EQ(api.open(fixture(p.sceneOf(file)).c_str(), nullptr), 0) << p.name << " " << file;
    const int code = p.read(api);
    return {code, g_pixelDecodes.load() - before};
}

// A JPEG of 2048 x 1024 with 200 progressive scans, with its components coded 500 times in a
// sequential frame, or whose progression charges one unit past the scan budget, is refused in
// every place as that place refuses an unreadable JPEG (frames: read error 7; the whole-file
// read: ReadException 3; photos: 3), and before any of its scans is decoded: the locator
// refuses it from its headers, so the decoder is never handed it. The progression that costs
// the decoder most within the budget is read everywhere, decoded once as a plain file of the
// same size is (which also shows that each place's decoding is counted); one unit more of
// charge and it is refused, so the rules charge it exactly the budget. What each read costs
// against a plain decode is measured by bench_sdk_reader's BM_JpegScans cases.
TEST(QuillonImageLimits, JpegsWithManyScansAreRefusedEverywhereBeforeDecoding) {
    for (const Place& p : places()) {
        const Read plain = readIn(p, "plain");
        ASSERT_EQ(plain.code, 0) << p.name;
        EXPECT_EQ(plain.decodes, 1) << p.name;
        const Read budget = readIn(p, "budget");
        EXPECT_EQ(budget.code, 0) << p.name << " budget";
        EXPECT_EQ(budget.decodes, 1) << p.name << " budget";
        for (const char* file : {"progressive200", "sequential500", "over_budget"}) {
            const Read many = readIn(p, file);
            EXPECT_EQ(many.code, p.refused) << p.name << " " << file;
            EXPECT_EQ(many.decodes, 0) << p.name << " " << file;
        }
    }
    // A record small enough to be unpacked while the scene opens: open's read error.
    const int before = g_pixelDecodes.load();
    QuillonAPI api;
    EXPECT_EQ(api.open(fixture("frame_small_progressive200.ql").c_str(), nullptr), 3);
    EXPECT_EQ(g_pixelDecodes.load() - before, 0);
}

// The edges of the rules, and files as libjpeg writes them, as annotation photos and as
// high-resolution photos: 32 progressive scans are read, 33 are not; a sequential frame may
// code its components in one scan each, but not one of them again. Real files (libjpeg's
// progressions in colour, grey and CMYK, a heavier script of its own) give the decoder's own
// pixels, as before.
TEST(QuillonImageLimits, ScanRulesKeepRealProgressiveAndSequentialFiles) {
    const struct {
        const char* name;
        int code;
    } cases[] = {
        {"progressive32", 0},
        {"progressive33", 3},
        {"components", 0},
        {"component_again", 3},
        {"sequential2", 3},
        {"libjpeg_progressive", 0},
        {"libjpeg_progressive_grey", 0},
        {"libjpeg_progressive_cmyk", 0},
        {"libjpeg_progressive_heavy", 0},
        {"libjpeg_sequential", 0},
    };
    QuillonAPI notes, photos;
    ASSERT_EQ(notes.open(fixture("edges.ql").c_str(), nullptr), 0);
    ASSERT_EQ(photos.open(fixture("edges_high_res.ql").c_str(), nullptr), 0);
    for (unsigned i = 0; i < std::size(cases); ++i) {
        const std::string name = cases[i].name;
        std::vector<unsigned char> note(256 * 128 * 3), photo(256 * 128 * 3);
        EXPECT_EQ(notes.getImageData((i << 8) | 1u, note.data()), cases[i].code) << name;
        EXPECT_EQ(photos.getImageData(i << 8, photo.data()), cases[i].code) << name;
        if (name.rfind("libjpeg", 0) != 0) continue;
        const std::string want = fileBytes(name + ".rgb");
        ASSERT_EQ(want.size(), note.size()) << name;
        EXPECT_TRUE(std::equal(note.begin(), note.end(), want.begin(), [](unsigned char a, char b) {
            return a == static_cast<unsigned char>(b);
        })) << name;
        EXPECT_TRUE(std::equal(photo.begin(), photo.end(), want.begin(), [](unsigned char a, char b) {
            return a == static_cast<unsigned char>(b);
        })) << name;
    }

    // A progressive keyframe colour file and preview.
    QuillonAPI frame;
    ASSERT_EQ(frame.open(fixture("frame_progressive.ql").c_str(), nullptr), 0);
    ASSERT_EQ(frame.openFrame(0), 0);
    std::vector<unsigned char> rgb(64 * 48 * 3);
    ASSERT_EQ(frame.obtainFrameColorMap(rgb.data()), 0);
    const std::string want = fileBytes("frame_progressive.rgb");
    ASSERT_EQ(want.size(), rgb.size());
    EXPECT_TRUE(std::equal(rgb.begin(), rgb.end(), want.begin(),
                           [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }));
    EXPECT_EQ(wholeFileRead(frame), 0);
}

// A text PNM is read only when its file can hold every sample its header announces (a digit
// and a separator each) and they all read as numbers, and a colour PNM only at the maxima 255
// and 65535, whose samples its 8-bit pixels take as they are: in keyframe files (read error 7),
// previews (ReadException 3) and keyframe sections (internal check). Before, the preview decoded
// "P3 8192 4096 255 1 2 3" to 32 million pixels mostly not from the file, and maximum 1000
// turned (74, 106, 44) into (1, 1, 0).
TEST(QuillonImageLimits, PnmFilesAreReadOnlyWithinTheirSizeAndMaximum) {
    const struct {
        const char* name;
        bool read;
    } cases[] = {
        {"text_short", false}, {"text_full", true}, {"text_garbage", false}, {"max255", true},
        {"max65535", true},    {"max1000", false},  {"max15", false},
    };
    for (const auto& c : cases) {
        const std::string name = c.name;
        {
            QuillonAPI api;
            ASSERT_EQ(api.open(fixture("pnm_frame_" + name + ".ql").c_str(), nullptr), 0) << name;
            ASSERT_EQ(api.openFrame(0), c.read ? 0 : 7) << name;
            if (c.read && name != "text_full") {
                std::vector<unsigned char> rgb(64 * 48 * 3);
                ASSERT_EQ(api.obtainFrameColorMap(rgb.data()), 0) << name;
                EXPECT_EQ(std::vector<unsigned char>(rgb.begin(), rgb.begin() + 3),
                          (std::vector<unsigned char>{74, 106, 44}))
                    << name;
            }
        }
        {
            QuillonAPI api;
            ASSERT_EQ(api.open(fixture("pnm_preview_" + name + ".ql").c_str(), nullptr), 0) << name;
            EXPECT_EQ(wholeFileRead(api), c.read ? 0 : 103) << name;
        }
        if (name == "text_full") continue;  // 2 x 1 pixels: not the section's stated size
        {
            QuillonAPI api;
            ASSERT_EQ(api.open(fixture("pnm_section_" + name + ".ql").c_str(), nullptr), 0) << name;
            if (c.read) {
                EXPECT_EQ(api.openFrame(0), 0) << name;
            } else {
                EXPECT_THROW(api.openFrame(0), HVInternalException) << name;
            }
        }
    }
    QuillonAPI shortText;
    ASSERT_EQ(shortText.open(fixture("pnm_preview_text_one_short.ql").c_str(), nullptr), 0);
    EXPECT_EQ(wholeFileRead(shortText), 103);

    // Depth keeps its raw samples under any maximum.
    std::vector<float> depth[2];
    int k = 0;
    for (const char* name : {"pnm_depth_max4095.ql", "pnm_depth_max65535.ql"}) {
        QuillonAPI api;
        ASSERT_EQ(api.open(fixture(name).c_str(), nullptr), 0) << name;
        ASSERT_EQ(api.openFrame(0), 0) << name;
        depth[k].resize(64 * 48);
        ASSERT_EQ(api.obtainFrameDepthMap(depth[k++].data()), 0) << name;
    }
    EXPECT_EQ(depth[0], depth[1]);
    EXPECT_TRUE(std::any_of(depth[0].begin(), depth[0].end(), [](float d) { return d > 0; }));
}

} // namespace
