/*
 * Turns finished tree data into an Excel workbook of nine sheets. The writer first refuses input
 * it cannot report and probes the target path, then adds the sheets, fills them tree by tree and
 * lets the library produce the file on closing. Cell writes go through two helpers that share one
 * error check, so a library error becomes an exception, while non-finite numbers are only counted
 * and reported at the end. The processor's export method supplies the trees, the cloud summary and
 * the file name.
 */
#include "kavel/xlsx_report.hpp"

#include <xlsxwriter.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "kavel/log.hpp"

namespace libkavel {

namespace {

// The name must meet Excel's rules for sheet names (at most 31 characters, unique, none of
// []:*?/\), or adding the worksheet fails and the report throws.
struct SheetText {
    const char* name;
    const char* description;
};

// Sheet names and their A1 descriptions, in workbook order.
constexpr SheetText kSheets[9] = {
    {"Plot metrics",
     "Total height(TH) of each tree(T).\nDiameter at breast height(DBH) of each tree(T).\n "
     "coordinates(X and Y) of each tree(T)."},
    {"Diameters", "Diameter of every section (S) of every tree (T). Units are meters."},
    {"X", "(x) coordinates of every section (S) of every tree (T). Units are meters"},
    {"Y", "(y) coordinates of every section (S) of every tree (T). Units are meters."},
    {"Sections", "Normalized height (Z0) of every section (S).\nUnits are meters."},
    {"Q(Overall Quality 0-1)",
     "Overall quality of every section (S) of every tree (T).\n0 : Section does not pass quality "
     "checks - 1 : Section passes quality checks."},
    {"Q1(Outlier Probability)",
     "Outlier probability' of every section (S) of every tree (T).\nIt takes values between 0 "
     "and 1."},
    {"Q2(Sector Occupancy)",
     "Percentage of occupied sectors of every section (S) of every tree (T).\nIt takes values "
     "between 0 and 100."},
    {"Q3(Points Inner Circle)",
     "Number of points in the inner circle of every section (S) of every tree (T).\nThe lowest, "
     "the better."},
};

// The values index both kSheets and the array of open worksheets, so their order must match
// kSheets: kSections is 4, and entry 4 is "Sections".
enum Sheet { kPlot, kDiameters, kX, kY, kSections, kQ, kQ1, kQ2, kQ3 };

// Frees the workbook without writing it. This covers the paths where an exception leaves
// ReportWriter before the workbook is closed.
struct WorkbookDeleter {
    void operator()(lxw_workbook* wb) const { lxw_workbook_free(wb); }
};
using WorkbookPtr = std::unique_ptr<lxw_workbook, WorkbookDeleter>;

// Turns a library error code into an exception that names the failed step, so a half-filled
// workbook is never closed into a file.
void check(lxw_error err, const char* what) {
    if (err != LXW_NO_ERROR) {
        std::ostringstream os;
        os << "XLSX " << what << ": " << lxw_strerror(err);
        throw std::runtime_error(os.str());
    }
}

// lxw_col_t has 16 bits, so too large a column would wrap silently in the cast. ReportWriter
// therefore checks the tree and section counts before it writes a cell.
void text(lxw_worksheet* ws, std::size_t row, std::size_t col, const std::string& s,
          lxw_format* format = nullptr) {
    check(worksheet_write_string(ws, lxw_row_t(row), lxw_col_t(col), s.c_str(), format),
          "cannot write a text cell");
}

// A non-finite number would be stored as "NAN" or "INF", which no spreadsheet reader accepts:
// one such cell makes the whole workbook unreadable. Such a value is left as an empty cell and
// counted instead.
void number(lxw_worksheet* ws, std::size_t row, std::size_t col, double v, std::size_t& skipped) {
    if (!std::isfinite(v)) {
        ++skipped;
        return;
    }
    check(worksheet_write_number(ws, lxw_row_t(row), lxw_col_t(col), v, nullptr),
          "cannot write a number cell");
}

// Whether a file can be created at the path; leaves an existing file as it is and removes a
// probe file it created. On failure `reason` holds the system's message.
bool canCreate(const std::string& name, std::string& reason) {
    std::error_code ec;
    // Must be asked before the open below, which creates a missing file and would hide whether the
    // probe has to be removed.
    const bool existed = std::filesystem::exists(std::filesystem::path(name), ec);
    // Cleared so that a stale code from an earlier call is not reported if the open fails without
    // setting errno.
    errno = 0;
    // Append mode creates a missing file but does not truncate an existing report, as "wb" would.
    std::FILE* f = std::fopen(name.c_str(), "ab");
    if (!f) {
        reason = name + ": " + (errno ? std::strerror(errno) : "cannot open the file");
        return false;
    }
    std::fclose(f);
    if (!existed) std::remove(name.c_str());
    return true;
}

}  // namespace

// Failures come out in two ways. No trees, a bad scale, a path that cannot be created and a failed
// close are logged, and the function returns; too many trees or sections and library errors while
// filling the sheets throw.
void ReportWriter(const TreeData& data, const std::string& file_name, const CloudSummary& summary) {
    if (data.trees.empty()) {
        log::error("[XLSX] Nothing to write");
        return;
    }
    const double scale = summary.scale;
    // Lengths and coordinates are divided by the scale below, so a zero, NaN or infinite value
    // would spoil them throughout the report.
    if (!std::isfinite(scale) || scale == 0.0) {
        log::error("[XLSX] Invalid global scale {}: nothing written", scale);
        return;
    }
    // The S labels and the section heights come from the first tree alone, which relies on the
    // trees sharing one list of sections. front() is valid because an empty list has already
    // returned.
    const std::size_t num_sections = data.trees.front().sections.size();
    if (data.trees.size() > kReportMaxTrees)
        throw std::runtime_error("XLSX report: more trees than a worksheet holds");
    // Each tree is checked, not just the first, because its cells are written by its own section
    // count.
    for (const TreeDescriptor& t : data.trees) {
        if (t.sections.size() > kReportMaxSections)
            throw std::runtime_error("XLSX report: more sections than a worksheet holds");
    }

    // The library writes the file when the workbook is closed; find out now whether the path
    // can be created at all.
    std::string reason;
    if (!canCreate(file_name, reason)) {
        log::error("[Kavel] Failed to create XLSX file: {}", reason);
        return;
    }
    WorkbookPtr wb(workbook_new(file_name.c_str()));
    if (!wb) {
        log::error("[Kavel] Failed to create XLSX file: {}", "the workbook could not be allocated");
        return;
    }
    lxw_format* bold = workbook_add_format(wb.get());
    if (!bold) throw std::runtime_error("XLSX report: cannot create a cell format");
    format_set_bold(bold);

    lxw_worksheet* sheets[9] = {};
    for (int s = 0; s < 9; ++s) {
        sheets[s] = workbook_add_worksheet(wb.get(), kSheets[s].name);
        if (!sheets[s]) throw std::runtime_error("XLSX report: cannot add a worksheet");
        text(sheets[s], 0, 0, kSheets[s].description);
        if (s == kPlot) {
            std::ostringstream a2;
            a2 << "This cloud has " << double(summary.num_points) / 1000000.0
               << " million points and its area is " << summary.area << " m2";
            text(sheets[s], 1, 0, a2.str());
            // The first two headings are blank: column A holds only the texts above the table, and
            // column B holds the tree labels.
            const char* header[6] = {"", "", "TH (m)", "DBH (m)", "X (m)", "Y (m)"};
            for (int c = 0; c < 6; ++c) text(sheets[s], 2, std::size_t(c), header[c], c >= 2 ? bold : nullptr);
        }
    }

    // The plot and Sections sheets are left out because their layout differs: one has a row of
    // metrics per tree, the other a single row of heights.
    constexpr Sheet per_section[7] = {kDiameters, kX, kY, kQ, kQ1, kQ2, kQ3};
    std::size_t skipped = 0;
    for (std::size_t t = 0; t < data.trees.size(); ++t) {
        const TreeDescriptor& tree = data.trees[t];
        const std::string label = "T" + std::to_string(t + 1);
        lxw_worksheet* plot = sheets[kPlot];
        // Data starts one row lower here than on the section sheets, because the cloud summary
        // takes an extra line: T1 is in row 4 here and in row 3 there.
        text(plot, t + 3, 1, label);
        number(plot, t + 3, 2, tree.height / scale, skipped);
        number(plot, t + 3, 3, tree.dbh / scale, skipped);
        // The scale is removed before the shift, which is in unscaled units. With x = 50, scale 10
        // and shift -100 the cell gets 50 / 10 + 100 = 105.
        number(plot, t + 3, 4, tree.location.x() / scale - summary.shift_x, skipped);
        number(plot, t + 3, 5, tree.location.y() / scale - summary.shift_y, skipped);
        for (Sheet s : per_section) text(sheets[s], t + 2, 1, label);
        for (std::size_t s = 0; s < tree.sections.size(); ++s) {
            const SectionDescriptor& sec = tree.sections[s];
            const bool valid = sec.status == SectionValid;
            const std::size_t row = t + 2, col = s + 2;
            // A section that is not valid gets a plain 0 for diameter and coordinates, without the
            // shift; the 0 on the kQ sheet marks it. The three measures below are written whatever
            // the status. A valid radius of 1.5 at scale 10 gives a diameter of 0.3.
            number(sheets[kDiameters], row, col, valid ? 2.0 * sec.radius / scale : 0.0, skipped);
            number(sheets[kX], row, col, valid ? sec.x / scale - summary.shift_x : 0.0, skipped);
            number(sheets[kY], row, col, valid ? sec.y / scale - summary.shift_y : 0.0, skipped);
            number(sheets[kQ], row, col, valid ? 1.0 : 0.0, skipped);
            number(sheets[kQ1], row, col, sec.outlier_probability, skipped);
            number(sheets[kQ2], row, col, sec.sector_coverage, skipped);
            number(sheets[kQ3], row, col, double(sec.inner_points), skipped);
        }
    }
    for (std::size_t s = 0; s < num_sections; ++s) {
        const std::string label = "S" + std::to_string(s + 1);
        for (Sheet sh : per_section) text(sheets[sh], 1, s + 2, label);
        // This sheet has no column of tree labels, so S1 goes in column A here and in column C on
        // the others.
        text(sheets[kSections], 1, s, label);
        number(sheets[kSections], 2, s, data.trees.front().sections[s].height / scale, skipped);
    }

    if (skipped > 0)
        log::warn("[XLSX] {} non-finite values left as empty cells", skipped);

    // Closing writes the file and frees the workbook, whatever the outcome.
    const lxw_error err = workbook_close(wb.release());
    // release() has already given up ownership, so the deleter does not free the workbook a second
    // time. A failed write is logged, not thrown.
    if (err != LXW_NO_ERROR) log::error("[Kavel] Failed to write XLSX file: {}", lxw_strerror(err));
}

void KavelProcessor::exportXlsx() {
    if (!export_flag) return;
    std::string name = output_path.string();
    // Appended rather than set as the extension, so a dot in the name survives: "plot.v2" becomes
    // "plot.v2.xlsx".
    name += ".xlsx";
    ReportWriter(trees, name, cloud_summary);
}

}  // namespace libkavel
