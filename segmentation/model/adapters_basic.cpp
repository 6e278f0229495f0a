// The FKAConv adapter (hierarchical point convolutions) and the generic PointNet-style
// adapter (one float tensor of per-point rows).
#include "adapter.h"

#include "../engine/fkaconv_hierarchy.h"
#include "../engine/message_text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace ravel {

namespace {

// A negative channel count is shown as 0 expected values; cast straight to size_t it would wrap to
// a huge number.
std::string featureCountMismatch(size_t P, int cin) {
    return "feature count mismatch: expected " + std::to_string(P * static_cast<size_t>(std::max(cin, 0))) +
           " values for in_channels=" + std::to_string(cin);
}

// Turns point-by-point rows into one run per channel: for P = 2 and width = 3, x0 y0 z0 x1 y1 z1
// becomes x0 x1 y0 y1 z0 z1. `rows` must hold exactly P * width values, because its size sets the
// size of the result.
std::vector<float> channelMajor(const std::vector<float>& rows, size_t P, size_t width) {
    std::vector<float> out(rows.size());
    for (size_t p = 0; p < P; ++p)
        for (size_t c = 0; c < width; ++c) out[c * P + p] = rows[p * width + c];
    return out;
}

// Reads the decimal number that follows `prefix` in `name` (leading blanks skipped, trailing
// characters ignored). Returns false when there is no number or it does not fit an int.
bool numberAfter(const std::string& name, size_t prefix, int& value) {
    size_t i = prefix;
    while (i < name.size() && std::isspace(static_cast<unsigned char>(name[i]))) ++i;
    bool negative = false;
    if (i < name.size() && (name[i] == '+' || name[i] == '-')) negative = name[i++] == '-';
    const size_t digits = i;
    long long v = 0;
    while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) {
        v = v * 10 + (name[i++] - '0');
        // Stops before v can overflow on a long run of digits. The limit is one above the largest
        // int so that the digits of -2147483648 still get through; a positive 2147483648 is turned
        // down by the range test below.
        if (v > std::numeric_limits<int>::max() + 1LL) return false;
    }
    // Covers a bare prefix such as 'idx' and a lone sign. `value` keeps its old content whenever
    // the result is false.
    if (i == digits) return false;
    v = negative ? -v : v;
    if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) return false;
    value = static_cast<int>(v);
    return true;
}

// Feeds a network that takes points, features and the index tables of a four-stage hierarchy. A
// patch comes either from buildPatch, which draws random numbers as it goes, or from drawPatch
// followed by buildDrawnPatch. Both ways end in build, so a change there reaches both.
class FKAConvAdapter final : public ModelAdapter {
public:
    const char* name() const override { return "FKAConv"; }

    // Fills the value in only when the bit in `given` is clear; a value marked as given is kept.
    void applyDefaults(ModelInfo& m) const override {
        if (!(m.given & kGivenShiftMin)) m.shift_min = false;
    }

    // An empty string means the graph fits, any other text says why it does not. Input shapes are
    // not looked at here; assembleNamedBatch compares them with the data of real patches.
    std::string checkGraph(const ModelInfo& m, const SessionIO& io) const override {
        const auto& names = io.inputNames;
        if (std::find(names.begin(), names.end(), "features") == names.end() ||
            std::find(names.begin(), names.end(), "points") == names.end())
            return "FKAConv models require 'points' and 'features' inputs";
        if (m.stage_npoints.size() != 4)
            return "FKAConv models require 4 hierarchy stages (adapter.stage_npoints in the manifest)";
        int count = 0;
        for (size_t i = 0; i < names.size(); ++i) {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            if (names[i].rfind("idx", 0) != 0) continue;
            // An input without a listed type counts as float32, so an index input passes only if
            // its int64 type is listed.
            const std::string type = i < io.inputTypes.size() ? io.inputTypes[i] : "float32";
            if (type != "int64") return "hierarchy input '" + cutForMessage(names[i]) + "' must be int64";
            ++count;
        }
        // Only the number of such inputs is tested. A name that carries no number, or one without
        // a table, is turned down by assembleNamedBatch.
        if (count != 14)
            return "FKAConv models require 14 hierarchy index inputs (idx0..idx13), the graph declares " +
                   std::to_string(count);
        return {};
    }

