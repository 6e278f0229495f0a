/*
 * Runs patch-wise segmentation end to end on small synthetic clouds and compares labels,
 * confidences, warnings and error texts with what is known beforehand. A cloud goes through
 * subsampling into the patch loop, which picks centres by how little each point has been covered,
 * runs batches through an ONNX session and merges the scores. A plain sequential copy of that loop
 * serves as the reference for the threaded one, down to the state of the random engine. Warm-up,
 * batch size calibration and the helpers of the loop are tested on their own. Tests that resize
 * the process-wide worker pool put it back at their end, since later tests share it.
 */
#include "engine/calibration.h"
#include "engine/patch_inference.h"
#include "engine/worker_pool.h"
#include "model/manifest.h"
#include "model/validation.h"
#include "test_support.h"

#include <QString>
#include <oxMemory.h>

#include <algorithm>
#include <cstring>

using namespace ravel;
using ravel::test::modelPath;

namespace {
// Two clusters 10 m apart: class 1 (positive intensity) around the origin, class 0
// (negative intensity) around x = 10.
struct TwoClusters {
    // Positions hold three floats per point and the other arrays one value per point, all in the
    // same order, the first cluster before the second.
    std::vector<float> positions, intensities;
    std::vector<int32_t> expected;
    explicit TwoClusters(size_t perCluster) {
        std::mt19937_64 rng(2024);
        for (int c = 0; c < 2; ++c)
            for (size_t i = 0; i < perCluster; ++i) {
                // Draws below 20000 scaled by 1e-4 spread x over 0 to 2 m from the cluster's
                // origin, so the clusters stay about 8 m apart and only patches that reach across
                // the gap mix them.
                positions.push_back(c * 10.0f + static_cast<float>(boundedDraw(rng, 20000)) * 1e-4f);
                positions.push_back(static_cast<float>(boundedDraw(rng, 20000)) * 1e-4f);
                positions.push_back(static_cast<float>(boundedDraw(rng, 10000)) * 1e-4f);
                // The sign of the intensity alone decides the class: 1 to 200 for class 1 and a
                // constant -50 for class 0. Only the first cluster draws here, so another draw
                // added to the loop would change every later position.
                intensities.push_back(c == 0 ? 1.0f + static_cast<float>(boundedDraw(rng, 200)) : -50.0f);
                expected.push_back(c == 0 ? 1 : 0);
            }
    }
};

struct Prepared {
    InferenceSession session;
    ModelInfo model;
};

// Fills its argument instead of returning it, because the ASSERT macros of GoogleTest can only be
// used in functions that return void.
void prepare(Prepared& p, const std::string& file) {
    std::string error;
    ASSERT_TRUE(p.session.create(modelPath(file), {"CPUExecutionProvider"}, &error)) << error;
    p.model = loadModelInfo(QString::fromStdString(modelPath(file)));
    ASSERT_TRUE(p.model.manifest_errors.isEmpty());
    // The graph's inputs and outputs have to be in the model description before validateModel
    // compares it with the session. An empty string is its sign of acceptance.
    p.model.setGraphIO(p.session);
    ASSERT_EQ(validateModel(p.model, describeSessionIO(p.session)), "");
}

// Segments a cloud without subsampling, as the voxel size is 0. Subsampling and patch loop each
// get an engine of their own from the same seed, so draws made by the first cannot shift the
// patches chosen by the second.
SegmentationResult segment(Prepared& p, const std::vector<float>& pos, const std::vector<float>& inten,
                           int batchSize, uint64_t seed, int maxPatches = 100000) {
    std::mt19937_64 sub(seed);
    auto cloud = subsampleCloud(pos, {}, inten, {}, 0.0, false, {1, 0, &sub});
    InferenceParams params;
    params.batchSize = batchSize;
    params.seed = seed;
    params.maxPatches = maxPatches;
    std::mt19937_64 engine(seed);
    return runPatchInference(p.session, p.model, *cloud, params, engine);
}

// The patch loop the plain way: each patch chosen and built in turn, each batch run as soon as
// it is complete. Progress calls are recorded; `cancelAt` cancels at that call.
struct PlainRun {
    // After a cancelled run `result` stays empty while `calls` holds the progress up to and
    // including the call that cancelled.
    SegmentationResult result;
    std::vector<std::pair<int, float>> calls;
};
// Keeps choosing the least covered point as the next centre until each point's possibility is
// above 0.5. Needs at least one point, since the smallest value of an empty list is read
// otherwise. Its draws must come in the same order as those of runPatchInference, or the
// comparison of the engines fails.
PlainRun plainLoop(InferenceSession& session, const ModelInfo& model, const SubsampledCloud& cloud,
                   const InferenceParams& params, std::mt19937_64& engine, int cancelAt) {
    PlainRun run;
    const size_t n = cloud.count;
    const int32_t C = model.num_classes;
    std::vector<float> possibility(n);
    // Shifting by 40 leaves 24 random bits, which a float holds exactly; divided by 2^24 =
    // 16777216 they lie in 0 to 1, and the last factor brings them below 0.001. That is enough to
    // make the first centres random and far too little to count as coverage.
    for (float& p : possibility) p = static_cast<float>(engine() >> 40) * (1.0f / 16777216.0f) * 0.001f;
    std::vector<float> scores(n * static_cast<size_t>(C), 0.0f);
    std::vector<char> covered(n, 0);
    // A patch size fixed by the graph goes before the one from the manifest, as the graph accepts
    // no other.
    const int64_t K = model.graph_patch_points > 0 ? model.graph_patch_points : model.num_points;
    const ModelAdapter* adapter = adapterForModel(model);
    std::vector<PatchInputs> batch;
    int done = 0;
    bool limited = false;
    auto smallest = [&] { return *std::min_element(possibility.begin(), possibility.end()); };
    while (smallest() <= 0.5f) {
        // Only patches that have run count in `done`, so the limit takes effect between batches.
        // With a limit of 4 and batches of 3 the count goes 0, 3, 6, and the loop stops at 6
        // unless the cloud is covered first.
        if (done >= params.maxPatches) {
            limited = true;
            break;
        }
        float centre[3];
        const std::vector<int64_t> indices = choosePatchCenter(cloud, K, possibility, engine, centre);
        // Both the choice of the patch and its building receive the engine, so building a patch
        // later than the next choice would alter the sequence of draws.
        batch.push_back(adapter->buildPatch(model, cloud, indices, engine));
        // Has to come before the next choice: the raised possibility is what moves the next centre
        // away from this one.
        updatePossibility(possibility, indices, patchWeights(cloud, indices, centre));
        // Being held by a patch is not the same as having gained possibility: the farthest point
        // of a patch can have weight 0 and still receives scores.
        for (int64_t i : indices) covered[static_cast<size_t>(i)] = 1;
        // A batch runs when it is full, or when nothing is left to cover, which sends off the
        // last, smaller batch.
        if (static_cast<int>(batch.size()) < params.batchSize && smallest() <= 0.5f) continue;
        std::vector<std::vector<float>> fs;
        std::vector<std::vector<int64_t>> is;
        std::vector<std::vector<int32_t>> i32;
        std::string error;
        const auto outputs = session.run(makeBatchInputs(model, session, batch, error, fs, is, i32), &error);
        EXPECT_FALSE(outputs.empty()) << error;
        const float* data = floatOutputData(outputs.front());
        const size_t P = indices.size();
        // Outputs lie patch after patch, with one row of C scores per point, so with 512 points
        // and 2 classes the second patch starts at float 1024. The last argument turns on softmax;
        // output kind 1 is merged as it is.
        for (size_t b = 0; b < batch.size(); ++b)
            accumulatePatchLogits(data + b * P * static_cast<size_t>(C), static_cast<int64_t>(P), batch[b].indices, C,
                                  params.smoothing, scores, model.output_kind != 1);
        done += static_cast<int>(batch.size());
        batch.clear();
        size_t above = 0;
        // The reported coverage is the share of points above the same 0.5 that ends the loop, not
        // the share that some patch has held.
        for (float p : possibility) above += p > 0.5f;
        run.calls.emplace_back(done, static_cast<float>(above) / static_cast<float>(n));
        // The count is at least 1 by now, so a `cancelAt` of 0 never cancels.
        if (static_cast<int>(run.calls.size()) == cancelAt) return run;
    }
    const auto cls = argmaxRows(scores, C);
    const auto conf = rowMax(scores, C);
    // Scores exist for the subsampled points only; each point of the full cloud takes the class
    // and confidence of its representative.
    for (int64_t r : cloud.representative) {
        run.result.labels.push_back(cls[static_cast<size_t>(r)]);
        run.result.confidences.push_back(conf[static_cast<size_t>(r)]);
    }
    // Counted over the subsampled cloud, and only after the limit cut the loop short.
    if (limited)
        for (char c : covered) run.result.uncoveredPoints += c == 0;
    return run;
}
}  // namespace

