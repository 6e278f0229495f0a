// Scene annotations: points of interest, photos, fitted primitives, coordinate marks and
// unfinished annotations, each with its ordered list of fields.
#pragma once

#include "qgeom/AnnotationFields.h"
#include "qgeom/PrimitiveGeometry.h"

#include <TooN/TooN.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class SceneAnnotationType : std::uint8_t {
    None = 0,
    Point = 1,
    Plane = 2,
    Cylinder = 3,
    Line = 4,
    Photo = 5,
    Unfinished = 6,
    CoordLatLong = 7,
};

// Names of the annotation types, indexed by SceneAnnotationType.
extern const std::string sceneAnnotationTypeNames[8];

// Text of a new random version-4 UUID in the canonical 36-character lower-case form.
std::string newRandomIdText();

using AnnotationFieldList = std::vector<std::shared_ptr<AnnotationFieldBase>>;

class SceneAnnotation {
public:
    // A fresh random identifier; the readers assign an identifier-built annotation over it.
    SceneAnnotation();
    SceneAnnotation(const std::string& idText, const TooN::Vector<3, float>& pos);
    // Copies every member; the field objects end up shared, not duplicated.
    SceneAnnotation(const SceneAnnotation&) = default;
    SceneAnnotation& operator=(const SceneAnnotation&) = default;
    virtual ~SceneAnnotation();

    virtual SceneAnnotationType type() const { return SceneAnnotationType::Point; }

    // Text of the first field when it is a Text or Url field (the file name of a File field),
    // else empty.
    std::string caption() const;
    // Text of findDetailsField, empty when there is none.
    std::string details() const;

    // First Text field with a non-zero secondaryFlag.
    AnnotationFieldText* findDetailsField() const;
    AnnotationFieldUrl* findWebLinkField() const;
    AnnotationFieldLatLong* findLatLongField() const;
    // First Photo field whose enabledFlag is non-zero.
    AnnotationFieldPhoto* findPhotoField() const;

    void setCaption(const std::string& text);
    void setDetails(const std::string& text);
    void setWebLink(const std::string& text);
    void setLatLong(double latitude, double longitude, double altitude, std::int32_t tag);

    // The enabled photo's record; without one an internal check fails (test findPhotoField
    // first when that is not certain).
    PhotoData& photoField() const;
    // Width and height of photoField.
    TooN::Vector<2, int> photoSize() const;

    // Replaces the fields with the default template ("Point", code 1).
    void initDefaultFields();
    void setTemplate(const std::string& templateName, std::uint8_t code, const AnnotationFieldList& templ);

    bool blockFlag = true;
    bool reservedFlag = false;
    TooN::Vector<3, float> position = TooN::Zeros;
    TooN::Matrix<3, 3, double> rotation = TooN::Identity;
    TooN::Vector<3, double> translation = TooN::Zeros;
    std::uint32_t blockWord = 0;
    bool reservedFlags[3] = {false, false, false};
    std::uint32_t reservedWords[2] = {0, 0};
    std::vector<std::uint8_t> trailingBytes;
    std::string typeName;
    std::uint32_t typeCode = 0;
    std::uint8_t auxBytes[16] = {};
    std::string id;
    AnnotationFieldList fields;
};

struct SceneAnnotationPhoto : public SceneAnnotation {
    SceneAnnotationType type() const override { return SceneAnnotationType::Photo; }
};

struct SceneAnnotationCoord : public SceneAnnotation {
    SceneAnnotationType type() const override { return SceneAnnotationType::CoordLatLong; }
};

struct SceneAnnotationUnfinished : public SceneAnnotation {
    SceneAnnotationType type() const override { return SceneAnnotationType::Unfinished; }
    using SceneAnnotation::operator=;

    bool statusFlag = false;
    std::uint8_t statusByte = 1;
    PhotoData photo;
};

struct ScenePrimitiveBase {
    float coveredArea = 0.0f;
    // Stored after the geometry by the primitive blocks; not interpreted.
    std::int32_t linkedIndex = -1;
};

struct ScenePrimitivePlane : public ScenePrimitiveBase, public SceneAnnotation {
    SceneAnnotationType type() const override { return SceneAnnotationType::Plane; }
    using SceneAnnotation::operator=;

    PlaneGeometry geometry;
};

struct ScenePrimitiveCylinder : public ScenePrimitiveBase, public SceneAnnotation {
    SceneAnnotationType type() const override { return SceneAnnotationType::Cylinder; }
    using SceneAnnotation::operator=;

    CylinderGeometry geometry;
    float coveredHeight = 0.0f;
};

using SceneAnnotationList = std::vector<std::shared_ptr<SceneAnnotation>>;

// A fresh list of the four default fields: "Caption", "WebLink", "Details", "Lat/Long".
AnnotationFieldList makeDefaultAnnotationFields();

// The photo annotations of the list in order, sharing ownership.
std::vector<std::shared_ptr<SceneAnnotationPhoto>> collectPhotoAnnotations(const SceneAnnotationList& list);
std::uint32_t countAnnotationsOfType(const SceneAnnotationList& list, SceneAnnotationType type);
