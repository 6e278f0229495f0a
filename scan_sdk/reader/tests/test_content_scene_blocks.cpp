// Control items, photos, the preview, pose arrays, the scene graph, GNSS records and the pose
// set, and what a second read of the same record keeps.
#include "ContentTestUtil.h"

#include "velm/ControlBlocks.h"
#include "velm/PhotoBlocks.h"
#include "velm/SceneBlocks.h"

#include <TooN/sim3.h>

using namespace ct;

TEST(ControlBlocks, RecordsInBlockOrder) {
    // The three block types are mixed on purpose. Each goes to a list of its own, and within a
    // list the order of the file is kept.
    auto scene = readBlocks({
        {407, controlTargetBody("", "T1", {1, 2, 3}, 1)},
        {408, targetDistanceBody("d1", "T1", "T2", 4.5, "XY")},
        {409, referencePointBody("R1", {7, 8, 9})},
        {407, controlTargetBody("id2", "T2", {4, 5, 6}, 0, "TRAIL")},
        {409, referencePointBody("R2", {1, 1, 1}, "8 bytes.")},
    });
    const auto& cd = scene->controlData;
    ASSERT_EQ(cd.controlTargets.size(), 2u);
    EXPECT_EQ(cd.controlTargets[0].id, ""); // the block's empty identifier replaces the random one
    EXPECT_EQ(cd.controlTargets[0].name, "T1");
    EXPECT_EQ(cd.controlTargets[0].position[2], 3.0);
    EXPECT_TRUE(cd.controlTargets[0].blockFlag);
    EXPECT_TRUE(cd.controlTargets[0].trailingBytes.empty());
    EXPECT_EQ(cd.controlTargets[1].id, "id2");
    EXPECT_EQ(std::string(cd.controlTargets[1].trailingBytes.begin(), cd.controlTargets[1].trailingBytes.end()), "TRAIL");
    ASSERT_EQ(cd.targetDistances.size(), 1u);
    EXPECT_EQ(cd.targetDistances[0].targetB, "T2");
    EXPECT_EQ(cd.targetDistances[0].distance, 4.5);
    // Whatever is left after the fixed fields is kept as trailing bytes, here the two of "XY".
    EXPECT_EQ(cd.targetDistances[0].trailingBytes.size(), 2u);
    ASSERT_EQ(cd.referencePoints.size(), 2u);
    EXPECT_TRUE(cd.referencePoints[0].trailingBytes.empty());
    EXPECT_EQ(cd.referencePoints[0].position[1], 8.0f);
    EXPECT_EQ(cd.referencePoints[1].trailingBytes.size(), 8u);

    // Control blocks are read whatever the skip flags say.
    auto skipped = readBlocks({{407, controlTargetBody("x", "y", {0, 0, 0}, 0)}}, ReadFlags{true, true, true});
    // All three skip flags are set, and the target is still there.
    EXPECT_EQ(skipped->controlData.controlTargets.size(), 1u);

    // Four bytes short of the fixed fields.
    const std::string body = targetDistanceBody("d", "a", "b", 1.0);
    auto in = bodyStream(body);
    TargetDistanceRecord r;
    // The stream contains the whole body, so the exception must come from the shortened block
    // size.
    EXPECT_THROW(readTargetDistanceBlock(r, in, static_cast<std::uint32_t>(body.size() - 4)), HVInternalException);
    // A fresh record gets a random 36-character identifier. That is what makes the empty
    // identifier checked at the top meaningful: it had to overwrite something.
    EXPECT_EQ(ControlTargetRecord().id.size(), 36u);
}

