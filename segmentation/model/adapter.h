// Architecture adapters: turn patches of a subsampled cloud into the named input tensors of
// one network architecture, and check models and clouds against that architecture.
#pragma once

#include "../engine/spatial.h"
#include "model_info.h"

#include <QString>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace ravel {

struct PatchInputs {
    std::vector<int64_t> indices;
    std::vector<float> points;
    std::vector<float> features;
    std::vector<std::vector<float>> supports;
    std::vector<std::vector<int64_t>> tables;
    std::vector<std::vector<float>> namedFloats;
    std::vector<std::vector<int32_t>> namedInt32s;
};

struct PatchBatch {
    std::vector<std::vector<int64_t>> shapes;
    std::vector<std::vector<float>> floatData;
    std::vector<std::vector<int64_t>> int64Data;
    std::vector<std::vector<int32_t>> int32Data;
};

class ModelAdapter {
public:
    virtual ~ModelAdapter() = default;
    virtual const char* name() const = 0;
    virtual void applyDefaults(ModelInfo& model) const = 0;
    virtual std::string checkGraph(const ModelInfo& model, const SessionIO& io) const = 0;
    virtual std::string checkCloudFeatures(const ModelInfo& model, bool hasColours, bool hasIntensity) const = 0;
    virtual PatchInputs buildPatch(const ModelInfo& model, const SubsampledCloud& cloud,
                                   const std::vector<int64_t>& indices, std::mt19937_64& rng) const = 0;
    // Patches built away from the patch loop: drawPatch makes from `rng`, in the same order,
    // every draw buildPatch makes for a patch of `points` points and returns true;
    // buildDrawnPatch then builds that same patch from the draws alone, on any thread.
    // Adapters that answer false have their patches built by buildPatch inside the loop.
    virtual bool drawPatch(const ModelInfo&, size_t /*points*/, std::mt19937_64& /*rng*/,
                           std::vector<int64_t>& /*draws*/) const {
        return false;
    }
    virtual PatchInputs buildDrawnPatch(const ModelInfo&, const SubsampledCloud&, const std::vector<int64_t>&,
                                        const std::vector<int64_t>& /*draws*/) const {
        throw std::logic_error("this architecture builds its patches inside the patch loop");
    }
    virtual PatchBatch assembleBatch(const ModelInfo& model, const std::vector<PatchInputs>& batch,
                                     std::string* error) const = 0;
    virtual int64_t fixedPatchPoints(const SessionIO& io) const = 0;
    virtual int fixedBatchSize(const ModelInfo& model) const = 0;
};

struct AdapterRegistry;
const AdapterRegistry& adapterRegistry();
// Registered names in registration order.
std::vector<std::string> registeredAdapterNames();
const ModelAdapter* findAdapter(const QString& name);
const ModelAdapter* adapterForModel(const ModelInfo& model);
int adapterFixedBatchSize(const ModelInfo& model);
std::string unsupportedArchitectureMessage(const ModelInfo& model);

// Feature helpers shared by the adapters.
// Positions (x, y, z) of the patch points in patch order; throws on an index outside the cloud.
std::vector<float> gatherPositions(const SubsampledCloud& cloud, const std::vector<int64_t>& indices);
float featureValue(const SubsampledCloud& cloud, int64_t index, const std::string& column);
std::vector<std::string> expandedFeatureColumns(const ModelInfo& model);
std::vector<float> columnFeatures(const ModelInfo& model, const SubsampledCloud& cloud,
                                  const std::vector<int64_t>& indices, size_t columns);
std::string missingFeatureMessage(const std::string& feature);
std::vector<float> buildFeatureMatrix(const ModelInfo& model, const SubsampledCloud& cloud,
                                      const std::vector<float>& patchPositions, const std::vector<int64_t>& indices);

// Shared by the FKAConv and PointNet adapters.
PatchBatch assembleNamedBatch(const ModelInfo& model, const std::vector<PatchInputs>& batch, std::string* error,
                              bool hierarchyAllowed);
std::vector<float> buildPointNetFeatures(const ModelInfo& model, const SubsampledCloud& cloud,
                                         const std::vector<float>& patchPositions, const std::vector<int64_t>& indices);

// Factories of the registered adapters.
std::unique_ptr<ModelAdapter> makeFKAConvAdapter();
std::unique_ptr<ModelAdapter> makeGenericAdapter();
std::unique_ptr<ModelAdapter> makeSphereFormerAdapter();

}  // namespace ravel
