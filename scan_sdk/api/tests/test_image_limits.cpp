// Image files whose decoding would cost far more than their size, or take pixels that are not
// in them, as a caller sees them (QuillonAPI.h and libQuillon_x64.so only), on scenes written at
// test time: JPEGs with many scans in every place a scene holds one, real progressive and
// sequential JPEGs, text PNM files shorter than their size, PNM maxima.
#include "QuillonAPI.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const std::string kDir = QUILLON_IMAGE_LIMIT_FIXTURES;
std::string fixture(const std::string& name) { return kDir + "/" + name; }

std::string fileBytes(const std::string& name) {
    std::ifstream in(fixture(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The code of a whole-file read: 0, or the code of the ReadException it throws.
int wholeFileRead(QuillonAPI& api) {
    QL_AprilTagInformation* tags = nullptr;
    std::size_t count = 0;
    try {
        const int code = api.getSceneAprilTagInformation(tags, count);
        api.free_QL_Buffer(tags);
        return code;
    } catch (const velm_interface::ReadException& e) {
        return 100 + e.code;
    }
}

// One way of reading a scene's JPEG, and the code it gives.
struct Place {
    const char* name;
    const char* scene;  // with %s for the file's name
    std::function<int(QuillonAPI&)> read;
};

std::string sceneOf(const Place& p, const std::string& file) {
    std::string s = p.scene;
    s.replace(s.find("%s"), 2, file);
    return s;
}

// Seconds of the fastest of a few reads of the place in its scene, with the code every read gave.
double fastestRead(const Place& p, const std::string& file, int& code) {
    QuillonAPI api;
    EXPECT_EQ(api.open(fixture(sceneOf(p, file)).c_str(), nullptr), 0) << p.name << " " << file;
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        code = p.read(api);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

const std::vector<Place>& places() {
    static const std::vector<Place> list = [] {
        std::vector<Place> l;
        for (const char* place : {"colour", "grey", "depth", "alternate"})
            l.push_back({place, nullptr, [](QuillonAPI& api) { return api.openFrame(0); }});
        l[0].scene = "frame_colour_%s.ql";
        l[1].scene = "frame_grey_%s.ql";
        l[2].scene = "frame_depth_%s.ql";
        l[3].scene = "frame_alternate_%s.ql";
        l.push_back({"preview", "preview_%s.ql", wholeFileRead});
        static std::vector<unsigned char> pixels(2048 * 1024 * 3);
        l.push_back({"high-resolution photo", "photos_%s.ql",
                     [](QuillonAPI& api) { return api.getImageData(0u << 8, pixels.data()); }});
        l.push_back({"annotation photo", "photos_%s.ql",
                     [](QuillonAPI& api) { return api.getImageData((0u << 8) | 1u, pixels.data()); }});
        return l;
    }();
    return list;
}

// A JPEG of 2048 x 1024 with 200 progressive scans, with its components coded 500 times in a
// sequential frame, or whose progression charges one unit past the scan budget, is refused in
// every place as that place refuses an unreadable JPEG (frames: read error 7; the whole-file
// read: ReadException 3; photos: 3), in a fraction of the time one plain decode of that size
// takes (before, each scan cost a walk over the whole image: tens of plain decodes). The
// progression that costs the decoder most at the budget is read everywhere within a few plain
// decodes (32 first scans of that kind, which the rules refuse, took about fifty). The bounds are ratios measured
// in this run, generous for sanitizers and a loaded machine.
TEST(QuillonImageLimits, JpegsWithManyScansAreRefusedEverywhereAtLittleCost) {
    const int refused[] = {7, 7, 7, 7, 103, 3, 3};
    for (std::size_t i = 0; i < places().size(); ++i) {
        const Place& p = places()[i];
        int code = -1;
        const double plain = fastestRead(p, "plain", code);
        ASSERT_EQ(code, 0) << p.name;
        const double budget = fastestRead(p, "budget", code);
        EXPECT_EQ(code, 0) << p.name << " budget";
        EXPECT_LT(budget, 25.0 * plain) << p.name << " budget: " << budget << " s against a plain decode of " << plain
                                        << " s";
        for (const char* file : {"progressive200", "sequential500", "over_budget"}) {
            const double many = fastestRead(p, file, code);
            EXPECT_EQ(code, refused[i]) << p.name << " " << file;
            EXPECT_LT(many, 3.0 * plain) << p.name << " " << file << ": " << many << " s against a plain decode of "
                                         << plain << " s";
        }
    }
    // A record small enough to be unpacked while the scene opens: open's read error.
    QuillonAPI api;
    EXPECT_EQ(api.open(fixture("frame_small_progressive200.ql").c_str(), nullptr), 3);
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
