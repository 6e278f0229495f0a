// PNM files inside scenes as a caller sees them (QuillonAPI.h and libQuillon_x64.so only), on
// scenes written at test time: binary files cut short and text files whose samples leave the
// maximum are refused through the facade's own channels wherever a scene holds them, and the
// export passes over a frame that holds one.
#include "JpegPlaces.h"
#include "QuillonAPI.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string kDir = QUILLON_PNM_FIXTURES;
std::string fixture(const std::string& name) { return kDir + "/" + name; }

// openFrame(0) of a freshly opened scene: its code, or -1 for HVInternalException (the
// header's refusal of malformed content). Any other exception fails the test.
int frameRead(const std::string& scene) {
    QuillonAPI api;
    EXPECT_EQ(api.open(fixture(scene).c_str(), nullptr), 0) << scene;
    try {
        return api.openFrame(0);
    } catch (const HVInternalException&) {
        return -1;
    }
}

// The code of a whole-file read (getSceneAprilTagInformation, which also reads the preview):
// 0, 100 + the code of the ReadException it throws, or -1 for HVInternalException.
int wholeFileRead(const std::string& scene) {
    QuillonAPI api;
    EXPECT_EQ(api.open(fixture(scene).c_str(), nullptr), 0) << scene;
    try {
        return jpeg_places::wholeFileRead(api);
    } catch (const HVInternalException&) {
        return -1;
    }
}

// The colour image of frame 0, which must open.
std::vector<unsigned char> frameColour(const std::string& scene) {
    QuillonAPI api;
    EXPECT_EQ(api.open(fixture(scene).c_str(), nullptr), 0) << scene;
    EXPECT_EQ(api.openFrame(0), 0) << scene;
    std::vector<unsigned char> rgb(3u * static_cast<std::size_t>(api.frameColorMapSize().x) * api.frameColorMapSize().y);
    EXPECT_EQ(api.obtainFrameColorMap(rgb.data()), 0) << scene;
    return rgb;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The point count and the point records of an uncompressed LAS file.
struct LasPoints {
    std::uint32_t count = 0;
    std::string records;
};
LasPoints lasPoints(const std::string& path) {
    const std::string b = fileBytes(path);
    LasPoints p;
    if (b.size() < 235) return p;
    std::uint32_t offset = 0;
    std::memcpy(&offset, b.data() + 96, 4);
    std::memcpy(&p.count, b.data() + 107, 4);
    if (offset <= b.size()) p.records = b.substr(offset);
    return p;
}

} // namespace

// A binary PNM shorter than its header announces is refused by its bytes before it is decoded:
// a keyframe section with HVInternalException (the decoding library's own exception must not
// reach a caller that catches the header's exceptions), a keyframe file with
// status 7, a preview whose file would need bytes past its block with HVInternalException.
TEST(QuillonPnmFiles, BinaryFileCutShortIsRefusedWhereverItIsRead) {
    EXPECT_EQ(frameRead("section_colour_whole.ql"), 0);
    for (const char* scene :
         {"section_colour_half.ql", "section_colour_short.ql", "section_depth_short.ql", "section_grey_short.ql"})
        EXPECT_EQ(frameRead(scene), -1) << scene;
    EXPECT_EQ(frameRead("file_grey_short.ql"), 7);
    EXPECT_EQ(wholeFileRead("preview_colour_short.ql"), -1);
}

// The export passes over a frame whose section is cut short and writes the others: the points
// of a two-frame scene whose second frame is cut short are those of its first frame alone.
TEST(QuillonPnmFiles, ExportWritesTheFramesBesideOneCutShort) {
    const std::string base = ::testing::TempDir() + "quillon_pnm_export_" + std::to_string(::getpid());
    LasPoints points[2];
    int i = 0;
    for (const char* scene : {"good_frame.ql", "good_then_short_frame.ql"}) {
        SCOPED_TRACE(scene);
        const std::string out = base + "_" + std::to_string(i) + ".las";
        QuillonAPI api;
        ASSERT_EQ(api.open(fixture(scene).c_str(), nullptr), 0);
        ASSERT_EQ(api.exportLAS(out.c_str(), false), 0);
        points[i++] = lasPoints(out);
        std::remove(out.c_str());
    }
    EXPECT_GT(points[0].count, 0u);
    EXPECT_EQ(points[1].count, points[0].count);
    EXPECT_EQ(points[1].records.size(), 26u * points[0].count);
    EXPECT_TRUE(points[1].records == points[0].records);
}

// A text PNM sample is decimal digits no greater than the maximum: a sample above it, or a
// negative one, refuses the file as a missing or non-numeric sample does, in a keyframe file
// (status 7, grey and depth files too), a keyframe section (HVInternalException) and a preview
// (ReadException 3), rather than be wrapped into another pixel (300 at maximum 255 would be
// 44, -5 would be 251, 70000 at 65535 would be 17). Files within their maximum read their
// samples, "+74" as 74.
TEST(QuillonPnmFiles, TextSamplesAboveTheMaximumOrNegativeAreRefused) {
    const struct {
        const char* name;
        bool read;
    } cases[] = {
        {"max255", true},          {"max65535", true}, {"300_at_255", false},
        {"70000_at_65535", false}, {"negative", false}, {"plus_sign", true},
    };
    const std::vector<unsigned char> pixel{74, 106, 44};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string suffix = std::string("_") + c.name + ".ql";
        EXPECT_EQ(frameRead("text_file" + suffix), c.read ? 0 : 7);
        EXPECT_EQ(frameRead("text_section" + suffix), c.read ? 0 : -1);
        EXPECT_EQ(wholeFileRead("text_preview" + suffix), c.read ? 0 : 103);
        if (!c.read) continue;
        for (const std::string place : {"text_file", "text_section"}) {
            const std::vector<unsigned char> rgb = frameColour(place + suffix);
            ASSERT_EQ(rgb.size(), 64u * 48u * 3u) << place;
            for (std::size_t p = 0; p < rgb.size(); p += 3)
                ASSERT_TRUE(std::equal(pixel.begin(), pixel.end(), rgb.begin() + p)) << place << " pixel " << p / 3;
        }
    }
    EXPECT_EQ(frameRead("text_grey_300_at_255.ql"), 7);
    EXPECT_EQ(frameRead("text_depth_70000_at_65535.ql"), 7);
}
