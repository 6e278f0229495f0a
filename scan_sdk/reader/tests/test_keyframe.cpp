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

// Round-trip checks for the keyframe unpacker: a test fills a KeyframeSpec, lets keyframeRecord
// encode it to bytes, sometimes damages those bytes, and hands them to unpackKeyframe over an
// in-memory stream. Accepted records go through unpack, which returns the fields and the stream
// position. Refused ones mostly go through unpackCode, which reduces the outcome to an error code.
// Expected pixels are regenerated by the same pattern functions that fed the encoder, so size and
// seed must agree on both sides. Tests share no state, since records and results are built afresh
// from the spec helpers.
struct Unpacked {
    VelmKeyframeData kf;
    // Stream position after the read. Comparing it with the record length shows that the reader
    // stopped exactly at the end, neither short of it nor beyond.
    std::uint64_t consumed = 0;
};

// A size of 0 sets no byte budget: whole records still unpack with it. A non-zero size limits what
// the reader may take, however long the stream is.
Unpacked unpack(const std::string& record, std::uint64_t size = 0, bool preferAlt = false, bool metadataOnly = false,
                bool skip = false, bool disallowDeferred = false) {
    Unpacked u;
    // The seven extra bytes keep the stream from ending with the record, so reading too far shows
    // up as a larger position instead of a short read.
    auto in = rt::streamOf(record + "TRAILER");
    unpackKeyframe(u.kf, in, size, preferAlt, metadataOnly, skip, disallowDeferred);
    // tellg gives -1 on a failed stream, which becomes a huge unsigned value here and so cannot
    // pass for a record length.
    u.consumed = static_cast<std::uint64_t>(static_cast<std::streamoff>(in.tellg()));
    return u;
}

// Gives the ReadException code, or -1 when the record is accepted. Other exceptions such as
// HVInternalException pass through, which the EXPECT_THROW checks depend on. No trailer is added,
// so a shortened record really runs out of data.
int unpackCode(const std::string& record, std::uint64_t size = 0, bool skip = false) {
    return rt::readCode([&] {
        VelmKeyframeData kf;
        auto in = rt::streamOf(record);
        unpackKeyframe(kf, in, size, false, false, skip, false);
    });
}

// Takes two types so that a decoded image can be compared with a generated pattern. Pass the
// decoded image first, because the null check looks at the first argument alone.
template <class A, class B>
bool samePixels(const A& a, const B& b) {
    // Sizes are compared first because the loops index both images with the bounds of the first.
    // Without the null check, two empty images would compare equal and a missing decode would go
    // unnoticed.
    if (a.size() != b.size() || !a.data()) return false;
    for (int y = 0; y < a.size().y; ++y)
        for (int x = 0; x < a.size().x; ++x)
            if (!(a[y][x] == b[y][x])) return false;
    return true;
}

} // namespace

