// The probe program driven as a real child process.
#include "test_support.h"
#include "engine/message_text.h"
#include "engine/regular_file.h"
#include "model/manifest.h"
#include "protobuf_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <iterator>
#include <thread>

namespace {
// Makes openat2 fail with `error` in the calling process and the programs it starts, as a kernel
// without it (ENOSYS) or a sandbox that forbids it (EPERM) has it.
bool refuseOpenat2(int error) {
#if defined(__x86_64__)
    constexpr uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
#else
#error "the seccomp filter here knows the x86-64 and AArch64 system call tables only"
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// For runProbe: a kernel where openat2 fails with `error`, or this kernel as it is (0).
std::function<bool()> inKernel(int error) {
    if (error == 0) return {};
    return [error] { return refuseOpenat2(error); };
}

// Lets the calling process open at most `count` descriptors at once.
bool limitDescriptors(rlim_t count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < count) return false;
    limit.rlim_cur = count;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Takes from the calling process and the programs it starts the capabilities that pass over file
// permissions (root has them, and would be given them again by exec), so that a file whose mode
// closes it cannot be opened. Others have them not at all.
bool obeyFilePermissions() {
    if (::geteuid() != 0) return true;
    return ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
           ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0;
}

struct ProbeRun {
    int code;
    QString out, err;
    bool crashed;
    bool finished;  // false: still running after the wait, then killed
};
// `inChild`, when given, runs in the child before the probe starts (it sets up the conditions
// the probe meets); the child ends with 125 when it gives false.
ProbeRun runProbe(const QStringList& args, const QString& workingDir = {}, int waitMs = 120000,
                  const std::function<bool()>& inChild = {}) {
    QProcess p;
    if (!workingDir.isEmpty()) p.setWorkingDirectory(workingDir);
    if (inChild)
        p.setChildProcessModifier([inChild] {
            if (!inChild()) ::_exit(125);
        });
    p.start(QStringLiteral(RAVEL_PROBE_PATH), args);
    const bool finished = p.waitForFinished(waitMs);
    if (!finished) {
        p.kill();
        p.waitForFinished();
    }
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError()),
            p.exitStatus() == QProcess::CrashExit, finished};
}

// The probe's one FAIL line in its standard error (the runtime may log lines of its own).
QString failLine(const ProbeRun& r) {
    const qsizetype at = r.err.indexOf("PROBE FAIL");
    return at < 0 ? QString() : r.err.mid(at).section('\n', 0, 0);
}

bool makeFifo(const QString& path) { return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0; }

// The class weights a PointNet test graph reads as external data: float32 0 and 1000.
bool writeWeights(const QString& path) { return ravel::test::writeFloats(path, {0.0f, 1000.0f}); }

// A copy of the PointNet test model at `model` with `manifest` as its sidecar.
bool writeModelWithSidecar(const QString& model, const QByteArray& manifest) {
    if (!QFile::copy(QString::fromStdString(ravel::test::modelPath("pointnet_i.onnx")), model)) return false;
    QFile sidecar(model + ".meta.json");
    return sidecar.open(QIODevice::WriteOnly) && sidecar.write(manifest) == manifest.size();
}

using ravel::test::lenField;
using ravel::test::makeExternalDataModel;
using ravel::test::varint;
}  // namespace

