/*
 * Drives the parameter dialog without loading the plug-in module: each test builds RavelDialog
 * directly, moves its child widgets by object name, and reads labels, getters and QSettings back.
 * The tests run on a temporary settings store, because the constructor reads the stored mode and
 * the remembered model path. Modal boxes block their caller, so an answer is queued before the
 * call that opens the box, and TearDown checks that none is left over. The last test shows the
 * dialog and measures its layout after each change of contents.
 */
#include "ravel_dialog.h"

#include "test_support.h"

#include <oxPointCloud.h>
#include <oxTestHost.h>

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

using namespace ravel::plugin;
using qravel_test::modelFile;

namespace {

// A fixed list keeps the expected texts and enabled modes independent of the runtime installed on
// the test machine.
const std::vector<std::string> kCpuOnly{"CPUExecutionProvider"};

// Answers an open file dialog with `path`, typed whole into its file name line. (selectFile
// leaves that line alone while it has the keyboard focus, which a shown dialog gains at a time
// of its own, and the answer would then be empty.)
void pickFile(QFileDialog* files, const QString& path) {
    // This is the object name inside Qt's own file dialog; a native platform dialog has no such
    // child widget.
    auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(path);
    ASSERT_EQ(files->selectedFiles(), QStringList{path});
    // QFileDialog declares accept as protected, so it is called by name through the meta-object.
    QMetaObject::invokeMethod(files, "accept");
}

class DialogTest : public ::testing::Test {
protected:
    // Widgets need an application object, so it has to exist before the first test builds a
    // dialog.
    static void SetUpTestSuite() { oxTestHost::ensureApplication(); }
    void SetUp() override {
        ASSERT_TRUE(settings.isValid() && folder.isValid());
        oxTestHost::clearModals();
    }
    // An answer still queued means that a box the test expected never opened.
    void TearDown() override { EXPECT_EQ(oxTestHost::pendingModalAnswers(), 0); }