TEST(KeyframeRecord, EveryHeaderFieldInBothLayouts) {
    // The same expectations run for both layouts; of the fields compared, hasSectionSizes alone is
    // expected to differ.
    for (bool sized : {true, false}) {
        SCOPED_TRACE(sized ? "sized sections" : "image files");
        const KeyframeSpec spec = sampleKeyframe(2, sized);
        const std::string rec = keyframeRecord(spec);
        Unpacked u = unpack(rec);
        const VelmKeyframeData& kf = u.kf;
        ASSERT_TRUE(kf.valid);
        EXPECT_EQ(u.consumed, rec.size());
        // For a turn of 0.2 about z, row 0, column 1 is -sin(0.2). The tolerance is there because
        // the reader makes rotations orthonormal, which may change the last digits.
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
        // Neighbouring flags alternate between true and false, so a reader that is off by one flag
        // fails here.
        EXPECT_TRUE(kf.headerFlagB);
        EXPECT_FALSE(kf.headerFlagC);
        EXPECT_TRUE(kf.headerFlagD);
        ASSERT_EQ(kf.tagDetections.size(), 2u);
        // Detections are keyed by tag id, not by list position. Points 0 to 3 are the corners and
        // point 4 is the centre.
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
        // The eight bytes all differ, so a swapped order or a lost half would change the value.
        EXPECT_EQ(kf.secondPoseSet.words64[1], 0x1122334455667788ull);
        EXPECT_NEAR(kf.secondPoseSet.poses[1].get_rotation().get_matrix()[1][0], std::sin(0.3), 1e-12);
        EXPECT_EQ(kf.secondPoseSet.poses[3].get_translation()[2], 3.0);
        // Entry [1][0] is the sine of the angle about z, so its sign tells this pose, turned by
        // -0.2, from pose 1, turned by 0.3.
        EXPECT_NEAR(kf.secondPoseSet.poses[2].get_rotation().get_matrix()[1][0], std::sin(-0.2), 1e-12);
        EXPECT_EQ(kf.constraintValues[23], 18.0f);
        EXPECT_EQ(kf.headerBlock[15], 45);
        EXPECT_EQ(std::string(kf.auxiliaryBlob.begin(), kf.auxiliaryBlob.end()), "aux-data");
        // -1 means that there is no alternate set. The same value remains when the header ends
        // before this field.
        EXPECT_EQ(kf.alternateSetValue, -1);
        EXPECT_EQ(kf.hasSectionSizes, sized);
        EXPECT_EQ(kf.secondPoseSet.words32[0], 6u);
        EXPECT_EQ(kf.secondPoseSet.words32[1], 5u);
        EXPECT_EQ(kf.secondPoseSet.words32[2], 1u);
        EXPECT_TRUE(kf.headerFlagE);
        EXPECT_EQ(kf.headerWordC, 11u);
        EXPECT_EQ(kf.headerWordD, 12u);
        EXPECT_EQ(kf.tailWord, 0xABCDEFu);
        // With nothing deferred, the images below must already be decoded when unpackKeyframe
        // returns.
        EXPECT_EQ(kf.deferredImages, 0u);
        EXPECT_TRUE(samePixels(kf.colourImage, patternColour(64, 48, 2)));
        EXPECT_TRUE(samePixels(kf.depthImage, patternDepth(64, 48, 2)));
        EXPECT_TRUE(samePixels(kf.greyImage, patternGrey(64, 48, 2)));
    }
}

namespace {
// A minimal record: identity pose, the given header fields, images as given.
KeyframeSpec plain() {
    KeyframeSpec k;
    // Small enough to encode quickly, yet inside the limits that ImageSizeChecks probes, where 50
    // x 5 passes and 50 x 4 does not.
    k.colourSize = {50, 10};
    k.depthSize = {50, 10};
    // Raw sections suit the sized layout. A test that switches to image files has to replace both
    // colour and depth with PNG or PNM data.
    k.colour = rawColourSection(patternColour(50, 10, 1));
    k.depth = rawDepthSection(patternDepth(50, 10, 1));
    return k;
}
} // namespace

