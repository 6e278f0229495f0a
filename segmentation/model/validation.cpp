/*
 * Checks a model's declared settings against the inputs and outputs of its graph, and picks the
 * GPU providers that may run it. The checks answer with an error text, and an empty string means
 * accepted. Rules that depend on the architecture are left to the adapter chosen for the model.
 * validateModel also settles the patch size: it stores graph_patch_points only after its other
 * checks have passed, so the field is not updated when an error comes back.
 */
#include "validation.h"

#include "adapter.h"

namespace ravel {

// Returns the last dimension of the named input when the graph fixes it, else 0: a shape of [1, 3,
// 4096] gives 4096. An input without a recorded type counts as float32; other types and missing
// shapes are skipped.
int64_t fixedInputPoints(const SessionIO& io, const std::string& name) {
    for (size_t i = 0; i < io.inputNames.size(); ++i) {
        if (io.inputNames[i] != name) continue;
        const std::string type = i < io.inputTypes.size() ? io.inputTypes[i] : "float32";
        if (type != "float32" || i >= io.inputShapes.size()) continue;
        const auto& shape = io.inputShapes[i];
        if (shape.size() >= 2 && shape.back() > 0) return shape.back();
    }
    return 0;
}

std::string validateModel(ModelInfo& model, const SessionIO& io) {
    if (io.inputNames.empty()) return "the model has no inputs";
    if (io.outputShapes.empty()) return "the model has no outputs";
    const ModelAdapter* adapter = adapterForModel(model);
    if (!adapter) return unsupportedArchitectureMessage(model);
    if (std::string e = adapter->checkGraph(model, io); !e.empty()) return e;
    for (size_t i = 0; i < io.inputNames.size(); ++i) {
        if (io.inputNames[i] != "features") continue;
        const std::vector<int64_t> shape = i < io.inputShapes.size() ? io.inputShapes[i] : std::vector<int64_t>{};
        if (shape.size() < 2) return "the 'features' input must be at least 2-dimensional";
        // An axis of zero or below counts as not fixed by the graph, so only a concrete channel
        // count can contradict the manifest.
        if (shape[1] >= 1 && shape[1] != model.in_channels)
            return "the graph's 'features' input expects " + std::to_string(shape[1]) +
                   " channels, but the manifest declares in_channels=" + std::to_string(model.in_channels);
        break;
    }
    const auto& out = io.outputShapes.front();
    if (out.size() < 2) return "the model output must be at least 2-dimensional [.., num_classes]";
    if (out.back() >= 1 && out.back() != model.num_classes)
        return "the graph output has " + std::to_string(out.back()) +
               " classes, but the manifest declares num_classes=" + std::to_string(model.num_classes);
    if (model.num_points <= 0) return "num_points must be positive (manifest num_points / dialog value)";
    if (model.voxel_size < 0) return "voxel_size must not be negative";
    const int64_t p = fixedInputPoints(io, "points");
    const int64_t f = fixedInputPoints(io, "features");
    if (p > 0 && f > 0 && p != f)
        return "the graph's 'points' input fixes " + std::to_string(p) + " points per patch but its 'features' input fixes " +
               std::to_string(f) + " - the graph is inconsistent and cannot be fed";
    int64_t fixed = p > 0 ? p : f;
    // With points open and features fixed at 2048, fixed is already 2048. The adapter is asked
    // only when neither input settles the size.
    if (fixed == 0) {
        const int64_t a = adapter->fixedPatchPoints(io);
        if (a > 0) fixed = a;
    }
    // A dimension beyond int32 cannot be a patch size; leave the count to num_points then.
    model.graph_patch_points = fixed <= INT32_MAX ? static_cast<int32_t>(fixed) : 0;
    return {};
}

std::string checkCloudFeatures(const ModelInfo& model, bool hasColours, bool hasIntensity) {
    const ModelAdapter* adapter = adapterForModel(model);
    if (!adapter) return unsupportedArchitectureMessage(model);
    return adapter->checkCloudFeatures(model, hasColours, hasIntensity);
}

std::vector<std::string> gpuProvidersForModel(const ModelInfo& model) {
    // The order is the order of preference, and an empty list means CPU only.
    switch (model.execution) {
    case 1:
        return {};
    case 3:
        return {"CUDAExecutionProvider"};
    case 4:
        return {"DmlExecutionProvider"};
    default:
        return {"CUDAExecutionProvider", "DmlExecutionProvider"};
    }
}

}  // namespace ravel
