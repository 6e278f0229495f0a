// The validation report with the real runtime loaded: exact HTML for the manifest,
// architecture, cloud, graph and provider lines.
#include "model/validation_report.h"
#include "report_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace ravel;
using namespace ravel::test;

namespace {
// The provider lines of the runtime the tests load (1.23.2, offering CUDA without its files).
const QString kProvides =
    kPass + " this ONNX Runtime provides: TensorrtExecutionProvider, CUDA (NVIDIA GPU), WebGpuExecutionProvider, CPU";
// CUDA is named here although the tests' runtime lacks its files: the line reports what Auto would
// pick from the offered providers, and whether that pick works is left to run time.
const QString kAutoCuda = kPass + " Auto would select: CUDA (NVIDIA GPU) (probe-gated at run time; the CPU is the fallback)";
// The runtime version is part of the expected text, so these tests pass only with exactly that
// runtime. The provider stays CPUExecutionProvider even in the case whose manifest asks for cuda.
const QString kLoads = kPass + " ONNX Runtime 1.23.2 loads the model (provider: CPUExecutionProvider)";
const QString kContract = kPass + " the graph IO contract matches the manifest";

// A complete sidecar manifest that the cases below copy and alter. It states shift_min, recenter
// and the label values, so the warnings about assumed defaults don't appear; dropping one of these
// would add lines to the expected reports. Each call parses a new object, so a change made for one
// case can't reach another.
QJsonObject pointnetManifest() {
    // Malformed JSON here would not stop the test: fromJson would give a null document and
    // object() an empty object, which the table below takes to mean "no sidecar".
    return QJsonDocument::fromJson(R"({"schema_version": "1.0", "model_name": "PointNet", "in_channels": 4,
        "num_classes": 2, "num_points": 512,
        "preprocessing": {"voxel_size": 0.0, "shift_min": true, "augment": {"recenter": true},
                          "feature_columns": ["intensity"]},
        "labels": {"values": [10, 20], "names": ["ground", "object"]}, "output": {"kind": "logits"}})")
        .object();
}
QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(); }
}  // namespace

class ValidationReport : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, which is enough because the binding is
    // process-wide. ORD_ONNXRUNTIME_LIB must name the library, or the assertion in the helper
    // fails.
    static void SetUpTestSuite() { loadRuntime(); }
};

TEST_F(ValidationReport, EmptyPathFailsAlone) {
    // The old text shows that the report is replaced, not appended to.
    QString r = "stale";
    // A path of blanks counts as no path. The report then ends at once, without even the provider
    // lines that follow other failures.
    EXPECT_FALSE(buildValidationReport(" \t ", true, true, r));
    EXPECT_EQ(r, kFailed + "<br>" + kFail + " no model file given");
}

TEST_F(ValidationReport, PassingModelWithBothManifests) {
    QString r;
    // Passing false for the colours is fine here because the model's features don't include rgb.
    EXPECT_TRUE(buildValidationReport(QString::fromStdString(modelPath("pointnet_i.onnx")), false, true, r));
    EXPECT_EQ(r, report(kPassed, {kPass + " model knowledge: sidecar manifest + embedded model metadata",
                                  kPass + " model architecture \"PointNet\"",
                                  kPass + " the cloud provides the features the model needs", kLoads, kContract,
                                  kProvides, kAutoCuda}));
}

