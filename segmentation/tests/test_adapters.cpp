/*
 * Checks a model description against a graph's declared inputs and outputs, then against a cloud's
 * features, and follows patches from their random draws to the assembled batch. Small builders
 * make descriptions and graphs that fit each other; the tests then spoil a part of one and compare
 * the resulting message. Many messages are compared in full, so rewording one in the model code
 * means changing it here too. Random engines get fixed seeds, which lets two ways of building a
 * patch be compared value by value.
 */
#include "model/adapter.h"
#include "model/validation.h"

#include <gtest/gtest.h>

using namespace ravel;

namespace {
// Negative sizes stand for dimensions the graph leaves open. The input is [batch, channels,
// points] and the output [batch, points, classes]; the 4 channels agree with pointnetModel() and
// the 2 classes with the default num_classes.
SessionIO pointnetIO(std::vector<int64_t> points = {-1, 4, -2}, std::vector<int64_t> out = {-1, -2, 2}) {
    SessionIO io;
    io.inputNames = {"points"};
    io.inputTypes = {"float32"};
    io.inputShapes = {points};
    io.outputShapes = {out};
    return io;
}
// An int32At of -1 matches no index, so by default every idx input is int64. The last size of each
// idx shape, 8, equals num_neighbors in fkaconvModel().
SessionIO fkaconvIO(int idxCount = 14, int int32At = -1, std::vector<int64_t> features = {-1, 1, -2}) {
    SessionIO io;
    io.inputNames = {"points", "features"};
    io.inputTypes = {"float32", "float32"};
    io.inputShapes = {{-1, 3, -2}, features};
    for (int i = 0; i < idxCount; ++i) {
        io.inputNames.push_back("idx" + std::to_string(i));
        io.inputTypes.push_back(i == int32At ? "int32" : "int64");
        io.inputShapes.push_back({-1, -2, 8});
    }
    io.outputShapes = {{-1, -2, 2}};
    return io;
}
// model_name stays at its default, which selects the FKAConv adapter, as the messages expected
// below show. One input channel goes with feature_mode "i" and with the features shape of
// fkaconvIO().
ModelInfo fkaconvModel() {
    ModelInfo m;
    m.in_channels = 1;
    m.feature_mode = "i";
    m.stage_npoints = {64, 16, 8, 4};
    m.num_neighbors = 8;
    return m;
}
// The channel count includes x, y and z: 4 leaves room for one extra feature, 7 for four.
ModelInfo pointnetModel(int channels = 4) {
    ModelInfo m;
    m.model_name = "PointNet";
    m.in_channels = channels;
    return m;
}
// Positions are x, y, z per point, and an empty colour or intensity list makes a cloud without
// that feature. Tests rely on the points keeping their given order, for instance where patch
// features are compared directly with the input intensities.
std::unique_ptr<SubsampledCloud> cloudOf(std::vector<float> pos, std::vector<float> colours, std::vector<float> inten) {
    return subsampleCloud(pos, colours, inten, {}, 0.0, false, {1, 0, nullptr});
}
}  // namespace

