/*
 * Checks how detections of the same tag in several keyframes are fused into scene tags. Most tests
 * build synthetic squares, store them as detections in fake keyframes and let gatherSceneAprilTags
 * group and merge them in world coordinates. Others call the solver, the weight and the distance
 * function directly on observations. Lengths share one unit throughout, and each detection holds
 * four corners followed by the centre.
 */
#include "qgeom/TagFusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace qgeom;

namespace {

using V3 = TooN::Vector<3, double>;

// A keyframe as the gathering reads it: stored pose (world to camera) and detections.
struct FakeKeyframe {
    Pose pose;
    std::map<std::int32_t, AprilTagRecord> tags;
    // This struct is local to the test, so gatherSceneAprilTags has to be generic over the
    // keyframe type; it reads a keyframe through these two accessors, and their names must stay as
    // they are.
    const Pose& framePose() const { return pose; }
    const std::map<std::int32_t, AprilTagRecord>& frameTagDetections() const { return tags; }
};

// A square of the given side at the origin, in the plane z = depth, as a detection.
AprilTagRecord squareAt(int id, double side, const V3& offset, const Pose& worldToCamera = Pose()) {
    AprilTagRecord r;
    r.id = id;
    const double corners[5][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5, 0.5, 0}};
    for (int i = 0; i < 5; ++i) {
        // The offset is where corner 0 lies, not the centre, which is why tests can compare
        // points[0] with the offset directly. The square is placed in world coordinates and then
        // moved into the camera frame.
        const V3 p = worldToCamera * (offset + side * TooN::makeVector(corners[i][0], corners[i][1], corners[i][2]));
        for (int k = 0; k < 3; ++k) r.points[i][k] = static_cast<float>(p[k]);
    }
    return r;
}

AprilTagObservation observationOf(const AprilTagRecord& r) {
    AprilTagObservation o;
    o.id = r.id;
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 3; ++k) o.points[i][k] = r.points[i][k];
    return o;
}

TEST(TagFusion, ObservationWeight) {
    // The weight is 1 when the first argument is 0 and has dropped to about 0.185 when it equals
    // the second.
    EXPECT_DOUBLE_EQ(tagObservationWeight(4500.0f, 4500), 1.0 / 5.4);
    EXPECT_DOUBLE_EQ(tagObservationWeight(0.0f, 4500), 1.0);
}

TEST(TagFusion, PerfectSquareComesBackExactly) {
    const AprilTagRecord r = squareAt(3, 100.0, TooN::makeVector(10.0, -20.0, 1000.0));
    const AprilTagEstimate e = solveAprilTagPose({observationOf(r)}, {1.0}, 5.0f);
    EXPECT_EQ(e.valid, 1);
    EXPECT_EQ(e.id, 3);
    // The side length ends up in the scale of the pose, so a square of side 100 has scale 100.
    EXPECT_NEAR(e.pose.get_scale(), 100.0, 1e-9);
    EXPECT_NEAR(e.h, 0.0, 1e-9);
    EXPECT_EQ(e.robustScale, 5.0f);
    const AprilTagRecord out = tagEstimateToRecord(e);
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(out.points[i][k], r.points[i][k], 1e-3) << i << "," << k;
}

TEST(TagFusion, DistanceDecidesBetweenOneAndTwoTags) {
    // The merge distance lies between these shifts. At 40 the two equally deep detections become
    // one tag halfway, at x = 20; at 70 they stay two tags that share id 7, so ids in the output
    // need not be unique.
    for (const auto& [shift, expected] : {std::pair{40.0, 1u}, std::pair{70.0, 2u}}) {
        std::vector<FakeKeyframe> kfs(2);
        kfs[0].tags[7] = squareAt(7, 100.0, TooN::makeVector(0.0, 0.0, 800.0));
        kfs[1].tags[7] = squareAt(7, 100.0, TooN::makeVector(shift, 0.0, 800.0));
        std::vector<AprilTagRecord> out;
        gatherSceneAprilTags(kfs, out);
        ASSERT_EQ(out.size(), expected) << shift;
        for (const AprilTagRecord& t : out) EXPECT_EQ(t.id, 7);
        if (expected == 1) {
            EXPECT_NEAR(out[0].points[0][0], shift / 2, 1.0);
        }
    }
}

