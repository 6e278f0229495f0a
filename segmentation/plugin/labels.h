// Class indices to label values and names, the class palette, and the class colour scale
// with its process-wide cache.
#pragma once

#include "model/model_info.h"

#include <oxColorScale.h>
#include <oxTypes.h>

#include <memory>
#include <string>
#include <vector>

class oxPointCloud;

namespace ravel::plugin {

struct LabelMap {
    std::vector<int> values;
    std::vector<std::string> names;
    bool rawIndices = false;
};

std::shared_ptr<const LabelMap> makeLabelMap(const ModelInfo& model, std::string* note = nullptr);
// Throws std::runtime_error for an index outside the map.
std::vector<int> mapLabels(const std::vector<int>& classIndices, const LabelMap& map);
oxRgb classColor(int classIndex);
// Null when no scale is worth showing: fewer than two classes, a zero value range or fewer
// than two named classes.
oxColorScale::Shared makeClassColorScale(const LabelMap& map, int classCount);

// The scale of a label field: from the cache when a map of the same content has one, else
// made (and cached when not null). Null when there is none.
oxColorScale::Shared classColorScale(const std::shared_ptr<const LabelMap>& map, const ModelInfo& model);
// Empties the cache; the plug-in does this before it goes, while the host still stands.
void clearClassColorScaleCache();
size_t classColorScaleCacheSize();

// Paints every point in its class colour (clouds without colours only, when the map has
// names). False when nothing was painted.
bool colorPointsByClass(oxPointCloud& cloud, const std::vector<int32_t>& classIndices, const LabelMap& map);

}  // namespace ravel::plugin
