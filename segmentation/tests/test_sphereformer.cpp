// The SphereFormer adapter and patch builder: graph checks on generated graphs, cloud and
// batch checks, the patch builder's rules on small synthetic patches, and whole runs.
#include "engine/calibration.h"
#include "engine/patch_inference.h"
#include "model/manifest.h"
#include "model/sphere_tables.h"
#include "model/sphereformer_inputs.h"
#include "model/validation.h"
#include "test_support.h"

#include <gmock/gmock.h>

#include <QString>

#include <cstring>
#include <functional>

using namespace ravel;
using ravel::test::modelPath;

namespace {
// The lookup result is dereferenced at once, so the adapter has to be registered under exactly
// this name before a test calls this.
const ModelAdapter& sphere() { return *findAdapter("SphereFormer"); }

// Turns a refusal into text that a table of cases can compare. A call that returns normally yields
// "(no error)" rather than an empty string, so a missing throw shows up as a mismatch. Exceptions
// other than std::runtime_error pass through to the test.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

// A manifest's worth of SphereFormer settings for synthetic patches: generous capacities and
// windows unless a case narrows them.
ModelInfo syntheticModel(int64_t rows) {
    ModelInfo m;
    m.model_name = "SphereFormer";
    m.in_channels = 3;
    // Sizes double from level to level, s = 1, 2, 4, 8, 16, so the car window runs from 1000 to
    // 16000 and the car quant from 1 to 16. The vectors are flat, 5 levels x 3 axes, and entry 3 *
    // level + axis belongs to one axis of one level; cases below narrow single entries by that
    // index.
    for (int l = 0; l < 5; ++l) {
        const float s = static_cast<float>(1 << l);
        for (int a = 0; a < 3; ++a) {
            m.car_window.push_back(1000.0f * s);
            m.car_quant.push_back(1.0f * s);
        }
        m.sph_window.insert(m.sph_window.end(), {90.0f * s, 90.0f * s, 1000.0f * s});
        m.sph_quant.insert(m.sph_quant.end(), {1.0f * s, 1.0f * s, 1.0f * s});
    }
    // Four row capacities for levels 1 to 4. The next two vectors hold ten entries each,
    // car0..car4 and then sph0..sph4, so index 7 is level 2 of the spherical branch.
    m.caps_c = {rows, rows, rows, rows};
    m.caps_w = std::vector<int64_t>(10, rows);
    m.caps_m = std::vector<int64_t>(10, rows * rows);
    return m;
}

// A cloud of the given positions (and optional per-point intensity and colours), indexable
// by the patch builder.
std::unique_ptr<SubsampledCloud> cloudOf(const std::vector<float>& positions, const std::vector<float>& intensities = {},
                                         const std::vector<float>& colours = {}) {
    // The count comes from the positions alone, three floats per point. Intensities and colours
    // are stored as given, so a case must supply one intensity and three colour values per point
    // itself.
    auto c = std::make_unique<SubsampledCloud>();
    c->positions = positions;
    c->intensities = intensities;
    c->colours = colours;
    c->count = positions.size() / 3;
    return c;
}
// The identity selection: a patch made of the whole cloud in cloud order, so row i of a level-0
// table is point i.
std::vector<int64_t> allOf(const SubsampledCloud& c) {
    std::vector<int64_t> idx(c.count);
    for (size_t i = 0; i < c.count; ++i) idx[i] = static_cast<int64_t>(i);
    return idx;
}
// The names in the order of sphereInputSet. The point count and the capacities passed here are all
// 1 because they are thrown away: the tests read the names and not the shapes.
std::vector<std::string> canonicalNames() {
    std::vector<std::string> names;
    for (const SphereInput& in : sphereInputSet(1, std::vector<int64_t>(4, 1), std::vector<int64_t>(10, 1)))
        names.push_back(in.name);
    return names;
}
// A fresh generator with a fixed seed for each call, so two builds of the same patch start from
// the same random state and can be compared.
PatchInputs build(const ModelInfo& m, const SubsampledCloud& c, const std::vector<int64_t>& idx) {
    std::mt19937_64 rng(1);
    return sphere().buildPatch(m, c, idx, rng);
}
// Position of an input in the model's own list, which is also its slot in namedFloats and
// namedInt32s. An unlisted name gives input_names.size(), past the last slot, so ask for listed
// names.
size_t at(const ModelInfo& m, const std::string& name) {
    return static_cast<size_t>(std::find(m.input_names.begin(), m.input_names.end(), name) - m.input_names.begin());
}
}  // namespace