TEST(Validation, GraphAgainstDescription) {
    struct Case {
        const char* name;
        ModelInfo model;
        SessionIO io;
        std::string error;
    };
    ModelInfo fk3 = fkaconvModel();
    fk3.stage_npoints = {64, 16, 8};
    // The model name set here is a supported one, yet the case expects a refusal: an adapter.id
    // that is set decides alone, and its case matters.
    ModelInfo unknown = fkaconvModel();
    unknown.model_name = "SphereFormer";
    unknown.adapter_id = "sphereformer";
    ModelInfo noPoints = pointnetModel();
    noPoints.num_points = 0;
    ModelInfo negativeVoxel = pointnetModel();
    negativeVoxel.voxel_size = -1;
    SessionIO featuresOnly = pointnetIO();
    featuresOnly.inputNames = {"features"};
    SessionIO int64Points = pointnetIO();
    int64Points.inputTypes = {"int64"};
    SessionIO noOutputs = pointnetIO();
    noOutputs.outputShapes.clear();
    SessionIO extraInput = pointnetIO();
    extraInput.inputNames.push_back("mask");
    extraInput.inputTypes.push_back("float32");
    extraInput.inputShapes.push_back({-1});
    // An empty error means that the graph fits. "fkaconv int32 idx5" has just 8 idx inputs but
    // expects the type message, so the types must be checked before the number of tables.
    const Case cases[] = {
        {"pointnet fits", pointnetModel(), pointnetIO(), ""},
        {"no inputs", pointnetModel(), SessionIO{{}, {}, {}, {{-1, -2, 2}}}, "the model has no inputs"},
        {"no outputs", pointnetModel(), noOutputs, "the model has no outputs"},
        {"unknown adapter id", unknown, pointnetIO(),
         "unknown adapter.id 'sphereformer' (supported: FKAConv, PointNet, SphereFormer, SphereFormerRavel); set it in "
         "the manifest to a supported model architecture"},
        {"pointnet without points", pointnetModel(), featuresOnly, "this model architecture requires a 'points' input"},
        {"pointnet int64 points", pointnetModel(), int64Points,
         "input 'points' must be float32 (the graph declares int64)"},
        {"pointnet extra input", pointnetModel(), extraInput,
         "this model architecture only feeds 'points' and 'features' float tensors, but the graph declares input "
         "'mask'"},
        {"pointnet rank-2 output", pointnetModel(), pointnetIO({-1, 4, -2}, {-1, 2}),
         "this model architecture expects a [batch, num_points, num_classes] output tensor"},
        {"class mismatch", pointnetModel(), pointnetIO({-1, 4, -2}, {-1, -2, 3}),
         "the graph output has 3 classes, but the manifest declares num_classes=2"},
        {"num_points 0", noPoints, pointnetIO(), "num_points must be positive (manifest num_points / dialog value)"},
        {"negative voxel", negativeVoxel, pointnetIO(), "voxel_size must not be negative"},
        {"fkaconv fits", fkaconvModel(), fkaconvIO(), ""},
        {"fkaconv 13 idx", fkaconvModel(), fkaconvIO(13),
         "FKAConv models require 14 hierarchy index inputs (idx0..idx13), the graph declares 13"},
        {"fkaconv int32 idx5", fkaconvModel(), fkaconvIO(8, 5), "hierarchy input 'idx5' must be int64"},
        {"fkaconv 3 stages", fk3, fkaconvIO(), "FKAConv models require 4 hierarchy stages (adapter.stage_npoints in the manifest)"},
        {"features channels", fkaconvModel(), fkaconvIO(14, -1, {-1, 4, -2}),
         "the graph's 'features' input expects 4 channels, but the manifest declares in_channels=1"},
        {"features dynamic channels", fkaconvModel(), fkaconvIO(14, -1, {-1, -2, -2}), ""},
        {"features rank 1", fkaconvModel(), fkaconvIO(14, -1, {-1}), "the 'features' input must be at least 2-dimensional"},
    };
    // The case is copied because validateModel() writes to the description and the table is const.
    // 77 is a marker that no graph here fixes, so finding it after a failure shows that
    // graph_patch_points was left alone.
    for (Case c : cases) {
        c.model.graph_patch_points = 77;
        EXPECT_EQ(validateModel(c.model, c.io), c.error) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(c.model.graph_patch_points, 77) << c.name;  // untouched on failure
        }
    }
}

