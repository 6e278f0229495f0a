// Annotation blocks of the three generations: the common part with and without each optional
// part, the typed blocks with their tails, and the order of the scene's annotation list.
#include "ContentTestUtil.h"

#include "velm/AnnotationBlocks.h"

using namespace ct;

namespace {

// Writes annotation blocks with the content builders, reads them back and compares the resulting
// objects with what was written. Most tests go through readBlocks, which yields a whole scene; the
// end checks and the coverage tree call the block readers directly on a stream. The common part is
// block 200, 250 or 310 depending on the generation, and typed blocks wrap such a part together
// with a kind number and a tail of their own. This helper gives the tests a spec with the
// generation and id set, to which they add the optional parts they need.
AnnotationCommonSpec common(int generation, const std::string& id = "id") {
    AnnotationCommonSpec s;
    s.generation = generation;
    s.id = id;
    return s;
}

// The bytes run from 0xA0 to 0xAF, all different and none zero, so a shifted read or an untouched
// default shows up in a single compared byte.
std::array<std::uint8_t, 16> auxBytes() {
    std::array<std::uint8_t, 16> a{};
    for (int i = 0; i < 16; ++i)
        a[i] = static_cast<std::uint8_t>(0xA0 + i);
    return a;
}

} // namespace

TEST(AnnotationBlocks, FirstGenerationCommonPart) {
    // Ends right after the block word: the default template, caption and details only.
    {
        AnnotationCommonSpec s = common(1, "first");
        s.blockFlag = 0;
        // The last three numbers are the rotation vector (0, 0, 0.5). Its matrix has cos 0.5,
        // about 0.878, at (0, 0) and sin 0.5, about 0.479, at (1, 0).
        s.poseLog = {1, 2, 3, 0, 0, 0.5};
        s.blockWord = 42;
        auto scene = readBlocks({{200, annotationCommonBody(s)}});
        ASSERT_EQ(scene->annotations.size(), 1u);
        const SceneAnnotation& a = *scene->annotations[0];
        EXPECT_EQ(a.type(), SceneAnnotationType::Point);
        EXPECT_EQ(a.id, "first");
        EXPECT_FALSE(a.blockFlag);
        EXPECT_EQ(a.position[1], 2.0f);
        EXPECT_EQ(a.blockWord, 42u);
        EXPECT_EQ(a.typeName, "Point");
        EXPECT_EQ(a.typeCode, 1u);
        // The block supplies two texts, yet the template gives four fields. The other two are an
        // empty web link and a position field that has no value and keeps tag -1.
        ASSERT_EQ(a.fields.size(), 4u);
        EXPECT_EQ(a.caption(), "caption");
        EXPECT_EQ(a.details(), "details");
        EXPECT_EQ(a.findWebLinkField()->text, "");
        EXPECT_FALSE(a.findLatLongField()->hasValue());
        EXPECT_EQ(a.findLatLongField()->tag, -1);
        EXPECT_TRUE(a.trailingBytes.empty());
        for (std::uint8_t b : a.auxBytes)
            EXPECT_EQ(b, 0);
        // The pose is the SE(3) exponential: a rotation of 0.5 about z.
        EXPECT_NEAR(a.rotation(0, 0), std::cos(0.5), 1e-12);
        EXPECT_NEAR(a.rotation(1, 0), std::sin(0.5), 1e-12);
    }
    // Every optional part: web link, a field list with a text and a lat/long item, aux, trailing.
    {
        AnnotationCommonSpec s = common(1);
        s.webLink = "http://example";
        // The position item stands after a text and a photo, so its three numbers come out right
        // only if both earlier payloads are consumed to their exact length. The last item has an
        // unknown kind and no payload, and the aux bytes must still be found behind it.
        s.fieldList = std::vector<AnnotationCommonSpec::ListItem>{
            {"k", 1, text("ignored")},
            {"photo", 4, Bytes().u64(0).u32(1).u32(2).raw(text("a")).raw(text("b")).raw(sizedBytes("xyz")).str()},
            {"pos", 6, Bytes().f64(1.5).f64(2.5).f64(3.5).str()},
            {"odd", 9, ""}};
        s.aux = auxBytes();
        s.trailing = "TAIL";
        auto scene = readBlocks({{200, annotationCommonBody(s)}});
        const SceneAnnotation& a = *scene->annotations.at(0);
        // A text item in the list does not replace the caption read before it.
        EXPECT_EQ(a.caption(), "caption");
        EXPECT_EQ(a.findWebLinkField()->text, "http://example");
        const AnnotationFieldLatLong& ll = *a.findLatLongField();
        EXPECT_EQ(ll.latitude, 1.5);
        EXPECT_EQ(ll.longitude, 2.5);
        EXPECT_EQ(ll.altitude, 3.5);
        // The tag stays at its default of -1 even though the field now has a value.
        EXPECT_EQ(ll.tag, -1);
        EXPECT_EQ(a.auxBytes[15], 0xAF);
        EXPECT_EQ(std::string(a.trailingBytes.begin(), a.trailingBytes.end()), "TAIL");
    }
}