TEST(TagFusion, ShallowDetectionsJoinButNeverSeed) {
    std::vector<FakeKeyframe> alone(1);
    alone[0].tags[1] = squareAt(1, 100.0, TooN::makeVector(0.0, 0.0, 14.9));
    std::vector<AprilTagRecord> out;
    gatherSceneAprilTags(alone, out);
    EXPECT_TRUE(out.empty());

    std::vector<FakeKeyframe> kfs(2);
    kfs[0].tags[1] = squareAt(1, 100.0, TooN::makeVector(0.0, 0.0, 20.0));
    // At depth 14.9 this detection could not start a tag, but the one at depth 20 has. If it were
    // ignored, the merged corner would stay at x = 0.
    kfs[1].tags[1] = squareAt(1, 100.0, TooN::makeVector(10.0, 0.0, 14.9));
    gatherSceneAprilTags(kfs, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_GT(out[0].points[0][0], 2.0f);  // pulled towards the joined detection
    EXPECT_LT(out[0].points[0][0], 8.0f);

    // Stored without a centre: the corner mean stands in for it.
    AprilTagRecord noCentre = squareAt(2, 100.0, TooN::makeVector(0.0, 0.0, 500.0));
    for (int k = 0; k < 3; ++k) noCentre.points[4][k] = 0.0f;
    kfs[1].tags[2] = noCentre;
    // The output vector still holds one tag here, and a size of 2 afterwards shows that the call
    // replaces its contents instead of appending.
    gatherSceneAprilTags(kfs, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NEAR(out[1].points[4][2], 500.0f, 1e-2);
}

TEST(TagFusion, PosedKeyframesWithNoiseAndAnOutlier) {
    // The fixed seed makes runs repeatable, but the standard does not prescribe the distributions'
    // algorithms, so another standard library may draw different noise.
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0.0, 2.0);
    std::uniform_real_distribution<double> angle(-0.3, 0.3);
    const V3 offset = TooN::makeVector(200.0, -100.0, 50.0);
    const double side = 150.0;
    for (int K : {5, 10, 20}) {
        std::vector<FakeKeyframe> kfs(static_cast<std::size_t>(K));
        for (int k = 0; k < K; ++k) {
            // A camera about 1500 units from the tag, looking at it from a varying direction.
            const Rotation R = Rotation::exp(TooN::makeVector(angle(gen), angle(gen), angle(gen)));
            // Subtracting R * offset cancels the rotated tag position, so corner 0 lands at z =
            // 1500 in the camera frame, at most 30 units off the axis in x and y.
            const V3 t = TooN::makeVector(angle(gen) * 100, angle(gen) * 100, 1500.0) - R * offset;
            kfs[k].pose = Pose(R, t, 1.0);
            AprilTagRecord r = squareAt(4, side, offset, kfs[k].pose);
            for (auto& p : r.points)
                for (int c = 0; c < 3; ++c) p[c] += static_cast<float>(noise(gen));
            if (k == K / 2)  // one detection off by 35 units, still inside the merge distance
                for (auto& p : r.points) p[0] += 35.0f;
            kfs[k].tags[4] = r;
        }
        std::vector<AprilTagRecord> out;
        gatherSceneAprilTags(kfs, out);
        ASSERT_EQ(out.size(), 1u) << K;
        const AprilTagRecord truth = squareAt(4, side, offset);
        double sum = 0;
        for (int i = 0; i < 4; ++i)
            for (int c = 0; c < 3; ++c) sum += std::pow(out[0].points[i][c] - truth.points[i][c], 2);
        const double rms = std::sqrt(sum / 4);
        // For K = 5 the limit is 6 / 2.236 = 2.68. A plain mean would be shifted by about 35 / 5 =
        // 7 through the outlier alone, and for K = 20 by 1.75 against 1.34, so the fusion has to
        // down-weight it.
        EXPECT_LE(rms, 3 * 2.0 / std::sqrt(double(K))) << K;
        EXPECT_EQ(out[0].valid, 1);
    }
}

TEST(TagFusion, UnusableInputNeverGivesNaNCorners) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A detection with a non-finite point is skipped.
    std::vector<FakeKeyframe> kfs(2);
    kfs[0].tags[1] = squareAt(1, 100.0, TooN::makeVector(0.0, 0.0, 800.0));
    kfs[0].tags[1].points[2][1] = nan;
    kfs[1].tags[1] = squareAt(1, 100.0, TooN::makeVector(0.0, 0.0, 800.0));
    // Each keyframe has one bad coordinate, NaN in one and infinity in the other, and that must
    // discard the whole detection.
    kfs[1].tags[1].points[1][0] = std::numeric_limits<float>::infinity();
    std::vector<AprilTagRecord> out;
    gatherSceneAprilTags(kfs, out);
    EXPECT_TRUE(out.empty());

    const auto allFinite = [](const AprilTagRecord& r) {
        for (const auto& p : r.points)
            for (int k = 0; k < 3; ++k)
                if (!std::isfinite(p[k])) return false;
        return true;
    };
    // A square collapsed to a point has no orientation: valid 0 with the default pose.
    AprilTagObservation point;
    for (auto& p : point.points)
        for (float& v : p) v = 5.0f;
    const AprilTagEstimate collapsed = solveAprilTagPose({point}, {1.0}, 5.0f);
    EXPECT_EQ(collapsed.valid, 0);
    EXPECT_TRUE(allFinite(tagEstimateToRecord(collapsed)));

    // Two observations 4e7 apart: every residual exceeds the skip limit, the system is empty,
    // and the solver keeps its finite start (the weighted mean square).
    const AprilTagObservation a = observationOf(squareAt(1, 100.0, TooN::makeVector(0.0, 0.0, 800.0)));
    const AprilTagObservation b = observationOf(squareAt(1, 100.0, TooN::makeVector(4e7, 0.0, 800.0)));
    const AprilTagEstimate stuck = solveAprilTagPose({a, b}, {1.0, 1.0}, 5.0f);
    EXPECT_EQ(stuck.valid, 1);
    const AprilTagRecord r = tagEstimateToRecord(stuck);
    EXPECT_TRUE(allFinite(r));
    // The midpoint of 0 and 4e7 is 2e7. Neighbouring floats are 2 apart at that size, hence the
    // tolerance.
    EXPECT_NEAR(r.points[0][0], 2e7f, 2.0f);
}

TEST(TagFusion, RmsDistanceNeedsBothSidesValid) {
    const AprilTagObservation o = observationOf(squareAt(1, 10.0, TooN::makeVector(0.0, 0.0, 100.0)));
    AprilTagEstimate e = initialTagEstimate(o);
    EXPECT_NEAR(tagRmsDistance(e, o), 0.0, 1e-4);
    AprilTagObservation moved = o;
    for (auto& p : moved.points) p[2] += 3.0f;
    // All five points move by 3 along z, so each is 3 away and the root mean square is 3 as well.
    EXPECT_NEAR(tagRmsDistance(e, moved), 3.0, 1e-4);
    e.valid = 0;
    // A real distance cannot be negative, so -1 can stand for "not comparable".
    EXPECT_EQ(tagRmsDistance(e, o), -1.0);
}

} // namespace
