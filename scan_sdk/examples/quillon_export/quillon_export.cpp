// Exports a scene file as a LAS or LAZ point cloud through libQuillon_x64.so, then has laz-perf
// check the file and report its points and bounds. Frames the export passes over are named first.
//
// usage: quillon_export [scene.ql [output.las|output.laz [check_export.js]]]
// The output's ending chooses the form: .las uncompressed LAS, .laz compressed LAZ. Without an
// output the scene is exported as LAZ beside itself, its ending replaced by .laz; without
// arguments that is the bundled sample scene. The third argument is the check script node
// runs (the project's scripts/node/check_export.js by default). Coordinates are in the scene's
// depth unit, not in metres. The program creates, changes and removes no file but its output and
// the open's log in a private temporary folder of its own.
#include "QuillonAPI.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <new>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace {

// The line the check script prints when the file's records agree with its header.
const std::string kConfirmation = "EXPORT OK";

// Whether a line of the check's output is its confirmation: EXPORT OK as the script prints it,
// followed by ':', a space or the line's end (so "EXPORT OKAY?" is not). lineStart holds the
// line's first kConfirmation.size() + 1 bytes.
bool isConfirmation(const std::string& lineStart) {
    if (lineStart == kConfirmation) return true;
    return lineStart.size() == kConfirmation.size() + 1 && lineStart.compare(0, kConfirmation.size(), kConfirmation) == 0 &&
           (lineStart.back() == ':' || lineStart.back() == ' ');
}

// Runs node on the check script in its summary mode (LAS or LAZ), its standard output passed on
// as it comes. True only when the script exits with 0 and printed an EXPORT OK line (see
// isConfirmation): a script that exits with 0 without that line, or prints it and fails, has
// not confirmed the file. Otherwise one line on stderr says why the written file is not
// confirmed.
bool checkWithLazPerf(const std::string& script, const std::string& path) {
    std::string node = "node", mode = "--summary", scriptArg = script, file = path;
    char* argv[] = {node.data(), scriptArg.data(), mode.data(), file.data(), nullptr};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        std::cerr << path << " was written but cannot be checked: no pipe to the check\n";
        return false;
    }
    // The check's standard output goes to the pipe; where that cannot be arranged, the check is
    // not run (its output would reach the terminal, not the test for its confirmation).
    posix_spawn_file_actions_t actions;
    int arranged = posix_spawn_file_actions_init(&actions);
    if (arranged == 0) {
        arranged = posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (arranged != 0) posix_spawn_file_actions_destroy(&actions);
    }
    if (arranged != 0) {
        ::close(out[0]);
        ::close(out[1]);
        std::cerr << path << " was written but cannot be checked: the check's output cannot be redirected ("
                  << std::strerror(arranged) << ")\n";
        return false;
    }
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
                confirmed = confirmed || isConfirmation(lineStart);
                lineStart.clear();
            } else if (lineStart.size() <= kConfirmation.size()) {
                lineStart += buffer[i];
            }
        }
    }
    confirmed = confirmed || isConfirmation(lineStart);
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

