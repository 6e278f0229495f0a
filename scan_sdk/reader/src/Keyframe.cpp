/*
 * Unpacks one binary keyframe record into a VelmKeyframeData: a pose, a header of stated length,
 * then the images. RecordReader bounds the reads that go through it by the record and the stream,
 * a HeaderState counts the header bytes still to come, and imageBudget counts what the record has
 * left for images. The items have no markers, so they must be taken in exactly the order of the
 * stream, and one miscounted size shifts everything after it. Images arrive either as sections
 * whose sizes the header states or as files whose own structure gives their length. Short or
 * malformed data ends in a ReadException, and valid becomes true only at the very end.
 */
#include "velm/KeyframeData.h"

#include "velm/ImageFiles.h"
#include "velm/ReadException.h"
#include "velm/ValueReaders.h"

#include "qbase/Assert.h"
#include "qbase/ChunkedImage.h"
#include "qbase/FrameImages.h"
#include "qbase/MemInStreamBuffer.h"
#include "qbase/PnmHeader.h"
#include "qbase/Png.h"

#include <cvd/exceptions.h>
#include <cvd/image_io.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace velm_interface {

VelmKeyframeData::VelmKeyframeData() { clear(); }

// Puts every field that a short header may leave out at its default, so unpackKeyframe calls it
// first and then reads only what is present. Most defaults are zero or empty, but headerFlagE is
// true and headerWordB, alternateSetValue and deferredLevelInfo are -1; changing one changes the
// result for records that lack the field.
void VelmKeyframeData::clear() {
    pose = Pose();
    cameraParameters.fill(0.0f);
    cameraImageSize = {0, 0};
    headerWordA = 0;
    headerFlagA = false;
    colourAtHalfResolution = false;
    headerFlagE = true;
    deferredImages = 0;
    headerWordD = headerWordC = 0;
    label.clear();
    wordFloatPairs.clear();
    tagDetections.clear();
    quadRecords.clear();
    headerFlagB = headerFlagC = headerFlagD = false;
    headerWordB = -1;
    headerByte = 0;
    constraintMatrix.fill(0.0f);
    constraintValues.fill(0.0f);
    tailWord = 0;
    secondPoseSet = FramePoseSet();
    alternateSetValue = -1;
    headerBlock.fill(0);
    colourImage.clear();
    depthImage.clear();
    greyImage.clear();
    secondGreyImage.clear();
    rgbaImage = CVD::Image<Rgba8>();
    alternateColourImage.clear();
    alternateDepthImage.clear();
    alternateGreyImage.clear();
    deferredDepthPreview.clear();
    normalImage.clear();
    auxiliaryBlob.clear();
    sectionSizes.fill(0);
    hasSectionSizes = false;
    deferredDepthLevel = deferredColourOffset = deferredDepthOffset = deferredGreyOffset = 0;
    deferredLevelInfo = {-1, -1, -1};
    tailBlock.fill(0);
    // The first eight bytes of tailBlock default to these two floats rather than zero; a header
    // long enough to hold the block overwrites them.
    const float tailFloats[2] = {99999.9f, 1.0f};
    std::memcpy(tailBlock.data(), tailFloats, sizeof tailFloats);
    tailWord32 = 0;
    headerRemainder.clear();
    valid = false;
}

