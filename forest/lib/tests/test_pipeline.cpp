/*
 * Runs the complete computation on generated scenes and on small hand-made clouds, then checks the
 * returned status, the results, the log and the workbook. A test builds a KavelProcessor from a
 * point matrix, sets its parameters and calls run(), which leaves its results in cloud_summary,
 * z0, dtm, stripe and trees. The log capture has to exist before run(), since the helpers that
 * count and order lines work on what it recorded. Generated scenes are shared between tests and
 * constant, so a test copies what it wants to change. Expected areas of those scenes are
 * recomputed with the library's own voxelize().
 */
#include "kavel/pipeline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/fmt/fmt.h>
#include <tbb/global_control.h>

#include "kavel/height_normalization.hpp"
#include "kavel/voxelization.hpp"
#include "kavel/xlsx_report.hpp"
#include "log_capture.hpp"
#include "scene_generator.hpp"
#include "xlsx_report_reader.hpp"

using namespace libkavel;
namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif

// The full plot in a normal build, the small one under the sanitizers.
const kavel_test::Scene& plotScene() {
    // A local static is built on the first call and reused after that, so the scene is generated
    // at most once per process.
    static const kavel_test::Scene scene = kavel_test::generateScene(
        kSlowBuild ? kavel_test::SceneOptions::small() : kavel_test::SceneOptions());
    return scene;
}
const kavel_test::Scene& smallScene() {
    static const kavel_test::Scene scene =
        kavel_test::generateScene(kavel_test::SceneOptions::small());
    return scene;
}

// Takes its own copy because it sorts. The position is cut down, not interpolated: with 4 values
// and q = 0.5, 1.5 becomes index 1, the second smallest. The list must not be empty, as v.size() -
// 1 would wrap around.
double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::size_t(q * double(v.size() - 1))];
}

// Index of each expected prefix in the log, in order; -1 when missing or out of order.
std::vector<long> findInOrder(const std::vector<std::string>& lines,
                              const std::vector<std::string>& prefixes) {
    std::vector<long> at;
    std::size_t from = 0;
    for (const std::string& p : prefixes) {
        long found = -1;
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].rfind(p, 0) == 0) {
                found = long(i);
                // The next prefix is searched from the following line on, so one line cannot serve
                // two prefixes. A missing prefix leaves from unchanged, and later ones can still
                // be found.
                from = i + 1;
                break;
            }
        }
        at.push_back(found);
    }
    return at;
}

std::size_t countExact(const std::vector<std::string>& lines, const std::string& line) {
    return std::size_t(std::count(lines.begin(), lines.end(), line));
}

