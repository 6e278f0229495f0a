// The metadata reader: the block table, the writer quirk, the end rules, and its failure
// channels on corrupt files.
#include "ReaderTestUtil.h"

#include "velm/SceneRecord.h"

#include "qbase/Assert.h"

using namespace velm_interface;
using namespace scene_writer;

namespace {

// Builds scene files in memory from a magic and a run of typed blocks, then runs the metadata
// reader over them. Most tests go through readAll, which detects the kind from the stream and then
// lets readMetadata fill a VelmQlFileInterface. A read can end in three ways: normally with
// metadataRead set, with a ReadException code, or with an internal exception. Block order matters
// in several tests, because blocks are read in sequence and a wrong length for one shifts the
// header of the next.
std::string magic(int kind) {
    // The LightData magic is followed by a 32-bit word, which the reader exposes as headerLength.
    // BinaryData has no such word.
    return kind == LightData ? std::string(kMagicLight) + Bytes().u32(1).str() : std::string(kMagicBinary);
}

// Reads the bytes as the facade does (skip preview, texts and pose arrays).
void readAll(VelmQlFileInterface& s, const std::string& bytes, bool skipTexts = true, bool skipAnnotations = false) {
    auto in = rt::streamOf(bytes);
    s.kind = detectFileKind(in);
    s.readMetadata(s.kind, in, true, skipTexts, skipAnnotations, true);
}

// The rotation is identity and just x varies, so a test can use the block number as x and see
// which block a pose came from.
std::string pose(double tx) { return poseBytes({1, 0, 0, 0, 1, 0, 0, 0, 1}, {tx, 0, 0}); }

} // namespace

