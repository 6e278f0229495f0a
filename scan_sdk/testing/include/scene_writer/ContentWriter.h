// Body writers for the scene-content blocks (annotations, fields, measurements, control items,
// photos, preview, pose arrays, scene graph, GNSS and pose-set blocks) and for exchange files.
// Optional parts are written only when asked for, so that each block can be read back with
// and without each of them. The members of a block description that have no value of their
// own start empty ({}), so that a description may be written with its leading members only.
#pragma once

#include "scene_writer/SceneWriter.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace scene_writer {

// Text: i32 length and bytes. Wide text: i32 byte count and UTF-16LE code units.
std::string text(const std::string& s);
std::string wideText(const std::u16string& s);
// Sized bytes with a u64 length (or the older u32 length).
std::string sizedBytes(const std::string& bytes, bool u32Length = false);

struct AnnotationCommonSpec {
    int generation = 3; // 1, 2 or 3
    std::string id = "annotation-id";
    std::array<float, 3> position{1.0f, 2.0f, 3.0f};
    std::uint8_t blockFlag = 1;
    // First generation only.
    std::string caption = "caption";
    std::string details = "details";
    // SE(3) logarithm: translation part, rotation vector.
    std::array<double, 6> poseLog{};
    std::uint32_t blockWord = 0;
    // First generation, optional in this order: web link, field list, aux bytes, trailing.
    std::optional<std::string> webLink{};
    // Items of the field list: (key, type, value bytes as the type stores them).
    struct ListItem {
        std::string key;
        std::uint32_t type = 0;
        std::string value;
    };
    std::optional<std::vector<ListItem>> fieldList{};
    std::optional<std::int32_t> fieldListCount{}; // overrides the item count when set
    // Second and third generations.
    std::string typeName = "Point";
    std::uint32_t typeCode = 1;
    std::optional<std::array<std::uint8_t, 16>> aux{};
    std::optional<std::u16string> wideTypeName{}; // second generation
    std::string trailing{};
};
std::string annotationCommonBody(const AnnotationCommonSpec& spec);

