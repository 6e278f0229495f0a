/*
 * Builds, reads and edits the typed fields that hang on an annotation, and filters lists of
 * annotations by type. The content lives in one ordered field list: setTemplate fills it with
 * copies of a template's fields, the find methods search it by type and flag, and the text getters
 * and setters work on what they return. The caption is the exception, being whichever field comes
 * first. Text getters return an empty string and setters do nothing when their field is absent, so
 * the fields must exist before text can be stored.
 */
#include "qgeom/SceneAnnotation.h"

#include <qbase/Assert.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

// Indexed by the numeric value of SceneAnnotationType, as initDefaultFields does with Point, so
// the order has to follow the enum.
const std::string sceneAnnotationTypeNames[8] = {"None", "Point", "Plane", "Cylinder",
                                                 "Line", "Photo", "Unfinished", "CoordLatLong"};

std::string newRandomIdText() {
    // One Mersenne-twister generator per thread, seeded once from the system's entropy.
    thread_local boost::uuids::random_generator_mt19937 generator;
    // Concurrent callers need no lock here, since no two threads share a generator.
    return boost::uuids::to_string(generator());
}

SceneAnnotation::SceneAnnotation() : id(newRandomIdText()) {}

SceneAnnotation::SceneAnnotation(const std::string& idText, const TooN::Vector<3, float>& pos)
    : blockFlag(true), position(pos), id(idText) {}

SceneAnnotation::~SceneAnnotation() = default;

namespace {
// Returns the first field that carries the type tag, casts to Field and passes extra; a null extra
// accepts every such field. The cast guards against a tag that disagrees with the object's class.
// The pointer is borrowed: the list keeps ownership.
template <class Field>
Field* firstOfType(const AnnotationFieldList& fields, AnnotationFieldBase::Type type, bool (*extra)(const Field&)) {
    for (const auto& f : fields)
        if (f && f->type() == type) {
            auto* concrete = dynamic_cast<Field*>(f.get());
            if (concrete && (!extra || extra(*concrete)))
                return concrete;
        }
    return nullptr;
}
} // namespace

// Only the first field is looked at, whatever its name. A first field that is neither text, URL
// nor file gives an empty caption.
std::string SceneAnnotation::caption() const {
    if (fields.empty() || !fields.front())
        return {};
    const AnnotationFieldBase* first = fields.front().get();
    if (const auto* t = dynamic_cast<const AnnotationFieldText*>(first))
        return t->text;
    if (const auto* u = dynamic_cast<const AnnotationFieldUrl*>(first))
        return u->text;
    if (const auto* f = dynamic_cast<const AnnotationFieldFile*>(first))
        return f->fileName;
    return {};
}

// Tries the same three kinds in the same order as caption(), so text stored here is what caption()
// returns.
void SceneAnnotation::setCaption(const std::string& text) {
    if (fields.empty() || !fields.front())
        return;
    AnnotationFieldBase* first = fields.front().get();
    if (auto* t = dynamic_cast<AnnotationFieldText*>(first))
        t->text = text;
    else if (auto* u = dynamic_cast<AnnotationFieldUrl*>(first))
        u->text = text;
    else if (auto* f = dynamic_cast<AnnotationFieldFile*>(first))
        f->fileName = text;
}

std::string SceneAnnotation::details() const {
    const AnnotationFieldText* d = findDetailsField();
    return d ? d->text : std::string();
}

// Caption and details can both be text fields; a nonzero secondaryFlag is what marks the details.
AnnotationFieldText* SceneAnnotation::findDetailsField() const {
    return firstOfType<AnnotationFieldText>(fields, AnnotationFieldBase::Text,
                                            [](const AnnotationFieldText& f) { return f.secondaryFlag != 0; });
}

AnnotationFieldUrl* SceneAnnotation::findWebLinkField() const {
    return firstOfType<AnnotationFieldUrl>(fields, AnnotationFieldBase::Url, nullptr);
}

