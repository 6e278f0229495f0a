// Exchange files: the record list, the scene copy, keyframes read on their own, through the
// scene record and through whole-file reading, and the failures with their codes.
#include "ContentTestUtil.h"

#include "velm/ExchangeReader.h"

using namespace ct;
using tarvolinde_interface::ExchangeFileReader;
using tarvolinde_interface::ExchangeKeyframe;

namespace {

// Turns an exchange reader failure into its number, so a test can compare it with EXPECT_EQ. A
// normal return gives -1, which cannot be mistaken for a failure because 0 is a real code here
// (wrong magic). An exception of another type is not caught and fails the test.
int exchangeCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const tarvolinde_interface::ReadException& e) {
        return e.code;
    }
    return -1;
}

// Identity rotation with a shift along x, so one number is enough to tell which pose record ended
// up in which field.
std::string poseRecord(double tx) { return poseBytes({1, 0, 0, 0, 1, 0, 0, 0, 1}, {tx, 0, 0}); }

// Two keyframes under ids 1000 and 1001, with the records around them. The poses under ids 4 and
// 14 carry their own id as x. Id 15 is left out so that its fallback can be checked, and id 7 is
// one the reader keeps as raw bytes. The second keyframe gets its own seed and translation, so a
// mix-up of the two shows.
std::string twoFrameFile() {
    ExchangeKeyframeSpec k0, k1;
    k1.seed = 5;
    k1.translation = {1, 2, 3};
    return exchangeFile({
        {0, Bytes().u32(2).str()},
        {4, poseRecord(4)},
        {6, Bytes().u32(1).str()},
        {11, Bytes().f32(0).f32(0).f32(-9.8f).str()},
        {12, Bytes().u32(2).str()},
        {14, poseRecord(14)},
        {7, "raw7"},
        {1000, exchangeKeyframeBody(k0)},
        {1001, exchangeKeyframeBody(k1)},
    });
}

} // namespace

TEST(ExchangeFile, RecordListAndSceneCopy) {
    auto in = rt::streamOf(twoFrameFile());
    ExchangeFileReader r;
    tarvolinde_interface::readExchangeRecords(r, in);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.frameCount, 2u);
    EXPECT_EQ(r.ppDone, 1u);
    EXPECT_EQ(r.outputTransformCode, 2u);
    EXPECT_EQ(r.poseA.get_translation()[0], 4.0);
    EXPECT_EQ(r.poseB.get_translation()[0], 14.0);
    EXPECT_EQ(r.poseC.get_translation()[0], 4.0); // no id 15: pose C is pose A
    EXPECT_EQ(r.gravity[2], -9.8f);
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0].id, 7u);
    ASSERT_EQ(r.keyframeOffsets.size(), 2u);
    ASSERT_EQ(r.keyframeSizes.size(), 2u);
    // One byte above the size that RecordListErrors shows being refused: a keyframe record of
    // 10,000 bytes fails with code 3.
    EXPECT_EQ(r.keyframeSizes[0], 10001);

    // The scene starts with leftover values to prove that the copy resets what the exchange file
    // does not supply: the version text must end up empty and block23Word must go back to -1.
    VelmQlFileInterface s;
    s.writerVersion = "stale";
    s.block23Word = 5;
    auto in2 = rt::streamOf(twoFrameFile());
    tarvolinde_interface::readExchangeScene(s, in2);
    EXPECT_EQ(s.keyframeOffsets, r.keyframeOffsets);
    EXPECT_EQ(s.keyframeSizes, r.keyframeSizes);
    EXPECT_EQ(s.frameCount, 2u);
    EXPECT_EQ(s.highResCount, 1u);
    EXPECT_EQ(s.block23Word, -1);
    // The fallback for the absent id 15 has to survive the copy too: pose15 receives pose C, which
    // is pose A with x = 4.
    EXPECT_EQ(s.pose15.get_translation()[0], 4.0);
    EXPECT_EQ(s.pose14.get_translation()[0], 14.0);
    ASSERT_EQ(s.unknownBlocks.size(), 1u);
    EXPECT_EQ(s.unknownBlocks[0].type, 7u);
    EXPECT_TRUE(s.writerVersion.empty());
    // The copy alone does not mark the metadata as read. After readInto the same file does have
    // metadataRead set, as the later test on the scene record requires.
    EXPECT_FALSE(s.metadataRead);

    // A fixed body is read by its layout: id 0 with size 8 reads 4 bytes.
    auto in3 = rt::streamOf(exchangeFile({{0, Bytes().u32(3).str() + Bytes().u32(0).u32(0).str().substr(0, 4)},
                                          {6, Bytes().u32(9).str()}}).substr(0, 16 + 8 + 4) +
                            Bytes().u32(6).u32(4).u32(9).str());
    // The stream above keeps 28 bytes of the built file: 16 of magic, an 8-byte record header
    // announcing size 8, and 4 body bytes. Record 6 follows at once. A reader that moved on by the
    // announced size would swallow the next id and lose the value 9.
    ExchangeFileReader r3;
    tarvolinde_interface::readExchangeRecords(r3, in3);
    EXPECT_EQ(r3.frameCount, 3u);
    EXPECT_EQ(r3.ppDone, 9u);
}