TEST(KeyframeRecord, ShortHeadersKeepTheDefaults) {
    {
        KeyframeSpec k = plain();
        k.lastField = 1;  // header length 0: no section sizes, so image files
        k.colour = pnmFile(patternColour(50, 10, 1));
        k.depth = pnmFile(patternDepth(50, 10, 1));
        Unpacked u = unpack(keyframeRecord(k));
        EXPECT_TRUE(u.kf.valid);
        EXPECT_EQ(u.kf.cameraParameters[0], 0.0f);
        // Defaults are not uniformly zero: the label is the text "0", the two values below are -1,
        // and flag E is true. Code that tests for an empty label or a zero word would misjudge a
        // short header.
        EXPECT_EQ(u.kf.label, "0");
        EXPECT_EQ(u.kf.headerWordB, -1);
        EXPECT_EQ(u.kf.alternateSetValue, -1);
        EXPECT_TRUE(u.kf.headerFlagE);
        EXPECT_FALSE(u.kf.hasSectionSizes);
    }
    {
        // Ends after field 3 (36 bytes): camera parameters 1-7 and the image size only.
        KeyframeSpec k = sampleKeyframe(1, false, 50, 10);
        k.lastField = 3;
        k.greyIndicator = 0;  // field 8 is not read: no grey file
        // The writer must have no grey bytes to append, otherwise they would lie unread behind the
        // depth file and the position check below would fail.
        k.grey.clear();
        const std::string rec = keyframeRecord(k);
        Unpacked u = unpack(rec);
        EXPECT_TRUE(u.kf.valid);
        EXPECT_EQ(u.kf.cameraParameters[0], 501.0f);
        // Seven 4-byte parameters take 28 of the 36 bytes and the two size words take the other 8.
        // Indices 0 to 6 are therefore read, while index 7 keeps its default.
        EXPECT_EQ(u.kf.cameraParameters[7], 0.0f);
        EXPECT_EQ(u.kf.cameraImageSize[0], 50);
        EXPECT_EQ(u.kf.headerWordA, 0u);
        EXPECT_EQ(u.kf.label, "0");
        EXPECT_EQ(u.consumed, rec.size());
    }
}