TEST(SphereFormerAdapter, CloudFeatureTexts) {
    ModelInfo m;
    // The extra channels are in_channels - 3. With no columns declared, 4 channels ask for
    // intensity, and 6 channels ask for intensity, r, g and so for colours. A declared list
    // replaces these defaults, and the alias "i" is reported under the full name 'intensity'.
    struct Case {
        int channels;
        std::vector<std::string> columns;
        bool colours, intensity;
        std::string text;
    } cases[] = {
        {2, {}, true, true, "SphereFormer models require in_channels >= 3 (xyz)"},
        {3, {}, false, false, ""},
        {4, {}, true, false, "feature 'intensity' is required by the model but the cloud provides no scalar field for it"},
        {5, {"intensity"}, true, true, "the model needs 2 extra feature channel(s) (after xyz) but only 1 are declared"},
        {6, {}, false, true, "feature 'rgb' is required by the model but the cloud has no colors"},
        {4, {"rgb", "intensity"}, false, false, "feature 'rgb' is required by the model but the cloud has no colors"},
        {4, {"i"}, true, false, "feature 'intensity' is required by the model but the cloud provides no scalar field for it"},
        {4, {"height"}, false, false, ""},  // refused later, by the patch builder
    };
    for (const Case& c : cases) {
        // One model is reused for the whole table, so both fields are set in each round; otherwise
        // the columns of the previous case would leak into the next.
        m.in_channels = c.channels;
        m.feature_columns = c.columns;
        EXPECT_EQ(sphere().checkCloudFeatures(m, c.colours, c.intensity), c.text) << c.channels;
    }
    // Defaults: shift_min and recenter off unless the manifest gave them.
    ModelInfo d;
    // Both flags start as true but only recenter is marked as given, so applyDefaults has to clear
    // the first and keep the second. Starting from false would not show the difference.
    d.shift_min = true;
    d.recenter = true;
    d.given = kGivenRecenter;
    sphere().applyDefaults(d);
    EXPECT_FALSE(d.shift_min);
    EXPECT_TRUE(d.recenter);
    EXPECT_EQ(adapterFixedBatchSize(d), 0);  // FKAConv by default
    // A model name that merely starts with the architecture's name still resolves to this adapter,
    // and the fixed batch size follows the name, from 0 to 1.
    d.model_name = "SphereFormerRavel";
    EXPECT_STREQ(adapterForModel(d)->name(), "SphereFormer");
    EXPECT_EQ(adapterFixedBatchSize(d), 1);
}