// The count in the file is not trusted to end the list: the block's size does. Items read before
// that point are kept.
TEST(AnnotationBlocks, FieldListCountStopsAtTheBlockEnd) {
    AnnotationCommonSpec s = common(1);
    s.webLink = "";
    s.fieldList = std::vector<AnnotationCommonSpec::ListItem>{{"pos", 6, Bytes().f64(7).f64(8).f64(9).str()}};
    // One item is written but 2,147,483,647 are announced. Reading a second one would run into the
    // reference point block that follows.
    s.fieldListCount = 0x7FFFFFFF;
    auto scene = readBlocks({{200, annotationCommonBody(s)}, {409, referencePointBody("after", {1, 2, 3})}});
    ASSERT_EQ(scene->annotations.size(), 1u);
    EXPECT_EQ(scene->annotations[0]->findLatLongField()->latitude, 7.0);
    // The next block is read in its place.
    ASSERT_EQ(scene->controlData.referencePoints.size(), 1u);
    EXPECT_EQ(scene->controlData.referencePoints[0].name, "after");
}

TEST(AnnotationBlocks, LaterGenerationCommonParts) {
    struct Case {
        const char* what;
        int generation;
        std::string typeName;
        // An absent value writes no wide name at all, while an empty string writes one of length
        // zero. Both must leave the narrow type name in force.
        std::optional<std::u16string> wide;
        bool aux;
        std::string trailing;
        // The wide name is stored as UTF-8, where U+00DF becomes the bytes C3 9F. The last row
        // splits its literal before the final e, because a hex escape would otherwise take that
        // letter as another digit.
        std::string expectedName;
    } cases[] = {
        {"310 fixed size", 3, "Plane", std::nullopt, false, "", "Plane"},
        {"310 aux only", 3, "T", std::nullopt, true, "", "T"},
        {"310 aux and 4 bytes", 3, "T", std::nullopt, true, "WXYZ", "T"},
        {"250 wide name wins", 2, "Point", u"Plane", true, "", "Plane"},
        {"250 empty wide name", 2, "Point", u"", true, "", "Point"},
        {"250 no wide name", 2, "Point", std::nullopt, true, "", "Point"},
        {"250 wide name in UTF-8", 2, "", u"Stra\u00dfe", true, "tt", "Stra\xc3\x9f" "e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AnnotationCommonSpec s = common(c.generation, "later");
        s.typeName = c.typeName;
        s.typeCode = 77;
        if (c.aux)
            s.aux = auxBytes();
        s.wideTypeName = c.wide;
        s.trailing = c.trailing;
        auto scene = readBlocks({{static_cast<std::uint32_t>(c.generation == 2 ? 250 : 310), annotationCommonBody(s)}});
        ASSERT_EQ(scene->annotations.size(), 1u);
        const SceneAnnotation& a = *scene->annotations[0];
        // Unlike the first generation, these blocks create no template fields.
        EXPECT_TRUE(a.fields.empty());
        EXPECT_EQ(a.typeName, c.expectedName);
        EXPECT_EQ(a.typeCode, 77u);
        EXPECT_EQ(a.auxBytes[0], c.aux ? 0xA0 : 0);
        // Generation 3 has no wide name, so the four bytes WXYZ after the aux bytes must stay
        // trailing bytes and not be taken for a name length.
        EXPECT_EQ(std::string(a.trailingBytes.begin(), a.trailingBytes.end()), c.trailing);
    }
}

TEST(AnnotationBlocks, CommonPartEndChecks) {
    for (int generation : {1, 2, 3}) {
        SCOPED_TRACE(generation);
        const std::string body = annotationCommonBody(common(generation));
        auto in = bodyStream(body);
        SceneAnnotation a;
        // The stream holds the complete body and only the stated size is one byte short. The
        // reader therefore gets all its data, and the exception comes from comparing its position
        // with the size, not from a short read.
        const auto size = static_cast<std::uint32_t>(body.size() - 1);
        auto read = [&] {
            if (generation == 1)
                readAnnotationCommonV1(in, a, size);
            else if (generation == 2)
                readAnnotationCommonV2(in, a, size);
            else
                readAnnotationCommonV3(in, a, size);
        };
        EXPECT_THROW(read(), HVInternalException);
    }
}

TEST(AnnotationBlocks, TypedBlocksOfEveryGeneration) {
    for (int g : {1, 2, 3}) {
        SCOPED_TRACE(g);
        // The second argument picks the block within a generation: 0 common part, 1 primitive, 2
        // photo, 3 unfinished, 4 coordinate. The first generation's numbers have a gap, since 202
        // is a measurement block: its primitive is 201, its photo 203 and its coordinate 205.
        const std::uint32_t commonType = annotationBlockType(g, 0);
        auto inner = [&](const std::string& id) { return annotationCommonBody(common(g, id)); };
        PrimitiveSpec plane;
        plane.coverage.cellSizeX = plane.coverage.cellSizeY = 0.5;
        PrimitiveSpec cyl;
        cyl.cylinder = true;
        // The radius differs from 1 so that the results show it is not a factor: the box below is
        // 2 by 3, and the expected area is 6 with a height of 3.
        cyl.radius = 2.0;
        cyl.coverage.minX = 0;
        cyl.coverage.maxX = 2;
        cyl.coverage.minY = 0;
        cyl.coverage.maxY = 3;
        PhotoTail tail{640, 480, "p.jpg", "BYTES"};
        std::vector<SceneBlock> blocks = {
            {commonType, inner("point")},
            {annotationBlockType(g, 1), typedAnnotationBody(2, commonType, inner("plane"), primitiveGeometryBytes(plane))},
            {annotationBlockType(g, 1), typedAnnotationBody(3, commonType, inner("cyl"), primitiveGeometryBytes(cyl))},
            {annotationBlockType(g, 2), typedAnnotationBody(5, commonType, inner("photo"), g == 1 ? photoBlockTail(tail) : "")},
            {annotationBlockType(g, 3),
             typedAnnotationBody(6, commonType, inner("unfinished"),
                                 unfinishedTail(3, 9, tail, g >= 2 ? std::optional<std::int32_t>(12) : std::nullopt,
                                                g == 3 ? std::optional<std::int32_t>(4) : std::nullopt))},
            {annotationBlockType(g, 4), typedAnnotationBody(7, commonType, inner("coord"), "")},
            // A coordinate block whose kind is not its own adds nothing.
            {annotationBlockType(g, 4), typedAnnotationBody(5, commonType, inner("skipped"), "")},
        };
        auto scene = readBlocks(blocks);
        const auto& list = scene->annotations;
        // Seven blocks give six annotations, because the coordinate block with kind 5 is dropped
        // without an error.
        ASSERT_EQ(list.size(), 6u);
        const char* ids[] = {"point", "plane", "cyl", "photo", "unfinished", "coord"};
        const SceneAnnotationType types[] = {SceneAnnotationType::Point,  SceneAnnotationType::Plane,
                                             SceneAnnotationType::Cylinder, SceneAnnotationType::Photo,
                                             SceneAnnotationType::Unfinished, SceneAnnotationType::CoordLatLong};
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(list[i]->id, ids[i]);
            EXPECT_EQ(list[i]->type(), types[i]);
        }
        // The cast to a reference throws bad_cast for another class, so it also checks which
        // object the kind number produced.
        const auto& pl = dynamic_cast<const ScenePrimitivePlane&>(*list[1]);
        EXPECT_EQ(pl.linkedIndex, 5);
        EXPECT_EQ(pl.geometry.normal[2], 1.0);
        EXPECT_EQ(pl.geometry.coverage.cellCount, 1u);
        // The covered area is built for the first two generations only.
        EXPECT_FLOAT_EQ(pl.coveredArea, g < 3 ? 4.0f : 0.0f);
        const auto& cy = dynamic_cast<const ScenePrimitiveCylinder&>(*list[2]);
        EXPECT_EQ(cy.geometry.radius, 2.0);
        // The height is the Y extent of the box and is set in all three generations, also in the
        // third, where the area stays 0.
        EXPECT_FLOAT_EQ(cy.coveredHeight, 3.0f);
        EXPECT_FLOAT_EQ(cy.coveredArea, g < 3 ? 6.0f : 0.0f);

        const SceneAnnotation& photo = *list[3];
        if (g == 1) {
            // The photo field is inserted at index 1, between the caption and the web link, which
            // moves the later template fields up by one. Code that finds fields by index has to
            // allow for this.
            ASSERT_EQ(photo.fields.size(), 5u);
            EXPECT_EQ(photo.fields[1]->name, "Photo");
            EXPECT_EQ(photo.fields[2]->name, "WebLink");
            const PhotoData& p = photo.photoField();
            // Comparing addresses shows that photoField returns the field's own data and not a
            // copy.
            EXPECT_EQ(&p, &fieldAt<AnnotationFieldPhoto>(photo, 1).photo);
            EXPECT_EQ(p.width, 640);
            EXPECT_EQ(p.height, 480);
            EXPECT_EQ(p.name, "p.jpg");
            EXPECT_EQ(std::string(p.imageBytes.begin(), p.imageBytes.end()), "BYTES");
            EXPECT_EQ(photo.caption(), "caption");
        } else {
            EXPECT_EQ(photo.findPhotoField(), nullptr);
        }
        const auto& un = dynamic_cast<const SceneAnnotationUnfinished&>(*list[4]);
        EXPECT_TRUE(un.statusFlag);
        EXPECT_EQ(un.statusByte, 9);
        EXPECT_EQ(un.photo.width, 640);
        // The source exists from the second generation on and the index only in the third. Where
        // they are not stored, the defaults are 0 for the source and -1 for the index.
        EXPECT_EQ(un.photo.source, g >= 2 ? 12 : 0);
        EXPECT_EQ(un.photo.index, g == 3 ? 4 : -1);
    }
}

