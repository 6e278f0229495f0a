// Patch-wise inference over a subsampled cloud.
#pragma once

#include "../model/adapter.h"
#include "../model/model_info.h"
#include "inference_session.h"
#include "spatial.h"

#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace ravel {

struct InferenceParams {
    float smoothing = 0.95f;
    int32_t maxPatches = 100000;
    int32_t batchSize = 1;
    uint64_t seed = 42;
};

using ProgressCallback = std::function<bool(int, float)>;

struct SegmentationResult {
    std::vector<int32_t> labels;
    std::vector<float> confidences;
    // Subsampled points that no patch covered because the patch limit ended the run; they
    // keep class 0 with confidence 0. `warning` says so when the count is not 0.
    size_t uncoveredPoints = 0;
    std::string warning;
};

class NonFiniteOutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

SegmentationResult runPatchInference(InferenceSession& session, const ModelInfo& model, const SubsampledCloud& cloud,
                                     const InferenceParams& params, std::mt19937_64& engine,
                                     const ProgressCallback& progress = {}, bool* cancelled = nullptr);
std::vector<int64_t> choosePatchCenter(const SubsampledCloud& cloud, int64_t pointsPerPatch,
                                       const std::vector<float>& possibility, std::mt19937_64& engine, float centre[3]);
std::vector<float> patchWeights(const SubsampledCloud& cloud, const std::vector<int64_t>& indices, const float centre[3]);
void updatePossibility(std::vector<float>& possibility, const std::vector<int64_t>& indices,
                       const std::vector<float>& weights);
void accumulatePatchLogits(const float* rows, int64_t rowCount, const std::vector<int64_t>& indices, int32_t numClasses,
                           float smoothing, std::vector<float>& scores, bool applySoftmax);
std::vector<int32_t> argmaxRows(const std::vector<float>& scores, int32_t numClasses);
std::vector<float> rowMax(const std::vector<float>& scores, int32_t numClasses);
std::vector<Tensor> makeBatchInputs(const ModelInfo& model, InferenceSession& session,
                                    const std::vector<PatchInputs>& batch, std::string& error,
                                    std::vector<std::vector<float>>& floatStorage,
                                    std::vector<std::vector<int64_t>>& int64Storage,
                                    std::vector<std::vector<int32_t>>& int32Storage);
// Dimensions of a tensor as the runtime reports them; empty when they cannot be read.
std::vector<int64_t> tensorDims(const Tensor& tensor);

}  // namespace ravel
