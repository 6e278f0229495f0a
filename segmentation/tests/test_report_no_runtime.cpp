// The validation report in a process where no runtime can be loaded: the graph is not
// checked, and the model passes on its manifest, architecture and cloud checks alone.
#include "model/validation_report.h"
#include "report_support.h"

#include <QCoreApplication>

#include <dlfcn.h>

using namespace ravel;
using namespace ravel::test;

TEST(ValidationReportWithoutRuntime, PassesWithTheWarning) {
    if (dlopen(kOrtBareLibraryName, RTLD_LAZY | RTLD_LOCAL)) GTEST_SKIP() << "a runtime is on the library search path";
    int argc = 1;
    char name[] = "ravel_report_no_runtime_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);  // the candidates lie next to the application
    for (const std::string& candidate : runtimeLibraryCandidates())
        if (QFile::exists(QString::fromStdString(candidate))) GTEST_SKIP() << "a runtime lies at " << candidate;
    const QString noRuntime =
        kWarn + " ONNX Runtime is not available here - the graph IO contract was NOT checked (manifest, model "
                "architecture and cloud features were checked)";

    QString r;
    EXPECT_TRUE(buildValidationReport(QString::fromStdString(modelPath("pointnet_i.onnx")), false, true, r));
    EXPECT_EQ(r, report(kPassed, {kPass + " model knowledge: sidecar manifest + embedded model metadata",
                                  kPass + " model architecture \"PointNet\"",
                                  kPass + " the cloud provides the features the model needs", noRuntime}));
    EXPECT_EQ(OnnxRuntime::instance().api, nullptr);

    // A model file that cannot even be opened passes too: only a session would notice.
    EXPECT_TRUE(buildValidationReport("/nonexistent/model.onnx", true, true, r));
    EXPECT_TRUE(r.startsWith(kPassed + "<br>" + kWarn + " No manifest ")) << r.toStdString();
    EXPECT_TRUE(r.endsWith("<br>" + noRuntime)) << r.toStdString();
    EXPECT_FALSE(r.contains(kFail));
}
