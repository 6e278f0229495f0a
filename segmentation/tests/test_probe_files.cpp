// The probe program as a real child process, on the files of a model: folders of any name and
// depth, files that change between the probe's reads, the runtime's own log.
#include "test_support.h"
#include "engine/message_text.h"
#include "inode_reuse.h"
#include "protobuf_writer.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using ravel::test::lenField;
using ravel::test::varint;

struct ProbeRun {
    int code = -1;  // the exit code; -1 when the probe did not exit by itself
    std::string out, err;
};

// How the probe is started: its arguments as bytes (a path in any encoding among them), the folders
// it goes down into one at a time before it starts (a working directory of any depth), and entries
// added to its environment.
struct ProbeCall {
    ProbeCall(std::vector<std::string> a, std::vector<std::string> i = {}, std::vector<std::string> e = {},
              const char* p = RAVEL_PROBE_PATH)
        : args(std::move(a)), into(std::move(i)), environment(std::move(e)), program(p) {}
    std::vector<std::string> args;
    std::vector<std::string> into;
    std::vector<std::string> environment;
    const char* program;
};

ProbeRun runProbe(const ProbeCall& call) {
    ProbeRun run;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    for (const std::string& folder : call.into) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<std::string> words{call.program};
    words.insert(words.end(), call.args.begin(), call.args.end());
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> extra = call.environment;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (std::string& e : extra) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, call.program, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned == 0) {
        // Both streams to their ends; a probe that hangs is ended after five minutes, a guard
        // against a test that never ends, not a verdict.
        pollfd fds[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string* into[] = {&run.out, &run.err};
        int open = 2;
        while (open > 0) {
            if (::poll(fds, 2, 300000) == 0) {
                ::kill(pid, SIGKILL);
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buffer[65536];
                const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    into[i]->append(buffer, static_cast<size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status)) run.code = WEXITSTATUS(status);
    }
    ::close(out[0]);
    ::close(err[0]);
    return run;
}

// The lines of the probe's two streams that begin with "PROBE".
std::vector<std::string> probeLines(const ProbeRun& r) {
    std::vector<std::string> lines;
    for (const std::string* stream : {&r.out, &r.err})
        for (size_t start = 0; start < stream->size();) {
            size_t end = stream->find('\n', start);
            if (end == std::string::npos) end = stream->size();
            if (stream->compare(start, 5, "PROBE") == 0) lines.push_back(stream->substr(start, end - start));
            start = end + 1;
        }
    return lines;
}

std::string bytes(const QString& path) { return QFile::encodeName(path).toStdString(); }
std::string lib() { return bytes(qEnvironmentVariable("ORD_ONNXRUNTIME_LIB")); }
std::string okLine(const std::string& shownModel) {
    return "PROBE OK: provider=CPUExecutionProvider runtime=1.23.2 model=" + shownModel;
}

bool writeFile(int folder, const std::string& name, const QByteArray& content) {
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, content.constData(), static_cast<size_t>(content.size())) == content.size();
    return ::close(fd) == 0 && written;
}
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
QByteArray floats(std::initializer_list<float> values) {
    const std::vector<float> data(values);
    return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size() * sizeof(float)));
}

// Removes the folder `name` in the folder open on `parent` with all it holds, however deep: the
// walk goes by descriptors, so no path grows beyond what the system takes.
void removeTree(int parent, const std::string& name) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR* dir = ::fdopendir(fd)) {
            std::vector<std::pair<std::string, bool>> entries;
            while (const dirent* e = ::readdir(dir)) {
                const std::string entry = e->d_name;
                if (entry == "." || entry == "..") continue;
                struct stat st {};
                const bool folder = e->d_type == DT_DIR ||
                                    (e->d_type == DT_UNKNOWN && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                     S_ISDIR(st.st_mode));
                entries.emplace_back(entry, folder);
            }
            for (const auto& [entry, folder] : entries) {
                if (folder)
                    removeTree(fd, entry);
                else
                    ::unlinkat(fd, entry.c_str(), 0);
            }
            ::closedir(dir);
        } else {
            ::close(fd);
        }
    }
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// The folders QTemporaryDir cannot remove (too deep for a path, or named in bytes that are not
// UTF-8), removed by removeTree from the folder open on `parent` at the end of a test; the
// descriptor is closed then.
struct RemovedAtEnd {
    int parent;
    std::vector<std::string> names;
    ~RemovedAtEnd() {
        for (const std::string& name : names) removeTree(parent, name);
        if (parent >= 0) ::close(parent);
    }
};

}  // namespace