// The number in each case is part of the reader's contract: 0 for a foreign magic, 1 for a file
// that ends after the magic, 2 for a raw record of impossible size, 3 for a keyframe record that
// is too small.
TEST(ExchangeFile, RecordListErrors) {
    ExchangeKeyframeSpec small;
    small.minimumLength = 10000;
    struct Case {
        const char* what;
        std::string bytes;
        int code;
    } cases[] = {
        {"wrong magic", std::string(kMagicBinary, 16) + "xxxx", 0},
        {"nothing after the magic", std::string(kMagicExchange, 16), 1},
        {"keyframe record of 10,000 bytes", exchangeFile({{1000, exchangeKeyframeBody(small)}}), 3},
        {"raw record of 80,000,000 bytes", exchangeFile({{7, "", 80000000}}), 2},
        {"raw record of negative size", exchangeFile({{7, "", -1}}), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto in = rt::streamOf(c.bytes);
        ExchangeFileReader r;
        EXPECT_EQ(exchangeCode([&] { tarvolinde_interface::readExchangeRecords(r, in); }), c.code);
    }
    // The message table is indexed by the code, so entry 2 is the text that belongs to the two raw
    // record cases above.
    EXPECT_EQ(tarvolinde_interface::ExchangeReadExceptionMessages[2],
              "Encountered big, unknown block. Is this an Tarvolinde exchange file?");
    // A raw record announcing more than the file holds takes only what is there.
    auto in = rt::streamOf(exchangeFile({{7, "abc", 79999999}}));
    // The announced 79,999,999 is one below the refused 80,000,000, so the size check passes and
    // the end of the stream is what limits the read to the 3 bytes of "abc".
    ExchangeFileReader r;
    tarvolinde_interface::readExchangeRecords(r, in);
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0].bytes.size(), 3u);
}

TEST(ExchangeFile, KeyframeFields) {
    ExchangeKeyframeSpec k;
    // The first two rows have a dot product of 0.01, so this is not a rotation. The reader has to
    // make it orthonormal, or the product with its transpose below would miss the identity by far
    // more than 1e-12.
    k.rotation = {1, 0.01, 0, 0, 1, 0, 0, 0, 1}; // slightly skewed
    k.headerCount = 52;
    k.headerRemainder = "REST";
    k.halfResolution = 1;
    // The announced image is larger than the section that carries pixels, so the result must be 40
    // by 30 with 32 by 24 of it filled.
    k.colourSize = {40, 30};
    k.colourSection = {32, 24};
    auto in = rt::streamOf(exchangeKeyframeBody(k));
    ExchangeKeyframe x;
    tarvolinde_interface::readExchangeKeyframe(x, in);
    EXPECT_TRUE(x.valid);
    const TooN::Matrix<3, 3, double> R = x.pose.get_rotation().get_matrix();
    // A rotation times its transpose is the identity, which checks the result without fixing how
    // the skew was removed.
    const TooN::Matrix<3, 3, double> RRt = R * R.T();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(RRt(i, j), i == j ? 1.0 : 0.0, 1e-12);
    EXPECT_EQ(x.intrinsics[0], 500.0f);
    EXPECT_EQ(x.cameraImageSize[0], 32u);
    EXPECT_TRUE(x.flag);
    EXPECT_TRUE(x.halfResolution);
    EXPECT_EQ(std::string(x.headerRemainder.begin(), x.headerRemainder.end()), "REST");
    ASSERT_EQ(x.colour.size(), CVD::ImageRef(40, 30));
    // Row r, column c of the section goes to pixel (c, r) of the W-wide image; the rest stays 0.
    EXPECT_EQ(x.colour[1][2].red, static_cast<unsigned char>((1 * 32 + 2) * 3 * 3 + 1));
    // Pixel (35, 25) lies outside the 32 by 24 section. The red value checked before it is traced
    // like this: byte index (1 * 32 + 2) * 3 = 102, times 3 plus seed 1 gives 307, which is 51 as
    // an unsigned char.
    EXPECT_EQ(x.colour[25][35].red, 0);
    // Depth counts pixels, not bytes: index 2 * 32 + 3 = 67, plus 1000 and seed 1, gives 1068.
    EXPECT_EQ(x.depth[2][3], 1000 + 2 * 32 + 3 + 1);

    // Header counts: 1 reads the intrinsics and nothing after them; 0 reads none.
    for (std::int32_t count : {1, 0}) {
        ExchangeKeyframeSpec h;
        h.headerCount = count;
        auto hin = rt::streamOf(exchangeKeyframeBody(h));
        ExchangeKeyframe hx;
        tarvolinde_interface::readExchangeKeyframe(hx, hin);
        EXPECT_TRUE(hx.valid);
        // With count 1 the intrinsics arrive but the camera image size and the flag keep their
        // defaults. With count 0 the intrinsics stay at zero as well, and the keyframe is still
        // valid.
        EXPECT_EQ(hx.intrinsics[0], count ? 500.0f : 0.0f);
        EXPECT_EQ(hx.cameraImageSize[0], 0u);
        EXPECT_FALSE(hx.flag);
    }
}