class Inference : public ::testing::Test {
protected:
    // Loads the ONNX runtime once for all tests of this fixture. The tests of the PatchLoop suite
    // do without it, so they never run a session.
    static void SetUpTestSuite() { ravel::test::loadRuntime(); }
};

TEST_F(Inference, EveryLabelOfTwoClustersWithBothArchitectures) {
    const TwoClusters cloud(10000);
    for (const char* file : {"pointnet_i.onnx", "fkaconv_i.onnx"}) {
        Prepared p;
        prepare(p, file);
        WorkerPool::resetProcessPool(16);
        const SegmentationResult a = segment(p, cloud.positions, cloud.intensities, 8, 42);
        ASSERT_EQ(a.labels.size(), cloud.expected.size()) << file;
        // Errors are counted and checked once, so a bad model gives one failure with a number
        // instead of thousands of lines.
        size_t wrong = 0;
        for (size_t i = 0; i < a.labels.size(); ++i) wrong += a.labels[i] != cloud.expected[i];
        EXPECT_EQ(wrong, 0u) << file;
        EXPECT_TRUE(a.warning.empty());
        for (float c : a.confidences) ASSERT_GT(c, 0.0f);
        // Same seed, one pool thread instead of sixteen: byte-identical labels and confidences.
        WorkerPool::resetProcessPool(1);
        const SegmentationResult b = segment(p, cloud.positions, cloud.intensities, 8, 42);
        ASSERT_EQ(b.labels.size(), a.labels.size());
        // Comparing memory is stricter than comparing floats, which would take 0.0 and -0.0 for
        // equal.
        EXPECT_EQ(std::memcmp(a.labels.data(), b.labels.data(), a.labels.size() * sizeof(int32_t)), 0) << file;
        EXPECT_EQ(std::memcmp(a.confidences.data(), b.confidences.data(), a.confidences.size() * sizeof(float)), 0)
            << file;
    }
    WorkerPool::resetProcessPool(WorkerPool::workerCountFor(std::thread::hardware_concurrency()));
}