// Why exportLAS refused an output (-1), from the errno it left (`cause`): the scene's export pose
// (EDOM), the system's error where there is one, or else a refusal of the export's own that
// the example tells from outside: the output is the scene itself, a symbolic link to nothing,
// or not a regular file.
std::string refusalReason(const std::string& scenePath, const std::string& output, int cause) {
    if (cause == EDOM) return scenePath + " gives the export nothing to write from (no finite export pose)";
    std::string folder = std::filesystem::path(output).parent_path().string();
    if (folder.empty()) folder = ".";
    struct stat st {};
    if (cause != 0) {
        if (cause == ENOENT && (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
            return "the folder " + folder + " does not exist";
        return output + " cannot be written: " + std::strerror(cause);
    }
    std::error_code ec;
    if (std::filesystem::equivalent(output, scenePath, ec) && !ec)
        return output + " is the scene itself: exporting onto it would destroy it";
    if (::lstat(output.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(output.c_str(), &st) != 0)
        return output + " is a symbolic link to nothing: the export creates no file through it";
    if (::stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return output + " is not a regular file";
    return output + " was refused: what stood at that name was no regular file the export could write";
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

// A folder of the example's own for the open's log, made by mkdtemp under $TMPDIR (or /tmp) with
// mode 0700: no other user can put, link or replace a name in it, and no file of the user's is
// at the log's name, so the log read back is the one the library wrote. The log and the folder
// go with the object, also when the open throws. Both paths are built before the folder is
// made, in buffers of the object's own: nothing is allocated while there is a folder to remove,
// so an exception unwinding past the object (std::bad_alloc among them) removes it.
class PrivateLogFolder {
public:
    PrivateLogFolder() {
        const char* tmp = std::getenv("TMPDIR");
        parent_ = tmp && *tmp ? tmp : "/tmp";
        const int length = std::snprintf(folder_, sizeof folder_, "%s/quillon_export.XXXXXX", parent_.c_str());
        if (length < 0 || static_cast<std::size_t>(length) + sizeof kLogName > sizeof folder_) {
            error_ = ENAMETOOLONG;
            return;
        }
        std::snprintf(log_, sizeof log_, "%s%s", folder_, kLogName);
        if (!::mkdtemp(folder_)) {
            error_ = errno;
            return;
        }
        // mkdtemp filled in the folder's name: the log's path takes it.
        std::memcpy(log_, folder_, static_cast<std::size_t>(length));
        made_ = true;
    }
    ~PrivateLogFolder() {
        if (!made_) return;
        ::unlink(log_);
        ::rmdir(folder_);
    }
    PrivateLogFolder(const PrivateLogFolder&) = delete;
    PrivateLogFolder& operator=(const PrivateLogFolder&) = delete;

    bool made() const { return made_; }
    const char* logPath() const { return log_; }
    // Why there is no folder, in one line.
    std::string failure() const {
        return "no log of the open: no private folder can be made under " + parent_ + " (" + std::strerror(error_) + ")";
    }

private:
    static constexpr char kLogName[] = "/open.log";
    std::string parent_;
    char folder_[PATH_MAX] = {};
    char log_[PATH_MAX] = {};
    bool made_ = false;
    int error_ = 0;
};

// Bounds of what the log prints. The library writes a dozen short lines; a line or a log past
// these is cut with a note rather than flooding the terminal.
constexpr std::size_t kLogLineBytes = 256;
constexpr std::size_t kLogBytes = 64 * 1024;

// Adds one byte of the log to a printed line: printable ASCII as it is, any other byte as \xNN,
// so that no control sequence of a scene's text reaches the terminal.
void appendPrintable(std::string& line, unsigned char byte) {
    if (byte >= 0x20 && byte < 0x7f) {
        line += static_cast<char>(byte);
        return;
    }
    static const char digits[] = "0123456789abcdef";
    line += "\\x";
    line += digits[byte >> 4];
    line += digits[byte & 15];
}

// Prints the open's log, each line indented under the open line. It is read through a
// descriptor opened without following a link and only when that is a regular file, at most
// kLogBytes of it, each line cut at kLogLineBytes.
void printOpenLog(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    std::string line;
    std::size_t lineBytes = 0, total = 0;
    bool more = false;
    const auto endLine = [&] {
        std::cout << "  " << line << (lineBytes > kLogLineBytes ? " ... (line cut)" : "") << "\n";
        line.clear();
        lineBytes = 0;
    };
    char buffer[4096];
    for (;;) {
        const std::size_t want = std::min(sizeof buffer, kLogBytes + 1 - total);
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && !more; ++i, ++total) {
            if (total == kLogBytes) {
                more = true;
            } else if (buffer[i] == '\n') {
                endLine();
            } else if (++lineBytes <= kLogLineBytes) {
                appendPrintable(line, static_cast<unsigned char>(buffer[i]));
            }
        }
        if (more) break;
    }
    ::close(fd);
    if (lineBytes > 0) endLine();
    if (more) std::cout << "  ... (the log is longer than " << kLogBytes << " bytes: the rest is not shown)\n";
}

// Why the export passes over the frame that is open, as far as the frame queries show it; empty
// when they show nothing. The export passes over a frame without a depth image, and one whose
// colour image does not cover its depth image. A colour image stored at half resolution covers
// it from half its size on, and the header does not tell which frames store it so: a colour
// image under half the depth image is passed over either way, one between half and full size
// is taken to be a half-resolution one.
std::string passedOverReason(const QuillonAPI& api) {
    const QL_SizePos depth = api.frameDepthMapSize();
    const QL_SizePos colour = api.frameColorMapSize();
    if (depth.x < 1 || depth.y < 1) return "has no depth image";
    if (2 * static_cast<std::int64_t>(colour.x) < depth.x || 2 * static_cast<std::int64_t>(colour.y) < depth.y)
        return "has a colour image of " + std::to_string(colour.x) + " x " + std::to_string(colour.y) +
               ", under half its depth image of " + std::to_string(depth.x) + " x " + std::to_string(depth.y);
    return {};
}

// Opens every frame as the export does and names, one line each on stderr, those it will pass
// over and why; the export still writes the others. The number named.
int reportPassedOverFrames(QuillonAPI& api, const std::string& scenePath) {
    const int frames = api.getFrameCount();
    int passedOver = 0;
    for (int i = 0; i < frames; ++i) {
        std::string problem;
        try {
            const int code = api.openFrame(i);
            if (code == 8)
                problem = "has no usable camera (openFrame status 8)";
            else if (code != 0)
                problem = "cannot be read (openFrame status " + std::to_string(code) + ")";
            else
                problem = passedOverReason(api);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            problem = "cannot be read: " + currentExceptionCause();
        }
        if (problem.empty()) continue;
        ++passedOver;
        std::cout.flush();
        std::cerr << "frame " << i << " of " << scenePath << " " << problem << "; the export passes it over\n";
    }
    api.closeFrame();
    return passedOver;
}

// Opens the scene, prints its summary, exports it and checks the file; the exit status.
int exportScene(const std::string& scenePath, const std::string& output, const std::string& script, bool compress) {
    QuillonAPI api;
    int opened = -1;
    {
        // The open's log in a folder of its own, whatever the output's folder is: printed, then
        // removed with the folder, also when the open throws.
        const PrivateLogFolder log;
        opened = api.open(scenePath.c_str(), log.made() ? log.logPath() : nullptr);
        std::cout << "open " << scenePath << ": " << opened << "\n";
        if (log.made()) {
            printOpenLog(log.logPath());
        } else {
            std::cout.flush();
            std::cerr << log.failure() << "\n";
        }
    }
    if (opened != 0) return 1;
    const int frames = api.getFrameCount();
    std::cout << "frames: " << frames << "\n";
    const int passedOver = reportPassedOverFrames(api, scenePath);

    int exported = -1, cause = 0;
    try {
        exported = api.exportLAS(output.c_str(), compress);
        cause = errno;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        std::cerr << "export failed while writing " << output << ": " << e.what() << "\n";
        return 1;
    }
    if (exported != 0) {
        std::cerr << "export refused: " << refusalReason(scenePath, output, cause) << "\n";
        return 1;
    }
    std::cout << "exported " << output << (compress ? " (LAZ)" : " (LAS)") << "\n";
    std::cout.flush();
    // A file without a single frame's points is no export of the scene (a scene of no frames is
    // exported as the empty file it is).
    if (frames > 0 && passedOver == frames) {
        std::cerr << output << " was written without points: no frame of " << scenePath << " can be exported\n";
        return 1;
    }
    return checkWithLazPerf(script, output) ? 0 : 1;
}

// The program after its --help: the exit status.
int run(int argc, char** argv) {
    const std::string scenePath = argc > 1 ? argv[1] : QUILLON_SAMPLE_SCENE;
    const std::string output = argc > 2 ? argv[2] : defaultOutput(scenePath);
    const std::string script = argc > 3 ? argv[3] : QUILLON_CHECK_SCRIPT;
    const int form = outputForm(output);
    if (argc > 4 || form < 0) {
        std::cerr << kUsage;
        return 2;
    }
    return exportScene(scenePath, output, script, form == 1);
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
                         "The open's log is kept in a private temporary folder and printed under the\n"
                         "open line. Frames the export passes over (they cannot be read, have no\n"
                         "usable camera, no depth image, or too small a colour image) are named on\n"
                         "stderr; when it passes over every frame, the file is written but the\n"
                         "program exits with 1.\n"
                         "An output that is the scene file itself is refused. Coordinates are in the\n"
                         "scene's depth unit, not in metres.\n";
            return 0;
        }
    const char* scene = argc > 1 ? argv[1] : QUILLON_SAMPLE_SCENE;
    // The facade reports through status codes, but a scene that defeats one of the reader's
    // named checks ends the call with an exception: each becomes one line and status 1. So does
    // memory running out, told without allocating any more.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::cout.flush();
        std::fprintf(stderr, "cannot export %s: out of memory\n", scene);
        return 1;
    } catch (...) {
        std::cout.flush();
        try {
            const std::string cause = currentExceptionCause();
            std::cerr << "cannot read " << scene << ": " << cause << "\n";
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "cannot export %s: out of memory\n", scene);
        }
        return 1;
    }
}
