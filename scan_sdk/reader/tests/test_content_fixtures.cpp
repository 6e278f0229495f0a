// Hand-assembled scene bytes, one per block family, read back field by field: the reader and
// the test writer both have to agree with these.
#include "ContentTestUtil.h"

#include "velm/ExchangeReader.h"

using namespace ct;

namespace {

// The 16 magic bytes are copied by length. Block headers follow as type and size, 4 bytes each,
// lowest byte first: 36010000 is 0x136, or 310.
std::string binaryFile(const std::string& blocks) { return std::string(kMagicBinary, 16) + blocks; }
std::string zeros(std::size_t n) { return std::string(n, '\0'); }

} // namespace

TEST(ContentFixtures, AnnotationAndField) {
    // The sizes can be checked by hand. The annotation is 4 + 2 + 12 + 1 + 48 + 4 + 4 + 1 + 4 = 80
    // bytes, and the field is 4 + 4 + 4 + 1 + 4 + 4 + 4 + 2 = 27.
    const std::string bytes = binaryFile(
        // 310, 80 bytes: id "ab", position (1, 2, 3), flag 1, zero pose, word 7, type "P", code 2.
        fromHex("36010000 50000000  02000000 6162  0000803f 00000040 00004040  01") + zeros(48) +
        fromHex("07000000  01000000 50  02000000"
                // 350, 27 bytes: annotation 0, word 0, name "n", flags 1 and 0, text "hi".
                "5e010000 1b000000  00000000 00000000 01000000 6e 01000000 00000000 02000000 6869"));
    VelmQlFileInterface s;
    readInto(s, bytes);
    ASSERT_EQ(s.annotations.size(), 1u);
    const SceneAnnotation& a = *s.annotations[0];
    EXPECT_EQ(a.id, "ab");
    EXPECT_EQ(a.position[2], 3.0f);
    EXPECT_EQ(a.blockWord, 7u);
    EXPECT_EQ(a.typeName, "P");
    EXPECT_EQ(a.typeCode, 2u);
    // A pose of all zeros reads as the identity rotation, so the diagonal is 1.
    EXPECT_EQ(a.rotation(2, 2), 1.0);
    ASSERT_EQ(a.fields.size(), 1u);
    EXPECT_EQ(a.fields[0]->name, "n");
    EXPECT_EQ(a.caption(), "hi");

    AnnotationCommonSpec spec;
    spec.id = "ab";
    spec.blockWord = 7;
    spec.typeName = "P";
    spec.typeCode = 2;
    // Offset 24 skips the 16 magic bytes and the 8-byte block header. Position and flag are not
    // set above, so the defaults of the spec have to match the hand-written bytes too.
    EXPECT_EQ(annotationCommonBody(spec), bytes.substr(24, 80));
}

TEST(ContentFixtures, MeasurementAndControl) {
    // The first body adds up to 4 + 12 + 12 + 24 + 1 + 16 = 69 bytes, and the second to 4 + 1 + 12
    // = 17.
    const std::string bytes = binaryFile(
        // 202, 69 bytes: empty id, start 0, end (3, 4, 0), zero reference points, flag 1, pairs (0, -1).
        fromHex("ca000000 45000000  00000000") + zeros(12) + fromHex("00004040 00008040 00000000") + zeros(24) +
        fromHex("01 00000000 ffffffff 00000000 ffffffff"
                // 409, 17 bytes: name "R", point (1, 2, 3).
                "99010000 11000000  01000000 52  0000803f 00000040 00004040"));
    VelmQlFileInterface s;
    readInto(s, bytes);
    ASSERT_EQ(s.measurements.size(), 1u);
    // The empty identifier in the block replaces the random one that a new measurement starts
    // with.
    EXPECT_EQ(s.measurements[0]->id, "");
    EXPECT_EQ(s.measurements[0]->points[1][1], 4.0f);
    // Both reference words are zero, so there is no reference, although the indexes are still
    // read: ffffffff gives -1.
    EXPECT_FALSE(s.measurements[0]->hasRef);
    EXPECT_EQ(s.measurements[0]->refIndexB, -1);
    ASSERT_EQ(s.controlData.referencePoints.size(), 1u);
    EXPECT_EQ(s.controlData.referencePoints[0].name, "R");
    EXPECT_EQ(s.controlData.referencePoints[0].position[0], 1.0f);
}

TEST(ContentFixtures, PhotoGraphGnssAndPoseSet) {
    std::string gnss = zeros(128);
    // Bytes of the double 1.0, lowest first. They replace the first 8 zeros, so the body keeps its
    // 128 bytes.
    gnss.replace(0, 8, fromHex("000000000000f03f")); // primaryValue 1.0
    // The 16 bytes of the photo block are two 8-byte lengths of zero. The pose set takes 56 + 8 +
    // 4 + 4 = 72 bytes.
    const std::string bytes = binaryFile(
        // 500, 16 bytes: no photo, no thumbnail.
        fromHex("f4010000 10000000") + zeros(16) +
        // 404, 9 bytes: loaded, "<a/>".
        fromHex("94010000 09000000  01 04000000 3c612f3e") +
        // 405, 128 bytes.
        fromHex("95010000 80000000") + gnss +
        // 406, 72 bytes: identity log, word 5, words 7 and 9.
        fromHex("96010000 48000000") + zeros(56) + fromHex("05000000 00000000 07000000 09000000"));
    VelmQlFileInterface s;
    readInto(s, bytes);
    ASSERT_EQ(s.photos.size(), 1u);
    EXPECT_EQ(s.photos[0]->photoSize[0], 0);
    // The block ends after the two lengths, so this is the default and not a value from the file.
    EXPECT_EQ(s.photos[0]->photoFloatC, 1000.0f);
    EXPECT_TRUE(s.sceneGraph.loaded);
    EXPECT_EQ(s.sceneGraph.tree.count("a"), 1u);
    ASSERT_EQ(s.gnssRecords.size(), 1u);
    EXPECT_EQ(s.gnssRecords[0].primaryValue, 1.0);
    // Another default: 128 bytes hold the fixed part of a GNSS record, and this value belongs to
    // the optional part.
    EXPECT_EQ(s.gnssRecords[0].gnssValueL, -1.0);
    EXPECT_EQ(s.poseSet.words64[1], 5u);
    // The two 32-bit words are stored in reverse: the file has 7 and then 9, and element 0
    // receives the 9.
    EXPECT_EQ(s.poseSet.words32[0], 9u);
    EXPECT_EQ(s.poseSet.words32[1], 7u);
}

TEST(ContentFixtures, ExchangeRecords) {
    // Exchange records have the same header shape as blocks, id then size. Record 7 holds two
    // bytes, 7a7a, which is "zz".
    const std::string bytes = std::string(kMagicExchange, 16) +
                              fromHex("00000000 04000000 02000000  0c000000 04000000 01000000  07000000 02000000 7a7a");
    auto in = rt::streamOf(bytes);
    tarvolinde_interface::ExchangeFileReader r;
    tarvolinde_interface::readExchangeRecords(r, in);
    EXPECT_EQ(r.frameCount, 2u);
    EXPECT_EQ(r.outputTransformCode, 1u);
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0].bytes.size(), 2u);
    // Runs the other way as well: the test writer must produce exactly these bytes, so that reader
    // and writer cannot share a mistake unnoticed.
    EXPECT_EQ(exchangeFile({{0, fromHex("02000000")}, {12, fromHex("01000000")}, {7, "zz"}}), bytes);
}