TEST(Metadata, FixedLayoutAndSizedBlocks) {
    for (int kind : {BinaryData, LightData}) {
        SCOPED_TRACE(kind);
        std::string f = magic(kind);
        // Appends a block in the header form of the current kind. Many bodies hold their own block
        // number, so a value that lands in the wrong field is noticed.
        auto b = [&](std::uint32_t t, const std::string& body) { f += block(t, body, kind); };
        b(0, Bytes().u32(7).str());
        b(1, Bytes().u32(2).str());
        // Larger than 32 bits can hold, so a truncated read would show.
        b(2, Bytes().u64(1234567890123ull).str());
        b(4, pose(4.0));
        b(5, Bytes().u64(99).str());
        b(6, Bytes().u32(1).str());
        b(7, Bytes().u32(70).str());
        b(8, Bytes().u32(80).str());
        b(9, "writer 1.0");
        b(11, Bytes().f32(0).f32(0).f32(-9.81f).str());
        b(12, Bytes().u32(1).str());
        b(13, Bytes().i32(5).str());
        b(14, pose(14.0));
        b(16, "long text");
        b(17, Bytes().u32(17).str());
        b(18, Bytes().f32(1.5f).f32(2.5f).str());
        b(19, Bytes().u32(1).u32(2).u32(3).u32(4).str());
        // 32 bytes must come back as two items, that is, 16 bytes for one item.
        b(20, std::string(32, 'q'));
        b(21, Bytes().u32(21).str());
        b(22, Bytes().u32(22).str());
        b(23, Bytes().i32(23).str());
        b(24, pose(24.0));
        // Block 25 is passed over without a trace: the unknown list checked below holds block 10
        // alone.
        b(25, "skipped");
        b(26, Bytes().i32(3).i32(4).str());
        b(27, "raw27");
        b(29, Bytes().f64(1).f64(2).f64(3).u32(29).str());
        b(30, Bytes().i32(30).str());
        b(31, Bytes().u32(31).str());
        b(32, Bytes().u32(5).str());
        b(33, Bytes().f32(0.5f).str());
        b(34, Bytes().u32(34).str());
        b(35, Bytes().u32(35).str());
        b(36, Bytes().i32(36).str());
        b(37, "text37");
        // Two slots of 24 bytes: four floats, an index word and a flag word.
        b(40, Bytes().f32(1).f32(2).f32(3).f32(4).u32(9).i32(1).f32(5).f32(6).f32(7).f32(8).u32(10).i32(0).str());
        b(41, Bytes().f64(1).f64(2).f64(3).f64(4).f64(5).f64(6).str());
        b(400, std::string("cap\0tion", 8));
        b(401, "details");
        b(420, "text420");
        {
            Bytes m;
            for (int i = 0; i < 32; ++i) m.f32(float(i));
            // Of the seven words after the 32 floats, the last is the flag. 0x1FF is used because
            // its low byte, 0xFF, differs from the full word and from a plain 1. The trailing text
            // shows that extra bytes in the body are tolerated.
            m.u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(0x1FF).raw("extra");
            b(410, m.str());
        }
        b(411, Bytes().u32(1).raw("zz").str());
        b(412, Bytes().u32(0).str());
        // A count word, then 56 bytes for one sample: an 8-byte word and 48 more bytes.
        b(413, Bytes().u32(1).u64(77).raw(std::string(48, 's')).str());
        b(499, Bytes().u32(3).raw("abc").str());
        b(10, std::string(12, 'u'));
        VelmQlFileInterface s;
        readAll(s, f, false);
        EXPECT_TRUE(s.metadataRead);
        EXPECT_EQ(s.frameCount, 7u);
        EXPECT_EQ(s.highResCount, 2u);
        EXPECT_EQ(s.scanTime, 1234567890123ull);
        EXPECT_EQ(s.pose4.get_translation()[0], 4.0);
        EXPECT_EQ(s.pose15.get_translation()[0], 4.0);  // no block 15: pose 4
        EXPECT_EQ(s.sceneId, 99u);
        EXPECT_EQ(s.ppDone, 1u);
        EXPECT_EQ(s.block7Word, 70u);
        EXPECT_EQ(s.appendStart, 80u);
        EXPECT_EQ(s.writerVersion, "writer 1.0");
        EXPECT_EQ(s.gravity[2], -9.81f);
        EXPECT_EQ(s.outputTransformCode, 1u);
        EXPECT_EQ(s.basePpDone, 5);
        EXPECT_EQ(s.pose14.get_translation()[0], 14.0);
        EXPECT_EQ(s.block16Text, "long text");
        EXPECT_EQ(s.block17Word, 17u);
        EXPECT_EQ(s.block18Floats, (std::vector<float>{1.5f, 2.5f}));
        ASSERT_EQ(s.block19Pairs.size(), 2u);
        EXPECT_EQ(s.block19Pairs[1][1], 4u);
        EXPECT_EQ(s.block20Items.size(), 2u);
        EXPECT_EQ(s.block21Word, 21u);
        EXPECT_EQ(s.block22Word, 22u);
        EXPECT_EQ(s.block23Word, 23);
        ASSERT_TRUE(s.pose24.has_value());
        EXPECT_EQ(s.pose24->get_translation()[0], 24.0);
        EXPECT_EQ(s.block26Words[1], 4);
        EXPECT_EQ(std::string(s.block27Bytes.begin(), s.block27Bytes.end()), "raw27");
        EXPECT_EQ(s.block29Values[2], 3.0);
        EXPECT_EQ(s.block29Word, 29u);
        EXPECT_EQ(s.block30Word, 30);
        EXPECT_EQ(s.block31Word, 31u);
        // The format value comes from block 32 in a BinaryData file, but for LightData it is 16
        // even though block 32 says 5.
        EXPECT_EQ(s.formatValue, kind == LightData ? 16u : 5u);
        EXPECT_EQ(s.block33Value, 0.5f);
        EXPECT_EQ(s.block34Word, 34u);
        EXPECT_EQ(s.block35Word, 35u);
        EXPECT_EQ(s.block36Word, 36);
        EXPECT_EQ(s.block37Text, "text37");
        EXPECT_EQ(s.markerSlots[0].values[3], 4.0f);
        EXPECT_EQ(s.markerSlots[0].index, 9u);
        EXPECT_TRUE(s.markerSlots[0].flag);
        EXPECT_FALSE(s.markerSlots[1].flag);
        EXPECT_EQ(s.vectorPair41[1][2], 6.0f);
        // Unlike the keyframe label, a caption keeps its embedded zero byte and whatever follows
        // it.
        EXPECT_EQ(s.sceneCaption, std::string("cap\0tion", 8));
        EXPECT_EQ(s.sceneDetails, "details");
        EXPECT_EQ(s.sceneText420, "text420");
        // Blocks 410, 411 and 412 share one list in file order, and kind tells them apart: 3, 1
        // and 2.
        ASSERT_EQ(s.matrixRecords.size(), 3u);
        EXPECT_EQ(s.matrixRecords[0].kind, 3u);
        EXPECT_EQ(s.matrixRecords[0].second[15], 31.0f);
        EXPECT_EQ(s.matrixRecords[0].pair[1], 6u);
        EXPECT_EQ(s.matrixRecords[0].flag, 0xFF);
        EXPECT_EQ(s.matrixRecords[1].kind, 1u);
        EXPECT_EQ(s.matrixRecords[1].flag, 1);
        EXPECT_EQ(s.matrixRecords[2].kind, 2u);
        ASSERT_EQ(s.sampleRecords.size(), 1u);
        EXPECT_EQ(s.sampleRecords[0].word, 77u);
        EXPECT_EQ(s.block499Text, "abc");
        ASSERT_EQ(s.unknownBlocks.size(), 1u);
        EXPECT_EQ(s.unknownBlocks[0].type, 10u);
        EXPECT_EQ(s.unknownBlocks[0].body.size(), 12u);

        // skipTexts empties the writer version and block 16 after reading them.
        VelmQlFileInterface t;
        readAll(t, f, true);
        EXPECT_EQ(t.writerVersion, "");
        EXPECT_EQ(t.block16Text, "");
        // skipAnnotations passes 410-413 and 499 by their size.
        VelmQlFileInterface u;
        readAll(u, f, true, true);
        EXPECT_TRUE(u.matrixRecords.empty());
        EXPECT_TRUE(u.sampleRecords.empty());
        EXPECT_EQ(u.block499Text, "");
        // Block 10 comes last in the file, so finding it proves that the skipped annotation blocks
        // were passed by the right number of bytes.
        EXPECT_EQ(u.unknownBlocks.size(), 1u);
    }
}

