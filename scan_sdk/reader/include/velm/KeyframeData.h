// The keyframe object filled from a keyframe record, and the record reader.
#pragma once

#include "qbase/ThreadSafeImage.h"
#include "qgeom/AprilTagRecord.h"
#include "qgeom/Pose.h"

#include <cvd/image.h>
#include <cvd/rgb.h>
#include <cvd/rgba.h>

#include <array>
#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

// Four similarity poses and a few words, held by keyframes and by the scene record.
struct FramePoseSet {
    Pose poses[4];
    std::uint64_t words64[2] = {0, 0};
    // The third word is also used as a one-byte flag.
    std::uint32_t words32[3] = {0, 0, 0};
    std::uint8_t reserved[32] = {};
    std::uint32_t tailWord32 = 0;
    std::uint64_t tailWords64[2] = {0, 0};
};

struct Item20 {
    std::uint8_t bytes[20] = {};
};
struct Item64 {
    std::uint8_t bytes[64] = {};
};

class ReferenceFrame {
public:
    virtual ~ReferenceFrame() = default;
    virtual const Pose& framePose() const = 0;
    virtual const std::map<std::int32_t, AprilTagRecord>& frameTagDetections() const = 0;
    virtual const std::vector<Item64>& frameItems64() const = 0;
    virtual void frameReserved() = 0;
    virtual FramePoseSet& framePoseSet() { return poseSet_; }
    virtual int frameZero() const { return 0; }
    virtual void frameNoOp1() {}
    virtual void frameNoOp2() {}
    virtual double* frameDouble() { return &value_; }

protected:
    std::vector<Item20> baseItems_;
    double value_ = 0.0;
    std::uint64_t word_ = 0;
    FramePoseSet poseSet_;
};

namespace velm_interface {

using Rgb8 = CVD::Rgb<unsigned char>;
using Rgba8 = CVD::Rgba<unsigned char>;

struct WordFloatPair {
    std::uint32_t word = 0;
    float value = 0.0f;
};

class VelmKeyframeData : public ReferenceFrame {
public:
    VelmKeyframeData();
    VelmKeyframeData(const VelmKeyframeData&) = default;
    VelmKeyframeData& operator=(const VelmKeyframeData&) = default;
    ~VelmKeyframeData() override = default;

    const Pose& framePose() const override { return pose; }
    const std::map<std::int32_t, AprilTagRecord>& frameTagDetections() const override { return tagDetections; }
    const std::vector<Item64>& frameItems64() const override { return items64; }
    void frameReserved() override {}

    // Every member back to its default; images released.
    void clear();

    Pose pose;
    std::array<float, 9> cameraParameters{};
    std::array<std::int32_t, 2> cameraImageSize{};
    std::uint32_t headerWordA = 0;
    bool headerFlagA = false;
    bool colourAtHalfResolution = false;
    bool headerFlagE = true;
    std::uint32_t deferredImages = 0;
    std::uint32_t headerWordD = 0;
    std::uint32_t headerWordC = 0;
    std::string label;
    std::vector<WordFloatPair> wordFloatPairs;
    std::map<std::int32_t, AprilTagRecord> tagDetections;
    std::vector<Item20> quadRecords;
    bool headerFlagB = false, headerFlagC = false, headerFlagD = false;
    std::int32_t headerWordB = -1;
    std::uint8_t headerByte = 0;
    std::array<float, 12> constraintMatrix{};
    std::array<float, 24> constraintValues{};
    std::uint64_t tailWord = 0;
    FramePoseSet secondPoseSet;
    std::int32_t alternateSetValue = -1;
    std::array<std::uint8_t, 16> headerBlock{};

    ThreadSafeImage<Rgb8> colourImage;
    ThreadSafeImage<unsigned short> depthImage;
    ThreadSafeImage<unsigned char> greyImage;
    ThreadSafeImage<unsigned char> secondGreyImage;
    CVD::Image<Rgba8> rgbaImage;
    ThreadSafeImage<Rgb8> alternateColourImage;
    ThreadSafeImage<unsigned short> alternateDepthImage;
    ThreadSafeImage<unsigned char> alternateGreyImage;
    ThreadSafeImage<unsigned short> deferredDepthPreview;

    std::vector<std::uint8_t> auxiliaryBlob;
    std::array<std::int32_t, 4> sectionSizes{};
    bool hasSectionSizes = false;
    std::uint32_t deferredDepthLevel = 0;
    std::uint32_t deferredColourOffset = 0;
    std::uint32_t deferredDepthOffset = 0;
    std::uint32_t deferredGreyOffset = 0;
    std::array<std::int32_t, 3> deferredLevelInfo{-1, -1, -1};
    std::array<std::uint8_t, 16> tailBlock{};
    std::uint32_t tailWord32 = 0;
    std::vector<std::uint8_t> headerRemainder;
    bool valid = false;

    // Not filled by the reader: the normals computation and other consumers use them.
    ThreadSafeImage<TooN::Vector<4, float>> normalImage;
    ThreadSafeImage<Rgb8> extraColourImage;
    std::vector<Item64> items64;
    std::array<std::string, 7> texts;
    std::int32_t extraWords[2] = {-1, -1};
};

// Reads one keyframe record from the stream's current position. recordSize is the
// record's byte size, 0 when unknown; an item that does not fit in the record (or, with
// no size, the stream) is ReadException 3, as is a record cut short anywhere.
void unpackKeyframe(VelmKeyframeData& keyframe, std::istream& in, std::uint64_t recordSize,
                    bool preferAlternateImages, bool metadataOnly, bool skipImageDecoding,
                    bool disallowDeferredImages);

} // namespace velm_interface
