// The SphereFormer architecture: one patch per forward, a patch size fixed by the graph, and
// 67 named inputs whose shapes follow from the manifest's window and capacity blocks.
#include "sphereformer_inputs.h"

#include "../engine/inference_session.h"
#include "../engine/message_text.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace ravel {

// Position in the returned list is the canonical index that sphereInputIndex hands out and
// buildSpherePatch files its tables by, so reordering the pushes renumbers every table. The at()
// calls throw std::out_of_range when a capacity list is too short.
std::vector<SphereInput> sphereInputSet(int64_t patchRows, const std::vector<int64_t>& capsC,
                                        const std::vector<int64_t>& capsW) {
    // Level 0 is as long as the patch itself; coarser levels take their fixed capacity. With
    // patchRows 1000 and capsC starting at 400, level 0 has 1000 rows and level 1 has 400, however
    // many voxels are really occupied.
    auto rowsOf = [&](int level) { return level == 0 ? patchRows : capsC.at(static_cast<size_t>(level - 1)); };
    std::vector<SphereInput> set;
    set.reserve(kSphereInputCount);
    set.push_back({"feat", true, {patchRows, 0}});  // the channel count is checked apart
    for (int L = 0; L < kSphereLevels; ++L) {
        const std::string l = std::to_string(L);
        const int64_t R = rowsOf(L);
        set.push_back({"subm" + l + "_nin", false, {R, 27}});
        set.push_back({"car_cnt" + l, false, {capsW.at(static_cast<size_t>(L))}});
        set.push_back({"car_srt" + l, false, {R}});
        set.push_back({"car_inv" + l, false, {R}});
        set.push_back({"car_q" + l, false, {R, 3}});
        // One list serves both branches: entries 0..4 are the car window capacities and 5..9 the
        // sph ones, so level 2 reads entries 2 and 7.
        set.push_back({"sph_cnt" + l, false, {capsW.at(static_cast<size_t>(5 + L))}});
        set.push_back({"sph_srt" + l, false, {R}});
        set.push_back({"sph_inv" + l, false, {R}});
        set.push_back({"sph_q" + l, false, {R, 2}});
        set.push_back({"sph_r" + l, true, {R}});
    }
    // Five levels have four steps between them. Step J joins level J (children) to level J + 1
    // (parents): down_nin has a row per parent, while perm and inv_nin have one per child.
    for (int J = 0; J < kSphereLevels - 1; ++J) {
        const std::string j = std::to_string(J);
        set.push_back({"down" + j + "_nin", false, {rowsOf(J + 1), 8}});
        set.push_back({"down" + j + "_perm", false, {rowsOf(J)}});
        // The extra entry closes the last group, so that group g can run from bnd[g] to bnd[g + 1]
        // even when every child forms its own group.
        set.push_back({"down" + j + "_bnd", false, {rowsOf(J) + 1}});
        set.push_back({"inv" + j + "_nin", false, {rowsOf(J), 8}});
    }
    return set;
}

int sphereInputIndex(const std::string& name) {
    // Built on the first call and only read afterwards; C++ makes the initialisation of a
    // function-local static thread-safe.
    static const std::map<std::string, int> index = [] {
        std::map<std::string, int> m;
        // Only the names matter here, so all sizes are 1. The lists still need 4 and 10 entries,
        // because sphereInputSet reads that many.
        const std::vector<SphereInput> set = sphereInputSet(1, std::vector<int64_t>(4, 1), std::vector<int64_t>(10, 1));
        for (size_t i = 0; i < set.size(); ++i) m.emplace(set[i].name, static_cast<int>(i));
        return m;
    }();
    const auto it = index.find(name);
    return it == index.end() ? -1 : it->second;
}

namespace {
const char* const kBatchAxisText =
    "SphereFormer graphs are exported with the batch axis fixed to 1 - run one patch per forward (patch batch size "
    "must be 1)";

// A type the session does not list counts as float32, the same fallback assembleBatch applies to
// the manifest's input types.
std::string typeOf(const SessionIO& io, size_t i) { return i < io.inputTypes.size() ? io.inputTypes[i] : "float32"; }
// An unlisted shape comes back empty, which fails the rank tests in checkGraph and makes
// fixedPatchPoints pass over the input.
std::vector<int64_t> shapeOf(const SessionIO& io, size_t i) {
    return i < io.inputShapes.size() ? io.inputShapes[i] : std::vector<int64_t>{};
}

// Reads s[0] unconditionally and s[1] for anything but rank 1, so it is meant for the shapes of
// sphereInputSet, not for what a graph declares.
std::string expectedShapeText(const std::vector<int64_t>& s) {
    return s.size() == 1 ? "[" + std::to_string(s[0]) + "]"
                         : "[" + std::to_string(s[0]) + ", " + std::to_string(s[1]) + "]";
}
// Takes whatever rank the graph declares: an empty shape prints as [-1], and dimensions after the
// second are left out.
std::string declaredShapeText(const std::vector<int64_t>& s) {
    std::string text = "[" + std::to_string(s.empty() ? -1 : s[0]);
    if (s.size() >= 2) text += ", " + std::to_string(s[1]);
    return text + "]";
}

// Holds no fields, so every answer follows from the arguments alone. checkGraph ties the graph's
// shapes to the same capacities that buildSpherePatch sizes its tables by, and assembleBatch
// compares the finished tables with those shapes once more.
class SphereFormerAdapter final : public ModelAdapter {
public:
    const char* name() const override { return "SphereFormer"; }