namespace {

// The stream of one record and the end that no item of the record may pass: the
// record's end when its size is known, else the stream's end (whichever comes first).
class RecordReader {
public:
    RecordReader(std::istream& in, std::uint64_t recordSize) : in_(in) {
        const std::uint64_t start = position(in);
        // A recordSize of 0 means unknown, and the largest 64-bit value then stands for no record
        // limit, leaving the stream's end as the only bound.
        recordEnd_ = recordSize > 0 ? start + recordSize : UINT64_MAX;
    }
    std::istream& in() { return in_; }
    std::uint64_t pos() { return position(in_); }
    // Bytes up to the record's end (or the stream's end when that comes first).
    std::uint64_t left() {
        const std::uint64_t p = pos();
        const std::uint64_t end = std::min(recordEnd_, streamEnd());
        // A position already past the end gives 0 instead of wrapping round to a huge unsigned
        // count.
        return p < end ? end - p : 0;
    }
    // A record cut short is ReadException 3.
    void ok() {
        if (!in_.good()) throwRead(3);
    }
    // An item of n bytes must fit in what is left of the record.
    void need(std::uint64_t n) {
        ok();
        const std::uint64_t p = pos();
        // Written as a subtraction so that neither side can overflow, as p + n could. With the end
        // at 100 and p at 90, n may be at most 10; with p at 120 the min makes the difference 0,
        // so only n = 0 passes.
        if (n > recordEnd_ - std::min(recordEnd_, p)) throwRead(3);
        // The stated record size may exceed what the stream really holds, so the stream is asked
        // as well.
        if (!fitsInStream(in_, n)) throwRead(3);
    }
    void skip(std::uint64_t n) {
        // The check must come before the seek, because seeking beyond the end need not put the
        // stream in a failed state.
        need(n);
        if (n) in_.seekg(static_cast<std::streamoff>(n), std::ios_base::cur);
        ok();
    }
    void bytes(std::string& out, std::uint64_t n) {
        // Checked before the resize, so a corrupt length raises an exception instead of causing a
        // huge allocation.
        need(n);
        out.resize(static_cast<std::size_t>(n));
        if (n) in_.read(out.data(), static_cast<std::streamsize>(n));
        ok();
    }

private:
    std::uint64_t streamEnd() {
        // Measured on first use and then kept; UINT64_MAX marks it as not yet measured.
        if (streamEnd_ == UINT64_MAX) streamEnd_ = pos() + bytesLeft(in_);
        return streamEnd_;
    }
    std::istream& in_;
    std::uint64_t recordEnd_ = UINT64_MAX;
    std::uint64_t streamEnd_ = UINT64_MAX;
};

// Gram-Schmidt on the rows in row order; false for a zero or non-finite row or a
// result that is not right-handed.
bool properRotation(const double m[9]) {
    double r[3][3];
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) r[i][k] = m[3 * i + k];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < i; ++j) {
            // Row j is already unit length, so the dot product alone is the amount to remove. For
            // rows (1,0,0) and (1,1,0), d is 1 and the second row becomes (0,1,0).
            const double d = r[i][0] * r[j][0] + r[i][1] * r[j][1] + r[i][2] * r[j][2];
            for (int k = 0; k < 3; ++k) r[i][k] -= d * r[j][k];
        }
        const double n = std::sqrt(r[i][0] * r[i][0] + r[i][1] * r[i][1] + r[i][2] * r[i][2]);
        // Written as a negated comparison so that NaN fails too. It also stops the division below
        // for a row that is zero or depends on the rows before it.
        if (!(n > 0.0) || !std::isfinite(n)) return false;
        for (int k = 0; k < 3; ++k) r[i][k] /= n;
    }
    const double flat[9] = {r[0][0], r[0][1], r[0][2], r[1][0], r[1][1], r[1][2], r[2][0], r[2][1], r[2][2]};
    // After normalising, the determinant is close to +1 or -1, so its sign alone tells a rotation
    // from a reflection.
    const double det = determinant3(flat);
    return det > 0.0;
}

// Consumes 12 doubles, 96 bytes, rotation first. It does not test the stream, so callers must call
// ok() before they use the values.
void readPoseWords(std::istream& in, double rotation[9], double translation[3]) {
    for (int i = 0; i < 9; ++i) rotation[i] = readF64(in);
    for (int i = 0; i < 3; ++i) translation[i] = readF64(in);
}

// Sub-pose of the header: accepted only with a rotation determinant in [0.95, 1.05].
void readSubPose(RecordReader& rd, Pose& a, Pose* b) {
    double rot[9], t[3];
    readPoseWords(rd.in(), rot, t);
    rd.ok();
    const double det = determinant3(rot);
    // A matrix outside the range is not an error: its 96 bytes are consumed and the destination
    // keeps its earlier value. A uniform scale of 1.01 gives 1.0303 and passes, 1.02 gives about
    // 1.061 and does not; NaN fails both comparisons.
    if (det >= 0.95 && det <= 1.05) {
        a = poseFromRotationTranslation(rot, t);
        if (b) *b = a;
    }
}

