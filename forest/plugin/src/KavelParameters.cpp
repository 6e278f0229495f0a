/*
 * Keeps one descriptor per run parameter in four constant tables and joins them with the values of
 * a libkavel::Params record. A lookup by group returns a whole table in row order; a lookup by key
 * uses an index built from the tables on first use. parameterDefaults() copies that index and
 * sends each copy through paramsValueByKey(), which finds a reader by key and puts the record's
 * value over the table's default. The tables are filled at program start, so other source files'
 * static initialisers, which may run earlier, must not call these functions.
 */
#include "KavelParameters.h"

#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace {

// An invalid QVariant, meaning no default or no bound: the dialog tests a bound's type before
// using it, so this leaves that side open. It stands above the tables because they copy it while
// being initialised.
const QVariant none;
// About 2.2e-16, the lower bound where zero itself is to be refused: validator ranges include
// their ends, so a bottom of eps accepts 0.001 but not 0. Likewise 1.0 - eps is still distinct
// from 1.0 and shuts out one.
const double eps = std::numeric_limits<double>::epsilon();

// Builds one descriptor from UTF-8 literals. The C++ type of each number survives in its QVariant
// and matters later: 0.0 becomes a double bound and 0 an int bound, and the dialog ignores a bound
// whose type does not fit the field's validator. A double row given 1 instead of 1.0 as its
// maximum would lose that limit without a message.
ParameterDescriptor row(const char* key, const char* label, const char* unit, QVariant def,
                        QVariant min, QVariant max, const char* tooltip, const char* group,
                        bool enabled = true)
{
    // The initialisers follow the member order of ParameterDescriptor, with the tooltip before the
    // unit, while the arguments arrive the other way round. Both are strings, so a swap would
    // still compile.
    return ParameterDescriptor{QString::fromUtf8(key), QString::fromUtf8(label), QString::fromUtf8(tooltip),
                               QString::fromUtf8(unit), std::move(def), std::move(min), std::move(max),
                               enabled, QString::fromUtf8(group)};
}

// The four tables, in the order the index is filled.
const std::vector<ParameterDescriptor> basicParameters = {
    row("z0_name", "Normalized height field name", "Z0", none, none, none,
        "Name of the Z0 field in the point cloud. \nIf the normalized heights are stored in the Z coordinate of "
        "the point cloud, then: Z0 field name = \"z\" (lowercase).",
        "basic", false),
    row("stripe_upper_limit", "Stripe upper Limit", "meters", 3.5, 0.0, none,
        "Upper (vertical) limit of the stripe where it should be reasonable to find stems with minimum presence "
        "of shrubs or branches. \nReasonable values are 2-5 meters.",
        "basic"),
    row("stripe_lower_limit", "Stripe lower Limit", "meters", 0.7, 0.0, none,
        "Lower (vertical) limit of the stripe where it should be reasonable to find stems with minimum presence "
        "of shrubs or branches. \nReasonable values are 0.3-1.3 meters.",
        "basic"),
    row("stripe_peeling_num_iterations", "Pruning intensity", "0-5", 2, 0, 5,
        "Number of iterations of \"pruning\" during stem identification. \nValues between 1 (slight stem "
        "peeling/cleaning) and 5 (extreme branch peeling/cleaning).",
        "basic"),
    row("cloth_resolution", "Cloth resolution", "meters", 0.45, eps, none,
        "Initial cloth grid resolution to generate the DTM that will be used to compute normalized heights.",
        "basic"),
};

// The first row accepts 0; the other five start at eps and need a value above zero. None has an
// upper bound.
const std::vector<ParameterDescriptor> advancedParameters = {
    row("stem_section_maximum_diameter", "Expected maximum diameter", "meters", 1.0, 0.0, none,
        "Maximum diameter expected for any stem.", "advanced"),
    row("stem_search_diameter", "Stem search diameter", "meters", 2.0, eps, none,
        "Points within this distance from tree axes will be considered as potential stem points.\nReasonable "
        "values are 'Maximum diameter'<2 meters (exceptionally greater than 2: very large diameters and/or "
        "intricate stems).",
        "advanced"),
    row("stem_minimum_height", "Lowest section", "meters", 0.3, eps, none,
        "Lowest height at which stem diameter will be computed.", "advanced"),
    row("stem_maximum_height", "Highest section", "meters", 25.0, eps, none,
        "Highest height at which stem diameter will be computed.", "advanced"),
    row("stem_section_interval", "Distance between sections", "meters", 0.2, eps, none,
        "Height of the sections (z length). Diameters will then be computed for every section.", "advanced"),
    row("stem_section_thickness", "Section width", "meters", 0.05, eps, none,
        "Sections are this wide. This means that points within this distance (vertical) are considered during "
        "circle fitting and diameter computation.",
        "advanced"),
};

