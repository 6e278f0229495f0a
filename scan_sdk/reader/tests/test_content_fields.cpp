// Annotation field blocks of both generations and the point-to-point measurement block.
#include "ContentTestUtil.h"

#include "velm/FieldBlocks.h"

using namespace ct;

namespace {

// A block of annotation class 0 in the given generation. Field blocks refer to annotations by
// their position in the scene, so these have to come before the fields that name them.
SceneBlock point(int generation, const std::string& id) {
    AnnotationCommonSpec s;
    s.generation = generation;
    s.id = id;
    return {annotationBlockType(generation, 0), annotationCommonBody(s)};
}

// Wraps the class-specific bytes in the part that the field blocks share. The secondary flag is
// fixed at 7, a value that would not appear by default, so a test can see that it was read.
SceneBlock field(std::uint32_t type, std::int32_t index, const std::string& name, const std::string& classPart,
                 const std::string& trailing = "", std::uint32_t enabled = 0) {
    FieldBlockSpec f;
    f.annotationIndex = index;
    f.name = name;
    f.classPart = classPart;
    f.trailing = trailing;
    f.enabledFlag = enabled;
    f.secondaryFlag = 7;
    return {type, fieldBlockBody(f)};
}

} // namespace

TEST(FieldBlocks, SecondGenerationClasses) {
    // The types 350 to 355 stand for text, link, number, photo, file and coordinates. Annotation 0
    // receives one of each, and annotation 1 gets a single extra text.
    auto scene = readBlocks({
        point(3, "a"),
        point(1, "b"),
        field(350, 0, "Title", text("hello")),
        field(351, 0, "Link", text("http://x")),
        field(352, 0, "N", Bytes().f64(2.5).str(), "FOUR"),
        field(353, 0, "Pic", Bytes().i32(4).i32(3).raw(text("/p/x.jpg")).raw(text("x.jpg")).raw(sizedBytes("IMG")).i32(7).str(),
              "", 1),
        field(354, 0, "F", text("name.bin") + text("/dir/name.bin") + sizedBytes("DATA")),
        field(355, 0, "LL", Bytes().f64(1).f64(2).f64(3).i32(9).str()),
        // Appended after the four default fields of a first-generation annotation.
        field(350, 1, "Extra", text("more")),
    });
    ASSERT_EQ(scene->annotations.size(), 2u);
    const SceneAnnotation& a = *scene->annotations[0];
    // A third-generation annotation starts without fields, so the six blocks are all it has and
    // their order in the file gives their index.
    ASSERT_EQ(a.fields.size(), 6u);
    // The caption is the text of the first field here, not its name "Title".
    EXPECT_EQ(a.caption(), "hello");
    EXPECT_EQ(a.fields[0]->name, "Title");
    EXPECT_EQ(a.fields[0]->secondaryFlag, 7u);
    EXPECT_EQ(fieldAt<AnnotationFieldUrl>(a, 1).text, "http://x");
    const auto& n = fieldAt<AnnotationFieldNumber>(a, 2);
    EXPECT_EQ(n.number, 2.5);
    // Bytes left in the block after the class part are kept, not dropped, so "FOUR" must come back
    // unchanged.
    EXPECT_EQ(std::string(n.trailingBytes.begin(), n.trailingBytes.end()), "FOUR");
    const PhotoData& p = a.photoField();
    EXPECT_EQ(p.width, 4);
    EXPECT_EQ(p.filePath, "/p/x.jpg");
    EXPECT_EQ(p.name, "x.jpg");
    EXPECT_EQ(p.index, 7);
    EXPECT_EQ(p.source, 0);
    const auto& f = fieldAt<AnnotationFieldFile>(a, 4);
    EXPECT_EQ(f.fileName, "name.bin");
    EXPECT_EQ(f.filePath, "/dir/name.bin");
    EXPECT_EQ(f.bytes.size(), 4u);
    EXPECT_EQ(fieldAt<AnnotationFieldLatLong>(a, 5).tag, 9);

    const SceneAnnotation& b = *scene->annotations[1];
    // Four default fields plus the appended one. The new field takes index 4 and does not replace
    // a default.
    ASSERT_EQ(b.fields.size(), 5u);
    EXPECT_EQ(b.fields[4]->name, "Extra");
    // The added text field leaves the caption as it was, because the default field comes first.
    EXPECT_EQ(b.caption(), "caption");
}