    // Knows the same mode names as buildFeatureMatrix, so a new mode has to be added in both. The
    // channel count is compared here for the 'feat' modes only; for the others buildFeatureMatrix
    // does it and throws.
    std::string checkCloudFeatures(const ModelInfo& m, bool hasColours, bool hasIntensity) const override {
        const std::string mode = m.feature_mode.toStdString();
        if (mode == "xyz" || mode == "constant") return {};
        if (mode == "i" || mode == "intensity") return hasIntensity ? "" : missingFeatureMessage("intensity");
        if (mode == "rgb") return hasColours ? "" : missingFeatureMessage("rgb");
        if (mode == "i_rgb" || mode == "irgb" || mode == "intensity_rgb" || mode == "rgb_i") {
            if (!hasIntensity) return missingFeatureMessage("intensity");
            if (!hasColours) return missingFeatureMessage("rgb");
            return {};
        }
        if (mode == "feat" || mode == "feat_xyz") {
            const auto cols = expandedFeatureColumns(m);
            // Columns {rgb} expand to 3, so 'feat' needs 3 channels and 'feat_xyz' needs 6.
            const size_t required = cols.size() + (mode == "feat_xyz" ? 3 : 0);
            if (static_cast<long long>(required) != m.in_channels)
                return "feature_mode '" + cutForMessage(mode) + "' with " + std::to_string(cols.size()) +
                       " feature column(s) needs in_channels=" + std::to_string(required) +
                       ", but the manifest declares " + std::to_string(m.in_channels);
            // The list is already expanded, so colour shows up as r, g or b and not as 'rgb'. A
            // name that matches neither test passes here and throws in columnValue once a patch is
            // built.
            for (const auto& c : cols) {
                if ((c == "r" || c == "g" || c == "b") && !hasColours) return missingFeatureMessage("rgb");
                if ((c == "intensity" || c == "i") && !hasIntensity) return missingFeatureMessage("intensity");
            }
            return {};
        }
        return "unsupported feature_mode '" + cutForMessage(mode) +
               "' (supported: constant, xyz, i, rgb, i_rgb, feat, feat_xyz)";
    }

    // With no prepared starts, the hierarchy draws from `rng` during the build. Patches sharing
    // one generator must therefore be built in a fixed order if a run is to be repeatable.
    PatchInputs buildPatch(const ModelInfo& m, const SubsampledCloud& cloud, const std::vector<int64_t>& indices,
                           std::mt19937_64& rng) const override {
        return build(m, cloud, indices, rng, nullptr);
    }

    // The hierarchy's only draws are the start points of the stages that sample.
    bool drawPatch(const ModelInfo& m, size_t points, std::mt19937_64& rng,
                   std::vector<int64_t>& draws) const override {
        if (m.stage_npoints.size() != 4) return false;  // buildPatch refuses it in the loop
        // The draws are made for this point count and these stage sizes, so `points` must equal
        // the length of the index list later given to buildDrawnPatch, with the same model
        // settings.
        draws = drawFkaconvStarts(points, m.stage_npoints, rng);
        return true;
    }
    PatchInputs buildDrawnPatch(const ModelInfo& m, const SubsampledCloud& cloud, const std::vector<int64_t>& indices,
                                const std::vector<int64_t>& draws) const override {
        std::mt19937_64 unused;  // every sampling stage has its start in `draws`
        return build(m, cloud, indices, unused, &draws);
    }