    template <typename T>
    static T* child(const RavelDialog& d, const char* name) {
        // An unknown name is recorded as a failure together with that name, and the null still
        // goes back to the caller.
        T* w = d.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    static QStandardItem* modeItem(const RavelDialog& d, int row) {
        // A combo box has no per-row enabled getter; the state is kept by the items of its
        // standard item model.
        return qobject_cast<QStandardItemModel*>(child<QComboBox>(d, "executionMode")->model())->item(row);
    }
    // A copy of the test model with its own sidecar manifest.
    QString modelWithSidecar(const QByteArray& manifest) {
        const QString path = folder.path() + QStringLiteral("/custom.onnx");
        // QFile::copy refuses to overwrite, so a second call within one test must first remove the
        // earlier model.
        QFile::remove(path);
        EXPECT_TRUE(QFile::copy(modelFile("pointnet_i.onnx"), path));
        // The manifest name is the full model name plus a suffix, custom.onnx.meta.json. The file
        // is closed when the function returns, so its contents are on disk before a dialog reads
        // them.
        QFile side(path + QStringLiteral(".meta.json"));
        EXPECT_TRUE(side.open(QIODevice::WriteOnly | QIODevice::Truncate));
        side.write(manifest);
        return path;
    }

    oxTestHost::TempSettingsStore settings;
    QTemporaryDir folder;
};

}  // namespace

TEST_F(DialogTest, CpuOnlyRuntimeDisablesTheGpuModes) {
    // Stored before the dialog is built, since the constructor picks the initial mode from it. Row
    // 2 is the CUDA mode, which the CPU-only list disables.
    QSettings().setValue("qRavel/executionMode", 2);
    RavelDialog dialog(QString(), nullptr, nullptr, kCpuOnly);
    EXPECT_EQ(child<QLabel>(dialog, "providerLine")->text(), "This ONNX Runtime build provides: CPU.");
    EXPECT_FALSE(child<QLabel>(dialog, "providerLine")->isHidden());
    EXPECT_EQ(dialog.executionMode(), 0) << "a stored mode that is disabled here falls back to Auto";
    EXPECT_TRUE(modeItem(dialog, 0)->isEnabled());
    EXPECT_TRUE(modeItem(dialog, 1)->isEnabled());
    EXPECT_FALSE(modeItem(dialog, 2)->isEnabled());
    EXPECT_EQ(modeItem(dialog, 2)->text(), "CUDA only - NVIDIA GPU, abort if unavailable - not in this ONNX Runtime build");
    EXPECT_EQ(modeItem(dialog, 2)->toolTip(),
              "This ONNX Runtime build does not include the CUDA execution provider. Deploy the ONNX Runtime GPU "
              "(CUDA) package next to Ordalis to enable it (see the plugin README, 'Runtime deployment').");
    EXPECT_FALSE(modeItem(dialog, 3)->isEnabled());
    EXPECT_EQ(modeItem(dialog, 3)->text(),
              "DirectML only - any DX12 GPU, abort if unavailable - not in this ONNX Runtime build");
    EXPECT_EQ(modeItem(dialog, 3)->toolTip(),
              "This ONNX Runtime build does not include the DirectML execution provider. Deploy the DirectML package "
              "(onnxruntime.dll + onnxruntime_providers_shared.dll + DirectML.dll) next to Ordalis to enable it (see "
              "the plugin README, 'DirectML (any DX12 GPU, Windows)').");

    // The stored mode is still 2, because falling back to Auto in the first dialog did not write
    // the setting. The line names CPU before CUDA although the list has them the other way round,
    // and it leaves out the TensorRT id.
    const RavelDialog withCuda(QString(), nullptr, nullptr,
                               {"TensorrtExecutionProvider", "CUDAExecutionProvider", "CPUExecutionProvider"});
    EXPECT_EQ(child<QLabel>(withCuda, "providerLine")->text(),
              "This ONNX Runtime build provides: CPU, CUDA (NVIDIA GPU).");
    EXPECT_TRUE(modeItem(withCuda, 2)->isEnabled());
    EXPECT_EQ(withCuda.executionMode(), 2);
    const RavelDialog foreign(QString(), nullptr, nullptr, {"WebGpuExecutionProvider"});
    EXPECT_EQ(child<QLabel>(foreign, "providerLine")->text(),
              "This ONNX Runtime build provides: none of the offered providers.");
}

TEST_F(DialogTest, EmptyProviderListHidesTheLine) {
    // One valid mode, then a text that is no number, a row past the end and a negative row; the
    // last three must all end at mode 0.
    for (const QVariant& stored : {QVariant(1), QVariant(QStringLiteral("abc")), QVariant(7), QVariant(-1)}) {
        QSettings().setValue("qRavel/executionMode", stored);
        const RavelDialog dialog(QString(), nullptr, nullptr, {});
        EXPECT_TRUE(child<QLabel>(dialog, "providerLine")->isHidden());
        // An empty list says nothing about the runtime, so rows 0 to 2 stay selectable instead of
        // being marked as unavailable.
        for (int row = 0; row < 3; ++row) EXPECT_TRUE(modeItem(dialog, row)->isEnabled()) << row;
        // No Linux build of the runtime has DirectML.
        EXPECT_FALSE(modeItem(dialog, 3)->isEnabled());
        EXPECT_EQ(dialog.executionMode(), stored == QVariant(1) ? 1 : 0) << stored.toString().toStdString();
    }
}

TEST_F(DialogTest, ModelDefaultsFillTheBoxesOnceAndNotesShowTheDifference) {
    const QString path = modelWithSidecar(
        R"({"model_name": "PointNet", "in_channels": 4, "num_classes": 2, "num_points": 4096,
            "preprocessing": {"voxel_size": 0.12345, "feature_columns": ["intensity"]},
            "labels": {"values": [10, 20], "names": ["ground", "object"]}})");
    // The box rounds 0.12345 to four decimals, while the note compares with the manifest's exact
    // value. The note is therefore there from the start, before the user has touched anything.
    RavelDialog dialog(path, nullptr, nullptr, kCpuOnly);
    auto* points = child<QSpinBox>(dialog, "pointsPerPatch");
    auto* voxel = child<QDoubleSpinBox>(dialog, "voxelSize");
    auto* notes = child<QLabel>(dialog, "notesLine");
    EXPECT_EQ(points->value(), 4096);
    EXPECT_EQ(dialog.pointsPerPatch(), 4096);
    EXPECT_DOUBLE_EQ(voxel->value(), 0.1235);
    EXPECT_EQ(notes->text(), "Note: differs from the model defaults - voxel size 0.1235 (model default: 0.12345)");