// A JPEG or TIFF file inside the record: its extent and size are found from its own
// structure first, so that nothing is allocated for a size beyond the image limits and the
// file cannot reach past the record; then exactly its bytes are read.
template <class T>
std::uint64_t readLocatedImageFile(RecordReader& rd, bool store, CVD::Image<T>& out) {
    std::istream& in = rd.in();
    const std::uint64_t start = rd.pos();
    const std::uint64_t avail = rd.left();
    ImageFileKind kind;
    ImageFileLayout layout;
    if (!locateImageFileInStream(in, start, avail, kind, layout)) throwRead(3);
    // Both the skip and the read below count from the current position, so the stream must stand
    // at start again once the file has been located.
    if (!store) {
        rd.skip(layout.bytes);
        return layout.bytes;
    }
    std::string file;
    rd.bytes(file, layout.bytes);
    if (!decodeImageFile(kind, file.data(), file.size(), out)) throwRead(3);
    return layout.bytes;
}

// An image file inside the record (PNG, grey/colour PNM, JPEG or TIFF), consuming exactly its bytes.
// With store false it is read past without keeping the pixels. Any truncated, missing or
// malformed file is ReadException 3.
template <class T>
std::uint64_t readImageFile(RecordReader& rd, bool store, CVD::Image<T>& out) {
    std::istream& in = rd.in();
    // Makes sure a byte exists inside the record before peek, whose result selects the format.
    rd.need(1);
    const std::uint64_t start = rd.pos();
    const int first = in.peek();
    // 137 is the first byte of the PNG signature.
    if (first == 137) {
        const std::uint64_t avail = rd.left();
        std::string png;
        if (readPngFromStream(in, png) != 0) throwRead(3);
        // The file must end inside the record.
        const std::uint64_t end = rd.pos();
        // The PNG reader is not told where the record ends, so the distance it moved is compared
        // with what was left before the call.
        if (end < start || end - start > avail) throwRead(3);
        rd.ok();
        if (store && !decodePngImage(png.data(), png.size(), out)) throwRead(3);
        return end - start;
    }
    // JPEG files begin with 0xFF, and TIFF files with II or MM for their byte order.
    if (first == 0xFF || first == 'I' || first == 'M') return readLocatedImageFile(rd, store, out);
    if (first != 'P') throwRead(3);
    const std::uint64_t avail = rd.left();
    std::string head;
    // Only the header is wanted here, so at most 4096 bytes are taken; the seek below then returns
    // to the start so that the file can be read whole.
    rd.bytes(head, std::min<std::uint64_t>(avail, 4096));
    in.seekg(static_cast<std::streamoff>(start));
    qbase::PnmHeader h;
    if (!qbase::parsePnmHeader(reinterpret_cast<const unsigned char*>(head.data()), head.size(), h) ||
        qbase::pnmLeastBytes(h) > avail || !qbase::pnmMaximumReadable(h, !std::is_same<T, unsigned short>::value))
        throwRead(3);
    std::string file;
    // Kinds 5 and up hold raw samples, so the header alone fixes the length and the file can be
    // skipped without decoding.
    if (h.kind >= 5) {
        const std::uint64_t total = qbase::pnmLeastBytes(h);
        if (!store) {
            rd.skip(total);
            return total;
        }
        rd.bytes(file, total);
    } else {
        // Text samples vary in width, so the end is known only after parsing. Everything left in
        // the record is loaded, and the file is decoded even when store is false, just to find its
        // length.
        rd.bytes(file, avail);
    }
    if (!qbase::pnmSamplesInFile(h, reinterpret_cast<const unsigned char*>(file.data()), file.size())) throwRead(3);
    MemInStreamBuffer buf(file.data(), file.size());
    std::istream fin(&buf);
    CVD::Image<T> img;
    try {
        CVD::img_load<T, CVD::PNM::Reader>(img, fin);
    } catch (const CVD::Exceptions::All&) {
        throwRead(3);
    }
    if (!qbase::pnmSamplesRead(h, fin)) throwRead(3);
    // Decoding may stop at the end of the buffer with eof set, and tellg would then report -1; the
    // flags are cleared first. If the position is still negative, the whole buffer counts as
    // consumed.
    fin.clear();
    const std::streampos used = fin.tellg();
    const std::uint64_t consumed = used < 0 ? file.size() : static_cast<std::uint64_t>(static_cast<std::streamoff>(used));
    in.clear();
    // For text files the stream has moved to the end of the available bytes, so it is put back to
    // just after this image, where the next item starts.
    in.seekg(static_cast<std::streamoff>(start + consumed));
    rd.ok();
    if (store) out = img;
    return consumed;
}