    PatchBatch assembleBatch(const ModelInfo& m, const std::vector<PatchInputs>& batch,
                             std::string* error) const override {
        return assembleNamedBatch(m, batch, error, true);
    }
    int64_t fixedPatchPoints(const SessionIO&) const override { return 0; }
    int fixedBatchSize(const ModelInfo&) const override { return 0; }

private:
    // The order of the steps matters: positions are shifted and scaled first, and the point
    // tensor, the 'xyz' features and the hierarchy are all made from the result, so they agree
    // with each other. `starts` is null when the start points are to come from `rng`.
    PatchInputs build(const ModelInfo& m, const SubsampledCloud& cloud, const std::vector<int64_t>& indices,
                      std::mt19937_64& rng, const std::vector<int64_t>* starts) const {
        if (m.stage_npoints.size() != 4)
            throw std::runtime_error("FKAConv models require 4 hierarchy stages (adapter.stage_npoints in the manifest)");
        PatchInputs out;
        out.indices = indices;
        const size_t P = indices.size();
        std::vector<float> pos = gatherPositions(cloud, indices);
        // The sums are kept in double because adding up many float coordinates would lose digits.
        // An empty patch is left out, as its mean would divide by zero.
        if (m.recenter && P > 0) {
            double sum[3] = {0, 0, 0};
            for (size_t p = 0; p < P; ++p)
                for (int d = 0; d < 3; ++d) sum[d] += pos[3 * p + d];
            float centre[3];
            for (int d = 0; d < 3; ++d) centre[d] = static_cast<float>(sum[d] / static_cast<double>(P));
            for (size_t p = 0; p < P; ++p)
                for (int d = 0; d < 3; ++d) pos[3 * p + d] -= centre[d];
        }
        // Subtracts the mean and divides all axes by the longest side of the bounding box, which
        // keeps the proportions: sides of 4, 2 and 1 become 1, 0.5 and 0.25. The mean is taken
        // afresh because recentring may be switched off.
        if (m.normalize_points && P > 0) {
            double mn[3], mx[3], mean[3] = {0, 0, 0};
            for (int d = 0; d < 3; ++d) {
                // The bounds start out reversed, so the first point replaces both.
                mn[d] = std::numeric_limits<double>::max();
                mx[d] = -std::numeric_limits<double>::max();
            }
            for (size_t p = 0; p < P; ++p)
                for (int d = 0; d < 3; ++d) {
                    const double v = pos[3 * p + d];
                    mn[d] = std::min(mn[d], v);
                    mx[d] = std::max(mx[d], v);
                    mean[d] += v / static_cast<double>(P);
                }
            const double extent = std::max({mx[0] - mn[0], mx[1] - mn[1], mx[2] - mn[2], 0.0});
            // The extent is 0 when the patch has a single point or all its points coincide. There
            // is no length to divide by then, and the positions stay as they are.
            if (extent > 0)
                for (size_t p = 0; p < P; ++p)
                    for (int d = 0; d < 3; ++d)
                        pos[3 * p + d] = static_cast<float>((pos[3 * p + d] - mean[d]) / extent);
        }
        // Only the tensor copy is transposed. `pos` stays in x, y, z rows, the layout
        // buildFeatureMatrix reads.
        out.points = channelMajor(pos, P, 3);
        const std::vector<float> feats = buildFeatureMatrix(m, cloud, pos, indices);
        // The sign is tested first because a negative count would wrap in the cast. The exact size
        // matters to channelMajor, which reads P * in_channels values.
        if (m.in_channels < 0 || feats.size() != P * static_cast<size_t>(m.in_channels))
            throw std::runtime_error(featureCountMismatch(P, m.in_channels));
        out.features = channelMajor(feats, P, static_cast<size_t>(m.in_channels));
        // The results are moved, not copied, into the patch. assembleNamedBatch later serves the
        // supports as 'sp' inputs and the tables as 'idx' inputs.
        FKAConvHierarchy h = buildFkaconvHierarchy(pos, m.stage_npoints, m.num_neighbors, rng, starts);
        out.supports = std::move(h.supports);
        out.tables = std::move(h.tables);
        return out;
    }
};

// Feeds a network that gets xyz and the extra columns of a point together in the 'points' tensor,
// xyz in the first three channels. It has no hierarchy, so supports and tables stay empty, and a
// patch depends on no random draw.
class GenericAdapter final : public ModelAdapter {
public:
    const char* name() const override { return "PointNet"; }

    // The default is the opposite of the FKAConv one; a value marked as given wins here too.
    void applyDefaults(ModelInfo& m) const override {
        if (!(m.given & kGivenShiftMin)) m.shift_min = true;
    }

