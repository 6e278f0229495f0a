/*
 * Runs a short Python script on the workbook and turns its output into a Workbook value. The
 * script prints tab-separated lines whose first field tells the kind: S for a sheet, C for a cell,
 * B for a bold cell. readWorkbook writes the script to the temporary folder, collects its output
 * through a pipe and splits it into those records. A caller should check ok before using the
 * cells; when it is false, error holds the reason.
 */
#pragma once
// Reads an XLSX workbook back through Python's openpyxl: every non-empty cell as
// (sheet, cell reference) -> value text, the sheet order, and the bold cells.

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kavel_test {

struct Workbook {
    std::vector<std::string> sheets;
    std::map<std::pair<std::string, std::string>, std::string> cells;  // (sheet, "B4") -> text
    std::vector<std::pair<std::string, std::string>> bold;             // (sheet, cell)
    bool ok = false;
    std::string error;

    // The pointer leads into the map, so it is valid only as long as this Workbook lives. An empty
    // cell gives nullptr.
    const std::string* cell(const std::string& sheet, const std::string& ref) const {
        auto it = cells.find({sheet, ref});
        return it == cells.end() ? nullptr : &it->second;
    }
    double number(const std::string& sheet, const std::string& ref) const {
        const std::string* s = cell(sheet, ref);
        // An absent cell gives an unlikely number instead of 0, so it cannot pass for a cell that
        // really holds zero.
        return s ? std::strtod(s->c_str(), nullptr) : -12345.678;
    }
};

inline Workbook readWorkbook(const std::string& path) {
    Workbook wb;
    const char* env = std::getenv("ORD_PYTHON");
    // An environment variable that is unset or empty falls back to the system Python.
    const std::string python = env && *env ? env : "/usr/bin/python3";
    const std::filesystem::path script =
        std::filesystem::temp_directory_path() / ("kavel_xlsx_read_" + std::to_string(::getpid()) + ".py");
    {
        // The enclosing block closes the stream, so the script is completely on disk before Python
        // starts.
        std::ofstream f(script);
        // repr prints a float so that strtod gets the same double back. Line breaks inside a value
        // are printed as a backslash and n, which keeps one record on one line.
        f << "import sys, openpyxl\n"
             "wb = openpyxl.load_workbook(sys.argv[1])\n"
             "for ws in wb.worksheets:\n"
             "    print('S\\t' + ws.title)\n"
             "    for row in ws.iter_rows():\n"
             "        for c in row:\n"
             "            if c.value is None: continue\n"
             "            v = repr(c.value) if isinstance(c.value, float) else str(c.value)\n"
             "            print('C\\t%s\\t%s\\t%s' % (ws.title, c.coordinate, v.replace('\\n', '\\\\n')))\n"
             "            if c.font is not None and c.font.b: print('B\\t%s\\t%s' % (ws.title, c.coordinate))\n";
    }
    // The error output is merged into the pipe, so a Python traceback ends up in the error text.
    const std::string cmd = python + " " + script.string() + " '" + path + "' 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) {
        wb.error = "popen failed";
        return wb;
    }
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // pclose waits for Python to finish, so the script is removed only after its last use.
    const int rc = ::pclose(pipe);
    std::filesystem::remove(script);
    if (rc != 0) {
        wb.error = out;
        return wb;
    }
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        // The last line may come without a line break.
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        start = end + 1;
        std::vector<std::string> f;
        std::size_t p = 0;
        while (true) {
            std::size_t q = line.find('\t', p);
            // Empty fields are kept and at least one is always added, so f[0] exists even for an
            // empty line.
            f.push_back(line.substr(p, q == std::string::npos ? std::string::npos : q - p));
            if (q == std::string::npos) break;
            p = q + 1;
        }
        if (f[0] == "S" && f.size() == 2) wb.sheets.push_back(f[1]);
        if (f[0] == "C" && f.size() == 4) {
            std::string v;
            for (std::size_t i = 0; i < f[3].size(); ++i) {
                // Turns the two characters written by the script back into one line break and
                // skips the second of them.
                if (f[3][i] == '\\' && i + 1 < f[3].size() && f[3][i + 1] == 'n') {
                    v += '\n';
                    ++i;
                } else {
                    v += f[3][i];
                }
            }
            wb.cells[{f[1], f[2]}] = v;
        }
        if (f[0] == "B" && f.size() == 3) wb.bold.push_back({f[1], f[2]});
    }
    wb.ok = true;
    return wb;
}

}  // namespace kavel_test
