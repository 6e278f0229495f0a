/*
 * Turns predicted class indices into label values, colours and a colour scale. makeLabelMap builds
 * the table that the other functions share: position i holds the value and, if present, the name
 * of class i. Colours depend on the class index and not on the label value, so painted points and
 * the scale agree. Finished scales stay in a process-wide cache until clearClassColorScaleCache
 * empties it.
 */
#include "labels.h"

#include <oxPointCloud.h>

#include <QColor>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>

namespace ravel::plugin {

namespace {

using ScaleCache = std::map<std::shared_ptr<const LabelMap>, oxColorScale::Shared>;

// Cleared by the plug-in object before it is destroyed, so no colour scale outlives it; a
// function-local object, so an emptied cache has nothing left to destroy at unload or exit.
ScaleCache& scaleCache() {
    static ScaleCache cache;
    return cache;
}

// The cache is keyed by pointer, while two loads of one model give separate maps, so maps are
// compared by content.
bool sameContent(const LabelMap& a, const LabelMap& b) {
    return a.rawIndices == b.rawIndices && a.values == b.values && a.names == b.names;
}

}  // namespace

std::shared_ptr<const LabelMap> makeLabelMap(const ModelInfo& model, std::string* note) {
    auto map = std::make_shared<LabelMap>();
    const size_t classes = model.num_classes > 0 ? static_cast<size_t>(model.num_classes) : 0;
    // The table is used only when it has exactly one value per class. With 3 classes and 2 values,
    // the map becomes 0, 1, 2 instead. Names stay empty in that case, so neither a colour scale
    // nor painted points follow from such a map.
    if (model.label_values.empty() || model.label_values.size() != classes) {
        map->rawIndices = true;
        const size_t count = std::max(classes, model.label_values.size());
        map->values.resize(count);
        for (size_t i = 0; i < count; ++i) map->values[i] = static_cast<int>(i);
        if (note) *note = "the manifest carries no labels.values table - writing raw class indices";
    } else {
        map->values.assign(model.label_values.begin(), model.label_values.end());
        map->names = model.label_names;
    }
    return map;
}

std::vector<int> mapLabels(const std::vector<int>& classIndices, const LabelMap& map) {
    std::vector<int> out(classIndices.size());
    const long long size = static_cast<long long>(map.values.size());
    for (size_t i = 0; i < classIndices.size(); ++i) {
        const int index = classIndices[i];
        // With values {1, 2, 6}, index 2 gives 6 and index 3 throws. The bound is held as a signed
        // number, so the comparison with an int index is not done in unsigned arithmetic.
        if (index < 0 || index >= size)
            throw std::runtime_error("predicted class index " + std::to_string(index) +
                                     " is outside the label map (0.." + std::to_string(size - 1) + ")");
        out[i] = map.values[static_cast<size_t>(index)];
    }
    return out;
}

oxRgb classColor(int classIndex) {
    double whole = 0.0;
    // The fraction of the product is the hue, so classes differ in hue alone. Index 1 gives about
    // 0.618, index 2 gives 1.236 and so 0.236, and index -1 gives -0.618, which wraps to 0.382.
    const double hue = std::modf(static_cast<double>(classIndex) * 0.618033988749895, &whole);
    // A negative index gives a negative fraction; the hue wheel wraps it.
    const QColor c = QColor::fromHsvF(static_cast<float>(hue < 0.0 ? hue + 1.0 : hue), 0.72f, 0.95f, 1.0f);
    return oxRgb(static_cast<uint8_t>(c.red()), static_cast<uint8_t>(c.green()), static_cast<uint8_t>(c.blue()));
}

oxColorScale::Shared makeClassColorScale(const LabelMap& map, int classCount) {
    if (classCount < 2) return {};
    const size_t n = static_cast<size_t>(classCount);
    // Classes beyond the end of the map use their own index as value.
    auto valueOf = [&](size_t i) {
        return i < map.values.size() ? static_cast<double>(map.values[i]) : static_cast<double>(i);
    };
    double minValue = valueOf(0), maxValue = valueOf(0);
    for (size_t i = 1; i < n; ++i) {
        minValue = std::min(minValue, valueOf(i));
        maxValue = std::max(maxValue, valueOf(i));
    }
    const double range = maxValue - minValue;
    if (!(range > 0.0)) return {};

    std::vector<std::pair<double, int>> pairs;
    pairs.reserve(n);
    for (size_t i = 0; i < n; ++i) pairs.emplace_back((valueOf(i) - minValue) / range, static_cast<int>(i));
    // Pairs sort by position and then by class index, so when classes share a value, the loop
    // below keeps the lowest index and its colour.
    std::sort(pairs.begin(), pairs.end());
    std::vector<std::pair<double, int>> kept;
    for (const auto& p : pairs)
        if (kept.empty() || kept.back().first != p.first) kept.push_back(p);

    oxColorScale::LabelSet labels;
    int named = 0;
    for (size_t j = 0; j < n; ++j) {
        const QString text = j < map.names.size() ? QString::fromStdString(map.names[j]) : QString();
        if (!text.isEmpty()) ++named;
        labels.insert(oxColorScale::Label(valueOf(j), text));  // a value met again keeps its first text
    }
    // Names are counted per class, before a scale is created, so a map without names ends here.
    if (named < 2) return {};

    oxColorScale::Shared scale = oxColorScale::Create(QStringLiteral("Ravel classes"));
    scale->setAbsolute(minValue, maxValue);
    double gap = 1.0;
    for (size_t i = 1; i < kept.size(); ++i) gap = std::min(gap, kept[i].first - kept[i - 1].first);
    // The band is the narrow blend between two class colours. Limiting it to a quarter of the
    // smallest gap keeps the stops in ascending order even when values lie close together.
    const double band = std::min(gap / 4.0, 0.0002);
    auto color = [](int cls) {
        const oxRgb c = classColor(cls);
        return QColor(c.r, c.g, c.b);
    };
    scale->insert(oxColorScaleElement(0.0, color(kept.front().second)), false);
    // Each colour switches halfway between neighbouring values. Values 0, 1, 2 sit at 0, 0.5 and
    // 1, so the switches come at 0.25 and 0.75, and with a band of 0.0002 the first runs from
    // 0.2498 to 0.25. A nonzero range guarantees at least two entries in kept.
    for (size_t i = 1; i < kept.size(); ++i) {
        const double mid = (kept[i - 1].first + kept[i].first) / 2.0;
        scale->insert(oxColorScaleElement(mid - band, color(kept[i - 1].second)), false);
        scale->insert(oxColorScaleElement(mid, color(kept[i].second)), false);
    }
    scale->insert(oxColorScaleElement(1.0, color(kept.back().second)), false);
    for (const auto& label : labels) scale->customLabels().insert(label);
    scale->update();
    scale->m_showOnlyCustomLabels = true;
    return scale;
}

oxColorScale::Shared classColorScale(const std::shared_ptr<const LabelMap>& map, const ModelInfo& model) {
    ScaleCache& cache = scaleCache();
    // The model is consulted only on a miss; a hit returns the shared scale with the name it was
    // first given.
    for (const auto& entry : cache)
        if (sameContent(*entry.first, *map)) return entry.second;
    oxColorScale::Shared scale = makeClassColorScale(*map, model.num_classes);
    // A null result is not cached, so it is worked out again on the next call.
    if (scale) {
        scale->setName(QStringLiteral("%1 scale (%2 classes)").arg(model.model_name, QString::number(model.num_classes)));
        cache.emplace(map, scale);
    }
    return scale;
}

void clearClassColorScaleCache() { scaleCache().clear(); }

size_t classColorScaleCacheSize() { return scaleCache().size(); }

bool colorPointsByClass(oxPointCloud& cloud, const std::vector<int32_t>& classIndices, const LabelMap& map) {
    // Existing colours are left alone, and the size check keeps the loop below within
    // classIndices.
    if (cloud.hasColors() || map.names.empty() || classIndices.size() != cloud.size()) return false;
    if (!cloud.resizeTheRGBTable(false)) return false;
    // One colour per class of the map, made once: the colour conversion costs far more than
    // the copy into the colour table.
    std::vector<oxRgb> palette(map.values.size());
    for (size_t c = 0; c < palette.size(); ++c) palette[c] = classColor(static_cast<int>(c));
    const unsigned n = cloud.size();
    for (unsigned i = 0; i < n; ++i) {
        const int c = classIndices[i];
        // Expects class indices, not the label values from mapLabels: with values {1, 2, 6}, class
        // 2 takes palette[2], the colour the scale shows at 6. An index outside the palette still
        // gets a computed colour, where mapLabels would throw.
        cloud.setPointColor(i, c >= 0 && static_cast<size_t>(c) < palette.size() ? palette[static_cast<size_t>(c)]
                                                                                  : classColor(c));
    }
    return true;
}

}  // namespace ravel::plugin
