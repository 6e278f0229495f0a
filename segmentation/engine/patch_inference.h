// Patch-wise inference over a subsampled cloud.
#pragma once

#include "../model/adapter.h"
#include "../model/model_info.h"
#include "inference_session.h"
#include "spatial.h"

#include <algorithm>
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

// Runs the network over patches until every subsampled point is covered. The next batch is
// chosen, and its patches built, on threads of the loop's own while the runtime runs the
// current batch (as many builder threads as the engine's worker pool has, at most the batch
// size); the session and the progress callback are used on the caller's thread only. The
// result and the engine's draws are those of choosing, building and running patch by patch.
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

// Tournament tree over the possibility array: the root holds the index of the smallest value,
// the first one on ties (exactly what a linear scan finds), and a changed value costs one
// walk to the root. This keeps the per-patch cost of finding the next centre at
// O(K log n) instead of a pass over all n points.
namespace detail {
class SmallestTracker {
public:
    explicit SmallestTracker(const std::vector<float>& values) : v_(values) {
        while (size_ < values.size()) size_ *= 2;
        node_.assign(2 * size_, Node{0.0f, kNone});
        for (size_t i = 0; i < values.size(); ++i) node_[size_ + i] = Node{values[i], static_cast<uint32_t>(i)};
        for (size_t i = size_ - 1; i >= 1; --i) node_[i] = pick(node_[2 * i], node_[2 * i + 1]);
    }
    size_t smallest() const { return node_[1].index; }
    void changed(size_t i) {
        node_[size_ + i].value = v_[i];
        for (size_t p = (size_ + i) / 2; p >= 1; p /= 2) node_[p] = pick(node_[2 * p], node_[2 * p + 1]);
    }
    // Many changed values at once. Each walk towards the root stops at the first ancestor that
    // comes out unchanged: nothing above it can change either. A raised value that was not the
    // smallest of its neighbourhood thus costs a level or two instead of a full walk, and no
    // ordering of the indices is needed.
    void changedMany(const std::vector<size_t>& indices) {
        for (const size_t i : indices) {
            node_[size_ + i].value = v_[i];
            for (size_t p = (size_ + i) / 2; p >= 1; p /= 2) {
                const Node next = pick(node_[2 * p], node_[2 * p + 1]);
                if (next.index == node_[p].index && next.value == node_[p].value) break;
                node_[p] = next;
            }
        }
    }

private:
    // Each node keeps the value with its index, so a walk to the root touches one node per level.
    struct Node {
        float value;
        uint32_t index;
    };
    static constexpr uint32_t kNone = UINT32_MAX;  // clouds are limited to 32-bit indices
    static Node pick(const Node& a, const Node& b) {
        if (a.index == kNone) return b;
        if (b.index == kNone) return a;
        return b.value < a.value ? b : a;  // a lies left of b: equal values keep the lower index
    }
    const std::vector<float>& v_;
    size_t size_ = 1;
    std::vector<Node> node_;
};
}  // namespace detail


}  // namespace ravel
