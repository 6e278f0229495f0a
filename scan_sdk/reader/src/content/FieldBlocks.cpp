/*
 * Decodes annotation field blocks and point-to-point measurement blocks from a scene stream, and
 * judges whether a measurement's points are usable. Both readers fix a BlockEnd from the block
 * size before their first read; it later tells them whether optional parts are present and how
 * much is left for trailingBytes. A field block refers to its annotation by index, so the
 * annotation must already be in the list when the field arrives. measurementAccepted works on a
 * filled measurement and does not touch the stream.
 */
#include "velm/FieldBlocks.h"

#include "ContentEncoding.h"

#include "qbase/Assert.h"

#include <cmath>

namespace velm_interface {

using content::BlockEnd;
using content::readPoint;
using content::readText;
using content::readWideTextUtf8;

namespace {

// A value without a case of its own becomes a lat-long field, so the result is never null. The
// default case in readAnnotationFieldBlock casts to that same class; the two switches must change
// together.
std::shared_ptr<AnnotationFieldBase> makeField(std::uint32_t fieldType) {
    switch (fieldType) {
    case AnnotationFieldBase::Text: return std::make_shared<AnnotationFieldText>();
    case AnnotationFieldBase::Url: return std::make_shared<AnnotationFieldUrl>();
    case AnnotationFieldBase::Number: return std::make_shared<AnnotationFieldNumber>();
    case AnnotationFieldBase::Photo: return std::make_shared<AnnotationFieldPhoto>();
    case AnnotationFieldBase::File: return std::make_shared<AnnotationFieldFile>();
    default: return std::make_shared<AnnotationFieldLatLong>();
    }
}

// An optional wide text of a first-generation block; it replaces `held` when not empty.
void replaceByWide(std::istream& in, const BlockEnd& end, std::string& held) {
    // Tested before each text, so a block that ends early keeps the text already held.
    if (!end.bytesRemain(in))
        return;
    std::string wide = readWideTextUtf8(in);
    if (!wide.empty())
        held = std::move(wide);
}

} // namespace

void readAnnotationFieldBlock(std::istream& in, SceneAnnotationList& list, std::uint32_t type, std::uint32_t size) {
    HV_ASSERT(isAnnotationFieldBlock(type), "not a field block");
    const bool first = type < 350;
    // Maps both generations to one field number: type 302 gives 302 - 299 = 3, and type 352 gives
    // 352 - 349 = 3.
    const std::uint32_t fieldType = type - (first ? 299u : 349u);
    const BlockEnd end(in, size);

    const std::int32_t index = readI32(in);
    if (!in.good())
        return;
    // A field that points at no annotation is dropped whole. The stream still moves to the block
    // end, so the next block is read from its own start.
    if (index < 0 || static_cast<std::uint64_t>(index) >= list.size() || !list[static_cast<std::size_t>(index)]) {
        end.seekToEnd(in);
        return;
    }
    std::shared_ptr<AnnotationFieldBase> field = makeField(fieldType);
    (void)readU32(in);
    // Held in a local because a first-generation block may replace it further on; it is moved into
    // the field after the switch.
    std::string name = readText(in);
    field->secondaryFlag = readU32(in);
    field->enabledFlag = readU32(in);

    switch (fieldType) {
    case AnnotationFieldBase::Text: {
        auto& f = static_cast<AnnotationFieldText&>(*field);
        readText(in, f.text);
        if (first) {
            replaceByWide(in, end, name);
            replaceByWide(in, end, f.text);
        }
        break;
    }
    case AnnotationFieldBase::Url: {
        auto& f = static_cast<AnnotationFieldUrl&>(*field);
        readText(in, f.text);
        if (first)
            replaceByWide(in, end, name);
        break;
    }
    case AnnotationFieldBase::Number: {
        auto& f = static_cast<AnnotationFieldNumber&>(*field);
        f.number = readF64(in);
        if (first)
            replaceByWide(in, end, name);
        break;
    }
    case AnnotationFieldBase::Photo: {
        PhotoData& p = static_cast<AnnotationFieldPhoto&>(*field).photo;
        p.width = readI32(in);
        p.height = readI32(in);
        readText(in, p.filePath);
        readText(in, p.name);
        readSizedBytes(in, p.imageBytes);
        // The generations differ after the image bytes: the first may carry wide texts, name
        // before path, the later one carries an index instead.
        if (first) {
            replaceByWide(in, end, name);
            replaceByWide(in, end, p.filePath);
        } else {
            p.index = readI32(in);
        }
        break;
    }
    case AnnotationFieldBase::File: {
        auto& f = static_cast<AnnotationFieldFile&>(*field);
        readText(in, f.fileName);
        readText(in, f.filePath);
        readSizedBytes(in, f.bytes);
        if (first) {
            replaceByWide(in, end, name);
            replaceByWide(in, end, f.fileName);
        }
        break;
    }
    default: {
        auto& f = static_cast<AnnotationFieldLatLong&>(*field);
        f.latitude = readF64(in);
        f.longitude = readF64(in);
        f.altitude = readF64(in);
        if (first) {
            replaceByWide(in, end, name);
            if (end.bytesRemain(in))
                f.tag = readI32(in);
        } else {
            f.tag = readI32(in);
        }
        break;
    }
    }
    field->name = std::move(name);
    // The list and the local pointer share one object, so the trailing bytes read next still reach
    // the listed field.
    list[static_cast<std::size_t>(index)]->fields.push_back(field);
    end.readRemaining(in, field->trailingBytes);
}

SceneMeasurementPointToPoint::SceneMeasurementPointToPoint() : id(newRandomIdText()) {}

// A third point is ignored without an error, which keeps lastPointIndex at 0 or 1.
void SceneMeasurementPointToPoint::addPoint(const TooN::Vector<3, float>& p) {
    if (pointCount >= 2)
        return;
    lastPointIndex = pointCount;
    ++pointCount;
    points[lastPointIndex] = p;
}

// Expects a measurement without points, since addPoint would drop the ones read here if two were
// already held.
void readMeasurementBlock(std::istream& in, SceneMeasurementPointToPoint& m, std::uint32_t size) {
    const BlockEnd end(in, size);
    readText(in, m.id);
    const auto start = readPoint(in);
    const auto finish = readPoint(in);
    m.addPoint(start);
    m.addPoint(finish);
    m.refPointA = readPoint(in);
    m.refPointB = readPoint(in);
    m.blockFlag = readValue<std::uint8_t>(in) != 0;
    m.refWordA = readU32(in);
    m.refIndexA = readI32(in);
    m.hasRef = m.refWordA != 0 || m.refWordB != 0;
    m.refWordB = readU32(in);
    m.refIndexB = readI32(in);
    m.hasRef = m.refWordA != 0 || m.refWordB != 0;
    HV_CHECK_INPUT(!end.beyond(in), "measurement block shorter than its fixed fields");
    if (!end.bytesRemain(in))
        return;
    readText(in, m.label);
    end.readRemaining(in, m.trailingBytes);
}

// Judges the reference points when hasRef is set, otherwise the two measured points.
bool measurementAccepted(const SceneMeasurementPointToPoint& m) {
    const TooN::Vector<3, float>& a = m.hasRef ? m.refPointA : m.points[0];
    const TooN::Vector<3, float>& b = m.hasRef ? m.refPointB : m.points[1];
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(static_cast<double>(a[i])) || !std::isfinite(static_cast<double>(b[i])))
            return false;
    // The distance needs its own test: points at x = 6e6 and x = -6e6 each pass the length limit
    // but lie 1.2e7 apart, so they are rejected.
    constexpr float kLimit = 1e7f;
    const TooN::Vector<3, float> d = a - b;
    const float dist = std::sqrt(d * d);
    const float la = std::sqrt(a * a);
    const float lb = std::sqrt(b * b);
    return dist <= kLimit && la <= kLimit && lb <= kLimit;
}

} // namespace velm_interface
