#include "patch_inference.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace ravel {

namespace {
size_t smallestIndex(const std::vector<float>& v) {
    size_t best = 0;
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] < v[best]) best = i;
    return best;
}

std::string dimsText(const std::vector<int64_t>& dims) {
    std::string s = "[";
    for (size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "]";
}

// The patch around the point `c` (the point of smallest possibility).
std::vector<int64_t> patchAround(const SubsampledCloud& cloud, int64_t K, size_t c, std::mt19937_64& engine,
                                 float centre[3]) {
    for (int d = 0; d < 3; ++d) centre[d] = cloud.positions[3 * c + d];
    const int64_t n = static_cast<int64_t>(cloud.count);
    std::vector<int64_t> patch;
    if (n < K) {
        patch.reserve(static_cast<size_t>(K));
        for (int64_t i = 0; i < n; ++i) patch.push_back(i);
        for (int64_t i = n; i < K; ++i) patch.push_back(drawInRange(engine, 0, n - 1));
    } else {
        patch = knnQuery(*cloud.tree, cloud.count, centre, static_cast<int>(K));
    }
    shufflePatch(patch, engine);
    return patch;
}
}  // namespace

std::vector<int64_t> choosePatchCenter(const SubsampledCloud& cloud, int64_t K, const std::vector<float>& possibility,
                                       std::mt19937_64& engine, float centre[3]) {
    return patchAround(cloud, K, smallestIndex(possibility), engine, centre);
}

std::vector<float> patchWeights(const SubsampledCloud& cloud, const std::vector<int64_t>& indices, const float centre[3]) {
    std::vector<float> w(indices.size());
    float m = 0;
    for (size_t j = 0; j < indices.size(); ++j) {
        const size_t i = static_cast<size_t>(indices[j]);
        const float dx = cloud.positions[3 * i] - centre[0];
        const float dy = cloud.positions[3 * i + 1] - centre[1];
        const float dz = cloud.positions[3 * i + 2] - centre[2];
        w[j] = dx * dx + dy * dy + dz * dz;
        m = std::max(m, w[j]);
    }
    for (float& v : w) {
        if (m > 0) {
            const float t = 1 - v / m;
            v = t * t;
        } else {
            v = 1;
        }
    }
    return w;
}

void updatePossibility(std::vector<float>& possibility, const std::vector<int64_t>& indices,
                       const std::vector<float>& weights) {
    std::vector<float> next(indices.size());
    for (size_t j = 0; j < indices.size(); ++j) {
        const int64_t i = indices[j];
        if (i < 0 || static_cast<size_t>(i) >= possibility.size() || j >= weights.size())
            throw std::runtime_error("possibility update: patch index out of range");
        next[j] = possibility[static_cast<size_t>(i)] + weights[j];
    }
    for (size_t j = 0; j < indices.size(); ++j) possibility[static_cast<size_t>(indices[j])] = next[j];
}

void accumulatePatchLogits(const float* rows, int64_t rowCount, const std::vector<int64_t>& indices, int32_t C,
                           float smoothing, std::vector<float>& scores, bool applySoftmax) {
    if (C <= 0 || rowCount != static_cast<int64_t>(indices.size()))
        throw std::runtime_error("accumulatePatchLogits: logits rows (" + std::to_string(rowCount) +
                                 ") do not match the patch indices (" + std::to_string(indices.size()) + ")");
    const size_t width = static_cast<size_t>(C);
    const size_t scoreRows = scores.size() / width;
    std::vector<float> p(width);
    std::vector<double> e(width);
    const double s = static_cast<double>(smoothing);
    // The patch's points lie anywhere in the score buffer; the rows a few steps ahead are
    // requested early so that their cache misses overlap with the softmax of this row.
    constexpr int64_t kPrefetchAhead = 8;
    for (int64_t r = 0; r < rowCount; ++r) {
        if (r + kPrefetchAhead < rowCount) {
            const int64_t ahead = indices[static_cast<size_t>(r + kPrefetchAhead)];
            if (ahead >= 0 && static_cast<size_t>(ahead) < scoreRows)
                __builtin_prefetch(scores.data() + static_cast<size_t>(ahead) * width, 1);
        }
        const float* row = rows + static_cast<size_t>(r) * width;
        if (applySoftmax) {
            double m = row[0];
            for (size_t k = 1; k < width; ++k) m = std::max(m, static_cast<double>(row[k]));
            double sum = 0;
            for (size_t k = 0; k < width; ++k) sum += (e[k] = std::exp(static_cast<double>(row[k]) - m));
            for (size_t k = 0; k < width; ++k) p[k] = static_cast<float>(e[k] / sum);
        } else {
            std::copy(row, row + width, p.begin());
        }
        const int64_t t = indices[static_cast<size_t>(r)];
        if (t < 0 || scoreRows < static_cast<size_t>(t) + 1)
            throw std::runtime_error("accumulatePatchLogits: patch index out of range");
        float* dst = &scores[static_cast<size_t>(t) * width];
        for (size_t k = 0; k < width; ++k)
            dst[k] = static_cast<float>(static_cast<double>(p[k]) * (1 - s) + static_cast<double>(dst[k]) * s);
    }
}