TEST(Probe, ExitCodeTable) {
    const QString lib = qEnvironmentVariable("ORD_ONNXRUNTIME_LIB");
    auto model = [](const char* name) { return QString::fromStdString(ravel::test::modelPath(name)); };
    struct Case {
        const char* name;
        QStringList args;
        int code;
        QString line;  // start of the one output line
    };
    const Case cases[] = {
        {"no arguments", {}, 3, "usage: qRavelProbe <onnxruntime-library> <model.onnx> [providers comma-separated, default cpu]\n"},
        {"only the runtime", {lib}, 3, "usage: "},
        {"bad runtime path", {"/nonexistent/libonnxruntime.so.1", model("pointnet_i.onnx")}, 4,
         "PROBE FAIL (runtime load): /nonexistent/libonnxruntime.so.1: could not be loaded ("},
        {"garbage model", {lib, model("not_a_model.onnx")}, 5, "PROBE FAIL (session): could not create an ONNX session for "},
        {"feature mismatch", {lib, model("fkaconv_feat4.onnx")}, 6,
         "PROBE FAIL (model validation): the graph's 'features' input expects 4 channels, but the manifest declares "
         "in_channels=1\n"},
        {"warm-up failure", {lib, model("runfail.onnx")}, 7, "PROBE FAIL (inference): warm-up inference failed: Run failed: "},
        {"unknown provider", {lib, model("pointnet_i.onnx"), "CPU"}, 8,
         "PROBE FAIL (provider): requested CPU, but the session runs on CPUExecutionProvider\nCPU: not provided by this "
         "ONNX Runtime build ("},
        {"cuda alias falls back", {lib, model("pointnet_i.onnx"), "cuda,cpu"}, 8,
         "PROBE FAIL (provider): requested CUDAExecutionProvider, but the session runs on CPUExecutionProvider\n"
         "CUDAExecutionProvider: CUDAExecutionProvider cannot be initialized: "},
        {"success", {lib, model("fkaconv_i.onnx")}, 0,
         "PROBE OK: provider=CPUExecutionProvider runtime=1.23.2 model=" + model("fkaconv_i.onnx") + "\n"},
        {"only commas", {lib, model("pointnet_i.onnx"), ",,,"}, 0, "PROBE OK: provider=CPUExecutionProvider "},
        {"sphereformer graph", {lib, model("sphereformer.onnx")}, 0,
         "PROBE OK: provider=CPUExecutionProvider runtime=1.23.2 model=" + model("sphereformer.onnx") + "\n"},
        {"input fixed beyond 2 GB", {lib, model("pointnet_wide_fixed.onnx")}, 7,
         "PROBE FAIL (inference): probe: could not create the input tensor for 'points'\n"},
        {"open channels of 2^20 points", {lib, model("pointnet_open_1m.onnx")}, 7,
         "PROBE FAIL (inference): probe: could not create the input tensor for 'points'\n"},
        {"open channels of 60000 points", {lib, model("pointnet_open_60k.onnx")}, 7,
         "PROBE FAIL (inference): probe: could not create the input tensor for 'points'\n"},
        // Each table fits the 2 GB, the third one takes all of them beyond it.
        {"index inputs beyond 2 GB together", {lib, model("fkaconv_wide_tables.onnx")}, 7,
         "PROBE FAIL (inference): probe: could not create the input tensor for 'idx2'\n"},
        {"sphereformer misfit", {lib, model("sphere_car_q1.onnx")}, 6,
         "PROBE FAIL (model validation): input 'car_q1' must have the fixed shape [1024, 3] (the graph declares "
         "[1024, 2]) - the manifest adapter.caps do not match this export\n"},
    };
    for (const Case& c : cases) {
        const ProbeRun r = runProbe(c.args);
        EXPECT_FALSE(r.crashed) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err.toStdString();
        const QString& stream = c.code == 0 ? r.out : r.err;
        // The runtime may log lines of its own to standard error; the probe's line is ours.
        const qsizetype at = stream.indexOf(c.line.left(20));
        ASSERT_GE(at, 0) << c.name << ": " << stream.toStdString();
        EXPECT_TRUE(stream.mid(at).startsWith(c.line)) << c.name << ": " << stream.toStdString();
        EXPECT_EQ(stream.count("PROBE "), c.code == 3 ? 0 : 1) << c.name;
    }
}

TEST(Probe, ShippedSampleModelPasses) {
    const QString sample = qEnvironmentVariable("ORD_SOURCE_DIR") + "/segmentation/sample/ravel_sample_pointnet.onnx";
    const ProbeRun r = runProbe({qEnvironmentVariable("ORD_ONNXRUNTIME_LIB"), sample, "cpu"});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.startsWith("PROBE OK: provider=CPUExecutionProvider runtime=1.23.2 model="));
}

TEST(Probe, ACrashingRuntimeLeavesNoCoreFile) {
    // Allow core files in the parent, as a shell with "ulimit -c unlimited" would.
    rlimit limit{};
    getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_CORE, &limit);
    QTemporaryDir dir;
    const QString crashing = qEnvironmentVariable("RAVEL_FAKE_ORT_DIR") + "/libfake_ort_4.so";
    const ProbeRun r = runProbe({crashing, QString::fromStdString(ravel::test::modelPath("pointnet_i.onnx"))}, dir.path());
    EXPECT_TRUE(r.crashed || r.code != 0);
    EXPECT_FALSE(r.out.contains("PROBE OK"));
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty()) << QDir(dir.path()).entryList().join(",").toStdString();
}

