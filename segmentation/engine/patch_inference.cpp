#include "patch_inference.h"

#include "worker_pool.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

namespace ravel {

namespace {
size_t smallestIndex(const std::vector<float>& v) {
    size_t best = 0;
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] < v[best]) best = i;
    return best;
}

// Softmax of one row of logits, in double.
void softmaxRow(const float* row, size_t width, float* out) {
    double local[64];
    std::vector<double> wide;
    double* e = local;
    if (width > 64) {
        wide.resize(width);
        e = wide.data();
    }
    double m = row[0];
    for (size_t k = 1; k < width; ++k) m = std::max(m, static_cast<double>(row[k]));
    double sum = 0;
    // exp(0) is exactly 1: the largest logit needs no call.
    for (size_t k = 0; k < width; ++k) {
        const double x = static_cast<double>(row[k]) - m;
        sum += (e[k] = x == 0.0 ? 1.0 : std::exp(x));
    }
    for (size_t k = 0; k < width; ++k) out[k] = static_cast<float>(e[k] / sum);
}

std::string dimsText(const std::vector<int64_t>& dims) {
    std::string s = "[";
    for (size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "]";
}

// The K nearest points of the centre point `c` when points outside them lie exactly as far as
// the farthest of them: the search's K are then one arbitrary choice of the tied points, the
// same every time, and may leave out the centre itself, so a cluster of duplicates larger than
// a patch would never be covered. Ties at that distance go to the centre first, then to the
// least-covered points (smallest possibility, then smallest index). `nearest` holds the K + 1
// nearest points, nearest first; without a tie its first K are kept as they are.
std::vector<int64_t> nearestFavouringUncovered(const SubsampledCloud& cloud, int64_t K, size_t c,
                                               const std::vector<float>& possibility, const float centre[3],
                                               std::vector<int64_t> nearest) {
    const size_t k = static_cast<size_t>(K);
    const PointTree& tree = *cloud.tree;
    auto distance = [&](int64_t i) { return treeDistance(tree, centre, static_cast<size_t>(i)); };
    const float tied = distance(nearest[k - 1]);
    if (distance(nearest[k]) != tied) {
        nearest.resize(k);
        return nearest;
    }
    size_t closer = 0;  // the points nearer than the tie, all among the K
    while (closer < k && distance(nearest[closer]) < tied) ++closer;
    nearest.resize(closer);
    std::vector<int64_t> group;
    for (int64_t i : pointsWithin(tree, centre, tied))
        if (!(distance(i) < tied)) group.push_back(i);
    const size_t wanted = std::min(k - closer, group.size());
    const auto first = [&](int64_t a, int64_t b) {
        const size_t ia = static_cast<size_t>(a), ib = static_cast<size_t>(b);
        if ((ia == c) != (ib == c)) return ia == c;
        if (possibility[ia] != possibility[ib]) return possibility[ia] < possibility[ib];
        return a < b;
    };
    std::partial_sort(group.begin(), group.begin() + static_cast<std::ptrdiff_t>(wanted), group.end(), first);
    nearest.insert(nearest.end(), group.begin(), group.begin() + static_cast<std::ptrdiff_t>(wanted));
    return nearest;
}

// The patch around the point `c` (the point of smallest possibility).
std::vector<int64_t> patchAround(const SubsampledCloud& cloud, int64_t K, size_t c,
                                 const std::vector<float>& possibility, std::mt19937_64& engine, float centre[3]) {
    for (int d = 0; d < 3; ++d) centre[d] = cloud.positions[3 * c + d];
    const int64_t n = static_cast<int64_t>(cloud.count);
    std::vector<int64_t> patch;
    if (n < K) {
        patch.reserve(static_cast<size_t>(K));
        for (int64_t i = 0; i < n; ++i) patch.push_back(i);
        for (int64_t i = n; i < K; ++i) patch.push_back(drawInRange(engine, 0, n - 1));
    } else if (n == K) {
        patch = knnQuery(*cloud.tree, cloud.count, centre, static_cast<int>(K));
    } else {
        // One more than K tells whether the K-th distance is tied beyond the K.
        patch = nearestFavouringUncovered(cloud, K, c, possibility, centre,
                                          knnQuery(*cloud.tree, cloud.count, centre, static_cast<int>(K + 1)));
    }
    shufflePatch(patch, engine);
    return patch;
}
class PatchBuilder;

// The patches of one batch, from their choice to their run. Deques: a patch handed to the
// builder keeps its place while later patches of the batch are added.
struct BatchJob {
    std::deque<PatchInputs> inputs;                // built in the loop, or by the builder
    std::deque<std::vector<int64_t>> indices;      // of the patches left to the builder
    std::deque<std::vector<int64_t>> draws;
    std::deque<std::exception_ptr> errors;
    size_t unbuilt = 0;  // handed-over patches not built yet; guarded by the builder's lock
    PatchBuilder* builder = nullptr;  // set when a patch was handed over
    float coverage = 0;  // share of points above 0.5 once the batch was chosen
    std::mt19937_64 engineAfter;  // the engine once the batch was chosen
    // Once every patch is built: the patches in order and, when assembled ahead of the run,
    // the adapter's input data (or the error that stopped it).
    std::vector<PatchInputs> ready;
    bool assembled = false;
    PatchBatch data;
    std::string dataError;

    size_t size() const { return inputs.size(); }
};

// Builds handed-over patches on threads of its own, in hand-over order, while the caller
// chooses further patches and runs the network on the batch before. The caller takes patches
// of a batch it waits for from the queue too. Each patch is built from its indices and draws
// alone and written to its own slot, so which thread builds it cannot change it.
class PatchBuilder {
public:
    PatchBuilder(int threads, const ModelAdapter& adapter, const ModelInfo& model, const SubsampledCloud& cloud)
        : adapter_(adapter), model_(model), cloud_(cloud) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }
    ~PatchBuilder() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            queue_.clear();
        }
        ready_.notify_all();
        for (auto& t : threads_) t.join();
    }
    PatchBuilder(const PatchBuilder&) = delete;
    PatchBuilder& operator=(const PatchBuilder&) = delete;

    // Adds a patch to `job` and queues it.
    void handOver(BatchJob& job, std::vector<int64_t> indices, std::vector<int64_t> draws) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job.inputs.emplace_back();
            job.indices.push_back(std::move(indices));
            job.draws.push_back(std::move(draws));
            job.errors.emplace_back();
            queue_.push_back({&job, &job.inputs.back(), &job.indices.back(), &job.draws.back(), &job.errors.back()});
            ++job.unbuilt;
            job.builder = this;
        }
        ready_.notify_one();
    }

    // Returns once every patch of `job` is built; rethrows the error of its first failed patch.
    void wait(BatchJob& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (job.unbuilt > 0) {
            if (!queue_.empty() && queue_.front().job == &job) {
                const Task task = queue_.front();
                queue_.pop_front();
                lock.unlock();
                build(task);
                lock.lock();
                continue;
            }
            built_.wait(lock);
        }
        lock.unlock();
        for (const std::exception_ptr& e : job.errors)
            if (e) std::rethrow_exception(e);
    }

