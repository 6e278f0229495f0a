// Scene-wide queries of the facade: the fused AprilTags, scan date, scanner facts, texts,
// gravity and the scene pose.
#include "qbase/Assert.h"
#define QUILLON_BASE_EXCEPTIONS_DECLARED
#include "QuillonAPI.h"

#include "DocumentedExceptions.h"
#include "QlRecordFill.h"
#include "SceneStream.h"

#include "qgeom/Pose.h"
#include "qgeom/TagFusion.h"
#include "velm/SceneRecord.h"

#include <ctime>
#include <limits>
#include <memory>

namespace quillon_api {

void writeColumnMatrix(const TooN::Matrix<3, 3, double>& R, const TooN::Vector<3, double>& t, double* out) {
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) out[4 * c + r] = R[r][c];
        out[4 * c + 3] = 0.0;
    }
    for (int r = 0; r < 3; ++r) out[12 + r] = t[r];
    out[15] = 1.0;
}

namespace {
void fillTag(const AprilTagRecord& tag, QL_AprilTagInformation& out) {
    out.id = tag.id;
    out.valid = tag.valid;
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 3; ++k) out.corners[3 * i + k] = tag.points[i][k];
}

template <class Range, class Get>
int handOut(const Range& tags, std::size_t limit, QL_AprilTagInformation*& out, std::size_t& count, Get get) {
    out = nullptr;
    const std::size_t n = tags.size();
    if (n > limit) {
        count = 0;
        return 2;
    }
    count = n;
    if (n == 0) return 0;
    out = new QL_AprilTagInformation[n]();
    std::size_t i = 0;
    for (const auto& entry : tags) fillTag(get(entry), out[i++]);
    return 0;
}
} // namespace

int handOutTags(const std::map<std::int32_t, AprilTagRecord>& tags, std::size_t limit, QL_AprilTagInformation*& out,
                std::size_t& count) {
    return handOut(tags, limit, out, count, [](const auto& entry) -> const AprilTagRecord& { return entry.second; });
}

int handOutTags(const std::vector<AprilTagRecord>& tags, std::size_t limit, QL_AprilTagInformation*& out,
                std::size_t& count) {
    return handOut(tags, limit, out, count, [](const AprilTagRecord& t) -> const AprilTagRecord& { return t; });
}

} // namespace quillon_api

namespace {
bool sceneReady(const velm_interface::VelmQlFileInterface* scene) { return scene && scene->metadataRead; }
} // namespace

int QuillonAPI::getSceneAprilTagInformation(QL_AprilTagInformation*& out, std::size_t& count) {
    out = nullptr;
    if (path.empty()) return 3;
    // No scene open (the open failed, or refused the file): no tags.
    if (!stream || !stream->is_open()) {
        count = 0;
        return 0;
    }
    return quillon_api::onlyDocumentedExceptions([&] {
        // Read through the file open opened, not its path again: the path may name another file
        // by now (the scene renamed, another put in its place, or a relative path under another
        // working folder). Frames are read from the same stream at their own offsets; the
        // stream is set back to the start, its state cleared, however the read ends.
        struct Rewind {
            std::istream& in;
            ~Rewind() {
                in.clear();
                in.seekg(0);
            }
        } rewind{*stream};
        // A record of its own: the open scene and frame stay as they are.
        auto whole = std::make_unique<velm_interface::VelmQlFileInterface>();
        whole->readWholeFile(*stream, nullptr, nullptr, false, true, {}, true);
        std::vector<AprilTagRecord> tags;
        tags.reserve(50);
        qgeom::gatherSceneAprilTags(whole->keyframes, tags);
        return quillon_api::handOutTags(tags, quillon_api::kSceneTagLimit, out, count);
    });
}

int QuillonAPI::getScanDateAndTime(int& year, int& month, int& day, int& hour, int& minute, int& second,
                                   int& millisecond) {
    if (!sceneReady(scene)) return 1;
    if (scene->scanTime > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) return 1;
    const std::time_t t = static_cast<std::time_t>(scene->scanTime);
    std::tm local{};
    if (!localtime_r(&t, &local)) return 1;
    year = local.tm_year + 1900;
    month = local.tm_mon + 1;
    day = local.tm_mday;
    hour = local.tm_hour;
    minute = local.tm_min;
    second = local.tm_sec;
    millisecond = 0;
    return 0;
}

float QuillonAPI::getScannerRange() { return 4500.0f; }
const char* QuillonAPI::getScannerType() { return "Quillon Imager"; }
std::string QuillonAPI::getSceneCaption() { return scene ? scene->sceneCaption : std::string(); }
std::string QuillonAPI::getSceneDetails() { return scene ? scene->sceneDetails : std::string(); }

int QuillonAPI::getSceneGravity(float* out) const {
    if (!sceneReady(scene)) return 1;
    for (int i = 0; i < 3; ++i) out[i] = scene->gravity[i];
    return 0;
}

int QuillonAPI::getPositionAndOrientation(double* out) {
    if (!sceneReady(scene)) return 1;
    if (scene->outputTransformCode == 0) return 2;
    if (!out) return 3;
    Pose pose;
    if (scene->outputTransformCode == 1)
        pose = poseFromGravity(scene->gravity.data()).inverse();
    else if (scene->outputTransformCode == 2)
        pose = scene->pose4;
    quillon_api::writeColumnMatrix(pose.get_rotation().get_matrix(), pose.get_translation(), out);
    return 0;
}
