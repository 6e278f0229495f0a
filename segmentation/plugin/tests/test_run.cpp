/*
 * Drives the segmentation plug-in's action from selection to result inside a test host, then
 * checks what reached the console and the clouds. A test builds a cloud with two blobs, queues an
 * answer for the modal dialog, and calls run(), which triggers that dialog. Afterwards it reads
 * the messages through transcript(), lines() or hasLine() and the labels from the cloud's scalar
 * fields. The answer has to be queued first, because the dialog opens during the run. The colour
 * scale manager and the memory limit are reached through static calls rather than the fixture, so
 * tests that depend on them clear or restore them.
 */
#include "plugin_fixture.h"

#include <oxMemory.h>
#include <oxMesh.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <QColor>

#include <atomic>
#include <cmath>
#include <chrono>
#include <set>
#include <thread>

using namespace qravel_test;

namespace {

const QString kLib = QStringLiteral("/libonnxruntime.so.1");

// Builds an expected line in the "re:" form of expectTranscript. Only the version number is left
// open; path and provider are escaped because a path holds characters such as dots that a pattern
// would read as wildcards.
QString runtimeLine(const QString& provider) {
    return QStringLiteral("re:0 ONNX Runtime [0-9.]+ \\(") +
           QRegularExpression::escape(QCoreApplication::applicationDirPath() + kLib) +
           QStringLiteral("\\), execution provider: ") + QRegularExpression::escape(provider) +
           QStringLiteral(", 1 input\\(s\\), 2 classes");
}

// Compares a transcript with expected lines; an expected line starting with "re:" is a
// regular expression for the whole line.
void expectTranscript(const QStringList& actual, const QStringList& expected) {
    // A wrong line count does not stop the comparison: the loop runs over the shorter list, so the
    // first differing line is reported too.
    EXPECT_EQ(actual.size(), expected.size()) << actual.join('\n').toStdString();
    for (qsizetype i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        if (expected[i].startsWith("re:")) {
            // mid(3) drops the "re:" marker, and the anchors force a match of the whole text. A
            // dot does not match a line break here, so a pattern ending in "- .+" accepts one
            // listed error, not several.
            const QRegularExpression re(QStringLiteral("^") + expected[i].mid(3) + QStringLiteral("$"));
            EXPECT_TRUE(re.match(actual[i]).hasMatch()) << i << ": " << actual[i].toStdString();
        } else {
            EXPECT_EQ(actual[i], expected[i]) << i;
        }
    }
}

// The class palette: golden-ratio hues at saturation 0.72 and value 0.95.
oxRgb classColour(int i) {
    // The argument is the class index, not the label value. Index 0 gives hue 0 (red) and index 1
    // gives hue 0.618 (blue); fmod keeps the hue within 0 to 1 for higher indices.
    const QColor c = QColor::fromHsvF(static_cast<float>(std::fmod(i * 0.618033988749895, 1.0)), 0.72f, 0.95f);
    return oxRgb(static_cast<uint8_t>(c.red()), static_cast<uint8_t>(c.green()), static_cast<uint8_t>(c.blue()));
}

// Returns null when the cloud has no field of that name, so callers assert before using the
// result. The raw pointer does not keep the field alive.
oxScalarField* field(oxPointCloud& cloud, const char* name) {
    const int index = cloud.getScalarFieldIndexByName(name);
    return index < 0 ? nullptr : cloud.getOXScalarField(index).data();
}

using RunTest = PluginFixture;

}  // namespace