TEST(KeyframeRecord, PosesLabelsTagsAndTail) {
    // A slightly skewed rotation is accepted and made orthonormal.
    {
        KeyframeSpec k = plain();
        // The determinant is 1.02 and rows 0 and 1 have a dot product of 0.01, so the matrix is
        // off in both scale and angle.
        k.rotation = {1.0, 0.01, 0, 0, 1.0, 0, 0, 0, 1.02};
        Unpacked u = unpack(keyframeRecord(k));
        const auto& R = u.kf.pose.get_rotation().get_matrix();
        // Multiplying two rows gives their dot product. It must drop from 0.01 to 0 here, and the
        // squared length of row 2 must go from 1.0404 to 1 below.
        EXPECT_NEAR(R[0] * R[1], 0.0, 1e-12);
        EXPECT_NEAR(R[2] * R[2], 1.0, 1e-12);
    }
    // Mirrored, degenerate and non-finite rotations are refused.
    for (const std::array<double, 9>& rot :
         {std::array<double, 9>{-1, 0, 0, 0, 1, 0, 0, 0, 1}, std::array<double, 9>{1, 0, 0, 1, 0, 0, 0, 0, 1},
          std::array<double, 9>{NAN, 0, 0, 0, 1, 0, 0, 0, 1}, std::array<double, 9>{}}) {
        KeyframeSpec k = plain();
        k.rotation = rot;
        // The determinants are -1, 0, NaN and 0. The NaN case matters because comparisons with NaN
        // are false, so a test written as "refuse if too small" would let it through. Code 9
        // separates a bad pose from the 3 given for data that does not fit.
        EXPECT_EQ(unpackCode(keyframeRecord(k)), 9);
    }
    {
        KeyframeSpec k = sampleKeyframe(0, true, 50, 10);
        // The two sub-poses lie on either side of the tolerance: 1.06 is turned down and 1.05 is
        // still coerced.
        k.subPose25.rotation = {1.06, 0, 0, 0, 1, 0, 0, 0, 1};  // determinant 1.06
        k.subPose35.rotation = {1.05, 0, 0, 0, 1, 0, 0, 0, 1};  // accepted, coerced
        // The explicit length keeps the embedded zero byte; built from the bare literal, the
        // string would end at "ab". The reader consumes all five bytes but cuts the label at the
        // zero.
        k.label = std::string("ab\0cd", 5);
        k.tail = HeaderTail::Full;
        k.deferredImages = 0;
        k.levelInfo = {1, 2, 3};
        k.tailWord32 = 77;
        k.tailWord = 5;
        k.headerRemainder = std::string(56, 'R');
        const std::string rec = keyframeRecord(k);
        Unpacked u = unpack(rec);
        ASSERT_TRUE(u.kf.valid);
        EXPECT_EQ(u.consumed, rec.size());
        EXPECT_EQ(u.kf.secondPoseSet.poses[1].get_rotation().get_matrix()[0][0], 1.0);
        // A refused sub-pose falls back to identity and the record stays valid, whereas a refused
        // main pose ends the read with code 9.
        EXPECT_EQ(u.kf.secondPoseSet.poses[1].get_translation()[0], 0.0);
        EXPECT_EQ(u.kf.secondPoseSet.poses[2].get_rotation().get_matrix()[0][0], 1.0);
        EXPECT_EQ(u.kf.label, "ab");
        EXPECT_EQ(u.kf.deferredLevelInfo[2], 3);
        EXPECT_EQ(u.kf.tailWord32, 77u);
        EXPECT_EQ(u.kf.tailWord, 5u);
        EXPECT_EQ(u.kf.headerRemainder.size(), 56u);
        float tail0;
        // The tail block is raw bytes, so the float is copied out instead of read through a cast
        // pointer, which would break alignment and aliasing rules.
        std::memcpy(&tail0, u.kf.tailBlock.data(), 4);
        EXPECT_EQ(tail0, 0.0f);
    }
    // Tag lists: the second names the detections kept; a repeated id keeps the later one.
    {
        KeyframeSpec k = sampleKeyframe(0, true, 50, 10);
        TagDetection d = k.tags[0];
        // The changed corner marks the copy, so the test can tell which of the two detections with
        // id 10 survived.
        d.corners[0] = {9, 9, 9};
        k.tags.push_back(d);  // three detections, ids 10, 11, 10
        k.centres = {{10, {1, 1, 1}}, {11, {2, 2, 2}}};
        // Centres are matched to detections by position. Two centres cover the first two
        // detections, ids 10 and 11, and the third detection is dropped.
        EXPECT_EQ(unpack(keyframeRecord(k)).kf.tagDetections.size(), 2u);
        k.centres.push_back({10, {3, 3, 3}});
        Unpacked u = unpack(keyframeRecord(k));
        ASSERT_EQ(u.kf.tagDetections.size(), 2u);
        // The third centre now keeps the third detection, which replaces the first under id 10:
        // corner 0 becomes 9 and the centre becomes 3.
        EXPECT_EQ(u.kf.tagDetections.at(10).points[0][0], 9.0f);
        EXPECT_EQ(u.kf.tagDetections.at(10).points[4][0], 3.0f);
        // A mismatched id or a second list longer than the first: refused.
        k.centres[1].id = 12;
        EXPECT_EQ(unpackCode(keyframeRecord(k)), 3);
        // The id is put right again so that the next refusal comes from the length alone, four
        // centres against three detections.
        k.centres[1].id = 11;
        k.centres.push_back({10, {}});
        EXPECT_EQ(unpackCode(keyframeRecord(k)), 3);
    }
}

TEST(KeyframeRecord, ImageSizeChecks) {
    // Colour may have 4000 x 4000 = 16,000,000 pixels, but 4001 x 4000 is refused. Depth may have
    // 2500 x 2000 = 5,000,000, but 2501 x 2000 is refused.
    struct Case {
        // Sides are checked apart from the product. 50 x 10001 is just 500,050 pixels yet too
        // tall, and -50 x -5 has the positive product 250, so a test of the product alone would
        // accept it.
        int wc, hc, wd, hd;
        bool ok;
    } cases[] = {
        {640, 480, 320, 240, true},   {40, 480, 320, 240, false}, {4000, 4000, 50, 5, true},
        {4001, 4000, 50, 5, false},   {50, 5, 2500, 2000, true},  {50, 5, 2501, 2000, false},
        {50, 4, 50, 5, false},        {50, 10001, 50, 5, false},  {50, 5, -50, -5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.wc) + "x" + std::to_string(c.hc) + " " + std::to_string(c.wd) + "x" +
                     std::to_string(c.hd));
        // Starts from an empty spec instead of plain(), so large sizes cost no pixel data. The
        // accepted cases show that absent sections are allowed in the sized layout.
        KeyframeSpec k;
        k.colourSize = {c.wc, c.hc};
        k.depthSize = {c.wd, c.hd};
        const std::string rec = keyframeRecord(k);  // sized layout, no sections
        EXPECT_EQ(unpackCode(rec), c.ok ? -1 : 3);
        EXPECT_EQ(unpackCode(rec, 0, true), -1);  // not checked when skipping images
    }
}