TEST(Validation, FixedPatchPointsAndProviders) {
    ModelInfo m = fkaconvModel();
    // Both inputs fix 2048 points per patch, and validation stores that number in the description.
    // Once features says 1024 instead, no single patch size could feed both inputs.
    SessionIO io = fkaconvIO(14, -1, {1, 1, 2048});
    io.inputShapes[0] = {1, 3, 2048};
    EXPECT_EQ(validateModel(m, io), "");
    EXPECT_EQ(m.graph_patch_points, 2048);
    io.inputShapes[1] = {1, 1, 1024};
    EXPECT_EQ(validateModel(m, io), "the graph's 'points' input fixes 2048 points per patch but its 'features' input "
                                    "fixes 1024 - the graph is inconsistent and cannot be fed");
    SessionIO typed = pointnetIO({1, 4, 512});
    // The shape still fixes 512 points, but for an input that is not float32 the answer is 0, the
    // same value an open dimension leaves in graph_patch_points below.
    typed.inputTypes = {"int64"};
    EXPECT_EQ(fixedInputPoints(typed, "points"), 0);
    ModelInfo free = pointnetModel();
    EXPECT_EQ(validateModel(free, pointnetIO()), "");
    EXPECT_EQ(free.graph_patch_points, 0);

    EXPECT_EQ(gpuProvidersForModel(ModelInfo{}), (std::vector<std::string>{"CUDAExecutionProvider", "DmlExecutionProvider"}));
    // By default both GPU providers are offered, CUDA first; execution 1 leaves none and 4 leaves
    // only DirectML.
    ModelInfo cpu;
    cpu.execution = 1;
    EXPECT_TRUE(gpuProvidersForModel(cpu).empty());
    cpu.execution = 4;
    EXPECT_EQ(gpuProvidersForModel(cpu), std::vector<std::string>{"DmlExecutionProvider"});
}

TEST(Adapters, RegistryAndLookup) {
    EXPECT_EQ(registeredAdapterNames(), (std::vector<std::string>{"FKAConv", "PointNet", "SphereFormer", "SphereFormerRavel"}));
    ModelInfo m;
    // The lookup key and the adapter's own name can differ: this registered name leads to an
    // adapter that calls itself "SphereFormer".
    m.model_name = "SphereFormerRavel";
    ASSERT_NE(adapterForModel(m), nullptr);
    EXPECT_STREQ(adapterForModel(m)->name(), "SphereFormer");
    EXPECT_EQ(adapterFixedBatchSize(m), 1);
    // The id differs from a registered name in the case of one letter, and the lookup gives null
    // instead of falling back to the valid model_name.
    m.model_name = "SphereFormer";
    m.adapter_id = "sphereFormer";
    EXPECT_EQ(adapterForModel(m), nullptr);
    // rfind(text, 0) can match at position 0 only, so this tests the start of the message and
    // leaves the list of supported names free to grow.
    EXPECT_EQ(unsupportedArchitectureMessage(m).rfind("unknown adapter.id 'sphereFormer' (supported: ", 0), 0u);
    ModelInfo bad;
    bad.model_name = "pointnet";
    EXPECT_EQ(unsupportedArchitectureMessage(bad).rfind("unknown model_name 'pointnet'", 0), 0u);
    // The architecture is judged before the features: even with colours and intensities present,
    // the answer is the architecture message.
    EXPECT_EQ(checkCloudFeatures(bad, true, true), unsupportedArchitectureMessage(bad));
}