TEST(Probe, ExternalDataIsReadOnlyFromTheModelsFolder) {
    // The locations that lead out of the model's folder end at usable weights: had the runtime
    // read them, the probe would pass. The FIFO in the folder would block a reader for ever.
    const QString lib = qEnvironmentVariable("ORD_ONNXRUNTIME_LIB");
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.filePath("model");
    ASSERT_TRUE(QDir().mkpath(folder + "/*/_ORT_MEM_ADDR_"));
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    const QString outside = root.filePath("outside.bin");
    ASSERT_TRUE(writeWeights(outside));
    ASSERT_TRUE(QFile::link(outside, folder + "/link.bin"));
    ASSERT_TRUE(makeFifo(folder + "/inner.fifo"));
    ASSERT_TRUE(writeWeights(folder + "/weights.bin"));
    ASSERT_TRUE(writeWeights(folder + "/*/_ORT_MEM_ADDR_/*"));
    ASSERT_TRUE(QDir().mkpath(folder + "/sub"));
    ASSERT_TRUE(writeWeights(folder + "/sub/weights.bin"));
    ASSERT_TRUE(QFile::link("sub/weights.bin", folder + "/inner-link.bin"));
    ASSERT_TRUE(QFile::link(folder + "/weights.bin", folder + "/absolute-link.bin"));
    ASSERT_TRUE(QDir().mkpath(root.filePath("elsewhere")));
    ASSERT_TRUE(writeWeights(root.filePath("elsewhere/weights.bin")));
    ASSERT_TRUE(QFile::link(root.filePath("elsewhere"), folder + "/folder-link"));

    struct Case {
        const char* name;
        QString location;
        int code;
        QString reason;  // end of the session's FAIL line
    };
    const QString notInFolder = "' is not a regular file in the model's folder " + canonical + ")";
    const QString innerLink = "inner-link.bin";
    const Case cases[] = {
        {"beside the model", "weights.bin", 0, {}},
        {"beside the model, written with ./", "./weights.bin", 0, {}},
        {"in a subfolder", "sub/weights.bin", 0, {}},
        {"in a subfolder, written loosely", "./sub//weights.bin", 0, {}},
        {"relative link that stays inside", innerLink, 0, {}},
        // A link by absolute path is refused even when it leads back inside.
        {"absolute link", "absolute-link.bin", 5, "external data location 'absolute-link.bin" + notInFolder},
        {"through a linked folder outside", "folder-link/weights.bin", 5,
         "external data location 'folder-link/weights.bin" + notInFolder},
        {"a folder", "sub", 5, "external data location 'sub" + notInFolder},
        {"absolute", outside, 5,
         "external data location '" + outside + "' is an absolute path; external data must lie in the model's folder)"},
        {"parent", "../outside.bin", 5, "external data location '../outside.bin' leaves the model's folder)"},
        {"parent further in", "sub/../../outside.bin", 5,
         "external data location 'sub/../../outside.bin' leaves the model's folder)"},
        {"FIFO in the folder", "inner.fifo", 5, "external data location 'inner.fifo" + notInFolder},
        {"link out of the folder", "link.bin", 5, "external data location 'link.bin" + notInFolder},
        {"missing", "missing.bin", 5, "external data location 'missing.bin" + notInFolder},
        {"the folder itself", "", 5, "external data location '" + notInFolder},
        // The runtime reads this location as a memory address, whatever the folder holds.
        {"memory address", "*/_ORT_MEM_ADDR_/*", 5, "external data location '*/_ORT_MEM_ADDR_/*' does not name a file)"},
    };
    const auto modelName = [](size_t index) { return QString("m%1.onnx").arg(index); };
    for (size_t i = 0; i < std::size(cases); ++i)
        ASSERT_TRUE(makeExternalDataModel(folder + "/" + modelName(i), cases[i].location)) << cases[i].name;

    // Where the kernel cannot resolve beneath the folder, the engine follows no link, not even
    // one that stays inside: the probe runs on this kernel as it is, and where openat2 is missing
    // or refused.
    struct Kernel {
        const char* name;
        int openat2Error;  // 0: as it is
        bool followsInnerLinks;
    };
    const Kernel kernels[] = {
        {"this kernel", 0, ravel::kernelResolvesBeneath()},
        {"without openat2", ENOSYS, false},
        {"openat2 refused", EPERM, false},
    };
    for (const Kernel& kernel : kernels) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(std::string(kernel.name) + ", " + c.name);
            const bool linkRefused = c.location == innerLink && !kernel.followsInnerLinks;
            const int code = linkRefused ? 5 : c.code;
            const QString reason = linkRefused ? "external data location '" + innerLink + notInFolder : c.reason;
            // Run from the folder above, and by a path relative to it: the working directory is
            // never where the data is looked for.
            const ProbeRun r = runProbe({lib, "model/" + modelName(i)}, root.path(), 30000, inKernel(kernel.openat2Error));
            ASSERT_TRUE(r.finished) << "the probe blocked";
            EXPECT_EQ(r.code, code) << r.err.toStdString();
            if (code == 0) {
                EXPECT_TRUE(r.out.startsWith("PROBE OK: provider=CPUExecutionProvider"));
                const ProbeRun fromRoot =
                    runProbe({lib, folder + "/" + modelName(i)}, "/", 30000, inKernel(kernel.openat2Error));
                EXPECT_EQ(fromRoot.code, 0) << fromRoot.err.toStdString();
            } else {
                EXPECT_EQ(failLine(r), "PROBE FAIL (session): could not create an ONNX session for model/" +
                                           modelName(i) + " (" + reason);
            }
        }
    }
}

