// The validation report over a stub runtime that offers only the CPU and refuses sessions:
// the CPU Auto choice, the GPU files warning, and a session whose graph reading throws.
#include "model/validation_report.h"
#include "report_support.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace ravel;
using namespace ravel::test;

namespace {
std::string stubPath() { return std::string(std::getenv("RAVEL_FAKE_ORT_DIR")) + "/libfake_ort_5.so"; }
const char* kManifest = R"({"model_name": "PointNet", "in_channels": 3, "num_classes": 2,
    "preprocessing": {"shift_min": true, "augment": {"recenter": true}}, "labels": {"values": [1, 2]}%1})";
QByteArray manifest(const char* extra = "") { return QString::fromLatin1(kManifest).arg(extra).toUtf8(); }
}  // namespace

TEST(ValidationReportStubRuntime, CpuOnlyRuntimeThatRefusesSessions) {
    std::string error;
    ASSERT_TRUE(OnnxRuntime::instance().load({stubPath()}, &error)) << error;
    const QString lib = QString::fromStdString(OnnxRuntime::instance().libraryPath);
    // The fixtures are no protobuf, which the embedded-manifest scan notes first.
    const QStringList head = {kWarn + " the model file is not a parsable ONNX protobuf",
                              kPass + " model knowledge: sidecar manifest (&lt;model&gt;.onnx.meta.json)",
                              kPass + " model architecture \"PointNet\"",
                              kPass + " the cloud provides the features the model needs"};
    const QString provides = kPass + " this ONNX Runtime provides: CPU";
    const QString noGpu = kPass + " Auto would select: CPU (no matching GPU provider in this ONNX Runtime build)";
    const QString gpuFiles = kWarn + " GPU: libonnxruntime_providers_cuda.so is missing next to the ONNX Runtime library (" +
                             lib +
                             "): GPU support needs it plus libonnxruntime_providers_shared.so and the NVIDIA runtime "
                             "libraries";

    // Execution auto: the session is refused, the Auto choice falls to the CPU and the missing
    // CUDA files are named.
    {
        ModelFixture m("model.onnx", "not a graph", manifest());
        QString r;
        EXPECT_FALSE(buildValidationReport(m.path, true, true, r));
        EXPECT_EQ(r, report(kFailed, head + QStringList{kFail + " ONNX Runtime 1.23.2-stub could not load the model: could "
                                                                "not create an ONNX session for " + m.path +
                                                                " (session creation with CPUExecutionProvider failed: "
                                                                "stub runtime: sessions are not supported)",
                                                        provides, noGpu, gpuFiles}));
    }
    // Execution cpu: the CPU by declaration, and no GPU line.
    {
        ModelFixture m("model.onnx", "not a graph", manifest(R"(, "execution": {"provider": "cpu"})"));
        QString r;
        EXPECT_FALSE(buildValidationReport(m.path, true, true, r));
        EXPECT_TRUE(r.endsWith("<br>" + provides + "<br>" + kPass + " Auto would select: CPU (the model declares CPU execution)"))
            << r.toStdString();
        EXPECT_FALSE(r.contains(" GPU: "));
    }
    // Reading the session's graph throws: the throw becomes the session's fail line.
    {
        ModelFixture m("model.onnx", "ravel-stub-throw", manifest());
        QString r;
        EXPECT_FALSE(buildValidationReport(m.path, true, true, r));
        EXPECT_EQ(r, report(kFailed, head + QStringList{kFail + " ONNX Runtime 1.23.2-stub could not load the model: "
                                                                "GetAllocatorWithDefaultOptions: stub runtime: no allocator",
                                                        provides, noGpu, gpuFiles}));
    }
}