TEST_F(Inference, PatchesBuiltAheadGiveThePlainLoopsBytes) {
    // The loop chooses each batch before the previous one has run and builds patches on other
    // threads; labels, confidences, progress calls, the patch limit, cancellation and the
    // engine's state afterwards must be those of choosing, building and running in turn.
    const TwoClusters cloud(1500);
    auto sub = subsampleCloud(cloud.positions, {}, cloud.intensities, {}, 0.0, false, {1, 0, nullptr});
    for (const char* file : {"fkaconv_i.onnx", "pointnet_i.onnx"}) {
        Prepared p;
        prepare(p, file);
        struct Case {
            int batchSize, maxPatches, cancelAt, poolThreads;
        };
        // In order: a full run with many threads, batches of one on a single thread, a run ended
        // by the patch limit, and a run cancelled at its second progress call, when later patches
        // may already have been chosen.
        for (const Case c : {Case{3, 100000, 0, 16}, Case{1, 100000, 0, 1}, Case{3, 4, 0, 4}, Case{2, 100000, 2, 16}}) {
            WorkerPool::resetProcessPool(c.poolThreads);
            InferenceParams params;
            params.batchSize = c.batchSize;
            params.maxPatches = c.maxPatches;
            std::mt19937_64 plainEngine(7), engine(7);
            const PlainRun expected = plainLoop(p.session, p.model, *sub, params, plainEngine, c.cancelAt);
            std::vector<std::pair<int, float>> calls;
            bool cancelled = false;
            const SegmentationResult r = runPatchInference(
                p.session, p.model, *sub, params, engine,
                [&](int done, float coverage) {
                    calls.emplace_back(done, coverage);
                    // Returning false cancels. With `cancelAt` 0 the size never matches, so the
                    // run goes to its end.
                    return static_cast<int>(calls.size()) != c.cancelAt;
                },
                &cancelled);
            const std::string where = std::string(file) + " batch " + std::to_string(c.batchSize);
            EXPECT_EQ(cancelled, c.cancelAt > 0) << where;
            EXPECT_EQ(calls, expected.calls) << where;
            // Compares the full state of both generators, so a patch chosen ahead and then dropped
            // must not leave its draws behind in the caller's engine.
            EXPECT_EQ(engine, plainEngine) << where;
            EXPECT_EQ(r.labels, expected.result.labels) << where;
            ASSERT_EQ(r.confidences.size(), expected.result.confidences.size()) << where;
            // A cancelled run has no confidences, and the data pointer of an empty vector may be
            // null, which memcmp must not be given.
            if (!r.confidences.empty()) {
                EXPECT_EQ(std::memcmp(r.confidences.data(), expected.result.confidences.data(),
                                      r.confidences.size() * sizeof(float)),
                          0)
                    << where;
            }
            EXPECT_EQ(r.uncoveredPoints, expected.result.uncoveredPoints) << where;
            EXPECT_EQ(r.warning.empty(), c.maxPatches > 10) << where;
        }
        // A patch that cannot be built: the loop fails with the adapter's own error, whichever
        // thread built the patch.
        ModelInfo broken = p.model;
        // Zero input channels make the adapter throw. The message is first taken from a direct
        // call, so this test need not repeat its wording.
        broken.in_channels = 0;
        std::string direct;
        std::mt19937_64 scratch(1);
        try {
            adapterForModel(broken)->buildPatch(broken, *sub, {0, 1, 2}, scratch);
        } catch (const std::runtime_error& e) {
            direct = e.what();
        }
        ASSERT_FALSE(direct.empty()) << file;
        InferenceParams batched;
        batched.batchSize = 3;
        std::mt19937_64 engine(7);
        try {
            runPatchInference(p.session, broken, *sub, batched, engine);
            // Records the failure without leaving the test, unlike FAIL, so the pool is still
            // reset below.
            ADD_FAILURE() << file;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), direct) << file;
        }
    }
    WorkerPool::resetProcessPool(WorkerPool::workerCountFor(std::thread::hardware_concurrency()));
}

