/*
 * Checks how predicted class indices become label values, colours and a colour scale. A label map
 * made from the model's tables is the common input: it translates indices, supplies the values and
 * names of the scale, and decides whether points are coloured. Finished scales go into a cache
 * that outlives a single call, so the test that counts its entries clears it before and after.
 */
#include "labels.h"

#include "test_support.h"

#include <oxColorScale.h>
#include <oxPointCloud.h>

#include <QColor>

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using namespace ravel;
using namespace ravel::plugin;

namespace {

// The sizes of the tables and the class count are set independently, so a test can build models in
// which they disagree.
ModelInfo modelWithLabels(std::vector<int32_t> values, std::vector<std::string> names, int classes) {
    ModelInfo m;
    m.label_values = std::move(values);
    m.label_names = std::move(names);
    m.num_classes = classes;
    return m;
}

// Converts the plug-in's own class colour, so the scale tests compare with classColor and not with
// a second palette.
QColor qcolor(int cls) {
    const oxRgb c = classColor(cls);
    return QColor(c.r, c.g, c.b);
}

}  // namespace

// The table is used when its size equals the class count. Otherwise the map numbers the classes
// from 0, with as many entries as the larger of the two: four values for two classes give 0 to 3.
TEST(LabelMapTest, RawIndicesWhenTheModelHasNoUsableTable) {
    struct Case {
        std::vector<int32_t> values;
        int classes;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {{}, 3, {0, 1, 2}},             // no table
        {{5, 6}, 3, {0, 1, 2}},         // shorter than the class count
        {{5, 6, 7, 8}, 2, {0, 1, 2, 3}} // longer: as many entries as the table
    };
    for (const Case& c : cases) {
        std::string note;
        // Names are passed in each case, which shows that they are dropped together with the
        // table.
        const auto map = makeLabelMap(modelWithLabels(c.values, {"a", "b"}, c.classes), &note);
        EXPECT_TRUE(map->rawIndices);
        EXPECT_EQ(map->values, c.expected);
        EXPECT_TRUE(map->names.empty());
        EXPECT_EQ(note, "the manifest carries no labels.values table - writing raw class indices");
    }
    // The note is optional; a null pointer must be accepted even when there is something to
    // report.
    EXPECT_NO_THROW(makeLabelMap(modelWithLabels({}, {}, 2), nullptr));
}

TEST(LabelMapTest, TableFromTheModelLeavesTheNoteAlone) {
    // Preset so that a write, even of an empty text, would be noticed.
    std::string note = "kept";
    const auto map = makeLabelMap(modelWithLabels({10, 20}, {"ground", "object"}, 2), &note);
    EXPECT_FALSE(map->rawIndices);
    EXPECT_EQ(map->values, (std::vector<int>{10, 20}));
    EXPECT_EQ(map->names, (std::vector<std::string>{"ground", "object"}));
    EXPECT_EQ(note, "kept");
}

// Labels are looked up by position: {0, 4, 2} in five values gives {1, 5, 3}. Index 5 is the first
// one past the end, and the message names the last valid index, 4.
TEST(LabelMapTest, MapLabelsRefusesIndicesOutsideTheMap) {
    LabelMap map;
    map.values = {1, 2, 3, 4, 5};
    EXPECT_EQ(mapLabels({0, 4, 2}, map), (std::vector<int>{1, 5, 3}));
    for (int bad : {7, 5, -1}) {
        try {
            // A valid index comes first, so the check has to cover the whole list and not just its
            // start.
            mapLabels({0, bad}, map);
            ADD_FAILURE() << "no exception for " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "predicted class index " + std::to_string(bad) + " is outside the label map (0..4)");
        }
    }
}

