/*
 * Lets annotation fields be read, written and copied without the caller knowing their concrete
 * class. Values travel as boost::any: value() wraps a field's content, setValue() unwraps it with
 * an any_cast that needs exactly the expected type, and hasValue() tells whether the content
 * counts as filled in. cloneAnnotationField picks a class from type() and copies through it, so
 * the result is a separate object.
 */
#include "qgeom/AnnotationFields.h"

#include <TooN/TooN.h>

#include <cmath>
#include <limits>
#include <sstream>

const std::string annotationFieldTypeNames[10] = {"None",  "Text",     "Url",      "Number", "Photo",
                                                  "File",  "LatLong",  "Plane",    "Cylinder", ""};

AnnotationFieldBase::~AnnotationFieldBase() = default;

// Fallback behaviour for classes that do not override these: the type stands in for the value,
// writes are ignored and the field counts as empty.
boost::any AnnotationFieldBase::value() const { return boost::any(type()); }
void AnnotationFieldBase::setValue(const boost::any&) {}
bool AnnotationFieldBase::hasValue() const { return false; }

boost::any AnnotationFieldText::value() const { return boost::any(text); }
// The any must hold a std::string. One built from a string literal holds a const char*, so
// any_cast throws bad_any_cast and text keeps its old content.
void AnnotationFieldText::setValue(const boost::any& v) { text = boost::any_cast<std::string>(v); }
bool AnnotationFieldText::hasValue() const { return !text.empty(); }

boost::any AnnotationFieldUrl::value() const { return boost::any(text); }
void AnnotationFieldUrl::setValue(const boost::any& v) { text = boost::any_cast<std::string>(v); }
bool AnnotationFieldUrl::hasValue() const { return !text.empty(); }

boost::any AnnotationFieldNumber::value() const { return boost::any(number); }
void AnnotationFieldNumber::setValue(const boost::any& v) { number = boost::any_cast<double>(v); }

boost::any AnnotationFieldPhoto::value() const {
    std::ostringstream os;
    os << "Photo " << photo.name << ", file: " << photo.filePath << ", size: " << photo.width << " x "
       << photo.height << ", source: " << photo.source;
    return boost::any(os.str());
}
bool AnnotationFieldPhoto::hasValue() const {
    return photo.width >= 1 && photo.height >= 1 && !photo.imageBytes.empty();
}

boost::any AnnotationFieldFile::value() const { return boost::any(fileName); }
bool AnnotationFieldFile::hasValue() const { return !fileName.empty() && !bytes.empty(); }

boost::any AnnotationFieldLatLong::value() const {
    // The tag travels as the fourth double, which represents every 32-bit integer exactly, so
    // feeding this vector back to setValue restores the same tag.
    return boost::any(TooN::makeVector(latitude, longitude, altitude, static_cast<double>(tag)));
}

namespace {
// Rounds half away from zero into the i32 range; a value that is not finite has no tag.
std::int32_t tagFromDouble(double t) {
    if (!std::isfinite(t))
        return -1;
    const double r = std::round(t);
    // The limits are compared as doubles before the cast, since converting an out-of-range double
    // to an integer is undefined. For example 2.5 becomes 3, -2.5 becomes -3 and 3e9 becomes
    // 2147483647.
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}
} // namespace

void AnnotationFieldLatLong::setValue(const boost::any& v) {
    const auto vec = boost::any_cast<TooN::Vector<4, double>>(v);
    latitude = vec[0];
    longitude = vec[1];
    altitude = vec[2];
    tag = tagFromDouble(vec[3]);
}
// A position of exactly 0, 0, 0 counts as unset, whatever the tag holds.
bool AnnotationFieldLatLong::hasValue() const { return latitude != 0.0 || longitude != 0.0 || altitude != 0.0; }

namespace {
template <class Field>
std::shared_ptr<AnnotationFieldBase> copyAs(const AnnotationFieldBase& templ) {
    // Goes through the concrete class so the copy holds the template's own members too; a
    // class that claims a type it does not implement gives no field.
    const auto* concrete = dynamic_cast<const Field*>(&templ);
    if (!concrete)
        return nullptr;
    return std::make_shared<Field>(*concrete);
}
} // namespace

// Returns null for types without a case here, Plane and Cylinder among them, so callers must test
// the result before using it.
std::shared_ptr<AnnotationFieldBase> cloneAnnotationField(const AnnotationFieldBase& templ) {
    switch (templ.type()) {
    case AnnotationFieldBase::Text: return copyAs<AnnotationFieldText>(templ);
    case AnnotationFieldBase::Url: return copyAs<AnnotationFieldUrl>(templ);
    case AnnotationFieldBase::Number: return copyAs<AnnotationFieldNumber>(templ);
    case AnnotationFieldBase::Photo: return copyAs<AnnotationFieldPhoto>(templ);
    case AnnotationFieldBase::File: return copyAs<AnnotationFieldFile>(templ);
    case AnnotationFieldBase::LatLong: return copyAs<AnnotationFieldLatLong>(templ);
    default: return nullptr;
    }
}