// The inner block's type may be stored scrambled, as in a record header. The other tests write it
// plain, so the reader has to accept both forms.
TEST(AnnotationBlocks, InnerTypeInItsStoredForm) {
    for (int g : {1, 2, 3}) {
        const std::uint32_t commonType = annotationBlockType(g, 0);
        const std::string body = typedAnnotationBody(7, scrambleRecordType(commonType),
                                                     annotationCommonBody(common(g, "c")), "");
        auto scene = readBlocks({{annotationBlockType(g, 4), body}});
        ASSERT_EQ(scene->annotations.size(), 1u) << g;
        EXPECT_EQ(scene->annotations[0]->id, "c");
    }
}

TEST(AnnotationBlocks, InternalChecksOfTypedBlocks) {
    const std::string inner2 = annotationCommonBody(common(2));
    const std::string plane2 = typedAnnotationBody(2, 250, inner2, primitiveGeometryBytes({}));
    struct Case {
        const char* what;
        std::uint32_t type;
        std::string body;
        // A negative value makes the header announce less than the body holds. With -4 the reader
        // finds all its data but ends four bytes past the announced end.
        int sizeDelta; // the header's size minus the body's length
    } cases[] = {
        {"251 of kind 4", 251, typedAnnotationBody(4, 250, inner2, primitiveGeometryBytes({})), 0},
        {"251 wrapping 200", 251, typedAnnotationBody(2, 200, inner2, primitiveGeometryBytes({})), 0},
        {"254 wrapping 310", 254, typedAnnotationBody(7, 310, inner2, ""), 0},
        {"251 read past its size", 251, plane2, -4},
        {"311 read past its size", 311, typedAnnotationBody(2, 310, annotationCommonBody(common(3)), primitiveGeometryBytes({})), -1},
    };
    // Kind 4 is neither the plane's 2 nor the cylinder's 3, and a wrapped common part must belong
    // to the generation of its outer block. These rows fail on content with a correct size, the
    // last two on the size alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SceneSpec spec;
        spec.frameCount = 0;
        const std::string bytes =
            writeScene(spec, SceneForm::BinaryData) +
            blockWithSize(c.type, static_cast<std::int32_t>(c.body.size()) + c.sizeDelta, c.body);
        VelmQlFileInterface s;
        EXPECT_THROW(readInto(s, bytes), HVInternalException);
    }
    // A first-generation primitive block makes no end check of its own.
    const std::string plane1 = typedAnnotationBody(2, 200, annotationCommonBody(common(1)), primitiveGeometryBytes({}));
    SceneSpec spec;
    spec.frameCount = 0;
    VelmQlFileInterface s;
    // The size is four bytes short, as in the 251 row above, yet here the read succeeds and the
    // annotation is kept.
    EXPECT_NO_THROW(readInto(s, writeScene(spec, SceneForm::BinaryData) +
                                    blockWithSize(201, static_cast<std::int32_t>(plane1.size()) - 4, plane1)));
    EXPECT_EQ(s.annotations.size(), 1u);
}