TEST_F(Inference, NonFiniteOutputsStopTheRun) {
    Prepared p;
    prepare(p, "pointnet_nan.onnx");
    const TwoClusters cloud(600);
    try {
        segment(p, cloud.positions, cloud.intensities, 2, 42);
        FAIL() << "no exception";
    } catch (const NonFiniteOutputError& e) {
        // The message counts the patches of the batch that failed, so the 1200 points have to fill
        // a first batch of 2.
        EXPECT_STREQ(e.what(), "ONNX inference produced NaN/Inf output values (batch of 2 patch(es)) - the model or the "
                               "execution provider is malfunctioning");
    }
}

TEST_F(Inference, PatchLimitCancellationAndBrokenOutputs) {
    Prepared p;
    prepare(p, "pointnet_i.onnx");
    const TwoClusters cloud(3000);
    // Two patches of 512 points can hold at most 1024 of the 6000 points, so some are bound to
    // stay uncovered. Labels are still returned for the whole cloud.
    const SegmentationResult limited = segment(p, cloud.positions, cloud.intensities, 1, 42, 2);
    EXPECT_EQ(limited.labels.size(), 6000u);
    EXPECT_GT(limited.uncoveredPoints, 0u);
    // Without subsampling every point is its own representative, and exactly the points that
    // no patch held keep the zero score of the start.
    size_t zeroConfidence = 0;
    for (float c : limited.confidences) zeroConfidence += c == 0.0f;
    EXPECT_EQ(limited.uncoveredPoints, zeroConfidence);
    EXPECT_NE(limited.warning.find("the patch limit of 2 patches ended inference before the cloud was covered"),
              std::string::npos);

    auto sub = subsampleCloud(cloud.positions, {}, cloud.intensities, {}, 0.0, false, {1, 0, nullptr});
    std::mt19937_64 engine(1);
    bool cancelled = false;
    int calls = 0;
    // The callback refuses at the first call, and that call must report one patch, so this also
    // relies on a default batch size of 1.
    const auto r = runPatchInference(p.session, p.model, *sub, {}, engine,
                                     [&](int done, float coverage) {
                                         ++calls;
                                         EXPECT_EQ(done, 1);
                                         EXPECT_GE(coverage, 0.0f);
                                         return false;
                                     },
                                     &cancelled);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(r.labels.empty());

    // A description that expects other classes than the graph emits is refused by shape.
    ModelInfo wrong = p.model;
    // With 4 classes expected the 2-class output is too small, so it has to be refused before any
    // score is read. Searching with rfind at position 0 tests for a prefix, which leaves the
    // figures in the message open.
    wrong.num_classes = 4;
    try {
        runPatchInference(p.session, wrong, *sub, {}, engine);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("ONNX output size ", 0), 0u) << e.what();
    }

    // A point of the full cloud whose representative lies outside the subsampled cloud.
    sub->representative.back() = static_cast<int64_t>(sub->count);
    InferenceParams batched;
    batched.batchSize = 8;
    try {
        runPatchInference(p.session, p.model, *sub, batched, engine);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "projection index out of range");
    }
}

// The graph gives 2 x 2 x 512 values where 2 x 512 x 2 are wanted. Both make 2048 floats, so a
// check of the size alone would accept them and mix up points and classes.
TEST_F(Inference, OutputIsCheckedByItsShapeNotOnlyItsSize) {
    Prepared p;
    prepare(p, "pointnet_classes_first.onnx");
    const TwoClusters cloud(600);
    try {
        segment(p, cloud.positions, cloud.intensities, 2, 42);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ONNX output shape [2, 2, 512] does not match [batch, num_points, num_classes] = 2x512x2");
    }
}