TEST(SphereFormerAdapter, AssembleOnePatchOnly) {
    ModelInfo m;
    m.input_names = {"feat", "car_cnt0", "sph_r0"};
    m.input_types = {"float32", "int32", "float32"};
    // -2 marks an axis that the graph leaves open. It is resolved to 2 here, which agrees with the
    // two indices and with the payloads: 6 floats over 3 columns, and 2 floats for sph_r0.
    m.input_shapes = {{-2, 3}, {4}, {-2}};
    PatchInputs p;
    p.indices = {7, 8};
    // The payload vectors run parallel to input_names. Each input fills its slot in one of the two
    // vectors and leaves the other empty, so slot 1 is empty among the floats and filled among the
    // int32s.
    p.namedFloats = {{1, 2, 3, 4, 5, 6}, {}, {0.5f, 0.25f}};
    p.namedInt32s = {{}, {1, 2, 3, 4}, {}};
    std::string error;
    const PatchBatch b = sphere().assembleBatch(m, {p}, &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(b.shapes.size(), 3u);
    EXPECT_EQ(b.shapes[0], (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(b.shapes[2], (std::vector<int64_t>{2}));
    EXPECT_EQ(b.floatData[0], p.namedFloats[0]);
    EXPECT_EQ(b.int32Data[1], p.namedInt32s[1]);
    // The int64 vector still has one slot per input, all empty, so that the same index works in
    // all three data vectors.
    EXPECT_TRUE(b.int64Data[0].empty() && b.int64Data[1].empty() && b.int64Data[2].empty());

    // Zero patches and two patches get the same text: the check is for exactly one.
    const std::string batchAxis =
        "SphereFormer graphs are exported with the batch axis fixed to 1 - run one patch per forward (patch batch size "
        "must be 1)";
    struct Case {
        const char* name;
        std::vector<PatchInputs> batch;
        std::function<void(ModelInfo&)> change;
        std::string text;
    };
    // Three values against the declared shape {4}: the count in the message is that of the
    // payload.
    PatchInputs shortPayload = p;
    shortPayload.namedInt32s[1].pop_back();
    // Two float slots for three input names. The mismatch has to be found before slot 2 is read.
    PatchInputs fewer = p;
    fewer.namedFloats.pop_back();
    // In the last case the element count INT64_MAX * 4 does not fit in 64 bits. It is expected to
    // end in the ordinary mismatch text, with the payload's true size of 4, and not in a wrapped
    // product that is taken as a size.
    const Case cases[] = {
        {"no patch", {}, nullptr, batchAxis},
        {"two patches", {p, p}, nullptr, batchAxis},
        {"payload mismatch", {shortPayload}, nullptr, "input 'car_cnt0' payload size 3 does not match the graph shape"},
        {"input count", {fewer}, nullptr, "SphereFormer patch tensors do not match the graph's input count"},
        {"int64 input", {p}, [](ModelInfo& x) { x.input_types[1] = "int64"; },
         "input 'car_cnt0' has unsupported dtype 'int64'"},
        {"overflowing shape", {p}, [](ModelInfo& x) { x.input_shapes[1] = {INT64_MAX, 4}; },
         "input 'car_cnt0' payload size 4 does not match the graph shape"},
    };
    for (const Case& c : cases) {
        // Each case changes its own copy, so the cases don't depend on their order.
        ModelInfo changed = m;
        if (c.change) c.change(changed);
        std::string why;
        const PatchBatch r = sphere().assembleBatch(changed, c.batch, &why);
        // A refused batch comes back wholly empty, with no inputs assembled so far left in it. The
        // second call below shows that the error pointer is optional.
        EXPECT_TRUE(r.shapes.empty() && r.floatData.empty() && r.int32Data.empty() && r.int64Data.empty()) << c.name;
        EXPECT_EQ(why, c.text) << c.name;
        EXPECT_NO_THROW(sphere().assembleBatch(changed, c.batch, nullptr)) << c.name;
    }
}

TEST(SphereFormerPatch, RefusalsInOrder) {
    auto c = cloudOf({0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3});
    ModelInfo m = syntheticModel(4);
    m.input_names = canonicalNames();
    ModelInfo noBlocks = m;
    // Nine entries instead of ten count as a missing block. Two cases share this model: with one
    // point the point count is refused first, with two points the blocks are.
    noBlocks.caps_m.pop_back();
    ModelInfo fixed = m;
    // The case for this model passes 4000 indices that all name point 0. Repeats are not what is
    // refused; the text is about the number of indices.
    fixed.graph_patch_points = 4096;
    ModelInfo narrow = m;
    narrow.in_channels = 2;
    ModelInfo tooFewColumns = m;
    tooFewColumns.in_channels = 5;
    tooFewColumns.feature_columns = {"intensity"};
    ModelInfo unknownColumn = m;
    unknownColumn.in_channels = 4;
    unknownColumn.feature_columns = {"height"};
    ModelInfo tinyQuant = m;
    // A coordinate of 1 divided by 1e-30 is far outside the integer range of a cell index. The
    // message prints the quant with six decimals, so this case and the one with a quant of 0 share
    // one text.
    tinyQuant.car_quant[1] = 1e-30f;  // step 8: the level-0 grid
    ModelInfo tinyWindow = m;
    // Index 4 is level 1, axis 1. Level 0 keeps its wide windows, so the build has to get through
    // that level before it fails, and the message names level 1.
    tinyWindow.sph_window[3 * 1 + 1] = 1e-30f;  // a window cell of the spherical branch at level 1
    ModelInfo extra = m;
    // The surplus name is noticed when the finished tables are filed by name. The case therefore
    // uses all four points and valid settings, so that nothing earlier refuses the patch.
    extra.input_names.push_back("feat2");
    ModelInfo noQuant = m;
    noQuant.car_quant[0] = 0.0f;
    // The model is held by reference, so the changed copies above must stay alive for as long as
    // the table is used.
    struct Case {
        const char* name;
        const ModelInfo& model;
        std::vector<int64_t> indices;
        std::string text;
    } cases[] = {
        {"one point, before the blocks", noBlocks, {0}, "SphereFormer patches need at least 2 points"},
        {"blocks", noBlocks, {0, 1}, "SphereFormer models require the manifest adapter.window and adapter.caps blocks"},
        {"fixed patch size", fixed, std::vector<int64_t>(4000, 0),
         "SphereFormer graphs are exported for exactly 4096 points per patch, got 4000"},
        {"xyz", narrow, {0, 1}, "SphereFormer models require in_channels >= 3 (xyz)"},
        {"columns", tooFewColumns, {0, 1},
         "the model needs 2 extra feature channel(s) (after xyz) but only 1 are declared"},
        {"unknown column", unknownColumn, {0, 1}, "unsupported feature column 'height' (supported: intensity, rgb)"},
        {"quant 0", noQuant, {0, 1},
         "patch coordinates do not fit the graph's voxel grid (extent too large for quant_size 0.000000)"},
        {"tiny quant", tinyQuant, {0, 1},
         "patch coordinates do not fit the graph's voxel grid (extent too large for quant_size 0.000000)"},
        {"tiny window", tinyWindow, {0, 1, 2, 3},
         "level 1 branch sph: window or quant size too small for the patch extent (cell index out of range)"},
        {"index", m, {0, 9}, "patch index out of range"},
        {"unexpected name, after the tables", extra, {0, 1, 2, 3}, "unexpected input 'feat2' for a SphereFormer graph"},
    };
    for (const Case& k : cases) EXPECT_EQ(errorOf([&] { build(k.model, *c, k.indices); }), k.text) << k.name;
}

TEST(SphereFormerPatch, RecentringAndFeatures) {
    // x from 0.02 to 0.98 with quant 0.25: centre 0.5, x from -0.48 to 0.48. y and z snap too.
    auto c = cloudOf({0.02f, 1.1f, -3.0f, 0.98f, 1.3f, -3.0f, 0.5f, 1.2f, -3.0f}, {10, 200, 0},
                     {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f});
    ModelInfo m = syntheticModel(3);
    // These are the three axes of level 0; the coarser levels keep their quants. The centre is
    // snapped to a multiple of this quant: y has its centre at 1.2, which is 4.8 quants, rounds to
    // 5 and gives 1.25.
    for (int a = 0; a < 3; ++a) m.car_quant[a] = 0.25f;
    // The names are listed with sph_r0 first, so the features must land in slot 1: slots follow
    // the model's list and not the builder's own order.
    m.input_names = {"sph_r0", "feat"};
    const PatchInputs p = build(m, *c, {0, 1, 2});
    EXPECT_EQ(p.indices, (std::vector<int64_t>{0, 1, 2}));
    ASSERT_EQ(p.namedFloats.size(), 2u);
    // Exact comparison, because each expected value is the same single float subtraction of the
    // snapped centre. z is -3, or -12 quants, which is already a multiple, so it becomes exactly
    // 0.
    EXPECT_THAT(p.namedFloats[1], ::testing::ElementsAre(0.02f - 0.5f, 1.1f - 1.25f, 0.0f, 0.98f - 0.5f, 1.3f - 1.25f,
                                                         0.0f, 0.0f, 1.2f - 1.25f, 0.0f));
    EXPECT_FLOAT_EQ(p.namedFloats[1][0], -0.48f);
    EXPECT_FLOAT_EQ(p.namedFloats[1][3], 0.48f);
    EXPECT_EQ(p.namedFloats[0].size(), 3u);
    EXPECT_TRUE(p.namedInt32s[0].empty() && p.namedInt32s[1].empty());

    // Whether to divide by 255 is decided once for all extra columns together: one value above 1
    // in any used column scales the others too, even those already within 0..1.
    struct Case {
        int channels;
        std::vector<std::string> columns;
        std::vector<float> colourScale;  // factor on the cloud's colours
        std::vector<float> extraOfPoint1;
    } cases[] = {
        // Intensity up to 200: every extra value (colours too) is divided by 255.
        {5, {"intensity", "r"}, {1.0f}, {200.0f / 255.0f, 0.4f / 255.0f}},
        // Colours up to 200, intensity at most 1: all divided too.
        {5, {"r", "intensity"}, {500.0f}, {200.0f / 255.0f, 1.0f / 255.0f}},
        // Default columns with 3 extra channels: intensity, r, g (b unused).
        {6, {}, {1.0f}, {200.0f / 255.0f, 0.4f / 255.0f, 0.5f / 255.0f}},
    };
    for (const Case& k : cases) {
        std::vector<float> colours = c->colours;
        for (float& v : colours) v *= k.colourScale[0];
        // With the colours multiplied by 500, point 1 has r = 0.4 * 500 = 200. The intensities are
        // swapped for values up to 1, so the colours alone bring about the division.
        std::vector<float> intensity = k.colourScale[0] > 1.0f ? std::vector<float>{0.1f, 1.0f, 0.0f} : c->intensities;
        auto cloud = cloudOf(c->positions, intensity, colours);
        ModelInfo f = m;
        f.in_channels = k.channels;
        f.feature_columns = k.columns;
        const PatchInputs q = build(f, *cloud, {0, 1, 2});
        // Rows are k.channels wide, xyz first. Point 1 starts at k.channels and its extras three
        // further on, so with 5 channels they are at 8 and 9.
        const std::vector<float>& feat = q.namedFloats[1];
        ASSERT_EQ(feat.size(), 3u * k.channels);
        for (size_t j = 0; j < k.extraOfPoint1.size(); ++j)
            EXPECT_FLOAT_EQ(feat[k.channels + 3 + j], k.extraOfPoint1[j]) << k.channels << " " << j;
    }
    // All extra values within 0..1: none is scaled.
    auto unit = cloudOf(c->positions, {0.25f, 1.0f, 0.0f});
    ModelInfo one = m;
    one.in_channels = 4;
    // Row 1, column 3 at four channels. The largest extra value is exactly 1, which is still
    // inside the unscaled range.
    EXPECT_FLOAT_EQ(build(one, *unit, {0, 1, 2}).namedFloats[1][4 + 3], 1.0f);
}

TEST(SphereFormerPatch, GridExtentFollowsTheLargestCell) {
    // Level-0 extents are the smallest multiples of 32 above the largest cell; with extents of
    // 2^14 x 2^14 on two axes, a largest cell of 4095 on the third still fits the 2^40 grid of
    // the neighbour table (extent 4096), 4096 does not (extent 4128).
    ModelInfo m = syntheticModel(2);
    m.input_names = canonicalNames();
    for (float top : {4095.0f, 4096.0f}) {
        // 16352 is 511 * 32, so the smallest multiple of 32 above it is 16384 = 2^14. With 4095
        // the third extent is 2^12 and the product is exactly 2^40, the largest accepted; 4096
        // needs 4128 and goes over.
        auto c = cloudOf({0, 0, 0, 16352, 16352, top});
        const std::string e = errorOf([&] { build(m, *c, {0, 1}); });
        EXPECT_EQ(e, top == 4095.0f ? "(no error)"
                                    : "sphereSubmGatherTable: spatial shape too large (patch extent does not fit the "
                                      "graph's fixed grid)");
    }
}

TEST(SphereFormerPatch, CapacityCutWithinTenPercentAndRefusalBeyond) {
    // Points on a line, two level-0 voxels per level-1 voxel: 2 x G points give G parents.
    ModelInfo m = syntheticModel(4096);
    // Only level 1 is tight. The other capacities stay at 4096, so a warning or refusal can come
    // from this level alone.
    m.caps_c = {100, 4096, 4096, 4096};
    m.input_names = canonicalNames();
    // The tolerance is ten percent of the capacity: 110 rows for 100 is the last count that is
    // cut, and 111 is the first that is refused.
    for (int parents : {110, 111}) {
        std::vector<float> pos;
        // Point i falls into voxel i on axis 0, and voxels 2k and 2k + 1 share parent k, which
        // gives exactly the wanted number of level-1 rows.
        for (int i = 0; i < 2 * parents; ++i) pos.insert(pos.end(), {static_cast<float>(i) + 0.5f, 0.0f, 0.0f});
        auto c = cloudOf(pos);
        testing::internal::CaptureStderr();
        std::string e;
        PatchInputs p;
        // The exception is caught here rather than through errorOf because the tables in p are
        // needed afterwards, and because the capture of stderr has to be ended on both paths.
        try {
            p = build(m, *c, allOf(*c));
        } catch (const std::runtime_error& x) {
            e = x.what();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        if (parents == 110) {
            EXPECT_EQ(e, "");
            EXPECT_EQ(err,
                      "qRavel: level 1: 110 rows > capacity 100 - truncating to cap (re-export with larger caps for exact "
                      "results)\n");
            // Level 1 has 100 rows; the children of the ten dropped parents join the last one.
            const std::vector<int32_t>& inv0 = p.namedInt32s[at(m, "inv0_nin")];
            // One row per level-0 voxel, 220 of them, with 8 columns each. The cut at level 1 does
            // not shorten this table.
            ASSERT_EQ(inv0.size(), 220u * 8);
            // Voxel 219 belongs to parent 109, which was dropped, so its entry points to the last
            // kept row, 99. Without that redirect it would index past the 100 rows of level 1.
            EXPECT_EQ(inv0[8 * 219 + 4], 99);  // voxel (219, 0, 0) is odd on axis 0: octant 4
            EXPECT_EQ(p.namedInt32s[at(m, "car_srt1")].size(), 100u);
            EXPECT_EQ(p.namedFloats[at(m, "sph_r1")].size(), 100u);
            const std::vector<int32_t>& down0 = p.namedInt32s[at(m, "down0_nin")];
            // One row per kept parent and one column per octant, where each entry names a child
            // row.
            ASSERT_EQ(down0.size(), 100u * 8);
            // Even children of the merged parents share octant 0 of row 99; the last one, 218, stays.
            EXPECT_EQ(down0[8 * 99 + 0], 218);
            // Parent 98 is not merged, so it keeps its own children: 196 in octant 0 and 197, odd
            // on axis 0, in octant 4.
            EXPECT_EQ(down0[8 * 98 + 1 * 4], 197);
        } else {
            // A refusal prints no truncation warning: the limit is checked before anything is
            // reported as cut.
            EXPECT_EQ(e, "level 1: 111 rows > capacity 100 - increase the capacity and re-export");
            EXPECT_EQ(err, "");
        }
    }
}

TEST(SphereFormerPatch, TablesAreFiledByNameAndMatchTheBuilders) {
    // Eight points in two level-1 voxels; the tables of level 0 equal the builders' own results.
    const std::vector<float> pos = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 1, 4, 4, 4, 5, 4, 4, 4, 5, 5, 5, 5, 5};
    auto c = cloudOf(pos);
    ModelInfo m = syntheticModel(8);
    m.input_names = canonicalNames();
    // Reversed so that a builder which filed its tables by position would put them in the wrong
    // slots. "feat" comes first in canonical order, so after the reversal it is the last name and
    // pop_back removes it.
    std::reverse(m.input_names.begin(), m.input_names.end());
    m.input_names.pop_back();  // "feat" is not listed: its table is dropped
    const PatchInputs p = build(m, *c, allOf(*c));
    ASSERT_EQ(p.namedFloats.size(), m.input_names.size());
    for (size_t i = 0; i < m.input_names.size(); ++i) {
        // With "feat" gone, the sph_r tables are the remaining float inputs. Each listed name must
        // have filled exactly one of its two slots, so a table filed under the wrong type fails
        // here.
        const bool isFloat = m.input_names[i].rfind("sph_r", 0) == 0;
        EXPECT_EQ(p.namedFloats[i].empty(), !isFloat) << m.input_names[i];
        EXPECT_EQ(p.namedInt32s[i].empty(), isFloat) << m.input_names[i];
    }
    // Centre (2.5 -> rint 2) on every axis: the voxels are the positions themselves.
    std::vector<int64_t> voxels(pos.begin(), pos.end());
    // The largest cell is 5, so each extent is 32, the smallest multiple of 32 above it.
    EXPECT_EQ(p.namedInt32s[at(m, "subm0_nin")], sphereSubmGatherTable(voxels, {32, 32, 32}, 8));
    std::vector<float> centred = pos;
    // Window tables are built from the recentred coordinates, hence the shift by the snapped
    // centre; the voxel tables above use cells that start at 0.
    for (float& v : centred) v -= 2.0f;
    // The capacities repeat what syntheticModel(8) sets: 8 rows, and 64 = 8 * 8.
    const WindowTables car = sphereWindowTables(centred, {1000, 1000, 1000}, {1, 1, 1}, 8, 8, 8, 64, false, "car", 0);
    EXPECT_EQ(p.namedInt32s[at(m, "car_srt0")], car.srt);
    EXPECT_EQ(p.namedInt32s[at(m, "car_q0")], car.q);
    std::vector<int64_t> parents(voxels.size());
    // Halving the cells gives the level-1 voxels: 0 and 1 go to 0, 4 and 5 go to 2. That makes two
    // parents with four children each.
    for (size_t i = 0; i < voxels.size(); ++i) parents[i] = voxels[i] / 2;
    const LexPartition a = sphereLexPartition(parents);
    EXPECT_EQ(a.counts, (std::vector<int64_t>{4, 4}));
    EXPECT_EQ(p.namedInt32s[at(m, "inv0_nin")], sphereInverseGatherTable(voxels, a.group, 8, 8));
    EXPECT_EQ(p.namedInt32s[at(m, "down0_nin")],
              sphereDownGatherTables(sphereLexPartition(voxels), a.group, 8, 8).down);
    // One entry more than the 8 rows of level 1, since n rows need n + 1 boundaries.
    EXPECT_EQ(p.namedInt32s[at(m, "down0_bnd")].size(), 9u);
    // Level 1 rows: the two parents' mean positions, padded to 8 rows.
    const std::vector<float>& r1 = p.namedFloats[at(m, "sph_r1")];
    ASSERT_EQ(r1.size(), 8u);
    // Rows 0 and 1 belong to the two parents; row 2 is the first padding row and has to be zero.
    EXPECT_EQ(r1[2], 0.0f);
}

// ---- Graph checks and whole runs with the runtime ----

class SphereFormerRuntime : public ::testing::Test {
protected:
    // Runs once before the first test of this fixture, so the runtime is in place before any
    // session is created.
    static void SetUpTestSuite() { ravel::test::loadRuntime(); }

    struct Loaded {
        InferenceSession session;
        ModelInfo model;
        SessionIO io;
    };
    // Fills its argument instead of returning a value because the ASSERT macros need a void
    // function. The manifest is read first and the graph's inputs are added to the model
    // afterwards; validateModel gets both.
    static void load(Loaded& l, const char* file) {
        std::string error;
        ASSERT_TRUE(l.session.create(modelPath(file), {"CPUExecutionProvider"}, &error)) << error;
        l.model = loadModelInfo(QString::fromStdString(modelPath(file)));
        ASSERT_TRUE(l.model.manifest_errors.isEmpty()) << l.model.manifest_errors.join("\n").toStdString();
        l.model.setGraphIO(l.session);
        l.io = describeSessionIO(l.session);
    }
};

TEST_F(SphereFormerRuntime, GraphChecksAsATable) {
    Loaded valid;
    load(valid, "sphereformer.onnx");
    EXPECT_EQ(validateModel(valid.model, valid.io), "");
    // This value is written by a successful validateModel: it is the fixed number of points read
    // from the graph.
    EXPECT_EQ(valid.model.graph_patch_points, 1024);
    EXPECT_NE(valid.io.inputNames.front(), "feat");  // listed out of canonical order

    // Copies the valid description and changes one input, found by name. The rest stays valid, so
    // the text a case gets can be put down to that one change.
    auto replaced = [&](const char* name, const std::function<void(SessionIO&, size_t)>& f) {
        SessionIO io = valid.io;
        const size_t i = static_cast<size_t>(std::find(io.inputNames.begin(), io.inputNames.end(), name) -
                                             io.inputNames.begin());
        f(io, i);
        return io;
    };
    const std::string capsText = " - the manifest adapter.caps do not match this export";
    // A case with a file loads its own model and graph description and ignores the io member. The
    // others start from a copy of the valid model and the io given here.
    struct Case {
        const char* name;
        const char* file;  // a generated graph, or null for the valid one
        std::function<void(ModelInfo&)> model;
        SessionIO io;
        std::string text;
    };
    // The first case lacks both blocks and expects the window text, which fixes the order of the
    // two checks. An input without dimensions is reported as [-1], and a third dimension counts as
    // a mismatch although the message prints the first two.
    const Case cases[] = {
        {"no window block (nor caps)", "sphere_no_window.onnx", [](ModelInfo& m) { m.caps_c.clear(); }, {},
         "SphereFormer models require the manifest adapter.window block (car_window / car_quant / sph_window / "
         "sph_quant, 5 levels x 3 axes)"},
        {"caps block", nullptr, [](ModelInfo& m) { m.caps_m.resize(9); }, valid.io,
         "SphereFormer models require the manifest adapter.caps block (C with 4 row capacities, W and M with the "
         "car0..car4 / sph0..sph4 keys)"},
        {"66 inputs", "sphere_66_inputs.onnx", nullptr, {},
         "SphereFormer graphs expose exactly 67 inputs, the session declares 66"},
        {"unexpected name", nullptr, nullptr,
         replaced("car_q2", [](SessionIO& io, size_t i) { io.inputNames[i] = "car_q5"; }),
         "unexpected input 'car_q5' for a SphereFormer graph"},
        {"twice", nullptr, nullptr, replaced("inv3_nin", [](SessionIO& io, size_t i) { io.inputNames[i] = "inv2_nin"; }),
         "input 'inv2_nin' appears 2 times in the graph"},
        {"feat type", nullptr, nullptr, replaced("feat", [](SessionIO& io, size_t i) { io.inputTypes[i] = "int32"; }),
         "input 'feat' must be float32 (the graph declares int32)"},
        {"feat dynamic", "sphere_feat_dynamic.onnx", nullptr, {},
         "input 'feat' must have the fixed shape [num_points, in_channels]"},
        {"feat channels", nullptr, [](ModelInfo& m) { m.in_channels = 5; }, valid.io,
         "the graph's 'feat' input expects 4 channels, but the manifest declares in_channels=5"},
        {"a zero row capacity", "sphere_caps_zero.onnx", nullptr, {},
         "adapter.caps.C must carry positive row capacities for levels 1..4"},
        {"car_q1 columns", "sphere_car_q1.onnx", nullptr, {},
         "input 'car_q1' must have the fixed shape [1024, 3] (the graph declares [1024, 2])" + capsText},
        {"sph_r0 int32", "sphere_sph_r0_int.onnx", nullptr, {}, "input 'sph_r0' must be float32 (the graph declares int32)"},
        {"no dimensions", nullptr, nullptr, replaced("car_srt0", [](SessionIO& io, size_t i) { io.inputShapes[i] = {}; }),
         "input 'car_srt0' must have the fixed shape [1024] (the graph declares [-1])" + capsText},
        {"rank 3", nullptr, nullptr,
         replaced("down1_nin", [](SessionIO& io, size_t i) { io.inputShapes[i] = {1024, 8, 1}; }),
         "input 'down1_nin' must have the fixed shape [1024, 8] (the graph declares [1024, 8])" + capsText},
        {"window capacity", nullptr, [](ModelInfo& m) { m.caps_w[7] = 1000; }, valid.io,
         "input 'sph_cnt2' must have the fixed shape [1000] (the graph declares [1024])" + capsText},
    };
    for (const Case& c : cases) {
        Loaded l;
        if (c.file) {
            load(l, c.file);
        } else {
            l.model = valid.model;
            l.io = c.io;
        }
        if (c.model) c.model(l.model);
        // A marker no graph here declares. The copy of the valid model already carries 1024, so
        // without it a value written by a failing check could go unseen.
        l.model.graph_patch_points = 7;
        EXPECT_EQ(validateModel(l.model, l.io), c.text) << c.name;
        EXPECT_EQ(l.model.graph_patch_points, 7) << c.name;  // unchanged on a failed check
        if (std::string(c.name) == "feat dynamic") {
            // A graph with an open point axis has no fixed patch size, which is reported as 0.
            EXPECT_EQ(sphere().fixedPatchPoints(l.io), 0);
        }
    }
}

TEST_F(SphereFormerRuntime, TheTablesReachTheRuntimeUnchanged) {
    Loaded l;
    load(l, "sphereformer_echo.onnx");
    ASSERT_EQ(validateModel(l.model, l.io), "");
    std::vector<float> pos;
    std::vector<float> intensity;
    // An 8 x 8 grid with slowly rising z and intensities of -1, 0 and 1. The successful validation
    // above stores the graph's point count, and the patch builder refuses any other count than a
    // fixed one.
    for (int i = 0; i < 64; ++i) {
        pos.insert(pos.end(), {0.01f * static_cast<float>(i % 8), 0.013f * static_cast<float>(i / 8), 0.002f * i});
        intensity.push_back(static_cast<float>(i % 3) - 1.0f);
    }
    auto c = cloudOf(pos, intensity);
    const PatchInputs p = build(l.model, *c, allOf(*c));
    std::string error;
    // Assembled separately to serve as the reference; the tensors that are run come from
    // makeBatchInputs on the same patch.
    const PatchBatch batch = sphere().assembleBatch(l.model, {p}, &error);
    ASSERT_EQ(error, "");
    // The buffers are declared outside the call and live to the end of the test, beyond the run
    // that uses the inputs.
    std::vector<std::vector<float>> floats;
    std::vector<std::vector<int64_t>> int64s;
    std::vector<std::vector<int32_t>> int32s;
    const std::vector<Tensor> inputs = makeBatchInputs(l.model, l.session, {p}, error, floats, int64s, int32s);
    ASSERT_EQ(inputs.size(), 67u) << error;
    const std::vector<Tensor> outputs = l.session.run(inputs, &error);
    ASSERT_EQ(outputs.size(), 68u) << error;
    // Output 0 is not an echo and is skipped; the other 67 each return one input. They are matched
    // by name, so the order of the outputs does not matter.
    for (size_t o = 1; o < outputs.size(); ++o) {
        const std::string name = l.session.outputNames[o].substr(5);  // after "echo_"
        const size_t i = at(l.model, name);
        const void* data = nullptr;
        ASSERT_EQ(l.session.api->GetTensorData(outputs[o].get(), &data), nullptr);
        const bool isFloat = l.model.input_types[i] == "float32";
        const size_t bytes = isFloat ? batch.floatData[i].size() * 4 : batch.int32Data[i].size() * 4;
        const void* sent = isFloat ? static_cast<const void*>(batch.floatData[i].data())
                                   : static_cast<const void*>(batch.int32Data[i].data());
        // Compared byte by byte, which also tells 0.0 from -0.0 and covers the padding at the end
        // of the tables.
        EXPECT_EQ(std::memcmp(data, sent, bytes), 0) << name;
    }
}

TEST_F(SphereFormerRuntime, TwoClustersEndToEnd) {
    Loaded l;
    load(l, "sphereformer.onnx");
    ASSERT_EQ(validateModel(l.model, l.io), "");
    std::mt19937_64 rng(2024);
    std::vector<float> pos, intensity;
    std::vector<int32_t> expected;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 10000; ++i) {
            // Each cluster spans about 2 x 2 x 1 in steps of 0.0001, and the second is moved by 10
            // along x, which leaves a gap of about 8 between them.
            pos.push_back(c * 10.0f + static_cast<float>(boundedDraw(rng, 20000)) * 1e-4f);
            pos.push_back(static_cast<float>(boundedDraw(rng, 20000)) * 1e-4f);
            pos.push_back(static_cast<float>(boundedDraw(rng, 10000)) * 1e-4f);
            // Cluster 0 has intensities of 1 or more and label 1, cluster 1 has -50 and label 0.
            // The sign of the intensity thus separates the labels as cleanly as the position does.
            intensity.push_back(c == 0 ? 1.0f + static_cast<float>(boundedDraw(rng, 200)) : -50.0f);
            expected.push_back(c == 0 ? 1 : 0);
        }
    // Both generators are created anew with fixed seeds in each call, so two runs draw the same
    // numbers and their results can be compared bit for bit.
    auto run = [&](ModelInfo& model) {
        std::mt19937_64 sub(42);
        auto cloud = subsampleCloud(pos, {}, intensity, {}, 0.0, false, {1, 0, &sub});
        InferenceParams params;
        params.batchSize = 8;  // the architecture fixes one patch per forward
        std::mt19937_64 engine(42);
        return runPatchInference(l.session, model, *cloud, params, engine);
    };
    const SegmentationResult a = run(l.model);
    ASSERT_EQ(a.labels.size(), expected.size());
    size_t wrong = 0;
    for (size_t i = 0; i < expected.size(); ++i) wrong += a.labels[i] != expected[i];
    EXPECT_EQ(wrong, 0u);
    const SegmentationResult b = run(l.model);
    EXPECT_EQ(std::memcmp(a.labels.data(), b.labels.data(), a.labels.size() * sizeof(int32_t)), 0);
    EXPECT_EQ(std::memcmp(a.confidences.data(), b.confidences.data(), a.confidences.size() * sizeof(float)), 0);

    // A window size too small for the patch's extent ends the run with the level and branch.
    ModelInfo tiny = l.model;
    // Axis 0 of level 0 in the car branch, changed in a copy. The builder's refusal has to travel
    // out of runPatchInference as a std::runtime_error with its text intact, or errorOf would not
    // return it.
    tiny.car_window[0] = 1e-30f;
    EXPECT_EQ(errorOf([&] { run(tiny); }),
              "level 0 branch car: window or quant size too small for the patch extent (cell index out of range)");
    // The warm-up feeds zero-filled tables; calibration is off for this architecture.
    std::string warm;
    EXPECT_TRUE(warmUpSession(l.session, l.model, &warm)) << warm;
    std::string notes;
    EXPECT_EQ(calibrateBatchSize(l.session, l.model, &notes), 1);
}