std::size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::size_t(std::count_if(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Truth tree matched to the found tree nearest at breast height, or -1.
long matchTree(const TreeData& data, const kavel_test::SceneTreeTruth& truth) {
    const Eigen::Vector3d at = truth.positionAtBreastHeight();
    long best = -1;
    // The starting distance is also the limit: a found tree 0.5 m or more away in the horizontal
    // plane is no match. Height is left out of the distance.
    double best_d = 0.5;
    for (std::size_t t = 0; t < data.trees.size(); ++t) {
        const double d = (data.trees[t].location.head<2>() - at.head<2>()).norm();
        if (d < best_d) {
            best_d = d;
            best = long(t);
        }
    }
    return best;
}

}  // namespace

TEST(Pipeline, RawScanGivesEveryTreeAndAMatchingWorkbook) {
    const kavel_test::Scene& scene = plotScene();
    kavel_test::LogCapture log;
    auto proc = std::make_unique<KavelProcessor>(scene.points);
    // The shift returns in the workbook checks below: exported x is the local x - 1000 and
    // exported y is the local y + 500. A scale of 1.0 lets diameters and heights be compared
    // directly.
    proc->cloud_summary.shift_x = 1000.0;
    proc->cloud_summary.shift_y = -500.0;
    proc->cloud_summary.scale = 1.0;
    ASSERT_EQ(proc->run(), Status::Success) << log.text();
    const std::vector<std::string> lines = log.lines();

    // Ground heights.
    ASSERT_EQ(proc->z0.size(), std::size_t(scene.points.rows()));
    std::vector<double> ground, ground_abs;
    for (std::size_t i = 0; i < proc->z0.size(); ++i) {
        if (scene.truth[i] != kavel_test::kGround) continue;
        ground.push_back(proc->z0[i]);
        ground_abs.push_back(std::fabs(proc->z0[i]));
    }
    // The signed median shows a terrain model that lies too high or too low as a whole; the
    // absolute 95% quantile limits the scatter, which could cancel out in the median.
    EXPECT_LE(std::fabs(quantile(ground, 0.5)), 0.02);
    EXPECT_LE(quantile(ground_abs, 0.95), 0.08);
    EXPECT_EQ(countPrefix(lines, "warning|[HeighNorm] Warning"), 0u) << log.text();
    EXPECT_FALSE(proc->dtm.empty());

    // Every tree, diameters within 1 cm.
    ASSERT_EQ(proc->trees.trees.size(), scene.trees.size()) << log.text();
    for (std::size_t t = 0; t < scene.trees.size(); ++t) {
        // The counts are equal by now, but the found trees may come in another order, so a tree is
        // looked up by position.
        const long m = matchTree(proc->trees, scene.trees[t]);
        ASSERT_GE(m, 0) << "tree " << t << " not found";
        EXPECT_NEAR(proc->trees.trees[std::size_t(m)].dbh, scene.trees[t].dbh, 0.01) << t;
    }

    // The log follows the order of the run.
    const std::vector<std::string> order = {
        "info|Starting Kavel computation...",
        "info|Analyzing cloud size...",
        "info|[Voxelization] Grid size: 1 x 1 x 2000 m",
        "info|This cloud has ",
        "info|[HeighNorm] Computing normalization with CSF algorithm...",
        "info|[HeighNorm] CSF grid size ",
        "info|[HeighNorm] smooth DTM using Laplacian filter",
        "info|[HeighNorm] Normalization using barycentric interpolation",
        "info|[HeighNorm] End CSF computation...",
        "info|[HeighNorm] Area discrepancy ",
        "info|End of Kavel computation. Found " + std::to_string(scene.trees.size()) + " Trees. Total time: ",
    };
    const std::vector<long> at = findInOrder(lines, order);
    for (std::size_t k = 0; k < order.size(); ++k) EXPECT_GE(at[k], 0) << order[k] << "\n" << log.text();
    EXPECT_EQ(lines.back().rfind("info|End of Kavel computation.", 0), 0u);
    EXPECT_EQ(countPrefix(lines, "error|"), 0u);
    // Columns of 1 x 1 m and 2000 m height gather a whole stack of points into one voxel, so the
    // number of occupied voxels is the area in m^2. The temporary arena lives until the end of the
    // full expression, which covers the call.
    const double area = double(std::get<0>(voxelize(scene.points, 1.0, 2000.0, *std::make_unique<tbb::task_arena>(2), false)).rows());
    EXPECT_EQ(proc->cloud_summary.area, std::int32_t(area));
    EXPECT_EQ(proc->cloud_summary.num_points, std::int32_t(scene.points.rows()));

    // The driver's own lines, exactly as formatted.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "info|Starting Kavel computation...");
    EXPECT_EQ(lines[1], "info|Analyzing cloud size...");
    EXPECT_EQ(countExact(lines, fmt::format("info|This cloud has {:.2f} million points, its area is {} m^2",
                                            double(scene.points.rows()) / 1000000.0, std::int32_t(area))),
              1u)
        << log.text();
    tbb::task_arena check_arena(2);
    // The same points, the z0 of the run and the area give the expected discrepancy, so the logged
    // percentage has to agree to two decimals.
    const TerrainCheck check =
        checkTerrainModel(scene.points, proc->z0, area, check_arena, 1.0, -0.1, 0.15, 0.1);
    EXPECT_EQ(countExact(lines, fmt::format("info|[HeighNorm] Area discrepancy {:.2f} %", check.discrepancy)),
              1u)
        << log.text();
    const std::string end_line = "info\\|End of Kavel computation\\. Found " + std::to_string(scene.trees.size()) +
                                 " Trees\\. Total time: [0-9]+\\.[0-9]{2} s";
    EXPECT_THAT(lines.back(), ::testing::MatchesRegex(end_line));

    // The workbook read back matches the run's results in global values.
    const fs::path dir = fs::temp_directory_path() / ("kavel_pipeline_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    proc->output_path = dir / "plot";
    proc->export_flag = true;
    proc->exportXlsx();
    const kavel_test::Workbook wb = kavel_test::readWorkbook((dir / "plot.xlsx").string());
    // Removed before the assertions, since a failing ASSERT leaves the test at once and would
    // leave the directory behind.
    fs::remove_all(dir);
    ASSERT_TRUE(wb.ok) << wb.error;
    const TreeData& trees = proc->trees;
    for (std::size_t t = 0; t < trees.trees.size(); ++t) {
        // The first tree stands in row 4 on this sheet but in row 3 on the two section sheets,
        // hence t + 3 further down.
        const std::string row = std::to_string(t + 4);
        EXPECT_EQ(*wb.cell("Plot metrics", "B" + row), "T" + std::to_string(t + 1));
        EXPECT_DOUBLE_EQ(wb.number("Plot metrics", "D" + row), trees.trees[t].dbh);
        EXPECT_DOUBLE_EQ(wb.number("Plot metrics", "E" + row), trees.trees[t].location.x() - 1000.0);
        EXPECT_DOUBLE_EQ(wb.number("Plot metrics", "F" + row), trees.trees[t].location.y() + 500.0);
        const auto& secs = trees.trees[t].sections;
        ASSERT_FALSE(secs.empty());
        for (std::size_t s = 0; s < secs.size(); s += 7) {
            const char col = char('C' + s);
            // The column is a single letter: 'C' + 23 is 'Z', and section 24 would need two
            // letters. With a step of 7, sections 0, 7, 14 and 21 are read from columns C, J, Q
            // and X, and 28 ends the loop.
            if (s >= 24) break;
            const std::string c = std::string(1, col) + std::to_string(t + 3);
            // A section whose status is not SectionValid is expected as diameter 0, even when it
            // holds a radius, and as quality 0 too.
            const bool valid = secs[s].status == SectionValid;
            EXPECT_DOUBLE_EQ(wb.number("Diameters", c), valid ? 2.0 * secs[s].radius : 0.0) << c;
            EXPECT_DOUBLE_EQ(wb.number("Q(Overall Quality 0-1)", c), valid ? 1.0 : 0.0) << c;
        }
    }
    EXPECT_DOUBLE_EQ(wb.number("Sections", "A3"), trees.trees[0].sections[0].height);
}

TEST(Pipeline, ProvidedHeightsSkipTheTerrainModel) {
    const kavel_test::Scene& scene = smallScene();
    kavel_test::LogCapture log;
    KavelProcessor proc(scene.points);
    proc.params.compute_height_normalization = false;
    std::vector<double> z0 = scene.z0;
    z0[0] = 0.5;  // exactly 0.5 is not near the ground
    proc.setZ0(z0);
    ASSERT_EQ(proc.run(), Status::Success) << log.text();
    EXPECT_TRUE(proc.dtm.empty());
    EXPECT_EQ(proc.z0, z0);
    EXPECT_EQ(countPrefix(log.lines(), "info|[HeighNorm]"), 0u);
    EXPECT_EQ(countPrefix(log.lines(), "info|Using provided height normalization"), 1u);
    EXPECT_EQ(countPrefix(log.lines(), "warning|[HeighNorm]"), 0u) << log.text();
    EXPECT_EQ(countPrefix(log.lines(), "warning|Input height normalization is empty"), 0u);
    EXPECT_EQ(proc.trees.trees.size(), scene.trees.size());

    // The area counts only the columns of the points below 0.5.
    std::vector<Eigen::Index> rows;
    for (std::size_t i = 0; i < z0.size(); ++i)
        if (z0[i] < 0.5) rows.push_back(Eigen::Index(i));
    // Rebuilds the cloud of near-ground points, since voxelize() is given a matrix and not a
    // selection. The point count checked further down still covers the full cloud.
    PointMatrix near(Eigen::Index(rows.size()), 3);
    for (std::size_t k = 0; k < rows.size(); ++k) near.row(Eigen::Index(k)) = scene.points.row(rows[k]);
    tbb::task_arena arena(2);
    const std::int32_t area = std::int32_t(std::get<0>(voxelize(near, 1.0, 2000.0, arena, false)).rows());
    EXPECT_EQ(proc.cloud_summary.area, area);
    EXPECT_EQ(proc.cloud_summary.num_points, std::int32_t(scene.points.rows()));
    const std::vector<long> at = findInOrder(
        log.lines(), {"info|Starting Kavel computation...", "info|Analyzing cloud size...",
                      "info|Using provided height normalization",
                      fmt::format("info|This cloud has {:.2f} million points, its area is {} m^2",
                                  double(scene.points.rows()) / 1000000.0, area),
                      "info|End of Kavel computation. Found "});
    for (long a : at) EXPECT_GE(a, 0) << log.text();
}

TEST(Pipeline, EmptyProvidedHeightsAreComputedWithAWarning) {
    kavel_test::LogCapture log;
    PointMatrix two(2, 3);
    two << 0, 0, 0, 1, 1, 0;
    KavelProcessor proc(two);
    proc.params.compute_height_normalization = false;
    // setZ0() is not called, so the heights are empty and the run computes them despite the flag.
    // Two points are too few for a terrain model, so the fallback ends in NormalizationFailed,
    // which shows that it was really tried.
    EXPECT_EQ(proc.run(), Status::NormalizationFailed);
    const auto lines = log.lines();
    EXPECT_EQ(countPrefix(lines, "warning|Input height normalization is empty, force computation of "
                                 "height normalization"),
              1u);
    EXPECT_EQ(countPrefix(lines, "error|"), 1u);
}

// Every refused or failing run: its status and exactly one error line.
TEST(Pipeline, FailureScenesGiveTheirStatusAndOneErrorLine) {
    const kavel_test::Scene& small = smallScene();
    PointMatrix ground(400, 3);
    // A 20 x 20 grid with 0.2 m spacing and heights of 0, 0.01 and 0.02. Point 45 has column 45 %
    // 20 = 5 and row 45 / 20 = 2 in integer division, so it lies at (1.0, 0.4, 0.0).
    for (int i = 0; i < 400; ++i) ground.row(i) << (i % 20) * 0.2, (i / 20) * 0.2, 0.01 * (i % 3);

    struct Case {
        const char* name;
        PointMatrix points;
        std::function<void(KavelProcessor&)> setup;
        Status status;
        std::string error;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    PointMatrix with_nan = ground;
    with_nan(17, 2) = nan;
    PointMatrix with_outlier = ground;
    // An offset of 500 km still passes the input check, which refuses the 3000 km of far_away;
    // this cloud gets as far as the cloth grid.
    with_outlier.row(399) << 5.0e5, 5.0e5, 0.0;
    PointMatrix two(2, 3);
    two << 0, 0, 0, 1, 1, 0;

    std::vector<Case> cases;
    // Points are taken by value, so ground and two stay intact for later cases while the copy
    // moves into the list.
    auto add = [&](const char* name, PointMatrix pts, std::function<void(KavelProcessor&)> f,
                   Status st, std::string err) {
        cases.push_back({name, std::move(pts), std::move(f), st, std::move(err)});
    };
    const auto none = [](KavelProcessor&) {};
    add("non-finite coordinate", with_nan, none, kStatusInvalidInput,
        "error|Invalid input: the point at row 17 has a non-finite coordinate");
    PointMatrix far_away = ground;
    far_away.row(5) << 3.0e6, 0.0, 0.0;
    add("cloud wider than the area grid", far_away, none, kStatusInvalidInput,
        "error|Invalid input: the cloud spans 3e+06 along x");
    PointMatrix far_above = ground;
    far_above.row(5) << 0.0, 0.0, 1.0e10;
    add("cloud taller than the area grid", far_above, none, kStatusInvalidInput,
        "error|Invalid input: the cloud spans 1e+10 along z");
    add("heights of the wrong length", ground,
        [](KavelProcessor& p) {
            p.params.compute_height_normalization = false;
            p.setZ0(std::vector<double>(10, 0.0));
        },
        kStatusInvalidInput, "error|Invalid input: the normalised heights hold 10 values for 400 points");
    add("zero cloth resolution", ground, [](KavelProcessor& p) { p.params.cloth_resolution = 0.0; },
        kStatusInvalidInput, "error|Invalid input: cloth_resolution is 0");
    add("tiny voxel", ground, [](KavelProcessor& p) { p.params.stripe_peeling_resolution_z = 1e-9; },
        kStatusInvalidInput, "error|Invalid input: stripe_peeling_resolution_z is 1e-09");
    add("tiny section interval", ground,
        [](KavelProcessor& p) { p.params.stem_section_interval = 1e-7; }, kStatusInvalidInput,
        "error|Invalid input: stem_section_interval is 1e-07");
    add("reversed stripe", ground,
        [](KavelProcessor& p) {
            p.params.stripe_lower_limit = 4.0;
            p.params.stripe_upper_limit = 3.0;
        },
        kStatusInvalidInput, "error|Invalid input: stripe_lower_limit (4) must not lie above");
    // With the default minimum of 0.3 and interval of 0.2, (5000 - 0.3) / 0.2 = 24998.5, reported
    // as 24998.
    add("too many sections", ground, [](KavelProcessor& p) { p.params.stem_maximum_height = 5000.0; },
        kStatusInvalidInput, "error|Invalid input: the stem settings give 24998 sections per tree");
    add("zero scale", ground, [](KavelProcessor& p) { p.cloud_summary.scale = 0.0; },
        kStatusInvalidInput, "error|Invalid input: the global scale is 0");
    add("non-finite scale", ground, [nan](KavelProcessor& p) { p.cloud_summary.scale = nan; },
        kStatusInvalidInput, "error|Invalid input: the global scale is nan");
    add("two points", two, none, Status::NormalizationFailed,
        "error|Error in normalize: Input DTM too small (less than 3 points).");
    add("far outlier", with_outlier, none, Status::NormalizationFailed,
        "error|Error in normalize: Cloth grid of ");
    // Normalisation succeeds here; the ground reaches no higher than 2 cm, far below the default
    // stripe from 0.7 to 3.5, so the peeling has nothing to work on.
    add("bare ground", ground, none, Status::PeelingFailed,
        "error|Error in peeling: No points in the height band to peel.");
    // The drawing spacing is the drawer's business: it never blocks the computation.
    add("drawing spacing below 1 mm", ground, [](KavelProcessor& p) { p.params.p_interval = 1e-6; },
        Status::PeelingFailed, "error|Error in peeling: No points in the height band to peel.");
    // Needs a scene with trees: the stripe step must succeed first, so that the failure comes from
    // the second peeling with its own status and wording.
    add("stem band above the trees", small.points,
        [](KavelProcessor& p) {
            p.params.stem_minimum_height = 40.0;
            p.params.stem_maximum_height = 45.0;
        },
        kStatusStageFailed, "error|Error in stem peeling: No points in the height band to peel.");

    // Not const, because the points are moved out into the processor. The fresh capture inside the
    // loop limits the counts to one case.
    for (Case& c : cases) {
        kavel_test::LogCapture log;
        KavelProcessor proc(std::move(c.points));
        c.setup(proc);
        EXPECT_EQ(proc.run(), c.status) << c.name << "\n" << log.text();
        const auto lines = log.lines();
        // Leaves the test unless there is exactly one error line, so the iterator found next
        // cannot equal end() when it is dereferenced.
        ASSERT_EQ(countPrefix(lines, "error|"), 1u) << c.name << "\n" << log.text();
        const auto it = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.rfind("error|", 0) == 0; });
        EXPECT_EQ(it->rfind(c.error, 0), 0u) << c.name << ": " << *it;
        EXPECT_EQ(countPrefix(lines, "info|End of Kavel computation"), 0u) << c.name;
    }
}

// What a failed normalisation and a failed stripe peeling leave in the processing object.
TEST(Pipeline, FailedStagesLeaveTheResultsOfTheEarlierSteps) {
    // The id 77 marks a tree put in before the run; finding it afterwards shows that the failed
    // run did not replace the tree list.
    TreeDescriptor earlier_tree;
    earlier_tree.id = 77;
    {
        // Normalisation: count and area set; Z0, terrain model, stripe result and trees as before.
        kavel_test::LogCapture log;
        PointMatrix two(2, 3);
        two << 0, 0, 0, 3, 0, 0;
        KavelProcessor proc(two);
        // Heights are set although the run computes its own: they must survive the failure and not
        // be cleared at the start.
        proc.setZ0({7.0, 8.0});
        proc.stripe.lower_limit = 9.0;
        proc.stripe.labels = {1, 2};
        proc.trees.trees.push_back(earlier_tree);
        ASSERT_EQ(proc.run(), Status::NormalizationFailed) << log.text();
        EXPECT_EQ(proc.cloud_summary.num_points, 2);
        // The points are 3 m apart and so fall into two different 1 m columns.
        EXPECT_EQ(proc.cloud_summary.area, 2);
        EXPECT_EQ(proc.z0, (std::vector<double>{7.0, 8.0}));
        EXPECT_TRUE(proc.dtm.empty());
        EXPECT_EQ(proc.stripe.lower_limit, 9.0);
        EXPECT_EQ(proc.stripe.labels, (Labels{1, 2}));
        ASSERT_EQ(proc.trees.trees.size(), 1u);
        EXPECT_EQ(proc.trees.trees[0].id, 77);
    }
    {
        // Stripe peeling: Z0 and terrain model set, stripe labels empty with the limits stored,
        // trees as before.
        kavel_test::LogCapture log;
        PointMatrix ground(400, 3);
        for (int i = 0; i < 400; ++i) ground.row(i) << (i % 20) * 0.2, (i / 20) * 0.2, 0.01 * (i % 3);
        KavelProcessor proc(ground);
        // Limits other than the defaults 0.7 and 3.5, so the check below proves that the failed
        // run stored its own.
        proc.params.stripe_lower_limit = 0.6;
        proc.params.stripe_upper_limit = 3.0;
        proc.stripe.labels = {1, 2};
        proc.trees.trees.push_back(earlier_tree);
        ASSERT_EQ(proc.run(), Status::PeelingFailed) << log.text();
        EXPECT_EQ(proc.z0.size(), 400u);
        EXPECT_FALSE(proc.dtm.empty());
        EXPECT_TRUE(proc.stripe.labels.empty());
        EXPECT_EQ(proc.stripe.lower_limit, 0.6);
        EXPECT_EQ(proc.stripe.upper_limit, 3.0);
        ASSERT_EQ(proc.trees.trees.size(), 1u);
        EXPECT_EQ(proc.trees.trees[0].id, 77);
    }
}

TEST(Pipeline, NoTreeFoundEndsWithSuccessAndNothingToWrite) {
    const kavel_test::Scene& scene = smallScene();
    kavel_test::LogCapture log;
    KavelProcessor proc(scene.points);
    // No stem cluster can span more than the whole stripe.
    proc.params.tree_height_range = 5.0;
    ASSERT_EQ(proc.run(), Status::Success) << log.text();
    EXPECT_TRUE(proc.trees.trees.empty());
    EXPECT_EQ(log.lines().back().rfind("info|End of Kavel computation. Found 0 Trees.", 0), 0u)
        << log.text();
    EXPECT_EQ(countPrefix(log.lines(), "error|"), 0u);
    // Every stage still runs and says so.
    const std::vector<long> at = findInOrder(
        log.lines(), {"info|[Individualize]", "info|[TreePeeler]", "warning|[LocalizationExtractor] No sections to process",
                      "info|End of Kavel computation. Found 0 Trees."});
    for (long a : at) EXPECT_GE(a, 0) << log.text();

    const fs::path dir = fs::temp_directory_path() / ("kavel_notree_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    proc.output_path = dir / "none";
    proc.export_flag = true;
    proc.exportXlsx();
    // Without trees the export writes no file and reports that as an error line; the run itself
    // logged none.
    EXPECT_FALSE(fs::exists(dir / "none.xlsx"));
    EXPECT_EQ(log.lines().back(), "error|[XLSX] Nothing to write");
    fs::remove_all(dir);
}

TEST(Pipeline, ResultDoesNotDependOnTheThreadCount) {
    const kavel_test::Scene& scene = smallScene();
    auto runWith = [&](std::size_t threads) {
        // The limit holds as long as this object lives, which covers both the worker count check
        // and the run.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        // hardware_concurrency() may return 0, hence the 1. On a machine with 8 hardware threads a
        // limit of 16 gives 8.
        EXPECT_EQ(pipelineWorkerCount(), int(std::min<std::size_t>(
                                             threads, std::max(1u, std::thread::hardware_concurrency()))));
        kavel_test::LogCapture log;
        auto proc = std::make_unique<KavelProcessor>(scene.points);
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a lambda
        // returning a pointer cannot do.
        EXPECT_EQ(proc->run(), Status::Success) << log.text();
        return proc;
    };
    const auto one = runWith(1);
    const auto many = runWith(16);
    // Compared without tolerance: even a sum taken in another order, which can change the last
    // bits, would count as a difference.
    EXPECT_EQ(one->z0, many->z0);
    EXPECT_TRUE(one->dtm.vertices == many->dtm.vertices);
    EXPECT_EQ(one->stripe.labels, many->stripe.labels);
    EXPECT_EQ(one->trees.tree_id, many->trees.tree_id);
    ASSERT_EQ(one->trees.trees.size(), many->trees.trees.size());
    for (std::size_t t = 0; t < one->trees.trees.size(); ++t) {
        EXPECT_EQ(one->trees.trees[t].dbh, many->trees.trees[t].dbh) << t;
        EXPECT_TRUE(one->trees.trees[t].location == many->trees.trees[t].location) << t;
    }
}

TEST(Pipeline, TerrainModelThatMissesTheGroundIsReported) {
    // Flat ground with a steep-walled 3 m block: the cloth cannot climb onto the block, whose
    // top then lies far above the terrain model, outside the ground band.
    std::vector<std::array<double, 3>> rows;
    for (double x = 0.0; x < 20.0; x += 0.1)
        for (double y = 0.0; y < 20.0; y += 0.1) {
            // The block covers 12 x 12 m of the 20 x 20 m ground, 144 of 400 m^2 or 36%.
            const bool block = x >= 4.0 && x < 16.0 && y >= 4.0 && y < 16.0;
            rows.push_back({x, y, block ? 3.0 : 0.0});
        }
    PointMatrix pts(Eigen::Index(rows.size()), 3);
    for (std::size_t i = 0; i < rows.size(); ++i) pts.row(Eigen::Index(i)) << rows[i][0], rows[i][1], rows[i][2];
    kavel_test::LogCapture log;
    KavelProcessor proc(std::move(pts));
    proc.run();
    const auto lines = log.lines();
    const std::string warning =
        std::string("warning|[HeighNorm] Warning: Kavel has detected a potential error in the terrain "
                    "modelling.\n  This usually happens when the \"cloth resolution\" parameter didn't "
                    "fit well the terrain.\n  Learn more about this here ") +
        kTerrainTutorialAddress;
    EXPECT_EQ(countPrefix(lines, warning), 1u) << log.text();
    const std::vector<long> at =
        findInOrder(lines, {warning, "info|[HeighNorm] Area discrepancy "});
    // The second search starts after the warning, so this requires the discrepancy line to come
    // later. The warning itself is already covered by the count.
    EXPECT_GE(at[1], 0) << log.text();
}