    // Reports the first misfit in the order of the graph's inputs and returns an empty string when
    // there is none. An input without a listed type counts as float32, which is the type wanted
    // here.
    std::string checkGraph(const ModelInfo&, const SessionIO& io) const override {
        bool hasPoints = false;
        for (size_t i = 0; i < io.inputNames.size(); ++i) {
            const std::string& n = io.inputNames[i];
            if (n != "points" && n != "features")
                return "this model architecture only feeds 'points' and 'features' float tensors, but the graph "
                       "declares input '" +
                       cutForMessage(n) + "'";
            const std::string type = i < io.inputTypes.size() ? io.inputTypes[i] : "float32";
            if (type != "float32")
                return "input '" + cutForMessage(n) + "' must be float32 (the graph declares " + type + ")";
            hasPoints = hasPoints || n == "points";
        }
        if (!hasPoints) return "this model architecture requires a 'points' input";
        // Only the first output is looked at, and only its number of dimensions, not their sizes.
        if (io.outputShapes.empty() || io.outputShapes.front().size() != 3)
            return "this model architecture expects a [batch, num_points, num_classes] output tensor";
        return {};
    }

    std::string checkCloudFeatures(const ModelInfo& m, bool hasColours, bool hasIntensity) const override {
        // The channels beyond xyz: in_channels=4 leaves one. With no columns declared that one is
        // intensity, so a cloud without colours is accepted.
        const int extra = m.in_channels - 3;
        if (extra < 0) return "PointNet models require in_channels >= 3 (xyz)";
        std::vector<std::string> declared = m.feature_columns;
        if (declared.empty()) {
            if (extra >= 1) declared.push_back("intensity");
            if (extra >= 2) declared.push_back("rgb");
        }
        if (declared.size() < static_cast<size_t>(extra))
            return "the model needs " + std::to_string(extra) + " extra feature channel(s) (after xyz) but only " +
                   std::to_string(declared.size()) + " are declared";
        for (int j = 0; j < extra; ++j) {
            const std::string& c = declared[static_cast<size_t>(j)];
            if (c == "rgb" && !hasColours) return missingFeatureMessage("rgb");
            if ((c == "intensity" || c == "i") && !hasIntensity) return missingFeatureMessage("intensity");
        }
        return {};
    }

    // The rows are centred in place and transposed last, while xyz are still the first three
    // values of each row. The generator is not used, so buildDrawnPatch can pass a fresh one and
    // get the same patch.
    PatchInputs buildPatch(const ModelInfo& m, const SubsampledCloud& cloud, const std::vector<int64_t>& indices,
                           std::mt19937_64&) const override {
        PatchInputs out;
        out.indices = indices;
        const size_t P = indices.size();
        const std::vector<float> pos = gatherPositions(cloud, indices);
        std::vector<float> rows = buildPointNetFeatures(m, cloud, pos, indices);
        // Fewer than three channels must stop here, because the centring below reads and writes
        // the first three values of each row.
        if (m.in_channels < 3 || rows.size() != P * static_cast<size_t>(m.in_channels))
            throw std::runtime_error(featureCountMismatch(P, m.in_channels));
        const size_t width = static_cast<size_t>(m.in_channels);
        float mn[3], mx[3];
        for (int d = 0; d < 3; ++d) {
            mn[d] = std::numeric_limits<float>::max();
            mx[d] = -std::numeric_limits<float>::max();
        }
        for (size_t p = 0; p < P; ++p)
            for (int d = 0; d < 3; ++d) {
                mn[d] = std::min(mn[d], rows[p * width + d]);
                mx[d] = std::max(mx[d], rows[p * width + d]);
            }
        for (int d = 0; d < 3; ++d) {
            // Centres on the middle of the bounding box, not on the mean: x values from 2 to 10
            // have their middle at 6 and end up between -4 and 4. The extra channels are not
            // shifted. For an empty patch the two starting bounds cancel to 0 and there is nothing
            // to move.
            const float middle = (mn[d] + mx[d]) / 2;
            for (size_t p = 0; p < P; ++p) rows[p * width + d] -= middle;
        }
        out.points = channelMajor(rows, P, width);
        return out;
    }

