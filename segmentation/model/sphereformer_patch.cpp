// The SphereFormer patch: the recentred feature matrix and the five-level voxel hierarchy
// with its window partitions, neighbour tables and gather tables, filed under the graph's
// input names. Every table has the fixed length the capacities give, so consecutive patches
// fill identical shapes.
#include "sphere_tables.h"
#include "sphereformer_inputs.h"

#include "../engine/message_text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace ravel {

namespace {
constexpr float kPi = 3.1415927f;
constexpr float kDegreesPerRadian = 57.29578f;

// Picks three consecutive values without a bounds check, level 2 reading entries 6, 7 and 8.
// buildSpherePatch verifies the length of 15 before the first call.
AxisSizes levelSizes(const std::vector<float>& list, int level) {
    const size_t o = 3 * static_cast<size_t>(level);
    return {list[o], list[o + 1], list[o + 2]};
}

// Spherical form of a level's positions: theta and phi in degrees, then the radius.
std::vector<float> sphericalCoords(const std::vector<float>& q, size_t rows) {
    std::vector<float> out(3 * rows);
    for (size_t i = 0; i < rows; ++i) {
        const float x = q[3 * i], y = q[3 * i + 1], z = q[3 * i + 2];
        const float planar2 = x * x + y * y;
        // Adding pi moves the atan2 range of -180..180 degrees to 0..360, so a point on the +x
        // axis gets 180. The angle is computed in double and narrowed before the shift; changing
        // the precision could move points across window borders.
        const float theta =
            (static_cast<float>(std::atan2(static_cast<double>(y), static_cast<double>(x))) + kPi) * kDegreesPerRadian;
        // Measured from the +z axis: 0 straight up, 90 in the plane z = 0, 180 straight down.
        // Using atan2 avoids a division by the radius, which is 0 at the origin.
        const float phi =
            static_cast<float>(std::atan2(static_cast<double>(std::sqrt(planar2)), static_cast<double>(z))) *
            kDegreesPerRadian;
        out[3 * i] = theta;
        out[3 * i + 1] = phi;
        out[3 * i + 2] = std::sqrt(planar2 + z * z);
    }
    return out;
}

std::string quantText(float q) {
    // Large enough for any finite float: at most a sign, 39 digits, the point and six decimals.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", static_cast<double>(q));
    return buf;
}
}  // namespace