TEST(ProbeFiles, ModelsInFoldersOfAnyNameOrDepth) {
    // A folder named with a placeholder of the message texts, one whose name is not UTF-8, and one
    // whose absolute name is longer than a path may be (reached by a relative path from inside it):
    // the model, its external data and its sidecar are read there, and the lines quote the paths
    // as they were given, escaped.
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const std::string top = bytes(QFileInfo(root.path()).canonicalFilePath());
    const int rootFd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd, 0);
    const RemovedAtEnd cleanup{rootFd, {"deep", "n\xff"}};
    const QByteArray pointnet = readFile(QString::fromStdString(ravel::test::modelPath("pointnet_i.onnx")));
    const QByteArray pointnetSidecar = readFile(QString::fromStdString(ravel::test::modelPath("pointnet_i.onnx.meta.json")));
    ASSERT_FALSE(pointnet.isEmpty());
    ASSERT_FALSE(pointnetSidecar.isEmpty());

    // p%1q: a sidecar beyond the bound, whose refusal quotes its path and the bound.
    ASSERT_EQ(::mkdirat(rootFd, "p%1q", 0755), 0);
    ASSERT_TRUE(writeFile(rootFd, "p%1q/m.onnx", pointnet));
    ASSERT_TRUE(writeFile(rootFd, "p%1q/m.onnx.meta.json", {}));
    ASSERT_EQ(::truncate((top + "/p%1q/m.onnx.meta.json").c_str(), off_t{17} << 20), 0);
    // n\xff: the PointNet model with its sidecar, which it needs to pass.
    ASSERT_EQ(::mkdirat(rootFd, "n\xff", 0755), 0);
    ASSERT_TRUE(writeFile(rootFd, "n\xff/m.onnx", pointnet));
    ASSERT_TRUE(writeFile(rootFd, "n\xff/m.onnx.meta.json", pointnetSidecar));
    // deep/ddd.../ddd...: a model with external data, more than 4,096 bytes below the root.
    const QString external = root.filePath("external.onnx");
    ASSERT_TRUE(ravel::test::makeExternalDataModel(external, "w.bin"));
    ASSERT_EQ(::mkdirat(rootFd, "deep", 0755), 0);
    const std::vector<std::string> deep(24, std::string(200, 'd'));
    int level = ::openat(rootFd, "deep", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& component : deep) {
        ASSERT_EQ(::mkdirat(level, component.c_str(), 0755), 0);
        const int next = ::openat(level, component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(level);
        level = next;
        ASSERT_GE(level, 0);
    }
    ASSERT_TRUE(writeFile(level, "m.onnx", readFile(external)));
    ASSERT_TRUE(writeFile(level, "w.bin", floats({0.0f, 1000.0f})));
    ASSERT_EQ(::mkdirat(level, "nodata", 0755), 0);
    ASSERT_TRUE(writeFile(level, "nodata/m.onnx", readFile(external)));
    ::close(level);
    std::vector<std::string> down{top, "deep"};
    down.insert(down.end(), deep.begin(), deep.end());

    struct Case {
        const char* name;
        ProbeCall call;
        int code;
        std::string line;
    };
    const Case cases[] = {
        {"a placeholder in the folder's name", {{lib(), top + "/p%1q/m.onnx"}}, 6,
         "PROBE FAIL (model validation): manifest '" + top +
             "/p%1q/m.onnx.meta.json': the file is larger than 16 MiB, far beyond any manifest - refused"},
        {"a folder name that is not UTF-8", {{lib(), top + "/n\xff/m.onnx"}}, 0, okLine(top + "/n\\xff/m.onnx")},
        {"a folder deeper than a path", {{lib(), "m.onnx"}, down}, 0, okLine("m.onnx")},
        {"a folder deeper than a path, without the data", {{lib(), "nodata/m.onnx"}, down}, 5,
         "PROBE FAIL (session): could not create an ONNX session for nodata/m.onnx (external data location 'w.bin' is "
         "not a regular file in the model's folder nodata)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeRun r = runProbe(c.call);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(probeLines(r), std::vector<std::string>{c.line}) << r.err;
    }
}

TEST(ProbeFiles, TheRuntimesLogQuotesTheModelsNamesOnOneLine) {
    // An initializer that nothing uses, named with a line break and a forged result line: the
    // runtime's warning about it quotes the name escaped, so the probe's line is the only one that
    // begins with PROBE, on success as on failure.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray name = "x\nPROBE OK: provider=CPUExecutionProvider";
    // A float tensor of shape [1] (dims 1, data_type 2, name 8, raw_data 9), added to the graph as a
    // second graph field, which a protobuf parser merges into the first.
    const QByteArray unused = varint(1 << 3) + varint(1) + varint(2 << 3) + varint(1) + lenField(8, name) +
                              lenField(9, floats({1.0f}));
    const QString model = dir.filePath("m.onnx");
    QFile out(model);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(readFile(QString::fromStdString(ravel::test::modelPath("pointnet_i.onnx"))) +
              lenField(7, lenField(5, unused)));
    out.close();
    ASSERT_TRUE(QFile::copy(QString::fromStdString(ravel::test::modelPath("pointnet_i.onnx.meta.json")),
                            model + ".meta.json"));
    struct Case {
        const char* providers;
        int code;
        std::string line;
    };
    const Case cases[] = {
        {"cpu", 0, okLine(bytes(model))},
        {"CPU", 8, "PROBE FAIL (provider): requested CPU, but the session runs on CPUExecutionProvider"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.providers);
        const ProbeRun r = runProbe({{lib(), bytes(model), c.providers}});
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(probeLines(r), std::vector<std::string>{c.line}) << r.err;
        EXPECT_NE(r.err.find("[W:onnxruntime:"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Removing initializer 'x\\nPROBE OK: provider=CPUExecutionProvider'. It is not used by any "
                             "node and should be removed from the model.\n"),
                  std::string::npos)
            << r.err;
    }
}

TEST(ProbeFiles, TensorsBeyondTheMemoryAreRefusedBeforeTheirDataIsRead) {
    // 16,384 tensors of 1 GiB over the one GiB of w.bin (a sparse file): the runtime would copy
    // 16 TiB, which no machine has, so the model is refused before w.bin is read.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    constexpr int kTensors = 16384;
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    const auto entry = [](const QByteArray& key, const QByteArray& value) {
        return lenField(13, lenField(1, key) + lenField(2, value));
    };
    QByteArray graph = lenField(2, "g");
    for (int i = 0; i < kTensors; ++i)
        graph += lenField(5, varint(1 << 3) + varint(kGiB / 4) + varint(2 << 3) + varint(1) +
                                 lenField(8, "w" + QByteArray::number(i)) + entry("location", "w.bin") +
                                 entry("offset", "0") + entry("length", QByteArray::number(kGiB)) + varint(14 << 3) +
                                 varint(1));
    const QByteArray model = varint(1 << 3) + varint(8) + lenField(8, varint(2 << 3) + varint(17)) + lenField(7, graph);
    const QString path = dir.filePath("m.onnx");
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly) && out.write(model) == model.size());
    out.close();
    QFile data(dir.filePath("w.bin"));
    ASSERT_TRUE(data.open(QIODevice::WriteOnly) && data.resize(static_cast<qint64>(kGiB)));
    data.close();

    const ProbeRun r = runProbe({{lib(), bytes(path)}});
    EXPECT_EQ(r.code, 5) << r.err;
    const uint64_t copies = kTensors * kGiB;
    EXPECT_EQ(probeLines(r),
              std::vector<std::string>{"PROBE FAIL (session): could not create an ONNX session for " + bytes(path) +
                                       " (external data location 'w.bin' needs " + std::to_string(kGiB + copies) +
                                       " bytes (" + std::to_string(kGiB) + " for its file and " +
                                       std::to_string(copies) +
                                       " for the runtime's copies of its tensors), more than the memory available)"});
}