TEST(AnnotationBlocks, OrderAcrossGenerationsAndSkipping) {
    std::vector<SceneBlock> blocks;
    // The first three are the common blocks of the generations 3, 1 and 2, the last three their
    // coordinate blocks. Mixing them shows that the list follows the file's order and is not
    // grouped by generation or kind.
    const std::uint32_t types[] = {310, 200, 250, 314, 205, 254};
    for (std::size_t i = 0; i < std::size(types); ++i) {
        const std::uint32_t t = types[i];
        const int g = annotationGeneration(t);
        const std::string inner = annotationCommonBody(common(g, "n" + std::to_string(i)));
        blocks.push_back({t, t == annotationBlockType(g, 0) ? inner
                                                              : typedAnnotationBody(7, annotationBlockType(g, 0), inner, "")});
    }
    blocks.push_back({409, referencePointBody("kept", {1, 1, 1})});
    auto scene = readBlocks(blocks);
    ASSERT_EQ(scene->annotations.size(), std::size(types));
    for (std::size_t i = 0; i < std::size(types); ++i)
        EXPECT_EQ(scene->annotations[i]->id, "n" + std::to_string(i));

    // Skipping annotations steps over every one of them; control blocks are still read.
    auto skipped = readBlocks(blocks, ReadFlags{false, true, false});
    EXPECT_TRUE(skipped->annotations.empty());
    // The reference point is the last block, so it is found only if the six annotation blocks
    // before it were stepped over by their exact sizes.
    EXPECT_EQ(skipped->controlData.referencePoints.size(), 1u);
}