// The hue is the fractional part of the class index times 0.618..., with saturation 0.72 and value
// 0.95. Class 2 gives 1.236 and so hue 0.236. For class 0 the red channel is 0.95 * 255, about
// 242, and the others are 242 * 0.28, about 68.
TEST(ClassColorTest, GoldenRatioHues) {
    EXPECT_EQ(qcolor(0).hsvHueF(), 0.0f);
    EXPECT_EQ(qcolor(0).rgb(), QColor::fromHsvF(0.0f, 0.72f, 0.95f).rgb());
    EXPECT_EQ(qcolor(0).rgb(), qRgb(242, 68, 68));  // a red
    EXPECT_EQ(qcolor(1).rgb(), QColor::fromHsvF(0.618033988749895f, 0.72f, 0.95f).rgb());
    EXPECT_EQ(qcolor(2).rgb(),
              QColor::fromHsvF(static_cast<float>(std::fmod(2 * 0.618033988749895, 1.0)), 0.72f, 0.95f).rgb());
    EXPECT_NE(qcolor(1), qcolor(2));
}

TEST(ClassScaleTest, StepsBandsAndLabelsForSparseValues) {
    LabelMap map;
    map.values = {1, 2, 6, 9};
    map.names = {"a", "b", "c", "d"};
    const oxColorScale::Shared scale = makeClassColorScale(map, 4);
    ASSERT_TRUE(scale);
    EXPECT_EQ(scale->getName(), "Ravel classes");
    EXPECT_FALSE(scale->isRelative());
    EXPECT_EQ(scale->getAbsoluteMin(), 1.0);
    EXPECT_EQ(scale->getAbsoluteMax(), 9.0);
    EXPECT_TRUE(scale->m_showOnlyCustomLabels);
    EXPECT_TRUE(scale->isValid());
    // A band ends half-way to the next value. Over the range 1 to 9 the borders 1.5, 4 and 7.5 lie
    // at 0.5/8 = 0.0625, 3/8 = 0.375 and 6.5/8 = 0.8125. Each border has two steps 0.0002 apart,
    // old colour then new, which makes the change look sharp.
    const double positions[] = {0.0, 0.0625 - 0.0002, 0.0625, 0.375 - 0.0002, 0.375, 0.8125 - 0.0002, 0.8125, 1.0};
    const int classes[] = {0, 0, 1, 1, 2, 2, 3, 3};
    ASSERT_EQ(scale->stepCount(), 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(scale->step(i).getRelativePos(), positions[i], 1e-12) << i;
        EXPECT_EQ(scale->step(i).getColor(), qcolor(classes[i])) << i;
    }
    ASSERT_EQ(scale->customLabels().size(), 4u);
    // The labels are read in the container's order, which is expected to rise with the value.
    auto it = scale->customLabels().begin();
    for (const auto& [value, text] : {std::pair{1.0, "a"}, {2.0, "b"}, {6.0, "c"}, {9.0, "d"}}) {
        EXPECT_EQ(it->value, value);
        EXPECT_EQ(it->text, text);
        ++it;
    }
}

// Classes 1 and 2 share the value 5, so there are two bands with four steps, and the upper one
// takes colour and label from class 1.
TEST(ClassScaleTest, SharedValueKeepsTheSmallerClass) {
    LabelMap map;
    map.values = {0, 5, 5};
    map.names = {"low", "first", "second"};
    const oxColorScale::Shared scale = makeClassColorScale(map, 3);
    ASSERT_TRUE(scale);
    ASSERT_EQ(scale->stepCount(), 4);
    EXPECT_EQ(scale->step(3).getColor(), qcolor(1));
    ASSERT_EQ(scale->customLabels().size(), 2u);
    EXPECT_EQ(scale->customLabels().rbegin()->text, "first");
    // Band width: a quarter of the gap when that is below 0.0002.
    LabelMap dense;
    // The 2001 values lie 1/2000 = 0.0005 apart on the relative scale, and a quarter of that,
    // 0.000125, is below 0.0002. Steps 1 and 2 are the two sides of the first border.
    for (int i = 0; i <= 2000; ++i) dense.values.push_back(i);
    dense.names.assign(2001, "n");
    const oxColorScale::Shared fine = makeClassColorScale(dense, 2001);
    ASSERT_TRUE(fine);
    EXPECT_NEAR(fine->step(2).getRelativePos() - fine->step(1).getRelativePos(), 0.0005 / 4, 1e-12);
}