TEST(ExchangeFile, KeyframeErrors) {
    // Builds a keyframe body from the default spec with one change applied, so the code a case
    // gets can be traced to that change.
    auto spec = [](auto change) {
        ExchangeKeyframeSpec k;
        change(k);
        return exchangeKeyframeBody(k);
    };
    // Code 2 covers tags and section sizes, code 3 covers announced pixel counts and data that
    // runs out, and -1 marks a body that must be read. The limit on pixels needs a 64-bit product:
    // 65536 * 65537 is 4,295,032,832, which wraps to 65,536 in 32 bits and would pass as a small
    // image.
    struct Case {
        const char* what;
        std::string body;
        int code;
    } cases[] = {
        {"colour width 9", spec([](auto& k) { k.colourSection = {9, 24}; }), 2},
        {"colour width and height 10, 10,000", spec([](auto& k) {
             // The accepted corner: a section 10 wide and 10,000 high sits exactly on both limits,
             // while 9 wide and 10,001 high are refused in the cases next to it.
             k.colourSize = {10, 10000};
             k.colourSection = {10, 10000};
         }),
         -1},
        {"depth height 10,001", spec([](auto& k) {
             // The announced height is raised to 20,000 so that the section fits inside it. That
             // leaves the limit of 10,000 rows as the reason for the failure.
             k.depthSize = {32, 20000};
             k.depthSection = {10, 10001};
         }),
         2},
        {"missing RGB tag", spec([](auto& k) { k.colourTag = "RGB8___x"; }), 2},
        {"missing depth tag", spec([](auto& k) { k.depthTag = "DEPTH32_"; }), 2},
        {"colour section wider than announced", spec([](auto& k) { k.colourSection = {33, 24}; }), 2},
        {"depth section taller than announced", spec([](auto& k) { k.depthSection = {32, 25}; }), 2},
        {"no colour pixels announced", spec([](auto& k) { k.colourSize = {0, 24}; }), 3},
        {"colour over 16,000,000 pixels", spec([](auto& k) { k.colourSize = {4001, 4000}; }), 3},
        {"colour product beyond 32 bits", spec([](auto& k) { k.colourSize = {65536, 65537}; }), 3},
        {"depth over 16,000,000 pixels", spec([](auto& k) { k.depthSize = {100000, 100000}; }), 3},
        {"record cut inside the depth section", [&] {
             // The padding is switched off first. With it, removing 10 bytes from the end would
             // take padding and leave the depth section whole.
             const std::string full = spec([](auto& k) { k.minimumLength = 0; });
             return full.substr(0, full.size() - 10);
         }(),
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto in = rt::streamOf(c.body);
        ExchangeKeyframe x;
        EXPECT_EQ(exchangeCode([&] { tarvolinde_interface::readExchangeKeyframe(x, in); }), c.code);
    }
}

TEST(ExchangeFile, KeyframesThroughTheSceneRecordAndWholeFile) {
    const std::string bytes = twoFrameFile();
    // The block reader, run as the facade's open runs it, locates the keyframes of an exchange
    // file; readKeyframe unpacks them.
    const ReadFlags asOpen{true, false, true};
    VelmQlFileInterface s;
    ASSERT_EQ(rt::readCode([&] { readInto(s, bytes, asOpen); }), -1);
    ASSERT_TRUE(s.metadataRead);
    ASSERT_EQ(s.keyframeOffsets.size(), 2u);
    auto in = rt::streamOf(bytes);
    // This object is deliberately used again for the broken keyframe further down, where its old
    // contents are the thing being checked.
    VelmKeyframeData kf;
    s.readKeyframe(in, 1, kf);
    EXPECT_TRUE(kf.valid);
    EXPECT_EQ(kf.pose.get_translation()[2], 3.0);
    EXPECT_EQ(kf.cameraParameters[0], 500.0f);
    EXPECT_EQ(kf.cameraParameters[7], 0.0f);
    EXPECT_EQ(kf.cameraImageSize[0], 32);
    EXPECT_TRUE(kf.headerFlagA);
    ASSERT_EQ(kf.colourImage.size(), CVD::ImageRef(32, 24));
    // Byte 4 of the section is the green of pixel 1. With this keyframe's seed of 5 the value is 4
    // * 3 + 5 = 17, so keyframe 1 was unpacked and not keyframe 0.
    EXPECT_EQ(kf.colourImage[0][1].green, static_cast<unsigned char>(4 * 3 + 5));
    EXPECT_EQ(kf.depthImage[1][0], 1000 + 32 + 5);
    // No grey image comes out of an exchange keyframe, so this one stays empty.
    EXPECT_EQ(kf.greyImage.size(), CVD::ImageRef(0, 0));

    // A broken keyframe: its exception passes out and the keyframe object stays as it was.
    ExchangeKeyframeSpec bad;
    bad.colourTag = "NOTRGB__";
    const std::string badFile = exchangeFile({{0, Bytes().u32(1).str()}, {1000, exchangeKeyframeBody(bad)}});
    VelmQlFileInterface sb;
    readInto(sb, badFile, asOpen);
    auto bin = rt::streamOf(badFile);
    EXPECT_EQ(exchangeCode([&] { sb.readKeyframe(bin, 0, kf); }), 2);
    // Still the z of keyframe 1 from the earlier read. The reader must not write into the caller's
    // object before the whole keyframe has been read.
    EXPECT_EQ(kf.pose.get_translation()[2], 3.0);

    // Whole-file reading, serial and parallel.
    rt::TempFile file(bytes);
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel);
        VelmQlFileInterface w;
        int seen = 0;
        ASSERT_TRUE(w.readWholeFile(file.path(), nullptr, nullptr, parallel, false,
                                    [&](VelmKeyframeData*) { ++seen; }, false));
        EXPECT_TRUE(w.metadataRead);
        ASSERT_EQ(w.keyframes.size(), 2u);
        // The callback runs once per keyframe in both modes.
        EXPECT_EQ(seen, 2);
        EXPECT_EQ(w.keyframes[1].pose.get_translation()[1], 2.0);
        EXPECT_EQ(w.keyframes[0].depthImage[0][0], 1001);
        EXPECT_EQ(w.unknownBlocks.size(), 1u);
        EXPECT_EQ(w.pose4.get_translation()[0], 4.0);
    }
    // Whole-file reading reports the exchange reader's failures by their own type.
    rt::TempFile badPath(badFile);
    // One object goes through three failing reads in a row, so a failed read must leave it fit for
    // the next.
    VelmQlFileInterface w;
    EXPECT_EQ(exchangeCode([&] { w.readWholeFile(badPath.path(), nullptr, nullptr, false, false, nullptr, false); }), 2);
    // Record 0 announces three keyframes and the file holds one. This mismatch is caught through
    // rt::readCode, unlike the exchange reader's own failures before and after it.
    rt::TempFile countMismatch(exchangeFile({{0, Bytes().u32(3).str()}, {1000, exchangeKeyframeBody({})}}));
    EXPECT_EQ(rt::readCode([&] { w.readWholeFile(countMismatch.path(), nullptr, nullptr, false, false, nullptr, false); }),
              3);
    // The magic is right but nothing follows it, which gives the same code 1 as in
    // RecordListErrors.
    rt::TempFile notExchange(std::string(kMagicExchange, 16));
    EXPECT_EQ(exchangeCode([&] { w.readWholeFile(notExchange.path(), nullptr, nullptr, false, false, nullptr, false); }),
              1);
}