TEST(AnnotationBlocks, CoverageTreeReadingAndBadTrees) {
    // midX of a root box from -3 to 4 is 0.
    {
        CoverageTreeSpec t;
        t.minX = -3;
        t.maxX = 4;
        auto in = bodyStream(coverageTreeBytes(t));
        CoverageTree tree;
        readCoverageTree(tree, in);
        // The sum of -3 and 4 is 1, and its half is cut to the whole number 0.
        EXPECT_EQ(tree.rootBox.midX, 0);
        EXPECT_EQ(tree.rootBox.maxX, 4);
        EXPECT_EQ(tree.cellCount, 1u);
    }
    // A tree that cannot be walked leaves the primitive without coverage; reading goes on.
    {
        PrimitiveSpec bad;
        bad.cylinder = true;
        // Cell 0 names itself as its own child, so following the children would never end.
        bad.coverage.children = {{0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}};
        const std::string inner = annotationCommonBody(common(2, "bad"));
        auto scene = readBlocks({{251, typedAnnotationBody(3, 250, inner, primitiveGeometryBytes(bad))},
                                 {250, annotationCommonBody(common(2, "next"))}});
        ASSERT_EQ(scene->annotations.size(), 2u);
        const auto& cy = dynamic_cast<const ScenePrimitiveCylinder&>(*scene->annotations[0]);
        // The cylinder itself stays in the list with zero area and height, so a bad tree costs the
        // coverage but not the annotation.
        EXPECT_EQ(cy.coveredArea, 0.0f);
        EXPECT_EQ(cy.coveredHeight, 0.0f);
        EXPECT_EQ(scene->annotations[1]->id, "next");
    }
}

// The two optional numbers stand at the end of the tail, the source before the index. An index can
// thus be present only behind a source, and what the block's size leaves out keeps its default.
TEST(AnnotationBlocks, UnfinishedTailOptionalParts) {
    struct Case {
        std::uint32_t type;
        std::optional<std::int32_t> source, index;
        std::int32_t expectedSource, expectedIndex;
    } cases[] = {
        {253, std::nullopt, std::nullopt, 0, -1},
        {253, 8, std::nullopt, 8, -1},
        {313, 8, std::nullopt, 8, -1},
        {313, std::nullopt, std::nullopt, 0, -1},
        {313, 8, 2, 8, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const int g = annotationGeneration(c.type);
        const std::uint32_t commonType = annotationBlockType(g, 0);
        auto scene = readBlocks({{c.type, typedAnnotationBody(6, commonType, annotationCommonBody(common(g, "u")),
                                                              unfinishedTail(0, 5, {}, c.source, c.index))}});
        ASSERT_EQ(scene->annotations.size(), 1u);
        const auto& u = dynamic_cast<const SceneAnnotationUnfinished&>(*scene->annotations[0]);
        EXPECT_FALSE(u.statusFlag);
        EXPECT_EQ(u.statusByte, 5);
        EXPECT_EQ(u.photo.source, c.expectedSource);
        EXPECT_EQ(u.photo.index, c.expectedIndex);
    }
}