// The unit text shows which ends belong to a range, and the bounds follow it: "(0, 1)" runs from
// eps to 1.0 - eps and refuses both ends, "[0, 1]" runs from 0.0 to 1.0 and takes both. Counts are
// int with a minimum of 1. A new row also needs an entry in fieldReaders() if its default is to
// come from the record.
const std::vector<ParameterDescriptor> expertParameters = {
    row("stripe_peeling_resolution_xy", "(x, y) voxel resolution", "meters", 0.02, eps, none,
        "(x, y) voxel resolution during stem extraction.", "expert"),
    row("stripe_peeling_resolution_z", "(z) voxel resolution", "meters", 0.02, eps, none,
        "(z) voxel resolution during stem extraction.", "expert"),
    row("stripe_peeling_voxels_threshold", "Number of points", "", 1000, 1, none,
        "minimum number of points (voxels) per stem within the stripe (DBSCAN clustering). Reasonable values are "
        "between 500 and 3000.",
        "expert"),
    row("verticality_radius_stripe", "Vicinity radius (verticality computation)", "meters", 0.1, eps, none,
        "Vicinity radius for PCA during stem identification.", "expert"),
    row("verticality_threshold_stripe", "Verticality threshold", "(0, 1)", 0.7, eps, 1.0 - eps,
        "Verticality threshold during stem identification.\nVerticality is defined as (1 - sin(V)), being V the "
        "vertical angle of the normal vector, measured from the horizontal. Note that it does not grow linearly.",
        "expert"),
    row("tree_height_range", "Vertical Range", "[0, 1]", 0.7, 0.0, 1.0,
        "Proportion (0: none - 1: all) of the vertical range of the stripe that points need to extend through "
        "to be valid stems.",
        "expert"),
    row("tree_resolution_xy", "(x, y) voxel resolution", "meters", 0.035, eps, none,
        "(x, y) voxel resolution during tree extraction.", "expert"),
    row("tree_resolution_z", "(z) voxel resolution", "meters", 0.035, eps, none,
        "(z) voxel resolution during tree extraction.", "expert"),
    row("tree_minimum_points_stem", "Minimum points", "", 20, 1, none,
        "Minimum number of points (voxels) within a stripe to consider it as a potential tree during tree "
        "individualization.",
        "expert"),
    row("verticality_radius_stem", "Vicinity radius (verticality computation)", "meters", 0.1, eps, none,
        "Vicinity radius for PCA during tree individualization.", "expert"),
    row("verticality_threshold_stem", "Verticality threshold", "(0, 1)", 0.7, eps, 1.0 - eps,
        "Verticality threshold during stem extraction.\nVerticality is defined as (1 - sin(V)), being V the "
        "vertical angle of the normal vector, measured from the horizontal.\nNote that it does not grow linearly.",
        "expert"),
    row("tree_dist_axis_threshold", "Maximum distance to tree axis", "meters", 15.0, eps, none,
        "Points that are closer than this distance to an axis are assigned to that axis during tree "
        "individualization process.",
        "expert"),
    row("tree_height_distance_from_axis", "Distance from axis", "meters", 1.5, eps, none,
        "Maximum distance from tree axis at which points will be considered while computing tree height.\nPoints "
        "too far away from the tree axis might not be representative of actual tree height.",
        "expert"),
    row("tree_resolution_height", "Voxel resolution for height computation", "meters", 0.3, eps, none,
        "(x, y, z) voxel resolution during tree height computation.", "expert"),
    row("tree_axis_max_vertical_deviation", "Maximum vertical deviation from axis", "degrees", 25.0, eps, none,
        "Maximum degree of vertical deviation from the axis for a tree height to be considered as valid.",
        "expert"),
    row("stem_section_min_points", "Points within section", "", 80, 1, none,
        "Minimum number of points in a section to be considered as valid.", "expert"),
    row("stem_section_diameter_proportion", "Inner/outer circle proportion", "[0, 1]", 0.5, 0.0, 1.0,
        "Proportion, regarding the circumference fit by fit_circle, that the inner circumference diameter will "
        "have as length.",
        "expert"),
    row("stem_section_minimum_diameter", "Minimum expected diameter", "meters", 0.09, eps, none,
        "Minimum diameter expected for any section during circle fitting.", "expert"),
    row("stem_section_inner_point_threshold", "Points within inner circle", "", 5, 1, none,
        "Maximum number of points inside the inner circle to consider the fitting as OK.", "expert"),
    row("stem_section_clustering_distance", "Maximum point distance", "meters", 0.02, eps, none,
        "Maximum distance among points to be considered within the same cluster during circle fitting.", "expert"),
    row("stem_section_sector_count", "Number of sectors", "", 16, 1, none,
        "Number of sectors in which the circumference will be divided into.", "expert"),
    row("stem_section_min_occupied_sectors", "Number of occupied sectors", "", 9, 1, none,
        "Minimum number of sectors that must be occupied.", "expert"),
    row("stem_section_circle_width", "Circle width", "meters", 0.02, eps, none,
        "Width, in meters, around the circumference to look for points.", "expert"),
    row("circa", "N of points to draw each circle", "", 200, 1, none,
        "Number of points that will be used to draw the circles.", "expert"),
    row("p_interval", "Interval at which points are drawn while drawing", "meters", 0.01, eps, none,
        "Distance at which points will be placed from one to another while drawing the axes point cloud.",
        "expert"),
    row("denoise_resolution", "(x, y, z) voxel resolution", "meters", 0.15, eps, none,
        "(x, y, z) voxel resolution during denoising.\nNote that the whole point cloud is voxelated.", "expert"),
    row("denoise_minimum_points", "Minimum number of points", "", 2, 1, none,
        "Clusters with size smaller than this value will be regarded as noise and thus eliminated.", "expert"),
    row("dtm_smooth_laplacian_lambda", "DTM smoothing strength", "", 0.125, eps, 1.0,
        "lambda parameter of laplacian smoothing applied to the DTM, should be approx. [0.1;0.2]", "expert"),
};