    // Each default applies only while its bit in `given` is clear, so an explicitly given value
    // survives. buildSpherePatch recentres the positions itself without reading either flag.
    void applyDefaults(ModelInfo& m) const override {
        if (!(m.given & kGivenShiftMin)) m.shift_min = false;
        if (!(m.given & kGivenRecenter)) m.recenter = false;
    }

    // Returns an empty string when the graph fits, else the first mismatch. The order matters:
    // block sizes are tested before sphereInputSet reads the capacity lists, and names before they
    // are used as indices.
    std::string checkGraph(const ModelInfo& m, const SessionIO& io) const override {
        if (m.car_window.size() != 15 || m.car_quant.size() != 15 || m.sph_window.size() != 15 ||
            m.sph_quant.size() != 15)
            return "SphereFormer models require the manifest adapter.window block (car_window / car_quant / "
                   "sph_window / sph_quant, 5 levels x 3 axes)";
        // C has 4 values and not 5 because level 0 takes its row count from the 'feat' input.
        if (m.caps_c.size() != 4 || m.caps_w.size() != 10 || m.caps_m.size() != 10)
            return "SphereFormer models require the manifest adapter.caps block (C with 4 row capacities, W and M with "
                   "the car0..car4 / sph0..sph4 keys)";
        const size_t count = io.inputNames.size();
        if (count != kSphereInputCount)
            return "SphereFormer graphs expose exactly " + std::to_string(kSphereInputCount) +
                   " inputs, the session declares " + std::to_string(count);
        for (const std::string& n : io.inputNames)
            if (sphereInputIndex(n) < 0) return "unexpected input '" + cutForMessage(n) + "' for a SphereFormer graph";
        std::map<std::string, int> seen;  // ascending byte order
        for (const std::string& n : io.inputNames) ++seen[n];
        // Once this passes, the names are exactly the canonical set: 67 inputs, all known and none
        // repeated, leave no room for a missing one. The search for 'feat' below therefore cannot
        // fail.
        for (const auto& [n, c] : seen)
            if (c != 1) return "input '" + cutForMessage(n) + "' appears " + std::to_string(c) + " times in the graph";

        const size_t feat =
            static_cast<size_t>(std::find(io.inputNames.begin(), io.inputNames.end(), "feat") - io.inputNames.begin());
        if (typeOf(io, feat) != "float32")
            return "input 'feat' must be float32 (the graph declares " + typeOf(io, feat) + ")";
        const std::vector<int64_t> featShape = shapeOf(io, feat);
        // The first dimension becomes the row count of all level-0 tables, so a dynamic axis given
        // as -1 or 0 is refused here.
        if (featShape.size() != 2 || featShape[0] < 1 || featShape[1] < 1)
            return "input 'feat' must have the fixed shape [num_points, in_channels]";
        if (featShape[1] != m.in_channels)
            return "the graph's 'feat' input expects " + std::to_string(featShape[1]) +
                   " channels, but the manifest declares in_channels=" + std::to_string(m.in_channels);
        // A capacity is the row count of a whole level, and buildSpherePatch clamps parent numbers
        // to cap - 1, which needs cap to be at least 1.
        for (int64_t c : m.caps_c)
            if (c < 1) return "adapter.caps.C must carry positive row capacities for levels 1..4";

        const std::vector<SphereInput> set = sphereInputSet(featShape[0], m.caps_c, m.caps_w);
        for (size_t i = 0; i < count; ++i) {
            const SphereInput& want = set[static_cast<size_t>(sphereInputIndex(io.inputNames[i]))];
            const std::string expectedType = want.isFloat ? "float32" : "int32";
            if (typeOf(io, i) != expectedType)
                return "input '" + want.name + "' must be " + expectedType + " (the graph declares " + typeOf(io, i) +
                       ")";
            // The shape of 'feat' was settled above, and its entry in the set carries 0 as channel
            // count, which a valid graph could never match.
            if (want.name == "feat") continue;
            const std::vector<int64_t> declared = shapeOf(io, i);
            // Ranks are compared first, so declared[0] and declared[1] are read only when they
            // exist.
            const bool fits = declared.size() == want.shape.size() && declared[0] == want.shape[0] &&
                              (want.shape.size() == 1 || declared[1] == want.shape[1]);
            if (!fits)
                return "input '" + want.name + "' must have the fixed shape " + expectedShapeText(want.shape) +
                       " (the graph declares " + declaredShapeText(declared) +
                       ") - the manifest adapter.caps do not match this export";
        }
        return {};
    }

