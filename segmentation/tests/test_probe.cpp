// The probe program driven as a real child process.
#include "test_support.h"

#include <QDir>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/resource.h>

namespace {
struct ProbeRun {
    int code;
    QString out, err;
    bool crashed;
};
ProbeRun runProbe(const QStringList& args, const QString& workingDir = {}) {
    QProcess p;
    if (!workingDir.isEmpty()) p.setWorkingDirectory(workingDir);
    p.start(QStringLiteral(RAVEL_PROBE_PATH), args);
    p.waitForFinished(120000);
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError()),
            p.exitStatus() == QProcess::CrashExit};
}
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
