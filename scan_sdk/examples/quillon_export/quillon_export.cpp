// Exports a scene file as a LAZ point cloud through libQuillon_x64.so, then has laz-perf decode
// the file and report its points and bounds.
//
// usage: quillon_export [scene.ql [output.laz [check_export.js]]]
// Without arguments it exports the bundled sample scene.
#include "QuillonAPI.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

extern char** environ;

namespace {

// Runs node on the check script in its summary mode; node's exit status, or -1.
int decodeWithLazPerf(const std::string& script, const std::string& laz) {
    std::string node = "node", mode = "--summary", scriptArg = script, file = laz;
    char* argv[] = {node.data(), scriptArg.data(), mode.data(), file.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "node", nullptr, nullptr, argv, environ) != 0) {
        std::cerr << "node was not found: the file cannot be decoded with laz-perf\n";
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

} // namespace

int main(int argc, char** argv) {
    const std::string scenePath = argc > 1 ? argv[1] : QUILLON_SAMPLE_SCENE;
    const std::string output = argc > 2 ? argv[2] : QUILLON_SAMPLE_OUTPUT;
    const std::string script = argc > 3 ? argv[3] : QUILLON_CHECK_SCRIPT;
    const std::string logPath = output + ".open.log";

    QuillonAPI api;
    const int opened = api.open(scenePath.c_str(), logPath.c_str());
    std::cout << "open " << scenePath << ": " << opened << "\n";
    {
        std::ifstream log(logPath);
        for (std::string line; std::getline(log, line);) std::cout << "  " << line << "\n";
    }
    std::remove(logPath.c_str());
    if (opened != 0) return 1;
    std::cout << "frames: " << api.getFrameCount() << "\n";

    int exported = -1;
    try {
        exported = api.exportLAS(output.c_str(), true);
    } catch (const std::exception& e) {
        std::cerr << "export failed while writing " << output << ": " << e.what() << "\n";
        return 1;
    }
    if (exported != 0) {
        std::cerr << "export refused: " << output << " cannot be written\n";
        return 1;
    }
    std::cout << "exported " << output << "\n";
    std::cout.flush();
    return decodeWithLazPerf(script, output) == 0 ? 0 : 1;
}