private:
    struct Task {
        BatchJob* job;
        PatchInputs* out;
        const std::vector<int64_t>* indices;
        const std::vector<int64_t>* draws;
        std::exception_ptr* error;
    };

    void build(const Task& task) {
        try {
            *task.out = adapter_.buildDrawnPatch(model_, cloud_, *task.indices, *task.draws);
        } catch (...) {
            *task.error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (--task.job->unbuilt == 0) built_.notify_all();
    }

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ready_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            const Task task = queue_.front();
            queue_.pop_front();
            lock.unlock();
            build(task);
            lock.lock();
        }
    }

    const ModelAdapter& adapter_;
    const ModelInfo& model_;
    const SubsampledCloud& cloud_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable built_;
    std::deque<Task> queue_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// Runs one call on a thread of its own; the destructor waits for it, on every way out.
class Helper {
public:
    explicit Helper(std::function<void()> call) : thread_(std::move(call)) {}
    ~Helper() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};
}  // namespace

std::vector<int64_t> choosePatchCenter(const SubsampledCloud& cloud, int64_t K, const std::vector<float>& possibility,
                                       std::mt19937_64& engine, float centre[3]) {
    return patchAround(cloud, K, smallestIndex(possibility), possibility, engine, centre);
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
            softmaxRow(row, width, p.data());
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

namespace {
// The adapter's input data for a batch; `batchError` says why there is none.
PatchBatch assembleBatchInputs(const ModelInfo& model, const std::vector<PatchInputs>& batch, std::string& batchError) {
    const ModelAdapter* adapter = adapterForModel(model);
    if (adapter) return adapter->assembleBatch(model, batch, &batchError);
    batchError = unsupportedArchitectureMessage(model);
    return {};
}

// Tensors over assembled input data, which moves into the storage vectors.
std::vector<Tensor> wrapBatchInputs(const ModelInfo& model, InferenceSession& session, PatchBatch& pb,
                                    const std::string& batchError, std::string& error,
                                    std::vector<std::vector<float>>& floatStorage,
                                    std::vector<std::vector<int64_t>>& int64Storage,
                                    std::vector<std::vector<int32_t>>& int32Storage) {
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
}  // namespace

std::vector<Tensor> makeBatchInputs(const ModelInfo& model, InferenceSession& session,
                                    const std::vector<PatchInputs>& batch, std::string& error,
                                    std::vector<std::vector<float>>& floatStorage,
                                    std::vector<std::vector<int64_t>>& int64Storage,
                                    std::vector<std::vector<int32_t>>& int32Storage) {
    std::string batchError;
    PatchBatch pb = assembleBatchInputs(model, batch, batchError);
    return wrapBatchInputs(model, session, pb, batchError, error, floatStorage, int64Storage, int32Storage);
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

    int patchesDone = 0;    // patches run
    int patchesChosen = 0;  // patches of the batches handed over: what the patch limit counts
    size_t above = 0;  // points whose possibility exceeds 0.5
    for (float p : possibility) above += p > 0.5f;
    const ModelAdapter* adapter = nullptr;
    bool stoppedByLimit = false;

    // Runs one built batch and merges its logits; false when the progress callback cancels.
    auto runBatch = [&](BatchJob& job) -> bool {
        const std::vector<PatchInputs>& batch = job.ready;
        const float coverage = job.coverage;
        std::vector<std::vector<float>> fs;
        std::vector<std::vector<int64_t>> is;
        std::vector<std::vector<int32_t>> i32;
        std::string error;
        const std::vector<Tensor> inputs =
            job.assembled ? wrapBatchInputs(model, session, job.data, job.dataError, error, fs, is, i32)
                          : makeBatchInputs(model, session, batch, error, fs, is, i32);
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
        if (progress && !progress(patchesDone, coverage)) {
            if (cancelled) *cancelled = true;
            return false;
        }
        return true;
    };

    // The next batch is chosen (patch centres, draws, possibility updates) on a helper thread
    // while the caller's thread runs the network on the current one: a patch's choice depends
    // only on the possibility, never on the network's answers. Each chosen patch goes to the
    // builder at once, whose threads make its sampling and neighbour tables meanwhile.
    // Patches, draws, merge order and progress calls are those of choosing, building and
    // running each batch in turn: a batch's choice starts when the batch before was complete,
    // an error of the choice surfaces only after the batch before has run, as it would have,
    // and a run ended by cancellation or an error leaves the engine as it was when its batch
    // was chosen.
    std::unique_ptr<BatchJob> current;
    std::unique_ptr<BatchJob> next;
    std::unique_ptr<PatchBuilder> builder;  // declared after the jobs: stopped before they go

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
    bool ended = false;
    // Chooses patches into `batch` until it is complete (true) or the loop ends (false).
    auto choosePatches = [&](BatchJob& job) -> bool {
        while (!ended) {
            const size_t smallest = tracker.smallest();
            if (possibility[smallest] > 0.5f) {
                ended = true;
                break;
            }
            if (patchesChosen >= params.maxPatches) {
                stoppedByLimit = true;
                ended = true;
                break;
            }
            float centre[3];
            std::vector<int64_t> indices = patchAround(cloud, K, smallest, possibility, engine, centre);
            if (indices.size() < 2) {
                const bool wasAbove = possibility[smallest] > 0.5f;
                possibility[smallest] += 0.001f;
                above += !wasAbove && possibility[smallest] > 0.5f;
                tracker.changed(smallest);
                continue;
            }
            if (!adapter) adapter = adapterForModel(model);
            if (!adapter) throw std::runtime_error(unsupportedArchitectureMessage(model));
            std::vector<int64_t> draws;
            // The patch's points: those the adapter builds it from (a handed-over patch keeps
            // its indices as given).
            const std::vector<int64_t>* patchIndices = nullptr;
            if (adapter->drawPatch(model, indices.size(), engine, draws)) {
                if (!builder) {
                    const int threads = std::max(1, WorkerPool::processPool().workerCount());
                    builder = std::make_unique<PatchBuilder>(static_cast<int>(std::min<int64_t>(threads, B)),
                                                             *adapter, model, cloud);
                }
                builder->handOver(job, std::move(indices), std::move(draws));
                patchIndices = &job.indices.back();
            } else {
                job.inputs.push_back(adapter->buildPatch(model, cloud, indices, engine));
                job.indices.emplace_back();
                job.draws.emplace_back();
                job.errors.emplace_back();
                patchIndices = &job.inputs.back().indices;
            }
            const std::vector<float> weights = patchWeights(cloud, *patchIndices, centre);
            before.resize(patchIndices->size());
            for (size_t j = 0; j < patchIndices->size(); ++j) {
                const int64_t t = (*patchIndices)[j];
                before[j] = t >= 0 && static_cast<size_t>(t) < n ? possibility[static_cast<size_t>(t)] : 0.0f;
            }
            updatePossibility(possibility, *patchIndices, weights);
            ++patchStamp;
            touched.clear();
            for (size_t j = 0; j < patchIndices->size(); ++j) {
                const size_t t = static_cast<size_t>((*patchIndices)[j]);
                // A point repeated in the patch is counted at its first occurrence only.
                if (seenInPatch[t] == patchStamp) continue;
                seenInPatch[t] = patchStamp;
                if (before[j] <= 0.5f && possibility[t] > 0.5f) ++above;
                touched.push_back(t);
            }
            tracker.changedMany(touched);
            if (static_cast<int64_t>(job.size()) >= B || possibility[tracker.smallest()] > 0.5f) {
                job.coverage = static_cast<float>(above) / static_cast<float>(n);
                job.engineAfter = engine;
                patchesChosen += static_cast<int>(job.size());
                return true;
            }
        }
        return false;
    };
    // The next complete batch; null when the loop ends.
    auto chooseBatch = [&]() -> std::unique_ptr<BatchJob> {
        auto job = std::make_unique<BatchJob>();
        try {
            if (choosePatches(*job)) return job;
        } catch (...) {
            // A patch chosen before the failure would have been built, and have failed, first.
            if (job->builder) job->builder->wait(*job);
            throw;
        }
        // A batch left incomplete when the loop ends is never run; the builder writes into it
        // until its patches are done, and their errors are still the run's.
        if (job->builder) job->builder->wait(*job);
        return nullptr;
    };
    // The patches of a chosen batch in order, once built; rethrows the first build error.
    auto collect = [&](BatchJob& job) {
        if (job.builder) job.builder->wait(job);
        if (job.ready.empty())
            job.ready.assign(std::make_move_iterator(job.inputs.begin()), std::make_move_iterator(job.inputs.end()));
    };
    // Off the caller's thread: the next batch's patches and input data made ready while the
    // runtime runs the current one. A build error stays with the batch and surfaces when the
    // batch's turn to run comes, as it would have then.
    auto prepare = [&](BatchJob& job) {
        try {
            collect(job);
        } catch (...) {
            return;
        }
        job.data = assembleBatchInputs(model, job.ready, job.dataError);
        job.assembled = true;
    };
    auto finish = [&](BatchJob& job) -> bool {
        collect(job);
        return runBatch(job);
    };

    current = chooseBatch();
    while (current) {
        std::exception_ptr chooseError;
        bool ran = false;
        {
            Helper chooser([&] {
                try {
                    next = chooseBatch();
                    if (next) prepare(*next);
                } catch (...) {
                    chooseError = std::current_exception();
                }
            });
            try {
                ran = finish(*current);
            } catch (...) {
                chooser.join();
                engine = current->engineAfter;
                throw;
            }
        }
        if (!ran) {
            engine = current->engineAfter;
            return {};
        }
        if (chooseError) std::rethrow_exception(chooseError);
        current = std::move(next);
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
