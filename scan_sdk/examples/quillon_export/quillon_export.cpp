// Exports a scene file as a LAS or LAZ point cloud through libQuillon_x64.so, then has laz-perf
// check the file and report its points and bounds. Frames the export passes over because they
// cannot be read are named first.
//
// usage: quillon_export [scene.ql [output.las|output.laz [check_export.js]]]
// The output's ending chooses the form: .las uncompressed LAS, .laz compressed LAZ. Without an
// output the scene is exported as LAZ beside itself, its ending replaced by .laz; without
// arguments that is the bundled sample scene. The third argument is the check script node
// runs (the project's scripts/node/check_export.js by default). Coordinates are in the scene's
// depth unit, not in metres.
#include "QuillonAPI.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>

extern char** environ;

namespace {

// The line the check script prints when the file's records agree with its header.
const std::string kConfirmation = "EXPORT OK";

// Runs node on the check script in its summary mode (LAS or LAZ), its standard output passed on
// as it comes. True only when the script exits with 0 and printed a line beginning with EXPORT
// OK: a script that exits with 0 without that line, or prints it and fails, has not confirmed
// the file. Otherwise one line on stderr says why the written file is not confirmed.
bool checkWithLazPerf(const std::string& script, const std::string& path) {
    std::string node = "node", mode = "--summary", scriptArg = script, file = path;
    char* argv[] = {node.data(), scriptArg.data(), mode.data(), file.data(), nullptr};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        std::cerr << path << " was written but cannot be checked: no pipe to the check\n";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        std::cerr << "node was not found: " << path << " was written but cannot be checked with laz-perf\n";
        return false;
    }
    // Only the start of each line is kept: enough to tell the confirmation, whatever the script
    // prints.
    bool confirmed = false;
    std::string lineStart;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::cout.write(buffer, n);
        std::cout.flush();
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                confirmed = confirmed || lineStart == kConfirmation;
                lineStart.clear();
            } else if (lineStart.size() < kConfirmation.size()) {
                lineStart += buffer[i];
            }
        }
    }
    confirmed = confirmed || lineStart == kConfirmation;
    ::close(out[0]);
    int status = 0;
    pid_t waited = 0;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    std::string why;
    if (waited != pid)
        why = "the status of " + script + " could not be read";
    else if (!WIFEXITED(status))
        why = script + " was ended by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    else if (WEXITSTATUS(status) != 0)
        why = script + " exited with status " + std::to_string(WEXITSTATUS(status));
    else if (!confirmed)
        why = script + " printed no " + kConfirmation + " line";
    if (why.empty()) return true;
    std::cerr << path << " was written but not confirmed: " << why << "\n";
    return false;
}

const char* const kUsage = "usage: quillon_export [scene.ql [output.las|output.laz [check_export.js]]]\n";

// The form the output's name asks for: 0 LAS, 1 LAZ, -1 neither (the ending, in any case).
int outputForm(const std::string& output) {
    if (output.size() < 4) return -1;
    std::string ending = output.substr(output.size() - 4);
    std::transform(ending.begin(), ending.end(), ending.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ending == ".las") return 0;
    if (ending == ".laz") return 1;
    return -1;
}

// Why exportLAS refused an output (-1), as far as the example can tell from outside: the
// output is the scene itself, its folder or the output itself, otherwise the scene.
std::string refusalReason(const std::string& scenePath, const std::string& output) {
    std::error_code ec;
    if (std::filesystem::equivalent(output, scenePath, ec) && !ec)
        return output + " is the scene itself: exporting onto it would destroy it";
    std::string folder = std::filesystem::path(output).parent_path().string();
    if (folder.empty()) folder = ".";
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "the folder " + folder + " does not exist";
    if (::stat(output.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return output + " is not a regular file";
        if (::access(output.c_str(), W_OK) != 0) return output + " is not writable";
    } else if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return "the folder " + folder + " is not writable";
    }
    return scenePath + " gives the export nothing to write from (no finite export pose)";
}

// The output when none is given: beside the scene, its ending replaced by .laz (scan.ql gives
// scan.laz), so that a user's scene never overwrites the sample's export in the build tree.
std::string defaultOutput(const std::string& scenePath) {
    return std::filesystem::path(scenePath).replace_extension(".laz").string();
}

