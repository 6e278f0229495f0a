// Exports fixture scenes as LAS and LAZ into a folder, with a manifest of the header offsets
// each must carry, for the cross-check of the LAZ files with laz-perf.
#include "QuillonAPI.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

// Each scene is opened once and exported twice from the same QuillonAPI object, LAS before LAZ,
// and enters the manifest only after both exports succeed. The first failure ends the run with
// status 1, leaving exports.json without its closing bracket.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: write_export_cases <fixture folder> <output folder>\n";
        return 2;
    }
    const std::string fixtures = argv[1], dir = argv[2];
    std::filesystem::create_directories(dir);
    struct Case {
        const char* scene;
        double offset[3];
    };
    // The expected offsets are stated here, not read back from the exports, so a wrong header
    // cannot alter the manifest.
    const Case cases[] = {
        {"marker", {0, 0, 0}},  {"translated", {-12.5, 3.25, -7.0}}, {"gravity", {0, 0, 0}},
        {"posed", {0, 0, 0}},   {"distorted", {0, 0, 0}},             {"halfres", {0, 0, 0}},
        {"empty", {0, 0, 0}},   {"noframes", {0, 0, 0}},              {"big", {0, 0, 0}},
        {"mixed", {0, 0, 0}},
    };
    std::ofstream manifest(dir + "/exports.json");
    manifest << "[\n";
    bool first = true;
    for (const Case& c : cases) {
        QuillonAPI api;
        const std::string scene = fixtures + "/" + c.scene + ".ql";
        if (api.open(scene.c_str(), nullptr) != 0) {
            std::cerr << "cannot open " << scene << "\n";
            return 1;
        }
        for (bool compress : {false, true}) {
            const std::string out = dir + "/" + c.scene + (compress ? ".laz" : ".las");
            if (api.exportLAS(out.c_str(), compress) != 0) {
                std::cerr << "export failed: " << out << "\n";
                return 1;
            }
        }
        char line[256];
        // The separator precedes every entry but the first, since JSON allows no trailing comma.
        // Seventeen significant digits let any double survive the text unchanged; -7.0 is written
        // as -7.
        std::snprintf(line, sizeof line, "%s  {\"name\": \"%s\", \"offset\": [%.17g, %.17g, %.17g]}",
                      first ? "" : ",\n", c.scene, c.offset[0], c.offset[1], c.offset[2]);
        manifest << line;
        first = false;
    }
    manifest << "\n]\n";
    // Stream errors persist, so a manifest that failed to open also gives 1 here.
    return manifest.good() ? 0 : 1;
}