TEST_F(RunTest, TwoCloudsOfWhichTheFirstIsEmpty) {
    auto* empty = new oxPointCloud("empty");
    auto* blobs = twoBlobCloud("blobs");
    const QString model = modelFile("pointnet_i.onnx");
    answerDialog({model});
    run({empty, blobs});

    // The leading digit is the message level. The empty cloud is reported twice, at level 1 when
    // its turn comes and at level 2 before the finishing line, and it still counts in the "2/2"
    // prefix.
    expectTranscript(transcript(), {
        "0 Model knowledge: sidecar manifest + embedded metadata",
        runtimeLine("CPU"),
        "1 Cloud 'empty' is empty - skipped",
        "0 Cloud 2/2: Running semantic segmentation on 600 points (model: " + model + ")...",
        "0 Voxel subsampling: 600 -> 600 points (voxel size: 0)",
        "0 Colored the cloud with the per-class palette (toggle the display colors to see it)",
        "0 Class distribution (see 'Ravel.label'):",
        "0   10 'ground': 300 points (50.0%)",
        "0   20 'object': 300 points (50.0%)",
        "0 Cloud 2/2: Semantic segmentation done: 600 points -> 'Ravel.label' (confidence: 'Ravel.confidence')",
        "2 Cloud 'empty' is empty - skipped",
        "0 Semantic segmentation finished: 1 of 2 clouds processed (per-cloud failures are listed above)",
    });

    EXPECT_EQ(empty->getNumberOfScalarFields(), 0u);
    oxScalarField* labels = field(*blobs, "Ravel.label");
    oxScalarField* confidence = field(*blobs, "Ravel.confidence");
    ASSERT_TRUE(labels && confidence);
    ASSERT_EQ(labels->size(), 600u);
    ASSERT_EQ(confidence->size(), 600u);
    for (unsigned i = 0; i < 600; ++i) {
        // twoBlobCloud appends the whole first blob before the second, so with 300 points each the
        // index alone tells the expected class.
        const bool object = i >= 300;  // the second blob has positive intensity
        EXPECT_EQ(labels->getValue(i), object ? 20.0 : 10.0) << i;
        // The predicted class's smoothed score: 1 - 0.95^k for a point that k patches covered.
        const double c = confidence->getValue(i);
        // Solves c = 1 - 0.95^k for k. One covering patch gives c = 0.05 and two give 0.0975, so k
        // must come out as a whole number.
        const double k = std::log(1.0 - c) / std::log(0.95);
        // Requires at least one covering patch. The check for a whole number alone would also
        // accept c = 0, where k is 0.
        EXPECT_GE(c, 0.05 - 1e-6) << i;
        EXPECT_NEAR(k, std::round(k), 1e-3) << i << ": " << c;
        EXPECT_EQ(blobs->getPointColor(i), classColour(object ? 1 : 0)) << i;
    }
    EXPECT_EQ(labels->getMin(), 10.0);
    EXPECT_EQ(labels->getMax(), 20.0);
    EXPECT_EQ(blobs->getCurrentDisplayedScalarFieldIndex(), blobs->getScalarFieldIndexByName("Ravel.label"));
    EXPECT_TRUE(blobs->sfShown());
    const oxColorScale::Shared scale = labels->getColorScale();
    ASSERT_TRUE(scale);
    EXPECT_EQ(scale->getName(), "PointNet scale (2 classes)");
    EXPECT_TRUE(scale->m_readOnly);
    EXPECT_TRUE(scale->m_showOnlyCustomLabels);
    EXPECT_FALSE(labels->areNaNValuesShownInGrey());
    EXPECT_EQ(oxColorScalesManager::GetUniqueInstance()->getScale(scale->getUuid()), scale);
    // One refresh and one interface update are expected for the whole run, although two clouds
    // were selected.
    EXPECT_EQ(app->refreshCount, 1);
    EXPECT_EQ(app->refreshOnlyActive, std::vector<bool>{false});
    EXPECT_EQ(app->updateInterfaceCount, 1);
    EXPECT_EQ(QSettings().value("qRavel/executionMode").toInt(), 1);
}

TEST_F(RunTest, OneCloudNamesItsFieldsUniquelyAndReusesTheCachedScale) {
    auto* cloud = twoBlobCloud("");
    // With the plain name and "(2)" both taken, the run has to choose "Ravel.label (3)". The
    // confidence name is free and stays without a suffix.
    addField(*cloud, "Ravel.label", std::vector<double>(600, 0.0));
    addField(*cloud, "Ravel.label (2)", std::vector<double>(600, 0.0));
    ASSERT_TRUE(cloud->setColor(oxRgb(9, 8, 7)));
    const QString model = modelFile("pointnet_i.onnx");
    answerDialog({model});
    run({cloud});
    const QStringList all = lines();
    EXPECT_TRUE(all.contains("Running semantic segmentation on 600 points (model: " + model + ")...")) << "no prefix";
    EXPECT_TRUE(all.contains("Semantic segmentation done: 600 points -> 'Ravel.label (3)' (confidence: "
                             "'Ravel.confidence')"));
    EXPECT_TRUE(all.contains("Class distribution (see 'Ravel.label (3)'):"));
    EXPECT_FALSE(all.join('\n').contains("Semantic segmentation finished")) << "no finishing line for one cloud";
    EXPECT_FALSE(all.join('\n').contains("Colored the cloud")) << "a cloud with colours keeps them";
    EXPECT_EQ(cloud->getPointColor(0), oxRgb(9, 8, 7));
    oxScalarField* labels = field(*cloud, "Ravel.label (3)");
    ASSERT_NE(labels, nullptr);
    const oxColorScale::Shared scale = labels->getColorScale();
    ASSERT_TRUE(scale);

    // A later run with the same labels gets the cached scale and registers it again.
    oxColorScalesManager::GetUniqueInstance()->clear();
    auto* second = twoBlobCloud("second");
    answerDialog({model});
    app->console.clear();
    run({second});
    ASSERT_NE(field(*second, "Ravel.label"), nullptr) << lines().join('\n').toStdString();
    EXPECT_EQ(field(*second, "Ravel.label")->getColorScale(), scale);
    EXPECT_EQ(oxColorScalesManager::GetUniqueInstance()->getScale(scale->getUuid()), scale);
}