TEST(KeyframeRecord, ImageFilesPngPnmAndCodecs) {
    const auto colour = patternColour(50, 10, 4);
    const auto depth = patternDepth(50, 10, 4);
    const auto grey = patternGrey(50, 10, 4);
    // PNG files (8-bit RGB, 16-bit grey, 8-bit grey) and PNM files in one record.
    KeyframeSpec k = plain();
    k.sizedLayout = false;
    k.colour = enc::pngEncode(colour.data(), 50, 10, SPNG_COLOR_TYPE_TRUECOLOR, 8);
    k.depth = enc::pngEncode(depth.data(), 50, 10, SPNG_COLOR_TYPE_GRAYSCALE, 16);
    k.greyIndicator = 1;
    // Formats are mixed on purpose: the reader has to recognise PNG or PNM for each file
    // separately.
    k.grey = pnmFile(grey);
    k.secondGreyIndicator = 1;
    k.secondGrey = enc::pngEncode(grey.data(), 50, 10, SPNG_COLOR_TYPE_GRAYSCALE, 8);
    // The RGBA image is a section even in this layout, unlike the image files before it.
    k.rgba = rawColourSection(colour);
    const std::string rec = keyframeRecord(k);
    Unpacked u = unpack(rec);
    ASSERT_TRUE(u.kf.valid);
    // This layout stores no section sizes, so the reader must find the end of each file from its
    // contents. An error of one byte would spoil whatever follows.
    EXPECT_EQ(u.consumed, rec.size());
    EXPECT_TRUE(samePixels(u.kf.colourImage, colour));
    EXPECT_TRUE(samePixels(u.kf.depthImage, depth));
    EXPECT_TRUE(samePixels(u.kf.greyImage, grey));
    EXPECT_TRUE(samePixels(u.kf.secondGreyImage, grey));
    ASSERT_EQ(u.kf.rgbaImage.size(), CVD::ImageRef(50, 10));
    EXPECT_EQ(u.kf.rgbaImage[2][3].green, colour[2][3].green);
    // Skipping images reads past every file and section without keeping pixels.
    Unpacked s = unpack(rec, 0, false, false, true);
    EXPECT_TRUE(s.kf.valid);
    EXPECT_EQ(s.consumed, rec.size());
    EXPECT_EQ(s.kf.colourImage.data(), nullptr);
    EXPECT_EQ(s.kf.rgbaImage.size().x, 0);

    // Codec sections: predictive colour (2) and the depth frame codec (8).
    KeyframeSpec c = plain();
    const std::string rgbp = enc::rgbpEncode(reinterpret_cast<const unsigned char*>(colour.data()), 50, 10);
    c.colour = enc::frameBlob(2, 50, 10, rgbp);
    bool encodable = true;
    // Depth gets its own size, 64 x 16, while colour stays at 50 x 10, because the two images need
    // not match.
    c.depthSize = {64, 16};
    std::vector<std::uint16_t> d64(64 * 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 64; ++x) d64[y * 64 + x] = static_cast<std::uint16_t>(1000 + x + y);
    // One mode for each 8 x 8 block, less one column and one row: (8 - 1) * (2 - 1) = 7 zeros.
    const std::vector<std::uint8_t> modes((64 / 8 - 1) * (16 / 8 - 1), 0);
    c.depth = enc::frameBlob(8, 64, 16, enc::depthFrameEncode(d64, 64, 16, true, 0, modes, nullptr, &encodable));
    // The encoder reports here whether it could represent the image. Stopping now keeps an encoder
    // failure from looking like a reader error.
    ASSERT_TRUE(encodable);
    Unpacked cu = unpack(keyframeRecord(c));
    ASSERT_TRUE(cu.kf.valid);
    EXPECT_TRUE(samePixels(cu.kf.colourImage, colour));
    EXPECT_EQ(cu.kf.depthImage[15][63], 1000 + 63 + 15);
}

