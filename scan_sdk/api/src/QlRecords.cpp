// The exported records that own memory: annotation texts, and the release of every array.
#include "qbase/Assert.h"
#define QUILLON_BASE_EXCEPTIONS_DECLARED
#include "QuillonAPI.h"

#include <cstring>
#include <utility>

namespace {
// Lets annotation records be copied, moved and destroyed while each owns its two heap texts, and
// releases the arrays handed to callers. Copies duplicate the texts, moves take the pointers and
// leave null behind, and the destructor frees what is left. A null text stays null and is not
// turned into an empty one.
char* duplicate(const char* text) {
    if (!text) return nullptr;
    const std::size_t n = std::strlen(text);
    char* copy = new char[n + 1];
    std::memcpy(copy, text, n + 1);
    return copy;
}
} // namespace

QL_PointAnnotation::QL_PointAnnotation(const QL_PointAnnotation& other)
    : caption(duplicate(other.caption)), details(duplicate(other.details)), uniqueID(other.uniqueID) {
    std::memcpy(position, other.position, sizeof position);
    std::memcpy(pose, other.pose, sizeof pose);
}

// The source keeps its position, pose and ID but has null texts, so its destructor frees nothing.
QL_PointAnnotation::QL_PointAnnotation(QL_PointAnnotation&& other) noexcept
    : caption(std::exchange(other.caption, nullptr)), details(std::exchange(other.details, nullptr)),
      uniqueID(other.uniqueID) {
    std::memcpy(position, other.position, sizeof position);
    std::memcpy(pose, other.pose, sizeof pose);
}

QL_PointAnnotation& QL_PointAnnotation::operator=(const QL_PointAnnotation& other) {
    if (this == &other) return *this;
    // Both copies are made before the old texts are deleted, so an allocation that throws leaves
    // the record's texts as they were.
    char* c = duplicate(other.caption);
    char* d = duplicate(other.details);
    delete[] caption;
    delete[] details;
    caption = c;
    details = d;
    std::memcpy(position, other.position, sizeof position);
    std::memcpy(pose, other.pose, sizeof pose);
    uniqueID = other.uniqueID;
    return *this;
}

QL_PointAnnotation& QL_PointAnnotation::operator=(QL_PointAnnotation&& other) noexcept {
    // Without this test a self-move would delete the texts and then keep pointers to them.
    if (this == &other) return *this;
    delete[] caption;
    delete[] details;
    caption = std::exchange(other.caption, nullptr);
    details = std::exchange(other.details, nullptr);
    std::memcpy(position, other.position, sizeof position);
    std::memcpy(pose, other.pose, sizeof pose);
    uniqueID = other.uniqueID;
    return *this;
}

QL_PointAnnotation::~QL_PointAnnotation() {
    delete[] caption;
    delete[] details;
    caption = nullptr;
    details = nullptr;
}

// There is one overload for each record type because delete[] must see the type the array was
// created with. Null is accepted.
void QuillonAPI::free_QL_Buffer(QL_ControlTarget* buffer) const { delete[] buffer; }
void QuillonAPI::free_QL_Buffer(QL_ControlTargetDistance* buffer) const { delete[] buffer; }
void QuillonAPI::free_QL_Buffer(QL_ReferencePoint* buffer) const { delete[] buffer; }
void QuillonAPI::free_QL_Buffer(QL_GnssData* buffer) const { delete[] buffer; }
void QuillonAPI::free_QL_Buffer(QL_LengthMeasurement* buffer) const { delete[] buffer; }
void QuillonAPI::free_QL_Buffer(QL_Image2D* buffer) const { delete[] buffer; }
// Runs the destructor of each element, so the texts go with the array and the caller must not free
// them separately.
void QuillonAPI::free_QL_Buffer(QL_PointAnnotation* buffer) const { delete[] buffer; }
void QuillonAPI::free_QL_Buffer(QL_PhotoAnnotation* buffer) const { delete[] buffer; }
void QuillonAPI::free_QL_Buffer(QL_PlaneAnnotation* buffer) const { delete[] buffer; }
void QuillonAPI::free_QL_Buffer(QL_CylinderAnnotation* buffer) const { delete[] buffer; }
