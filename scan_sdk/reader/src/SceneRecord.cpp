/*
 * Walks the blocks of a scene file, each a type, a size and a body, and stores their values in a
 * VelmQlFileInterface. readMetadata empties the record, notes the file kind and starts readBlocks,
 * which dispatches on the type until the stream or its readable part ends. Keyframe bodies are not
 * kept here: their offsets and sizes are noted, so that readKeyframe or readWholeFile can come
 * back for them. applyEndRules runs last, because its fallbacks depend on which blocks turned up.
 */
#include "velm/SceneRecord.h"

#include "velm/ValueReaders.h"

#include "qbase/Assert.h"
#include "qbase/FrameImages.h"
#include "qbase/ImageFilters.h"

#include <cstring>

namespace velm_interface {

VelmQlFileInterface::VelmQlFileInterface() { clear(); }

// The constructor and readMetadata both rely on this for the values a file leaves unset. The 5 in
// formatValue doubles as a mark: applyEndRules turns it into 16 for LightData.
void VelmQlFileInterface::clear() {
    keyframes.clear();
    keyframeOffsets.clear();
    keyframeSizes.clear();
    block18Floats.clear();
    block19Pairs.clear();
    block20Items.clear();
    unknownBlocks.clear();
    block37Text.clear();
    frameCount = highResCount = 0;
    scanTime = sceneId = 0;
    ppDone = block7Word = appendStart = outputTransformCode = 0;
    block23Word = basePpDone = -1;
    block21Word = block17Word = headerLength = block34Word = 0;
    pose15 = pose14 = pose4 = Pose();
    block29Values = {0.0, 0.0, 0.0};
    block29Word = 0;
    block30Word = -1;
    block35Word = 0;
    block36Word = -1;
    block33Value = 1.0f;
    pose24.reset();
    gravity = {0.0f, 0.0f, 0.0f};
    block22Word = 0;
    block26Words = {-1, -1};
    block31Word = 1;
    block27Bytes.clear();
    writerVersion.clear();
    block16Text.clear();
    metadataRead = false;
    sampleRecords.clear();
    markerSlots = {};
    vectorPair41 = {};
    matrixRecords.clear();
    formatValue = 5;
    block499Text.clear();
    // A record read again holds only the new file's texts, preview, pose set and content.
    sceneCaption.clear();
    sceneDetails.clear();
    sceneText420.clear();
    preview = CVD::Image<CVD::Rgba<unsigned char>>();
    poseSet = FramePoseSet();
    clearContent();
}

namespace {

// Takes 96 bytes: nine doubles of rotation row by row, then three of translation. Row 1, column 2
// comes from rot[5].
Pose readPoseBlock(std::istream& in) {
    double rot[9], t[3];
    for (double& v : rot) v = readF64(in);
    for (double& v : t) v = readF64(in);
    // Stored as read: the rotation is neither checked nor made orthonormal.
    Pose p;
    TooN::Matrix<3, 3, double> m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m[r][c] = rot[3 * r + c];
    // The matrix is written through a cast because building the rotation from a matrix in TooN
    // would make it orthonormal and so change the stored numbers.
    const_cast<TooN::Matrix<3, 3, double>&>(p.get_rotation().get_matrix()) = m;
    p.get_translation() = TooN::makeVector(t[0], t[1], t[2]);
    return p;
}

bool inRange(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) { return v >= lo && v <= hi; }

// Blocks that skipAnnotations steps over by their size.
bool annotationLike(std::uint32_t t) {
    return inRange(t, 200, 205) || inRange(t, 250, 254) || inRange(t, 300, 305) || inRange(t, 310, 314) ||
           inRange(t, 350, 355) || t == 405 || inRange(t, 410, 413) || t == 499 || t == 500 || t == 501;
}

} // namespace

void VelmQlFileInterface::readMetadata(int fileKind, std::istream& in, bool skipPreview, bool skipTexts,
                                       bool skipAnnotations, bool skipPoseArrays) {
    clear();
    const MetadataFlags flags{skipPreview, skipTexts, skipAnnotations, skipPoseArrays};
    kind = fileKind;
    if (!in.good() || in.peek() == std::char_traits<char>::eof()) throwRead(1);
    readBlocks(in, flags);
}

void VelmQlFileInterface::readBlocks(std::istream& in, const MetadataFlags& flags) {
    const std::uint64_t p = position(in);
    // Positions are u32 in the format: files of 4 GiB or more cannot be described.
    if (p + bytesLeft(in) > 0xFFFFFFFFull) throwRead(8);
    // The walk starts 16 bytes past the caller's position, so the stream has to stand on the first
    // byte of the file identifier. LightData has one more word before its first block, which puts
    // that block at byte 20 instead of 16.
    in.seekg(static_cast<std::streamoff>(p + 16));
    if (kind == LightData) variantWord = readU32(in);
    const bool partlyEnciphered = kind == LightData && static_cast<std::int32_t>(variantWord) > 0;

    bool sawBlock15 = false;
    Pose lastPose4;
    while (in.good()) {
        std::uint32_t type = readU32(in);
        std::int32_t size = readI32(in);
        // The ordinary way out: past the last block there is no full type and size to read.
        if (in.fail()) break;
        if (kind == LightData) {
            type = unscrambleRecordType(kind, type);
            // From headerLength on the bytes are enciphered and make no sense as block heads. With
            // headerLength 500, a head at 492 ends at 500 and is still read, while one at 500 ends
            // at 508 and stops the walk. Until block 42 has set headerLength the test is off.
            if (variantWord == 0 && headerLength > 0 && position(in) > headerLength) break;
        }
        if (size < 0) throwRead(8);
        // Depends on block 9 having come first, as that sets writerVersion; the block is then
        // handled as 25 bytes instead of 28.
        if (type == 28 && size == 28 && writerVersion.find("0.15.2019111600 (2f2b5e)") != std::string::npos) size = 25;
        const std::uint64_t usize = static_cast<std::uint64_t>(size);

        // Types from 1000 with the top bit clear are keyframes. The cast of the offset to 32 bits
        // loses nothing, as larger files were refused at the start.
        if (type >= 1000 && type <= 0x7FFFFFFFu) {
            const std::uint64_t body = position(in);
            keyframeOffsets.push_back(static_cast<std::uint32_t>(body));
            // Small records are measured by unpacking them, since their size field cannot be
            // relied on. Partly enciphered records cannot be parsed here: their head is
            // enciphered, so they are stepped over by their size.
            if (size <= 10000 && !partlyEnciphered) {
                // The probe is thrown away; what counts is where unpacking leaves the stream. A
                // body starting at 2000 and left at 2600 is recorded as 600 bytes.
                VelmKeyframeData probe;
                unpackKeyframe(probe, in, 0, false, false, false, false);
                keyframeSizes.push_back(static_cast<std::int64_t>(position(in) - body));
            } else {
                skipBytes(in, usize);
                keyframeSizes.push_back(size);
            }
            continue;
        }
        if (flags.skipAnnotations && annotationLike(type)) {
            skipBytes(in, usize);
            continue;
        }
        if (isContentBlock(type)) {
            if (!readContentBlock(*this, in, type, size, flags)) skipBytes(in, usize);
            continue;
        }
        // Many cases read a fixed layout without consulting size, and the next head is read from
        // wherever a case stops. A case changed to read too few or too many bytes would therefore
        // throw off the blocks after it.
        switch (type) {
        case 0: frameCount = readU32(in); break;
        case 1: highResCount = readU32(in); break;
        case 2: scanTime = readU64(in); break;
        case 4:
            pose4 = readPoseBlock(in);
            lastPose4 = pose4;
            break;
        case 5: sceneId = readU64(in); break;
        case 6: ppDone = readU32(in); break;
        case 7: block7Word = readU32(in); break;
        case 8: appendStart = readU32(in); break;
        // Read even under skipTexts, since the size rule for block 28 needs it; applyEndRules
        // empties it afterwards.
        case 9: readBoundedBytes(in, writerVersion, usize); break;
        case 11:
            for (float& g : gravity) g = readF32(in);
            break;
        case 12: outputTransformCode = readU32(in); break;
        case 13: basePpDone = readI32(in); break;
        case 14: pose14 = readPoseBlock(in); break;
        case 15:
            pose15 = readPoseBlock(in);
            sawBlock15 = true;
            break;
        case 16:
            if (!flags.skipTexts && size > 0)
                readBoundedBytes(in, block16Text, usize);
            else
                skipBytes(in, usize);
            break;
        case 17: block17Word = readU32(in); break;
        case 18: {
            block18Floats.clear();
            for (std::uint64_t i = 0, n = usize / 4; i < n && in.good(); ++i) {
                const float v = readF32(in);
                if (in) block18Floats.push_back(v);
            }
            break;
        }
        case 19: {
            block19Pairs.clear();
            for (std::uint64_t i = 0, n = usize / 8; i < n && in.good(); ++i) {
                // Braces fix the order of the two reads from left to right; as function arguments
                // their order would be unspecified.
                std::array<std::uint32_t, 2> pr{readU32(in), readU32(in)};
                if (in) block19Pairs.push_back(pr);
            }
            break;
        }
        case 20: {
            block20Items.clear();
            for (std::uint64_t i = 0, n = usize / 16; i < n && in.good(); ++i) {
                Block20Item it;
                in.read(reinterpret_cast<char*>(it.bytes.data()), 16);
                if (in) block20Items.push_back(it);
            }
            break;
        }
        case 21: block21Word = readU32(in); break;
        case 22: block22Word = readU32(in); break;
        case 23: block23Word = readI32(in); break;
        case 24: pose24 = readPoseBlock(in); break;
        case 25: skipBytes(in, usize); break;
        case 26:
            block26Words[0] = readI32(in);
            block26Words[1] = readI32(in);
            break;
        case 27: readBoundedBytes(in, block27Bytes, usize); break;
        case 29:
            for (double& v : block29Values) v = readF64(in);
            block29Word = readU32(in);
            break;
        case 30: block30Word = readI32(in); break;
        case 31: block31Word = readU32(in); break;
        case 32: formatValue = readU32(in); break;
        case 33:
            HV_CHECK_INPUT(size == 4, "block 33 with a size other than 4");
            block33Value = readF32(in);
            break;
        case 34: block34Word = readU32(in); break;
        case 35: block35Word = readU32(in); break;
        case 36: block36Word = readI32(in); break;
        case 37: readBoundedBytes(in, block37Text, usize); break;
        case 40:
            for (MarkerSlot& s : markerSlots) {
                for (float& v : s.values) v = readF32(in);
                s.index = readU32(in);
                s.flag = readI32(in) > 0;
            }
            break;
        case 41:
            for (auto& v : vectorPair41)
                for (float& c : v) c = static_cast<float>(readF64(in));
            break;
        case 42: headerLength = readU32(in); break;
        case 400: readSceneTextBlock(in, sceneCaption, size); break;
        case 401: readSceneTextBlock(in, sceneDetails, size); break;
        case 420: readSceneTextBlock(in, sceneText420, size); break;
        case 410: {
            MatrixRecord r;
            readMatrix4x4Block(in, r.first);
            readMatrix4x4Block(in, r.second);
            for (auto& w : r.words) w = readU32(in);
            for (auto& w : r.pair) w = readU32(in);
            r.flag = static_cast<std::uint8_t>(readU32(in) & 0xFF);
            r.kind = 3;
            if (in) matrixRecords.push_back(r);
            // The fixed part is 156 bytes, 128 of them the two matrices; a block of 160 has its
            // last 4 bytes stepped over.
            if (size > 156) skipBytes(in, usize - 156);
            break;
        }
        case 411:
        case 412: {
            MatrixRecord r;
            r.flag = static_cast<std::uint8_t>(readU32(in) & 0xFF);
            r.kind = type == 411 ? 1 : 2;
            if (in) matrixRecords.push_back(r);
            if (size > 4) skipBytes(in, usize - 4);
            break;
        }
        case 413: {
            const std::uint32_t n = readU32(in);
            if (!in) break;
            // A record takes 8 + 48 = 56 bytes after the 4-byte count, so n = 2 demands a size of
            // 116. The 64-bit product cannot wrap, and a false count is refused before the loop
            // starts.
            HV_CHECK_INPUT(n < 1048576 && std::uint64_t(size) == 56ull * n + 4, "block 413 count impossible");
            for (std::uint32_t i = 0; i < n && in.good(); ++i) {
                SampleRecord r;
                r.word = readU64(in);
                in.read(reinterpret_cast<char*>(r.bytes.data()), 48);
                if (in) sampleRecords.push_back(r);
            }
            break;
        }
        case 499: {
            const std::uint32_t n = readU32(in);
            if (in) readBoundedBytes(in, block499Text, n);
            break;
        }
        default:
            // An unknown block of 80,000,000 bytes or more is taken as a sign of a wrong file;
            // smaller ones are kept whole with their type.
            if (size >= 80000000) throwRead(2);
            {
                RawBlock raw;
                raw.type = type;
                readBoundedBytes(in, raw.body, usize);
                if (in) unknownBlocks.push_back(std::move(raw));
            }
            break;
        }
    }
    applyEndRules(in, flags, sawBlock15, lastPose4);
}

void VelmQlFileInterface::applyEndRules(std::istream& in, const MetadataFlags& flags, bool sawBlock15,
                                        const Pose& lastPose4) {
    if (!flags.skipPreview && (preview.data() == nullptr || preview.size().x <= 0) && kind != LightData &&
        !keyframeOffsets.empty()) {
        // The walk usually ends with the fail flag set, and tellg would then give -1 and leave no
        // position to return to.
        if (!in.good()) in.clear();
        const std::streampos back = in.tellg();
        in.seekg(static_cast<std::streamoff>(keyframeOffsets.front()));
        VelmKeyframeData first;
        unpackKeyframe(first, in, 0, false, false, false, false);
        if (first.colourImage.data() && first.colourImage.size().x > 0 && first.colourImage.size().y > 0) {
            if (preview.size() != first.colourImage.size()) preview.resize(first.colourImage.size());
            convertRgbToRgba(first.colourImage, kInvalidColourMarker, preview, 1, nullptr);
        }
        in.clear();
        in.seekg(back);
    }
    // Without a block 15 the last block 4 pose stands in, or a default Pose if there was none.
    if (!sawBlock15) pose15 = lastPose4;
    if (flags.skipTexts) {
        writerVersion.clear();
        block16Text.clear();
    }
    // Keyframes found outweigh the count from block 0: a stated 10 with 8 found becomes 8. With
    // none found the stated count stays, which readWholeFile needs to check an enciphered payload.
    if (!keyframeOffsets.empty() && keyframeOffsets.size() != frameCount)
        frameCount = static_cast<std::uint32_t>(keyframeOffsets.size());
    metadataRead = true;
    if (formatValue == 5 && kind == LightData) formatValue = 16;
}

} // namespace velm_interface