// An exception's text without the white space around it.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// What the exception being handled says, in one line; called inside a catch block.
std::string currentExceptionCause() {
    try {
        throw;
    } catch (const HVInternalException& e) {
        return "the reader's consistency check failed (" + trimmed(e.what()) + ")";
    } catch (const velm_interface::ReadException& e) {
        return "scene read error " + std::to_string(e.code);
    } catch (const tarvolinde_interface::ReadException& e) {
        return "exchange-file read error " + std::to_string(e.code);
    } catch (const std::exception& e) {
        return trimmed(e.what());
    } catch (...) {
        return "an unknown exception";
    }
}

// Opens every frame as the export does and names, one line each on stderr, those it will pass
// over because they cannot be read; the export still writes the others.
void reportUnreadableFrames(QuillonAPI& api, const std::string& scenePath) {
    const int frames = api.getFrameCount();
    for (int i = 0; i < frames; ++i) {
        std::string problem;
        try {
            const int code = api.openFrame(i);
            if (code == 8)
                problem = "has no usable camera (openFrame status 8)";
            else if (code != 0)
                problem = "cannot be read (openFrame status " + std::to_string(code) + ")";
        } catch (...) {
            problem = "cannot be read: " + currentExceptionCause();
        }
        if (problem.empty()) continue;
        std::cout.flush();
        std::cerr << "frame " << i << " of " << scenePath << " " << problem << "; the export passes it over\n";
    }
    api.closeFrame();
}

// Opens the scene, prints its summary, exports it and checks the file; the exit status.
int exportScene(const std::string& scenePath, const std::string& output, const std::string& script, bool compress) {
    QuillonAPI api;
    int opened = -1;
    {
        // The open's log beside the output: removed once printed, also when the open throws.
        struct LogFile {
            std::string path;
            ~LogFile() { std::remove(path.c_str()); }
        } log{output + ".open.log"};
        opened = api.open(scenePath.c_str(), log.path.c_str());
        std::cout << "open " << scenePath << ": " << opened << "\n";
        std::ifstream lines(log.path);
        for (std::string line; std::getline(lines, line);) std::cout << "  " << line << "\n";
    }
    if (opened != 0) return 1;
    std::cout << "frames: " << api.getFrameCount() << "\n";
    reportUnreadableFrames(api, scenePath);

    int exported = -1;
    try {
        exported = api.exportLAS(output.c_str(), compress);
    } catch (const std::exception& e) {
        std::cerr << "export failed while writing " << output << ": " << e.what() << "\n";
        return 1;
    }
    if (exported != 0) {
        std::cerr << "export refused: " << refusalReason(scenePath, output) << "\n";
        return 1;
    }
    std::cout << "exported " << output << (compress ? " (LAZ)" : " (LAS)") << "\n";
    std::cout.flush();
    return checkWithLazPerf(script, output) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << kUsage << "Exports the scene (default: the bundled sample scene) as uncompressed LAS\n"
                         "for a .las output, compressed LAZ for a .laz output (default: beside the\n"
                         "scene, its ending replaced by .laz), then checks the file with laz-perf:\n"
                         "node runs check_export.js (default: the project's scripts/node copy); the\n"
                         "program exits with 0 only when the check exits with 0 and prints EXPORT OK,\n"
                         "and without node the export is written but the program exits with 1.\n"
                         "Frames that cannot be read are named on stderr and left out of the export.\n"
                         "An output that is the scene file itself is refused. Coordinates are in the\n"
                         "scene's depth unit, not in metres.\n";
            return 0;
        }
    const std::string scenePath = argc > 1 ? argv[1] : QUILLON_SAMPLE_SCENE;
    const std::string output = argc > 2 ? argv[2] : defaultOutput(scenePath);
    const std::string script = argc > 3 ? argv[3] : QUILLON_CHECK_SCRIPT;
    const int form = outputForm(output);
    if (argc > 4 || form < 0) {
        std::cerr << kUsage;
        return 2;
    }
    // The facade reports through status codes, but a scene that defeats one of the reader's
    // named checks ends the call with an exception: each becomes one line and status 1.
    try {
        return exportScene(scenePath, output, script, form == 1);
    } catch (...) {
        const std::string cause = currentExceptionCause();
        std::cout.flush();
        std::cerr << "cannot read " << scenePath << ": " << cause << "\n";
        return 1;
    }
}