TEST_F(Inference, WarmUpAndCalibrationWithAnInjectedClock) {
    Prepared p;
    prepare(p, "pointnet_i.onnx");
    std::string message;
    EXPECT_TRUE(warmUpSession(p.session, p.model, &message)) << message;

    // Each run reads the clock twice; give the runs of sizes 1, 2, 4, 8 per-patch times of
    // 10, 9.5, 8.5 and 8 ms (second run of each size slower, so the minimum is the first).
    const double perPatch[] = {10, 9.5, 8.5, 8};
    const int sizes[] = {1, 2, 4, 8};
    std::vector<int64_t> ticks;
    int64_t now = 0;
    for (int s = 0; s < 4; ++s)
        for (int r = 0; r < 2; ++r) {
            ticks.push_back(now);
            // The clock counts nanoseconds: at size 4 the first run takes 8.5 x 4 = 34 ms and the
            // second 68 ms. Averaging the runs instead of taking the minimum would spoil the
            // intended times.
            now += static_cast<int64_t>(perPatch[s] * sizes[s] * 1e6 * (r + 1));
            ticks.push_back(now);
        }
    size_t at = 0;
    std::string notes;
    // Size 4 wins although size 8 is quickest per patch: going from 8.5 to 8 ms saves only about 6
    // percent, too little for a larger batch, while 8.5 ms is 15 percent below the 10 ms of size
    // 1. Reading the clock too often makes `at` throw, and the next check catches reading it too
    // seldom.
    EXPECT_EQ(calibrateBatchSize(p.session, p.model, &notes, [&] { return ticks.at(at++); }), 4);
    EXPECT_EQ(at, ticks.size());  // 4 sizes x 2 runs on the CPU provider
    EXPECT_TRUE(notes.empty());

    // The very first run failing: size 1 and the failure note.
    Prepared f;
    prepare(f, "runfail.onnx");
    EXPECT_FALSE(warmUpSession(f.session, f.model, &message));
    EXPECT_EQ(message.rfind("warm-up inference failed: Run failed: ", 0), 0u);
    // With no size that works there is nothing to compare, so the answer falls back to 1 and the
    // notes carry the reason.
    EXPECT_EQ(calibrateBatchSize(f.session, f.model, &notes), 1);
    EXPECT_EQ(notes.rfind("patch batch size(s) 1 could not run during calibration (the [E:onnxruntime] log line above "
                          "is from the failed calibration attempt); continuing with batch size 1 instead. Original "
                          "error: Run failed: ",
                          0),
              0u)
        << notes;
    EXPECT_EQ(calibrationFailureNote({8}, 4, "boom"),
              "patch batch size(s) 8 could not run during calibration (the [E:onnxruntime] log line above is from the "
              "failed calibration attempt); continuing with batch size 4 instead. Original error: boom");

    // Synthetic inputs: a scalar input and an int32 input without a sink.
    ModelInfo scalar = p.model;
    scalar.input_shapes = {{}};
    std::vector<std::vector<float>> fs;
    std::vector<std::vector<int64_t>> is;
    EXPECT_TRUE(makeProbeInputs(p.session, scalar, 1, fs, is, &message).empty());
    EXPECT_EQ(message, "probe: empty shape for input 'points'");
    // A probe that cannot even be built ends calibration in the same way as a failed run, with the
    // probe's own message as the note.
    EXPECT_EQ(calibrateBatchSize(p.session, scalar, &notes), 1);
    EXPECT_EQ(notes, "probe: empty shape for input 'points'");
    ModelInfo int32 = p.model;
    int32.input_types = {"int32"};
    EXPECT_TRUE(makeProbeInputs(p.session, int32, 1, fs, is, &message).empty());
    EXPECT_EQ(message, "probe: int32 input 'points' but no int32 buffer sink");

    // Buffers beyond 2 GB, beyond any size, or beyond the memory there is are refused before
    // anything is allocated.
    struct Bound {
        std::vector<int64_t> shape;
        uint64_t memory;  // 0: the machine's
    };
    // The first shape needs 4 x (2^27 + 1) floats, which is 2^31 + 16 bytes, just 16 over the
    // limit. The second multiplies to 2^80 elements, which 64 bits cannot hold. The third depends
    // on the lowered memory limit of 4096 bytes.
    for (const Bound& b : {Bound{{-1, 4, (int64_t{1} << 27) + 1}, 0}, Bound{{-1, int64_t{1} << 40, int64_t{1} << 40}, 0},
                           Bound{{-1, 4, -2}, 4096}}) {
        ModelInfo huge = p.model;
        huge.input_shapes = {b.shape};
        fs.clear();
        message.clear();
        oxMemory::setLimitForTesting(b.memory);
        EXPECT_TRUE(makeProbeInputs(p.session, huge, 1, fs, is, &message).empty());
        // The limit outlives the call, so it is lifted at once; otherwise the later probes would
        // be measured against it.
        oxMemory::setLimitForTesting(0);
        EXPECT_EQ(message, "probe: could not create the input tensor for 'points'") << b.shape[1];
        // Capacity is checked rather than size, because a buffer that was allocated and then
        // cleared would still have size 0.
        for (const auto& buffer : fs) EXPECT_EQ(buffer.capacity(), 0u);
    }
    // Inputs that fit one by one but not together: the input that takes the total beyond 2 GB
    // is named, and none of them is allocated.
    ModelInfo tables = p.model;
    tables.input_names = {"idx0", "idx1", "idx2"};
    tables.input_types = {"int64", "int64", "int64"};
    // One table is 6291456 x 16 x 8 bytes = 768 MiB. Two make 1536 MiB and fit, the third brings
    // the total to 2304 MiB, so `idx2` is the one named although the three are alike.
    tables.input_shapes.assign(3, {-1, 6291456, 16});  // 768 MiB each
    fs.clear();
    is.clear();
    EXPECT_TRUE(makeProbeInputs(p.session, tables, 1, fs, is, &message).empty());
    EXPECT_EQ(message, "probe: could not create the input tensor for 'idx2'");
    EXPECT_TRUE(is.empty());
    EXPECT_FALSE(makeProbeInputs(p.session, p.model, 1, fs, is, &message).empty());  // 8 KB fit
}