    points->setValue(8192);
    EXPECT_EQ(notes->text(), "Note: differs from the model defaults - voxel size 0.1235 (model default: 0.12345); "
                             "points per patch 8192 (model default: 4096) - larger values sharply increase the memory "
                             "needed per forward pass");
    auto* pathEdit = child<QLineEdit>(dialog, "modelPath");
    // setText and a repeated path do not emit this signal by themselves, so the test emits it as
    // leaving the field would. With the path unchanged the model defaults must not be filled in
    // again, or 8192 would turn back into 4096.
    Q_EMIT pathEdit->editingFinished();
    EXPECT_EQ(points->value(), 8192) << "an unchanged path keeps the user's value";
    // Below the default the note still reports the difference but drops the remark about memory,
    // which is why the end of the text is checked.
    points->setValue(1000);
    EXPECT_TRUE(notes->text().endsWith("points per patch 1000 (model default: 4096)"));

    // The panel describes the model, not the boxes: it still says 4096 points while the box holds
    // 1000. No cloud was given, hence no intensity field.
    const QString panel = child<QLabel>(dialog, "modelPanel")->text();
    EXPECT_TRUE(panel.startsWith("<b>PointNet</b> (custom.onnx)<br>Classes (2): ground, object<br>Patch size: 4096 "
                                 "points (model default)<br>Voxel size: 0.12345 (model default)<br>Features: xyz + "
                                 "intensity (intensity SF: none found)<br>"))
        << panel.toStdString();
    EXPECT_TRUE(panel.contains("<br>Knowledge: sidecar manifest + embedded model metadata<br>")) << panel.toStdString();

    // A path of blanks counts as no model. Apply stays enabled in that state, unlike with a
    // manifest that has errors.
    pathEdit->setText("   ");
    Q_EMIT pathEdit->editingFinished();
    EXPECT_EQ(child<QLabel>(dialog, "modelPanel")->text(), "No model selected - pick an .onnx file.");
    EXPECT_TRUE(notes->text().isEmpty());
    EXPECT_TRUE(child<QPushButton>(dialog, "applyButton")->isEnabled());
}

TEST_F(DialogTest, ManifestErrorsDisableApply) {
    const QString path = modelWithSidecar(R"({"num_classes": -3, "labels": {"values": [1, 2]}})");
    RavelDialog dialog(path, nullptr, nullptr, kCpuOnly);
    EXPECT_FALSE(child<QPushButton>(dialog, "applyButton")->isEnabled());
    EXPECT_TRUE(child<QLabel>(dialog, "modelPanel")->text().contains("<span style=\"color: #b00020;\"><b>"));
    // The same dialog is moved on to a usable model, which shows that the error state is worked
    // out anew for each path and does not stick.
    auto* pathEdit = child<QLineEdit>(dialog, "modelPath");
    pathEdit->setText(modelFile("pointnet_i.onnx"));
    Q_EMIT pathEdit->editingFinished();
    EXPECT_TRUE(child<QPushButton>(dialog, "applyButton")->isEnabled());
    EXPECT_EQ(dialog.pointsPerPatch(), 512);
}