// Header bytes not yet accounted for. The count is signed because it may go below zero once the
// header has ended, and more() then stays false for all later fields.
struct HeaderState {
    std::int64_t remaining;
    bool more() const { return remaining > 0; }
};

} // namespace

// Fills kf from the record at the current position of the stream. An exception leaves kf partly
// filled with valid false. With metadataOnly it stops before the images; with skipImageDecoding it
// moves past them, so that the stream still advances over the record.
void unpackKeyframe(VelmKeyframeData& kf, std::istream& in, std::uint64_t recordSize, bool preferAlternateImages,
                    bool metadataOnly, bool skipImageDecoding, bool disallowDeferredImages) {
    kf.clear();
    RecordReader rd(in, recordSize);
    // Bytes that may still go to images. Without a record size it starts at the largest 32-bit
    // signed value.
    std::int64_t imageBudget = recordSize ? static_cast<std::int64_t>(recordSize) : 2147483647;

    // Pose.
    double rot[9], t[3];
    readPoseWords(in, rot, t);
    rd.ok();
    // An unusable main pose is fatal and has its own code, 9, unlike the sub-poses of the header,
    // which are merely left out.
    if (!properRotation(rot)) throwRead(9);
    kf.pose = poseFromRotationTranslation(rot, t);
    imageBudget -= 96;

    const std::uint32_t H = readU32(in);
    rd.ok();
    imageBudget -= H;
    HeaderState hs{static_cast<std::int64_t>(H)};
    // Reads a field if any header bytes remain and subtracts its size either way. With H = 36, the
    // 28 and 8 byte fields bring the count to 0, and every later field keeps its default. The size
    // given must equal the bytes the callback consumes.
    auto field = [&](std::int64_t size, auto&& read) {
        if (hs.more()) {
            read();
            rd.ok();
        }
        hs.remaining -= size;
    };

    std::uint32_t greyIndicator = 0, secondGreyIndicator = 0, primarySectionsSize = 0, alternateSetSize = 0;

    field(28, [&] {
        for (int i = 0; i < 7; ++i) kf.cameraParameters[i] = readF32(in);
    });
    field(8, [&] {
        kf.cameraImageSize[0] = readI32(in);
        kf.cameraImageSize[1] = readI32(in);
    });
    field(4, [&] { readU32(in); });
    field(4, [&] { kf.headerWordA = readU32(in); });
    field(4, [&] { kf.headerFlagA = readU32(in) != 0; });
    {   // 7: word-float pairs
        std::uint32_t n = 0;
        if (hs.more()) {
            n = readU32(in);
            // The count is checked against the remaining bytes before reserve, so a corrupt n
            // cannot request gigabytes. The product is taken in 64 bits, as n * 8 could wrap in
            // 32.
            rd.need(std::uint64_t(n) * 8);
        }
        hs.remaining -= 4;
        kf.wordFloatPairs.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            WordFloatPair p;
            p.word = readU32(in);
            p.value = readF32(in);
            rd.ok();
            kf.wordFloatPairs.push_back(p);
            hs.remaining -= 8;
        }
    }
    field(4, [&] { greyIndicator = readU32(in); });
    {   // 9: label
        // The label is the text 0 when the header has ended or states a length of zero.
        std::string label(1, '0');
        if (hs.more()) {
            const std::uint32_t len = readU32(in);
            rd.ok();
            hs.remaining -= 4;
            if (len != 0 && hs.more()) {
                rd.bytes(label, len);
                hs.remaining -= len;
                // Cuts at the first NUL: the five bytes a, b, NUL, c, d give ab. Without a NUL,
                // find returns npos and the min keeps the full length.
                label.resize(std::min(label.find('\0'), label.size()));
            }
        } else {
            hs.remaining -= 4;
        }
        kf.label = std::move(label);
    }
    field(4, [&] { secondGreyIndicator = readU32(in); });
    field(16, [&] { rd.skip(16); });
    field(4, [&] { rd.skip(4); });
    {   // 13: items not used, skipped whatever remains of the header
        std::uint32_t k = 0;
        if (hs.more()) {
            k = readU32(in);
            rd.ok();
        }
        hs.remaining -= 4;
        rd.skip(std::uint64_t(k) * 52);
        hs.remaining -= std::int64_t(k) * 52;
    }
    field(4, [&] { kf.headerFlagB = readU32(in) != 0; });
    field(4, [&] { kf.headerFlagC = readU32(in) != 0; });
    field(4, [&] { kf.headerFlagD = readU32(in) != 0; });
    std::vector<AprilTagRecord> detections;
    {   // 17: first tag list
        std::uint32_t m = 0;
        if (hs.more()) {
            m = readU32(in);
            // Each detection takes 4 bytes of id, 48 of points, 144 of corner blocks and 4 of
            // valid flag, 200 in all.
            rd.need(std::uint64_t(m) * 200);
        }
        hs.remaining -= 4;
        detections.reserve(m);
        for (std::uint32_t j = 0; j < m; ++j) {
            AprilTagRecord r;
            r.id = readI32(in);
            for (int c = 0; c < 4; ++c)
                for (int k = 0; k < 3; ++k) r.points[c][k] = readF32(in);
            for (int c = 0; c < 4; ++c)
                for (int k = 0; k < 9; ++k) r.cornerBlocks[c][k] = readF32(in);
            r.valid = readU32(in) != 0 ? 1 : 0;
            rd.ok();
            detections.push_back(r);
            hs.remaining -= 200;
        }
    }
    field(4, [&] { kf.headerWordB = readI32(in); });
    field(8, [&] {
        kf.cameraParameters[7] = readF32(in);
        kf.cameraParameters[8] = readF32(in);
    });
    field(1, [&] { kf.headerByte = readValue<std::uint8_t>(in); });
    {   // 21: second tag list, naming the detections that are kept
        std::uint32_t m2 = 0;
        if (hs.more()) {
            m2 = readU32(in);
            rd.ok();
        }
        hs.remaining -= 4;
        // Entry j must carry the id of detection j, so the kept detections are the first m2 of the
        // first list. If this list is missing or empty, none reach kf.
        if (m2 > detections.size()) throwRead(3);
        rd.need(std::uint64_t(m2) * 16);
        for (std::uint32_t j = 0; j < m2; ++j) {
            const std::int32_t id = readI32(in);
            float c[3];
            for (float& v : c) v = readF32(in);
            rd.ok();
            hs.remaining -= 16;
            AprilTagRecord& d = detections[j];
            if (id != d.id) throwRead(3);
            for (int k = 0; k < 3; ++k) d.points[4][k] = c[k];
            // Runs after the centre has been put in points[4] and before the detection is copied
            // into kf. Should an id occur twice, the later detection replaces the earlier one.
            d.settleCentre();
            kf.tagDetections[d.id] = d;
        }
    }
    field(48, [&] {
        for (float& v : kf.constraintMatrix) v = readF32(in);
    });
    {   // 23: quad records
        std::uint32_t c = 0;
        if (hs.more()) {
            c = readU32(in);
            rd.need(std::uint64_t(c) * 16);
        }
        hs.remaining -= 4;
        kf.quadRecords.resize(c);
        for (std::uint32_t i = 0; i < c; ++i) {
            in.read(reinterpret_cast<char*>(kf.quadRecords[i].bytes), 16);
            rd.ok();
            hs.remaining -= 16;
        }
    }
    field(8, [&] { kf.secondPoseSet.words64[1] = readU64(in); });
    {
        // One stored pose fills both slot 1 and slot 3. The 96 bytes are subtracted whether or not
        // the pose is accepted, since they were read in either case.
        if (hs.remaining >= 1) readSubPose(rd, kf.secondPoseSet.poses[1], &kf.secondPoseSet.poses[3]);
        hs.remaining -= 96;
    }
    field(96, [&] {
        for (float& v : kf.constraintValues) v = readF32(in);
    });
    field(16, [&] { in.read(reinterpret_cast<char*>(kf.headerBlock.data()), 16); });
    if (hs.more()) {   // 28: auxiliary blob
        const std::uint32_t b = readU32(in);
        rd.ok();
        if (b != 0) {
            HV_CHECK_INPUT(b >= 1 && b <= 4999999, "keyframe auxiliary data longer than 4,999,999 bytes");
            if (metadataOnly) {
                // The blob stays empty here, but its bytes must still be passed to reach the
                // header fields behind it.
                rd.skip(b);
            } else {
                rd.need(b);
                kf.auxiliaryBlob.resize(b);
                in.read(reinterpret_cast<char*>(kf.auxiliaryBlob.data()), b);
                rd.ok();
            }
        }
        hs.remaining -= 4 + std::int64_t(b);
    } else {
        hs.remaining -= 4;
    }
    field(4, [&] { kf.alternateSetValue = readI32(in); });
    field(4, [&] { primarySectionsSize = readU32(in); });
    field(4, [&] { alternateSetSize = readU32(in); });
    field(4, [&] { kf.hasSectionSizes = readU32(in) != 0; });
    field(16, [&] {
        for (auto& s : kf.sectionSizes) s = readI32(in);
    });
    field(8, [&] {
        kf.secondPoseSet.words32[1] = readU32(in);
        kf.secondPoseSet.words32[0] = readU32(in);
    });
    {
        if (hs.remaining >= 1) readSubPose(rd, kf.secondPoseSet.poses[2], nullptr);
        hs.remaining -= 96;
    }
    field(4, [&] { kf.secondPoseSet.words32[2] = readU32(in) != 0 ? 1u : 0u; });
    field(4, [&] { kf.headerFlagE = readU32(in) != 0; });
    field(4, [&] { kf.headerWordC = readU32(in); });
    field(4, [&] { kf.headerWordD = readU32(in); });
    // Tail of the header.
    if (hs.remaining == 8) {
        // Exactly eight bytes left means that the tail holds only this word; any other positive
        // count starts with deferredImages instead.
        kf.tailWord = readU64(in);
        rd.ok();
    } else if (hs.more()) {
        kf.deferredImages = readU32(in);
        hs.remaining -= 4;
        // Each group is read only while bytes remain. With 50 bytes left, the groups of 4, 12, 20
        // and 8 leave 6, which are kept unparsed in headerRemainder.
        if (hs.more()) {
            for (auto& v : kf.deferredLevelInfo) v = readI32(in);
            hs.remaining -= 12;
        }
        if (hs.more()) {
            in.read(reinterpret_cast<char*>(kf.tailBlock.data()), 16);
            kf.tailWord32 = readU32(in);
            hs.remaining -= 20;
        }
        if (hs.more()) {
            kf.tailWord = readU64(in);
            hs.remaining -= 8;
        }
        rd.ok();
        if (hs.more()) {
            rd.need(static_cast<std::uint64_t>(hs.remaining));
            kf.headerRemainder.resize(static_cast<std::size_t>(hs.remaining));
            in.read(reinterpret_cast<char*>(kf.headerRemainder.data()), hs.remaining);
            rd.ok();
        }
    }
    // Must follow the header, which may have set the field; from here on, sized sections are
    // decoded or skipped rather than deferred.
    if (disallowDeferredImages) kf.deferredImages = 0;
    // The resolution flag and the four image sizes that follow are five words of 4 bytes.
    imageBudget -= 20;

    // Image part.
    kf.colourAtHalfResolution = readU32(in) != 0;
    rd.ok();
    if (metadataOnly) {
        // On this path the camera image size is reset although the header gave one, and valid
        // stays false.
        kf.cameraImageSize = {0, 0};
        return;
    }
    const std::int64_t wc = readI32(in), hc = readI32(in), wd = readI32(in), hd = readI32(in);
    const bool alternateOnly = preferAlternateImages && kf.alternateSetValue > 0;
    if (alternateOnly) kf.auxiliaryBlob.clear();
    if (!skipImageDecoding) {
        // The products are formed in 64 bits, so large 32-bit sizes cannot wrap. Heights have no
        // lower bound of their own: with a width of at least 50, a product of 250 already forces a
        // positive height, and 50 x 5 is the smallest image at that width.
        const bool colourOk = wc >= 50 && hc <= 10000 && wc * hc >= 250 && wc * hc <= 16000000;
        const bool depthOk = wd >= 50 && hd <= 10000 && wd * hd >= 250 && wd * hd <= 5000000;
        if (!colourOk || !depthOk) throwRead(3);
    }
    rd.ok();

    const bool store = !skipImageDecoding;
    std::string section;
    auto readSectionBytes = [&](std::int64_t s) {
        rd.bytes(section, static_cast<std::uint64_t>(s));
    };

    if (alternateOnly) {
        rd.skip(primarySectionsSize);
    } else {
        if (kf.hasSectionSizes) {
            const std::int64_t sc = kf.sectionSizes[0];
            if (sc > 0 && imageBudget > 0) {
                // Deferral is tested before skipImageDecoding. For colour it keeps only the
                // position where the section starts and moves on.
                if (kf.deferredImages) {
                    kf.deferredColourOffset = static_cast<std::uint32_t>(rd.pos());
                    rd.skip(sc);
                } else if (skipImageDecoding) {
                    rd.skip(sc);
                } else {
                    readSectionBytes(sc);
                    auto img = decodeColourFrameImage(section, 0);
                    HV_CHECK_INPUT(img.size() == CVD::ImageRef(int(wc), int(hc)),
                                   "decoded colour image differs from its stated size");
                    kf.colourImage.adopt(std::move(img));
                }
                imageBudget -= sc;
            }
            const std::int64_t sd = kf.sectionSizes[1];
            if (sd > 0 && imageBudget > 0) {
                if (kf.deferredImages) {
                    // The position is taken before the bytes are read, so that the stored offset
                    // points at the start of the section. Unlike colour, deferred depth is decoded
                    // at once into a preview, even when skipImageDecoding is set.
                    const std::uint64_t p = rd.pos();
                    readSectionBytes(sd);
                    MemInStreamBuffer buf(section.data(), section.size());
                    std::istream sin(&buf);
                    CVD::Image<unsigned short> preview;
                    // With deferredLevelInfo[1] at its default of -1 the argument is 5; a stored 1
                    // makes it 3.
                    readChunkedImage(sin, preview, 4 - kf.deferredLevelInfo[1]);
                    kf.deferredDepthPreview.adopt(std::move(preview));
                    kf.deferredDepthLevel = 4;
                    kf.deferredDepthOffset = static_cast<std::uint32_t>(p);
                } else if (skipImageDecoding) {
                    rd.skip(sd);
                } else {
                    readSectionBytes(sd);
                    auto img = decodeDepthFrameImage(section, 0);
                    HV_CHECK_INPUT(img.size() == CVD::ImageRef(int(wd), int(hd)),
                                   "decoded depth image differs from its stated size");
                    kf.depthImage.adopt(std::move(img));
                }
                imageBudget -= sd;
            }
        } else if (imageBudget > 0) {
            if (!skipImageDecoding)
                HV_CHECK_INPUT(kf.deferredImages == 0, "deferred images need sized sections");
            CVD::Image<Rgb8> colour;
            CVD::Image<unsigned short> depth;
            // Without section sizes the files lie back to back, colour then depth, and each
            // reports the bytes it used. A size that is not positive means that no file is
            // present, which can only happen with skipImageDecoding, because the range check above
            // rejects it otherwise.
            if (wc > 0 && hc > 0) {
                imageBudget -= static_cast<std::int64_t>(readImageFile(rd, store, colour));
                if (!skipImageDecoding) HV_CHECK_INPUT(imageBudget > 0, "keyframe image budget exhausted");
            }
            if (wd > 0 && hd > 0) imageBudget -= static_cast<std::int64_t>(readImageFile(rd, store, depth));
            if (store) {
                kf.colourImage.adopt(std::move(colour));
                kf.depthImage.adopt(std::move(depth));
            }
        }
        if (greyIndicator == 1 && imageBudget > 0) {
            const std::int64_t sg = kf.sectionSizes[2];
            // Grey falls back to a self-delimiting file when no positive section size is given,
            // even if the other images are sized.
            if (kf.hasSectionSizes && sg > 0) {
                if (kf.deferredImages) {
                    kf.deferredGreyOffset = static_cast<std::uint32_t>(rd.pos());
                    rd.skip(sg);
                } else if (skipImageDecoding) {
                    rd.skip(sg);
                } else {
                    readSectionBytes(sg);
                    auto img = decodeGreyFrameImage(section, 0);
                    HV_CHECK_INPUT(img.data() != nullptr && img.size().x > 0 && img.size().y > 0,
                                   "grey frame image did not decode");
                    kf.greyImage.adopt(std::move(img));
                }
                imageBudget -= sg;
            } else {
                CVD::Image<unsigned char> grey;
                imageBudget -= static_cast<std::int64_t>(readImageFile(rd, store, grey));
                if (store) kf.greyImage.adopt(std::move(grey));
            }
        }
        if (secondGreyIndicator == 1 && imageBudget > 0) {
            CVD::Image<unsigned char> grey;
            imageBudget -= static_cast<std::int64_t>(readImageFile(rd, store, grey));
            if (store) kf.secondGreyImage.adopt(std::move(grey));
        }
        const std::int64_t sr = kf.sectionSizes[3];
        // This section is read only if the budget covers all of it, while the earlier ones need
        // just a positive budget.
        if (sr > 0 && imageBudget >= sr) {
            if (skipImageDecoding) {
                rd.skip(sr);
            } else {
                readSectionBytes(sr);
                auto img = decodeColourFrameImageRgba(section, 0);
                HV_CHECK_INPUT(img.data() != nullptr && img.size().x > 0, "RGBA frame image did not decode");
                kf.rgbaImage = img;
            }
            imageBudget -= sr;
        }
    }
    // Alternate set.
    CVD::Image<Rgb8> altColour;
    CVD::Image<unsigned short> altDepth;
    CVD::Image<unsigned char> altGrey;
    // The alternate files follow the primary images as colour, depth and then grey. Any nonzero
    // greyIndicator announces the grey file here, while the primary grey image needs the value 1.
    if (!skipImageDecoding && kf.alternateSetValue > 0) {
        HV_CHECK_INPUT(imageBudget > 0, "keyframe image budget exhausted before the alternate images");
        imageBudget -= static_cast<std::int64_t>(readImageFile(rd, true, altColour));
        imageBudget -= static_cast<std::int64_t>(readImageFile(rd, true, altDepth));
        if (greyIndicator != 0) imageBudget -= static_cast<std::int64_t>(readImageFile(rd, true, altGrey));
        HV_CHECK_INPUT(in.good() && imageBudget >= 0, "alternate images overran their keyframe");
    } else if (alternateSetSize > 0) {
        // Nothing is decoded on this path, so the size stated in the header is what carries the
        // stream past the alternate set.
        rd.skip(alternateSetSize);
        imageBudget -= alternateSetSize;
        HV_CHECK_INPUT(in.good() && imageBudget >= 0, "alternate images overran their keyframe");
    }
    // If no alternate set was read, these are empty images.
    kf.alternateColourImage.adopt(std::move(altColour));
    kf.alternateDepthImage.adopt(std::move(altDepth));
    kf.alternateGreyImage.adopt(std::move(altGrey));

    if (!in.good()) throwRead(3);
    kf.valid = true;
}

} // namespace velm_interface
