/*
 * Reads exchange files: a 16-byte magic followed by records of id, size and payload.
 * readExchangeRecords walks them once, storing small settings and raw records directly but noting
 * just the offset and size of each keyframe; readExchangeScene copies the result into the scene
 * interface. A keyframe is decoded separately by readExchangeKeyframe, from a stream already
 * placed at its body, and unpackExchangeKeyframe converts it to the scene's keyframe type. Format
 * errors are thrown as ReadException with a numeric code.
 */
#include "velm/ExchangeReader.h"

#include "velm/SceneRecord.h"
#include "velm/ValueReaders.h"

#include <cstring>

namespace tarvolinde_interface {

using velm_interface::position;
using velm_interface::readBoundedBytes;
using velm_interface::readF32;
using velm_interface::readF64;
using velm_interface::readI32;
using velm_interface::readU32;
using velm_interface::skipBytes;

// The order matches the numbers passed to fail: 0 for a wrong magic, 1 for a stream that ends
// right after it, 2 for a refused record, tag or section size, 3 for a bad keyframe.
const std::string ExchangeReadExceptionMessages[6] = {
    "Given file stream is not an Tarvolinde exchange file.",
    "Stream error.",
    "Encountered big, unknown block. Is this an Tarvolinde exchange file?",
    "Error Reading frame image.",
    "Can't read frame without having metadata.",
    "No frame image exists at the requested index.",
};

namespace {

[[noreturn]] void fail(int code) { throw ReadException{code}; }

// Sixteen characters plus the terminating zero, so comparisons give the length 16 instead of using
// sizeof, which is 17.
constexpr char kMagic[] = "QL_TARVOLINDE___";
constexpr std::int32_t kMinKeyframeRecord = 10001;
// Exclusive limit: a raw record of 79999999 bytes is accepted, one of 80000000 is refused. The
// keyframe minimum above is inclusive.
constexpr std::int32_t kMaxRawRecord = 80000000;

// 96 bytes: nine f64 of the rotation row by row, three f64 of the translation. Kept as read,
// scale 1.
Pose readRawPose(std::istream& in) {
    TooN::Matrix<3, 3, double> m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m[r][c] = readF64(in);
    TooN::Vector<3, double> t;
    for (int i = 0; i < 3; ++i)
        t[i] = readF64(in);
    Pose p;
    // Written through the const reference because assigning a matrix to a TooN rotation would
    // re-orthonormalise it and change the stored values.
    const_cast<TooN::Matrix<3, 3, double>&>(p.get_rotation().get_matrix()) = m;
    p.get_translation() = t;
    return p;
}

bool sectionSideOk(std::uint32_t v) { return v >= 10 && v <= 10000; }

void readTag(std::istream& in, const char* tag) {
    // Zero-filled so that a short read compares unequal to the tag and fails with code 2 as well.
    char got[8] = {};
    in.read(got, 8);
    if (std::memcmp(got, tag, 8) != 0)
        fail(2);
}

// Width and height of an image section; it must fit the size announced before the tags, or
// its pixels would land outside the image.
void readSectionSize(std::istream& in, std::uint32_t announcedW, std::uint32_t announcedH, std::uint32_t& w,
                     std::uint32_t& h) {
    w = readU32(in);
    h = readU32(in);
    if (!sectionSideOk(w) || !sectionSideOk(h) || w > announcedW || h > announcedH)
        fail(2);
}

} // namespace

void ExchangeFileReader::reset() { *this = ExchangeFileReader(); }

void ExchangeKeyframe::reset() { *this = ExchangeKeyframe(); }

// Looks at the start of the stream whatever its current position, then puts position and state
// back. The second clear is needed because a file under 16 bytes sets the fail bit, and seekg does
// nothing on a failed stream.
bool isExchangeFile(std::istream& in) {
    const std::streampos here = in.tellg();
    const std::ios_base::iostate state = in.rdstate();
    in.clear();
    in.seekg(0);
    char magic[16] = {};
    in.read(magic, 16);
    const bool match = in.gcount() == 16 && std::memcmp(magic, kMagic, 16) == 0;
    in.clear();
    in.seekg(here);
    in.setstate(state);
    return match;
}

void readExchangeRecords(ExchangeFileReader& r, std::istream& in) {
    r.reset();
    const std::uint64_t p = position(in);
    char magic[16] = {};
    in.read(magic, 16);
    if (std::memcmp(magic, kMagic, 16) != 0)
        fail(0);
    if (!in.good() || in.peek() == std::char_traits<char>::eof())
        fail(1);
    in.seekg(static_cast<std::streamoff>(p + 16));

    bool sawPoseC = false;
    while (in.good()) {
        const std::uint32_t id = readU32(in);
        const std::int32_t size = readI32(in);
        // The normal way out: after the last record no further id and size can be read.
        if (in.fail())
            break;
        // For the ids with their own case, size plays no part; the next record is expected right
        // behind the fixed payload.
        switch (id) {
        case 0: r.frameCount = readU32(in); break;
        case 4: r.poseA = readRawPose(in); break;
        case 6: r.ppDone = readU32(in); break;
        case 11:
            for (float& g : r.gravity)
                g = readF32(in);
            break;
        case 12: r.outputTransformCode = readU32(in); break;
        case 14: r.poseB = readRawPose(in); break;
        case 15:
            r.poseC = readRawPose(in);
            sawPoseC = true;
            break;
        default:
            if (id >= 1000 && id <= 0x7FFFFFFFu) {
                // Taken after id and size, so the offset points at the first byte of the keyframe
                // body, where readExchangeKeyframe has to start.
                r.keyframeOffsets.push_back(static_cast<std::uint32_t>(position(in)));
                if (size < kMinKeyframeRecord)
                    fail(3);
                r.keyframeSizes.push_back(size);
                skipBytes(in, static_cast<std::uint64_t>(size));
            } else {
                // A negative size cannot be a record length either.
                if (size >= kMaxRawRecord || size < 0)
                    fail(2);
                ExchangeRecord rec;
                rec.id = id;
                readBoundedBytes(in, rec.bytes, static_cast<std::uint64_t>(size));
                r.records.push_back(std::move(rec));
            }
            break;
        }
    }
    // Decided after the loop because record 4 may come at any place; without a record 15, poseC
    // equals poseA.
    if (!sawPoseC)
        r.poseC = r.poseA;
    r.done = true;
}

// The scene is touched only after all records are read, so an exception leaves it as it was.
// Members without a counterpart among the records get fixed values.
void readExchangeScene(velm_interface::VelmQlFileInterface& scene, std::istream& in) {
    ExchangeFileReader r;
    readExchangeRecords(r, in);
    scene.keyframeOffsets = r.keyframeOffsets;
    scene.keyframeSizes = r.keyframeSizes;
    scene.frameCount = r.frameCount;
    scene.highResCount = 1;
    scene.scanTime = 0;
    scene.ppDone = r.ppDone;
    scene.outputTransformCode = r.outputTransformCode;
    scene.block23Word = -1;
    scene.pose15 = r.poseC;
    scene.pose14 = r.poseB;
    scene.pose4 = r.poseA;
    scene.gravity = r.gravity;
    scene.unknownBlocks.clear();
    for (const ExchangeRecord& rec : r.records)
        scene.unknownBlocks.push_back(velm_interface::RawBlock{rec.id, rec.bytes});
    scene.block37Text.clear();
    scene.writerVersion.clear();
    scene.block16Text.clear();
}

void readExchangeKeyframe(ExchangeKeyframe& kf, std::istream& in) {
    kf.reset();
    double rot[9], t[3];
    for (double& v : rot)
        v = readF64(in);
    for (double& v : t)
        v = readF64(in);
    kf.pose = poseFromRotationTranslation(rot, t);

    // Each optional header field is present while the count left before it is positive.
    std::int64_t h = readI32(in);
    // The full header takes 28 + 8 + 4 + 4 + 4 = 48 bytes. A count of 50 leaves 2 for
    // headerRemainder; a count of 30 leaves 2 after the intrinsics, which still reads both image
    // sizes, drops to -6 and stops the rest.
    if (h > 0) {
        for (float& v : kf.intrinsics)
            v = readF32(in);
        h -= 28;
    }
    if (h > 0) {
        kf.cameraImageSize[0] = readU32(in);
        kf.cameraImageSize[1] = readU32(in);
        h -= 8;
    }
    if (h > 0) {
        (void)readU32(in);
        h -= 4;
    }
    if (h > 0) {
        (void)readU32(in);
        h -= 4;
    }
    if (h > 0) {
        kf.flag = readU32(in) != 0;
        h -= 4;
    }
    if (h > 0)
        readBoundedBytes(in, kf.headerRemainder, static_cast<std::uint64_t>(h));
    kf.halfResolution = readU32(in) != 0;
    const std::uint32_t W = readU32(in), Hc = readU32(in);
    const std::uint32_t Wd = readU32(in), Hd = readU32(in);
    // Widened before multiplying: 65536 by 65536 would wrap to 0 in 32 bits and slip under the
    // limit.
    const std::uint64_t colourPixels = std::uint64_t(W) * Hc;
    const std::uint64_t depthPixels = std::uint64_t(Wd) * Hd;
    if (colourPixels == 0 || colourPixels > kMaxExchangePixels || depthPixels > kMaxExchangePixels || !in.good())
        fail(3);

    kf.colour.resize(CVD::ImageRef(static_cast<int>(W), static_cast<int>(Hc)));
    // Sections may be smaller than the announced size, so pixels they do not cover must already be
    // zero.
    kf.colour.zero();
    kf.depth.resize(CVD::ImageRef(static_cast<int>(Wd), static_cast<int>(Hd)));
    if (depthPixels)
        kf.depth.zero();

    std::uint32_t w = 0, hgt = 0;
    readTag(in, "RGB8____");
    readSectionSize(in, W, Hc, w, hgt);
    // Read row by row since the section can be narrower than the image: with 640 announced and 320
    // stored, each read puts 960 bytes at the left of its row.
    for (std::uint32_t row = 0; row < hgt && in.good(); ++row)
        in.read(reinterpret_cast<char*>(kf.colour[static_cast<int>(row)]), static_cast<std::streamsize>(w) * 3);
    readTag(in, "DEPTH16_");
    readSectionSize(in, Wd, Hd, w, hgt);
    for (std::uint32_t row = 0; row < hgt && in.good(); ++row)
        in.read(reinterpret_cast<char*>(kf.depth[static_cast<int>(row)]), static_cast<std::streamsize>(w) * 2);
    if (!in.good())
        fail(3);
    // Reached only when both sections arrived in full; any earlier exit throws and leaves valid
    // unset after the reset.
    kf.valid = true;
}

void unpackExchangeKeyframe(velm_interface::VelmKeyframeData& kf, std::istream& in) {
    ExchangeKeyframe x;
    // Decoded into a local first, so a throw leaves the caller's kf unchanged.
    readExchangeKeyframe(x, in);
    kf.clear();
    kf.pose = x.pose;
    for (int i = 0; i < 7; ++i)
        kf.cameraParameters[static_cast<std::size_t>(i)] = x.intrinsics[i];
    // The exchange header supplies seven camera parameters; the last two slots are set to zero.
    kf.cameraParameters[7] = kf.cameraParameters[8] = 0.0f;
    kf.cameraImageSize = {static_cast<std::int32_t>(x.cameraImageSize[0]),
                          static_cast<std::int32_t>(x.cameraImageSize[1])};
    kf.headerWordA = 0;
    kf.headerFlagA = x.flag;
    kf.colourAtHalfResolution = x.halfResolution;
    kf.headerRemainder = std::move(x.headerRemainder);
    kf.colourImage.resize(x.colour.size());
    kf.colourImage.copyFrom(x.colour);
    kf.depthImage.resize(x.depth.size());
    if (x.depth.size().x > 0 && x.depth.size().y > 0)
        kf.depthImage.copyFrom(x.depth);
    kf.greyImage.clear();
    kf.secondGreyImage.clear();
    kf.valid = true;
}

} // namespace tarvolinde_interface
