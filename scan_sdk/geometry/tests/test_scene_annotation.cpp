/*
 * Exercises scene annotations from construction through field access and assignment to queries
 * over a list. Captions, details, links and photos live in a list of shared field objects, and the
 * accessors look them up there, so a test must fill that list, by template or by hand, before a
 * setter has any effect. Because the fields are shared pointers, assigning one annotation to
 * another leaves both editing the same field objects.
 */
#include "qgeom/SceneAnnotation.h"

#include <qbase/Assert.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

TEST(SceneAnnotation, RandomIdsAreVersion4Text) {
    // The fixed 4 is the UUID version and [89ab] holds the variant bits. The groups 8-4-4-4-12 and
    // four hyphens make 36 characters, which puts the version at index 14.
    const auto form = ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        SceneAnnotation a;
        ASSERT_EQ(a.id.size(), 36u);
        EXPECT_EQ(a.id[14], '4');
        EXPECT_THAT(a.id, form);
        seen.insert(a.id);
    }
    // The set drops duplicates, so 50 entries mean that no id was repeated.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(SceneAnnotation, ConstructionValues) {
    SceneAnnotation a("abc", TooN::makeVector(1.0f, 2.0f, 3.0f));
    EXPECT_TRUE(a.blockFlag);
    EXPECT_EQ(a.id, "abc");
    EXPECT_EQ(a.position[2], 3.0f);
    EXPECT_EQ(a.rotation(1, 1), 1.0);
    EXPECT_EQ(a.rotation(0, 1), 0.0);
    EXPECT_EQ(a.typeCode, 0u);
    EXPECT_TRUE(a.fields.empty());
    EXPECT_EQ(a.type(), SceneAnnotationType::Point);
    SceneAnnotationUnfinished u;
    EXPECT_EQ(u.statusByte, 1);
    EXPECT_EQ(u.photo.index, -1);
    ScenePrimitiveCylinder c;
    EXPECT_EQ(c.linkedIndex, -1);
    EXPECT_EQ(c.type(), SceneAnnotationType::Cylinder);
    EXPECT_EQ(sceneAnnotationTypeNames[7], "CoordLatLong");
}

TEST(SceneAnnotation, NoFieldsMeansNoCaption) {
    SceneAnnotation a;
    EXPECT_EQ(a.caption(), "");
    EXPECT_EQ(a.details(), "");
    a.setCaption("c");
    a.setDetails("d");
    a.setWebLink("w");
    a.setLatLong(1, 2, 3, 4);
    // Setters write into existing fields and never create one.
    EXPECT_TRUE(a.fields.empty());
    EXPECT_EQ(a.findPhotoField(), nullptr);
    // findPhotoField reports a missing photo with null, while the accessors that must return a
    // value throw.
    EXPECT_THROW(a.photoField(), HVInternalException);
    EXPECT_THROW(a.photoSize(), HVInternalException);
}