TEST(ProbeFiles, ANewFileUnderTheNumberOfAFileReadBeforeIsReadItself) {
    // The model's tensors lie in a.bin (4 bytes), c.bin and b.bin (12 bytes, the tensor at offset
    // 8). While c.bin is read, a.bin is removed and b.bin made, taking a.bin's inode number: b.bin
    // is read for itself, not served a.bin's 4 bytes (which the runtime would refuse as too short).
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir().mkpath(dir.filePath("model")));
    const QString folder = dir.filePath("model");
    ASSERT_TRUE(ravel::test::writeFloats(folder + "/a.bin", {0.0f}));
    ASSERT_TRUE(ravel::test::writeFloats(folder + "/c.bin", {0.0f, 1000.0f}));
    ASSERT_TRUE(ravel::test::writeFloats(dir.filePath("b-content.bin"), {0.0f, 0.0f, 0.0f}));
    const QString model = folder + "/m.onnx";
    ASSERT_TRUE(ravel::test::makeExternalDataModelPerTensor(model, {"a.bin", "c.bin", "b.bin"}, false));
    struct stat a {};
    ASSERT_EQ(::stat(bytes(folder + "/a.bin").c_str(), &a), 0);

    const ProbeRun r = runProbe({{lib(), bytes(model)},
                                 {},
                                 {"RAVEL_PROBE_SEAM=2\treuse\t" + bytes(folder + "/a.bin") + "\t" +
                                  bytes(folder + "/b.bin") + "\t" + bytes(dir.filePath("b-content.bin"))},
                                 RAVEL_PROBE_SEAM_PATH});
    struct stat b {};
    ASSERT_EQ(::stat(bytes(folder + "/b.bin").c_str(), &b), 0) << "the probe did not reach its second read";
    if (b.st_ino != a.st_ino) GTEST_SKIP() << "the file system gave b.bin another inode number than a.bin's";
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(probeLines(r), std::vector<std::string>{okLine(bytes(model))}) << r.err;
}

