// Hand-assembled files: known answers that do not depend on the scene writer, and the
// format's fixed values (type scrambling, built-in key) pinned by their outputs.
#include "ReaderTestUtil.h"

#include "velm/SceneRecord.h"

using namespace velm_interface;

namespace {
std::string hex(const std::string& h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        if (h[i] == ' ') {
            --i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// BinaryData: block 0 (1 frame), block 6 (ppDone 1) and one keyframe record of 1396 bytes:
// identity pose translated by 1.5 along x, header length 0, colour and depth as PNM files.
std::string handScene() {
    const std::string one = "000000000000f03f", zero = "0000000000000000";
    std::string rec = hex(one + zero + zero + zero + one + zero + zero + zero + one);  // rotation
    rec += hex("000000000000f83f" + zero + zero);                                      // translation
    rec += hex("00000000");                                                            // header length
    rec += hex("00000000 32000000 05000000 32000000 05000000");                        // image part
    rec += "P6\n50 5\n255\n" + std::string(750, '\x40');
    rec += "P5\n50 5\n65535\n";
    for (int i = 0; i < 250; ++i) rec += hex("0102");
    return "QL_BINARY_DATA__" + hex("00000000 04000000 01000000") + hex("06000000 04000000 01000000") +
           hex("e8030000 74050000") + rec;
}
} // namespace

TEST(HandFixtures, BinarySceneKnownAnswer) {
    const std::string f = handScene();
    ASSERT_EQ(f.size(), 16u + 24u + 8u + 1396u);
    VelmQlFileInterface scene;
    auto in = rt::streamOf(f);
    scene.kind = detectFileKind(in);
    scene.readMetadata(scene.kind, in, true, true, false, true);
    EXPECT_EQ(scene.frameCount, 1u);
    EXPECT_EQ(scene.ppDone, 1u);
    ASSERT_EQ(scene.keyframeOffsets, (std::vector<std::uint32_t>{48}));
    EXPECT_EQ(scene.keyframeSizes, (std::vector<std::int64_t>{1396}));
    VelmKeyframeData kf;
    scene.readKeyframe(in, 0, kf);
    EXPECT_TRUE(kf.valid);
    EXPECT_EQ(kf.pose.get_translation()[0], 1.5);
    EXPECT_EQ(kf.label, "0");
    EXPECT_EQ(kf.colourImage.size(), CVD::ImageRef(50, 5));
    EXPECT_EQ(kf.colourImage[4][49].green, 0x40);
    EXPECT_EQ(kf.depthImage[2][10], 258);
    rt::TempFile t(f);
    VelmQlFileInterface whole;
    ASSERT_TRUE(whole.readWholeFile(t.path(), nullptr, nullptr, false, true, {}, false));
    ASSERT_EQ(whole.keyframes.size(), 1u);
    EXPECT_EQ(whole.keyframes[0].depthImage[4][49], 258);
}

TEST(HandFixtures, FormatValuesArePinned) {
    // Stored type words of a LightData file: a change here breaks every file written before.
    EXPECT_EQ(unscrambleRecordType(LightData, 0xe4d2f058u), 42u);
    EXPECT_EQ(unscrambleRecordType(LightData, 0xa5d2f078u), 0u);
    EXPECT_EQ(unscrambleRecordType(LightData, 0xa4d2f09bu), 1000u);
    std::string zeros(8, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(zeros.data());
    encipherBytes(CipherSettings::builtIn(), p, p, zeros.size());
    EXPECT_EQ(zeros, hex("cc500437d6afbd78"));
    // A LightData head: variant 1, block 0 says 2 frames, block 42 says 100.
    const std::string f = "QL_LIGHT_DATA___" + hex("01000000") + hex("78f0d2a5 04000000 02000000") +
                          hex("58f0d2e4 04000000 64000000");
    VelmQlFileInterface scene;
    auto in = rt::streamOf(f);
    scene.readMetadata(detectFileKind(in), in, true, true, false, true);
    EXPECT_EQ(scene.variantWord, 1u);
    EXPECT_EQ(scene.frameCount, 2u);
    EXPECT_EQ(scene.headerLength, 100u);
    EXPECT_EQ(scene.formatValue, 16u);
}