// A scale needs two different values and two classes with non-empty names; otherwise the result is
// null and callers must test for it.
TEST(ClassScaleTest, NoScaleWorthShowing) {
    LabelMap named;
    named.values = {3, 3};
    named.names = {"a", "b"};
    EXPECT_FALSE(makeClassColorScale(named, 2)) << "zero value range";
    LabelMap two;
    two.values = {1, 2};
    two.names = {"a", "b"};
    EXPECT_FALSE(makeClassColorScale(two, 1)) << "one class";
    two.names = {"a"};
    EXPECT_FALSE(makeClassColorScale(two, 2)) << "one named class";
    two.names = {"a", ""};
    EXPECT_FALSE(makeClassColorScale(two, 2)) << "an empty name does not count";
    // Classes beyond the table take their own index as value.
    LabelMap shortTable;
    // Class 0 has the value 4 and class 1 falls back to 1, so the minimum comes from the later
    // class. Values need not rise with the class index.
    shortTable.values = {4};
    shortTable.names = {"x", "y"};
    const auto scale = makeClassColorScale(shortTable, 2);
    ASSERT_TRUE(scale);
    EXPECT_EQ(scale->getAbsoluteMin(), 1.0);
    EXPECT_EQ(scale->getAbsoluteMax(), 4.0);
}

// Each call gets a newly built map, so a hit cannot come from comparing pointers. The model name
// is not part of the match: the model called Other receives the same scale object, still under the
// first name.
TEST(ClassScaleTest, CacheMatchesByContentAndKeepsTheFirstName) {
    clearClassColorScaleCache();
    ModelInfo model = modelWithLabels({10, 20}, {"ground", "object"}, 2);
    model.model_name = "PointNet";
    const auto first = classColorScale(makeLabelMap(model), model);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getName(), "PointNet scale (2 classes)");
    model.model_name = "Other";
    const auto again = classColorScale(makeLabelMap(model), model);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->getName(), "PointNet scale (2 classes)");
    EXPECT_EQ(classColorScaleCacheSize(), 1u);

    // A map without a scale is not cached, so the next cloud tries again.
    const ModelInfo raw = modelWithLabels({}, {}, 3);
    EXPECT_FALSE(classColorScale(makeLabelMap(raw), raw));
    EXPECT_EQ(classColorScaleCacheSize(), 1u);
    clearClassColorScaleCache();
    EXPECT_EQ(classColorScaleCacheSize(), 0u);
}

TEST(PaletteTest, ColoursOnlyCloudsWithoutColoursAndWithNames) {
    LabelMap named;
    named.values = {10, 20};
    named.names = {"a", "b"};
    oxPointCloud plain;
    for (int i = 0; i < 3; ++i) plain.addPoint(float(i), 0, 0);
    // The labels here are class indices, not the mapped values 10 and 20, and they select the
    // colour directly.
    ASSERT_TRUE(colorPointsByClass(plain, {0, 1, 1}, named));
    ASSERT_TRUE(plain.hasColors());
    EXPECT_EQ(plain.getPointColor(0), classColor(0));
    EXPECT_EQ(plain.getPointColor(2), classColor(1));

    oxPointCloud coloured;
    for (int i = 0; i < 3; ++i) coloured.addPoint(float(i), 0, 0);
    ASSERT_TRUE(coloured.setColor(oxRgb(1, 2, 3)));
    // A cloud that already has colours is refused and left unchanged; the false return tells the
    // caller so.
    EXPECT_FALSE(colorPointsByClass(coloured, {0, 1, 1}, named));
    EXPECT_EQ(coloured.getPointColor(1), oxRgb(1, 2, 3));

    LabelMap raw;
    // No names are set, which is enough to refuse the colouring.
    raw.values = {0, 1};
    oxPointCloud unnamed;
    unnamed.addPoint(0, 0, 0);
    EXPECT_FALSE(colorPointsByClass(unnamed, {1}, raw));
    EXPECT_FALSE(unnamed.hasColors());
}