    // Answering true with no draws lets the patch be built outside the patch loop. The vector is
    // cleared because the caller may pass one that still holds older draws.
    bool drawPatch(const ModelInfo&, size_t, std::mt19937_64&, std::vector<int64_t>& draws) const override {
        draws.clear();  // nothing random in a patch of this architecture
        return true;
    }
    PatchInputs buildDrawnPatch(const ModelInfo& m, const SubsampledCloud& cloud, const std::vector<int64_t>& indices,
                                const std::vector<int64_t>&) const override {
        std::mt19937_64 unused;
        return buildPatch(m, cloud, indices, unused);
    }

    PatchBatch assembleBatch(const ModelInfo& m, const std::vector<PatchInputs>& batch,
                             std::string* error) const override {
        return assembleNamedBatch(m, batch, error, false);
    }
    int64_t fixedPatchPoints(const SessionIO&) const override { return 0; }
    int fixedBatchSize(const ModelInfo&) const override { return 0; }
};

}  // namespace

// Each row is xyz followed by the first in_channels - 3 entries of the expanded column list. With
// in_channels=5 and no declared columns a row is x, y, z, intensity, r.
std::vector<float> buildPointNetFeatures(const ModelInfo& m, const SubsampledCloud& cloud,
                                         const std::vector<float>& pos, const std::vector<int64_t>& indices) {
    // Has to come before the subtraction below, whose negative result would wrap in the cast.
    if (m.in_channels < 3) throw std::runtime_error("PointNet models require in_channels >= 3 (xyz)");
    const size_t P = indices.size();
    const size_t extra = static_cast<size_t>(m.in_channels - 3);
    const size_t width = extra + 3;
    const std::vector<float> cols = columnFeatures(m, cloud, indices, extra);
    std::vector<float> rows(P * width);
    // One flag for the whole patch: a single extra value above 1 makes the second pass divide the
    // extra columns of all points by 255. Extra values 0.5 and 51 in one patch become about 0.002
    // and 0.2. The positions are not scaled.
    bool scale = false;
    for (size_t p = 0; p < P; ++p) {
        for (int d = 0; d < 3; ++d) rows[p * width + d] = pos[3 * p + d];
        for (size_t j = 0; j < extra; ++j) {
            const float v = cols[p * extra + j];
            rows[p * width + 3 + j] = v;
            scale = scale || v > 1.0f;
        }
    }
    if (scale)
        for (size_t p = 0; p < P; ++p)
            for (size_t j = 0; j < extra; ++j) rows[p * width + 3 + j] /= 255.0f;
    return rows;
}