TEST(PhotoBlocks, FieldsByBlockSize) {
    // Real JPEG data, because the reader takes the image sizes from the picture's own header. The
    // block does not state 24 by 16 anywhere else.
    const std::string jpeg = tinyJpeg(24, 16);
    const std::string thumb = tinyJpeg(6, 4);
    HiResPhotoSpec full;
    full.photo = jpeg;
    full.thumbnail = thumb;
    full.poseLog = {1, 2, 3, 0, 0, 0, 0};
    // The seventh number of the pose log is the logarithm of the scale, so ln 2 has to come back
    // as a scale of 2.
    full.secondPoseLog = {0, 0, 0, 0, 0, 0, std::log(2.0)};
    full.extra = std::string(10, 'e');
    auto scene = readBlocks({{500, hiResPhotoBody(full)}});
    ASSERT_EQ(scene->photos.size(), 1u);
    const SceneHiResImage& p = *scene->photos[0];
    EXPECT_EQ(p.photoSize[0], 24);
    EXPECT_EQ(p.photoSize[1], 16);
    EXPECT_EQ(p.thumbnailSize[0], 6);
    EXPECT_EQ(p.photoBlob().size(), jpeg.size());
    // The photo bytes are held in a buffer that starts at a multiple of 16, and callers may see
    // that address, so a change of storage has to keep it.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.photoBlob().data()) % 16, 0u);
    // With no rotation and a log scale of zero, the translation equals the first three numbers of
    // the log.
    EXPECT_EQ(p.photoPose.get_translation()[2], 3.0);
    EXPECT_NEAR(p.secondPose.get_scale(), 2.0, 1e-12);
    EXPECT_EQ(p.photoFloatA, 2.0f);
    EXPECT_EQ(p.photoFloatC, 4.0f);
    EXPECT_EQ(p.photoWord, 77u);
    EXPECT_EQ(p.photoTag, 9);
    EXPECT_EQ(p.photoMatrix[8], 9.0f);
    EXPECT_EQ(p.photoWords[1], 12u);
    EXPECT_EQ(p.textA, "a");
    EXPECT_EQ(p.textB, "bb");
    EXPECT_EQ(p.photoIndex, 3);
    EXPECT_EQ(p.photoExtra.size(), 10u);
    CVD::Image<CVD::Rgb<unsigned char>> rgb;
    ASSERT_TRUE(p.photoBlob().decodeRgb(rgb));
    EXPECT_EQ(rgb.size(), CVD::ImageRef(24, 16));

    // Ends right after the thumbnail: defaults from there on.
    HiResPhotoSpec shortOne = full;
    // The block may stop after certain fields, and lastField tells the test writer where. Fields
    // beyond that point must show their defaults, not fail.
    shortOne.lastField = 2;
    auto s2 = readBlocks({{500, hiResPhotoBody(shortOne)}, {501, hiResPhotoBody(shortOne)}});
    // Type 500 goes to the list and type 501 to the map by index. The 501 block here ends before
    // its index, which stays at -1, so the map remains empty.
    ASSERT_EQ(s2->photos.size(), 1u);
    EXPECT_EQ(s2->photos[0]->photoPose.get_translation()[0], 0.0);
    EXPECT_EQ(s2->photos[0]->photoIndex, -1);
    EXPECT_EQ(s2->photos[0]->photoFloatC, 1000.0f);
    EXPECT_TRUE(s2->photosByIndex.empty());

    // An empty photo reads no header; a size-0 block leaves every default.
    HiResPhotoSpec empty;
    empty.lastField = 1;
    auto s3 = readBlocks({{500, hiResPhotoBody(empty)}, {500, ""}});
    ASSERT_EQ(s3->photos.size(), 2u);
    EXPECT_EQ(s3->photos[0]->photoSize[0], 0);
    // With no bytes there is no buffer either, and the size stays 0 because there is no header to
    // parse.
    EXPECT_EQ(s3->photos[0]->photoBlob().data(), nullptr);
    // Even a block without a body adds a photo to the list.
    EXPECT_EQ(s3->photos[1]->photoFloatA, 1.0f);
    EXPECT_EQ(s3->photos[1]->photoTag, -1);
}

TEST(PhotoBlocks, IndexMapKeepsTheFirstPhoto) {
    HiResPhotoSpec a;
    a.index = 3;
    a.textA = "first";
    // Both photos use index 3 and differ in their text, which reveals which of them was kept.
    HiResPhotoSpec b = a;
    b.textA = "second";
    HiResPhotoSpec negative = a;
    negative.index = -1;
    auto scene = readBlocks({{501, hiResPhotoBody(a)}, {501, hiResPhotoBody(b)}, {501, hiResPhotoBody(negative)}});
    EXPECT_TRUE(scene->photos.empty());
    // Three blocks leave one entry: the duplicate of index 3 is ignored and the index -1 is never
    // entered.
    ASSERT_EQ(scene->photosByIndex.size(), 1u);
    EXPECT_EQ(scene->photosByIndex.at(3)->textA, "first");

    // Photos are annotation-like: skipped with the annotations.
    auto skipped = readBlocks({{500, hiResPhotoBody(a)}, {501, hiResPhotoBody(a)}}, ReadFlags{false, true, false});
    EXPECT_TRUE(skipped->photos.empty());
    EXPECT_TRUE(skipped->photosByIndex.empty());
}