TEST(ProbeFiles, TheManifestIsReadFromTheFolderTheModelWasReadFrom) {
    // The model's folder is replaced, by one whose sidecar is an error, while its external data is
    // read: the probe reads the sidecar, and the embedded manifest, from the folder it opened.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath("model");
    const QString other = dir.filePath("other");
    ASSERT_TRUE(QDir().mkpath(folder) && QDir().mkpath(other));
    const QString model = folder + "/m.onnx";
    ASSERT_TRUE(ravel::test::makeExternalDataModel(model, "w.bin"));
    ASSERT_TRUE(ravel::test::writeFloats(folder + "/w.bin", {0.0f, 1000.0f}));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(ravel::test::modelPath("pointnet_i.onnx.meta.json")),
                            model + ".meta.json"));
    QFile wrong(other + "/m.onnx.meta.json");
    ASSERT_TRUE(wrong.open(QIODevice::WriteOnly) && wrong.write(R"({"output": {"kind": "votes"}})") > 0);
    wrong.close();

    const ProbeRun r = runProbe({{lib(), bytes(model)},
                                 {},
                                 {"RAVEL_PROBE_SEAM=1\tswap\t" + bytes(folder) + "\t" + bytes(other)},
                                 RAVEL_PROBE_SEAM_PATH});
    ASSERT_TRUE(QFileInfo::exists(folder + ".away")) << "the probe did not reach its first read";
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(probeLines(r), std::vector<std::string>{okLine(bytes(model))}) << r.err;
}