// No row here has a default or bounds. The two flags get their default from the record in
// parameterDefaults(); export_txt has no reader, so its default stays invalid, which the dialog
// reads as false.
const std::vector<ParameterDescriptor> miscParameters = {
    row("compute_height_normalization", "Normalize point cloud", "", none, none, none,
        "If the point cloud is not height-normalized, a Digital Terrain Model (DTM) will be generated to compute "
        "normalized heights for all points.",
        "misc"),
    row("denoise_point_cloud", "Clean noise on DTM", "", none, none, none,
        "If it is expected to be noise below ground level (or if you know that there is noise), a denoising step "
        "will be added before generating the Digital Terrain Model.",
        "misc"),
    row("export_txt", "Format of output tabular data", "", none, none, none,
        "Outputs are gathered in a xlsx (Excel) file by default.\nSelecting \"TXT files\" will make the program "
        "output several txt files with the raw data, which may be more convenient for processing the data via "
        "scripting.",
        "misc"),
};

// Value of a record field as the dialog's tables hold it: integers (signed or not in the
// record) as unsigned int, doubles as double, flags as bool.
template <class T>
QVariant fieldValue(const T& value)
{
    // bool is tested first because it counts as an integral type too and would otherwise be stored
    // as unsigned 1 or 0. Signed integers also change type here, which is why the dialog accepts
    // UInt beside Int. They are expected to be zero or more: -1 would become 4294967295.
    if constexpr (std::is_same_v<T, bool>)
        return QVariant(value);
    else if constexpr (std::is_integral_v<T>)
        return QVariant(static_cast<unsigned int>(value));
    else
        return QVariant(static_cast<double>(value));
}

using FieldReader = std::function<QVariant(const libkavel::Params&)>;