// Covers runs that stop before any inference. Each case compares the full transcript and checks
// that the cloud has gained no field.
TEST_F(RunTest, PreparationEndsWithOneMessage) {
    QTemporaryDir dir;
    const QString broken = dir.path() + "/broken.onnx";
    // The model is copied because the sidecar is found by the model's own path plus ".meta.json";
    // the faulty one must not end up beside the shared model.
    ASSERT_TRUE(QFile::copy(modelFile("pointnet_i.onnx"), broken));
    QFile side(broken + ".meta.json");
    ASSERT_TRUE(side.open(QIODevice::WriteOnly));
    side.write(R"({"num_classes": -3})");
    side.close();
    // A graph whose weights are named as external data outside its folder.
    const QString escaping = dir.path() + "/escaping.onnx";
    QProcess make;
    make.start(qEnvironmentVariable("ORD_PYTHON"), {qEnvironmentVariable("ORD_SOURCE_DIR") +
                                                        "/segmentation/tools/make_models.py",
                                                    "--external-data", escaping, "../weights.bin"});
    // The script needs ORD_PYTHON and ORD_SOURCE_DIR in the environment. If it cannot start, fails
    // or takes over 60 seconds, the test ends here with its error output.
    ASSERT_TRUE(make.waitForFinished(60000) && make.exitCode() == 0) << make.readAllStandardError().toStdString();
    // A sidecar far beyond any manifest (sparse), and one that names a model_name of 1 MiB.
    const QString oversized = dir.path() + "/oversized.onnx";
    ASSERT_TRUE(QFile::copy(modelFile("pointnet_i.onnx"), oversized));
    QFile huge(oversized + ".meta.json");
    // The file is 1 GiB, 64 times the 16 MiB limit quoted in the expected message.
    ASSERT_TRUE(huge.open(QIODevice::WriteOnly) && huge.resize(qint64{1} << 30));
    huge.close();
    const QString named = dir.path() + "/named.onnx";
    ASSERT_TRUE(QFile::copy(modelFile("pointnet_i.onnx"), named));
    QFile longName(named + ".meta.json");
    ASSERT_TRUE(longName.open(QIODevice::WriteOnly));
    // The name has 1,048,576 characters, of which the expected message shows the first 200
    // followed by "...(cut)".
    longName.write("{\"model_name\": \"" + QByteArray(1 << 20, 'm') + "\"}");
    longName.close();
    // Apply is disabled while the manifest has errors: the dialog is accepted directly.
    auto acceptWith = [](const QString& model) {
        // Both closures capture the path by value, since they run later: the outer one when its
        // case starts, the inner one when the dialog opens.
        return [model] {
            oxTestHost::answerNextModal(
                [model](QWidget* w) {
                    w->findChild<QLineEdit*>("modelPath")->setText(model);
                    qobject_cast<QDialog*>(w)->accept();
                },
                "Apply Semantic Segmentation Model");
        };
    };

    struct Case {
        const char* what;
        std::function<void()> answer;
        QStringList expected;
    };
    const Case cases[] = {
        {"rejected", [] { oxTestHost::rejectNextModal("Apply Semantic Segmentation Model"); }, {}},
        {"no model", [] { answerDialog({"  "}); }, {"2 No ONNX model file selected"}},
        {"manifest errors", acceptWith(broken),
         {"re:2 The model manifest has errors that make a run unsafe - not starting:\n- .+"}},
        {"sidecar beyond 16 MiB", acceptWith(oversized),
         {"2 The model manifest has errors that make a run unsafe - not starting:\n- manifest '" + oversized +
          ".meta.json': the file is larger than 16 MiB, far beyond any manifest - refused"}},
        {"model_name of 1 MiB", [named] { answerDialog({named}); },
         {"0 Model knowledge: sidecar manifest + embedded metadata",
          "2 Model/manifest mismatch: unknown model_name '" + QString(200, 'm') +
              "...(cut)' (supported: FKAConv, PointNet, SphereFormer, SphereFormerRavel); set it in the manifest to a "
              "supported model architecture"}},
        {"external data outside the model's folder", [escaping] { answerDialog({escaping}); },
         {"2 Could not create the ONNX session: could not create an ONNX session for " + escaping +
              " (external data location '../weights.bin' leaves the model's folder)"}},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so the transcript holds the messages of one run only.
        app->console.clear();
        c.answer();
        auto* cloud = twoBlobCloud("c");
        run({cloud});
        expectTranscript(transcript(), c.expected);
        // The single field is the intensity that twoBlobCloud adds.
        EXPECT_EQ(cloud->getNumberOfScalarFields(), 1u) << c.what;
    }

    // No point cloud selected (a mesh does not count): no dialog at all.
    app->console.clear();
    auto* vertices = new oxPointCloud("v");
    vertices->addPoint(0, 0, 0);
    auto* mesh = new oxMesh(vertices);
    app->adopt(mesh);
    app->setSelection({mesh});
    attachAndGetAction()->trigger();
    expectTranscript(transcript(), {"2 Select at least one point cloud"});
    // Six dialogs match the six cases above, which shows that the mesh selection opened none.
    EXPECT_TRUE(oxTestHost::seenModals().size() == 6u);
}