TEST_F(ValidationReport, ManifestCasesAsTable) {
    const QByteArray graph = ModelFixture::generated("pointnet_i.onnx");
    const QByteArray fixed = ModelFixture::generated("pointnet_fixed1.onnx");
    // Without the generated graph every case would fail for the same unrelated reason, so the test
    // stops here.
    ASSERT_FALSE(graph.isEmpty());
    struct Case {
        const char* name;
        QByteArray model;
        QJsonObject manifest;  // empty: no sidecar
        bool colours;
        QStringList lines;     // "%1" stands for the sidecar path
        bool passed;
    };
    // Two faults in one manifest: both must be reported, so checking may not stop at the first.
    QJsonObject bad = pointnetManifest();
    bad["output"] = QJsonObject{{"kind", "scores"}};
    // The value holds markup to prove that manifest text is escaped before it enters the HTML
    // report: <b> must come out as &lt;b&gt;.
    bad["execution"] = QJsonObject{{"provider", "<b>gpu</b>"}};
    QJsonObject cpu = pointnetManifest();
    cpu["execution"] = QJsonObject{{"provider", "cpu"}};
    QJsonObject rgb = pointnetManifest();
    rgb["in_channels"] = 5;
    // Assigning the key replaces the whole preprocessing object, so shift_min and recenter are
    // repeated; otherwise their default warnings would join the report.
    rgb["preprocessing"] = QJsonObject{{"shift_min", true}, {"augment", QJsonObject{{"recenter", true}}},
                                       {"feature_columns", QJsonArray{"intensity", "rgb"}}};
    QJsonObject cuda = pointnetManifest();
    cuda["execution"] = QJsonObject{{"provider", "cuda"}};
    // Lines are compared exactly and in order: knowledge, execution, architecture, features, load,
    // graph contract, fixed point count, providers, Auto choice. A failed line doesn't end the
    // report, but it does turn the verdict to failed.
    const Case cases[] = {
        {"manifest errors: fail lines, escaped, no knowledge or execution line, runtime lines follow", graph, bad, true,
         {kFail + " manifest '%1': output.kind &quot;scores&quot; is not one of &quot;logits&quot; or &quot;probabilities&quot;",
          kFail + " manifest '%1': execution.provider &quot;&lt;b&gt;gpu&lt;/b&gt;&quot; is not one of &quot;auto&quot;, "
                  "&quot;cpu&quot;, &quot;cuda&quot;, &quot;dml&quot; or &quot;gpu&quot;",
          kPass + " model architecture \"PointNet\"", kPass + " the cloud provides the features the model needs", kLoads,
          kContract, kProvides, kAutoCuda},
         false},
        {"execution cpu: CPU choice whatever the runtime offers", graph, cpu, true,
         {kPass + " model knowledge: sidecar manifest + embedded model metadata",
          kPass + " execution: CPU only (declared by the model)", kPass + " model architecture \"PointNet\"",
          kPass + " the cloud provides the features the model needs", kLoads, kContract, kProvides,
          kPass + " Auto would select: CPU (the model declares CPU execution)"},
         true},
        {"execution cuda", graph, cuda, true,
         {kPass + " model knowledge: sidecar manifest + embedded model metadata",
          kPass + " execution: CUDA family only (declared by the model), CPU fallback",
          kPass + " model architecture \"PointNet\"", kPass + " the cloud provides the features the model needs", kLoads,
          kContract, kProvides, kAutoCuda},
         true},
        {"no colours for an rgb model", graph, rgb, false,
         {kPass + " model knowledge: sidecar manifest + embedded model metadata", kPass + " model architecture \"PointNet\"",
          kFail + " the model requires the 'rgb' feature, but the selected cloud does not provide it", kLoads, kContract,
          kProvides, kAutoCuda},
         false},
        {"a graph that fixes the points per patch", fixed, {}, true,
         {kPass + " model knowledge: embedded model metadata", kPass + " model architecture \"PointNet\"",
          kPass + " the cloud provides the features the model needs", kLoads, kContract,
          kPass + " the graph fixes 1 points per patch (static input axis)", kProvides, kAutoCuda},
         true},
    };
    for (const Case& c : cases) {
        // An empty object would serialise to the text of an empty JSON object, not to nothing, so
        // a case without a sidecar passes an empty byte array instead.
        ModelFixture m("model.onnx", c.model, c.manifest.isEmpty() ? QByteArray() : json(c.manifest));
        QStringList lines;
        // The model path is known only once the fixture exists, so the placeholder is filled in
        // here. Lines without it pass through unchanged.
        for (const QString& l : c.lines) lines << QString(l).replace("%1", m.path + ".meta.json");
        QString r;
        // A non-fatal check, so the remaining cases still run after a mismatch; the case name
        // tells which one failed.
        EXPECT_EQ(buildValidationReport(m.path, c.colours, true, r), c.passed) << c.name;
        EXPECT_EQ(r, report(c.passed ? kPassed : kFailed, lines)) << c.name;
    }
}

TEST_F(ValidationReport, NoManifestWarnsAndChecksTheDefaultArchitecture) {
    // A graph without any manifest: the defaults name FKAConv, whose graph check then fails.
    ModelFixture m("bare.onnx", ModelFixture::generated("typed.onnx"));
    QString r;
    EXPECT_FALSE(buildValidationReport(m.path, false, false, r));
    // The graph loads, so the failure comes from the contract check, whose line takes the place of
    // the usual pass line. The provider lines still follow. The features line passes even without
    // colours, as the defaults don't ask for them.
    EXPECT_EQ(r, report(kFailed,
                        {kWarn + " No manifest '" + m.path +
                             ".meta.json' found and the model carries no embedded metadata, using default model "
                             "parameters (voxel size, eval augmentation and class labels are NOT known without them - "
                             "predictions may be wrong)",
                         kPass + " model architecture \"FKAConv\"",
                         kPass + " the cloud provides the features the model needs",
                         kWarn + " the model does not specify all preprocessing steps - assuming defaults: shift_min = "
                                 "false (points are shifted by the cloud minimum before subsampling), recenter = true "
                                 "(each patch is recentered on its mean)",
                         kWarn + " the model does not provide labels.values - the output scalar field will contain the "
                                 "model's class indices (0..1), not dataset labels",
                         kLoads, kFail + " FKAConv models require 'points' and 'features' inputs", kProvides, kAutoCuda}));
}

TEST_F(ValidationReport, UnopenableModelFailsAtTheSession) {
    // The path isn't blank, so it gets past the empty-path check and fails only when the file is
    // opened.
    const QString path = "/nonexistent/model.onnx";
    QString r;
    EXPECT_FALSE(buildValidationReport(path, true, true, r));
    // Only the start and the end of the report are pinned; the default-parameter lines between
    // them are checked in full by the test above.
    EXPECT_TRUE(r.startsWith(kFailed + "<br>" + kWarn + " No manifest '/nonexistent/model.onnx.meta.json' found")) << r.toStdString();
    // Matching one unbroken string proves that no graph contract line comes between the load
    // failure and the provider lines: without a session there is no graph to check.
    EXPECT_TRUE(r.contains("<br>" + kFail + " ONNX Runtime 1.23.2 could not load the model: cannot open model file: " + path +
                           "<br>" + kProvides + "<br>" + kAutoCuda))
        << r.toStdString();
}
