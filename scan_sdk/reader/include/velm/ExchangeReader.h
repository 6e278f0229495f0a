// Reader of Tarvolinde exchange files: a magic, then id-tagged records with a few scene
// values, three poses and keyframe records holding one raw RGB and one raw 16-bit depth image.
#pragma once

#include "qgeom/Pose.h"
#include "velm/KeyframeData.h"

#include <cvd/image.h>
#include <cvd/rgb.h>

#include <array>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

// The same definition appears in the public SDK header, which callers include alone.
#ifndef TARVOLINDE_READ_EXCEPTION_DEFINED
#define TARVOLINDE_READ_EXCEPTION_DEFINED
namespace tarvolinde_interface {
struct ReadException {
    int code;
};
} // namespace tarvolinde_interface
#endif

namespace velm_interface {
class VelmQlFileInterface;
}

namespace tarvolinde_interface {

// Texts indexed by ReadException::code (0-5).
extern const std::string ExchangeReadExceptionMessages[6];

struct ExchangeRecord {
    std::uint32_t id = 0;
    std::vector<std::uint8_t> bytes;
};

struct ExchangeFileReader {
    std::vector<std::uint32_t> keyframeOffsets;
    // Size of each keyframe record, beside its offset, so that whole-file reading can check
    // its tables and hand each record its length.
    std::vector<std::int64_t> keyframeSizes;
    std::vector<ExchangeRecord> records;
    std::uint32_t frameCount = 0;
    std::uint32_t ppDone = 0;
    std::uint32_t outputTransformCode = 0;
    Pose poseC, poseB, poseA;
    std::array<float, 3> gravity{};
    bool done = false;
    void reset();
};

struct ExchangeKeyframe {
    Pose pose;
    float intrinsics[7] = {};
    std::uint32_t cameraImageSize[2] = {0, 0};
    bool flag = false;
    bool halfResolution = false;
    std::vector<std::uint8_t> headerRemainder;
    CVD::Image<CVD::Rgb<unsigned char>> colour;
    CVD::Image<unsigned short> depth;
    bool valid = false;
    void reset();
};

// Largest colour (and depth) pixel count of an exchange keyframe.
constexpr std::uint64_t kMaxExchangePixels = 16000000;

// Reads the magic at the stream's position (restoring it) and compares it.
bool isExchangeFile(std::istream& in);
void readExchangeRecords(ExchangeFileReader& reader, std::istream& in);
// Record list of the file at the stream's position, copied into the scene record.
void readExchangeScene(velm_interface::VelmQlFileInterface& scene, std::istream& in);
void readExchangeKeyframe(ExchangeKeyframe& kf, std::istream& in);
// The keyframe record at the stream's position into the keyframe object; on an exception the
// object is left as it was.
void unpackExchangeKeyframe(velm_interface::VelmKeyframeData& kf, std::istream& in);

} // namespace tarvolinde_interface
