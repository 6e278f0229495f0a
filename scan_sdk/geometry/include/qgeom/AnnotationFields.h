// Typed fields of a scene annotation: texts, web links, numbers, photos, attached files and a
// latitude/longitude position, with a value interface through boost::any.
#pragma once

#include <boost/any.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// An encoded photo as photo fields and unfinished annotations hold it.
struct PhotoData {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::string filePath;
    // Its extension ("jpg", "jpeg" or "tiff") tells how imageBytes is encoded.
    std::string name;
    std::uint32_t infoWords[3] = {0, 0, 0};
    std::vector<std::uint8_t> imageBytes;
    std::int32_t source = 0;
    std::int32_t index = -1;
    std::vector<std::uint8_t> extraBytes;
};

class AnnotationFieldBase {
public:
    enum Type : std::uint32_t {
        None = 0,
        Text = 1,
        Url = 2,
        Number = 3,
        Photo = 4,
        File = 5,
        LatLong = 6,
        Plane = 7,
        Cylinder = 8,
        TypeCount = 9,
    };

    AnnotationFieldBase() = default;
    AnnotationFieldBase(const AnnotationFieldBase&) = default;
    AnnotationFieldBase& operator=(const AnnotationFieldBase&) = default;
    virtual ~AnnotationFieldBase();

    virtual Type type() const = 0;
    // The base form holds the field's own type value.
    virtual boost::any value() const;
    // Extracts with boost::any_cast of the field's value type; a foreign or empty any throws
    // boost::bad_any_cast and leaves the field unchanged.
    virtual void setValue(const boost::any& v);
    virtual bool hasValue() const;

    std::string name;
    // 0 marks the caption of the default template; details are the first Text field with a
    // non-zero value.
    std::uint32_t secondaryFlag = 1;
    // Only a Photo field with a non-zero value counts as the annotation's photo.
    std::uint32_t enabledFlag = 0;
    std::vector<std::uint8_t> trailingBytes;
};

// Names of the field types, indexed by AnnotationFieldBase::Type (ten entries, the last empty).
extern const std::string annotationFieldTypeNames[10];

class AnnotationFieldText : public AnnotationFieldBase {
public:
    Type type() const override { return Text; }
    boost::any value() const override;
    void setValue(const boost::any& v) override;
    bool hasValue() const override;

    std::string text;
};

class AnnotationFieldUrl : public AnnotationFieldBase {
public:
    Type type() const override { return Url; }
    boost::any value() const override;
    void setValue(const boost::any& v) override;
    bool hasValue() const override;

    std::string text;
};

class AnnotationFieldNumber : public AnnotationFieldBase {
public:
    Type type() const override { return Number; }
    boost::any value() const override;
    void setValue(const boost::any& v) override;
    bool hasValue() const override { return true; }

    double number = 0.0;
};

class AnnotationFieldPhoto : public AnnotationFieldBase {
public:
    Type type() const override { return Photo; }
    // "Photo <name>, file: <path>, size: <w> x <h>, source: <source>".
    boost::any value() const override;
    void setValue(const boost::any&) override {}
    bool hasValue() const override;

    PhotoData photo;
};

class AnnotationFieldFile : public AnnotationFieldBase {
public:
    Type type() const override { return File; }
    boost::any value() const override;
    void setValue(const boost::any&) override {}
    bool hasValue() const override;

    std::string fileName;
    std::string filePath;
    std::vector<std::uint8_t> bytes;
};

// Value form: TooN::Vector<4,double> (latitude, longitude, altitude, tag).
class AnnotationFieldLatLong : public AnnotationFieldBase {
public:
    Type type() const override { return LatLong; }
    boost::any value() const override;
    // Stores the first three components; the tag is the fourth rounded half away from zero,
    // clamped to the i32 range, and -1 when it is not finite.
    void setValue(const boost::any& v) override;
    bool hasValue() const override;

    double latitude = 0.0;
    double longitude = 0.0;
    double altitude = 0.0;
    std::int32_t tag = -1;
};

// A new field of the template's class, copied from it; null for a type outside Text..LatLong.
std::shared_ptr<AnnotationFieldBase> cloneAnnotationField(const AnnotationFieldBase& templ);