TEST(Metadata, LayoutRulesAndQuirks) {
    // Block 0 with a size field of 8 still reads 4 bytes: the next header is taken from
    // the following 4 bytes.
    {
        std::string f = magic(BinaryData) + blockWithSize(0, 8, Bytes().u32(3).str()) + block(6, Bytes().u32(1).str());
        VelmQlFileInterface s;
        readAll(s, f);
        EXPECT_EQ(s.frameCount, 3u);
        // Had the size of 8 been followed, the next header would have been taken from 4 bytes
        // inside block 6 and this word would be lost.
        EXPECT_EQ(s.ppDone, 1u);
    }
    // The writer quirk: block 28 of size 28 from that writer is 25 bytes long.
    {
        std::string body28(25, 'k');
        // The version text in block 9 has to come before block 28, since the reader must know the
        // writer by the time it reaches the wrong size.
        std::string f = magic(BinaryData) + block(9, "v 0.15.2019111600 (2f2b5e) x") + blockWithSize(28, 28, body28) +
                        block(6, Bytes().u32(1).str());
        VelmQlFileInterface s;
        readAll(s, f);
        ASSERT_EQ(s.unknownBlocks.size(), 1u);
        EXPECT_EQ(s.unknownBlocks[0].body.size(), 25u);
        EXPECT_EQ(s.ppDone, 1u);
    }
    // Block 15 wins over block 4; with neither, identity.
    {
        // Block 15 is written first, so its win is down to its type and not to being the last one
        // read.
        std::string f = magic(BinaryData) + block(15, pose(15.0)) + block(4, pose(4.0));
        VelmQlFileInterface s;
        readAll(s, f);
        EXPECT_EQ(s.pose15.get_translation()[0], 15.0);
        VelmQlFileInterface t;
        readAll(t, magic(BinaryData) + block(6, Bytes().u32(0).str()));
        EXPECT_EQ(t.pose15.get_translation()[0], 0.0);
    }
    // A LightData head stops at the header that ends beyond headerLength.
    {
        std::string f = std::string(kMagicLight) + Bytes().u32(0).str();
        f += block(42, Bytes().u32(0).str(), LightData);
        // Block 6 ends at the limit; the header of block 7 ends beyond it.
        const std::uint32_t limit = static_cast<std::uint32_t>(f.size() + 12);
        // Overwrites the zero placeholder written after the magic, now that the limit is known.
        f.replace(28, 4, Bytes().u32(limit).str());
        f += block(6, Bytes().u32(1).str(), LightData);
        f += block(7, Bytes().u32(1).str(), LightData);
        f += block(1000, std::string(20000, 'k'), LightData);
        VelmQlFileInterface s;
        readAll(s, f);
        EXPECT_EQ(s.headerLength, limit);
        EXPECT_EQ(s.ppDone, 1u);
        EXPECT_EQ(s.block7Word, 0u);
        // The keyframe block lies behind the stop, so it is not indexed, and the early stop still
        // counts as a completed read.
        EXPECT_TRUE(s.keyframeOffsets.empty());
        EXPECT_TRUE(s.metadataRead);
    }
    // Keyframe records correct the frame count; a truncated last block ends the read.
    {
        SceneSpec spec;
        // Deliberately wrong: three keyframes follow, and the reader must trust what it finds over
        // the stored 7.
        spec.frameCount = 7;
        for (int i = 0; i < 3; ++i) spec.keyframes.push_back(keyframeRecord(sampleKeyframe(i, true)));
        // The text body alone is 12 bytes, so a block cut to 12 bytes in all has lost the end of
        // its text.
        std::string f = writeScene(spec, SceneForm::BinaryData) + block(37, "cut-off text").substr(0, 12);
        VelmQlFileInterface s;
        readAll(s, f);
        EXPECT_EQ(s.frameCount, 3u);
        EXPECT_EQ(s.keyframeOffsets.size(), 3u);
        EXPECT_EQ(s.keyframeSizes[1], static_cast<std::int64_t>(spec.keyframes[1].size()));
        EXPECT_TRUE(s.metadataRead);
    }
}

