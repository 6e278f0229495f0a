/*
 * Checks the typed annotation fields: their defaults, when they count as filled, how values pass
 * in and out through boost::any, and how they are cloned through the base class. A value must have
 * exactly the type its field expects, otherwise setValue throws before changing anything. Cloning
 * picks the concrete type from type() and hands back an owning pointer, or null if no matching
 * copy can be made.
 */
#include "qgeom/AnnotationFields.h"

#include <gtest/gtest.h>

#include <TooN/TooN.h>

#include <cmath>
#include <limits>

TEST(AnnotationFields, DefaultsAndHasValue) {
    AnnotationFieldText text;
    EXPECT_EQ(text.secondaryFlag, 1u);
    EXPECT_EQ(text.enabledFlag, 0u);
    EXPECT_FALSE(text.hasValue());
    text.text = "x";
    EXPECT_TRUE(text.hasValue());

    AnnotationFieldNumber number;
    EXPECT_TRUE(number.hasValue()); // even at 0.0

    AnnotationFieldLatLong ll;
    EXPECT_EQ(ll.tag, -1);
    EXPECT_FALSE(ll.hasValue());
    ll.altitude = 0.5;
    // Latitude and longitude are still at their defaults; a nonzero altitude alone is enough.
    EXPECT_TRUE(ll.hasValue());

    AnnotationFieldPhoto photo;
    EXPECT_EQ(photo.photo.index, -1);
    photo.photo.height = 4;
    photo.photo.imageBytes = {1, 2};
    EXPECT_FALSE(photo.hasValue()); // width 0
    photo.photo.name = "a.jpg";
    photo.photo.filePath = "/p/a.jpg";
    photo.photo.source = -2;
    // For a photo, value() returns a description and not the image, and it does so even while
    // hasValue() is false.
    EXPECT_EQ(boost::any_cast<std::string>(photo.value()), "Photo a.jpg, file: /p/a.jpg, size: 0 x 4, source: -2");
    photo.photo.width = 3;
    EXPECT_TRUE(photo.hasValue());

    AnnotationFieldFile file;
    file.fileName = "n.txt";
    file.filePath = "/dir/n.txt";
    EXPECT_FALSE(file.hasValue());
    file.bytes = {0};
    EXPECT_TRUE(file.hasValue());
    EXPECT_EQ(boost::any_cast<std::string>(file.value()), "n.txt");

    EXPECT_EQ(annotationFieldTypeNames[4], "Photo");
    EXPECT_EQ(annotationFieldTypeNames[9], "");
}

TEST(AnnotationFields, SetValueTakesItsOwnTypeOnly) {
    AnnotationFieldText text;
    text.setValue(boost::any(std::string("hello")));
    EXPECT_EQ(boost::any_cast<std::string>(text.value()), "hello");
    AnnotationFieldNumber number;
    number.setValue(boost::any(2.5));
    EXPECT_EQ(boost::any_cast<double>(number.value()), 2.5);

    // A foreign or empty value throws and leaves the field as it was.
    try {
        text.setValue(boost::any(1.0));
        FAIL();
    } catch (const boost::bad_any_cast& e) {
        EXPECT_STREQ(e.what(), "boost::bad_any_cast: failed conversion using boost::any_cast");
    }
    EXPECT_EQ(text.text, "hello");
    EXPECT_THROW(number.setValue(boost::any()), boost::bad_any_cast);
    // boost::any_cast does not convert between arithmetic types, so a float is refused by a field
    // that holds a double. The empty any above matches no value type either.
    EXPECT_THROW(number.setValue(boost::any(2.5f)), boost::bad_any_cast);
    EXPECT_EQ(number.number, 2.5);

    // Photo and File fields ignore values; the base form reports the type.
    AnnotationFieldFile file;
    file.setValue(boost::any(std::string("z")));
    EXPECT_TRUE(file.fileName.empty());
}