TEST(KeyframeRecord, FlagsAlternateSetDeferredAndBudget) {
    const auto colour = patternColour(50, 10, 5);
    // metadataOnly stops after the word that follows the header.
    {
        Unpacked u = unpack(keyframeRecord(sampleKeyframe(0, true, 50, 10)), 0, false, true);
        EXPECT_FALSE(u.kf.valid);
        // The sample stores 50 here; 0 shows that the header was passed over, not merely that the
        // images were left out.
        EXPECT_EQ(u.kf.cameraImageSize[0], 0);
        EXPECT_EQ(u.kf.colourImage.data(), nullptr);
    }
    // The alternate set: read with the primary images, or alone when preferred.
    {
        KeyframeSpec k = plain();
        k.alternateSetValue = 1;
        k.greyIndicator = 2;  // no primary grey, but the alternate set has its grey file
        k.auxiliary = "blob";
        // The alternate images are image files although the primary ones in this record are sized
        // sections.
        k.alternateColour = pnmFile(colour);
        k.alternateDepth = pnmFile(patternDepth(50, 10, 5));
        k.alternateGrey = pnmFile(patternGrey(50, 10, 5));
        const std::string rec = keyframeRecord(k);
        Unpacked both = unpack(rec);
        ASSERT_TRUE(both.kf.valid);
        EXPECT_EQ(both.consumed, rec.size());
        EXPECT_NE(both.kf.colourImage.data(), nullptr);
        EXPECT_EQ(both.kf.greyImage.data(), nullptr);
        EXPECT_TRUE(samePixels(both.kf.alternateColourImage, colour));
        EXPECT_TRUE(samePixels(both.kf.alternateGreyImage, patternGrey(50, 10, 5)));
        EXPECT_EQ(both.kf.auxiliaryBlob.size(), 4u);
        Unpacked alt = unpack(rec, 0, true);
        ASSERT_TRUE(alt.kf.valid);
        EXPECT_EQ(alt.kf.colourImage.data(), nullptr);
        EXPECT_TRUE(samePixels(alt.kf.alternateColourImage, colour));
        // Preferring the alternate set also passes over the auxiliary blob, which the normal read
        // above returned with its 4 bytes.
        EXPECT_TRUE(alt.kf.auxiliaryBlob.empty());
        Unpacked skipped = unpack(rec, 0, true, false, true);
        EXPECT_TRUE(skipped.kf.valid);
        EXPECT_EQ(skipped.consumed, rec.size());
        EXPECT_EQ(skipped.kf.alternateColourImage.data(), nullptr);
    }
    // Deferred sections are located, not decoded, unless deferral is disallowed.
    {
        KeyframeSpec k = plain();
        k.depth.clear();
        k.greyIndicator = 1;
        k.grey = rawGreySection(patternGrey(50, 10, 5));
        k.tail = HeaderTail::Full;
        k.deferredImages = 1;
        const std::string rec = keyframeRecord(k);
        Unpacked u = unpack(rec);
        ASSERT_TRUE(u.kf.valid);
        EXPECT_EQ(u.kf.colourImage.data(), nullptr);
        // The record starts the stream, so the offset can index rec directly. The bytes found
        // there must be the untouched section.
        EXPECT_EQ(rec.substr(u.kf.deferredColourOffset, k.colour.size()), k.colour);
        EXPECT_EQ(rec.substr(u.kf.deferredGreyOffset, k.grey.size()), k.grey);
        // With deferral disallowed the sections are decoded at once, and both the deferred word
        // and the offset are reset to 0, so callers see an ordinary record.
        Unpacked d = unpack(rec, 0, false, false, false, true);
        EXPECT_EQ(d.kf.deferredImages, 0u);
        EXPECT_NE(d.kf.colourImage.data(), nullptr);
        EXPECT_EQ(d.kf.deferredColourOffset, 0u);
        // Deferral needs the sized layout.
        k.sizedLayout = false;
        k.colour = pnmFile(colour);
        EXPECT_THROW(unpack(keyframeRecord(k)), HVInternalException);
    }
    // An RGBA section beyond the budget stays unread; the record is still valid.
    {
        KeyframeSpec k = plain();
        k.rgba = rawColourSection(colour);
        const std::string rec = keyframeRecord(k);
        // The budget does not count the header length word: 5 bytes short leaves it 1 short.
        Unpacked u = unpack(rec, rec.size() - 5);
        EXPECT_TRUE(u.kf.valid);
        EXPECT_EQ(u.kf.rgbaImage.size().x, 0);
        EXPECT_EQ(unpack(rec, rec.size()).kf.rgbaImage.size().x, 50);
    }
}

