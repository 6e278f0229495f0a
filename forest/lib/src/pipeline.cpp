/*
 * Runs the whole computation on a point cloud, from input checks to located trees. run() validates
 * the input, obtains normalised heights, peels the low stripe, individualises trees from it, peels
 * the stems around their axes, and then fits sections and derives diameter and position. The
 * stages communicate through the processor's own fields (z0, stripe, trees, cloud_summary, dtm),
 * each reading what an earlier one stored, so their order is fixed. A failure is logged and
 * returned as a status, and the results of the stages before it remain in place.
 */
#include "kavel/pipeline.hpp"

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kavel/height_normalization.hpp"
#include "kavel/localization_extractor.hpp"
#include "kavel/log.hpp"
#include "kavel/section_extractor.hpp"
#include "kavel/tree_individualizer.hpp"
#include "kavel/tree_peeler.hpp"
#include "kavel/voxelization.hpp"
#include "kavel/xlsx_report.hpp"

namespace libkavel {

namespace {

// Saturates at 2147483647 instead of wrapping, so a count of three billion is reported as that
// maximum and not as a negative number.
std::int32_t clampToInt32(std::size_t value) {
    return static_cast<std::int32_t>(
        std::min<std::size_t>(value, std::size_t(std::numeric_limits<std::int32_t>::max())));
}

// Cell sizes of the area grid.
constexpr double kAreaCellSide = 1.0;
// Tall enough that the vertical axis normally falls into a single cell, which makes the voxel
// count a count of ground columns.
constexpr double kAreaCellHeight = 2000.0;

// Number of occupied 1 m x 1 m columns (the cell height spans any plot).
std::int32_t columnArea(const PointMatrix& points, Executor& executor) {
    // Reached with provided heights when none of them lies below the near-ground limit, as well as
    // for an empty cloud.
    if (points.rows() == 0) return 0;
    const auto [voxels, index] = voxelize(points, kAreaCellSide, kAreaCellHeight, executor, true);
    return clampToInt32(static_cast<std::size_t>(voxels.rows()));
}

}  // namespace

// Takes the smaller of the hardware thread count and the TBB parallelism limit in force, and at
// least 1. hardware_concurrency() may return 0 when the count is unknown, hence the inner maximum.
// With 16 threads and a TBB limit of 4 the result is 4.
int pipelineWorkerCount() {
    std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
    workers = std::min(workers, tbb::global_control::active_value(
                                    tbb::global_control::max_allowed_parallelism));
    return static_cast<int>(std::max<std::size_t>(1, workers));
}

// Returns the reason for the first problem found, or an empty string when the input is usable. The
// order matters: later checks rely on earlier ones, such as finite coordinates before the extents
// and a checked interval before the division by it.
std::string validateRunInput(const KavelProcessor& proc) {
    std::ostringstream why;
    const PointMatrix& pts = proc.points;
    for (Eigen::Index i = 0; i < pts.rows(); ++i) {
        if (!std::isfinite(pts(i, 0)) || !std::isfinite(pts(i, 1)) || !std::isfinite(pts(i, 2))) {
            why << "the point at row " << i << " has a non-finite coordinate";
            return why.str();
        }
    }
    // The area grid's cell keys index at most 2^21 cells along x and y and 2^22 along z: a
    // cloud that spans more is refused here, as invalid input, before the grid would throw.
    if (pts.rows() > 0) {
        const double spans[3] = {double(kVoxelMaxCellsXY) * kAreaCellSide,
                                 double(kVoxelMaxCellsXY) * kAreaCellSide,
                                 double(kVoxelMaxCellsZ) * kAreaCellHeight};
        for (int axis = 0; axis < 3; ++axis) {
            const double extent = pts.col(axis).maxCoeff() - pts.col(axis).minCoeff();
            // Written as a negated "less than" so that an extent equal to the limit is refused
            // along with a larger one.
            if (!(extent < spans[axis])) {
                why << "the cloud spans " << extent << " along " << "xyz"[axis] << ", more than the "
                    << std::uint64_t(spans[axis]) << " units its area grid can index";
                return why.str();
            }
        }
    }
    const Params& p = proc.params;
    // The length only matters when the heights will be used. With normalisation switched on they
    // are recomputed, and an empty vector makes run() compute them too.
    if (!p.compute_height_normalization && !proc.z0.empty() &&
        proc.z0.size() != static_cast<std::size_t>(pts.rows())) {
        why << "the normalised heights hold " << proc.z0.size() << " values for " << pts.rows()
            << " points";
        return why.str();
    }
    // One row of the resolution table; used is false for a setting that the current options leave
    // idle, as with the denoise resolution when denoising is off.
    struct Length {
        const char* name;
        double value;
        bool used;
    };
    const Length lengths[] = {
        {"cloth_resolution", p.cloth_resolution, true},
        {"denoise_resolution", p.denoise_resolution, p.denoise_point_cloud},
        {"stripe_peeling_resolution_xy", p.stripe_peeling_resolution_xy, true},
        {"stripe_peeling_resolution_z", p.stripe_peeling_resolution_z, true},
        {"tree_resolution_xy", p.tree_resolution_xy, true},
        {"tree_resolution_z", p.tree_resolution_z, true},
        {"tree_resolution_height", p.tree_resolution_height, true},
        {"stem_section_thickness", p.stem_section_thickness, true},
        {"stem_section_interval", p.stem_section_interval, true},
    };
    for (const Length& l : lengths) {
        // The negated form also rejects NaN. Besides being a quality limit, the minimum keeps zero
        // out of later divisions such as the section count below.
        if (l.used && !(std::isfinite(l.value) && l.value >= kMinimumResolution)) {
            why << l.name << " is " << l.value << "; it must be at least " << kMinimumResolution;
            return why.str();
        }
    }
    struct Band {
        const char* lower_name;
        double lower;
        const char* upper_name;
        double upper;
    };
    const Band bands[] = {
        {"stripe_lower_limit", p.stripe_lower_limit, "stripe_upper_limit", p.stripe_upper_limit},
        {"stem_minimum_height", p.stem_minimum_height, "stem_maximum_height", p.stem_maximum_height},
    };
    for (const Band& b : bands) {
        // Equal limits pass here; only a lower limit strictly above its upper one, or a non-finite
        // value, is refused.
        if (!std::isfinite(b.lower) || !std::isfinite(b.upper) || b.lower > b.upper) {
            why << b.lower_name << " (" << b.lower << ") must not lie above " << b.upper_name << " ("
                << b.upper << ")";
            return why.str();
        }
    }
    // Same formula as in the SectionExtractor constructor, so the limit applies to the number of
    // sections it will create. Heights 1.0 to 4.0 with an interval of 0.5 give 6.
    const double sections =
        std::floor((p.stem_maximum_height - p.stem_minimum_height) / p.stem_section_interval);
    if (sections > static_cast<double>(kReportMaxSections)) {
        why << "the stem settings give " << sections << " sections per tree; a workbook holds at most "
            << kReportMaxSections;
        return why.str();
    }
    const double scale = proc.cloud_summary.scale;
    if (!std::isfinite(scale) || scale == 0.0) {
        why << "the global scale is " << scale;
        return why.str();
    }
    return {};
}

// Validation comes before the first write to a result field, so refused input leaves the
// processor's data as it was. One executor is shared by the stages.
Status KavelProcessor::run() {
    Executor executor(pipelineWorkerCount());
    const auto start = log::Clock::now();

    log::info("Starting Kavel computation...");
    const std::string invalid = validateRunInput(*this);
    if (!invalid.empty()) {
        log::error("Invalid input: {}", invalid);
        return Status::InvalidInput;
    }
    log::info("Analyzing cloud size...");

    // Heights count as provided only if normalisation is off and z0 is not empty. Switching
    // normalisation off without supplying heights still computes them.
    const bool provided = !params.compute_height_normalization && !z0.empty();
    // With provided heights the area is that of the near-ground points, else of the whole cloud.
    PointMatrix near_ground;
    if (provided) {
        log::info("Using provided height normalization");
        // Collects rows with a height strictly below 0.5, negative heights included; a NaN height
        // fails the comparison and is left out.
        std::vector<Eigen::Index> rows;
        for (std::size_t i = 0; i < z0.size(); ++i)
            if (0.5 > z0[i]) rows.push_back(Eigen::Index(i));
        near_ground = points(rows, Eigen::all);
    } else if (!params.compute_height_normalization) {
        log::warn("Input height normalization is empty, force computation of height normalization");
    }
    cloud_summary.num_points = clampToInt32(static_cast<std::size_t>(points.rows()));
    // Must be set before the terrain check, which receives this area as an argument.
    cloud_summary.area = columnArea(provided ? near_ground : points, executor);
    log::info("This cloud has {0:.2f} million points, its area is {1:} m^2",
              double(cloud_summary.num_points) / 1000000.0, cloud_summary.area);

    if (!provided) {
        HeightNormalization normalization(points, params.heightNormalizationParams(), executor);
        try {
            // The heights are built in a local vector and swapped in only on success, so an
            // exception from normalize() leaves z0 untouched.
            std::vector<double> heights = normalization.normalize();
            z0.swap(heights);
        } catch (const std::exception& e) {
            log::error("Error in normalize: {}", e.what());
            return Status::NormalizationFailed;
        }
        // The outcome affects the log only: a poor terrain model produces a warning and the run
        // goes on.
        const TerrainCheck check = checkTerrainModel(points, z0, double(cloud_summary.area),
                                                     executor, 1.0, -0.1, 0.15, 0.1);
        if (!check.checked) {
            log::warn(
                "[HeighNorm] Warning: no point lies within the ground band of the terrain model, "
                "so the terrain check was skipped.");
        } else {
            if (check.warning) {
                log::warn(
                    "[HeighNorm] Warning: Kavel has detected a potential error in the terrain "
                    "modelling.\n  This usually happens when the \"cloth resolution\" parameter "
                    "didn't fit well the terrain.\n  Learn more about this here {}",
                    kTerrainTutorialAddress);
            }
            log::info("[HeighNorm] Area discrepancy {0:.2f} %", check.discrepancy);
        }
        // Taken from the same object after normalize() has succeeded. The swap hands the previous
        // mesh to the local variable, which releases it at the end of the block.
        DtmMesh mesh = normalization.getDtm();
        std::swap(dtm, mesh);
    }

    // Stripe peeling.
    {
        const PeelingParams band = params.stripePeelingParams();
        // The same band object supplies the filter's limits, the peeler's settings and the limits
        // stored with the stripe, so the three agree.
        auto predicate = std::make_unique<StripeFilterPredicate>(band.lower_limit, band.upper_limit);
        TreePeeler peeler(points, z0, std::move(predicate), band, executor);
        // Cleared before peeling so that a failed pass does not leave the labels of an earlier run
        // behind.
        stripe.labels.clear();
        stripe.lower_limit = band.lower_limit;
        stripe.upper_limit = band.upper_limit;
        try {
            Labels labels = peeler.peel();
            stripe.labels.swap(labels);
        } catch (const std::exception& e) {
            log::error("Error in peeling: {}", e.what());
            return Status::PeelingFailed;
        }
    }

    // The later stages: a failure ends the run with its message instead of escaping.
    const char* stage = "individualization";
    // stage names the step in progress for the error message, so it has to be updated before the
    // next step starts.
    try {
        TreeIndividualizer individualizer(points, stripe, z0, params.treeParams(), executor);
        TreeData found = individualizer.individualize();
        // From here on the stem filter, the label mapping and the section stages read the new
        // trees.
        std::swap(trees, found);

        // The stem, section and localisation stages run also when no tree was found: their
        // lines tell the user the run went through every stage (and found nothing there).
        stage = "stem peeling";
        // The filter selects the same height band the stem pass peels.
        const PeelingParams band = params.stemPeelingParams();
        // The filter compares distances to the axis, which are radii: a search diameter of 2.0
        // keeps points strictly closer than 1.0.
        const double half_width = params.stem_search_diameter * 0.5;
        auto predicate = std::make_unique<StemFilterPredicate>(
            half_width, band.lower_limit, band.upper_limit, trees.distance_to_axis);
        TreePeeler stem_peeler(points, z0, std::move(predicate), band, executor);
        Labels stem_peeled;
        if (trees.trees.empty()) {
            // Without a tree axis the stem filter keeps no point: there is no stem point to
            // find. (An empty band fails the peeler, which is right for the stripe, where it
            // means bare ground, but not here.)
            log::info("[TreePeeler] No tree to peel stems from");
            stem_peeled.assign(std::size_t(points.rows()), -1);
        } else {
            stem_peeled = stem_peeler.peel();
        }

        // A peeling label only tells that a point survived; its number is dropped and replaced by
        // the tree id. Peeled labels {-1, 4} with tree ids {7, 7} become {-1, 7}, and a point
        // beyond the end of tree_id stays at -1.
        Labels stem_labels(stem_peeled.size(), -1);
        for (std::size_t i = 0; i < stem_peeled.size(); ++i)
            if (stem_peeled[i] > -1 && i < trees.tree_id.size()) stem_labels[i] = trees.tree_id[i];

        stage = "sections";
        const StemParams stem_params = params.stemParams();
        SectionExtractor sections(points, stem_labels, z0, stem_params, executor);
        LocalizationExtractor localization(stem_params, executor);
        // Writes the sections into the trees, where the localisation below reads them; swapping
        // the two calls would leave it without current sections.
        sections.extract(trees);
        stage = "localization";
        localization.extract(trees);
    } catch (const std::exception& e) {
        log::error("Error in {}: {}", stage, e.what());
        return Status::StageFailed;
    }

    const double elapsed = log::seconds(start, log::Clock::now());
    log::info("End of Kavel computation. Found {0:} Trees. Total time: {1:.2f} s", trees.trees.size(),
              elapsed);
    return Status::Success;
}

}  // namespace libkavel