PatchInputs buildSpherePatch(const ModelInfo& m, const SubsampledCloud& cloud, const std::vector<int64_t>& indices,
                             SpherePatchTimes* times) {
    // Stopwatch for the measurements; without `times` it reads no clock.
    auto mark = std::chrono::steady_clock::time_point();
    // Adds the time since the previous lap to one builder's total, then restarts the clock.
    // BuilderCount only restarts it. Totals accumulate, so passing the same `times` again sums
    // over patches.
    auto lap = [&](int level, SpherePatchTimes::Builder b) {
        if (!times) return;
        const auto now = std::chrono::steady_clock::now();
        if (b != SpherePatchTimes::BuilderCount)
            times->ns[level][b] += std::chrono::duration<double, std::nano>(now - mark).count();
        mark = now;
    };
    lap(0, SpherePatchTimes::BuilderCount);
    const size_t k = indices.size();
    if (k < 2) throw std::runtime_error("SphereFormer patches need at least 2 points");
    // levelSizes and the capacity lookups below index without bounds checks, so these lengths must
    // hold before anything is read.
    if (m.car_window.size() != 15 || m.car_quant.size() != 15 || m.sph_window.size() != 15 ||
        m.sph_quant.size() != 15 || m.caps_c.size() != 4 || m.caps_w.size() != 10 || m.caps_m.size() != 10)
        throw std::runtime_error("SphereFormer models require the manifest adapter.window and adapter.caps blocks");
    // A graph_patch_points of 0 or less means no fixed size is known and lets any count through.
    if (m.graph_patch_points > 0 && static_cast<size_t>(m.graph_patch_points) != k)
        throw std::runtime_error("SphereFormer graphs are exported for exactly " +
                                 std::to_string(m.graph_patch_points) + " points per patch, got " + std::to_string(k));
    if (m.in_channels < 3) throw std::runtime_error("SphereFormer models require in_channels >= 3 (xyz)");

    // Tables in canonical input order; filed under the graph's names at the end.
    std::vector<std::vector<float>> floats(kSphereInputCount);
    std::vector<std::vector<int32_t>> ints(kSphereInputCount);
    // Names passed here must be spelled as in sphereInputSet: an unknown one yields -1, which the
    // cast turns into a huge index.
    auto slot = [](const std::string& name) { return static_cast<size_t>(sphereInputIndex(name)); };

    // Recentre on the bounding-box middle, snapped to the level-0 quant grid.
    std::vector<float> X = gatherPositions(cloud, indices);
    const AxisSizes quant0 = levelSizes(m.car_quant, 0);
    for (int a = 0; a < 3; ++a) {
        float lo = X[a], hi = X[a];
        for (size_t i = 1; i < k; ++i) {
            lo = std::min(lo, X[3 * i + a]);
            hi = std::max(hi, X[3 * i + a]);
        }
        // Shifting by whole quant steps keeps each point's offset within its cell, apart from
        // float rounding. With quant 0.5 and a range of 1.0..4.3, the middle 2.65 is 5.3 steps,
        // rounds to 5, and the shift is 2.5.
        const float c = std::rint((lo + hi) / 2.0f / quant0[a]) * quant0[a];
        for (size_t i = 0; i < k; ++i) X[3 * i + a] -= c;
    }

    // "feat": recentred x, y, z and the extra feature columns, scaled from 0..255 when any
    // extra value exceeds 1.
    const size_t cin = static_cast<size_t>(m.in_channels);
    const size_t extra = cin - 3;
    std::vector<float> feat(k * cin);
    std::vector<float> features;
    if (extra > 0) {
        const std::vector<std::string> columns = expandedFeatureColumns(m);
        if (columns.size() < extra)
            throw std::runtime_error("the model needs " + std::to_string(extra) +
                                     " extra feature channel(s) (after xyz) but only " +
                                     std::to_string(columns.size()) + " are declared");
        features = columnFeatures(m, cloud, indices, extra);
        // One maximum covers all extra columns, so they are scaled together or not at all: a
        // single 200 in one column also divides the others by 255. Starting at 0 means negative
        // values never trigger it.
        float largest = 0.0f;
        for (float v : features) largest = std::max(largest, v);
        if (largest > 1.0f)
            for (float& v : features) v /= 255.0f;
    }
    for (size_t i = 0; i < k; ++i) {
        for (int a = 0; a < 3; ++a) feat[i * cin + a] = X[3 * i + a];
        for (size_t j = 0; j < extra; ++j) feat[i * cin + 3 + j] = features[i * extra + j];
    }
    floats[slot("feat")] = std::move(feat);

    // Level-0 voxel grid over the recentred points.
    std::vector<int64_t> V(3 * k);
    SpatialShape S{};
    for (int a = 0; a < 3; ++a) {
        float mn = std::numeric_limits<float>::max();
        for (size_t i = 0; i < k; ++i) mn = std::min(mn, X[3 * i + a]);
        float top = 0.0f;
        for (size_t i = 0; i < k; ++i) {
            // Subtracting the minimum makes every component 0 or more, which the halving into
            // parents further down relies on.
            const float f = std::floor((X[3 * i + a] - mn) / quant0[a]);
            // Written as a negated comparison so that NaN is refused along with huge values;
            // converting either to an integer could be undefined.
            if (!(std::fabs(f) < 1e9f))
                throw std::runtime_error(
                    "patch coordinates do not fit the graph's voxel grid (extent too large for quant_size " +
                    quantText(quant0[a]) + ")");
            V[3 * i + a] = static_cast<int64_t>(f);
            top = i == 0 ? f : std::max(top, f);
        }
        // Rounds top + 1 up to a multiple of 32, so each index stays below its extent: top 31
        // gives 32, top 32 gives 64. The factor 32 lets the four halvings between levels come out
        // even, 32 ending at 2.
        S[a] = std::max<int64_t>(32, (static_cast<int64_t>(top) + 32) / 32 * 32);
    }
    // X is moved from here on and must not be read again. Q holds the current level's positions,
    // one per real row.
    std::vector<float> Q = std::move(X);
    lap(0, SpherePatchTimes::Feat);
    // n counts the real rows of the current level and R the rows its tables must have. They are
    // equal at level 0; later R is the capacity and the R - n rows at the end are padding.
    int64_t n = static_cast<int64_t>(k);
    int64_t R = n;

    for (int L = 0; L < kSphereLevels; ++L) {
        const std::string l = std::to_string(L);
        WindowTables car = sphereWindowTables(Q, levelSizes(m.car_window, L), levelSizes(m.car_quant, L), R, n,
                                              m.caps_w[L], m.caps_m[L], false, "car", L);
        ints[slot("car_cnt" + l)] = std::move(car.cnt);
        ints[slot("car_srt" + l)] = std::move(car.srt);
        ints[slot("car_inv" + l)] = std::move(car.inv);
        ints[slot("car_q" + l)] = std::move(car.q);
        lap(L, SpherePatchTimes::Car);
        // The angles are derived anew at each level, because Q then holds the mean positions of
        // merged voxels.
        WindowTables sph =
            sphereWindowTables(sphericalCoords(Q, static_cast<size_t>(n)), levelSizes(m.sph_window, L),
                               levelSizes(m.sph_quant, L), R, n, m.caps_w[5 + L], m.caps_m[5 + L], true, "sph", L);
        ints[slot("sph_cnt" + l)] = std::move(sph.cnt);
        ints[slot("sph_srt" + l)] = std::move(sph.srt);
        ints[slot("sph_inv" + l)] = std::move(sph.inv);
        ints[slot("sph_q" + l)] = std::move(sph.q);
        floats[slot("sph_r" + l)] = std::move(sph.r);
        lap(L, SpherePatchTimes::Sph);
        ints[slot("subm" + l + "_nin")] = sphereSubmGatherTable(V, S, R);
        lap(L, SpherePatchTimes::Subm);
        // The coarsest level has no parents, and caps_c has no fifth entry to read.
        if (L == kSphereLevels - 1) break;

        // Parents: every voxel component halved (components are never negative here).
        std::vector<int64_t> U(V.size());
        // Voxel (5, 2, 7) gets parent (2, 1, 3), shared by up to eight children.
        for (size_t i = 0; i < V.size(); ++i) U[i] = V[i] / 2;
        LexPartition A = sphereLexPartition(U);
        const int64_t G = static_cast<int64_t>(A.counts.size());
        const int64_t cap = m.caps_c[L];
        int64_t next = G;
        // Up to a tenth over the capacity is tolerated, in integer arithmetic: a cap of 1000 lets
        // 1100 rows through and refuses 1101, while a cap below 10 tolerates no excess.
        if (G > cap + cap / 10)
            throw std::runtime_error("level " + std::to_string(L + 1) + ": " + std::to_string(G) + " rows > capacity " +
                                     std::to_string(cap) + " - increase the capacity and re-export");
        if (G > cap) {
            // A small excess is cut: the dropped parents' children join the last kept parent.
            std::fprintf(stderr,
                         "qRavel: level %d: %lld rows > capacity %lld - truncating to cap (re-export with larger caps "
                         "for exact results)\n",
                         L + 1, static_cast<long long>(G), static_cast<long long>(cap));
            // The distinct triples are in ascending order, so the cut removes the largest ones and
            // the kept parents retain their numbers.
            A.uniques.resize(3 * static_cast<size_t>(cap));
            // With a cap of 1000, groups 1000 to 1049 all become 999. Their positions then also
            // enter the mean of that last parent.
            for (int64_t& g : A.group) g = std::min(g, cap - 1);
            next = cap;
        }
        lap(L, SpherePatchTimes::Parents);
        // Sorts the children themselves, unlike A, which sorts their halved voxels. This and the
        // inverse table need V as it is at this level, so both come before V is replaced.
        const LexPartition B = sphereLexPartition(V);
        DownTables down = sphereDownGatherTables(B, A.group, R, cap);
        ints[slot("down" + l + "_nin")] = std::move(down.down);
        ints[slot("down" + l + "_perm")] = std::move(down.perm);
        ints[slot("down" + l + "_bnd")] = std::move(down.boundaries);
        lap(L, SpherePatchTimes::Down);
        ints[slot("inv" + l + "_nin")] = sphereInverseGatherTable(V, A.group, R, cap);
        lap(L, SpherePatchTimes::Inverse);
        // Extents, positions and voxels move to the coarser level together; the next pass expects
        // all three to describe the same grid.
        for (int64_t& extent : S) extent /= 2;
        Q = sphereScatterMean(Q, A.group, next);
        V = std::move(A.uniques);
        lap(L, SpherePatchTimes::Mean);
        n = next;
        // Set last, since the gather tables above need the child level's row count. R becomes the
        // full capacity even when fewer parents exist, which keeps the shapes fixed.
        R = cap;
    }

    // Filing by the graph's input names; a table that no input names is dropped. A name
    // listed twice (possible only in an unvalidated graph) gets its own copy.
    PatchInputs out;
    out.indices = indices;
    const size_t N = m.input_names.size();
    out.namedFloats.resize(N);
    out.namedInt32s.resize(N);
    std::vector<int> canonical(N);
    std::vector<size_t> lastUse(kSphereInputCount, 0);
    for (size_t i = 0; i < N; ++i) {
        canonical[i] = sphereInputIndex(m.input_names[i]);
        if (canonical[i] < 0)
            throw std::runtime_error("unexpected input '" + cutForMessage(m.input_names[i]) +
                                     "' for a SphereFormer graph");
        // Later positions overwrite earlier ones, leaving the last input that uses each table.
        // Only that one may move the table out: for a name at 3 and 9, position 3 copies and
        // position 9 moves.
        lastUse[static_cast<size_t>(canonical[i])] = i;
    }
    for (size_t i = 0; i < N; ++i) {
        const size_t c = static_cast<size_t>(canonical[i]);
        const bool last = lastUse[c] == i;
        // The rfind call with position 0 is a prefix test. These two cases must match the entries
        // marked as float in sphereInputSet; the list of the other type stays empty at i.
        const bool isFloat = c == slot("feat") || m.input_names[i].rfind("sph_r", 0) == 0;
        if (isFloat)
            out.namedFloats[i] = last ? std::move(floats[c]) : floats[c];
        else
            out.namedInt32s[i] = last ? std::move(ints[c]) : ints[c];
    }
    return out;
}

}  // namespace ravel