TEST(KeyframeRecord, ItemsThatDoNotFitAreRefused) {
    const KeyframeSpec base = sampleKeyframe(0, true, 50, 10);
    const std::string good = keyframeRecord(base);
    // Offsets of count and length words inside the header, by field.
    auto headerOffset = [&](int field) {
        KeyframeSpec k = base;
        k.lastField = field - 1;
        k.tail = HeaderTail::None;
        return keyframeRecord(k).size() - (k.colour.size() + k.depth.size() + k.grey.size() + 20) ;
    };
    struct Case {
        const char* what;
        int field;
        // The values claim far more data than the record holds. For the auxiliary blob 4999999
        // passes the limit and then fails to fit, giving code 3, while 5000000 breaks the limit
        // itself and raises the internal exception.
        std::uint32_t value;
        bool internal;
    } cases[] = {
        {"pairs", 7, 0x10000000u, false},        {"label", 9, 0x7FFFFFF0u, false},
        {"unused items", 13, 0x01000000u, false}, {"first tags", 17, 0x00FFFFFFu, false},
        {"quads", 23, 0x0FFFFFFFu, false},       {"auxiliary at its limit", 28, 4999999u, false},
        {"auxiliary too long", 28, 5000000u, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string rec = good;
        const std::size_t at = headerOffset(c.field);
        ASSERT_LT(at + 4, rec.size());
        // Four bytes replace four, so later fields keep their places and the damaged word is the
        // sole difference from the good record.
        rec.replace(at, 4, Bytes().u32(c.value).str());
        if (c.internal)
            EXPECT_THROW(unpackCode(rec), HVInternalException);
        else
            EXPECT_EQ(unpackCode(rec), 3);
    }
    // Sections, the primary block size and image files that overrun the record.
    for (int which = 0; which < 4; ++which) {
        KeyframeSpec k = plain();
        std::string rec;
        if (which == 0) {
            k.colour += "x";
            rec = keyframeRecord(k);
            // The size words were written for the full record, so dropping its last byte makes the
            // sections overrun by one.
            rec.resize(rec.size() - 1);
        } else if (which == 1) {
            k.alternateSetValue = 1;
            k.primarySizeOverride = 1u << 30;
            rec = keyframeRecord(k);
            // The stated size of 1 GiB matters when the primary block is jumped over, which needs
            // preferAlt. unpackCode cannot pass that flag, so this case calls unpack itself and
            // leaves the loop body early.
            EXPECT_EQ(rt::readCode([&] { unpack(rec, 0, true); }), 3);
            continue;
        } else if (which == 2) {
            k.sizedLayout = false;
            k.colour = pnmFile(patternColour(50, 10, 0));
            // The pixels alone need 50 * 10 * 2 = 1000 bytes, so a file cut to 100 ends inside
            // them.
            k.depth = pnmFile(patternDepth(50, 10, 0)).substr(0, 100);
            rec = keyframeRecord(k);
        } else {
            k.sizedLayout = false;
            // A bitmap row of 50 bits takes 7 bytes, and ten rows take 70. The file is complete,
            // so its type is the reason for the refusal.
            k.colour = "P4\n50 10\n" + std::string(70, '\xff');  // bitmaps are refused
            k.depth = pnmFile(patternDepth(50, 10, 0));
            rec = keyframeRecord(k);
        }
        SCOPED_TRACE(which);
        EXPECT_EQ(unpackCode(rec), 3);
        // Skipping images must still check bounds and file types, because the reader needs them to
        // find the end of the record.
        EXPECT_EQ(unpackCode(rec, 0, true), 3);
    }
    // The record size bounds its items even when the stream goes on.
    EXPECT_EQ(unpackCode(good + good, good.size() - 1), 3);
}

TEST(KeyframeRecord, CutAtEveryByteIsRefused) {
    for (bool sized : {true, false}) {
        const std::string rec = keyframeRecord(sampleKeyframe(0, sized, 50, 10));
        // Runs from an empty stream to a record short of a single byte. The full length is left
        // out, since that record is valid.
        for (std::size_t cut = 0; cut < rec.size(); ++cut) {
            const int code = unpackCode(rec.substr(0, cut));
            // ASSERT stops at the first wrong cut instead of printing a failure for thousands of
            // them.
            ASSERT_EQ(code, 3) << "cut at " << cut;
        }
    }
}

TEST(KeyframeRecord, DeferredDepthGivesItsLevelFourPreview) {
    // A chunked container of independent levels 4..0 of a 64 x 48 depth image.
    const int W = 64, H = 48;
    std::vector<std::string> chunks;
    // The coarsest level comes first: level 4 is 4 x 3 pixels and level 0 is the full 64 x 48.
    for (int l = 4; l >= 0; --l) {
        // A level is filled with 100 plus its number, so one pixel value tells which level was
        // decoded.
        std::vector<std::uint16_t> px(static_cast<std::size_t>(W >> l) * (H >> l), static_cast<std::uint16_t>(100 + l));
        chunks.push_back(enc::chunkImage(105, W >> l, H >> l, static_cast<std::uint32_t>(W >> l),
                                         enc::zstdCompress(enc::bytesOf(px.data(), 2 * px.size()))));
    }
    KeyframeSpec k = plain();
    k.depthSize = {W, H};
    k.depth = enc::container(W, H, 2, 1, 0, chunks);
    k.tail = HeaderTail::Full;
    k.deferredImages = 1;
    k.levelInfo = {0, 0, 0};
    const std::string rec = keyframeRecord(k);
    Unpacked u = unpack(rec);
    ASSERT_TRUE(u.kf.valid);
    EXPECT_EQ(u.kf.depthImage.data(), nullptr);
    EXPECT_EQ(u.kf.deferredDepthLevel, 4u);
    EXPECT_EQ(rec.substr(u.kf.deferredDepthOffset, k.depth.size()), k.depth);
    ASSERT_EQ(u.kf.deferredDepthPreview.size(), CVD::ImageRef(W >> 4, H >> 4));
    // Row 2, column 3 is the last pixel of the 4 x 3 preview, and 104 = 100 + 4 proves that it
    // came from level 4.
    EXPECT_EQ(u.kf.deferredDepthPreview[2][3], 104);
}