TEST(Probe, ExternalDataOnlyInTensorsTheRuntimeTakesFromMemory) {
    // The data file lies beside the model each time; only the tensors that name it differ. The
    // runtime would look for the refused ones itself, in a folder that no path leads into.
    const QString lib = qEnvironmentVariable("ORD_ONNXRUNTIME_LIB");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(writeWeights(dir.filePath("weights.bin")));
    const QString held = "external data location 'weights.bin' is held by a tensor outside the main graph's "
                         "initializers and Constant nodes (in a subgraph, a function, a sparse tensor or an attribute "
                         "of another node); keep that tensor's data inside the model)";
    struct Case {
        const char* placement;
        int code;
        QString reason;  // end of the session's FAIL line
    };
    const Case cases[] = {
        {"constant", 0, {}},
        {"subgraph", 5, held},
        {"sparse", 5, held},
    };
    for (const Case& c : cases) {
        const QString model = dir.filePath(QString(c.placement) + ".onnx");
        ASSERT_TRUE(makeExternalDataModel(model, "weights.bin", c.placement)) << c.placement;
        const ProbeRun r = runProbe({lib, model}, {}, 30000);
        ASSERT_TRUE(r.finished) << c.placement;
        EXPECT_EQ(r.code, c.code) << c.placement << "\n" << r.err.toStdString();
        if (c.code == 0)
            EXPECT_TRUE(r.out.startsWith("PROBE OK: provider=CPUExecutionProvider")) << c.placement;
        else
            EXPECT_EQ(failLine(r), "PROBE FAIL (session): could not create an ONNX session for " + model + " (" + c.reason)
                << c.placement;
    }
}

TEST(Probe, AModelOpenedThroughALinkTakesItsDataFromBesideTheLink) {
    const QString lib = qEnvironmentVariable("ORD_ONNXRUNTIME_LIB");
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    ASSERT_TRUE(QDir().mkpath(root.filePath("model")) && QDir().mkpath(root.filePath("linked")));
    ASSERT_TRUE(makeExternalDataModel(root.filePath("model/m.onnx"), "weights.bin"));
    ASSERT_TRUE(writeWeights(root.filePath("model/weights.bin")));
    ASSERT_TRUE(QFile::link("../model/m.onnx", root.filePath("linked/m.onnx")));

    const ProbeRun without = runProbe({lib, root.filePath("linked/m.onnx")}, {}, 30000);
    EXPECT_EQ(without.code, 5) << without.err.toStdString();
    EXPECT_EQ(failLine(without), "PROBE FAIL (session): could not create an ONNX session for " +
                                     root.filePath("linked/m.onnx") +
                                     " (external data location 'weights.bin' is not a regular file in the model's "
                                     "folder " + QFileInfo(root.filePath("linked")).canonicalFilePath() + ")");
    ASSERT_TRUE(writeWeights(root.filePath("linked/weights.bin")));
    const ProbeRun with = runProbe({lib, root.filePath("linked/m.onnx")}, {}, 30000);
    EXPECT_EQ(with.code, 0) << with.err.toStdString();
}