TEST(AnnotationFields, LatLongTagRounding) {
    struct Case {
        double tag;
        // Halves round away from zero, so -2.5 becomes -3. Non-finite input gives -1, the same as
        // an unset tag, and values beyond the 32-bit range are clamped, because converting them
        // directly would be undefined behaviour.
        std::int32_t expected;
    } cases[] = {
        {2.5, 3},
        {-2.5, -3},
        {2.49, 2},
        {0.0, 0},
        {std::numeric_limits<double>::quiet_NaN(), -1},
        {std::numeric_limits<double>::infinity(), -1},
        {-std::numeric_limits<double>::infinity(), -1},
        {1e12, std::numeric_limits<std::int32_t>::max()},
        {-1e12, std::numeric_limits<std::int32_t>::min()},
    };
    for (const Case& c : cases) {
        AnnotationFieldLatLong ll;
        // The order is latitude, longitude, altitude, tag; the tag travels as a double and is
        // rounded on the way in.
        ll.setValue(boost::any(TooN::makeVector(1.0, 2.0, 3.0, c.tag)));
        EXPECT_EQ(ll.tag, c.expected) << c.tag;
        EXPECT_EQ(ll.latitude, 1.0);
        EXPECT_EQ(ll.altitude, 3.0);
    }
    AnnotationFieldLatLong ll;
    ll.tag = 7;
    const auto v = boost::any_cast<TooN::Vector<4, double>>(ll.value());
    EXPECT_EQ(v[3], 7.0);
    // A vector of three is a different type from a vector of four, so it is refused instead of
    // being read without a tag.
    EXPECT_THROW(ll.setValue(boost::any(TooN::makeVector(1.0, 2.0, 3.0))), boost::bad_any_cast);
}

TEST(AnnotationFields, CloneCopiesBaseAndOwnMembers) {
    AnnotationFieldPhoto photo;
    photo.name = "Photo";
    photo.secondaryFlag = 0;
    photo.enabledFlag = 1;
    photo.trailingBytes = {9};
    photo.photo.width = 2;
    photo.photo.imageBytes = {1, 2, 3};
    photo.photo.extraBytes = {4};
    auto copy = cloneAnnotationField(photo);
    ASSERT_TRUE(copy);
    auto* p = dynamic_cast<AnnotationFieldPhoto*>(copy.get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name, "Photo");
    EXPECT_EQ(p->secondaryFlag, 0u);
    EXPECT_EQ(p->enabledFlag, 1u);
    EXPECT_EQ(p->trailingBytes, photo.trailingBytes);
    EXPECT_EQ(p->photo.width, 2);
    // Independent byte vectors.
    photo.photo.imageBytes[0] = 42;
    // Changing the source after cloning would show through in the copy if the two shared storage.
    photo.photo.extraBytes.clear();
    EXPECT_EQ(p->photo.imageBytes[0], 1);
    EXPECT_EQ(p->photo.extraBytes.size(), 1u);

    AnnotationFieldLatLong ll;
    ll.latitude = 5;
    ll.tag = 3;
    auto llc = cloneAnnotationField(ll);
    ASSERT_EQ(llc->type(), AnnotationFieldBase::LatLong);
    // The cast relies on the type check just before it, which is an ASSERT so that a mismatch ends
    // the test first.
    EXPECT_EQ(static_cast<AnnotationFieldLatLong&>(*llc).tag, 3);

    struct Odd : AnnotationFieldBase {
        // Plane is a valid type value for which cloning yields null, so callers have to check the
        // result.
        Type type() const override { return Plane; }
    } odd;
    EXPECT_EQ(cloneAnnotationField(odd), nullptr);
    struct Liar : AnnotationFieldBase { // claims Text without being one
        Type type() const override { return Text; }
    } liar;
    // The reported type alone is not enough: copying this object as a text field would read
    // members it does not have.
    EXPECT_EQ(cloneAnnotationField(liar), nullptr);
    // Only type() is overridden here, so this reaches the base value(), which wraps the type
    // itself.
    EXPECT_EQ(boost::any_cast<AnnotationFieldBase::Type>(odd.value()), AnnotationFieldBase::Plane);
}