TEST(SceneAnnotation, DefaultTemplateAndAccessors) {
    SceneAnnotation a;
    a.fields.push_back(std::make_shared<AnnotationFieldNumber>());
    a.initDefaultFields();
    a.initDefaultFields();
    // The field pushed beforehand and the second call leave no trace: the template replaces the
    // list instead of adding to it.
    ASSERT_EQ(a.fields.size(), 4u);
    EXPECT_EQ(a.typeName, "Point");
    EXPECT_EQ(a.typeCode, 1u);
    const char* names[] = {"Caption", "WebLink", "Details", "Lat/Long"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(a.fields[i]->name, names[i]);
    EXPECT_EQ(a.fields[0]->secondaryFlag, 0u);

    a.setCaption("cap");
    a.setDetails("det");
    a.setWebLink("http://x");
    a.setLatLong(1.5, 2.5, 3.5, -1);
    EXPECT_EQ(a.caption(), "cap");
    EXPECT_EQ(a.details(), "det");
    // The casts rely on the template order, with text fields at indices 0 and 2.
    EXPECT_EQ(static_cast<AnnotationFieldText&>(*a.fields[0]).text, "cap");
    EXPECT_EQ(static_cast<AnnotationFieldText&>(*a.fields[2]).text, "det");
    EXPECT_EQ(a.findWebLinkField()->text, "http://x");
    EXPECT_EQ(a.findLatLongField()->longitude, 2.5);

    // setTemplate with the annotation's own name keeps it; unknown template types are skipped.
    struct Odd : AnnotationFieldBase {
        Type type() const override { return Cylinder; }
    };
    a.setTemplate(a.typeName, 9, {std::make_shared<Odd>(), std::make_shared<AnnotationFieldNumber>()});
    EXPECT_EQ(a.typeName, "Point");
    EXPECT_EQ(a.typeCode, 9u);
    // Unlike initDefaultFields, setTemplate keeps what is there: four default fields plus the
    // number field, with Odd left out.
    EXPECT_EQ(a.fields.size(), 5u);
}

TEST(SceneAnnotation, CaptionNeverReadsNonTextFirstField) {
    SceneAnnotation a;
    a.fields.push_back(std::make_shared<AnnotationFieldNumber>());
    auto details = std::make_shared<AnnotationFieldText>();
    details->text = "d";
    a.fields.push_back(details);
    a.setCaption("x");
    // With a number in first place the caption has nowhere to go, so setCaption is dropped.
    // Details are still found at index 1, so their lookup isn't tied to the template's index 2.
    EXPECT_EQ(a.caption(), "");
    EXPECT_EQ(a.details(), "d");

    SceneAnnotation f;
    auto file = std::make_shared<AnnotationFieldFile>();
    file->fileName = "name.bin";
    f.fields.push_back(file);
    // A file field in first place lends its name as the caption, and setCaption writes back to
    // that name.
    EXPECT_EQ(f.caption(), "name.bin");
    f.setCaption("other");
    EXPECT_EQ(file->fileName, "other");
}

TEST(SceneAnnotation, PhotoFieldIsFirstEnabledPhoto) {
    SceneAnnotationPhoto a;
    auto off = std::make_shared<AnnotationFieldPhoto>();
    // Gives the disabled photo a size of its own, so picking it by mistake would show in
    // photoSize.
    off->photo.width = 1;
    auto on = std::make_shared<AnnotationFieldPhoto>();
    on->enabledFlag = 1;
    on->photo.width = 640;
    on->photo.height = 480;
    a.fields = {off, on};
    EXPECT_EQ(a.findPhotoField(), on.get());
    // Comparing addresses proves that the accessor refers to the field's own photo, not to a copy.
    EXPECT_EQ(&a.photoField(), &on->photo);
    EXPECT_EQ(a.photoSize()[0], 640);
    EXPECT_EQ(a.photoSize()[1], 480);
}

TEST(SceneAnnotation, AssignmentSharesFieldsAndKeepsClass) {
    SceneAnnotation a;
    a.initDefaultFields();
    a.blockWord = 7;
    ScenePrimitivePlane p;
    p.coveredArea = 2.0f;
    // The cast selects the base class assignment: id, block word and fields are copied, while the
    // dynamic type and coveredArea stay those of the plane.
    static_cast<SceneAnnotation&>(p) = a;
    EXPECT_EQ(p.type(), SceneAnnotationType::Plane);
    EXPECT_EQ(p.id, a.id);
    EXPECT_EQ(p.blockWord, 7u);
    EXPECT_EQ(p.coveredArea, 2.0f);
    ASSERT_EQ(p.fields.size(), 4u);
    EXPECT_EQ(p.fields[0].get(), a.fields[0].get());
    p.setCaption("shared");
    EXPECT_EQ(a.caption(), "shared");
}

TEST(SceneAnnotation, ListHelpers) {
    SceneAnnotationList list;
    list.push_back(std::make_shared<SceneAnnotation>());
    list.push_back(std::make_shared<SceneAnnotationPhoto>());
    list.push_back(std::make_shared<ScenePrimitivePlane>());
    list.push_back(std::make_shared<ScenePrimitiveCylinder>());
    list.push_back(std::make_shared<SceneAnnotationCoord>());
    list.push_back(std::make_shared<SceneAnnotationUnfinished>());
    list.push_back(std::make_shared<SceneAnnotationPhoto>());
    list.push_back(std::make_shared<SceneAnnotation>());
    EXPECT_EQ(countAnnotationsOfType(list, SceneAnnotationType::Point), 2u);
    EXPECT_EQ(countAnnotationsOfType(list, SceneAnnotationType::Photo), 2u);
    EXPECT_EQ(countAnnotationsOfType(list, SceneAnnotationType::Line), 0u);
    const auto photos = collectPhotoAnnotations(list);
    ASSERT_EQ(photos.size(), 2u);
    // The result keeps list order: the photos at indices 1 and 6 come out as 0 and 1.
    EXPECT_EQ(photos[0].get(), list[1].get());
    EXPECT_EQ(photos[1].get(), list[6].get());
    // One owner is the list and the other the result, so the annotation itself isn't cloned.
    EXPECT_EQ(photos[0].use_count(), 2);
}