// Maps a field name to a function that reads the field from a record passed later. z0_name and
// export_txt have rows but no entry here; dtm_smooth_laplacian, stem_section_outlier_threshold and
// breast_height have entries but no row, so parameterDefaults() does not reach them.
const QHash<QString, FieldReader>& fieldReaders()
{
// One token gives both the key text and the member read, so the two cannot drift apart, and a name
// the record lacks does not compile. A key that differs from its row's key goes unnoticed, though,
// and leaves the table's default in place.
#define KAVEL_FIELD(name) {QStringLiteral(#name), [](const libkavel::Params& p) { return fieldValue(p.name); }}
    static const QHash<QString, FieldReader> readers = {
        KAVEL_FIELD(compute_height_normalization),
        KAVEL_FIELD(cloth_resolution),
        KAVEL_FIELD(denoise_point_cloud),
        KAVEL_FIELD(denoise_resolution),
        KAVEL_FIELD(denoise_minimum_points),
        KAVEL_FIELD(dtm_smooth_laplacian_lambda),
        KAVEL_FIELD(dtm_smooth_laplacian),
        KAVEL_FIELD(stripe_lower_limit),
        KAVEL_FIELD(stripe_upper_limit),
        KAVEL_FIELD(verticality_radius_stripe),
        KAVEL_FIELD(verticality_threshold_stripe),
        KAVEL_FIELD(stripe_peeling_voxels_threshold),
        KAVEL_FIELD(stripe_peeling_resolution_xy),
        KAVEL_FIELD(stripe_peeling_resolution_z),
        KAVEL_FIELD(stripe_peeling_num_iterations),
        KAVEL_FIELD(tree_resolution_xy),
        KAVEL_FIELD(tree_resolution_z),
        KAVEL_FIELD(tree_height_range),
        KAVEL_FIELD(tree_dist_axis_threshold),
        KAVEL_FIELD(tree_minimum_points_stem),
        KAVEL_FIELD(tree_axis_max_vertical_deviation),
        KAVEL_FIELD(tree_height_distance_from_axis),
        KAVEL_FIELD(tree_resolution_height),
        KAVEL_FIELD(stem_search_diameter),
        KAVEL_FIELD(stem_minimum_height),
        KAVEL_FIELD(stem_maximum_height),
        KAVEL_FIELD(verticality_radius_stem),
        KAVEL_FIELD(verticality_threshold_stem),
        KAVEL_FIELD(stem_section_thickness),
        KAVEL_FIELD(stem_section_circle_width),
        KAVEL_FIELD(stem_section_interval),
        KAVEL_FIELD(stem_section_clustering_distance),
        KAVEL_FIELD(stem_section_minimum_diameter),
        KAVEL_FIELD(stem_section_maximum_diameter),
        KAVEL_FIELD(stem_section_inner_point_threshold),
        KAVEL_FIELD(stem_section_min_points),
        KAVEL_FIELD(stem_section_diameter_proportion),
        KAVEL_FIELD(stem_section_sector_count),
        KAVEL_FIELD(stem_section_min_occupied_sectors),
        KAVEL_FIELD(stem_section_outlier_threshold),
        KAVEL_FIELD(breast_height),
        KAVEL_FIELD(circa),
        KAVEL_FIELD(p_interval),
    };
#undef KAVEL_FIELD
    return readers;
}

} // namespace

// The reference stays valid for the whole program. Names are compared case-sensitively: "expert"
// finds its 28 rows, "Expert" gets the empty table.
const std::vector<ParameterDescriptor>& parameterTable(const QString& group)
{
    static const std::vector<ParameterDescriptor> noRows;
    if (group == QLatin1String("basic")) return basicParameters;
    if (group == QLatin1String("advanced")) return advancedParameters;
    if (group == QLatin1String("expert")) return expertParameters;
    if (group == QLatin1String("misc")) return miscParameters;
    return noRows;
}

const ParameterIndex& parameterIndex()
{
    // The map is filled locally and then becomes the const static, whose initialisation is
    // thread-safe, so no caller sees it half built.
    static const ParameterIndex index = [] {
        ParameterIndex out;
        // Assignment overwrites, so a key given twice would keep the later table's row. The 42
        // keys (5 basic, 6 advanced, 28 expert, 3 misc) all differ.
        for (const auto* table : {&basicParameters, &advancedParameters, &expertParameters, &miscParameters})
            for (const ParameterDescriptor& d : *table) out[d.key] = d;
        return out;
    }();
    return index;
}

// The pointer leads into the shared index, which does not change once built, so it stays valid.
// The default found there is the table's, not the record's.
const ParameterDescriptor* findParameter(const QString& key)
{
    const ParameterIndex& index = parameterIndex();
    const auto it = index.find(key);
    return it == index.end() ? nullptr : &it->second;
}

// Can change the type of the default as well as its value: for stripe_peeling_num_iterations the
// table's int 2 gives way to an unsigned int read from the record. Bounds and texts stay as they
// are.
void paramsValueByKey(ParameterDescriptor& descriptor, const libkavel::Params& params)
{
    const auto& readers = fieldReaders();
    const auto it = readers.constFind(descriptor.key);
    // Keys such as z0_name name no record field; without this test they would dereference the end
    // iterator.
    if (it != readers.constEnd()) descriptor.defaultValue = (*it)(params);
}

// The dialog takes its starting values from here, so the record decides wherever it has the field,
// while parameterTable() and findParameter() go on reporting the table's values. A default changed
// in the record needs the same change in the table to keep the two in step.
ParameterIndex parameterDefaults()
{
    ParameterIndex out = parameterIndex();
    const libkavel::Params defaults;
    // Bound by reference, since updates to a copy of the entry would be lost.
    for (auto& [key, descriptor] : out) paramsValueByKey(descriptor, defaults);
    return out;
}