struct CoverageTreeSpec {
    std::uint8_t headerFlag = 0;
    std::uint32_t headerWord = 0;
    std::int32_t minX = 0, maxX = 4, minY = 0, maxY = 4;
    std::vector<std::uint8_t> states{1};
    std::vector<std::array<std::uint32_t, 4>> children{{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    std::optional<std::uint32_t> cellCountOverride;
    double originX = 0, originY = 0, cellSizeX = 1, cellSizeY = 1;
    std::uint8_t flagA = 0, flagB = 0;
};
std::string coverageTreeBytes(const CoverageTreeSpec& t);

struct PrimitiveSpec {
    bool cylinder = false;
    std::array<double, 3> point{0, 0, 0};
    std::array<double, 3> direction{0, 0, 1};
    double radius = 1.0;
    std::uint8_t inward = 0;
    CoverageTreeSpec coverage;
    std::array<double, 3> aux{};
    std::int32_t linkedIndex = 5;
};
std::string primitiveGeometryBytes(const PrimitiveSpec& p);

// A typed annotation block: kind, inner type (plain or in its stored LightData form), inner
// size, inner body, tail.
std::string typedAnnotationBody(std::uint8_t kind, std::uint32_t innerType, const std::string& inner,
                                const std::string& tail);
// The block number of kind `member` (0 common, 1 primitive, 2 photo, 3 unfinished, 4 coord)
// in generation g.
std::uint32_t annotationBlockType(int generation, int member);

struct PhotoTail { // first-generation photo block tail and unfinished-photo parts
    std::int32_t width = 4, height = 3;
    std::string name = "photo.jpg";
    std::string imageBytes = "JPEGDATA";
};
std::string photoBlockTail(const PhotoTail& p);
std::string unfinishedTail(std::uint8_t statusFlag, std::uint8_t statusByte, const PhotoTail& p,
                           std::optional<std::int32_t> source, std::optional<std::int32_t> index);

struct FieldBlockSpec {
    std::int32_t annotationIndex = 0;
    std::uint32_t secondWord = 0;
    std::string name = "field";
    std::uint32_t secondaryFlag = 1;
    std::uint32_t enabledFlag = 0;
    // Class part, in the block's own order, built with the helpers above.
    std::string classPart{};
    std::string trailing{};
};
std::string fieldBlockBody(const FieldBlockSpec& f);

struct MeasurementSpec {
    std::string id = "measure";
    std::array<float, 3> start{0, 0, 0}, end{1, 0, 0}, refA{0, 0, 0}, refB{0, 0, 0};
    std::uint8_t flag = 1;
    std::uint32_t refWordA = 0;
    std::int32_t refIndexA = -1;
    std::uint32_t refWordB = 0;
    std::int32_t refIndexB = -1;
    std::optional<std::string> label{};
    std::string trailing{};
};
std::string measurementBody(const MeasurementSpec& m);

std::string controlTargetBody(const std::string& id, const std::string& name, const std::array<double, 3>& p,
                              std::uint8_t flag, const std::string& trailing = {});
std::string targetDistanceBody(const std::string& id, const std::string& a, const std::string& b, double distance,
                               const std::string& trailing = {});
std::string referencePointBody(const std::string& name, const std::array<float, 3>& p,
                               const std::string& trailing = {});

// Block 500/501 payload. Groups after the photo are written while `lastField` (1-13, the
// field numbers of the block) allows.
struct HiResPhotoSpec {
    std::string photo{};
    std::string thumbnail{};
    std::array<double, 7> poseLog{};
    float floatA = 2.0f, floatB = 3.0f, floatC = 4.0f;
    std::uint64_t word = 77;
    std::int32_t tag = 9;
    std::array<double, 7> secondPoseLog{};
    std::array<float, 9> matrix{1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::array<std::uint32_t, 2> words{11, 12};
    std::string textA = "a", textB = "bb";
    std::int32_t index = 3;
    std::string extra{};
    int lastField = 13;
};
std::string hiResPhotoBody(const HiResPhotoSpec& p);
// A small baseline JPEG of w x h (grey), for photo blocks.
std::string tinyJpeg(int w, int h);

std::string previewBody(std::uint32_t w, std::uint32_t h, const std::string& imageFile);

struct PoseListSpec {
    std::vector<std::array<std::uint32_t, 4>> items; // words 0, 1, 2 and 4
    std::array<double, 7> poseLog{};
    std::array<float, 3> a{}, b{};
    std::uint8_t keep = 1;
};
std::string poseListBody(const PoseListSpec& p);
std::string sceneGraphBody(std::uint8_t loaded, const std::string& xml);

struct GnssSpec {
    double primary = 1, second = 2, c = 3, d = 4, f = 5, h = 6, i = 7, j = 8;
    std::array<std::uint32_t, 7> firstTime{1, 2, 3, 4, 5, 6, 7}, secondTime{8, 9, 10, 11, 12, 13, 14};
    std::uint32_t e = 15, g = 16;
    // Optional parts, in order: K, L, (M and four texts), N, extra.
    int optionalParts = 5;
    double k = 17, l = 18, n = 19;
    std::uint32_t m = 20;
    std::array<std::string, 4> texts{"ta", "tb", "tc", "td"};
    std::string extra;
};
std::string gnssBody(const GnssSpec& g);
std::string poseSetBody(const std::array<double, 7>& poseLog, std::uint64_t word, std::uint32_t first,
                        std::uint32_t second);

// Exchange files: magic, then records {u32 id, u32 size, body}.
struct ExchangeKeyframeSpec {
    std::array<double, 9> rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::array<double, 3> translation{};
    std::int32_t headerCount = 48; // bytes of the optional header fields
    std::array<float, 7> intrinsics{500, 500, 16, 12, 0, 0, 0};
    std::array<std::uint32_t, 2> cameraSize{32, 24};
    std::uint32_t flag = 1;
    std::string headerRemainder = "REST"; // written when headerCount exceeds 48
    std::uint32_t halfResolution = 0;
    std::array<std::uint32_t, 2> colourSize{32, 24}, depthSize{32, 24};
    std::string colourTag = "RGB8____", depthTag = "DEPTH16_";
    std::array<std::uint32_t, 2> colourSection{32, 24}, depthSection{32, 24};
    int seed = 1;
    // Padding so that the record reaches the exchange reader's minimum length.
    std::size_t minimumLength = 10001;
};
std::string exchangeKeyframeBody(const ExchangeKeyframeSpec& k);
struct ExchangeRecordSpec {
    std::uint32_t id = 0;
    std::string body{};
    std::optional<std::int32_t> sizeOverride{};
};
std::string exchangeFile(const std::vector<ExchangeRecordSpec>& records);

} // namespace scene_writer