std::vector<int32_t> argmaxRows(const std::vector<float>& scores, int32_t C) {
    std::vector<int32_t> out;
    if (C <= 0) return out;
    const size_t w = static_cast<size_t>(C);
    const size_t n = scores.size() / w;
    out.resize(n);
    for (size_t r = 0; r < n; ++r) {
        int32_t best = 0;
        for (size_t k = 1; k < w; ++k)
            if (scores[r * w + k] > scores[r * w + static_cast<size_t>(best)]) best = static_cast<int32_t>(k);
        out[r] = best;
    }
    return out;
}

std::vector<float> rowMax(const std::vector<float>& scores, int32_t C) {
    std::vector<float> out;
    if (C < 1) return out;
    const size_t w = static_cast<size_t>(C);
    const size_t n = scores.size() / w;
    out.resize(n);
    for (size_t r = 0; r < n; ++r) {
        float m = scores[r * w];
        for (size_t k = 1; k < w; ++k) m = std::max(m, scores[r * w + k]);
        out[r] = m;
    }
    return out;
}

std::vector<Tensor> makeBatchInputs(const ModelInfo& model, InferenceSession& session,
                                    const std::vector<PatchInputs>& batch, std::string& error,
                                    std::vector<std::vector<float>>& floatStorage,
                                    std::vector<std::vector<int64_t>>& int64Storage,
                                    std::vector<std::vector<int32_t>>& int32Storage) {
    PatchBatch pb;
    const ModelAdapter* adapter = adapterForModel(model);
    std::string batchError;
    if (adapter)
        pb = adapter->assembleBatch(model, batch, &batchError);
    else
        batchError = unsupportedArchitectureMessage(model);
    if (pb.shapes.empty()) {
        if (!batchError.empty()) error = batchError;
        return {};
    }
    floatStorage = std::move(pb.floatData);
    int64Storage = std::move(pb.int64Data);
    int32Storage = std::move(pb.int32Data);
    std::vector<Tensor> tensors;
    for (size_t i = 0; i < model.input_names.size(); ++i) {
        const std::string type = i < model.input_types.size() ? model.input_types[i] : "float32";
        Tensor t;
        if (type == "int64")
            t = session.makeTensorI64(pb.shapes[i], int64Storage[i], &error);
        else if (type == "int32")
            t = session.makeTensorI32(pb.shapes[i], int32Storage[i], &error);
        else
            t = session.makeTensorF32(pb.shapes[i], floatStorage[i], &error);
        if (!t) return {};
        tensors.push_back(std::move(t));
    }
    return tensors;
}

