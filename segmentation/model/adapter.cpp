/*
 * Finds the adapter that serves a model and turns chosen points of a subsampled cloud into rows of
 * positions and features. A registry built on first use owns the adapters for the life of the
 * process; a lookup goes by the adapter id, or by the model name when no id is given, and yields
 * null when nothing matches. The feature code compares the declared channel count with the feature
 * mode first and then fills a matrix with one row per patch point. On that side bad input is
 * reported by exceptions.
 */
#include "adapter.h"

#include "../engine/message_text.h"

#include <memory>
#include <stdexcept>
#include <unordered_map>

namespace ravel {

// byName points at the adapters held by owned. Moving the whole registry keeps those pointers
// valid, since only the unique_ptrs move and the adapters stay where they are on the heap.
struct AdapterRegistry {
    std::vector<std::string> order;
    std::vector<std::unique_ptr<ModelAdapter>> owned;
    std::unordered_map<std::string, const ModelAdapter*> byName;

    // The raw pointer has to be read before the move, which leaves `adapter` null. Names are
    // expected to be distinct: for a repeated one, emplace keeps the first adapter while order
    // lists the name twice.
    void add(const char* name, std::unique_ptr<ModelAdapter> adapter) {
        order.emplace_back(name);
        byName.emplace(name, adapter.get());
        owned.push_back(std::move(adapter));
    }
};

namespace {
// The order of these calls is the order of the names in registeredAdapterNames and in the error
// text. The last two names get separate adapter objects from the same factory.
AdapterRegistry makeAdapterRegistry() {
    AdapterRegistry r;
    r.add("FKAConv", makeFKAConvAdapter());
    r.add("PointNet", makeGenericAdapter());
    r.add("SphereFormer", makeSphereFormerAdapter());
    r.add("SphereFormerRavel", makeSphereFormerAdapter());
    return r;
}
}  // namespace

// The local static is built once, even when several threads ask for it at the same time, and is
// const afterwards. Pointers handed out by findAdapter therefore hold until static objects are
// destroyed at exit.
const AdapterRegistry& adapterRegistry() {
    static const AdapterRegistry registry = makeAdapterRegistry();
    return registry;
}

std::vector<std::string> registeredAdapterNames() { return adapterRegistry().order; }

// The match is exact and case-sensitive, so 'pointnet' finds nothing. The result belongs to the
// registry and must not be deleted by the caller.
const ModelAdapter* findAdapter(const QString& name) {
    const auto& map = adapterRegistry().byName;
    const auto it = map.find(name.toStdString());
    return it == map.end() ? nullptr : it->second;
}

// An id that is set but unknown gives null. The model name is not tried as a second choice.
const ModelAdapter* adapterForModel(const ModelInfo& model) {
    return findAdapter(model.adapter_id.isEmpty() ? model.model_name : model.adapter_id);
}

// A model without an adapter gives 0, the same value the FKAConv and PointNet adapters return.
int adapterFixedBatchSize(const ModelInfo& model) {
    const ModelAdapter* a = adapterForModel(model);
    return a ? a->fixedBatchSize(model) : 0;
}

// Meant for a model for which adapterForModel gave null. It follows the same choice of key: an id
// that is set but not registered is quoted, otherwise the model name is.
std::string unsupportedArchitectureMessage(const ModelInfo& model) {
    const bool byId = !model.adapter_id.isEmpty() && !findAdapter(model.adapter_id);
    const std::string key = byId ? "adapter.id" : "model_name";
    const std::string value = cutForMessage(byId ? model.adapter_id : model.model_name).toStdString();
    std::string list;
    for (const auto& n : adapterRegistry().order) list += (list.empty() ? "" : ", ") + n;
    return "unknown " + key + " '" + value + "' (supported: " + list +
           "); set it in the manifest to a supported model architecture";
}

std::string missingFeatureMessage(const std::string& feature) {
    return "the model requires the '" + feature + "' feature, but the selected cloud does not provide it";
}

namespace {
// A feature column resolved once per patch, so the per-point work is a switch instead of
// string comparisons.
enum class ColumnKind { Intensity, Red, Green, Blue, Rgb, Unsupported };

// 'rgb' has a kind of its own although it is not a single number, so that columnValue can refuse
// it with a text that says what to use instead. An unknown name is no error until a value is read.
ColumnKind columnKind(const std::string& column) {
    if (column == "intensity" || column == "i") return ColumnKind::Intensity;
    if (column == "r") return ColumnKind::Red;
    if (column == "g") return ColumnKind::Green;
    if (column == "b") return ColumnKind::Blue;
    if (column == "rgb") return ColumnKind::Rgb;
    return ColumnKind::Unsupported;
}

const std::string kIntensityColumn = "intensity";

float columnValue(const SubsampledCloud& cloud, int64_t index, ColumnKind kind, const std::string& column) {
    const size_t i = static_cast<size_t>(index);
    switch (kind) {
    case ColumnKind::Intensity:
        // The sign is tested first because a negative index turns into a huge `i`. An empty
        // intensity array fails the same test, as no index is below a size of 0.
        if (index < 0 || i >= cloud.intensities.size())
            throw std::runtime_error(
                "feature 'intensity' is required by the model but the cloud provides no scalar field for it");
        return cloud.intensities[i];
    case ColumnKind::Red:
    case ColumnKind::Green:
    case ColumnKind::Blue:
        // The last channel of the point must fit. Colours for 2 points are 6 values: index 1
        // reaches 3 * 1 + 2 = 5 and passes, index 2 reaches 8 and throws.
        if (index < 0 || 3 * i + 2 >= cloud.colours.size())
            throw std::runtime_error("feature 'rgb' is required by the model but the cloud has no colors");
        return cloud.colours[3 * i + (kind == ColumnKind::Red ? 0 : kind == ColumnKind::Green ? 1 : 2)];
    case ColumnKind::Rgb:
        throw std::runtime_error("feature column 'rgb' is not a single scalar - it expands to 3 channels; use 'r', "
                                 "'g', 'b' or the feature_mode 'rgb'/'i_rgb' paths instead");
    case ColumnKind::Unsupported:
        break;
    }
    throw std::runtime_error("unsupported feature column '" + cutForMessage(column) + "' (supported: intensity, rgb)");
}
}  // namespace

// Resolves the name on each call, which suits single values; columnFeatures does it once for a
// whole patch.
float featureValue(const SubsampledCloud& cloud, int64_t index, const std::string& column) {
    return columnValue(cloud, index, columnKind(column), column);
}

// Order and repeats are kept because the place in the list decides the channel: {rgb, i} becomes
// r, g, b, i. With no declared columns the result is intensity, r, g, b.
std::vector<std::string> expandedFeatureColumns(const ModelInfo& model) {
    std::vector<std::string> base = model.feature_columns;
    if (base.empty()) base = {"intensity", "rgb"};
    std::vector<std::string> out;
    for (const auto& c : base) {
        if (c == "rgb") {
            out.insert(out.end(), {"r", "g", "b"});
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Takes the first `columns` entries of the expanded list, so 2 columns of the default list are
// intensity and r. Column j of point p lies at p * columns + j. An unsupported name throws only
// when a point is read, so an empty patch passes.
std::vector<float> columnFeatures(const ModelInfo& model, const SubsampledCloud& cloud,
                                  const std::vector<int64_t>& indices, size_t columns) {
    const std::vector<std::string> cols = expandedFeatureColumns(model);
    if (columns > cols.size())
        throw std::runtime_error("the model needs " + std::to_string(columns) + " feature column(s) but only " +
                                 std::to_string(cols.size()) + " are declared");
    std::vector<ColumnKind> kinds(columns);
    for (size_t j = 0; j < columns; ++j) kinds[j] = columnKind(cols[j]);
    std::vector<float> out(indices.size() * columns);
    for (size_t p = 0; p < indices.size(); ++p)
        for (size_t j = 0; j < columns; ++j) out[p * columns + j] = columnValue(cloud, indices[p], kinds[j], cols[j]);
    return out;
}

// `pos` is used as given, so the xyz channels carry whatever shift or scaling the caller has
// applied. The mode and the columns fix the row width, which is why in_channels must match it
// before anything is filled.
std::vector<float> buildFeatureMatrix(const ModelInfo& model, const SubsampledCloud& cloud,
                                      const std::vector<float>& pos, const std::vector<int64_t>& indices) {
    const std::string mode = model.feature_mode.toStdString();
    const size_t P = indices.size();
    const int cin = model.in_channels;
    auto require = [&](int n, const std::string& message) {
        if (cin != n) throw std::runtime_error(message);
    };
    std::vector<float> out;
    if (mode == "constant") {
        require(1, "feature_mode 'constant' requires in_channels=1");
        out.assign(P, 1.0f);
    } else if (mode == "xyz") {
        require(3, "feature_mode 'xyz' requires in_channels=3");
        out.assign(pos.begin(), pos.begin() + static_cast<ptrdiff_t>(3 * P));
    } else if (mode == "i" || mode == "intensity") {
        require(1, "feature_mode 'i' requires in_channels=1");
        out.resize(P);
        for (size_t p = 0; p < P; ++p) out[p] = columnValue(cloud, indices[p], ColumnKind::Intensity, kIntensityColumn);
    } else if (mode == "rgb") {
        require(3, "feature_mode 'rgb' requires in_channels=3");
        if (cloud.colours.empty()) throw std::runtime_error("feature_mode 'rgb' requires colors, but the cloud has none");
        out.resize(3 * P);
        for (size_t p = 0; p < P; ++p)
            for (int c = 0; c < 3; ++c) out[3 * p + c] = cloud.colours[3 * static_cast<size_t>(indices[p]) + c];
    } else if (mode == "i_rgb" || mode == "irgb" || mode == "intensity_rgb" || mode == "rgb_i") {
        // The four spellings share one channel order: intensity first, then r, g, b.
        require(4, "feature_mode 'i_rgb' requires in_channels=4");
        out.resize(4 * P);
        // Missing colours become zeros here, whereas mode 'rgb' throws. Missing intensity still
        // throws, through columnValue.
        const bool colours = !cloud.colours.empty();
        for (size_t p = 0; p < P; ++p) {
            out[4 * p] = columnValue(cloud, indices[p], ColumnKind::Intensity, kIntensityColumn);
            for (int c = 0; c < 3; ++c)
                out[4 * p + 1 + c] = colours ? cloud.colours[3 * static_cast<size_t>(indices[p]) + c] : 0.0f;
        }
    } else if (mode == "feat" || mode == "feat_xyz") {
        // Counted after expansion: columns {intensity, rgb} give n = 4, so 'feat' needs
        // in_channels=4 and 'feat_xyz' needs 7.
        const size_t n = expandedFeatureColumns(model).size();
        const bool xyz = mode == "feat_xyz";
        if (xyz)
            require(static_cast<int>(n + 3),
                    "feature_mode 'feat_xyz' requires in_channels=" + std::to_string(n + 3) + " (xyz + feature_columns)");
        else
            require(static_cast<int>(n), "feature_mode 'feat' requires in_channels=" + std::to_string(n) +
                                             " (feature_columns)");
        const std::vector<float> cols = columnFeatures(model, cloud, indices, n);
        const size_t width = n + (xyz ? 3 : 0);
        out.resize(P * width);
        for (size_t p = 0; p < P; ++p) {
            // `o` walks through row p, with xyz in front of the columns. For n = 4 with xyz, row 2
            // starts at 14 and its first column lands at 17.
            size_t o = p * width;
            if (xyz)
                for (int c = 0; c < 3; ++c) out[o++] = pos[3 * p + c];
            for (size_t j = 0; j < n; ++j) out[o++] = cols[p * n + j];
        }
    } else {
        throw std::runtime_error("unsupported feature_mode '" + cutForMessage(mode) +
                                 "' (supported: constant, xyz, i, rgb, i_rgb, feat, feat_xyz)");
    }
    return out;
}

// The FKAConv and PointNet adapters call this before they read features, so a bad index stops the
// patch here. A repeated index yields its position again.
std::vector<float> gatherPositions(const SubsampledCloud& cloud, const std::vector<int64_t>& indices) {
    std::vector<float> pos(3 * indices.size());
    for (size_t p = 0; p < indices.size(); ++p) {
        const int64_t i = indices[p];
        if (i < 0 || static_cast<size_t>(i) >= cloud.count) throw std::runtime_error("patch index out of range");
        for (int d = 0; d < 3; ++d) pos[3 * p + d] = cloud.positions[3 * static_cast<size_t>(i) + d];
    }
    return pos;
}

}  // namespace ravel