    // Looks at the cloud's available columns only, without building any features, and returns an
    // empty string when the model can be fed. With in_channels 7, four extras are needed, which
    // the default columns meet as intensity, r, g, b.
    std::string checkCloudFeatures(const ModelInfo& m, bool hasColours, bool hasIntensity) const override {
        if (m.in_channels < 3) return "SphereFormer models require in_channels >= 3 (xyz)";
        const size_t extra = static_cast<size_t>(m.in_channels - 3);
        if (extra == 0) return {};
        std::vector<std::string> declared = m.feature_columns;
        // Without declared columns the defaults depend on the extra count: one extra means
        // intensity alone, two or more add rgb.
        if (declared.empty()) {
            declared.push_back("intensity");
            if (extra >= 2) declared.push_back("rgb");
        }
        std::vector<std::string> columns;
        for (const std::string& c : declared) {
            if (c == "rgb")
                columns.insert(columns.end(), {"r", "g", "b"});
            else
                columns.push_back(c);
        }
        if (columns.size() < extra)
            return "the model needs " + std::to_string(extra) + " extra feature channel(s) (after xyz) but only " +
                   std::to_string(columns.size()) + " are declared";
        // Only the first `extra` columns reach the model. With rgb and then intensity declared and
        // three extras, a cloud without intensity still passes.
        for (size_t j = 0; j < extra; ++j) {
            const std::string& c = columns[j];
            if ((c == "r" || c == "g" || c == "b") && !hasColours)
                return "feature 'rgb' is required by the model but the cloud has no colors";
            if ((c == "intensity" || c == "i") && !hasIntensity)
                return "feature 'intensity' is required by the model but the cloud provides no scalar field for it";
        }
        return {};
    }

    // The random generator is left unnamed because this step draws nothing from it, and no timing
    // is requested.
    PatchInputs buildPatch(const ModelInfo& m, const SubsampledCloud& cloud, const std::vector<int64_t>& indices,
                           std::mt19937_64&) const override {
        return buildSpherePatch(m, cloud, indices);
    }

    // Entry i of the patch belongs to entry i of m.input_names, the order in which
    // buildSpherePatch filed it. On failure the result is an empty PatchBatch, and the reason is
    // written only if `error` is not null.
    PatchBatch assembleBatch(const ModelInfo& m, const std::vector<PatchInputs>& batch,
                             std::string* error) const override {
        auto fail = [&](const std::string& why) {
            if (error) *error = why;
            return PatchBatch{};
        };
        if (batch.size() != 1) return fail(kBatchAxisText);
        const PatchInputs& patch = batch.front();
        const size_t N = m.input_names.size();
        if (patch.namedFloats.size() != N || patch.namedInt32s.size() != N)
            return fail("SphereFormer patch tensors do not match the graph's input count");
        PatchBatch out;
        // All three data lists get N entries so that index i is valid in each, but only the one
        // matching the input's type is filled; the int64 entries stay empty.
        out.shapes.resize(N);
        out.floatData.resize(N);
        out.int64Data.resize(N);
        out.int32Data.resize(N);
        const int64_t points = static_cast<int64_t>(patch.indices.size());
        for (size_t i = 0; i < N; ++i) {
            const std::string& name = m.input_names[i];
            const std::string type = i < m.input_types.size() ? m.input_types[i] : "float32";
            out.shapes[i] =
                resolveDynamicDims(i < m.input_shapes.size() ? m.input_shapes[i] : std::vector<int64_t>{}, 1, points);
            size_t count = 0;
            const bool counted = checkedDimProduct(out.shapes[i], 0, SIZE_MAX, count);
            size_t size = 0;
            if (type == "float32") {
                size = patch.namedFloats[i].size();
                // The copy is made only when the sizes agree; otherwise the entry stays empty and
                // the check below reports it. A shape of [100, 27] needs exactly 2700 values.
                if (counted && size == count) out.floatData[i] = patch.namedFloats[i];
            } else if (type == "int32") {
                size = patch.namedInt32s[i].size();
                if (counted && size == count) out.int32Data[i] = patch.namedInt32s[i];
            } else {
                return fail("input '" + cutForMessage(name) + "' has unsupported dtype '" + type + "'");
            }
            // A shape whose element count could not be computed is refused just like a wrong
            // payload size.
            if (!counted || size != count)
                return fail("input '" + cutForMessage(name) + "' payload size " + std::to_string(size) +
                            " does not match the graph shape");
        }
        return out;
    }

    // Gives the row count fixed by the graph's 'feat' input, or 0 when that axis is not a positive
    // number: [4096, 4] gives 4096, [-1, 4] gives 0.
    int64_t fixedPatchPoints(const SessionIO& io) const override {
        for (size_t i = 0; i < io.inputNames.size(); ++i) {
            if (io.inputNames[i] != "feat" || typeOf(io, i) != "float32") continue;
            const std::vector<int64_t> s = shapeOf(io, i);
            if (!s.empty() && s[0] > 0) return s[0];
        }
        return 0;
    }

    // Has to agree with assembleBatch, which refuses anything but one patch.
    int fixedBatchSize(const ModelInfo&) const override { return 1; }
};
}  // namespace

std::unique_ptr<ModelAdapter> makeSphereFormerAdapter() { return std::make_unique<SphereFormerAdapter>(); }

}  // namespace ravel