AnnotationFieldLatLong* SceneAnnotation::findLatLongField() const {
    return firstOfType<AnnotationFieldLatLong>(fields, AnnotationFieldBase::LatLong, nullptr);
}

AnnotationFieldPhoto* SceneAnnotation::findPhotoField() const {
    return firstOfType<AnnotationFieldPhoto>(fields, AnnotationFieldBase::Photo,
                                             [](const AnnotationFieldPhoto& f) { return f.enabledFlag != 0; });
}

void SceneAnnotation::setDetails(const std::string& text) {
    if (auto* d = findDetailsField())
        d->text = text;
}

void SceneAnnotation::setWebLink(const std::string& text) {
    if (auto* u = findWebLinkField())
        u->text = text;
}

void SceneAnnotation::setLatLong(double latitude, double longitude, double altitude, std::int32_t tag) {
    if (auto* l = findLatLongField()) {
        l->latitude = latitude;
        l->longitude = longitude;
        l->altitude = altitude;
        l->tag = tag;
    }
}

// Unlike the text getters, this treats a missing or disabled photo field as an input error. The
// reference points into the field and must not outlive it.
PhotoData& SceneAnnotation::photoField() const {
    AnnotationFieldPhoto* p = findPhotoField();
    HV_CHECK_INPUT(p != nullptr, "annotation has no enabled photo field");
    return p->photo;
}

TooN::Vector<2, int> SceneAnnotation::photoSize() const {
    const PhotoData& p = photoField();
    return TooN::makeVector(p.width, p.height);
}

void SceneAnnotation::initDefaultFields() {
    // setTemplate appends, so without this a second call would double the fields.
    fields.clear();
    setTemplate(sceneAnnotationTypeNames[static_cast<int>(SceneAnnotationType::Point)],
                static_cast<std::uint8_t>(SceneAnnotationType::Point), makeDefaultAnnotationFields());
}

void SceneAnnotation::setTemplate(const std::string& templateName, std::uint8_t code,
                                  const AnnotationFieldList& templ) {
    // The caller may pass this annotation's own typeName; comparing addresses skips that
    // self-assignment.
    if (&templateName != &typeName)
        typeName = templateName;
    typeCode = code;
    // Fields are cloned rather than shared, so the template's pointers never enter this list. Null
    // entries and failed clones are left out.
    for (const auto& f : templ)
        if (f)
            if (auto copy = cloneAnnotationField(*f))
                fields.push_back(std::move(copy));
}

AnnotationFieldList makeDefaultAnnotationFields() {
    auto caption = std::make_shared<AnnotationFieldText>();
    caption->name = "Caption";
    // Zero keeps findDetailsField from taking the caption for the details.
    caption->secondaryFlag = 0;
    auto web = std::make_shared<AnnotationFieldUrl>();
    web->name = "WebLink";
    auto details = std::make_shared<AnnotationFieldText>();
    details->name = "Details";
    auto latLong = std::make_shared<AnnotationFieldLatLong>();
    latLong->name = "Lat/Long";
    // The caption must stay in front, because caption() and setCaption() go by position.
    return {caption, web, details, latLong};
}

// An entry needs both the Photo type and the matching class. The result keeps the list's order and
// shares ownership of the annotations.
std::vector<std::shared_ptr<SceneAnnotationPhoto>> collectPhotoAnnotations(const SceneAnnotationList& list) {
    std::vector<std::shared_ptr<SceneAnnotationPhoto>> out;
    for (const auto& a : list)
        if (a && a->type() == SceneAnnotationType::Photo)
            if (auto p = std::dynamic_pointer_cast<SceneAnnotationPhoto>(a))
                out.push_back(std::move(p));
    return out;
}

std::uint32_t countAnnotationsOfType(const SceneAnnotationList& list, SceneAnnotationType type) {
    std::uint32_t n = 0;
    for (const auto& a : list)
        if (a && static_cast<std::uint8_t>(a->type()) == static_cast<std::uint8_t>(type))
            ++n;
    return n;
}