TEST(PhotoBlocks, BadPhotoBytes) {
    // Each body announces or needs more than it has, or holds no picture. The length 0xFFFFFFF0 is
    // chosen close to the 32-bit limit: adding 16 to it wraps to 0, so a bounds check done in 32
    // bits could let it through.
    struct Case {
        const char* what;
        std::string body;
    } cases[] = {
        {"header stb cannot read", hiResPhotoBody(HiResPhotoSpec{"not an image"})},
        {"photo longer than the block", Bytes().u64(1000000).raw("xyz").str()},
        {"text longer than the block", [] {
             HiResPhotoSpec s;
             s.lastField = 9;
             return hiResPhotoBody(s) + Bytes().u32(0xFFFFFFF0u).str();
         }()},
        {"fixed group past the block", hiResPhotoBody(HiResPhotoSpec{}).substr(0, 40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VelmQlFileInterface s;
        // These failures have no read code of their own; they are reported as HVInternalException.
        EXPECT_THROW(readInto(s, sceneOf({{500, c.body}})), HVInternalException);
    }
}

TEST(PreviewBlock, ImageFileAndBlockEnd) {
    const auto colour = patternColour(8, 6, 3);
    // A file shorter than its block: the reader skips to the block's end.
    auto scene = readBlocks({{402, previewBody(8, 6, pnmFile(colour) + "padding")}, {409, referencePointBody("r", {0, 0, 0})}});
    // Found through the block size: after the image, 7 bytes of "padding" are left, and the
    // reference point behind them is still read.
    ASSERT_EQ(scene->preview.size(), CVD::ImageRef(8, 6));
    EXPECT_EQ(scene->preview[2][3].red, colour[2][3].red);
    // The image file has no alpha channel, so the reader fills in full opacity.
    EXPECT_EQ(scene->preview[2][3].alpha, 255);
    EXPECT_EQ(scene->controlData.referencePoints.size(), 1u);

    // Skipped with skipPreview; the first keyframe is not there to stand in.
    auto skipped = readBlocks({{402, previewBody(8, 6, pnmFile(colour))}}, ReadFlags{true, false, false});
    EXPECT_EQ(skipped->preview.size(), CVD::ImageRef(0, 0));

    // A bitmap is refused; a file longer than its block fails the check.
    VelmQlFileInterface s;
    // P4 marks the bitmap variant of the PNM format, which ends in read code 3 and not in an
    // internal exception.
    EXPECT_EQ(rt::readCode([&] { readInto(s, sceneOf({{402, previewBody(2, 2, "P4\n2 2\n\x00\x00")}})); }), 3);
    const std::string file = pnmFile(colour);
    SceneSpec spec;
    spec.frameCount = 0;
    const std::string body = previewBody(8, 6, file);
    // The block claims 5 bytes less than the image needs. The 64 zeros after it keep the stream
    // from ending early, so the failure comes from comparing the position with the end of the
    // block.
    EXPECT_THROW(readInto(s, writeScene(spec, SceneForm::BinaryData) +
                                 blockWithSize(402, static_cast<std::int32_t>(body.size() - 5), body) + std::string(64, '\0')),
                 HVInternalException);
}

TEST(SceneBlocks, PoseListBlock) {
    PoseListSpec p;
    // An item has four numbers in the file but at least five places in memory: {5, 6, 7, 8} puts
    // the 8 at index 4 and leaves 0 at index 3.
    p.items = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    p.poseLog = {1, 0, 0, 0, 0, 0, 0};
    p.a = {1, 2, 3};
    p.b = {4, 5, 6};
    auto scene = readBlocks({{403, poseListBody(p) + "pad"}});
    const PoseListRecord& r = scene->poseArrays;
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[1][0], 5u);
    EXPECT_EQ(r.items[1][3], 0u);
    EXPECT_EQ(r.items[1][4], 8u);
    EXPECT_EQ(r.pose.get_translation()[0], 1.0);
    EXPECT_EQ(r.vectorB[2], 6.0f);

    // With keep at 0 the items are dropped, but the fields after them are still read, so the
    // reader has to step over the items correctly.
    p.keep = 0;
    auto emptied = readBlocks({{403, poseListBody(p)}});
    EXPECT_TRUE(emptied->poseArrays.items.empty());
    EXPECT_EQ(emptied->poseArrays.vectorA[0], 1.0f);

    auto skipped = readBlocks({{403, poseListBody(p)}}, ReadFlags{false, false, true});
    // The third skip flag leaves this record at its defaults.
    EXPECT_EQ(skipped->poseArrays.vectorA[0], 0.0f);

    // A count the block cannot hold is a short read; a payload past its size fails the check.
    VelmQlFileInterface s;
    // The count claims 1,073,741,824 items in a block of 4 bytes. It must end as a short read with
    // an empty list, without an exception.
    EXPECT_NO_THROW(readInto(s, sceneOf({{403, Bytes().u32(0x40000000u).str()}})));
    EXPECT_TRUE(s.poseArrays.items.empty());
    const std::string body = poseListBody(PoseListSpec{});
    SceneSpec spec;
    spec.frameCount = 0;
    // Here the block is one byte shorter than its payload, so reading runs past the announced end.
    // Unlike the short read above, that is an error.
    EXPECT_THROW(readInto(s, writeScene(spec, SceneForm::BinaryData) +
                                 blockWithSize(403, static_cast<std::int32_t>(body.size() - 1), body)),
                 HVInternalException);
}

TEST(SceneBlocks, SceneGraph) {
    // A ">" is allowed inside an attribute value, so it must not be taken for the end of the tag.
    // The comment has to survive as a node of its own.
    const std::string xml = "<scene><!-- c --><node id=\"a>b\">x</node><node/></scene>";
    auto scene = readBlocks({{404, sceneGraphBody(1, xml)}});
    EXPECT_TRUE(scene->sceneGraph.loaded);
    // The path finds the first of the two nodes; the second has no attributes.
    EXPECT_EQ(scene->sceneGraph.tree.get<std::string>("scene.node.<xmlattr>.id"), "a>b");
    EXPECT_EQ(scene->sceneGraph.tree.get_child("scene").count("<xmlcomment>"), 1u);

    // With the leading flag at 0 the text is ignored, although it is valid XML. With the flag at 1
    // an empty text counts as loaded and gives an empty tree.
    auto notLoaded = readBlocks({{404, sceneGraphBody(0, xml)}});
    EXPECT_FALSE(notLoaded->sceneGraph.loaded);
    EXPECT_TRUE(notLoaded->sceneGraph.tree.empty());
    auto emptyText = readBlocks({{404, sceneGraphBody(1, "")}});
    EXPECT_TRUE(emptyText->sceneGraph.loaded);
    EXPECT_TRUE(emptyText->sceneGraph.tree.empty());

    // 257 nested elements are one too many, while the 256 built next are accepted. The accepted
    // text also has attributes, which must not count as a level.
    std::string deep;
    for (int i = 0; i < 257; ++i)
        deep += "<a>";
    for (int i = 0; i < 257; ++i)
        deep += "</a>";
    std::string ok256;
    for (int i = 0; i < 256; ++i)
        ok256 += "<a x='1'>";
    for (int i = 0; i < 256; ++i)
        ok256 += "</a>";
    EXPECT_NO_THROW(readBlocks({{404, sceneGraphBody(1, ok256)}}));
    // Wrong nesting, a tag cut short, too much depth and a long run of "<" all end in the same
    // code 7, whichever check notices them first.
    for (const std::string& bad : {std::string("<a><b></a>"), std::string("<a"), deep, std::string(100000, '<')}) {
        VelmQlFileInterface s;
        EXPECT_EQ(rt::readCode([&] { readInto(s, sceneOf({{404, sceneGraphBody(1, bad)}})); }), 7);
    }
    EXPECT_EQ(readExceptionMessage(7), "The scene graph could not be loaded correctly.");
}

TEST(SceneBlocks, GnssRecords) {
    GnssSpec full;
    full.extra = "4byt";
    GnssSpec fixedOnly;
    // Three lengths of the same record: fixed part alone, fixed part with texts, and everything
    // followed by extra bytes. The reader decides by the bytes left in the block.
    fixedOnly.optionalParts = 0;
    GnssSpec withTexts;
    withTexts.optionalParts = 3;
    auto scene = readBlocks({{405, gnssBody(full)}, {405, gnssBody(fixedOnly)}, {405, gnssBody(withTexts)}});
    ASSERT_EQ(scene->gnssRecords.size(), 3u);
    const GnssRecord& a = scene->gnssRecords[0];
    EXPECT_EQ(a.primaryValue, 1.0);
    // The test values count upwards across the fields: the first time ends in 7 and the second
    // starts with 8. A field read at the wrong offset would therefore show a neighbour's number.
    EXPECT_EQ(a.firstTime.words[6], 7u);
    EXPECT_EQ(a.secondTime.words[0], 8u);
    EXPECT_EQ(a.gnssWordE, 15u);
    EXPECT_EQ(a.gnssValueJ, 8.0);
    EXPECT_EQ(a.gnssValueK, 17.0);
    EXPECT_EQ(a.gnssValueL, 18.0);
    EXPECT_EQ(a.gnssWordM, 20u);
    EXPECT_EQ(a.gnssTextD, "td");
    EXPECT_EQ(a.gnssValueN, 19.0);
    EXPECT_EQ(std::string(a.gnssExtra.begin(), a.gnssExtra.end()), "4byt");
    const GnssRecord& b = scene->gnssRecords[1]; // exactly 128 bytes
    EXPECT_EQ(b.gnssValueH, 6.0);
    EXPECT_EQ(b.gnssValueK, 0.0);
    // Defaults of the missing part differ from field to field: K is 0, but L is -1.
    EXPECT_EQ(b.gnssValueL, -1.0);
    EXPECT_EQ(b.allOnes, ~std::uint64_t(0));
    const GnssRecord& c = scene->gnssRecords[2];
    EXPECT_EQ(c.gnssTextA, "ta");
    // The record stops after the texts, so this value keeps its default and nothing is left over
    // as extra bytes.
    EXPECT_EQ(c.gnssValueN, 0.0);
    EXPECT_TRUE(c.gnssExtra.empty());
    EXPECT_EQ(GnssRecord().gnssValueF, -1.0);
}

TEST(SceneBlocks, PoseSetBlockSwapsItsWords) {
    // The pose and the 64-bit word go to element 1, and element 0 keeps its identity pose. The
    // 32-bit words 7 and 9 change places, which code writing this block has to undo. The two extra
    // bytes are ignored.
    auto scene = readBlocks({{406, poseSetBody({0, 0, 5, 0, 0, 0, 0}, 99, 7, 9) + "xx"}});
    const FramePoseSet& set = scene->poseSet;
    EXPECT_EQ(set.poses[1].get_translation()[2], 5.0);
    EXPECT_EQ(set.poses[0].get_translation()[2], 0.0);
    EXPECT_EQ(set.words64[1], 99u);
    EXPECT_EQ(set.words32[0], 9u);
    EXPECT_EQ(set.words32[1], 7u);
}

TEST(SceneContent, SecondReadShowsOnlyTheNewFile) {
    AnnotationCommonSpec a;
    a.id = "first-file";
    // Fills the lists and single records with something that would be visible if it outlived the
    // next read.
    const std::string first = sceneOf({
        {310, annotationCommonBody(a)},
        {202, measurementBody(MeasurementSpec{})},
        {500, hiResPhotoBody(HiResPhotoSpec{})},
        {501, hiResPhotoBody(HiResPhotoSpec{})},
        {407, controlTargetBody("c", "n", {0, 0, 0}, 0)},
        {402, previewBody(2, 2, pnmFile(patternColour(2, 2, 1)))},
        {404, sceneGraphBody(1, "<a/>")},
        {405, gnssBody(GnssSpec{})},
        {406, poseSetBody({1, 0, 0, 0, 0, 0, 0}, 1, 2, 3)},
    });
    a.id = "second-file";
    const std::string second = sceneOf({{310, annotationCommonBody(a)}});
    // One object for both files is the point of the test: a read has to clear earlier contents
    // before it adds its own.
    VelmQlFileInterface s;
    readInto(s, first);
    EXPECT_EQ(s.annotations.size(), 1u);
    EXPECT_EQ(s.photosByIndex.size(), 1u);
    readInto(s, second);
    // Without that clearing there would be two annotations here, with "first-file" in front.
    ASSERT_EQ(s.annotations.size(), 1u);
    EXPECT_EQ(s.annotations[0]->id, "second-file");
    EXPECT_TRUE(s.measurements.empty());
    EXPECT_TRUE(s.photos.empty());
    EXPECT_TRUE(s.photosByIndex.empty());
    EXPECT_TRUE(s.controlData.controlTargets.empty());
    EXPECT_TRUE(s.gnssRecords.empty());
    // Single records have to be reset as well as lists. The second file has no block that would
    // overwrite this flag, the preview or the pose set, whose word was 1.
    EXPECT_FALSE(s.sceneGraph.loaded);
    EXPECT_EQ(s.preview.size(), CVD::ImageRef(0, 0));
    EXPECT_EQ(s.poseSet.words64[1], 0u);
}