// First-generation fields store narrow texts, optionally followed by wide ones. A wide text that
// is present and not empty replaces its narrow counterpart; an empty or absent one leaves the
// narrow text in place.
TEST(FieldBlocks, FirstGenerationWideTexts) {
    struct Case {
        const char* what;
        std::uint32_t type;
        std::string classPart;
        // Wide texts are expected in UTF-8: u-umlaut becomes c3 bc and sharp s becomes c3 9f. The
        // literal in the first case is split before its last letter because a hex escape would
        // otherwise take the "e" as another digit.
        std::string expectedName;
        std::string expectedText; // text, file path or file name by class
    } cases[] = {
        {"300 both wide texts", 300, text("narrow") + wideText(u"Gr\u00fc\u00dfe") + wideText(u"Wide text"),
         "Gr\xc3\xbc\xc3\x9f" "e", "Wide text"},
        {"300 empty wide texts", 300, text("narrow") + wideText(u"") + wideText(u""), "name8", "narrow"},
        {"300 no wide texts", 300, text("narrow"), "name8", "narrow"},
        {"301 wide name", 301, text("url") + wideText(u"W"), "W", "url"},
        {"302 wide name", 302, Bytes().f64(1).str() + wideText(u"N"), "N", ""},
        {"303 wide path", 303,
         Bytes().i32(2).i32(2).raw(text("path8")).raw(text("n.jpg")).raw(sizedBytes("I")).str() + wideText(u"") +
             wideText(u"/wide/path"),
         "name8", "/wide/path"},
        {"304 wide file name", 304, text("f8") + text("/p") + sizedBytes("B") + wideText(u"WN") + wideText(u"wide.bin"),
         "WN", "wide.bin"},
        {"305 ends after altitude", 305, Bytes().f64(1).f64(2).f64(3).str(), "name8", ""},
        {"305 wide name and tag", 305, Bytes().f64(1).f64(2).f64(3).str() + wideText(u"L") + Bytes().i32(4).str(), "L",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A second-generation annotation brings no default fields, so the field under test is the
        // only one and sits at index 0.
        auto scene = readBlocks({point(2, "p"), field(c.type, 0, "name8", c.classPart)});
        const SceneAnnotation& a = *scene->annotations.at(0);
        ASSERT_EQ(a.fields.size(), 1u);
        const AnnotationFieldBase& f = *a.fields[0];
        EXPECT_EQ(f.name, c.expectedName);
        // The optional wide texts and the tag must be consumed as such. If the reader failed to
        // recognise them, they would turn up here.
        EXPECT_TRUE(f.trailingBytes.empty());
        // The casts are to references, so a field whose type() disagrees with its real class
        // throws std::bad_cast instead of passing unnoticed.
        switch (f.type()) {
        case AnnotationFieldBase::Text: EXPECT_EQ(dynamic_cast<const AnnotationFieldText&>(f).text, c.expectedText); break;
        case AnnotationFieldBase::Url: EXPECT_EQ(dynamic_cast<const AnnotationFieldUrl&>(f).text, c.expectedText); break;
        case AnnotationFieldBase::Photo: {
            const PhotoData& p = dynamic_cast<const AnnotationFieldPhoto&>(f).photo;
            EXPECT_EQ(p.filePath, c.expectedText);
            // Type 303 carries no photo index, so it stays at -1, whereas type 353 in the test
            // above reads 7.
            EXPECT_EQ(p.index, -1);
            EXPECT_EQ(p.source, 0);
            break;
        }
        case AnnotationFieldBase::File:
            EXPECT_EQ(dynamic_cast<const AnnotationFieldFile&>(f).fileName, c.expectedText);
            break;
        case AnnotationFieldBase::LatLong:
            // The tag is optional at the end of a 305 block. The case that goes on after the
            // altitude gives 4, and the one that stops there keeps -1.
            EXPECT_EQ(dynamic_cast<const AnnotationFieldLatLong&>(f).tag, c.type == 305 && c.expectedName == "L" ? 4 : -1);
            break;
        // Type 302 is a number and has no text to compare, so its name check above is what counts.
        default: break;
        }
    }
}

TEST(FieldBlocks, IndexThatNamesNoAnnotationIsSkipped) {
    // With one annotation in the list, 0 is the only valid index. The values cover both
    // neighbours, one far outside, and the lowest 32-bit number.
    for (std::int32_t index : {-1, 1, 1000, std::numeric_limits<std::int32_t>::min()}) {
        SCOPED_TRACE(index);
        auto scene = readBlocks({point(3, "only"), field(350, index, "lost", text("t")),
                                 {409, referencePointBody("after", {0, 0, 0})}});
        EXPECT_TRUE(scene->annotations[0]->fields.empty());
        // The reference point shows that the rejected field block was still passed over in full,
        // so that reading went on at the next block.
        ASSERT_EQ(scene->controlData.referencePoints.size(), 1u);
        EXPECT_EQ(scene->controlData.referencePoints[0].name, "after");
    }
    // Before any annotation the list is empty.
    auto none = readBlocks({field(355, 0, "x", Bytes().f64(1).f64(2).f64(3).i32(1).str())});
    // Index 0 is out of range too while no annotation has been read.
    EXPECT_TRUE(none->annotations.empty());
}

TEST(MeasurementBlock, LayoutOptionalPartsAndEndCheck) {
    MeasurementSpec m;
    m.id = "m1";
    m.start = {1, 2, 3};
    m.end = {4, 5, 6};
    m.refA = {7, 8, 9};
    m.refB = {10, 11, 12};
    m.flag = 0;
    // The first reference word is zero and the second is not, which shows that the second alone is
    // enough for hasRef. With both at zero, as in the fixture test, hasRef is false.
    m.refWordA = 0;
    m.refIndexA = 3;
    m.refWordB = 5;
    m.refIndexB = 4;
    m.label = "len";
    m.trailing = "TT";
    auto scene = readBlocks({{202, measurementBody(m)}});
    ASSERT_EQ(scene->measurements.size(), 1u);
    const SceneMeasurementPointToPoint& r = *scene->measurements[0];
    EXPECT_EQ(r.id, "m1");
    EXPECT_EQ(r.points[0][2], 3.0f);
    EXPECT_EQ(r.points[1][0], 4.0f);
    // Both points come from the block, so the count is 2 and the last index is 1, as if they had
    // been added one by one.
    EXPECT_EQ(r.pointCount, 2);
    EXPECT_EQ(r.lastPointIndex, 1);
    EXPECT_EQ(r.refPointB[2], 12.0f);
    EXPECT_FALSE(r.blockFlag);
    EXPECT_TRUE(r.hasRef);
    EXPECT_EQ(r.refIndexA, 3);
    EXPECT_EQ(r.refIndexB, 4);
    EXPECT_EQ(r.label, "len");
    EXPECT_EQ(std::string(r.trailingBytes.begin(), r.trailingBytes.end()), "TT");

    // Ends right after the second reference pair: no label, no trailing bytes.
    m.label.reset();
    auto plain = readBlocks({{202, measurementBody(m)}});
    ASSERT_EQ(plain->measurements.size(), 1u);
    EXPECT_TRUE(plain->measurements[0]->label.empty());
    EXPECT_TRUE(plain->measurements[0]->trailingBytes.empty());

    // Four bytes short of the fixed fields.
    const std::string body = measurementBody(m);
    auto in = bodyStream(body);
    SceneMeasurementPointToPoint x;
    // The stream holds the complete body; just the size passed in is 4 less. The exception
    // therefore comes from the check against the block size, not from running out of data.
    EXPECT_THROW(readMeasurementBlock(in, x, static_cast<std::uint32_t>(body.size() - 4)), HVInternalException);

    // A new measurement has a random identifier; a third point is ignored.
    SceneMeasurementPointToPoint fresh;
    // 36 characters is the length of a UUID in its usual text form with hyphens.
    EXPECT_EQ(fresh.id.size(), 36u);
    fresh.addPoint(TooN::makeVector(1.0f, 0.0f, 0.0f));
    fresh.addPoint(TooN::makeVector(2.0f, 0.0f, 0.0f));
    fresh.addPoint(TooN::makeVector(3.0f, 0.0f, 0.0f));
    // The third point must not overwrite the second, which still has x = 2.
    EXPECT_EQ(fresh.points[1][0], 2.0f);
    EXPECT_EQ(fresh.pointCount, 2);
}

// A measurement is kept or silently dropped depending on one pair of points: start and end
// normally, the two reference points once the second reference word is not zero. The pair must be
// finite, within 10,000,000 of the origin and no further apart than that.
TEST(MeasurementBlock, AcceptanceRule) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Both limit values can be stored exactly, because a float holds whole numbers up to
    // 16,777,216. In the fourth case each point is in range, but the distance of 12,000,000 is
    // not. The first case has a NaN reference point that must not matter, as its word is zero.
    struct Case {
        const char* what;
        std::array<float, 3> start, end, refA, refB;
        std::uint32_t refWordB;
        bool kept;
    } cases[] = {
        {"both at the origin", {0, 0, 0}, {0, 0, 0}, {nan, 0, 0}, {0, 0, 0}, 0, true},
        {"end at 10,000,000", {0, 0, 0}, {0, 0, 1e7f}, {}, {}, 0, true},
        {"end at 10,000,001", {0, 0, 0}, {0, 0, 10000001.0f}, {}, {}, 0, false},
        {"apart by more than 1e7", {-6e6f, 0, 0}, {6e6f, 0, 0}, {}, {}, 0, false},
        {"infinite end", {0, 0, 0}, {inf, 0, 0}, {}, {}, 0, false},
        {"NaN start", {nan, 0, 0}, {0, 0, 0}, {}, {}, 0, false},
        {"reference pair in effect and bad", {0, 0, 0}, {1, 0, 0}, {nan, 0, 0}, {0, 0, 0}, 1, false},
        {"reference pair in effect and good", {nan, 0, 0}, {2e7f, 0, 0}, {1, 1, 1}, {2, 2, 2}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MeasurementSpec m;
        m.start = c.start;
        m.end = c.end;
        m.refA = c.refA;
        m.refB = c.refB;
        m.refWordB = c.refWordB;
        auto scene = readBlocks({{202, measurementBody(m)}});
        // A rejected measurement raises no exception; it is simply missing from the list.
        EXPECT_EQ(scene->measurements.size(), c.kept ? 1u : 0u);
        if (c.kept && c.refWordB) {
            EXPECT_TRUE(std::isnan(scene->measurements[0]->points[0][0])); // the points stay as read
        }
    }
}
