// The scene record: everything read from a scene file except the keyframe images, and the
// interface through which the file is read.
//
// Hook points for the content blocks (annotations, fields, measurements, control items,
// photos, preview, scene graph, pose and GNSS blocks):
//  - members go into SceneContentLists (SceneContentLists.h), which this record derives from;
//  - readContentBlock (ContentBlocks.cpp) gets every block whose type isContentBlock names,
//    with the stream at the block body, and returns true when it read the block; a false
//    return steps over the block by its size.
#pragma once

#include "velm/KeyframeData.h"
#include "velm/ReadException.h"
#include "velm/SceneContentLists.h"
#include "velm/SceneFormat.h"

#include "qbase/JobQueue.h"

#include <cvd/image.h>
#include <cvd/rgba.h>

#include <array>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velm_interface {

struct RawBlock {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> body;
};

struct Block20Item {
    std::array<std::uint8_t, 16> bytes{};
    std::uint32_t extra = 0;
};

struct SampleRecord {
    std::uint64_t word = 0;
    std::array<std::uint8_t, 48> bytes{};
};

struct MarkerSlot {
    std::array<float, 4> values{};
    float unusedValue = 0.0f;
    std::uint32_t index = 0xFFFFFFFFu;
    bool flag = false;
};

struct MatrixRecord {
    std::array<float, 16> first{};
    std::uint32_t unused1 = 0;
    std::array<float, 16> second{};
    std::array<std::uint32_t, 4> words{};
    std::uint32_t unused2 = 0;
    std::array<std::uint32_t, 2> pair{};
    std::vector<std::array<float, 3>> points;
    std::uint32_t kind = 0;
    std::uint8_t flag = 0;
};

// The flags of one metadata read.
struct MetadataFlags {
    bool skipPreview = false;
    bool skipTexts = false;
    bool skipAnnotations = false;
    bool skipPoseArrays = false;
};

class VelmQlFileInterface : public SceneContentLists {
public:
    VelmQlFileInterface();

    // Resets the members that a new read resets (see the member list).
    void clear();

    // Reads the block sequence from the start of the file (the stream's position). The
    // caller has set kind from detectFileKind and passes the same value.
    void readMetadata(int kind, std::istream& in, bool skipPreview, bool skipTexts, bool skipAnnotations,
                      bool skipPoseArrays);
    // Loads keyframe index into the caller's keyframe object.
    void readKeyframe(std::istream& in, int index, VelmKeyframeData& keyframe);
    // Reads metadata and every keyframe of the file at path into keyframes. False when the
    // path cannot be opened; every other failure is an exception.
    bool readWholeFile(const std::string& path, SharedProgress* progress, const std::set<int>* exclusion,
                       bool parallel, bool preferAlternate, std::function<void(VelmKeyframeData*)> onKeyframe,
                       bool skipImages);
    // The same read from a file already open: file is read from its start with seeks of its
    // own, and its position and state are left where the read ends (the caller restores
    // them when it goes on reading the stream).
    void readWholeFile(std::istream& file, SharedProgress* progress, const std::set<int>* exclusion, bool parallel,
                       bool preferAlternate, std::function<void(VelmKeyframeData*)> onKeyframe, bool skipImages);

    // Reset by clear().
    std::vector<VelmKeyframeData> keyframes;
    std::vector<std::uint32_t> keyframeOffsets;
    std::vector<std::int64_t> keyframeSizes;
    std::vector<float> block18Floats;
    std::vector<std::array<std::uint32_t, 2>> block19Pairs;
    std::vector<Block20Item> block20Items;
    std::vector<RawBlock> unknownBlocks;
    std::string block37Text;
    std::uint32_t frameCount = 0;
    std::uint32_t highResCount = 0;
    std::uint64_t scanTime = 0;
    std::uint64_t sceneId = 0;
    std::uint32_t ppDone = 0;
    std::uint32_t block7Word = 0;
    std::uint32_t appendStart = 0;
    std::uint32_t outputTransformCode = 0;
    std::int32_t block23Word = -1;
    std::int32_t basePpDone = -1;
    std::uint32_t block21Word = 0;
    std::uint32_t block17Word = 0;
    std::uint32_t headerLength = 0;
    std::uint32_t block34Word = 0;
    Pose pose15;
    Pose pose14;
    Pose pose4;
    std::array<double, 3> block29Values{};
    std::int32_t block30Word = -1;
    std::uint32_t block29Word = 0;
    std::uint32_t block35Word = 0;
    std::int32_t block36Word = -1;
    float block33Value = 1.0f;
    std::optional<Pose> pose24;
    std::array<float, 3> gravity{};
    std::uint32_t block22Word = 0;
    std::array<std::int32_t, 2> block26Words{-1, -1};
    std::uint32_t block31Word = 1;
    std::vector<std::uint8_t> block27Bytes;
    std::string writerVersion;
    std::string block16Text;
    bool metadataRead = false;
    std::vector<SampleRecord> sampleRecords;
    std::array<MarkerSlot, 2> markerSlots{};
    std::array<std::array<float, 3>, 2> vectorPair41{};
    std::vector<MatrixRecord> matrixRecords;
    std::uint32_t formatValue = 5;
    std::string block499Text;

    // Reset by clear() too, so that a second read shows nothing of the first file.
    FramePoseSet poseSet;
    std::string sceneCaption;
    std::string sceneDetails;
    std::string sceneText420;
    CVD::Image<CVD::Rgba<unsigned char>> preview;
    // Left alone by clear().
    std::uint32_t variantWord = 1;
    int kind = BinaryData;
    // Key and IV of this record's deciphering; refreshed from the environment when a
    // deciphering read starts.
    CipherSettings cipher = CipherSettings::builtIn();

private:
    void readBlocks(std::istream& in, const MetadataFlags& flags);
    void applyEndRules(std::istream& in, const MetadataFlags& flags, bool sawBlock15, const Pose& lastPose4);
};

// Block types whose readers live with the scene content.
bool isContentBlock(std::uint32_t type);
// Reads one content block at the stream's position (the body of size bytes); false when
// no reader takes it, and the caller then steps over it by its size.
bool readContentBlock(VelmQlFileInterface& scene, std::istream& in, std::uint32_t type, std::int32_t size,
                      const MetadataFlags& flags);

// Deciphers with the scene's cipher settings (see decipherBytes).
void decipherPayload(const VelmQlFileInterface& scene, int variantWord, std::uint8_t* out, const std::uint8_t* in,
                     std::size_t length);

struct RecordSource {
    const bool* partlyEnciphered = nullptr;
    std::istream* stream = nullptr;
    const VelmQlFileInterface* scene = nullptr;
};
// One keyframe record body of size bytes; a partly enciphered body (u32 n, n enciphered
// bytes, plain rest) gives its deciphered head followed by the plain rest.
void readPartlyEncipheredBlock(const RecordSource& source, std::int32_t size, std::string& out);

// A keyframe counts as valid when ppDone is non-zero, its depth image is empty, or at
// least a fifth of its depth pixels are positive.
bool keyframeDepthValid(std::uint32_t ppDone, const CVD::BasicImage<unsigned short>& depth);

} // namespace velm_interface
