/*
 * Merges sightings of square tags from many keyframes into one pose per tag position. Each
 * detection is moved into world coordinates, and the first one not yet covered by an estimate
 * becomes a seed that gathers matching sightings from later keyframes. The group is solved by
 * starting from a weighted mean square and refining it with robust Gauss-Newton steps. A tag is
 * modelled as a unit square under a pose with scale, plus a centre point that may lie off the
 * plane by a height h, so eight unknowns are fitted.
 */
#include "qgeom/TagFusion.h"

#include "qbase/Assert.h"

#include <TooN/Cholesky.h>

#include <algorithm>
#include <cmath>

namespace qgeom {

namespace {

using V3 = TooN::Vector<3, double>;

// Corners run round the square: corner 1 lies along x from corner 0 and corner 3 along y. Both
// squarePose and the solver's Jacobian rely on this order.
constexpr double kUnitSquare[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};

V3 pointOf(const float p[3]) { return TooN::makeVector<double>(p[0], p[1], p[2]); }
// The subtraction is done in float and only the result is widened to double.
V3 difference(const float a[3], const float b[3]) {
    return TooN::makeVector<double>(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

// Checks x, y and z of each point; the fourth component is not looked at.
bool finitePoints(const float points[][4], int n) {
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k)
            if (!std::isfinite(points[i][k])) return false;
    return true;
}

bool finite(const V3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

bool finitePose(const Pose& p) {
    const TooN::Matrix<3, 3, double>& R = p.get_rotation().get_matrix();
    for (int r = 0; r < 3; ++r)
        if (!finite(R[r])) return false;
    return finite(p.get_translation()) && std::isfinite(p.get_scale());
}

// The pose of the square spanned by origin c0 and edges e1 (x) and e3 (y), with the height of
// the centre q above its plane in tag units.
bool squarePose(const V3& c0, const V3& e1, const V3& e3, const V3& q, AprilTagEstimate& out) {
    // e1 fixes the x axis exactly. The y axis, n ^ e1, is the part of e3 perpendicular to e1, so
    // edges that are not quite at right angles still give a right-handed orthonormal frame.
    const V3 n = e1 ^ e3;
    TooN::Matrix<3, 3, double> m;
    m.T()[0] = TooN::unit(e1);
    m.T()[1] = TooN::unit(n ^ e1);
    m.T()[2] = TooN::unit(n);
    // A zero edge or parallel edges make n zero, and normalising it gives non-finite columns,
    // which are caught here.
    for (int r = 0; r < 3; ++r)
        if (!finite(m[r])) return false;
    // The scale is the mean edge length: edges of 100 and 102 give 101.
    const double s = (std::sqrt(e1 * e1) + std::sqrt(e3 * e3)) / 2;
    if (!finite(c0) || !std::isfinite(s) || !(s > 0)) return false;
    const Pose pose(Rotation(m), c0, s);
    if (!finitePose(pose)) return false;
    // The inverse pose takes q into tag units, where the square lies in z = 0, so z is the height
    // as a fraction of the edge length.
    const double h = (pose.inverse() * q)[2];
    if (!std::isfinite(h)) return false;
    // out is written only after all checks have passed, so a failed call leaves it untouched.
    out.pose = pose;
    out.h = h;
    return true;
}

AprilTagObservation observationInWorld(const AprilTagRecord& detection, const Pose& cameraToWorld) {
    AprilTagObservation o;
    o.id = detection.id;
    o.valid = detection.valid;
    o.weight = detection.weight;
    o.word = detection.unusedWord;
    o.value = detection.unusedValue;
    for (int i = 0; i < 5; ++i) {
        const V3 w = cameraToWorld * TooN::makeVector<double>(detection.points[i][0], detection.points[i][1],
                                                              detection.points[i][2]);
        for (int k = 0; k < 3; ++k) o.points[i][k] = static_cast<float>(w[k]);
    }
    return o;
}

TooN::Matrix<3, 3, double> cross(const V3& m) {
    // [m]x v = m x v
    TooN::Matrix<3, 3, double> c = TooN::Zeros;
    c[0][1] = -m[2];
    c[0][2] = m[1];
    c[1][0] = m[2];
    c[1][2] = -m[0];
    c[2][0] = -m[1];
    c[2][1] = m[0];
    return c;
}

} // namespace

// Indices 0 to 3 are the corners and 4 is the centre, lifted by h along the tag's normal.
V3 AprilTagEstimate::modelPoint(int i) const {
    const V3 m = i < 4 ? TooN::makeVector(kUnitSquare[i][0], kUnitSquare[i][1], kUnitSquare[i][2])
                       : TooN::makeVector(0.5, 0.5, h);
    return pose * m;
}

// Falls with the fourth power of depth over range: half the range gives 1 / 1.275 = 0.78, the full
// range 1 / 5.4 = 0.19.
double tagObservationWeight(float z, int range) {
    const double q = static_cast<double>(z) / static_cast<double>(range);
    return 1.0 / (1.0 + 4.4 * q * q * q * q);
}

// Root mean square distance over the five points, in the units of the observation. The -1 for an
// invalid argument is smaller than any real distance, so callers comparing with "less than" must
// check validity first.
double tagRmsDistance(const AprilTagEstimate& estimate, const AprilTagObservation& observation) {
    if (!estimate.valid || !observation.valid) return -1.0;
    double sum = 0;
    for (int i = 0; i < 5; ++i) {
        const V3 m = estimate.modelPoint(i);
        float d2 = 0;
        for (int k = 0; k < 3; ++k) {
            const float d = static_cast<float>(m[k]) - observation.points[i][k];
            d2 += d * d;
        }
        sum += d2;
    }
    return std::sqrt(static_cast<double>(0.2f) * sum);
}

AprilTagEstimate initialTagEstimate(const AprilTagObservation& o) {
    AprilTagEstimate e;
    e.valid = o.valid;
    e.id = o.id;
    e.weight = o.weight;
    if (!o.valid) return e;
    if (!squarePose(pointOf(o.points[0]), difference(o.points[1], o.points[0]), difference(o.points[3], o.points[0]),
                    pointOf(o.points[4]), e)) {
        // No usable square: keep the defaults rather than NaN corners.
        const AprilTagEstimate defaults;
        e.pose = defaults.pose;
        e.h = 0;
        e.valid = 0;
    }
    return e;
}

// Needs at least one observation, one weight for each, and a positive weight sum. The id is taken
// from the first observation, so the group must belong to one tag. The weights shape only the
// starting square; in the refinement a point's influence comes from its residual and centreFactor.
AprilTagEstimate solveAprilTagPose(const std::vector<AprilTagObservation>& observations,
                                   const std::vector<double>& weights, float centreFactor) {
    const std::size_t K = observations.size();
    HV_ASSERT(K >= 1, "tag solver without observations");
    HV_ASSERT(weights.size() == K, "tag solver weight count differs from the observations");
    double W = 0;
    for (double w : weights) W += w;
    HV_ASSERT(W > 0, "tag solver total weight not positive");

    V3 p0 = TooN::Zeros, e1 = TooN::Zeros, e3 = TooN::Zeros, q = TooN::Zeros;
    for (std::size_t k = 0; k < K; ++k) {
        const AprilTagObservation& o = observations[k];
        p0 += weights[k] * pointOf(o.points[0]);
        e1 += weights[k] * difference(o.points[1], o.points[0]);
        e3 += weights[k] * difference(o.points[3], o.points[0]);
        q += weights[k] * pointOf(o.points[4]);
    }
    p0 /= W;
    e1 /= W;
    e3 /= W;
    q /= W;
    AprilTagEstimate est;
    est.id = observations[0].id;
    est.valid = 1;
    if (!squarePose(p0, e1, e3, q, est)) {
        est.valid = 0;
        return est;
    }

    std::vector<float> squared(5 * K);
    // At most five rounds. Each recomputes the model points, residuals and robust scale from the
    // current estimate before it solves for a step.
    for (int iteration = 0; iteration < 5; ++iteration) {
        float P[5][3];
        for (int i = 0; i < 5; ++i) {
            const V3 m = est.modelPoint(i);
            for (int k = 0; k < 3; ++k) P[i][k] = static_cast<float>(m[k]);
        }
        for (std::size_t k = 0; k < K; ++k)
            for (int i = 0; i < 5; ++i) {
                float d2 = 0;
                for (int c = 0; c < 3; ++c) {
                    const float d = observations[k].points[i][c] - P[i][c];
                    d2 += d * d;
                }
                squared[5 * k + i] = d2;
            }
        std::vector<float> sorted = squared;
        // Only the middle element is needed, so a partial sort of a copy will do; squared keeps
        // its order because it is indexed by observation and point below.
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(5 * K / 2), sorted.end());
        const float med = sorted[5 * K / 2];
        // 15 K residual coordinates less 8 unknowns. For K = 1 this is 7 and f = 1.3 * 8 / 7 =
        // 1.49; for K = 2 it is 22 and f = 1.36.
        const double d = 15.0 * static_cast<double>(K) - 8.0;
        const double f = d < 0.01 ? 1.3 : 1.3 * (1.0 + 1.0 / d);
        const double sigma = f * std::sqrt(static_cast<double>(med)) * 1.2;
        // The floor of 5 keeps near-perfect fits from treating tiny residuals as outliers.
        const float c = static_cast<float>(std::max(sigma, 5.0));
        est.robustScale = c;

        // The update below multiplies the inverse pose from the left, which moves a model point m
        // by -(v + w x m + s m) in tag axes. Hence the minus signs, and the plus on cross(m),
        // since -(w x m) = m x w.
        const TooN::Matrix<3, 3, double> sR = est.pose.get_scale() * est.pose.get_rotation().get_matrix();
        TooN::Matrix<3, 8, double> J[5];
        for (int i = 0; i < 5; ++i) {
            const V3 m = i < 4 ? TooN::makeVector(kUnitSquare[i][0], kUnitSquare[i][1], kUnitSquare[i][2])
                               : TooN::makeVector(0.5, 0.5, est.h);
            J[i].slice<0, 0, 3, 3>() = -sR;
            J[i].slice<0, 3, 3, 3>() = sR * cross(m);
            J[i].T()[6] = -(sR * m);
            // The height moves only the centre, along the tag's scaled z axis.
            J[i].T()[7] = i == 4 ? V3(sR.T()[2]) : V3(TooN::Zeros);
        }

        TooN::Matrix<8, 8, double> H = TooN::Zeros;
        TooN::Vector<8, double> g = TooN::Zeros;
        double sumRho = 0, sumRhoW = 0;
        const float c2 = c * c;
        for (std::size_t k = 0; k < K; ++k)
            for (int i = 0; i < 5; ++i) {
                const float e2 = squared[5 * k + i];
                // Points more than 1e7 units from the model take no part in this step.
                if (e2 > 1e14f) continue;
                float rho = 1.0f;
                // Full weight up to about distance c, then falling as c over distance: with c = 5,
                // a point 10 away gets about 0.5. rho multiplies both the Jacobian and the
                // residual, so it acts squared in H and g.
                if (e2 != 0.0f) rho = std::sqrt(std::min(1.0f, c2 / (e2 + 0.001f)));
                // A centre that fits well counts more; one already damped to 0.5 or less gets no
                // boost, so a bad centre can't pull the pose.
                if (i == 4 && rho > 0.5f) rho *= centreFactor;
                const V3 r = TooN::makeVector<double>(observations[k].points[i][0] - P[i][0],
                                                      observations[k].points[i][1] - P[i][1],
                                                      observations[k].points[i][2] - P[i][2]);
                const TooN::Matrix<3, 8, double> rj = static_cast<double>(rho) * J[i];
                H += rj.T() * rj;
                g += rj.T() * (static_cast<double>(rho) * r);
                sumRho += rho;
                sumRhoW += static_cast<double>(rho) * observations[k].weight;
            }
        TooN::Cholesky<8, double> ldlt(H);
        const TooN::Vector<8, double> delta = ldlt.backsub(g);
        bool usable = true;
        for (int j = 0; j < 8; ++j) usable = usable && std::isfinite(delta[j]);
        if (!usable) break;  // singular system: keep the last finite estimate
        // Composes the step with the inverse pose and inverts back, matching the signs of J. The
        // scale is updated through the exponential and so stays positive.
        const Pose next = (Pose::exp(delta.slice<0, 7>()) * est.pose.inverse()).inverse();
        const double nextH = est.h + delta[7];
        if (!finitePose(next) || !std::isfinite(nextH)) break;
        est.pose = next;
        est.h = nextH;
        // The reported weight is the mean of the observation weights, taken with rho; the small
        // constant avoids a division by zero.
        est.weight = static_cast<float>(sumRhoW / (sumRho + 0.0001));
    }
    return est;
}

// Keyframes are taken in order, and out is replaced. With a positive threshold one id can yield
// several estimates, for a tag seen at different places; with zero or less, one valid estimate
// covers its id for good.
void fuseAprilTagsAcrossKeyframes(const std::vector<TagKeyframe>& keyframes, std::vector<AprilTagEstimate>& out,
                                  float threshold) {
    out.clear();
    const auto usable = [](const AprilTagRecord& d) { return d.valid && finitePoints(d.points, 5); };
    for (std::size_t i = 0; i < keyframes.size(); ++i) {
        if (!keyframes[i].detections) continue;
        for (const auto& [id, stored] : *keyframes[i].detections) {
            AprilTagRecord detection = stored;
            // Done on a copy and before the checks, because the validity test, the depth limit and
            // the weight all read points[4].
            detection.settleCentre();
            if (!usable(detection) || !(detection.points[4][2] >= kTagSeedMinDepth)) continue;
            AprilTagObservation seed = observationInWorld(detection, keyframes[i].cameraToWorld);

            bool covered = false;
            for (const AprilTagEstimate& e : out) {
                // An estimate whose solve failed covers nothing, so a later sighting of the tag
                // can seed a new one.
                if (e.id != seed.id || !e.valid) continue;
                if (threshold <= 0 || static_cast<float>(tagRmsDistance(e, seed)) < threshold) {
                    covered = true;
                    break;
                }
            }
            if (covered) continue;

            const double w = tagObservationWeight(detection.points[4][2], kTagWeightRange);
            seed.weight = static_cast<float>(w);
            const AprilTagEstimate seedEstimate = initialTagEstimate(seed);
            std::vector<AprilTagObservation> group{seed};
            std::vector<double> weights{w};
            // Earlier keyframes are not searched again. The minimum depth applies to seeds only;
            // later sightings join at any depth and are weighted by it.
            for (std::size_t j = i + 1; j < keyframes.size(); ++j) {
                if (!keyframes[j].detections) continue;
                const auto it = keyframes[j].detections->find(id);
                if (it == keyframes[j].detections->end()) continue;
                AprilTagRecord later = it->second;
                later.settleCentre();
                if (!usable(later)) continue;
                AprilTagObservation o = observationInWorld(later, keyframes[j].cameraToWorld);
                // Joining is looser than covering and is measured from the seed alone, so the
                // group can't drift: with a threshold of 10, sightings up to 12 away join.
                if (threshold > 0 &&
                    tagRmsDistance(seedEstimate, o) > static_cast<double>(static_cast<float>(1.2f * threshold)))
                    continue;
                const double wj = tagObservationWeight(later.points[4][2], kTagWeightRange);
                o.weight = static_cast<float>(wj);
                group.push_back(o);
                weights.push_back(wj);
            }
            out.push_back(solveAprilTagPose(group, weights, 5.0f));
        }
    }
}

// Writes the fitted model points, not measured ones; record members not set here keep their
// defaults.
AprilTagRecord tagEstimateToRecord(const AprilTagEstimate& estimate) {
    AprilTagRecord r;
    r.id = estimate.id;
    for (int i = 0; i < 5; ++i) {
        const V3 p = estimate.modelPoint(i);
        for (int k = 0; k < 3; ++k) r.points[i][k] = static_cast<float>(p[k]);
    }
    r.valid = estimate.valid;
    r.weight = estimate.weight;
    return r;
}

} // namespace qgeom