TEST_F(Inference, DuplicatePointsAreCoveredLikeAnyOtherCloud) {
    // Without subsampling every duplicate is a point of its own. More duplicates than a patch
    // holds (K = 512 here) all lie at distance 0 from the centre; each patch must take the ones
    // no patch has held yet, so that every point ends in a patch after about n / K patches
    // (the limit of 1000 only keeps a stalled loop short).
    Prepared p;
    prepare(p, "pointnet_i.onnx");
    const TwoClusters spread(1000);
    struct Case {
        const char* name;
        size_t duplicates;
        bool withSpread;
        int patches;  // exactly this many for duplicates alone, at most this many with spread points
    };
    // The counts are n / 512 rounded up: 10000 gives 20 and 100000 gives 196. The mixed cloud of
    // 12000 points would need 24 at best; patches around spread points overlap, so it is allowed
    // three times that.
    for (const Case c : {Case{"1e4 identical", 10000, false, 20}, Case{"1e5 identical", 100000, false, 196},
                         Case{"1e4 identical among 2000 spread points", 10000, true, 3 * 24}}) {
        std::vector<float> positions, intensities;
        for (size_t i = 0; i < c.duplicates; ++i) {
            positions.insert(positions.end(), {0.5f, 0.5f, 0.25f});
            intensities.push_back(5.0f);
        }
        if (c.withSpread) {
            positions.insert(positions.end(), spread.positions.begin(), spread.positions.end());
            intensities.insert(intensities.end(), spread.intensities.begin(), spread.intensities.end());
        }
        auto cloud = subsampleCloud(positions, {}, intensities, {}, 0.0, false, {1, 0, nullptr});
        ASSERT_EQ(cloud->count, positions.size() / 3) << c.name;
        InferenceParams params;
        params.batchSize = 8;
        params.maxPatches = 1000;
        std::mt19937_64 engine(42);
        int patches = 0;
        // Each call overwrites the count with the running total, so the last one leaves the number
        // of patches run, including a final batch that was not full.
        const SegmentationResult r = runPatchInference(p.session, p.model, *cloud, params, engine, [&](int done, float) {
            patches = done;
            return true;
        });
        ASSERT_EQ(r.labels.size(), cloud->count) << c.name;
        EXPECT_EQ(r.uncoveredPoints, 0u) << c.name;
        size_t unlabelled = 0;
        // Written as a negation so that a NaN confidence also counts as unlabelled.
        for (float confidence : r.confidences) unlabelled += !(confidence > 0.0f);
        EXPECT_EQ(unlabelled, 0u) << c.name;
        size_t wrong = 0;
        // The duplicates come first and have a positive intensity, so they belong to class 1; the
        // index into the spread cloud starts after them.
        for (size_t i = 0; i < r.labels.size(); ++i)
            wrong += r.labels[i] != (i < c.duplicates ? 1 : spread.expected[i - c.duplicates]);
        EXPECT_EQ(wrong, 0u) << c.name;
        if (c.withSpread)
            EXPECT_LE(patches, c.patches) << c.name;
        else
            EXPECT_EQ(patches, c.patches) << c.name;
    }
}

TEST_F(Inference, EmbeddedManifestThroughTheSession) {
    Prepared p;
    std::string error;
    ASSERT_TRUE(p.session.create(modelPath("fkaconv_i.onnx"), {}, &error));
    ModelInfo m;
    QString note;
    EXPECT_TRUE(m.readManifestFromSession(p.session, &note));
    EXPECT_TRUE(m.from_embedded);
    // The stage sizes come from the manifest inside the model file, read through the open session
    // and not from a file beside it.
    EXPECT_EQ(m.stage_npoints, (std::vector<int32_t>{64, 16, 8, 4}));
    ModelInfo none;
    InferenceSession plain;
    ASSERT_TRUE(plain.create(modelPath("typed.onnx"), {}, &error));
    EXPECT_FALSE(none.readManifestFromSession(plain, &note));
}

TEST(PatchLoop, EdgeCasesWithoutARuntime) {
    InferenceSession none;  // never run in these cases
    ModelInfo m;
    m.model_name = "PointNet";
    m.in_channels = 4;
    auto empty = subsampleCloud({}, {}, {}, {}, 0.0, false, {1, 0, nullptr});
    std::mt19937_64 engine(1);
    // A copy of the untouched engine: inputs that are refused or empty must return before the
    // first random draw.
    const std::mt19937_64 before = engine;
    EXPECT_TRUE(runPatchInference(none, m, *empty, {}, engine).labels.empty());
    EXPECT_EQ(engine, before);

    auto two = subsampleCloud({0, 0, 0, 1, 0, 0}, {}, {1, 2}, {}, 0.0, false, {1, 0, nullptr});
    m.num_classes = 0;
    EXPECT_TRUE(runPatchInference(none, m, *two, {}, engine).labels.empty());
    // A graph that fixes one point per patch is refused before the loop.
    m.num_classes = 2;
    m.graph_patch_points = 1;
    EXPECT_THROW(runPatchInference(none, m, *two, {}, engine), std::runtime_error);
    EXPECT_EQ(engine, before);
    // The score buffer limit.
    m.graph_patch_points = 0;
    m.num_classes = 65536;
    // 8192 points x 65536 classes x 4 bytes are exactly 2^31 bytes, so 8193 points are the fewest
    // that go over the limit. The message still rounds this to 2.00 GB and the points to 0.0
    // million.
    std::vector<float> pts(3 * 8193);
    for (size_t i = 0; i < pts.size(); ++i) pts[i] = static_cast<float>(i);
    auto big = subsampleCloud(pts, {}, {}, {}, 0.0, false, {1, 0, nullptr});
    try {
        runPatchInference(none, m, *big, {}, engine);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the per-point probability buffer would need 2.00 GB (0.0 million subsampled points x "
                               "65536 classes), above the 2.0 GB limit. Raise the voxel size to subsample fewer points");
    }
}

