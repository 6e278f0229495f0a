/*
 * Writes workbooks with ReportWriter from a small made-up plot, reads them back through openpyxl
 * and compares them with the input cell by cell. sampleTrees supplies the plot, the XlsxReport
 * fixture gives a test its own folder, and LogCapture collects the messages logged while it lives.
 * The cases cover the full layout with scale and shift, the plain default summary, non-finite
 * values, failed writes and the export step of KavelProcessor. Expected positions are computed
 * with ref from zero-based columns and rows.
 */
#include "kavel/xlsx_report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "log_capture.hpp"
#include "xlsx_report_reader.hpp"

using namespace libkavel;
namespace fs = std::filesystem;

namespace {

// Column letters have no zero digit, so the number is made 1-based and 1 is taken off again before
// each division. Column 25 gives "Z"; column 26 becomes 27, yields "A" with 1 left over, then
// another "A", so "AA".
std::string colName(std::size_t col) {  // 0-based
    std::string s;
    ++col;
    while (col > 0) {
        s.insert(s.begin(), char('A' + (col - 1) % 26));
        col = (col - 1) / 26;
    }
    return s;
}
// Both arguments are zero-based, while the row in the result is 1-based: ref(2, 3) is "C4".
std::string ref(std::size_t col, std::size_t row) { return colName(col) + std::to_string(row + 1); }

// Two trees of four sections: every status kind, a tree located from its axis (dbh 0).
TreeData sampleTrees() {
    TreeData data;
    for (int t = 0; t < 2; ++t) {
        TreeDescriptor tree;
        tree.id = 40 + t;
        tree.height = 15.5 + t;
        // The second tree has no diameter, and its 0 must be written as a number rather than left
        // out.
        tree.dbh = t == 0 ? 0.31 : 0.0;
        tree.location = Eigen::Vector3d(10.0 + t, -4.0 - t, 1.3);
        const std::int8_t statuses[4] = {SectionValid, SectionOutlier, SectionTooFewPoints,
                                         SectionValid};
        for (int s = 0; s < 4; ++s) {
            SectionDescriptor sec;
            // Values change with both the tree and the section where possible, so a swapped row or
            // column shows up as a wrong number.
            sec.x = 10.0 + t + 0.001 * s;
            sec.y = -4.0 - t;
            sec.radius = 0.15 + 0.01 * s;
            sec.height = 0.3 + 0.2 * s;
            // The status table applies to the first tree only, where sections 0 and 3 are valid.
            // The second tree has no valid section, so its whole row is 0 on the sheets that
            // depend on the status.
            sec.status = t == 1 ? std::int8_t(SectionTooFewSectors) : statuses[s];
            sec.sector_coverage = 0.5 + 0.0625 * s;
            sec.outlier_probability = 0.1 * s;
            sec.inner_points = std::uint32_t(3 * s + t);
            tree.sections.push_back(sec);
        }
        data.trees.push_back(tree);
    }
    return data;
}

class XlsxReport : public testing::Test {
 protected:
    void SetUp() override {
        // The process id and the test name keep the folders apart when tests run in parallel
        // processes.
        dir_ = fs::temp_directory_path() /
               ("kavel_xlsx_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

}  // namespace

TEST_F(XlsxReport, WorkbookHoldsEverySheetInGlobalValues) {
    kavel_test::LogCapture log;
    const TreeData data = sampleTrees();
    CloudSummary summary;
    summary.num_points = 1234567;
    summary.area = 412;
    summary.shift_x = 100.0;
    summary.shift_y = -200.0;
    // Lengths are divided by the scale, and coordinates are divided by it before the shift is
    // subtracted. A scale other than 1 and shifts of opposite sign make a wrong order or sign
    // visible.
    summary.scale = 2.0;
    const std::string name = (dir_ / "report.xlsx").string();
    { std::ofstream old(name); old << "not a workbook"; }  // replaced
    ReportWriter(data, name, summary);
    // A successful write logs nothing, even when it replaces an existing file.
    EXPECT_EQ(log.lines().size(), 0u) << log.text();

    const kavel_test::Workbook wb = kavel_test::readWorkbook(name);
    // Stops here when the workbook could not be read, since the lookups below dereference the
    // cells they find.
    ASSERT_TRUE(wb.ok) << wb.error;
    const std::vector<std::string> sheets = {"Plot metrics", "Diameters", "X", "Y", "Sections",
                                             "Q(Overall Quality 0-1)", "Q1(Outlier Probability)",
                                             "Q2(Sector Occupancy)", "Q3(Points Inner Circle)"};
    EXPECT_EQ(wb.sheets, sheets);
    // Every sheet's description, word for word (the stray blank and apostrophe included).
    const std::vector<std::string> descriptions = {
        "Total height(TH) of each tree(T).\nDiameter at breast height(DBH) of each "
        "tree(T).\n coordinates(X and Y) of each tree(T).",
        "Diameter of every section (S) of every tree (T). Units are meters.",
        "(x) coordinates of every section (S) of every tree (T). Units are meters",
        "(y) coordinates of every section (S) of every tree (T). Units are meters.",
        "Normalized height (Z0) of every section (S).\nUnits are meters.",
        "Overall quality of every section (S) of every tree (T).\n0 : Section does not pass "
        "quality checks - 1 : Section passes quality checks.",
        "Outlier probability' of every section (S) of every tree (T).\nIt takes values "
        "between 0 and 1.",
        "Percentage of occupied sectors of every section (S) of every tree (T).\nIt takes "
        "values between 0 and 100.",
        "Number of points in the inner circle of every section (S) of every tree (T).\nThe "
        "lowest, the better.",
    };
    for (std::size_t k = 0; k < sheets.size(); ++k) {
        const std::string* a1 = wb.cell(sheets[k], "A1");
        ASSERT_NE(a1, nullptr) << sheets[k];
        EXPECT_EQ(*a1, descriptions[k]) << sheets[k];
    }

    // 1234567 / 1e6 is 1.234567, printed with six significant digits as 1.23457.
    EXPECT_EQ(*wb.cell("Plot metrics", "A2"),
              "This cloud has 1.23457 million points and its area is 412 m2");
    EXPECT_EQ(*wb.cell("Plot metrics", "C3"), "TH (m)");
    EXPECT_EQ(*wb.cell("Plot metrics", "F3"), "Y (m)");
    std::vector<std::pair<std::string, std::string>> bold = {
        {"Plot metrics", "C3"}, {"Plot metrics", "D3"}, {"Plot metrics", "E3"}, {"Plot metrics", "F3"}};
    // Compares the whole list in reading order, so a bold cell anywhere else in the workbook also
    // fails.
    EXPECT_EQ(wb.bold, bold);

    for (std::size_t t = 0; t < data.trees.size(); ++t) {
        const TreeDescriptor& tree = data.trees[t];
        // Labels follow the position in the list, not the tree id: the trees with ids 40 and 41
        // appear as T1 and T2.
        const std::string T = "T" + std::to_string(t + 1);
        // Row 3 holds the headers, so tree 0 starts at ref(1, 3), which is "B4".
        EXPECT_EQ(*wb.cell("Plot metrics", ref(1, t + 3)), T);
        EXPECT_DOUBLE_EQ(wb.number("Plot metrics", ref(2, t + 3)), tree.height / 2.0);
        EXPECT_DOUBLE_EQ(wb.number("Plot metrics", ref(3, t + 3)), tree.dbh / 2.0);
        // For the first tree x is 10 / 2 - 100 = -95 and y is -4 / 2 + 200 = 198.
        EXPECT_DOUBLE_EQ(wb.number("Plot metrics", ref(4, t + 3)), tree.location.x() / 2.0 - 100.0);
        EXPECT_DOUBLE_EQ(wb.number("Plot metrics", ref(5, t + 3)), tree.location.y() / 2.0 + 200.0);
        for (std::size_t s = 0; s < tree.sections.size(); ++s) {
            const SectionDescriptor& sec = tree.sections[s];
            const bool valid = sec.status == SectionValid;
            // The per-section sheets have one header row less than the first sheet: section 0 of
            // tree 0 is in "C3".
            const std::string c = ref(s + 2, t + 2);
            EXPECT_EQ(*wb.cell("Diameters", ref(1, t + 2)), T);
            // The diameter is twice the radius divided by the scale. With a scale of 2 the factors
            // cancel, so a radius of 0.15 is expected as 0.15.
            EXPECT_DOUBLE_EQ(wb.number("Diameters", c), valid ? sec.radius : 0.0) << c;
            EXPECT_DOUBLE_EQ(wb.number("X", c), valid ? sec.x / 2.0 - 100.0 : 0.0) << c;
            EXPECT_DOUBLE_EQ(wb.number("Y", c), valid ? sec.y / 2.0 + 200.0 : 0.0) << c;
            EXPECT_DOUBLE_EQ(wb.number("Q(Overall Quality 0-1)", c), valid ? 1.0 : 0.0) << c;
            // The three quality figures are written for each section whatever its status, and
            // neither scale nor shift touches them.
            EXPECT_DOUBLE_EQ(wb.number("Q1(Outlier Probability)", c), sec.outlier_probability);
            EXPECT_DOUBLE_EQ(wb.number("Q2(Sector Occupancy)", c), sec.sector_coverage);
            EXPECT_DOUBLE_EQ(wb.number("Q3(Points Inner Circle)", c), sec.inner_points);
        }
    }
    // "Sections" is left out because it has no tree labels and starts in column A.
    const std::vector<std::string> per_section = {"Diameters", "X", "Y", "Q(Overall Quality 0-1)",
                                                  "Q1(Outlier Probability)", "Q2(Sector Occupancy)",
                                                  "Q3(Points Inner Circle)"};
    for (const std::string& sheet : per_section) {
        for (std::size_t s = 0; s < 4; ++s) {
            const std::string* header = wb.cell(sheet, ref(s + 2, 1));
            ASSERT_NE(header, nullptr) << sheet << " " << ref(s + 2, 1);
            EXPECT_EQ(*header, "S" + std::to_string(s + 1)) << sheet;
        }
        for (std::size_t t = 0; t < data.trees.size(); ++t) {
            const std::string* label = wb.cell(sheet, ref(1, t + 2));
            ASSERT_NE(label, nullptr) << sheet << " " << ref(1, t + 2);
            EXPECT_EQ(*label, "T" + std::to_string(t + 1)) << sheet;
        }
    }
    for (std::size_t s = 0; s < 4; ++s) {
        const std::string S = "S" + std::to_string(s + 1);
        EXPECT_EQ(*wb.cell("Sections", ref(s, 1)), S);
        // Section heights are taken from the first tree and written once for the plot: 0.3 / 2 =
        // 0.15 in "A3".
        EXPECT_DOUBLE_EQ(wb.number("Sections", ref(s, 2)), data.trees[0].sections[s].height / 2.0);
    }
    // Nothing else: 4 + 2 x 5 cells on sheet 1, 1 + 4 + 2 + 8 on each per-section sheet.
    std::map<std::string, int> per_sheet;
    // Counting the cells per sheet catches extra ones, which the lookups above would not notice.
    for (const auto& [key, value] : wb.cells) ++per_sheet[key.first];
    // The 2 stands for the texts in A1 and A2; each tree adds its label and four numbers.
    EXPECT_EQ(per_sheet["Plot metrics"], 2 + 4 + 2 * 5);
    for (const std::string& sheet : per_section) EXPECT_EQ(per_sheet[sheet], 1 + 4 + 2 + 8) << sheet;
    EXPECT_EQ(per_sheet["Sections"], 1 + 4 + 4);
}

TEST_F(XlsxReport, UnitScaleAndNoShiftKeepTheLibraryValues) {
    TreeData data = sampleTrees();
    const std::string name = (dir_ / "plain.xlsx").string();
    ReportWriter(data, name, CloudSummary());
    const kavel_test::Workbook wb = kavel_test::readWorkbook(name);
    ASSERT_TRUE(wb.ok) << wb.error;
    EXPECT_DOUBLE_EQ(wb.number("Plot metrics", "E4"), data.trees[0].location.x());
    // At unit scale the doubling of the radius is visible: 0.15 gives 0.30.
    EXPECT_DOUBLE_EQ(wb.number("Diameters", "C3"), 2.0 * data.trees[0].sections[0].radius);
    EXPECT_EQ(*wb.cell("Plot metrics", "A2"), "This cloud has 0 million points and its area is 0 m2");
}

// A non-finite value (a degenerate tree, a tiny scale, a broken shift) must not make the whole
// workbook unreadable: its cell stays empty and one warning counts such cells.
TEST_F(XlsxReport, NonFiniteValuesLeaveEmptyCellsInAReadableWorkbook) {
    kavel_test::LogCapture log;
    TreeData data = sampleTrees();
    data.trees[0].dbh = std::numeric_limits<double>::quiet_NaN();
    // Tree 1, section 2 lands in ref(4, 3), which is "E4" on the Q1 sheet.
    data.trees[1].sections[2].outlier_probability = std::numeric_limits<double>::quiet_NaN();
    CloudSummary summary;
    // An infinite shift spoils only y values that are computed. Sections that are not valid write
    // a plain 0 and so do not count: two tree positions plus sections 0 and 3 of the first tree
    // make four of the six cells.
    summary.shift_y = std::numeric_limits<double>::infinity();
    const std::string name = (dir_ / "nan.xlsx").string();
    ReportWriter(data, name, summary);
    // D4 (dbh), F4 and F5 (y of both trees), Y of the two valid sections, one Q1 value.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"warning|[XLSX] 6 non-finite values left as empty cells"});

    const kavel_test::Workbook wb = kavel_test::readWorkbook(name);
    ASSERT_TRUE(wb.ok) << wb.error;
    EXPECT_EQ(wb.cell("Plot metrics", "D4"), nullptr);
    EXPECT_EQ(wb.cell("Plot metrics", "F4"), nullptr);
    EXPECT_EQ(wb.cell("Y", "C3"), nullptr);
    EXPECT_EQ(wb.cell("Q1(Outlier Probability)", "E4"), nullptr);
    EXPECT_DOUBLE_EQ(wb.number("Plot metrics", "D5"), 0.0);
    // The x shift is still finite, so the neighbouring column keeps its value.
    EXPECT_DOUBLE_EQ(wb.number("Plot metrics", "E4"), data.trees[0].location.x());
    EXPECT_DOUBLE_EQ(wb.number("Y", "D3"), 0.0);  // an outlier section writes 0
    // Section 1 of the same tree, next to the empty cell, still holds 0.1 * 1.
    EXPECT_DOUBLE_EQ(wb.number("Q1(Outlier Probability)", "D4"), 0.1);
}

TEST_F(XlsxReport, FailuresAreLoggedAndWriteNothing) {
    struct Case {
        const char* what;
        std::string path;
        bool trees;
        double scale;
        // Only the start of the message; the file path may follow it.
        std::string expected;
    };
    // The cases fail at different stages: before a file is made, while it is created, and while it
    // is written. On Linux /dev/full can be opened, but writes to it fail as if the disk were
    // full.
    const std::vector<Case> cases = {
        {"no trees", (dir_ / "empty.xlsx").string(), false, 1.0, "error|[XLSX] Nothing to write"},
        {"missing folder", (dir_ / "no" / "such" / "r.xlsx").string(), true, 1.0,
         "error|[Kavel] Failed to create XLSX file: "},
        {"path is a folder", dir_.string(), true, 1.0, "error|[Kavel] Failed to create XLSX file: "},
        {"zero scale", (dir_ / "zero.xlsx").string(), true, 0.0, "error|[XLSX] Invalid global scale"},
        {"device full", "/dev/full", true, 1.0, "error|[Kavel] Failed to write XLSX file: "},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so the count below covers this one call only.
        kavel_test::LogCapture log;
        CloudSummary summary;
        summary.scale = c.scale;
        ReportWriter(c.trees ? sampleTrees() : TreeData(), c.path, summary);
        const auto lines = log.lines();
        // One failure gives exactly one line. The assertion also guards the access to lines[0].
        ASSERT_EQ(lines.size(), 1u) << c.what << "\n" << log.text();
        // rfind with position 0 can match only at the start of the text, so this is a "starts
        // with" test.
        EXPECT_EQ(lines[0].rfind(c.expected, 0), 0u) << c.what << ": " << lines[0];
        // These two paths exist before the call, so their presence says nothing about what was
        // written.
        if (c.path != "/dev/full" && c.path != dir_.string()) {
            EXPECT_FALSE(fs::exists(c.path)) << c.what;
        }
    }
    // The attempt to write to the folder's own path must leave the folder in place.
    EXPECT_TRUE(fs::is_directory(dir_));
}

TEST_F(XlsxReport, ProcessorExportsOnlyWhenAskedAndAppendsTheExtension) {
    // The cloud is empty and the trees are set directly, so the export is tested without any
    // processing step before it.
    KavelProcessor proc(PointMatrix(0, 3));
    proc.trees = sampleTrees();
    proc.output_path = dir_ / "plot7";
    proc.exportXlsx();
    // The export flag is off by default, and the call then leaves no file.
    EXPECT_FALSE(fs::exists(dir_ / "plot7.xlsx"));
    proc.export_flag = true;
    proc.exportXlsx();
    EXPECT_TRUE(fs::exists(dir_ / "plot7.xlsx"));
}
