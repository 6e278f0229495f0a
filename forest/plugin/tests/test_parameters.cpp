// The parameter tables: index, bounds and their types (they pick the dialog's validator), and
// the defaults view against the library's own record defaults.

#include "KavelParameters.h"

#include <gtest/gtest.h>

#include <limits>

namespace {
// The gap between 1.0 and the next double, about 2.2e-16. As a lower bound it shuts out zero
// itself, and 1.0 - eps as an upper bound shuts out one.
const double eps = std::numeric_limits<double>::epsilon();
}

TEST(Parameters, IndexHoldsEveryKeyOnce)
{
    // Has to change together with the table; the defaults view further down is held to the same
    // count.
    EXPECT_EQ(parameterIndex().size(), 42u);
    // Both calls must return the same object, not a table built anew for each caller.
    EXPECT_EQ(&parameterIndex(), &parameterIndex());

    const ParameterDescriptor* z0 = findParameter("z0_name");
    ASSERT_NE(z0, nullptr);
    EXPECT_FALSE(z0->enabled);
    EXPECT_EQ(z0->group, "basic");
    EXPECT_EQ(z0->unit, "Z0");
    // An invalid QVariant stands for "no value": here neither a default nor a bound.
    EXPECT_FALSE(z0->defaultValue.isValid());
    EXPECT_FALSE(z0->minimum.isValid());
    EXPECT_FALSE(z0->maximum.isValid());
    // Lookup is exact: "Circa" differs from a real key in case alone, and "dtm_smooth_laplacian"
    // is just the start of one. "breast_height" is a field of the library record but has no row in
    // the table.
    for (const char* absent : {"breast_height", "", "Circa", "dtm_smooth_laplacian"})
        EXPECT_EQ(findParameter(absent), nullptr) << absent;
    EXPECT_EQ(findParameter("export_txt")->tooltip,
              "Outputs are gathered in a xlsx (Excel) file by default.\nSelecting \"TXT files\" will make the "
              "program output several txt files with the raw data, which may be more convenient for processing "
              "the data via scripting.");
}

TEST(Parameters, BoundsKeepTheirTypes)
{
    struct Case {
        const char* key;
        // An invalid QVariant means that this side has no bound.
        QVariant min, max;
    };
    // The literals matter: 0 makes an int variant and 0.0 a double one, so writing 1 for 1.0 here
    // would fail the type check.
    const Case cases[] = {
        {"stripe_upper_limit", 0.0, QVariant()},
        {"stripe_peeling_num_iterations", 0, 5},
        {"cloth_resolution", eps, QVariant()},
        {"verticality_threshold_stripe", eps, 1.0 - eps},
        {"verticality_threshold_stem", eps, 1.0 - eps},
        {"tree_height_range", 0.0, 1.0},
        {"stem_section_diameter_proportion", 0.0, 1.0},
        {"circa", 1, QVariant()},
        {"dtm_smooth_laplacian_lambda", eps, 1.0},
        {"compute_height_normalization", QVariant(), QVariant()},
    };
    for (const Case& c : cases) {
        const ParameterDescriptor* d = findParameter(c.key);
        ASSERT_NE(d, nullptr) << c.key;
        // Types are checked apart from values because QVariant compares numbers across types: an
        // int 1 equals a double 1.0.
        EXPECT_EQ(d->minimum.typeId(), c.min.typeId()) << c.key;
        EXPECT_EQ(d->maximum.typeId(), c.max.typeId()) << c.key;
        EXPECT_EQ(d->minimum, c.min) << c.key;
        EXPECT_EQ(d->maximum, c.max) << c.key;
    }
    // Table defaults: integers as int, reals as double.
    EXPECT_EQ(findParameter("circa")->defaultValue.typeId(), QMetaType::Int);
    EXPECT_EQ(findParameter("p_interval")->defaultValue.typeId(), QMetaType::Double);
}

TEST(Parameters, DefaultsViewFollowsTheLibraryRecord)
{
    const ParameterIndex defaults = parameterDefaults();
    // ASSERT stops the test on a wrong count before the at() calls, which throw for a key that is
    // not there.
    ASSERT_EQ(defaults.size(), 42u);
    EXPECT_EQ(defaults.at("compute_height_normalization").defaultValue, QVariant(true));
    EXPECT_EQ(defaults.at("denoise_point_cloud").defaultValue, QVariant(false));
    // These two rows have no default in the view either, so a caller must test isValid() before
    // using the value.
    EXPECT_FALSE(defaults.at("export_txt").defaultValue.isValid());
    EXPECT_FALSE(defaults.at("z0_name").defaultValue.isValid());
    // The view carries the record's unsigned type, while the table row for the same key holds an
    // int.
    EXPECT_EQ(defaults.at("circa").defaultValue, QVariant(200u));
    EXPECT_EQ(defaults.at("circa").defaultValue.typeId(), QMetaType::UInt);
    EXPECT_EQ(defaults.at("stripe_peeling_num_iterations").defaultValue, QVariant(2u));

    // Every row with a field and a table default agrees with the record's default.
    for (const auto& [key, table] : parameterIndex()) {
        const QVariant& view = defaults.at(key).defaultValue;
        // Without a table default there is nothing to compare; an invalid variant would read as
        // 0.0.
        if (!table.defaultValue.isValid()) continue;
        // Going through double lets bool, int and unsigned values meet: 200u and 200 both become
        // 200.0, and true becomes 1.0.
        EXPECT_EQ(view.toDouble(), table.defaultValue.toDouble()) << key.toStdString();
        // Unsigned in the view must go with int in the table, and neither without the other. For
        // "circa" both sides are true, for "p_interval" both are false.
        EXPECT_EQ(view.typeId() == QMetaType::UInt, table.defaultValue.typeId() == QMetaType::Int) << key.toStdString();
        // Only the default differs from the table row.
        const ParameterDescriptor& d = defaults.at(key);
        EXPECT_EQ(d.label, table.label);
        EXPECT_EQ(d.minimum, table.minimum);
        EXPECT_EQ(d.group, table.group);
    }
}

TEST(Parameters, ParamsValueByKeyReadsTheNamedFieldOnly)
{
    libkavel::Params p;
    // Differs from the record's default of 200, so a value read from a fresh record instead of p
    // would show.
    p.circa = 7;
    p.p_interval = 0.5;
    p.denoise_point_cloud = true;
    p.breast_height = 1.5;
    struct Case {
        const char* key;
        QVariant expected;
    };
    // "breast_height" works here although the index lacks it: the descriptor needs nothing but its
    // key.
    for (const Case& c : {Case{"circa", 7u}, Case{"p_interval", 0.5}, Case{"denoise_point_cloud", true},
                          Case{"breast_height", 1.5}}) {
        ParameterDescriptor d;
        d.key = c.key;
        paramsValueByKey(d, p);
        EXPECT_EQ(d.defaultValue, c.expected) << c.key;
        EXPECT_EQ(d.defaultValue.typeId(), c.expected.typeId()) << c.key;
    }
    // Keys that match no field, one of them by case alone, must leave the descriptor as it was.
    for (const char* key : {"z0_name", "export_txt", "unknown", "CIRCA"}) {
        ParameterDescriptor d;
        d.key = key;
        // Set beforehand so that clearing the value would be noticed as well as overwriting it.
        d.defaultValue = QStringLiteral("kept");
        d.minimum = 3;
        paramsValueByKey(d, p);
        EXPECT_EQ(d.defaultValue, QVariant(QStringLiteral("kept"))) << key;
        EXPECT_EQ(d.minimum, QVariant(3));
    }
}