TEST(PatchLoop, ScoresPossibilityAndClasses) {
    std::vector<float> scores(3 * 2, 0.0f);
    const float rows[] = {0, 0, 1, 3};
    // Both rows belong to point 2. With smoothing 0.5 each merge keeps half the old score and adds
    // half the new one, so the rows (0, 0) and (1, 3) leave 0.5 and 1.5.
    accumulatePatchLogits(rows, 2, {2, 2}, 2, 0.5f, scores, false);
    EXPECT_FLOAT_EQ(scores[4], 0.5f * 1 + 0.5f * (0.5f * 0));  // the repeated point merges twice
    EXPECT_FLOAT_EQ(scores[5], 0.5f * 3 + 0.5f * 0);
    // Smoothing 0 replaces the old score, and softmax turns two equal logits into 0.5 each.
    accumulatePatchLogits(rows, 1, {0}, 2, 0.0f, scores, true);
    EXPECT_FLOAT_EQ(scores[0], 0.5f);
    // Index 7 lies outside the three points, and the call after it brings two rows but one index;
    // both must throw instead of writing or reading out of bounds.
    EXPECT_THROW(accumulatePatchLogits(rows, 1, {7}, 2, 0.5f, scores, false), std::runtime_error);
    EXPECT_THROW(accumulatePatchLogits(rows, 2, {0}, 2, 0.5f, scores, false), std::runtime_error);
    // Equal scores go to the lower class, so the rows (1, 1) and (5, 5) give class 0.
    EXPECT_EQ(argmaxRows({1, 1, 0, 2, 5, 5}, 2), (std::vector<int32_t>{0, 1, 0}));
    EXPECT_EQ(rowMax({1, 1, 0, 2}, 2), (std::vector<float>{1, 2}));
    EXPECT_TRUE(argmaxRows({1, 2}, 0).empty());

    std::vector<float> poss = {0, 0, 0};
    // Point 1 appears twice and ends at 0.25, not 0.75: the increments are not added up, since a
    // repeated point is still covered by one patch only.
    updatePossibility(poss, {1, 1, 2}, {0.5f, 0.25f, 1});
    EXPECT_EQ(poss, (std::vector<float>{0, 0.25f, 1}));  // the last occurrence wins
    // Index 0 is valid and comes first, yet its value stays 0 afterwards, so the indices are
    // checked before anything is written.
    EXPECT_THROW(updatePossibility(poss, {0, 5}, {1, 1}), std::runtime_error);
    EXPECT_EQ(poss, (std::vector<float>{0, 0.25f, 1}));

    auto cloud = subsampleCloud({0, 0, 0, 1, 0, 0, 2, 0, 0}, {}, {}, {}, 0.0, false, {1, 0, nullptr});
    const float centre[3] = {0, 0, 0};
    // The points lie at distances 0, 1 and 2. The weights match (1 - d² / dmax²)²: the middle one
    // is (1 - 1/4)² = 0.5625, and the farthest point gets nothing.
    EXPECT_EQ(patchWeights(*cloud, {0, 1, 2}, centre), (std::vector<float>{1, 0.5625f, 0}));
    // A cloud smaller than the patch: all points, then random repeats, shuffled.
    std::mt19937_64 engine(4);
    float c[3];
    // Point 1 has the smallest possibility, so the centre is at x = 1. Eight places for three
    // points leave five to be filled with repeats.
    auto patch = choosePatchCenter(*cloud, 8, {0.3f, 0.1f, 0.2f}, engine, c);
    EXPECT_EQ(patch.size(), 8u);
    EXPECT_EQ(c[0], 1.0f);
    std::sort(patch.begin(), patch.end());
    EXPECT_EQ(std::count(patch.begin(), patch.end(), 0) >= 1 && std::count(patch.begin(), patch.end(), 2) >= 1, true);
}

