#pragma once
// The XLSX report of a run: plot summary, per-tree metrics and one sheet per section quantity,
// in global coordinates (length / scale, coordinate / scale - shift).

#include <string>

#include "kavel/processor.hpp"
#include "kavel/tree_data.hpp"

namespace libkavel {

/// Most section columns a report can hold: sections start at the third column of a sheet and a
/// worksheet has 16384 columns.
inline constexpr std::size_t kReportMaxSections = 16384 - 2;
/// Most trees a report can hold: trees start at the fourth row of "Plot metrics" and a worksheet
/// has 1048576 rows.
inline constexpr std::size_t kReportMaxTrees = 1048576 - 3;

/// Writes the workbook `file_name`, replacing an existing file. Logs "[XLSX] Nothing to write"
/// and writes nothing when there is no tree; logs the failure to create or to save the file.
/// Throws std::runtime_error when a cell cannot be written (nothing is saved then).
void ReportWriter(const TreeData& trees, const std::string& file_name, const CloudSummary& summary);

}  // namespace libkavel
