// Frame and scene queries as a caller sees them: only QuillonAPI.h and libQuillon_x64.so.
#include "QuillonAPI.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const std::string kDir = QUILLON_FRAME_FIXTURES;
std::string fixture(const std::string& name) { return kDir + "/" + name; }

// The declaration order is a contract: codesOf fills the members by position and the expected
// values in CodesByState are written in the same order. They are plain ints, so a swapped pair
// would still compile.
struct Codes {
    int depthMap, colourMap, cartesian, colour, intensity, normal, normals, intrinsics, pose, constraints, tags, gravity;
};

// Puts one open API object through twelve queries and keeps their return codes, discarding the
// data. Elements of a braced list are evaluated left to right, so getNormalAtPixel runs before
// computeFrameNormals; moving either would change the codes expected with a frame open.
Codes codesOf(QuillonAPI& api) {
    // The map calls receive a bare pointer and no size, so the buffers must match the 64 x 48
    // fixture frame: one float per depth pixel, three bytes per colour pixel.
    std::vector<float> depth(64 * 48);
    std::vector<unsigned char> rgb(3 * 64 * 48);
    float X, Y, Z, n[3], g[3];
    unsigned char r, gr, b;
    unsigned short i;
    double intr[9], pose[16];
    QL_OrientationConstraints oc;
    // Starts as null because the pointer is freed below whatever the tag query answers, even when
    // it is refused.
    QL_AprilTagInformation* tags = nullptr;
    std::size_t count = 0;
    Codes c{api.obtainFrameDepthMap(depth.data()),
            api.obtainFrameColorMap(rgb.data()),
            api.getCartesianAtPixel(10, 10, X, Y, Z),
            api.getColourAtPixel(10, 10, r, gr, b),
            api.getIntensityAtPixel(10, 10, i),
            api.getNormalAtPixel(10, 10, n[0], n[1], n[2]),
            api.computeFrameNormals(QuillonAPI::NormalsFromRawDepth),
            api.getFrameCameraIntrinsicParameters(intr),
            api.getFramePositionAndOrientation(pose),
            api.getOrientationConstraints(oc),
            api.getAprilTagInformation(tags, count),
            api.getSceneGravity(g)};
    api.free_QL_Buffer(tags);
    return c;
}

// EXPECT_EQ compares through this operator. A code added to Codes but not here would go unchecked.
bool operator==(const Codes& a, const Codes& b) {
    return a.depthMap == b.depthMap && a.colourMap == b.colourMap && a.cartesian == b.cartesian &&
           a.colour == b.colour && a.intensity == b.intensity && a.normal == b.normal && a.normals == b.normals &&
           a.intrinsics == b.intrinsics && a.pose == b.pose && a.constraints == b.constraints && a.tags == b.tags &&
           a.gravity == b.gravity;
}
// Prints the codes without separators, so a digit's place in a failure message tells the query:
// 111111222110 is an open scene with no open frame.
std::ostream& operator<<(std::ostream& os, const Codes& c) {
    return os << c.depthMap << c.colourMap << c.cartesian << c.colour << c.intensity << c.normal << c.normals
              << c.intrinsics << c.pose << c.constraints << c.tags << c.gravity;
}