TEST(PatchLoop, DistanceTiesAtThePatchEdgeGoToTheLeastCoveredPoints) {
    // Where no other point lies as far as the K-th nearest, the patch is the K nearest points as
    // the search gives them, shuffled: the choice of every patch stays what it was.
    std::mt19937_64 rng(11);
    std::vector<float> pts(3 * 200);
    for (float& v : pts) v = static_cast<float>(boundedDraw(rng, 1u << 20)) * 1e-6f;
    auto cloud = subsampleCloud(pts, {}, {}, {}, 0.0, false, {1, 0, nullptr});
    std::vector<float> possibility(cloud->count);
    // The sizes include all 200 points and all but one, where the edge of the patch meets the end
    // of the cloud.
    for (int64_t K : {5, 64, 199, 200}) {
        for (uint64_t round = 0; round < 10; ++round) {
            for (float& v : possibility) v = static_cast<float>(boundedDraw(rng, 1000)) * 1e-6f;
            const size_t c = static_cast<size_t>(std::min_element(possibility.begin(), possibility.end()) -
                                                 possibility.begin());
            std::mt19937_64 engine(round), plain(round);
            float centre[3];
            const std::vector<int64_t> patch = choosePatchCenter(*cloud, K, possibility, engine, centre);
            std::vector<int64_t> expected = knnQuery(*cloud->tree, cloud->count, &cloud->positions[3 * c], static_cast<int>(K));
            // The reference shuffles with an engine of the same seed, so equal states afterwards
            // prove that choosing a patch draws nothing beyond the shuffle.
            shufflePatch(expected, plain);
            ASSERT_EQ(patch, expected) << K << " " << round;
            ASSERT_EQ(engine, plain);
        }
    }

    // Ties at the edge: the points nearer than the tie, then the centre and the least-covered
    // of the tied points (the smaller index among equals).
    auto sorted = [](std::vector<int64_t> v) {
        // The patch comes back shuffled, so the cases with ties compare which points are in it and
        // not their order.
        std::sort(v.begin(), v.end());
        return v;
    };
    std::mt19937_64 engine(3);
    float centre[3];
    auto same = subsampleCloud(std::vector<float>(3 * 10, 1.5f), {}, {}, {}, 0.0, false, {1, 0, nullptr});
    // All ten points tie at distance 0. Point 4 is the centre with 1e-4, then come 6 and 2; the
    // last place is between 5 and 9, both at 0.2, and goes to the smaller index.
    EXPECT_EQ(sorted(choosePatchCenter(*same, 4, {0.9f, 0.3f, 5e-4f, 0.7f, 1e-4f, 0.2f, 3e-4f, 0.6f, 0.5f, 0.2f}, engine,
                                       centre)),
              (std::vector<int64_t>{2, 4, 5, 6}));
    // The centre at 0, two points at distance 1, six at distance 2.
    auto shell = subsampleCloud({0, 0, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0, -2, 0, 0, 0, 2, 0, 0, -2, 0, 0, 0, 2, 0, 0, -2}, {}, {},
                                {}, 0.0, false, {1, 0, nullptr});
    // Points 0, 1 and 2 are nearer than the tie and are in whatever their possibility. Two places
    // remain for the six tied points: 7 has the least with 0.05, and of 4 and 6, both at 0.1, the
    // smaller index is taken.
    EXPECT_EQ(sorted(choosePatchCenter(*shell, 5, {0, 0.4f, 0.4f, 0.3f, 0.1f, 0.2f, 0.1f, 0.05f, 0.3f}, engine, centre)),
              (std::vector<int64_t>{0, 1, 2, 4, 7}));
    EXPECT_EQ(centre[0], 0.0f);
}

TEST(PatchLoop, SmallestTrackerAgreesWithALinearScanIncludingTies) {
    std::mt19937_64 rng(8);
    // A single element, small sizes and 1025, one more than a power of two, cover uneven shapes of
    // whatever grouping the tracker uses inside.
    for (size_t n : {size_t{1}, size_t{5}, size_t{1000}, size_t{1025}}) {
        std::vector<float> v(n);
        for (float& x : v) x = static_cast<float>(boundedDraw(rng, 8)) * 0.125f;  // many ties
        // Later calls pass indices without values, so the tracker reads the new values from `v`
        // itself; the vector must outlive it and be changed before it is told.
        detail::SmallestTracker tracker(v);
        for (int round = 0; round < 300; ++round) {
            const size_t expected = static_cast<size_t>(std::min_element(v.begin(), v.end()) - v.begin());
            ASSERT_EQ(tracker.smallest(), expected) << n << " " << round;
            std::vector<size_t> changed;
            const size_t count = 1 + boundedDraw(rng, std::min<size_t>(n, 40));
            for (size_t c = 0; c < count; ++c) {
                const size_t i = boundedDraw(rng, n);
                if (std::find(changed.begin(), changed.end(), i) != changed.end()) continue;
                // Steps are multiples of 0.125, which floats add exactly here, so ties remain true
                // ties. A step can be 0, so an index may be reported although its value did not
                // move.
                v[i] += static_cast<float>(boundedDraw(rng, 3)) * 0.125f;
                changed.push_back(i);
            }
            // Alternating rounds use the bulk and the single notice on one tracker, so each has to
            // leave it in a state the other can go on from.
            if (round % 2) {
                tracker.changedMany(changed);
            } else {
                for (size_t i : changed) tracker.changed(i);
            }
        }
    }
}
