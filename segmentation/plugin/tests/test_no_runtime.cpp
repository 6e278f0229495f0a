// The shipped plug-in module in a program whose folder holds no inference runtime.
#include "plugin_fixture.h"

#include <QRegularExpression>

using namespace qravel_test;

namespace {
class NoRuntimeTest : public PluginFixture {
protected:
    // Set in the constructor so that it is in place before SetUp runs.
    NoRuntimeTest() { shippedModule = true; }
};
}  // namespace

TEST_F(NoRuntimeTest, MissingRuntimeEndsTheRunBeforeTheDialog) {
    auto* cloud = twoBlobCloud("c");
    run({cloud});
    // The load error must be the one line of the run, and the count protects the index below.
    ASSERT_EQ(app->console.size(), 1u);
    EXPECT_EQ(app->console[0].level, 2);
    const QString text = app->console[0].text;
    EXPECT_TRUE(text.startsWith("ONNX Runtime could not be loaded:\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("libonnxruntime.so.1: could not be loaded")) << text.toStdString();
    EXPECT_TRUE(text.endsWith("\nDeploy the ONNX Runtime shared libraries next to Ordalis (libonnxruntime.so.1; for a "
                              "GPU also libonnxruntime_providers_cuda.so + libonnxruntime_providers_shared.so + the "
                              "NVIDIA runtime libraries)."))
        << text.toStdString();
    // No dialog answer was queued, and no modal window may have appeared.
    EXPECT_TRUE(oxTestHost::seenModals().empty());
    // The cloud keeps its single field, so nothing was added to it.
    EXPECT_EQ(cloud->getNumberOfScalarFields(), 1u);
}