TEST(Metadata, PreviewFromTheFirstKeyframe) {
    KeyframeSpec k = sampleKeyframe(0, true, 50, 10);
    k.colour = rawColourSection(patternColour(50, 10, 0));
    SceneSpec spec;
    spec.keyframes.push_back(keyframeRecord(k));
    const std::string f = writeScene(spec, SceneForm::BinaryData);
    VelmQlFileInterface s;
    auto in = rt::streamOf(f);
    // The kind is given directly, so the stream still stands at its start. The first false asks
    // for the preview that readAll leaves out.
    s.readMetadata(BinaryData, in, false, false, false, false);
    ASSERT_EQ(s.preview.size(), CVD::ImageRef(50, 10));
    const auto c = patternColour(50, 10, 0)[3][7];
    EXPECT_EQ(s.preview[3][7].red, c.red);
    // The colour pixels carry no alpha, so the preview has to come out opaque.
    EXPECT_EQ(s.preview[3][7].alpha, 255);
    EXPECT_EQ(s.keyframeSizes[0], static_cast<std::int64_t>(spec.keyframes[0].size()));
}

TEST(Metadata, CorruptFilesStayInTheirChannels) {
    struct Case {
        const char* what;
        std::string bytes;
        int code;          // ReadException code, -1: none, -2: internal check
        bool read;         // metadataRead afterwards
    };
    const std::string m = magic(BinaryData);
    // A pose is twelve doubles, 96 bytes, so small.substr(96) is the record without its pose and a
    // mirrored one can be put in front. A keyframe declared as 9000 bytes is unpacked and its
    // damage is reported. One declared as 50000 is passed over by size, and running out of file
    // there is a normal end.
    const std::string small = keyframeRecord(sampleKeyframe(0, true, 50, 10));
    // Block 413 needs 4 bytes plus 56 for a sample. One sample with a body of 44 bytes instead of
    // 60 fails the size check, as does a count of 1048576 with no samples behind it. For unknown
    // blocks a size of 80000000 is refused, while one less passes as a cut-off last block.
    std::vector<Case> cases = {
        {"nothing after the magic", m, -1, true},
        {"negative size", m + blockWithSize(6, -1, ""), 8, false},
        {"negative keyframe size", m + blockWithSize(1000, -5, ""), 8, false},
        {"big unknown block", m + blockWithSize(10, 80000000, ""), 2, false},
        {"unknown block just under the bound", m + blockWithSize(10, 79999999, "x"), -1, true},
        {"block 33 of size 8", m + block(33, std::string(8, '\0')), -2, false},
        {"block 413 with a wrong size", m + block(413, Bytes().u32(1).raw(std::string(40, 'x')).str()), -2, false},
        {"block 413 with a huge count", m + block(413, Bytes().u32(1048576).str()), -2, false},
        {"huge text length", m + blockWithSize(37, 2000000000, "abc"), -1, true},
        {"huge 499 length", m + block(499, Bytes().u32(0xFFFFFFF0u).str()), -1, true},
        {"small keyframe with a mirrored pose",
         m + block(1000, poseBytes({-1, 0, 0, 0, 1, 0, 0, 0, 1}, {}) + small.substr(96)), 9, false},
        {"small keyframe cut short", m + blockWithSize(1000, 9000, small.substr(0, small.size() - 10)), 3, false},
        {"skipped keyframe cut short", m + blockWithSize(1000, 50000, small), -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VelmQlFileInterface s;
        int code = -1;
        try {
            // readCode turns a ReadException into its code and lets the internal exception through
            // to the catch below, so the two channels stay distinct.
            code = rt::readCode([&] { readAll(s, c.bytes); });
        } catch (const HVInternalException&) {
            code = -2;
        }
        EXPECT_EQ(code, c.code);
        // The flag must stay false after either kind of exception, because fields read before the
        // failure may already be filled.
        EXPECT_EQ(s.metadataRead, c.read);
    }
}

TEST(Metadata, FilesOfFourGibibytesAreRefused) {
    // Positions are u32 in the format. The file is sparse: no disk space is used.
    rt::TempFile t(magic(BinaryData) + block(6, Bytes().u32(1).str()));
    // 0x100000000 is 4294967296, one more than the largest 32-bit value and so the smallest size
    // to refuse.
    std::filesystem::resize_file(t.path(), 0x100000000ull);
    std::ifstream in(t.path(), std::ios::binary);
    VelmQlFileInterface s;
    EXPECT_EQ(rt::readCode([&] { s.readMetadata(detectFileKind(in), in, true, true, false, true); }), 8);
    // Block 6 would set this to 1. It stays 0, so the size is checked before the blocks are read.
    EXPECT_EQ(s.ppDone, 0u);
}
