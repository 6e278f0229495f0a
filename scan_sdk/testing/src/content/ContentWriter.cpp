/*
 * Serialises scene records into byte strings, field by field in the order the calls are chained on
 * a Bytes buffer. The functions keep no state between calls and return finished bytes, so results
 * nest by being passed on: coverage bytes go into a primitive's geometry, and record bodies go
 * into an exchange file. Strings and blobs mostly carry a length in front, but its width differs
 * between records. Optional parts depend on a generation, a last-field number or an absent
 * optional, and some counts can be overridden so that they disagree with the data behind them.
 */
#include "scene_writer/ContentWriter.h"

#include <stb/stb_image_write.h>

namespace scene_writer {

// The length is a signed 32-bit byte count and no terminator follows: "abc" gives the count 3 and
// then three bytes.
std::string text(const std::string& s) {
    Bytes b;
    b.i32(static_cast<std::int32_t>(s.size())).raw(s);
    return b.str();
}

// The count is in bytes, not characters: two UTF-16 units give the count 4, followed by two 16-bit
// values.
std::string wideText(const std::u16string& s) {
    Bytes b;
    b.i32(static_cast<std::int32_t>(s.size() * 2));
    for (char16_t c : s)
        b.put(static_cast<std::uint16_t>(c));
    return b.str();
}

// The output does not record whether the length took 32 or 64 bits, so writer and reader must
// agree on u32Length beforehand.
std::string sizedBytes(const std::string& bytes, bool u32Length) {
    Bytes b;
    if (u32Length)
        b.u32(static_cast<std::uint32_t>(bytes.size()));
    else
        b.u64(bytes.size());
    b.raw(bytes);
    return b.str();
}

// Generation 1 has its own layout and returns early; the other generations share the type name and
// type code part. The order of the writes is the format, so a field moved here shifts everything
// behind it.
std::string annotationCommonBody(const AnnotationCommonSpec& s) {
    Bytes b;
    b.raw(text(s.id)).f32(s.position[0]).f32(s.position[1]).f32(s.position[2]).u8(s.blockFlag);
    if (s.generation == 1)
        b.raw(text(s.caption)).raw(text(s.details));
    for (double v : s.poseLog)
        b.f64(v);
    b.u32(s.blockWord);
    if (s.generation == 1) {
        // These parts nest because nothing marks a missing one: the field list is written only
        // after a web link, and aux and the trailing bytes only after a field list. Setting aux
        // without a field list therefore writes nothing.
        if (s.webLink) {
            b.raw(text(*s.webLink));
            if (s.fieldList) {
                // An override changes only the stated count. With two items and an override of 5,
                // the body says 5 and still holds two items.
                b.u8(0).i32(s.fieldListCount ? *s.fieldListCount : static_cast<std::int32_t>(s.fieldList->size()));
                for (const auto& item : *s.fieldList)
                    b.raw(text(item.key)).u32(item.type).u8(0).raw(item.value);
                if (s.aux) {
                    b.raw(std::string(reinterpret_cast<const char*>(s.aux->data()), 16));
                    b.raw(s.trailing);
                }
            }
        }
        return b.str();
    }
    b.raw(text(s.typeName)).u32(s.typeCode);
    if (s.aux) {
        // Exactly 16 bytes are read, so aux must hold at least that many.
        b.raw(std::string(reinterpret_cast<const char*>(s.aux->data()), 16));
        if (s.generation == 2 && s.wideTypeName)
            b.raw(wideText(*s.wideTypeName));
        // Generation 3 needs only aux for its trailing bytes, while the others also need the wide
        // type name; without it their trailing bytes are dropped.
        if (s.generation == 3 || s.wideTypeName)
            b.raw(s.trailing);
    }
    return b.str();
}

std::string coverageTreeBytes(const CoverageTreeSpec& t) {
    Bytes b;
    b.u8(t.headerFlag).u32(t.headerWord).i32(t.minX).i32(t.maxX).i32(t.minY).i32(t.maxY);
    // The count describes the states alone. The children follow with no count of their own, so an
    // override does not change how many states or children are written.
    b.u32(t.cellCountOverride ? *t.cellCountOverride : static_cast<std::uint32_t>(t.states.size()));
    for (std::uint8_t s : t.states)
        b.u8(s);
    for (const auto& c : t.children)
        for (std::uint32_t v : c)
            b.u32(v);
    b.f64(t.originX).f64(t.originY).f64(t.cellSizeX).f64(t.cellSizeY).u8(t.flagA).u8(t.flagB);
    return b.str();
}

std::string primitiveGeometryBytes(const PrimitiveSpec& p) {
    Bytes b;
    for (double v : p.point)
        b.f64(v);
    for (double v : p.direction)
        b.f64(v);
    // Radius and inward flag exist only in the cylinder form and nothing in these bytes says which
    // form was used, so a reader has to know it from elsewhere.
    if (p.cylinder)
        b.f64(p.radius).u8(p.inward);
    b.raw(coverageTreeBytes(p.coverage));
    for (double v : p.aux)
        b.f64(v);
    b.i32(p.linkedIndex);
    return b.str();
}

std::string typedAnnotationBody(std::uint8_t kind, std::uint32_t innerType, const std::string& inner,
                                const std::string& tail) {
    Bytes b;
    // The stated size covers inner alone. With 10 bytes of inner and 4 of tail it is 10, and the
    // tail lies outside the sized block.
    b.u8(kind).u32(innerType).u32(static_cast<std::uint32_t>(inner.size())).raw(inner).raw(tail);
    return b.str();
}

// The generation counts from 1 to 3 and the member from 0 to 4, with no range check. Generation 2,
// member 3 gives 253. The first row skips 202, so a type cannot be computed as a base plus the
// member.
std::uint32_t annotationBlockType(int generation, int member) {
    static const std::uint32_t table[3][5] = {
        {200, 201, 203, 204, 205}, {250, 251, 252, 253, 254}, {310, 311, 312, 313, 314}};
    return table[generation - 1][member];
}

std::string photoBlockTail(const PhotoTail& p) {
    Bytes b;
    b.u64(0).i32(p.width).i32(p.height).raw(text(p.name)).raw(sizedBytes(p.imageBytes));
    return b.str();
}

// Two status bytes stand where photoBlockTail puts its 64-bit zero; the photo fields then match.
// The optional values carry no marker, so an index given without a source lands directly behind
// the image, where a source would be.
std::string unfinishedTail(std::uint8_t statusFlag, std::uint8_t statusByte, const PhotoTail& p,
                           std::optional<std::int32_t> source, std::optional<std::int32_t> index) {
    Bytes b;
    b.u8(statusFlag).u8(statusByte).i32(p.width).i32(p.height).raw(text(p.name)).raw(sizedBytes(p.imageBytes));
    if (source)
        b.i32(*source);
    if (index)
        b.i32(*index);
    return b.str();
}

std::string fieldBlockBody(const FieldBlockSpec& f) {
    Bytes b;
    b.i32(f.annotationIndex).u32(f.secondWord).raw(text(f.name)).u32(f.secondaryFlag).u32(f.enabledFlag);
    // Both parts are copied as given, without a length, so the caller has to supply them already
    // encoded.
    b.raw(f.classPart).raw(f.trailing);
    return b.str();
}

std::string measurementBody(const MeasurementSpec& m) {
    Bytes b;
    b.raw(text(m.id));
    for (const auto* p : {&m.start, &m.end, &m.refA, &m.refB})
        b.f32((*p)[0]).f32((*p)[1]).f32((*p)[2]);
    b.u8(m.flag).u32(m.refWordA).i32(m.refIndexA).u32(m.refWordB).i32(m.refIndexB);
    // The trailing bytes depend on the label: without one, the body ends at the second reference
    // index even if trailing is set.
    if (m.label)
        b.raw(text(*m.label)).raw(m.trailing);
    return b.str();
}

std::string controlTargetBody(const std::string& id, const std::string& name, const std::array<double, 3>& p,
                              std::uint8_t flag, const std::string& trailing) {
    Bytes b;
    b.raw(text(id)).raw(text(name)).f64(p[0]).f64(p[1]).f64(p[2]).u8(flag).raw(trailing);
    return b.str();
}

std::string targetDistanceBody(const std::string& id, const std::string& a, const std::string& bName,
                               double distance, const std::string& trailing) {
    Bytes b;
    b.raw(text(id)).raw(text(a)).raw(text(bName)).f64(distance).raw(trailing);
    return b.str();
}

std::string referencePointBody(const std::string& name, const std::array<float, 3>& p, const std::string& trailing) {
    Bytes b;
    b.raw(text(name)).f32(p[0]).f32(p[1]).f32(p[2]).raw(trailing);
    return b.str();
}

// lastField cuts the record off after a given field, and fields are never skipped in between. A
// value of 5 writes photo, thumbnail, pose, both floats and floatC, then stops. The photo is
// written whatever the value. Lengths are 64-bit for the two images but 32-bit for the two texts.
std::string hiResPhotoBody(const HiResPhotoSpec& p) {
    Bytes b;
    b.u64(p.photo.size()).raw(p.photo);
    if (p.lastField >= 2)
        b.u64(p.thumbnail.size()).raw(p.thumbnail);
    if (p.lastField >= 3)
        for (double v : p.poseLog)
            b.f64(v);
    if (p.lastField >= 4)
        b.f32(p.floatA).f32(p.floatB);
    if (p.lastField >= 5)
        b.f32(p.floatC);
    if (p.lastField >= 6)
        b.u64(p.word);
    if (p.lastField >= 7)
        b.i32(p.tag);
    if (p.lastField >= 8)
        for (double v : p.secondPoseLog)
            b.f64(v);
    if (p.lastField >= 9) {
        for (float v : p.matrix)
            b.f32(v);
        b.u32(p.words[0]).u32(p.words[1]);
    }
    if (p.lastField >= 10)
        b.u32(static_cast<std::uint32_t>(p.textA.size())).raw(p.textA);
    if (p.lastField >= 11)
        b.u32(static_cast<std::uint32_t>(p.textB.size())).raw(p.textB);
    if (p.lastField >= 12)
        b.i32(p.index);
    if (p.lastField >= 13)
        b.raw(p.extra);
    return b.str();
}

// The pixels form a ramp that wraps at 256: pixel 37 gets 259, stored as 3. That gives a small
// real JPEG with repeatable content.
std::string tinyJpeg(int w, int h) {
    std::vector<unsigned char> grey(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < grey.size(); ++i)
        grey[i] = static_cast<unsigned char>(i * 7);
    std::string out;
    // The library may deliver the file in several chunks, so the callback appends. It captures
    // nothing because a plain function pointer is expected; the string reaches it through the
    // context pointer.
    stbi_write_jpg_to_func(
        [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
        &out, w, h, 1, grey.data(), 90);
    return out;
}

std::string previewBody(std::uint32_t w, std::uint32_t h, const std::string& imageFile) {
    Bytes b;
    b.u32(w).u32(h).raw(imageFile);
    return b.str();
}

std::string poseListBody(const PoseListSpec& p) {
    Bytes b;
    // Only the items are counted; the pose and both float groups follow without a count.
    b.u32(static_cast<std::uint32_t>(p.items.size()));
    for (const auto& item : p.items)
        for (std::uint32_t v : item)
            b.u32(v);
    for (double v : p.poseLog)
        b.f64(v);
    for (float v : p.a)
        b.f32(v);
    for (float v : p.b)
        b.f32(v);
    b.u8(p.keep);
    return b.str();
}

std::string sceneGraphBody(std::uint8_t loaded, const std::string& xml) {
    Bytes b;
    b.u8(loaded).u32(static_cast<std::uint32_t>(xml.size())).raw(xml);
    return b.str();
}

std::string gnssBody(const GnssSpec& g) {
    Bytes b;
    b.f64(g.primary);
    for (std::uint32_t w : g.firstTime)
        b.u32(w);
    b.f64(g.second);
    for (std::uint32_t w : g.secondTime)
        b.u32(w);
    b.f64(g.c).f64(g.d).u32(g.e).f64(g.f).u32(g.g).f64(g.h).f64(g.i).f64(g.j);
    // The optional parts build on each other: 3 writes k, l, and then m with the texts, but
    // neither n nor the extra bytes.
    if (g.optionalParts >= 1)
        b.f64(g.k);
    if (g.optionalParts >= 2)
        b.f64(g.l);
    if (g.optionalParts >= 3) {
        b.u32(g.m);
        for (const auto& t : g.texts)
            b.u32(static_cast<std::uint32_t>(t.size())).raw(t);
    }
    if (g.optionalParts >= 4)
        b.f64(g.n);
    if (g.optionalParts >= 5)
        b.raw(g.extra);
    return b.str();
}

std::string poseSetBody(const std::array<double, 7>& poseLog, std::uint64_t word, std::uint32_t first,
                        std::uint32_t second) {
    Bytes b;
    for (double v : poseLog)
        b.f64(v);
    b.u64(word).u32(first).u32(second);
    return b.str();
}

std::string exchangeKeyframeBody(const ExchangeKeyframeSpec& k) {
    Bytes b;
    for (double v : k.rotation)
        b.f64(v);
    for (double v : k.translation)
        b.f64(v);
    b.i32(k.headerCount);
    // The header is written by spending the stated count field by field. A count of 50 pays for
    // 28, 8, 4, 4 and 4 bytes and leaves 2 for the remainder. A field is written whole as soon as
    // anything is left, so a count of 30 still emits the full camera size, after which the rest
    // goes negative and the later fields are skipped.
    std::int64_t h = k.headerCount;
    if (h > 0) {
        for (float v : k.intrinsics)
            b.f32(v);
        h -= 28;
    }
    if (h > 0) {
        b.u32(k.cameraSize[0]).u32(k.cameraSize[1]);
        h -= 8;
    }
    if (h > 0) {
        b.u32(0);
        h -= 4;
    }
    if (h > 0) {
        b.u32(0);
        h -= 4;
    }
    if (h > 0) {
        b.u32(k.flag);
        h -= 4;
    }
    // The remainder is cut or zero-padded to exactly the bytes still owed, so a header count above
    // 48 matches what is written.
    if (h > 0)
        b.raw(k.headerRemainder.substr(0, static_cast<std::size_t>(h)))
            .zeros(static_cast<std::size_t>(h) - std::min<std::size_t>(h, k.headerRemainder.size()));
    b.u32(k.halfResolution).u32(k.colourSize[0]).u32(k.colourSize[1]).u32(k.depthSize[0]).u32(k.depthSize[1]);
    b.raw(k.colourTag.substr(0, 8)).u32(k.colourSection[0]).u32(k.colourSection[1]);
    // The loop runs over bytes, not pixels: a 2 by 2 section gives 12 values, each wrapped to 8
    // bits. The seed makes keyframes differ.
    for (std::uint32_t i = 0; i < k.colourSection[0] * k.colourSection[1] * 3; ++i)
        b.u8(static_cast<std::uint8_t>(i * 3 + k.seed));
    b.raw(k.depthTag.substr(0, 8)).u32(k.depthSection[0]).u32(k.depthSection[1]);
    for (std::uint32_t i = 0; i < k.depthSection[0] * k.depthSection[1]; ++i)
        b.put(static_cast<std::uint16_t>(1000 + i + k.seed));
    // Padding comes last because it depends on the full length; a longer body is never cut.
    if (b.size() < k.minimumLength)
        b.zeros(k.minimumLength - b.size());
    return b.str();
}

std::string exchangeFile(const std::vector<ExchangeRecordSpec>& records) {
    Bytes b;
    // The explicit length copies all 16 bytes even if one of them is zero.
    b.raw(std::string(velm_interface::kMagicExchange, 16));
    // An override replaces only the size field; the body is still written in full, so later
    // records then do not start where the size says.
    for (const auto& r : records)
        b.u32(r.id).i32(r.sizeOverride ? *r.sizeOverride : static_cast<std::int32_t>(r.body.size())).raw(r.body);
    return b.str();
}

} // namespace scene_writer
