// Writes scene files and keyframe records by the format's reading rules: block framing,
// the three file forms (BinaryData, LightData with an enciphered tail, LightData with
// partly enciphered records) and keyframe records field by field in both image layouts.
//
// Content blocks add their own body writers beside this one and hand their bodies to
// SceneSpec::blocks.
#pragma once

#include "velm/SceneFormat.h"

#include <cvd/image.h>
#include <cvd/rgb.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace scene_writer {

// Little-endian byte sink.
class Bytes {
public:
    template <class T>
    Bytes& put(const T& v) {
        char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        s_.append(b, sizeof(T));
        return *this;
    }
    Bytes& u8(std::uint8_t v) { return put(v); }
    Bytes& u32(std::uint32_t v) { return put(v); }
    Bytes& i32(std::int32_t v) { return put(v); }
    Bytes& u64(std::uint64_t v) { return put(v); }
    Bytes& f32(float v) { return put(v); }
    Bytes& f64(double v) { return put(v); }
    Bytes& raw(const std::string& b) {
        s_ += b;
        return *this;
    }
    Bytes& zeros(std::size_t n) {
        s_.append(n, '\0');
        return *this;
    }
    const std::string& str() const { return s_; }
    std::size_t size() const { return s_.size(); }

private:
    std::string s_;
};

// One block: header (type stored scrambled for LightData, i32 size) and body.
std::string block(std::uint32_t type, const std::string& body, int kind = velm_interface::BinaryData);
// A header with a size that differs from the body (for corrupt-file tests).
std::string blockWithSize(std::uint32_t type, std::int32_t size, const std::string& body,
                          int kind = velm_interface::BinaryData);
// Nine f64 of a row-major rotation and three f64 of a translation.
std::string poseBytes(const std::array<double, 9>& rotation, const std::array<double, 3>& translation);
std::array<double, 9> rotationZ(double angle);

struct TagDetection {
    std::int32_t id = 0;
    std::array<std::array<float, 3>, 4> corners{};
    std::array<std::array<float, 9>, 4> blocks{};
    std::uint32_t flag = 1;
};
struct TagCentre {
    std::int32_t id = 0;
    std::array<float, 3> centre{};
};

struct SubPose {
    std::array<double, 9> rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::array<double, 3> translation{};
};

enum class HeaderTail { None, Word, Full };

struct KeyframeSpec {
    std::array<double, 9> rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::array<double, 3> translation{};
    // Header fields 2 to lastField are written (and the tail only when it is 39).
    int lastField = 39;
    std::optional<std::uint32_t> headerLengthOverride;

    std::array<float, 9> camera{500.0f, 500.0f, 32.0f, 24.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    std::array<std::int32_t, 2> cameraImageSize{64, 48};
    std::uint32_t wordA = 0;
    std::uint32_t flagA = 0;
    std::vector<std::pair<std::uint32_t, float>> pairs;
    std::uint32_t greyIndicator = 0;
    std::string label;
    std::uint32_t secondGreyIndicator = 0;
    std::uint32_t unusedItems13 = 0;
    std::array<std::uint32_t, 3> flagsBCD{};
    std::vector<TagDetection> tags;
    std::int32_t wordB = -1;
    std::uint8_t byte20 = 0;
    std::vector<TagCentre> centres;
    std::array<float, 12> constraintMatrix{};
    std::vector<std::array<std::uint8_t, 16>> quads;
    std::uint64_t word24 = 0;
    SubPose subPose25;
    std::array<float, 24> constraintValues{};
    std::array<std::uint8_t, 16> headerBlock{};
    std::string auxiliary;
    std::int32_t alternateSetValue = -1;
    std::optional<std::uint32_t> primarySizeOverride, alternateSizeOverride;
    bool sizedLayout = true;
    std::array<std::uint32_t, 2> words34{};
    SubPose subPose35;
    std::uint32_t flag36 = 0;
    std::uint32_t flagE = 1;
    std::uint32_t wordC = 0, wordD = 0;

    HeaderTail tail = HeaderTail::None;
    std::uint64_t tailWord = 0;
    std::uint32_t deferredImages = 0;
    std::array<std::int32_t, 3> levelInfo{-1, -1, -1};
    std::array<std::uint8_t, 16> tailBlock{};
    std::uint32_t tailWord32 = 0;
    std::string headerRemainder;

    // Image part.
    std::uint32_t halfResolution = 0;
    std::array<std::int32_t, 2> colourSize{64, 48};
    std::array<std::int32_t, 2> depthSize{64, 48};
    // Sized layout: encoded frame image sections; image-file layout: image files. The grey
    // image is a section in the sized layout and a file otherwise; the second grey image
    // and the alternate set are files; the RGBA image is a section.
    std::string colour, depth, grey, secondGrey, rgba;
    std::string alternateColour, alternateDepth, alternateGrey;
    // Appended after the image part (bytes a reader must not need).
    std::string trailing;
};

std::string keyframeRecord(const KeyframeSpec& spec);

struct SceneBlock {
    std::uint32_t type = 0;
    std::string body;
};

enum class SceneForm { BinaryData, LightDataEncipheredTail, LightDataPartlyEnciphered };

struct SceneSpec {
    // Block 0 with the keyframe count is written first unless frameCount says otherwise.
    std::optional<std::uint32_t> frameCount;
    std::vector<SceneBlock> blocks;
    std::vector<std::string> keyframes;
    // Bytes of each record's enciphered head in the partly enciphered form (capped by the
    // record's length).
    std::uint32_t encipheredHead = 96;
    std::uint32_t variantWord = 1; // partly enciphered form
};

std::string writeScene(const SceneSpec& spec, SceneForm form,
                       const velm_interface::CipherSettings& cipher = velm_interface::CipherSettings::fromEnvironment());

// Encoded frame image sections with raw pixels (codec 0).
std::string rawColourSection(const CVD::BasicImage<CVD::Rgb<unsigned char>>& image);
std::string rawDepthSection(const CVD::BasicImage<unsigned short>& image);
std::string rawGreySection(const CVD::BasicImage<unsigned char>& image);
// Binary PNM files: P6 colour, P5 grey, P5 16-bit (maximum 65535, big-endian samples).
std::string pnmFile(const CVD::BasicImage<CVD::Rgb<unsigned char>>& image);
std::string pnmFile(const CVD::BasicImage<unsigned char>& image);
std::string pnmFile(const CVD::BasicImage<unsigned short>& image);

// Deterministic test pictures.
CVD::Image<CVD::Rgb<unsigned char>> patternColour(int w, int h, int seed);
CVD::Image<unsigned short> patternDepth(int w, int h, int seed, double positiveShare = 1.0);
CVD::Image<unsigned char> patternGrey(int w, int h, int seed);

// A complete keyframe: pose, every header field, two tags, colour, depth and grey images of
// w x h in the sized layout (raw sections) or as PNM files.
KeyframeSpec sampleKeyframe(int index, bool sizedLayout, int w = 64, int h = 48);

} // namespace scene_writer