TEST_F(DialogTest, LongNamesAreCutInThePanel) {
    // A model name, class names and a feature column of 100000 characters each.
    const QByteArray name(100000, 'n'), ground(100000, 'g'), column(100000, 'c');
    const QString path = modelWithSidecar(R"({"model_name": ")" + name + R"(", "num_classes": 2,
        "labels": {"values": [10, 20], "names": [")" + ground + R"(", "object"]},
        "preprocessing": {"feature_columns": [")" + column + R"("]}})");
    RavelDialog dialog(path, nullptr, nullptr, kCpuOnly);
    const QString panel = child<QLabel>(dialog, "modelPanel")->text();
    // Each long name is cut to 200 characters plus the 8 of "...(cut)", so the three take 624
    // characters. That leaves ample room below the limit of 4096 for the rest of the panel,
    // although the manifest holds 300000 characters of names.
    EXPECT_TRUE(panel.startsWith("<b>" + QString(200, 'n') + "...(cut)</b> (custom.onnx)<br>Classes (2): " +
                                 QString(200, 'g') + "...(cut), object<br>"))
        << panel.left(1000).toStdString();
    EXPECT_TRUE(panel.contains("<br>Features: xyz + " + QString(200, 'c') + "...(cut) (intensity SF: none found)<br>"))
        << panel.left(2000).toStdString();
    EXPECT_LT(panel.size(), 4096);
}