SegmentationResult runPatchInference(InferenceSession& session, const ModelInfo& model, const SubsampledCloud& cloud,
                                     const InferenceParams& params, std::mt19937_64& engine,
                                     const ProgressCallback& progress, bool* cancelled) {
    if (cancelled) *cancelled = false;
    const size_t n = cloud.count;
    const int32_t C = model.num_classes;
    if (n == 0 || C <= 0) return {};
    const double bytes = static_cast<double>(C) * static_cast<double>(n) * 4.0;
    const double limit = 2.0 * 1024 * 1024 * 1024;
    if (bytes > limit) {
        char text[512];
        std::snprintf(text, sizeof text,
                      "the per-point probability buffer would need %.2f GB (%.1f million subsampled points x %d "
                      "classes), above the %.1f GB limit. Raise the voxel size to subsample fewer points",
                      bytes / 1024 / 1024 / 1024, static_cast<double>(n) / 1000000.0, C, 2.0);
        throw std::runtime_error(text);
    }
    int64_t K = model.graph_patch_points > 0 ? model.graph_patch_points : model.num_points;
    K = std::max<int64_t>(K, 1);
    // One point per patch could never cover anything: the loop would only creep the
    // possibility up in steps of 0.001 and end with class 0 everywhere, reported as success.
    if (K < 2)
        throw std::runtime_error("the model feeds " + std::to_string(K) +
                                 " point per patch; patch inference needs at least 2 points per patch "
                                 "(graph_patch_points / num_points)");
    if (!cloud.tree) throw std::runtime_error("the subsampled cloud has no neighbour index");

    std::vector<float> possibility(n);
    for (size_t i = 0; i < n; ++i)
        possibility[i] = static_cast<float>(engine() >> 40) * (1.0f / 16777216.0f) * 0.001f;
    std::vector<float> scores(n * static_cast<size_t>(C), 0.0f);

    const int64_t u = std::max<int32_t>(params.batchSize, 1);
    const int fixedBatch = adapterFixedBatchSize(model);
    const int64_t B = fixedBatch > 0 ? std::min<int64_t>(fixedBatch, u) : u;
    const bool softmax = model.output_kind != 1;

    std::vector<PatchInputs> batch;
    int patchesDone = 0;
    size_t above = 0;  // points whose possibility exceeds 0.5
    for (float p : possibility) above += p > 0.5f;
    const ModelAdapter* adapter = nullptr;
    bool stoppedByLimit = false;

    auto runBatch = [&]() -> bool {
        std::vector<std::vector<float>> fs;
        std::vector<std::vector<int64_t>> is;
        std::vector<std::vector<int32_t>> i32;
        std::string error;
        const std::vector<Tensor> inputs = makeBatchInputs(model, session, batch, error, fs, is, i32);
        if (inputs.empty()) throw std::runtime_error("could not build ONNX inputs: " + error);
        std::string runError;
        const std::vector<Tensor> outputs = session.run(inputs, &runError);
        if (outputs.empty()) throw std::runtime_error("ONNX inference failed: " + runError);
        size_t count = 0;
        const float* data = floatOutputData(outputs.front(), &count);
        if (!data) throw std::runtime_error("ONNX output is not a float32 tensor");
        const size_t b = batch.size();
        const size_t P = batch.front().indices.size();
        if (count != b * P * static_cast<size_t>(C))
            throw std::runtime_error("ONNX output size " + std::to_string(count) +
                                     " does not match [batch, num_points, num_classes] = " + std::to_string(b) + "x" +
                                     std::to_string(P) + "x" + std::to_string(C));
        // The element count alone would accept a transposed [batch, classes, points] output
        // and mix classes with points; the shape must read [.., classes] with the leading
        // axes covering batch x points.
        const std::vector<int64_t> dims = tensorDims(outputs.front());
        int64_t leading = 1;
        for (size_t d = 0; d + 1 < dims.size(); ++d) leading *= dims[d];
        if (dims.size() < 2 || dims.back() != C || leading != static_cast<int64_t>(b * P) ||
            (dims.size() >= 3 && dims[0] != static_cast<int64_t>(b)))
            throw std::runtime_error("ONNX output shape " + dimsText(dims) +
                                     " does not match [batch, num_points, num_classes] = " + std::to_string(b) + "x" +
                                     std::to_string(P) + "x" + std::to_string(C));
        for (size_t i = 0; i < count; ++i)
            if (!std::isfinite(data[i]))
                throw NonFiniteOutputError("ONNX inference produced NaN/Inf output values (batch of " +
                                           std::to_string(b) +
                                           " patch(es)) - the model or the execution provider is malfunctioning");
        for (size_t i = 0; i < b; ++i) {
            const auto& idx = batch[i].indices;
            if (idx.size() != P)
                throw std::runtime_error("the patches of one batch differ in size (" + std::to_string(idx.size()) +
                                         " vs " + std::to_string(P) + ")");
            accumulatePatchLogits(data + i * P * static_cast<size_t>(C), static_cast<int64_t>(idx.size()), idx, C,
                                  params.smoothing, scores, softmax);
        }
        patchesDone += static_cast<int>(b);
        batch.clear();
        const float coverage = static_cast<float>(above) / static_cast<float>(n);
        if (progress && !progress(patchesDone, coverage)) {
            if (cancelled) *cancelled = true;
            return false;
        }
        return true;
    };

    // The point of smallest possibility and the number of points above 0.5 are kept up to
    // date as patches raise the possibility (it only ever grows), instead of being found by
    // passes over the whole cloud for every patch.
    detail::SmallestTracker tracker(possibility);
    std::vector<float> before;
    // Stamp of the last patch that held each point; 0 for a point no patch has held yet. Every
    // patch that is built runs before the loop ends, so a non-zero stamp also means covered.
    std::vector<uint32_t> seenInPatch(n, 0);
    std::vector<size_t> touched;
    uint32_t patchStamp = 0;
    for (;;) {
        const size_t smallest = tracker.smallest();
        if (possibility[smallest] > 0.5f) break;
        if (patchesDone >= params.maxPatches) {
            stoppedByLimit = true;
            break;
        }
        float centre[3];
        std::vector<int64_t> indices = patchAround(cloud, K, smallest, engine, centre);
        if (indices.size() < 2) {
            const bool wasAbove = possibility[smallest] > 0.5f;
            possibility[smallest] += 0.001f;
            above += !wasAbove && possibility[smallest] > 0.5f;
            tracker.changed(smallest);
            continue;
        }
        if (!adapter) adapter = adapterForModel(model);
        if (!adapter) throw std::runtime_error(unsupportedArchitectureMessage(model));
        PatchInputs patch = adapter->buildPatch(model, cloud, indices, engine);
        const std::vector<float> weights = patchWeights(cloud, patch.indices, centre);
        before.resize(patch.indices.size());
        for (size_t j = 0; j < patch.indices.size(); ++j) {
            const int64_t t = patch.indices[j];
            before[j] = t >= 0 && static_cast<size_t>(t) < n ? possibility[static_cast<size_t>(t)] : 0.0f;
        }
        updatePossibility(possibility, patch.indices, weights);
        ++patchStamp;
        touched.clear();
        for (size_t j = 0; j < patch.indices.size(); ++j) {
            const size_t t = static_cast<size_t>(patch.indices[j]);
            // A point repeated in the patch is counted at its first occurrence only.
            if (seenInPatch[t] == patchStamp) continue;
            seenInPatch[t] = patchStamp;
            if (before[j] <= 0.5f && possibility[t] > 0.5f) ++above;
            touched.push_back(t);
        }
        tracker.changedMany(touched);
        batch.push_back(std::move(patch));
        if (static_cast<int64_t>(batch.size()) >= B || possibility[tracker.smallest()] > 0.5f) {
            if (!runBatch()) return {};
        }
    }

    const std::vector<int32_t> cls = argmaxRows(scores, C);
    const std::vector<float> conf = rowMax(scores, C);
    SegmentationResult result;
    result.labels.resize(cloud.representative.size());
    result.confidences.resize(cloud.representative.size());
    for (size_t i = 0; i < cloud.representative.size(); ++i) {
        const int64_t r = cloud.representative[i];
        if (r < 0 || static_cast<size_t>(r) >= n) throw std::runtime_error("projection index out of range");
        result.labels[i] = cls[static_cast<size_t>(r)];
        result.confidences[i] = conf[static_cast<size_t>(r)];
    }
    if (stoppedByLimit) {
        for (uint32_t stamp : seenInPatch) result.uncoveredPoints += stamp == 0 ? 1 : 0;
        if (result.uncoveredPoints > 0)
            result.warning = "the patch limit of " + std::to_string(params.maxPatches) +
                             " patches ended inference before the cloud was covered: " +
                             std::to_string(result.uncoveredPoints) + " of " + std::to_string(n) +
                             " subsampled points were never in a patch and keep class 0 with confidence 0";
    }
    return result;
}

}  // namespace ravel
