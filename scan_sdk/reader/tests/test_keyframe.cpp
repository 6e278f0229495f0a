// Keyframe records: every header field, the tag lists, sub-poses, the tail, and the image
// part in both layouts with its checks.
#include "ReaderTestUtil.h"
#include "TestEncoders.h"

#include "velm/KeyframeData.h"
#include "velm/SceneRecord.h"

#include "qbase/Assert.h"

using namespace velm_interface;
using namespace scene_writer;

namespace {

struct Unpacked {
    VelmKeyframeData kf;
    std::uint64_t consumed = 0;
};

Unpacked unpack(const std::string& record, std::uint64_t size = 0, bool preferAlt = false, bool metadataOnly = false,
                bool skip = false, bool disallowDeferred = false) {
    Unpacked u;
    auto in = rt::streamOf(record + "TRAILER");
    unpackKeyframe(u.kf, in, size, preferAlt, metadataOnly, skip, disallowDeferred);
    u.consumed = static_cast<std::uint64_t>(static_cast<std::streamoff>(in.tellg()));
    return u;
}

int unpackCode(const std::string& record, std::uint64_t size = 0, bool skip = false) {
    return rt::readCode([&] {
        VelmKeyframeData kf;
        auto in = rt::streamOf(record);
        unpackKeyframe(kf, in, size, false, false, skip, false);
    });
}

template <class A, class B>
bool samePixels(const A& a, const B& b) {
    if (a.size() != b.size() || !a.data()) return false;
    for (int y = 0; y < a.size().y; ++y)
        for (int x = 0; x < a.size().x; ++x)
            if (!(a[y][x] == b[y][x])) return false;
    return true;
}

} // namespace

TEST(KeyframeRecord, EveryHeaderFieldInBothLayouts) {
    for (bool sized : {true, false}) {
        SCOPED_TRACE(sized ? "sized sections" : "image files");
        const KeyframeSpec spec = sampleKeyframe(2, sized);
        const std::string rec = keyframeRecord(spec);
        Unpacked u = unpack(rec);
        const VelmKeyframeData& kf = u.kf;
        ASSERT_TRUE(kf.valid);
        EXPECT_EQ(u.consumed, rec.size());
        EXPECT_NEAR(kf.pose.get_rotation().get_matrix()[0][1], -std::sin(0.2), 1e-12);
        EXPECT_EQ(kf.pose.get_translation()[0], 3.0);
        EXPECT_EQ(kf.pose.get_scale(), 1.0);
        for (int i = 0; i < 9; ++i) EXPECT_EQ(kf.cameraParameters[i], spec.camera[i]) << i;
        EXPECT_EQ(kf.cameraImageSize[0], 64);
        EXPECT_EQ(kf.cameraImageSize[1], 48);
        EXPECT_EQ(kf.headerWordA, 9u);
        EXPECT_TRUE(kf.headerFlagA);
        ASSERT_EQ(kf.wordFloatPairs.size(), 2u);
        EXPECT_EQ(kf.wordFloatPairs[1].word, 9u);
        EXPECT_EQ(kf.wordFloatPairs[1].value, -1.25f);
        EXPECT_EQ(kf.label, "frame-2");
        EXPECT_TRUE(kf.headerFlagB);
        EXPECT_FALSE(kf.headerFlagC);
        EXPECT_TRUE(kf.headerFlagD);
        ASSERT_EQ(kf.tagDetections.size(), 2u);
        const AprilTagRecord& t0 = kf.tagDetections.at(10);
        // Stored centre (0,0,0): mean of the corners.
        EXPECT_FLOAT_EQ(t0.points[4][0], 1.5f);
        EXPECT_FLOAT_EQ(t0.points[4][1], 3.0f);
        EXPECT_FLOAT_EQ(t0.points[4][2], 3.0f);
        EXPECT_EQ(t0.cornerBlocks[3][8], 17.5f);
        EXPECT_EQ(t0.valid, 1);
        EXPECT_EQ(kf.tagDetections.at(11).points[4][2], 2.0f);
        EXPECT_EQ(kf.headerWordB, 42);
        EXPECT_EQ(kf.headerByte, 3);
        EXPECT_EQ(kf.constraintMatrix[11], 2.75f);
        ASSERT_EQ(kf.quadRecords.size(), 1u);
        EXPECT_EQ(kf.quadRecords[0].bytes[15], 16);
        EXPECT_EQ(kf.quadRecords[0].bytes[16], 0);
        EXPECT_EQ(kf.secondPoseSet.words64[1], 0x1122334455667788ull);
        EXPECT_NEAR(kf.secondPoseSet.poses[1].get_rotation().get_matrix()[1][0], std::sin(0.3), 1e-12);
        EXPECT_EQ(kf.secondPoseSet.poses[3].get_translation()[2], 3.0);
        EXPECT_NEAR(kf.secondPoseSet.poses[2].get_rotation().get_matrix()[1][0], std::sin(-0.2), 1e-12);
        EXPECT_EQ(kf.constraintValues[23], 18.0f);
        EXPECT_EQ(kf.headerBlock[15], 45);
        EXPECT_EQ(std::string(kf.auxiliaryBlob.begin(), kf.auxiliaryBlob.end()), "aux-data");
        EXPECT_EQ(kf.alternateSetValue, -1);
        EXPECT_EQ(kf.hasSectionSizes, sized);
        EXPECT_EQ(kf.secondPoseSet.words32[0], 6u);
        EXPECT_EQ(kf.secondPoseSet.words32[1], 5u);
        EXPECT_EQ(kf.secondPoseSet.words32[2], 1u);
        EXPECT_TRUE(kf.headerFlagE);
        EXPECT_EQ(kf.headerWordC, 11u);
        EXPECT_EQ(kf.headerWordD, 12u);
        EXPECT_EQ(kf.tailWord, 0xABCDEFu);
        EXPECT_EQ(kf.deferredImages, 0u);
        EXPECT_TRUE(samePixels(kf.colourImage, patternColour(64, 48, 2)));
        EXPECT_TRUE(samePixels(kf.depthImage, patternDepth(64, 48, 2)));
        EXPECT_TRUE(samePixels(kf.greyImage, patternGrey(64, 48, 2)));
    }
}