TEST_F(DialogTest, RandomSeedParsing) {
    RavelDialog dialog(QString(), nullptr, nullptr, kCpuOnly);
    auto* seed = child<QLineEdit>(dialog, "randomSeed");
    EXPECT_EQ(dialog.randomSeed(), 42u);
    // Surrounding blanks are ignored and the largest 64-bit value is accepted; one more overflows
    // and gives the default 42. Signs, trailing letters, a hex prefix and an empty text give 42 as
    // well, even "+7", which a lenient parser would read as 7.
    const struct {
        const char* text;
        uint64_t value;
    } cases[] = {
        {" 7 ", 7},
        {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
        {"18446744073709551616", 42},
        {"-1", 42},
        {"+7", 42},
        {"12ab", 42},
        {"0x10", 42},
        {"", 42},
    };
    for (const auto& c : cases) {
        seed->setText(c.text);
        EXPECT_EQ(dialog.randomSeed(), c.value) << c.text;
    }
}

TEST_F(DialogTest, IntensityFieldOfTheCloud) {
    oxPointCloud cloud;
    for (int i = 0; i < 4; ++i) cloud.addPoint(float(i), 0, 0);
    // No field is called "intensity" yet, so the displayed one is taken, whatever its name.
    qravel_test::addField(cloud, "height", {1, 2, 3, 4});
    cloud.setCurrentDisplayedScalarField(0);
    EXPECT_EQ(RavelDialog(QString(), &cloud, nullptr, kCpuOnly).intensityFieldText(), "\"height\"");
    // Two values for four points: a displayed field that does not cover the cloud is refused, and
    // the complete "height" field is not used in its place.
    qravel_test::addField(cloud, "short", {1, 2});
    cloud.setCurrentDisplayedScalarField(1);
    EXPECT_EQ(RavelDialog(QString(), &cloud, nullptr, kCpuOnly).intensityFieldText(), "none found");
    // A field with the matching name is found although the displayed index was last set to the
    // short field.
    qravel_test::addField(cloud, "intensity", {5, 6, 7, 8});
    const RavelDialog named(modelFile("pointnet_i.onnx"), &cloud, nullptr, kCpuOnly);
    EXPECT_EQ(named.intensityFieldText(), "\"intensity\"");
    // The panel is rich text, so the quotes around the field name appear escaped there, while the
    // getter returns them plain.
    EXPECT_TRUE(child<QLabel>(named, "modelPanel")->text().contains("(intensity SF: &quot;intensity&quot;)"));
    EXPECT_EQ(RavelDialog(QString(), nullptr, nullptr, kCpuOnly).intensityFieldText(), "none found");
}

TEST_F(DialogTest, ValidateShowsTheReport) {
    RavelDialog dialog(QString(), nullptr, nullptr, kCpuOnly);
    // Has to be queued first: validateModel does not return until its box is closed.
    oxTestHost::clickNextMessageBox(QMessageBox::Ok, "Validate model");
    dialog.validateModel();
    ASSERT_EQ(oxTestHost::seenModals().size(), 1u);
    EXPECT_EQ(oxTestHost::seenModals()[0].text, "No model selected - pick an .onnx file first.");

    oxPointCloud cloud;
    cloud.addPoint(0, 0, 0);
    qravel_test::addField(cloud, "intensity", {1});
    RavelDialog withModel(modelFile("pointnet_i.onnx"), &cloud, nullptr, kCpuOnly);
    // Both start at values the checks below do not expect, so those checks also prove that the
    // answer ran.
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat format = Qt::PlainText;
    oxTestHost::answerNextModal(
        [&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            icon = box->icon();
            format = box->textFormat();
            box->accept();
        },
        "Validate model");
    withModel.validateModel();
    EXPECT_EQ(icon, QMessageBox::Information);
    EXPECT_EQ(format, Qt::RichText);
    ASSERT_EQ(oxTestHost::seenModals().size(), 2u);
    EXPECT_FALSE(oxTestHost::seenModals()[1].text.isEmpty());

    // Without the intensity the model needs, the report fails.
    RavelDialog missing(modelFile("pointnet_i.onnx"), nullptr, nullptr, kCpuOnly);
    // icon still holds Information from the previous box, so a Warning afterwards can only come
    // from this one.
    oxTestHost::answerNextModal(
        [&](QWidget* w) {
            icon = qobject_cast<QMessageBox*>(w)->icon();
            qobject_cast<QMessageBox*>(w)->accept();
        },
        "Validate model");
    missing.validateModel();
    EXPECT_EQ(icon, QMessageBox::Warning);
}

TEST_F(DialogTest, ApplyStoresTheModeAndBrowseTheModel) {
    {
        RavelDialog dialog(QString(), nullptr, nullptr, kCpuOnly);
        child<QComboBox>(dialog, "executionMode")->setCurrentIndex(1);
        // The mode is changed before Cancel and left alone before Apply, so the button alone
        // decides whether it is stored. A click on a dialog that is not shown still sets its
        // result.
        child<QPushButton>(dialog, "cancelButton")->click();
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_FALSE(QSettings().contains("qRavel/executionMode")) << "Cancel writes nothing";
        child<QPushButton>(dialog, "applyButton")->click();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(QSettings().value("qRavel/executionMode").toInt(), 1);
        EXPECT_EQ(dialog.executionMode(), 1);
    }
    const QString chosen = modelFile("pointnet_i.onnx");
    RavelDialog dialog(QString(), nullptr, nullptr, kCpuOnly);
    // Browsing remembers the path at once: the setting is checked below without Apply having been
    // clicked on this dialog.
    oxTestHost::answerNextModal(
        [&](QWidget* w) {
            auto* files = qobject_cast<QFileDialog*>(w);
            ASSERT_NE(files, nullptr);
            EXPECT_EQ(files->nameFilters(), QStringList{"ONNX models (*.onnx)"});
            pickFile(files, chosen);
        },
        "Select ONNX model");
    child<QPushButton>(dialog, "browseButton")->click();
    EXPECT_EQ(dialog.modelPath(), chosen);
    EXPECT_EQ(dialog.pointsPerPatch(), 512);
    EXPECT_EQ(QSettings().value("qRavel/lastModelPath").toString(), chosen);
    // The next dialog opens on the remembered model.
    const RavelDialog next(QStringLiteral("/elsewhere/model.onnx"), nullptr, nullptr, kCpuOnly);
    EXPECT_EQ(next.modelPath(), chosen);
}

namespace {

// Every visible label of the shown dialog has at least the height its text needs at its width
// and lies inside the dialog; the dialog is no taller than its contents need.
void expectWholeLines(const RavelDialog& dialog, const std::string& when) {
    // Layout changes arrive as posted events; without handling them here the sizes below would be
    // those from before the change.
    QApplication::processEvents();
    for (const QLabel* label : dialog.findChildren<QLabel*>()) {
        if (!label->isVisible()) continue;
        // A word-wrapped label needs more height the narrower it is, so it is asked for its height
        // at the current width; other labels have a fixed hint.
        const int needed =
            label->hasHeightForWidth() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        const std::string what = when + ": " + label->objectName().toStdString() + " '" +
                                 label->text().left(60).toStdString() + "'";
        EXPECT_GE(label->height(), needed) << what;
        // A label's position is relative to its parent, which may be a nested panel, so its corner
        // is mapped to dialog coordinates first.
        const QRect area(label->mapTo(&dialog, QPoint(0, 0)), label->size());
        EXPECT_TRUE(dialog.rect().contains(area)) << what;
    }
    // The dialog cannot shrink below its minimum height, so that height is allowed even when the
    // contents need less.
    const int needed = std::max(dialog.minimumHeight(), dialog.layout()->totalHeightForWidth(dialog.width()));
    EXPECT_LE(dialog.height(), needed) << when << ": empty space below the contents";
}

}  // namespace

TEST_F(DialogTest, ShownDialogFitsEveryLineAfterEachModelChange) {
    // Removes the whole group, so that no remembered model replaces the empty path and the dialog
    // opens without a model.
    QSettings().remove("qRavel");
    const QString defaultsOnly = modelFile("not_a_model.onnx");  // no manifest: the long red note
    const QString withNotes = modelWithSidecar(R"({"model_name": "PointNet", "in_channels": 4, "num_points": 4096,
        "preprocessing": {"voxel_size": 0.12345, "feature_columns": ["intensity"]}})");
    RavelDialog dialog(QString(), nullptr, nullptr, kCpuOnly);
    dialog.show();
    expectWholeLines(dialog, "opened");

    // Goes through the real button and file dialog. The answer is queued before the click, which
    // blocks until the file dialog closes. A failed ASSERT leaves just this lambda, not the test.
    auto browse = [&](const QString& chosen) {
        oxTestHost::answerNextModal(
            [chosen](QWidget* w) {
                auto* files = qobject_cast<QFileDialog*>(w);
                ASSERT_NE(files, nullptr);
                pickFile(files, chosen);
            },
            "Select ONNX model");
        child<QPushButton>(dialog, "browseButton")->click();
        ASSERT_EQ(dialog.modelPath(), chosen);
    };
    auto* notes = child<QLabel>(dialog, "notesLine");
    auto* panel = child<QLabel>(dialog, "modelPanel");

    browse(defaultsOnly);
    ASSERT_TRUE(panel->text().contains("found and the model carries no embedded metadata"));
    expectWholeLines(dialog, "model without a manifest");
    // Kept as the reference height: the long note makes the dialog tall, and the model without
    // notes must later bring it below this.
    const int tall = dialog.height();

    browse(withNotes);
    ASSERT_FALSE(notes->text().isEmpty());
    // Either wording will do, since this test is about the layout and not about when the model
    // gets loaded.
    ASSERT_TRUE(panel->text().contains("(loaded)") || panel->text().contains("checked at run start"));
    expectWholeLines(dialog, "model with notes");

    browse(modelFile("pointnet_i.onnx"));
    ASSERT_TRUE(notes->text().isEmpty());
    expectWholeLines(dialog, "model without notes");
    EXPECT_LT(dialog.height(), tall) << "the dialog shrinks with its contents";

    child<QToolButton>(dialog, "advancedToggle")->click();
    expectWholeLines(dialog, "advanced shown");
    // 8192 differs from the model's default, so the notes line fills again while the dialog is
    // open and has to find room for itself.
    child<QSpinBox>(dialog, "pointsPerPatch")->setValue(8192);
    ASSERT_FALSE(notes->text().isEmpty());
    expectWholeLines(dialog, "points changed");
    child<QToolButton>(dialog, "advancedToggle")->click();
    expectWholeLines(dialog, "advanced hidden");

    // Typing a path must refit the dialog just as browsing does, for growing to the long note and
    // for shrinking back once the path is cleared.
    auto* path = child<QLineEdit>(dialog, "modelPath");
    path->setText(defaultsOnly);
    Q_EMIT path->editingFinished();
    expectWholeLines(dialog, "path typed");
    path->clear();
    Q_EMIT path->editingFinished();
    expectWholeLines(dialog, "path cleared");
}