TEST(Probe, ALinkToAFifoOutsideTheFolderIsNeverOpened) {
    // The kernel notes every open of the FIFO in an inotify queue as the open happens, even one
    // that does not block and closes at once, so the queue tells whether the probe touched it
    // once the probe has ended. A writer waits on the FIFO meanwhile, so that a probe opening it
    // for a blocking read would go on and be told of, not hang.
    const QString lib = qEnvironmentVariable("ORD_ONNXRUNTIME_LIB");
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.filePath("model");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString fifo = root.filePath("outside.fifo");
    ASSERT_TRUE(makeFifo(fifo));
    ASSERT_TRUE(QFile::link(fifo, folder + "/weights.bin"));
    ASSERT_TRUE(makeExternalDataModel(folder + "/m.onnx", "weights.bin"));

    const QByteArray fifoPath = QFile::encodeName(fifo);
    const int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opens, 0);
    ASSERT_GE(::inotify_add_watch(opens, fifoPath.constData(), IN_OPEN), 0);
    std::thread writer([&] {
        const int fd = ::open(fifoPath.constData(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    });
    const ProbeRun r = runProbe({lib, folder + "/m.onnx"}, {}, 30000);
    // Before the FIFO is let go below, nothing but the probe (and the writer, once the probe
    // opened it) can have opened it.
    char events[4096];
    const bool openedByProbe = ::read(opens, events, sizeof events) > 0;
    ::close(opens);
    const int reader = ::open(fifoPath.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets the writer go
    writer.join();
    if (reader >= 0) ::close(reader);

    ASSERT_TRUE(r.finished) << "the probe blocked";
    EXPECT_FALSE(openedByProbe) << "the probe opened the FIFO outside the model's folder";
    EXPECT_EQ(r.code, 5) << r.err.toStdString();
    EXPECT_EQ(failLine(r), "PROBE FAIL (session): could not create an ONNX session for " + folder +
                               "/m.onnx (external data location 'weights.bin' is not a regular file in the model's "
                               "folder " + QFileInfo(folder).canonicalFilePath() + ")");
}

TEST(Probe, FifosAsModelOrSidecarNeverBlock) {
    const QString lib = qEnvironmentVariable("ORD_ONNXRUNTIME_LIB");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString pipe = dir.filePath("pipe.onnx");
    ASSERT_TRUE(makeFifo(pipe));
    const ProbeRun r = runProbe({lib, pipe}, {}, 30000);
    ASSERT_TRUE(r.finished) << "the probe blocked on the model";
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(failLine(r), "PROBE FAIL (session): cannot read model file: " + pipe);

    // A FIFO in the sidecar's place is no manifest: the embedded one serves.
    const QString model = dir.filePath("model.onnx");
    ASSERT_TRUE(QFile::copy(QString::fromStdString(ravel::test::modelPath("pointnet_i.onnx")), model));
    ASSERT_TRUE(makeFifo(model + ".meta.json"));
    const ProbeRun s = runProbe({lib, model}, {}, 30000);
    ASSERT_TRUE(s.finished) << "the probe blocked on the sidecar";
    EXPECT_EQ(s.code, 0) << s.err.toStdString();
}

TEST(Probe, OversizedManifestsAreManifestErrors) {
    // Manifests far beyond any real one, beside the model or in it: refused before they are
    // parsed (the sidecar, sparse, before it is read), so the probe neither fills memory nor dies
    // in an allocation.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString source = QString::fromStdString(ravel::test::modelPath("pointnet_i.onnx"));
    const QString besides = dir.filePath("sidecar.onnx");
    ASSERT_TRUE(QFile::copy(source, besides));
    QFile sidecar(besides + ".meta.json");
    ASSERT_TRUE(sidecar.open(QIODevice::WriteOnly) && sidecar.resize(qint64{1} << 30));
    sidecar.close();
    // A well-formed manifest one byte beyond the bound, as the model's first ravel.manifest
    // entry (the one that is read).
    const QString inside = dir.filePath("embedded.onnx");
    QByteArray json = R"({"model_name": "PointNet", "padding": ""})";
    json.insert(json.size() - 2, QByteArray(static_cast<qsizetype>(ravel::kMaxManifestBytes) + 1 - json.size(), 'p'));
    QFile original(source);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    QFile model(inside);
    ASSERT_TRUE(model.open(QIODevice::WriteOnly));
    model.write(lenField(14, lenField(1, "ravel.manifest") + lenField(2, json)) + original.readAll());
    model.close();

    struct Case {
        const char* name;
        QString model;
        QString line;
    };
    const Case cases[] = {
        {"sidecar", besides,
         "PROBE FAIL (model validation): manifest '" + besides +
             ".meta.json': the file is larger than 16 MiB, far beyond any manifest - refused"},
        {"embedded", inside,
         "PROBE FAIL (model validation): embedded metadata: the ravel.manifest entry is larger than 16 MiB, far beyond "
         "any manifest - refused"},
    };
    for (const Case& c : cases) {
        const ProbeRun r = runProbe({qEnvironmentVariable("ORD_ONNXRUNTIME_LIB"), c.model}, {}, 30000);
        ASSERT_TRUE(r.finished) << c.name;
        EXPECT_FALSE(r.crashed) << c.name;
        EXPECT_EQ(r.code, 6) << c.name << "\n" << r.err.toStdString();
        EXPECT_EQ(failLine(r), c.line) << c.name;
    }
}

TEST(Probe, QuotedTextsStayOneLine) {
    // A name may hold a line break that would start a forged line of the probe's, terminal escape
    // sequences and a bidirectional override, or a megabyte of text. Quoted by the runtime's
    // message (a graph's input name) or by the engine (a manifest's model_name), it leaves one
    // bounded FAIL line, with those characters shown as escapes, and nothing on the output.
    const QString lib = qEnvironmentVariable("ORD_ONNXRUNTIME_LIB");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray forged = "n\nPROBE OK: provider=CPUExecutionProvider\x1b[2K\xe2\x80\xae";
    const QString shown = "n\\nPROBE OK: provider=CPUExecutionProvider\\x1b[2K\\u202e";
    // A graph whose one node reads `name`, which nothing gives: the runtime refuses it with a
    // message that quotes the name. Written field by field (a name of a megabyte is no argument
    // of a generator program): the model's ir_version 1, opset_import 8 and graph 7; the graph's
    // node 1, name 2, input 11 and output 12; the node's input 1, output 2 and op_type 4; a value's
    // name 1 and type 2, a float tensor of shape [1].
    const auto writeUnresolvedInput = [](const QString& path, const QByteArray& name) {
        const QByteArray shapeOne = lenField(1, varint(1 << 3) + varint(1));
        const QByteArray oneFloat = lenField(1, varint(1 << 3) + varint(1) + lenField(2, shapeOne));
        const auto value = [&](const QByteArray& n) { return lenField(1, n) + lenField(2, oneFloat); };
        const QByteArray node = lenField(1, name) + lenField(2, "y") + lenField(4, "Identity");
        const QByteArray graph = lenField(1, node) + lenField(2, "g") + lenField(11, value("x")) + lenField(12, value("y"));
        const QByteArray model =
            varint(1 << 3) + varint(8) + lenField(8, varint(2 << 3) + varint(17)) + lenField(7, graph);
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(model) == model.size();
    };
    const QString forgedGraph = dir.filePath("forged.onnx");
    ASSERT_TRUE(writeUnresolvedInput(forgedGraph, forged));
    const QString longGraph = dir.filePath("long.onnx");
    ASSERT_TRUE(writeUnresolvedInput(longGraph, QByteArray(1 << 20, 'n')));
    const QString forgedManifest = dir.filePath("named.onnx");
    ASSERT_TRUE(writeModelWithSidecar(forgedManifest,
                                      QJsonDocument(QJsonObject{{"model_name", QString::fromUtf8(forged)}}).toJson()));

    const QString refused = "PROBE FAIL (session): could not create an ONNX session for %1 (session creation with "
                            "CPUExecutionProvider failed: Invalid model. Node input '%2' is not a graph input, "
                            "initializer, or output of a previous node.)";
    const QString runtimeQuote = "Invalid model. Node input '";
    struct Case {
        const char* name;
        QString model;
        int code;
        QString line;
    };
    const Case cases[] = {
        {"graph input", forgedGraph, 5, refused.arg(forgedGraph, shown)},
        // The runtime's text is cut as a whole, the name within it.
        {"megabyte graph input", longGraph, 5,
         "PROBE FAIL (session): could not create an ONNX session for " + longGraph +
             " (session creation with CPUExecutionProvider failed: " + runtimeQuote +
             QString(static_cast<qsizetype>(ravel::kRuntimeTextChars) - runtimeQuote.size(), 'n') + "...(cut))"},
        {"manifest model_name", forgedManifest, 6,
         "PROBE FAIL (model validation): unknown model_name '" + shown +
             "' (supported: FKAConv, PointNet, SphereFormer, SphereFormerRavel); set it in the manifest to a supported "
             "model architecture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeRun r = runProbe({lib, c.model}, {}, 30000);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(failLine(r), c.line);
        EXPECT_EQ(r.err.split('\n').filter(QRegularExpression("^PROBE")).size(), 1) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains(QChar(0x1b)));
        EXPECT_LT(r.err.size(), 4096);
    }
}

TEST(Probe, LongNamesAreCutInTheLine) {
    // Names from the manifest, the graph and its external data, each far longer than a line
    // quotes: the line shows the first 200 characters and the cut mark.
    const QString lib = qEnvironmentVariable("ORD_ONNXRUNTIME_LIB");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString named = dir.filePath("named.onnx");
    ASSERT_TRUE(writeModelWithSidecar(named, "{\"model_name\": \"" + QByteArray(1 << 20, 'm') + "\"}"));
    const QString located = dir.filePath("located.onnx");
    ASSERT_TRUE(makeExternalDataModel(located, QString(100000, 'd')));

    struct Case {
        const char* name;
        QString model;
        int code;
        QString line;
    };
    const Case cases[] = {
        {"model_name", named, 6,
         "PROBE FAIL (model validation): unknown model_name '" + QString(200, 'm') +
             "...(cut)' (supported: FKAConv, PointNet, SphereFormer, SphereFormerRavel); set it in the manifest to a "
             "supported model architecture"},
        {"graph input", QString::fromStdString(ravel::test::modelPath("pointnet_long_input_name.onnx")), 6,
         "PROBE FAIL (model validation): this model architecture only feeds 'points' and 'features' float tensors, but "
         "the graph declares input '" +
             QString(200, 'x') + "...(cut)'"},
        {"external data location", located, 5,
         "PROBE FAIL (session): could not create an ONNX session for " + located + " (external data location '" +
             QString(200, 'd') + "...(cut)' is not a regular file in the model's folder " +
             QFileInfo(dir.path()).canonicalFilePath() + ")"},
    };
    for (const Case& c : cases) {
        const ProbeRun r = runProbe({lib, c.model}, {}, 30000);
        ASSERT_TRUE(r.finished) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(failLine(r), c.line) << c.name;
        EXPECT_LT(r.err.size(), 4096) << c.name;
    }
}

TEST(Probe, ExternalDataModelsOpenWhateverTheirFilesAreNamedOrNumbered) {
    // One data file named four ways, and a file per tensor for 1,100 tensors under the common
    // limit of 1,024 descriptors: each opens and gives the same weights as one name does.
    const QString lib = qEnvironmentVariable("ORD_ONNXRUNTIME_LIB");
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    ASSERT_TRUE(QDir().mkpath(root.filePath("one")) && QDir().mkpath(root.filePath("many")));
    ASSERT_TRUE(ravel::test::writeFloats(root.filePath("one/w.bin"), {0.0f, 1000.0f, 0.0f, 0.0f}));
    QStringList perTensor;
    for (int i = 0; i < 1100; ++i) {
        perTensor << QString("t%1.bin").arg(i);
        ASSERT_TRUE(ravel::test::writeFloats(root.filePath("many/" + perTensor.back()), {i == 1 ? 1000.0f : 0.0f}));
    }
    struct Case {
        const char* name;
        QString model;
        QStringList locations;
        bool filePerTensor;
    };
    const Case cases[] = {
        {"one name", root.filePath("one/single.onnx"), {"w.bin"}, false},
        {"four names of one file", root.filePath("one/four.onnx"), {"w.bin", "./w.bin", ".//w.bin", "././w.bin"}, false},
        {"1,100 files", root.filePath("many/m.onnx"), perTensor, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ravel::test::makeExternalDataModelPerTensor(c.model, c.locations, c.filePerTensor));
        const ProbeRun r = runProbe({lib, c.model}, {}, 60000, [] { return limitDescriptors(1024); });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_EQ(r.out, "PROBE OK: provider=CPUExecutionProvider runtime=1.23.2 model=" + c.model + "\n");
    }
}

TEST(Probe, ExternalDataThatCannotBeOpenedTellsWhy) {
    // A data file that is there but that its mode closes (to the probe, which is denied what would
    // pass over it) is refused with the system's reason, not as a file of the wrong kind; by the
    // kernel's resolution beneath the folder and by the walk that serves without it.
    const QString lib = qEnvironmentVariable("ORD_ONNXRUNTIME_LIB");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString model = dir.filePath("m.onnx");
    ASSERT_TRUE(makeExternalDataModel(model, "weights.bin"));
    ASSERT_TRUE(writeWeights(dir.filePath("weights.bin")));
    ASSERT_TRUE(QFile::setPermissions(dir.filePath("weights.bin"), QFileDevice::Permissions()));
    for (const int openat2Error : {0, ENOSYS}) {
        SCOPED_TRACE(openat2Error == 0 ? "this kernel" : "without openat2");
        const ProbeRun r = runProbe({lib, model}, {}, 30000, [openat2Error] {
            return obeyFilePermissions() && (openat2Error == 0 || refuseOpenat2(openat2Error));
        });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.code, 5) << r.err.toStdString();
        EXPECT_EQ(failLine(r), "PROBE FAIL (session): could not create an ONNX session for " + model +
                                   " (external data location 'weights.bin' cannot be opened in the model's folder " +
                                   QFileInfo(dir.path()).canonicalFilePath() + ": Permission denied)");
    }
}

TEST(Probe, PathsAreQuotedOnOneLine) {
    // A folder whose name holds a line break followed by a forged result line: every line that
    // quotes a path in it (the model, its folder, its sidecar, the runtime library) stays one line
    // with the break shown as \n, and no line of either stream begins with PROBE OK but the
    // probe's own on success.
    const QString lib = qEnvironmentVariable("ORD_ONNXRUNTIME_LIB");
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString name = "dir\nPROBE OK: provider=CPUExecutionProvider";
    const QString folder = QFileInfo(root.path()).canonicalFilePath() + "/" + name;
    const QString shown = QFileInfo(root.path()).canonicalFilePath() + "/dir\\nPROBE OK: provider=CPUExecutionProvider";
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(makeExternalDataModel(folder + "/data.onnx", "weights.bin"));
    ASSERT_TRUE(makeExternalDataModel(folder + "/nodata.onnx", "missing.bin"));
    ASSERT_TRUE(writeWeights(folder + "/weights.bin"));
    ASSERT_TRUE(writeModelWithSidecar(folder + "/manifest.onnx", R"({"output": {"kind": "votes"}})"));

    struct Case {
        const char* name;
        QStringList args;
        int code;
        QString line;  // the probe's line, whole
    };
    const Case cases[] = {
        {"model that opens", {lib, folder + "/data.onnx"}, 0,
         "PROBE OK: provider=CPUExecutionProvider runtime=1.23.2 model=" + shown + "/data.onnx"},
        {"external data missing", {lib, folder + "/nodata.onnx"}, 5,
         "PROBE FAIL (session): could not create an ONNX session for " + shown +
             "/nodata.onnx (external data location 'missing.bin' is not a regular file in the model's folder " + shown +
             ")"},
        {"model missing", {lib, folder + "/none.onnx"}, 5,
         "PROBE FAIL (session): cannot open model file: " + shown + "/none.onnx"},
        {"sidecar manifest error", {lib, folder + "/manifest.onnx"}, 6,
         "PROBE FAIL (model validation): manifest '" + shown + "/manifest.onnx.meta.json': "},
        {"runtime missing", {folder + "/libonnxruntime.so.1", folder + "/data.onnx"}, 4,
         "PROBE FAIL (runtime load): " + shown + "/libonnxruntime.so.1: could not be loaded (" + shown +
             "/libonnxruntime.so.1: cannot open shared object file: No such file or directory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeRun r = runProbe(c.args, {}, 30000);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        const QStringList lines = (r.out + r.err).split('\n');
        EXPECT_EQ(lines.filter(QRegularExpression("^PROBE OK")).size(), c.code == 0 ? 1 : 0) << r.err.toStdString();
        if (c.code == 0) {
            EXPECT_EQ(r.out, c.line + "\n");
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(lines.filter(QRegularExpression("^PROBE FAIL")).size(), 1) << r.err.toStdString();
            EXPECT_TRUE(failLine(r).startsWith(c.line)) << failLine(r).toStdString();
        }
    }
}
