/*
 * Turns the body of a stored annotation block into an object on a SceneAnnotationList.
 * readAnnotationBlock derives one of three generations from the block type, then picks a reader by
 * the type's role in that family. Blocks other than the common one open with a kind byte and an
 * inner size; their common part goes through readCommon, and the subclass fields are read from
 * wherever that leaves the stream. These readers fix the outer end before their first read and
 * finish by moving there, so bytes they do not use are passed over.
 */
#include "velm/AnnotationBlocks.h"

#include "ContentEncoding.h"
#include "velm/SceneFormat.h"

#include "qbase/Assert.h"

#include <TooN/se3.h>

namespace velm_interface {

using content::BlockEnd;
using content::readPoint;
using content::readText;
using content::readVector3d;

// Maps a block type to its generation, 1 to 3, or to 0 for a type that is no annotation. 202 lies
// inside the first range but is left out, so each generation has five types: 203 gives 1, 250
// gives 2, 202 gives 0. Callers subtract one to index kAnnotationFamilies, so a 0 must be caught
// before that.
int annotationGeneration(std::uint32_t type) {
    if (type >= 200 && type <= 205 && type != 202)
        return 1;
    if (type >= 250 && type <= 254)
        return 2;
    if (type >= 310 && type <= 314)
        return 3;
    return 0;
}

// Six doubles hold the logarithm of the pose in TooN's order, translation part first and rotation
// vector last; the exponential turns them into a matrix and a translation. With a zero rotation
// vector, (1, 2, 3, 0, 0, 0) gives the identity and (1, 2, 3). On a failed read both outputs keep
// the values they had.
void readAnnotationPose(std::istream& in, TooN::Matrix<3, 3, double>& rotation, TooN::Vector<3, double>& translation) {
    TooN::Vector<6, double> log;
    for (int i = 0; i < 6; ++i)
        log[i] = readF64(in);
    if (!in.good())
        return;
    const TooN::SE3<double> pose = TooN::SE3<double>::exp(log);
    rotation = pose.get_rotation().get_matrix();
    translation = pose.get_translation();
}

namespace {

// Identifier and position, then the annotation is reset from an identifier-built one; the
// object keeps its class and its subclass members.
void readIdentity(std::istream& in, SceneAnnotation& a) {
    const std::string id = readText(in);
    const TooN::Vector<3, float> pos = readPoint(in);
    const SceneAnnotation fresh(id, pos);
    // Has to happen before other fields are stored: the assignment replaces the base part of the
    // object and would wipe what had been set.
    a = fresh;
}

// Goes through a temporary so that a stream ending early, say after 10 of the 16 bytes, leaves
// auxBytes as it was instead of half replaced.
void readAuxBytes(std::istream& in, SceneAnnotation& a) {
    std::vector<std::uint8_t> aux;
    content::readBytes(in, aux, 16);
    if (aux.size() == 16)
        std::copy(aux.begin(), aux.end(), a.auxBytes);
}

// One item of the first-generation field list; only lat/long values reach the annotation.
void readFieldListItem(std::istream& in, SceneAnnotation& a) {
    std::string scratch;
    readText(in, scratch); // key
    const std::uint32_t type = readU32(in);
    (void)readValue<std::uint8_t>(in);
    std::vector<std::uint8_t> bytes;
    // Items carry no length of their own, so each case has to consume its exact payload even when
    // the values are dropped; one missed read would shift the key of the next item. A type without
    // a case takes no payload bytes.
    switch (type) {
    case AnnotationFieldBase::Text:
    case AnnotationFieldBase::Url: readText(in, scratch); break;
    case AnnotationFieldBase::Number: (void)readF64(in); break;
    case AnnotationFieldBase::Photo:
        (void)readU64(in);
        (void)readU32(in);
        (void)readU32(in);
        readText(in, scratch);
        readText(in, scratch);
        readSizedBytes(in, bytes);
        break;
    case AnnotationFieldBase::File:
        (void)readU64(in);
        readText(in, scratch);
        readText(in, scratch);
        readSizedBytes(in, bytes);
        break;
    case AnnotationFieldBase::LatLong: {
        const TooN::Vector<3, double> v = readVector3d(in);
        if (in.good())
            a.setLatLong(v[0], v[1], v[2], -1);
        break;
    }
    default: break;
    }
}

} // namespace

// The fields up to blockWord are mandatory and must fit in size. The web link, the field list and
// the aux bytes are each read only while bytes are left before the end, so an older, shorter block
// simply stops early. Whatever remains goes to trailingBytes, which also brings the stream to the
// end of this part for a caller that reads subclass fields next.
void readAnnotationCommonV1(std::istream& in, SceneAnnotation& a, std::uint32_t size) {
    const BlockEnd end(in, size);
    readIdentity(in, a);
    a.initDefaultFields();
    a.blockFlag = readValue<std::uint8_t>(in) != 0;
    a.setCaption(readText(in));
    a.setDetails(readText(in));
    readAnnotationPose(in, a.rotation, a.translation);
    a.blockWord = readU32(in);
    HV_CHECK_INPUT(!end.beyond(in), "annotation block shorter than its fixed fields");
    if (!end.bytesRemain(in))
        return;
    a.setWebLink(readText(in));
    if (end.bytesRemain(in)) {
        (void)readValue<std::uint8_t>(in);
        const std::int32_t count = readI32(in);
        // The count is not bounded by the block: the list stops at the block end or at a
        // failed stream, whichever comes first.
        for (std::int32_t i = 0; i < count && end.bytesRemain(in); ++i)
            readFieldListItem(in, a);
    }
    if (end.bytesRemain(in))
        readAuxBytes(in, a);
    end.readRemaining(in, a.trailingBytes);
}

namespace {

// Shared body of generation 2 (second is true) and generation 3. Both store a narrow type name,
// but generation 2 may add a wide one after the aux bytes, so its choice of name has to wait until
// then.
void readCommonLater(std::istream& in, SceneAnnotation& a, std::uint32_t size, bool second) {
    const BlockEnd end(in, size);
    readIdentity(in, a);
    a.blockFlag = readValue<std::uint8_t>(in) != 0;
    readAnnotationPose(in, a.rotation, a.translation);
    a.blockWord = readU32(in);
    std::string narrowName = readText(in);
    if (!second)
        a.typeName = narrowName;
    a.typeCode = readU32(in);
    if (end.bytesRemain(in))
        readAuxBytes(in, a);
    if (second) {
        std::string wide;
        if (end.bytesRemain(in))
            wide = content::readWideTextUtf8(in);
        // The wide name wins over the narrow one; if both are empty, typeName keeps what
        // readIdentity left there.
        if (!wide.empty())
            a.typeName = wide;
        else if (!narrowName.empty())
            a.typeName = narrowName;
    }
    // A stream standing exactly at the end passes the check and leaves trailingBytes alone; one
    // that has run past it has taken bytes belonging to whatever follows.
    if (end.bytesRemain(in))
        end.readRemaining(in, a.trailingBytes);
    else
        HV_CHECK_INPUT(!end.beyond(in), "annotation block shorter than its fields");
}

} // namespace

void readAnnotationCommonV2(std::istream& in, SceneAnnotation& a, std::uint32_t size) {
    readCommonLater(in, a, size, true);
}

void readAnnotationCommonV3(std::istream& in, SceneAnnotation& a, std::uint32_t size) {
    readCommonLater(in, a, size, false);
}

// Cells are stored as two runs: one state byte per cell, then the u32 children of each cell.
// cellStates and children therefore stay parallel, with cellCount as their common length. When the
// count cannot be satisfied both stay empty and cellCount stays 0, although the header and rootBox
// are already filled.
void readCoverageTree(CoverageTree& t, std::istream& in) {
    t.headerFlag = readValue<std::uint8_t>(in);
    t.headerWord = readU32(in);
    // Separate declarators are evaluated left to right, so these reads follow the stream order min
    // X, max X, min Y, max Y; rootBox takes both minima first.
    const std::int32_t minX = readI32(in), maxX = readI32(in), minY = readI32(in), maxY = readI32(in);
    t.rootBox = {minX, minY, maxX, maxY, coverageMid(minX, maxX), coverageMid(minY, maxY)};
    const std::uint32_t count = readU32(in);
    t.cellStates.clear();
    t.children.clear();
    t.cellCount = 0;
    if (!in.good())
        return;
    // Every cell takes 17 bytes: a count the stream cannot hold is a short read, found
    // before anything is sized by it.
    if (static_cast<std::uint64_t>(count) * 17 > bytesLeft(in)) {
        // Puts the stream in the state a real short read would leave, so later good() tests notice
        // it. A count of 100 needs 1700 bytes; with 1699 left the tree ends here.
        in.setstate(std::ios_base::failbit | std::ios_base::eofbit);
        return;
    }
    readBoundedBytes(in, t.cellStates, count);
    t.children.resize(count);
    for (auto& cell : t.children)
        for (auto& c : cell)
            c = readU32(in);
    t.cellCount = count;
    t.originX = readF64(in);
    t.originY = readF64(in);
    t.cellSizeX = readF64(in);
    t.cellSizeY = readF64(in);
    t.trailingFlagA = readValue<std::uint8_t>(in) != 0;
    t.trailingFlagB = readValue<std::uint8_t>(in) != 0;
}

void readPlaneGeometry(PlaneGeometry& g, std::istream& in) {
    g.origin = readVector3d(in);
    g.normal = readVector3d(in);
    // The tree is stored inline without a length, so auxVector can be found only by reading the
    // whole tree first.
    readCoverageTree(g.coverage, in);
    g.auxVector = readVector3d(in);
}

void readCylinderGeometry(CylinderGeometry& g, std::istream& in) {
    g.basePoint = readVector3d(in);
    g.axis = readVector3d(in);
    g.radius = readF64(in);
    g.inward = readValue<std::uint8_t>(in) != 0;
    readCoverageTree(g.coverage, in);
    g.auxVector = readVector3d(in);
}

namespace {

// innerSize covers the common part alone; the subclass fields behind it are counted in the outer
// block size.
struct TypedHead {
    std::uint8_t kind;
    std::uint32_t innerSize;
};

// Kind, inner type and inner size. The inner type must be the family's common-part number,
// in its plain or its stored LightData form.
TypedHead readTypedHead(std::istream& in, int generation) {
    TypedHead h{};
    h.kind = readValue<std::uint8_t>(in);
    const std::uint32_t inner = readU32(in);
    h.innerSize = readU32(in);
    // The index is valid only for generations 1 to 3, which is why the block readers call
    // checkGeneration before reading the head.
    const std::uint32_t common = kAnnotationFamilies[generation - 1].common;
    HV_CHECK_INPUT(inner == common || unscrambleRecordType(LightData, inner) == common,
                   "annotation block wraps a foreign inner block");
    return h;
}

void readCommon(std::istream& in, SceneAnnotation& a, std::uint32_t size, int generation) {
    if (generation == 1)
        readAnnotationCommonV1(in, a, size);
    else if (generation == 2)
        readAnnotationCommonV2(in, a, size);
    else
        readAnnotationCommonV3(in, a, size);
}

void checkGeneration(int generation) {
    HV_ASSERT(generation >= 1 && generation <= 3, "annotation generation out of range");
}

} // namespace

// Reads the head, the common part, the geometry and linkedIndex in stored order, and adds the
// object to the list after its last field. An unknown kind is an input error here, whereas the
// photo, unfinished and coordinate readers skip a kind they do not expect.
void readPrimitiveAnnotationBlock(std::istream& in, SceneAnnotationList& list, std::uint32_t size, int generation) {
    checkGeneration(generation);
    const BlockEnd end(in, size);
    const TypedHead h = readTypedHead(in, generation);
    HV_CHECK_INPUT(h.kind == static_cast<std::uint8_t>(SceneAnnotationType::Plane) ||
                       h.kind == static_cast<std::uint8_t>(SceneAnnotationType::Cylinder),
                   "primitive block of an unknown kind");
    // Loading keeps only the covered area: the builders run without a mesh.
    if (h.kind == static_cast<std::uint8_t>(SceneAnnotationType::Plane)) {
        auto plane = std::make_shared<ScenePrimitivePlane>();
        readCommon(in, *plane, h.innerSize, generation);
        readPlaneGeometry(plane->geometry, in);
        // Needs the tree and geometry just read, so it cannot move above readPlaneGeometry.
        // Generation 3 skips the builder and coveredArea stays as constructed.
        if (generation < 3)
            buildPlaneCoverage(plane->geometry.coverage, plane->geometry, nullptr, plane->coveredArea);
        plane->linkedIndex = readI32(in);
        list.push_back(plane);
    } else {
        auto cyl = std::make_shared<ScenePrimitiveCylinder>();
        readCommon(in, *cyl, h.innerSize, generation);
        readCylinderGeometry(cyl->geometry, in);
        updateCoverageBounds(*cyl);
        if (generation < 3)
            buildCylinderCoverage(cyl->geometry.coverage, cyl->geometry, nullptr, cyl->coveredArea);
        cyl->linkedIndex = readI32(in);
        list.push_back(cyl);
    }
    if (generation > 1)
        HV_CHECK_INPUT(!end.beyond(in), "primitive block shorter than its fields");
    end.seekToEnd(in);
}

// Generation 1 stores the picture behind the common part, and it becomes a field of the annotation
// here; for generations 2 and 3 just the common part is read and the rest of the block is skipped.
void readPhotoAnnotationBlock(std::istream& in, SceneAnnotationList& list, std::uint32_t size, int generation) {
    checkGeneration(generation);
    const BlockEnd end(in, size);
    const TypedHead h = readTypedHead(in, generation);
    if (h.kind == static_cast<std::uint8_t>(SceneAnnotationType::Photo)) {
        auto photo = std::make_shared<SceneAnnotationPhoto>();
        readCommon(in, *photo, h.innerSize, generation);
        if (generation == 1) {
            auto field = std::make_shared<AnnotationFieldPhoto>();
            field->name = annotationFieldTypeNames[AnnotationFieldBase::Photo];
            field->secondaryFlag = 0;
            field->enabledFlag = 1;
            // Aims for the second place without passing the end of the list: with three fields the
            // photo goes in at index 1, with none at index 0.
            const std::size_t at = std::min<std::size_t>(1, photo->fields.size());
            photo->fields.insert(photo->fields.begin() + static_cast<std::ptrdiff_t>(at), field);
            PhotoData& p = field->photo;
            (void)readU64(in);
            p.width = readI32(in);
            p.height = readI32(in);
            readText(in, p.name);
            readSizedBytes(in, p.imageBytes);
        }
        list.push_back(photo);
    }
    end.seekToEnd(in);
}

void readUnfinishedAnnotationBlock(std::istream& in, SceneAnnotationList& list, std::uint32_t size,
                                   int generation) {
    checkGeneration(generation);
    const BlockEnd end(in, size);
    const TypedHead h = readTypedHead(in, generation);
    if (h.kind == static_cast<std::uint8_t>(SceneAnnotationType::Unfinished)) {
        auto u = std::make_shared<SceneAnnotationUnfinished>();
        readCommon(in, *u, h.innerSize, generation);
        // Listed before its own fields are read; the shared pointer lets the reads below still
        // reach the entry, so a stream that fails midway leaves it there partly filled.
        list.push_back(u);
        u->statusFlag = readValue<std::uint8_t>(in) != 0;
        u->statusByte = readValue<std::uint8_t>(in);
        u->photo.width = readI32(in);
        u->photo.height = readI32(in);
        readText(in, u->photo.name);
        readSizedBytes(in, u->photo.imageBytes);
        // source can follow from generation 2 on and index in generation 3; a block that ends
        // earlier leaves them as constructed.
        if (generation >= 2 && end.bytesRemain(in))
            u->photo.source = readI32(in);
        if (generation == 3 && end.bytesRemain(in))
            u->photo.index = readI32(in);
    }
    end.seekToEnd(in);
}

void readCoordAnnotationBlock(std::istream& in, SceneAnnotationList& list, std::uint32_t size, int generation) {
    checkGeneration(generation);
    const BlockEnd end(in, size);
    const TypedHead h = readTypedHead(in, generation);
    if (h.kind == static_cast<std::uint8_t>(SceneAnnotationType::CoordLatLong)) {
        auto c = std::make_shared<SceneAnnotationCoord>();
        readCommon(in, *c, h.innerSize, generation);
        list.push_back(c);
    }
    end.seekToEnd(in);
}

// The common type has no typed head, so its size goes straight to readCommon; the other readers
// get the outer size and find the inner one themselves. The final branch takes the type of the
// family that the four comparisons leave over.
void readAnnotationBlock(std::istream& in, SceneAnnotationList& list, std::uint32_t type, std::uint32_t size) {
    const int generation = annotationGeneration(type);
    HV_ASSERT(generation != 0, "not an annotation block");
    const AnnotationFamily& f = kAnnotationFamilies[generation - 1];
    if (type == f.common) {
        auto a = std::make_shared<SceneAnnotation>();
        list.push_back(a);
        readCommon(in, *a, size, generation);
    } else if (type == f.primitive) {
        readPrimitiveAnnotationBlock(in, list, size, generation);
    } else if (type == f.photo) {
        readPhotoAnnotationBlock(in, list, size, generation);
    } else if (type == f.unfinished) {
        readUnfinishedAnnotationBlock(in, list, size, generation);
    } else {
        readCoordAnnotationBlock(in, list, size, generation);
    }
}

} // namespace velm_interface