TEST(Adapters, FeatureColumnsModesAndCloudChecks) {
    ModelInfo m;
    EXPECT_EQ(expandedFeatureColumns(m), (std::vector<std::string>{"intensity", "r", "g", "b"}));
    // "rgb" expands in place to three names, so the order of the list decides the order of the
    // channels.
    m.feature_columns = {"rgb", "intensity"};
    EXPECT_EQ(expandedFeatureColumns(m), (std::vector<std::string>{"r", "g", "b", "intensity"}));

    auto cloud = cloudOf({0, 0, 0, 1, 1, 1}, {}, {5, 6});
    const std::vector<float> pos = {0, 0, 0, 1, 1, 1};
    ModelInfo f = fkaconvModel();
    f.feature_mode = "rgb_i";
    f.in_channels = 4;
    // Rows are point by point, four values each: the first point's intensity 5 and three zeros,
    // then 6 and three zeros. This mode accepts a cloud without colours, while "rgb" further down
    // throws.
    EXPECT_EQ(buildFeatureMatrix(f, *cloud, pos, {0, 1}), (std::vector<float>{5, 0, 0, 0, 6, 0, 0, 0}));
    f.feature_mode = "feat";
    f.in_channels = 4;
    f.feature_columns = {"intensity", "height"};
    EXPECT_EQ(checkCloudFeatures(f, true, true),
              "feature_mode 'feat' with 2 feature column(s) needs in_channels=2, but the manifest declares 4");
    f.in_channels = 2;
    EXPECT_EQ(checkCloudFeatures(f, true, true), "");  // unknown column names pass the check ...
    EXPECT_THROW(buildFeatureMatrix(f, *cloud, pos, {0, 1}), std::runtime_error);  // ... but not the patch
    f.feature_mode = "feat";
    // An empty column list falls back to the four default columns, hence 4 needed against 3
    // declared.
    f.feature_columns.clear();
    f.in_channels = 3;
    EXPECT_EQ(checkCloudFeatures(f, true, true),
              "feature_mode 'feat' with 4 feature column(s) needs in_channels=4, but the manifest declares 3");
    f.feature_mode = "rgb";
    // The two flags say whether the cloud has colours and whether it has intensities, so the check
    // needs no cloud.
    EXPECT_EQ(checkCloudFeatures(f, false, true), missingFeatureMessage("rgb"));
    try {
        buildFeatureMatrix(f, *cloud, pos, {0, 1});
        // Reached only when nothing was thrown; FAIL() then records the failure and leaves the
        // test.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "feature_mode 'rgb' requires colors, but the cloud has none");
    }
    f.feature_mode = "weird";
    EXPECT_EQ(checkCloudFeatures(f, true, true),
              "unsupported feature_mode 'weird' (supported: constant, xyz, i, rgb, i_rgb, feat, feat_xyz)");

    // Of 7 channels, x, y and z take three, so 4 extras are needed and the 2 declared fall short.
    // With 5 channels the need is 2, which fits.
    ModelInfo p = pointnetModel(7);
    EXPECT_EQ(checkCloudFeatures(p, true, true),
              "the model needs 4 extra feature channel(s) (after xyz) but only 2 are declared");
    p.in_channels = 5;
    EXPECT_EQ(checkCloudFeatures(p, true, true), "");
    EXPECT_EQ(checkCloudFeatures(p, false, true), missingFeatureMessage("rgb"));
    p.feature_columns = {"r", "g"};
    // Naming "r" and "g" singly passes this check even without colours; the lack shows when
    // buildPatch() reads the values, so its callers have to expect an exception after a passed
    // check.
    EXPECT_EQ(checkCloudFeatures(p, false, true), "");
    std::mt19937_64 rng(1);
    try {
        adapterForModel(p)->buildPatch(p, *cloud, {0, 1}, rng);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "feature 'rgb' is required by the model but the cloud has no colors");
    }
}

TEST(Adapters, PointNetPatchRowsScaleAndRecentre) {
    // Colours in [0, 1], intensities up to 200: every extra value is divided by 255.
    auto cloud = cloudOf({0, 0, 5, 2, 4, 5, 1, 1, 5}, {0.5f, 0.25f, 1, 0, 0, 0, 1, 1, 1}, {200, 10, 0});
    ModelInfo p = pointnetModel(5);
    std::mt19937_64 rng(1);
    const PatchInputs patch = adapterForModel(p)->buildPatch(p, *cloud, {0, 1, 2}, rng);
    // Five channels by three points. Channel c of point p sits at c * 3 + p, so z starts at 6,
    // intensity at 9 and red at 12. The x values 0, 2, 1 are centred on 1 and become -1, 1, 0; the
    // equal z values become 0.
    ASSERT_EQ(patch.points.size(), 15u);
    // Channel-major: x of the three points, then y, z, intensity, red.
    EXPECT_EQ(std::vector<float>(patch.points.begin(), patch.points.begin() + 3), (std::vector<float>{-1, 1, 0}));
    EXPECT_EQ(std::vector<float>(patch.points.begin() + 6, patch.points.begin() + 9), (std::vector<float>{0, 0, 0}));
    EXPECT_FLOAT_EQ(patch.points[9], 200.0f / 255.0f);
    EXPECT_FLOAT_EQ(patch.points[12], 0.5f / 255.0f);
    // PointNet's extra channels travel inside points, so the separate features tensor stays empty.
    EXPECT_TRUE(patch.features.empty());
}