// Builds one block of data per graph input, in the order of input_names, by appending the patches
// one after the other, so the batch is the outermost dimension. On a misfit the result is an empty
// PatchBatch and the reason goes to `error` unless that is null. On success `error` is not
// touched, so an old text stays in it.
PatchBatch assembleNamedBatch(const ModelInfo& m, const std::vector<PatchInputs>& batch, std::string* error,
                              bool hierarchyAllowed) {
    auto fail = [&](const std::string& text) {
        if (error) *error = text;
        return PatchBatch{};
    };
    if (batch.empty()) return fail("no patches to assemble");
    const int64_t b = static_cast<int64_t>(batch.size());
    // The first patch sets the point count for the whole batch. A patch of another size fails the
    // size comparison below for inputs whose shape depends on that count.
    const int64_t P = static_cast<int64_t>(batch.front().indices.size());
    const size_t inputs = m.input_names.size();
    PatchBatch out;
    out.shapes.resize(inputs);
    out.floatData.resize(inputs);
    out.int64Data.resize(inputs);
    out.int32Data.resize(inputs);
    for (size_t i = 0; i < inputs; ++i) {
        const std::string& name = m.input_names[i];
        auto shown = [&] { return cutForMessage(name); };
        const std::string type = i < m.input_types.size() ? m.input_types[i] : "float32";
        const std::vector<int64_t> rawShape = i < m.input_shapes.size() ? m.input_shapes[i] : std::vector<int64_t>{};
        const std::vector<int64_t> shape = resolveDynamicDims(rawShape, b, P);
        size_t perPatch = 0;
        // The product leaves out dimension 0, the batch. For a shape of 2 x 3 x 1000 perPatch is
        // 3000, the size each patch has to supply, and the two patches together give 6000 values.
        if (!checkedDimProduct(shape, 1, SIZE_MAX, perPatch))
            return fail("input '" + shown() + "' has an unusable shape");
        if (type == "float32") {
            for (const PatchInputs& patch : batch) {
                const std::vector<float>* source = nullptr;
                // Declared outside the branches because `source` may point at it until the values
                // are appended at the end of the pass.
                std::vector<float> converted;
                if (name == "points") {
                    source = &patch.points;
                } else if (name == "features") {
                    source = &patch.features;
                } else if (name.rfind("sp", 0) == 0) {
                    if (!hierarchyAllowed)
                        return fail("unexpected support-point input '" + shown() +
                                    "' for a generic single-tensor model");
                    // 'sp2' gives k = 2 and picks supports[2]. The parser accepts a sign, so a
                    // negative k has to be turned down as well as one past the end.
                    int k = 0;
                    if (!numberAfter(name, 2, k))
                        return fail("support-point input '" + shown() + "' carries no valid stage number after 'sp'");
                    if (k < 0 || static_cast<size_t>(k) >= patch.supports.size())
                        return fail("unknown support-point input: " + shown());
                    const auto& s = patch.supports[static_cast<size_t>(k)];
                    // Each stage has a point count of its own, so it is taken from the data and
                    // not from P. The supports lie in x, y, z rows and are transposed here: with n
                    // = 500, the y of point 7 moves from 3 * 7 + 1 = 22 to 500 + 7 = 507.
                    const size_t n = s.size() / 3;
                    converted.resize(3 * n);
                    for (size_t p = 0; p < n; ++p)
                        for (int d = 0; d < 3; ++d) converted[d * n + p] = s[3 * p + d];
                    source = &converted;
                } else {
                    return fail("unknown float input: " + shown());
                }
                if (source->size() != perPatch)
                    return fail("input " + shown() + " size mismatch: " + std::to_string(source->size()) + " vs " +
                                std::to_string(perPatch));
                out.floatData[i].insert(out.floatData[i].end(), source->begin(), source->end());
            }
        } else if (type == "int64") {
            if (!hierarchyAllowed)
                return fail("unexpected int64 input '" + shown() + "' for a generic single-tensor model");
            for (const PatchInputs& patch : batch) {
                // The name alone decides which table is fed, so 'idx13' gets tables[13] wherever
                // it stands among the inputs.
                if (name.rfind("idx", 0) != 0) return fail("unknown int64 input: " + shown());
                int k = 0;
                if (!numberAfter(name, 3, k))
                    return fail("index input '" + shown() + "' carries no valid table number after 'idx'");
                if (k < 0 || static_cast<size_t>(k) >= patch.tables.size())
                    return fail("unknown index input: " + shown());
                const auto& t = patch.tables[static_cast<size_t>(k)];
                if (t.size() != perPatch)
                    return fail("input " + shown() + " size mismatch: " + std::to_string(t.size()) + " vs " +
                                std::to_string(perPatch));
                // The entries are appended unchanged. They are not shifted by the patch's place in
                // the batch, so an index keeps the value it had within its own patch.
                out.int64Data[i].insert(out.int64Data[i].end(), t.begin(), t.end());
            }
        } else {
            // Only float32 and int64 are handled, so in a finished batch int32Data holds one empty
            // entry per input.
            return fail("input '" + shown() + "' has unsupported dtype '" + type + "'");
        }
        out.shapes[i] = shape;
    }
    return out;
}

// The adapter classes sit in an unnamed namespace, so the registry can create them only through
// these two functions. The caller owns the result.
std::unique_ptr<ModelAdapter> makeFKAConvAdapter() { return std::make_unique<FKAConvAdapter>(); }
std::unique_ptr<ModelAdapter> makeGenericAdapter() { return std::make_unique<GenericAdapter>(); }

}  // namespace ravel