TEST_F(RunTest, StaticPatchSizeOfTheGraphWins) {
    // Two blobs of 100 points give indices 0 to 199, so the two label checks below look at the
    // first point of one blob and the last of the other.
    auto* cloud = twoBlobCloud("small", 100);
    answerDialog({pluginModelFile("pointnet_fixed64.onnx")});
    run({cloud});
    EXPECT_TRUE(app->hasLine("The model's input shape imposes exactly 64 points per patch (static num_points axis) - "
                             "using 64 instead of the requested 512",
                             1))
        << lines().join('\n').toStdString();
    ASSERT_NE(field(*cloud, "Ravel.label"), nullptr) << lines().join('\n').toStdString();
    EXPECT_EQ(field(*cloud, "Ravel.label")->getValue(0), 10.0);
    EXPECT_EQ(field(*cloud, "Ravel.label")->getValue(199), 20.0);
}

TEST_F(RunTest, FailedResizeLeavesNoField) {
    auto* cloud = twoBlobCloud("tight");
    answerDialog({modelFile("pointnet_i.onnx")});
    // Set only after the cloud is built, so that the limit meets the run and not the test data. It
    // goes back to 0 before any check can end the test.
    oxMemory::setLimitForTesting(1);
    run({cloud});
    oxMemory::setLimitForTesting(0);
    const QString failure = "Cloud 'tight': failed to resize the 'Ravel.label' scalar field - skipped";
    // The failure is expected at level 1 and again at level 2, even though a single cloud gets no
    // finishing line.
    EXPECT_TRUE(app->hasLine(failure, 1));
    EXPECT_TRUE(app->hasLine(failure, 2));
    EXPECT_EQ(cloud->getNumberOfScalarFields(), 1u) << "only the intensity field is left";
    EXPECT_EQ(cloud->getScalarFieldIndexByName("Ravel.label"), -1);
}

TEST_F(RunTest, UnloadingWithACachedScaleIsClean) {
    auto* cloud = twoBlobCloud("kept");
    answerDialog({modelFile("pointnet_i.onnx")});
    run({cloud});
    ASSERT_NE(field(*cloud, "Ravel.label"), nullptr);
    // This handle is held across the unload and the end of the host, so the name can still be read
    // after each step.
    const oxColorScale::Shared scale = field(*cloud, "Ravel.label")->getColorScale();
    ASSERT_TRUE(scale);
    EXPECT_TRUE(loaded->unload());
    // The scale belongs to the cloud (and the manager) now; the plug-in is gone.
    EXPECT_EQ(scale->getName(), "PointNet scale (2 classes)");
    app.reset();
    // With the host gone and the manager emptied, the scale must still be usable through the local
    // handle, without anything from the unloaded plug-in.
    oxColorScalesManager::GetUniqueInstance()->clear();
    EXPECT_EQ(scale->getName(), "PointNet scale (2 classes)");
}