TEST(QuillonFrameQueries, CodesByState) {
    QuillonAPI api;
    EXPECT_EQ(codesOf(api), (Codes{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
    ASSERT_EQ(api.open(fixture("frames.ql").c_str(), nullptr), 0);
    // With a scene but no frame, normals, intrinsics and pose answer 2 instead of 1, and gravity
    // already answers 0 because it belongs to the scene.
    EXPECT_EQ(codesOf(api), (Codes{1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 0}));
    ASSERT_EQ(api.openFrame(0), 0);
    // Normals are asked before they exist (2), then computed (0).
    EXPECT_EQ(codesOf(api), (Codes{0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}));
    // The normals exist because codesOf computed them itself, a side effect this check relies on.
    EXPECT_TRUE(api.hasNormals());
    api.closeFrame();
    EXPECT_FALSE(api.hasNormals());
    // Closing the frame brings back exactly the codes seen between open and openFrame, so nothing
    // of the frame lingers.
    EXPECT_EQ(codesOf(api), (Codes{1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 0}));
    EXPECT_EQ(api.frameDepthMapSize().x, 0);
}

TEST(QuillonFrameQueries, PixelsOfAFullSizeFrame) {
    QuillonAPI api;
    ASSERT_EQ(api.open(fixture("frames.ql").c_str(), nullptr), 0);
    ASSERT_EQ(api.openFrame(0), 0);
    EXPECT_EQ(api.frameDepthMapSize().x, 64);
    EXPECT_EQ(api.frameColorMapSize().y, 48);
    EXPECT_EQ(api.getFrameSizeX(), 64);
    EXPECT_EQ(api.getFrameSizeY(), 48);

    float X = -1, Y = -1, Z = -1;
    // The expected point follows from focal length 500, centre (32, 24) and depth 1000: X = -22 /
    // 500 * 1000 = -44 and Y = 16 / 500 * 1000 = 32.
    ASSERT_EQ(api.getCartesianAtPixel(10, 40, X, Y, Z), 0);
    EXPECT_FLOAT_EQ(X, (10 - 32) / 500.0f * 1000);
    EXPECT_FLOAT_EQ(Y, (40 - 24) / 500.0f * 1000);
    EXPECT_EQ(Z, 1000.0f);
    // Pixel (5, 5) is the hole in the depth map. The three sevens must survive the refusal, hence
    // the sum of 21.
    X = Y = Z = 7;
    EXPECT_EQ(api.getCartesianAtPixel(5, 5, X, Y, Z), 3);
    EXPECT_EQ(X + Y + Z, 21.0f);
    // Column 64 is one past the last and row -1 one before the first. Outside the image the code
    // is 2, distinct from 3 for a pixel without depth.
    EXPECT_EQ(api.getCartesianAtPixel(64, 0, X, Y, Z), 2);
    EXPECT_EQ(api.getCartesianAtPixel(0, -1, X, Y, Z), 2);

    unsigned short intensity = 0;
    unsigned char r, g, b;
    EXPECT_EQ(api.getIntensityAtPixel(10, 10, intensity), 0);
    EXPECT_EQ(intensity, 10000);
    // An intensity of 0 is a valid reading with code 0, not a refusal.
    EXPECT_EQ(api.getIntensityAtPixel(50, 10, intensity), 0);
    EXPECT_EQ(intensity, 0);
    EXPECT_EQ(api.getColourAtPixel(10, 10, r, g, b), 0);
    EXPECT_EQ(r + g + b, 3 * 255);
    // These pixels lie inside the image, on its first and last columns and rows, yet colour and
    // intensity refuse them with 2.
    for (const auto& [x, y] : {std::pair{0, 10}, std::pair{10, 0}, std::pair{63, 10}, std::pair{10, 47}}) {
        EXPECT_EQ(api.getColourAtPixel(x, y, r, g, b), 2);
        EXPECT_EQ(api.getIntensityAtPixel(x, y, intensity), 2);
    }

    // Filled with -1 so that the 0 expected at the hole can only have been written by the call.
    std::vector<float> depth(64 * 48, -1);
    ASSERT_EQ(api.obtainFrameDepthMap(depth.data()), 0);
    EXPECT_EQ(depth[5 * 64 + 5], 0.0f);
    EXPECT_EQ(depth[47 * 64 + 63], 1000.0f);
    std::vector<unsigned char> rgb(3 * 64 * 48, 9);
    ASSERT_EQ(api.obtainFrameColorMap(rgb.data()), 0);
    // Pixels are three bytes, row by row: this is the first byte of pixel 31 in row 0, the next
    // check the third byte of pixel 32, on either side of the step from 255 to 0.
    EXPECT_EQ(rgb[3 * 31], 255);
    EXPECT_EQ(rgb[3 * 32 + 2], 0);

    // Normals of a constant depth face the camera; the hole is filled.
    ASSERT_EQ(api.computeFrameNormals(QuillonAPI::NormalsFromSmoothedDepth), 0);
    float n[3];
    // Takes the hole, an inner pixel and the corner, so a normal is required even where depth is
    // missing or neighbours run out.
    for (const auto& [x, y] : {std::pair{5, 5}, std::pair{30, 20}, std::pair{0, 0}}) {
        ASSERT_EQ(api.getNormalAtPixel(x, y, n[0], n[1], n[2]), 0);
        EXPECT_NEAR(n[2], -1.0f, 1e-5);
    }
    // Outside the image the normal query answers 3, since its 2 already means that no normals were
    // computed.
    EXPECT_EQ(api.getNormalAtPixel(64, 0, n[0], n[1], n[2]), 3);

    double pose[16];
    ASSERT_EQ(api.getFramePositionAndOrientation(pose), 0);
    // rotationZ(0.3) in column order, then the translation.
    EXPECT_NEAR(pose[0], std::cos(0.3), 1e-12);
    EXPECT_NEAR(pose[1], std::sin(0.3), 1e-12);
    EXPECT_NEAR(pose[4], -std::sin(0.3), 1e-12);
    // An element sits at 4 * column + row, so index 3 is the bottom of the first column and 12 to
    // 14 hold the translation.
    EXPECT_EQ(pose[3], 0.0);
    EXPECT_EQ(pose[10], 1.0);
    EXPECT_EQ(pose[12], 1.5);
    EXPECT_EQ(pose[13], -2.0);
    EXPECT_EQ(pose[14], 3.25);
    EXPECT_EQ(pose[15], 1.0);

    QL_OrientationConstraints oc;
    ASSERT_EQ(api.getOrientationConstraints(oc), 0);
    EXPECT_EQ(oc.values[11], 2.75f);
    EXPECT_EQ(oc.values[12], -5.0f);
    EXPECT_EQ(oc.values[35], 18.0f);

    QL_AprilTagInformation* tags = nullptr;
    std::size_t count = 0;
    ASSERT_EQ(api.getAprilTagInformation(tags, count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(tags[0].id, 10);
    EXPECT_EQ(tags[1].id, 11);
    EXPECT_EQ(tags[0].valid, 1);
    EXPECT_EQ(tags[1].corners[3], 25.0f);  // corner 1 of tag 11: (5 + 20, 6, 300)
    EXPECT_EQ(tags[1].corners[5], 300.0f);
    EXPECT_EQ(tags[1].extra[0], 0.0f);
    api.free_QL_Buffer(tags);
    // Freeing null must be harmless: codesOf does it whenever the tag query hands out no buffer.
    api.free_QL_Buffer(static_cast<QL_AprilTagInformation*>(nullptr));
}

TEST(QuillonFrameQueries, RefusedCameraTagLimitsAndOtherResolutions) {
    QuillonAPI api;
    ASSERT_EQ(api.open(fixture("frames.ql").c_str(), nullptr), 0);
    ASSERT_EQ(api.openFrame(0), 0);
    double before[9];
    ASSERT_EQ(api.getFrameCameraIntrinsicParameters(before), 0);
    // No camera image size: the frame is refused and closed, the camera keeps its set-up.
    EXPECT_EQ(api.openFrame(1), 8);
    // Frame 0 was open before the refused call. A size of 0 shows that it is not left open in
    // place of frame 1.
    EXPECT_EQ(api.getFrameSizeX(), 0);
    float X, Y, Z;
    EXPECT_EQ(api.getCartesianAtPixel(10, 10, X, Y, Z), 1);

    // A non-null pointer and a count of 99 make the reset visible: the refused query has to
    // overwrite both. The pointer is only compared, never dereferenced.
    QL_AprilTagInformation* tags = reinterpret_cast<QL_AprilTagInformation*>(&api);
    std::size_t count = 99;
    ASSERT_EQ(api.openFrame(2), 0);
    EXPECT_EQ(api.getAprilTagInformation(tags, count), 2);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(tags, nullptr);
    ASSERT_EQ(api.openFrame(3), 0);
    EXPECT_EQ(api.getAprilTagInformation(tags, count), 0);
    EXPECT_EQ(count, 50u);
    api.free_QL_Buffer(tags);

    // A depth image at half the camera's size: intrinsics at that resolution, normals and
    // points at level 1.
    ASSERT_EQ(api.openFrame(4), 0);
    double intr[9];
    ASSERT_EQ(api.getFrameCameraIntrinsicParameters(intr), 0);
    // A focal length of 1000 halves to 500, while the centre is halved about pixel middles: (64 +
    // 0.5) / 2 - 0.5 = 31.75, and likewise 23.75 from 48.
    EXPECT_DOUBLE_EQ(intr[0], 500.0);
    EXPECT_DOUBLE_EQ(intr[1], 500.0);
    EXPECT_DOUBLE_EQ(intr[2], 31.75);
    EXPECT_DOUBLE_EQ(intr[3], 23.75);
    EXPECT_EQ(intr[4], 0.0);
    EXPECT_EQ(api.getFrameCameraIntrinsicParameters(nullptr), 4);
    ASSERT_EQ(api.computeFrameNormals(QuillonAPI::NormalsFromRawDepth), 0);
    float n[3];
    ASSERT_EQ(api.getNormalAtPixel(20, 20, n[0], n[1], n[2]), 0);
    EXPECT_NEAR(n[2], -1.0f, 1e-5);
    ASSERT_EQ(api.getCartesianAtPixel(3, 20, X, Y, Z), 0);
    // The factor 2 brings the level 1 offset back to full-size pixels before dividing by 1000: X =
    // -28.75 * 2 = -57.5 and Y = -3.75 * 2 = -7.5 at depth 1000.
    EXPECT_FLOAT_EQ(X, (3 - 31.75f) * 2 / 1000 * 1000);
    EXPECT_FLOAT_EQ(Y, (20 - 23.75f) * 2 / 1000 * 1000);

    ASSERT_EQ(api.openFrame(5), 0);
    EXPECT_EQ(api.computeFrameNormals(QuillonAPI::NormalsFromRawDepth), 4);
    // Covers two things: the refused computation leaves no normals, and those of frame 4 did not
    // outlive the change of frame.
    EXPECT_FALSE(api.hasNormals());
}

TEST(QuillonSceneQueries, FusedTagsFromTheWholeFile) {
    QuillonAPI fresh;
    QL_AprilTagInformation* tags = nullptr;
    std::size_t count = 7;
    // An object that was never opened answers 3 and leaves the count alone, unlike the failed open
    // further down, which gives 0 and an empty result.
    EXPECT_EQ(fresh.getSceneAprilTagInformation(tags, count), 3);
    EXPECT_EQ(count, 7u);

    QuillonAPI api;
    ASSERT_EQ(api.open(fixture("fused.ql").c_str(), nullptr), 0);
    ASSERT_EQ(api.getSceneAprilTagInformation(tags, count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(tags[0].id, 3);
    EXPECT_NEAR(tags[0].corners[0], 0.0f, 1e-3);
    // Corners are stored as three floats each, so index 2 is the depth of corner 0 and index 3 the
    // x of corner 1.
    EXPECT_NEAR(tags[0].corners[3], 20.0f, 1e-3);
    EXPECT_NEAR(tags[0].corners[2], 400.0f, 1e-3);
    api.free_QL_Buffer(tags);
    // The frame interface still works after the whole-file read rewound the stream.
    EXPECT_EQ(api.openFrame(1), 0);

    // After a failed open no scene is open: no tags.
    EXPECT_EQ(api.open(fixture("missing.ql").c_str(), nullptr), 2);
    // The pointer still holds the buffer freed above, so the null check proves that the query
    // cleared it.
    EXPECT_EQ(api.getSceneAprilTagInformation(tags, count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(tags, nullptr);

    // Both files open without error; the limit applies in the query, where 500 tags are returned
    // and 501 give code 2 with a count of 0.
    for (const auto& [name, code, n] : {std::tuple{"tags_500.ql", 0, 500u}, std::tuple{"tags_501.ql", 2, 0u}}) {
        QuillonAPI many;
        ASSERT_EQ(many.open(fixture(name).c_str(), nullptr), 0);
        EXPECT_EQ(many.getSceneAprilTagInformation(tags, count), code) << name;
        EXPECT_EQ(count, n) << name;
        // For tags_501 this needs the refused query to have reset the pointer, which otherwise
        // would still name the buffer freed in the previous pass.
        many.free_QL_Buffer(tags);
    }
}

// The whole-file read goes through the file open opened: once the scene is renamed and another
// file (another scene, or bytes of no scene) put at its path, the fused tags are those of the
// open scene, byte for byte as before, and its frames still open.
TEST(QuillonSceneQueries, FusedTagsReadTheOpenSceneWhateverItsPathNamesLater) {
    // The process id keeps test programs running side by side out of each other's folder.
    const std::filesystem::path dir =
        std::filesystem::path(::testing::TempDir()) / ("quillon_tags_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::filesystem::path scene = dir / "scene.ql";
    // Flattens the tags into bytes field by field, so padding between members cannot disturb the
    // comparison. The member extra is not part of it.
    const auto tagBytes = [](QuillonAPI& api, int& code) {
        QL_AprilTagInformation* tags = nullptr;
        std::size_t count = 0;
        code = api.getSceneAprilTagInformation(tags, count);
        std::vector<unsigned char> bytes;
        for (std::size_t i = 0; i < count; ++i) {
            const auto* t = &tags[i];
            bytes.insert(bytes.end(), reinterpret_cast<const unsigned char*>(&t->id),
                         reinterpret_cast<const unsigned char*>(&t->id) + sizeof t->id);
            bytes.push_back(t->valid);
            bytes.insert(bytes.end(), reinterpret_cast<const unsigned char*>(t->corners),
                         reinterpret_cast<const unsigned char*>(t->corners) + sizeof t->corners);
        }
        api.free_QL_Buffer(tags);
        return bytes;
    };
    for (const char* replacement : {"another scene", "bytes of no scene"}) {
        SCOPED_TRACE(replacement);
        // On the second pass the first replacement still sits at this path, and copy_file fails on
        // an existing target.
        std::filesystem::remove_all(scene);
        std::filesystem::copy_file(fixture("fused.ql"), scene);
        QuillonAPI api;
        ASSERT_EQ(api.open(scene.c_str(), nullptr), 0);
        int code = -1;
        const std::vector<unsigned char> before = tagBytes(api, code);
        ASSERT_EQ(code, 0);
        // Without this, two empty results would compare equal below and prove nothing.
        ASSERT_FALSE(before.empty());

        // A rename leaves an already open file usable on this platform, so only a read that went
        // back to the path would meet the replacement.
        std::filesystem::rename(scene, dir / "moved.ql");
        // The other scene yields 500 tags where fused.ql yields one, so reading it by mistake
        // could not give equal bytes.
        if (std::string(replacement) == "another scene")
            std::filesystem::copy_file(fixture("tags_500.ql"), scene);
        else
            std::ofstream(scene, std::ios::binary) << std::string(4096, '\x5a');
        // The second round checks that a whole-file read leaves the stream fit for another.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(tagBytes(api, code), before) << "round " << round;
            EXPECT_EQ(code, 0);
        }
        EXPECT_EQ(api.openFrame(1), 0);
        std::filesystem::remove(dir / "moved.ql");
    }
    std::filesystem::remove_all(dir);
}

TEST(QuillonSceneQueries, ScalarsAndTheScanDate) {
    QuillonAPI api;
    int v[7] = {-1, -1, -1, -1, -1, -1, -1};
    EXPECT_EQ(api.getScanDateAndTime(v[0], v[1], v[2], v[3], v[4], v[5], v[6]), 1);
    EXPECT_EQ(v[0], -1);
    // Range, type and caption have answers even before a scene is opened.
    EXPECT_EQ(api.getScannerRange(), 4500.0f);
    EXPECT_STREQ(api.getScannerType(), "Quillon Imager");
    EXPECT_EQ(api.getSceneCaption(), "");
    double pose[16];
    EXPECT_EQ(api.getPositionAndOrientation(pose), 1);

    ASSERT_EQ(api.open(fixture("frames.ql").c_str(), nullptr), 0);
    const char* tz = std::getenv("TZ");
    // Copied because setenv may invalidate the string that getenv returned.
    const std::string savedTz = tz ? tz : "";
    // The zone is pinned so that the expected date does not depend on the machine; tzset makes the
    // C library take up the change.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(api.getScanDateAndTime(v[0], v[1], v[2], v[3], v[4], v[5], v[6]), 0);
    // Restored before the result is checked. An unset variable is removed again, because an empty
    // TZ is not the same as none.
    if (tz)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    // The year is given in full and the month counts from 1, unlike the fields of struct tm. The
    // time is 1700000000 seconds after the epoch, in UTC.
    EXPECT_EQ((std::vector<int>(v, v + 7)), (std::vector<int>{2023, 11, 14, 22, 13, 20, 0}));
    // No output transform in this scene.
    EXPECT_EQ(api.getPositionAndOrientation(pose), 2);
    float g[3] = {1, 1, 1};
    EXPECT_EQ(api.getSceneGravity(g), 0);

    // A time the calendar conversion cannot represent: 1 and the outputs untouched.
    QuillonAPI far;
    // The scene itself opens normally; only the date query fails.
    ASSERT_EQ(far.open(fixture("far_future.ql").c_str(), nullptr), 0);
    int w[7] = {-1, -1, -1, -1, -1, -1, -1};
    EXPECT_EQ(far.getScanDateAndTime(w[0], w[1], w[2], w[3], w[4], w[5], w[6]), 1);
    EXPECT_EQ((std::vector<int>(w, w + 7)), std::vector<int>(7, -1));
}

} // namespace
