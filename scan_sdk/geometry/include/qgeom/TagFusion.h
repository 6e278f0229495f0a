// AprilTags of a whole scene: every keyframe's detections moved to the world with the
// keyframe's pose, grouped by id and proximity, and each group fitted with one similarity pose
// of a unit square by an iteratively reweighted Gauss-Newton solver.
#pragma once

#include "qgeom/AprilTagRecord.h"
#include "qgeom/Pose.h"

#include <cstdint>
#include <map>
#include <vector>

namespace qgeom {

// The leading fields of a detection with its five points (corners 0-3, centre) in the world.
struct AprilTagObservation {
    std::int32_t id = -1;
    float points[5][3] = {};
    std::uint8_t valid = 1;
    float weight = 1.0f;
    std::uint32_t word = 0;
    float value = 1.0f;
};

// One fused tag while solving: model point i is pose * m_i with the unit square's corners
// m0..m3 and the centre m4 = (0.5, 0.5, h).
struct AprilTagEstimate {
    std::int32_t id = -1;
    Pose pose;
    double h = 0;
    std::uint8_t valid = 0;
    float weight = 1.0f;
    float robustScale = 0;

    TooN::Vector<3, double> modelPoint(int i) const;
};

// A keyframe as the fusion sees it: camera-to-world transform (inverse of the stored pose) and
// its detections in camera coordinates, ascending id.
struct TagKeyframe {
    Pose cameraToWorld;
    const std::map<std::int32_t, AprilTagRecord>* detections = nullptr;
};

constexpr float kTagMergeDistance = 50.0f;
constexpr float kTagSeedMinDepth = 15.0f;
constexpr int kTagWeightRange = 4500;

double tagObservationWeight(float z, int range);
// RMS distance of the five points; -1 when either side is not valid.
double tagRmsDistance(const AprilTagEstimate& estimate, const AprilTagObservation& observation);
AprilTagEstimate initialTagEstimate(const AprilTagObservation& observation);
// Needs at least one observation, one weight each and a positive total weight (internal
// check). A start that is not finite gives an estimate with valid 0; a step that is not finite
// stops at the last finite estimate.
AprilTagEstimate solveAprilTagPose(const std::vector<AprilTagObservation>& observations,
                                   const std::vector<double>& weights, float centreFactor);
void fuseAprilTagsAcrossKeyframes(const std::vector<TagKeyframe>& keyframes, std::vector<AprilTagEstimate>& out,
                                  float threshold);
AprilTagRecord tagEstimateToRecord(const AprilTagEstimate& estimate);

// Keyframes offer framePose() (world to camera) and frameTagDetections().
template <class Keyframes>
void gatherSceneAprilTags(const Keyframes& keyframes, std::vector<AprilTagRecord>& out) {
    out.clear();
    std::vector<TagKeyframe> entries;
    entries.reserve(keyframes.size());
    for (const auto& keyframe : keyframes) entries.push_back({keyframe.framePose().inverse(), &keyframe.frameTagDetections()});
    std::vector<AprilTagEstimate> estimates;
    fuseAprilTagsAcrossKeyframes(entries, estimates, kTagMergeDistance);
    out.reserve(estimates.size());
    for (const AprilTagEstimate& e : estimates) out.push_back(tagEstimateToRecord(e));
}

} // namespace qgeom