TEST(Adapters, FkaconvPatchNormalisesAndFeedsTheHierarchy) {
    std::vector<float> pos;
    std::vector<float> inten;
    for (int i = 0; i < 100; ++i) {
        // A 10 by 10 grid: x runs from 0 to 18, y from 0 to 9, and z is constant. x is thus the
        // largest side, and the first 100 patch values scanned below are the x channel.
        pos.insert(pos.end(), {static_cast<float>(i % 10) * 2, static_cast<float>(i / 10), 3});
        inten.push_back(static_cast<float>(i));
    }
    auto cloud = cloudOf(pos, {}, inten);
    ModelInfo m = fkaconvModel();
    m.normalize_points = true;
    std::vector<int64_t> idx(100);
    for (int i = 0; i < 100; ++i) idx[i] = i;
    std::mt19937_64 rng(3);
    const PatchInputs patch = adapterForModel(m)->buildPatch(m, *cloud, idx, rng);
    float mn = 1e9f, mx = -1e9f;
    for (int i = 0; i < 100; ++i) {
        mn = std::min(mn, patch.points[i]);
        mx = std::max(mx, patch.points[i]);
    }
    EXPECT_NEAR(mx - mn, 1.0f, 1e-6f);  // the largest side spans 1
    // Intensities arrive unscaled and in the order of idx, unlike PointNet's, which are divided by
    // 255.
    EXPECT_EQ(patch.features, inten);
    // One support set for each of the four stages, and one table for each of idx0 to idx13.
    ASSERT_EQ(patch.supports.size(), 4u);
    ASSERT_EQ(patch.tables.size(), 14u);

    // Drawn ahead and built later: the same patch, and the same draws from the engine.
    for (const ModelInfo& model : {m, pointnetModel()}) {
        // Both engines start from the same seed. Comparing them afterwards compares their whole
        // state, so drawPatch() must use up exactly the numbers buildPatch() does; otherwise later
        // patches from the same engine would differ.
        std::mt19937_64 direct(3), ahead(3);
        const PatchInputs inPlace = adapterForModel(model)->buildPatch(model, *cloud, idx, direct);
        std::vector<int64_t> draws;
        // Drawing needs only the number of points, not the cloud; the cloud comes in with
        // buildDrawnPatch().
        ASSERT_TRUE(adapterForModel(model)->drawPatch(model, idx.size(), ahead, draws));
        EXPECT_EQ(ahead, direct);
        const PatchInputs later = adapterForModel(model)->buildDrawnPatch(model, *cloud, idx, draws);
        EXPECT_EQ(later.indices, inPlace.indices);
        EXPECT_EQ(later.points, inPlace.points);
        EXPECT_EQ(later.features, inPlace.features);
        EXPECT_EQ(later.supports, inPlace.supports);
        EXPECT_EQ(later.tables, inPlace.tables);
    }
    ModelInfo threeStages = m;
    // With three stages drawPatch() declines, and it must do so before touching the engine: the
    // state still equals that of a fresh engine with the same seed.
    threeStages.stage_npoints = {64, 16, 8};
    std::vector<int64_t> draws;
    std::mt19937_64 untouched(3);
    EXPECT_FALSE(adapterForModel(threeStages)->drawPatch(threeStages, idx.size(), untouched, draws));
    EXPECT_EQ(untouched, std::mt19937_64(3));

    // Batch assembly against the graph's inputs: resolved shapes and one error per misfit.
    m.input_names = {"points", "features", "sp0", "idx3"};
    m.input_types = {"float32", "float32", "float32", "int64"};
    // -1 is filled with the number of patches and -2 with the points per patch, so {-1, 3, -2}
    // resolves to {2, 3, 100} for two patches of 100 points.
    m.input_shapes = {{-1, 3, -2}, {-1, 1, -2}, {-1, 3, 64}, {-1, 64, 8}};
    std::string error;
    const std::vector<PatchInputs> two = {patch, patch};
    const PatchBatch b = adapterForModel(m)->assembleBatch(m, two, &error);
    // Empty shapes are the sign of failure, so this has to stop the test before the entries are
    // indexed. floatData and int64Data are indexed by input position: 2 is sp0 and 3 is idx3.
    ASSERT_EQ(b.shapes.size(), 4u) << error;
    EXPECT_EQ(b.shapes[0], (std::vector<int64_t>{2, 3, 100}));
    EXPECT_EQ(b.floatData[2].size(), 2u * 3 * 64);
    // Supports hold x, y, z per point, so the second point's x is at 3; in the batch all x values
    // come first, which puts it at 1.
    EXPECT_EQ(b.floatData[2][1], patch.supports[0][3]);  // channel-major support points
    EXPECT_EQ(b.int64Data[3].size(), 2u * 64 * 8);

    const std::pair<std::string, std::string> misfits[] = {
        {"sp4", "unknown support-point input: sp4"},
        {"sp", "support-point input 'sp' carries no valid stage number after 'sp'"},
        {"spx", "support-point input 'spx' carries no valid stage number after 'sp'"},
        {"sp99999999999", "support-point input 'sp99999999999' carries no valid stage number after 'sp'"},
        {"colour", "unknown float input: colour"},
    };
    // Each name replaces the third input. "sp4" has a readable number but the stages end at 3,
    // while "sp99999999999" is too large for a 32-bit int and must give the same message as no
    // number at all.
    for (const auto& [name, text] : misfits) {
        ModelInfo bad = m;
        bad.input_names[2] = name;
        EXPECT_TRUE(adapterForModel(bad)->assembleBatch(bad, two, &error).shapes.empty()) << name;
        EXPECT_EQ(error, text);
    }
    ModelInfo badIdx = m;
    badIdx.input_names[3] = "idx";
    EXPECT_TRUE(adapterForModel(badIdx)->assembleBatch(badIdx, two, &error).shapes.empty());
    EXPECT_EQ(error, "index input 'idx' carries no valid table number after 'idx'");
    // The valid name comes back so that only the shape is wrong. Sizes are compared per patch, not
    // per batch: the table has 64 * 8 = 512 entries and the shape asks for 64 * 9 = 576.
    badIdx.input_shapes[3] = {-1, 64, 9};
    badIdx.input_names[3] = "idx3";
    EXPECT_TRUE(adapterForModel(badIdx)->assembleBatch(badIdx, two, &error).shapes.empty());
    EXPECT_EQ(error, "input idx3 size mismatch: 512 vs 576");
    ModelInfo generic = m;
    // The same inputs and patches under another adapter: a generic model has no support points, so
    // sp0 is refused although the patches carry them.
    generic.model_name = "PointNet";
    EXPECT_TRUE(adapterForModel(generic)->assembleBatch(generic, two, &error).shapes.empty());
    EXPECT_EQ(error, "unexpected support-point input 'sp0' for a generic single-tensor model");
    // An empty list of patches is reported as an error, not returned as a batch of size 0.
    EXPECT_TRUE(adapterForModel(m)->assembleBatch(m, {}, &error).shapes.empty());
    EXPECT_EQ(error, "no patches to assemble");
}
