// The forest-inventory plug-in loaded as the host loads it: metadata, colour scale, action and
// selection rules, and whole runs on the library's synthetic scene driven through the dialog.

#include "oxColorScale.h"
#include "oxMesh.h"
#include "oxPointCloud.h"
#include "oxStdPluginInterface.h"
#include "oxTestHost.h"

#include "scene_generator.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <spdlog/spdlog.h>

#include <fstream>
#include <functional>
#include <memory>

namespace {

// The identifier of the plug-in's colour scale. One test looks the scale up by it, another
// occupies it before the plug-in loads.
const QString kScaleUuid = "{25ec76a1-9b8d-4e4a-a129-21ae313ef8ba}";

#if defined(__SANITIZE_ADDRESS__)
// Ten minutes instead of three, because address checking slows a run down considerably.
constexpr int kRunTimeoutMs = 600000;
#else
constexpr int kRunTimeoutMs = 180000;
#endif

// Returns a heap object; the tests pass it to the recording host with adopt(). Coordinates are
// narrowed to float on the way in.
oxPointCloud* cloudOf(const libkavel::PointMatrix& points, const QString& name)
{
    auto* cloud = new oxPointCloud(name);
    cloud->reserve(unsigned(points.rows()));
    for (Eigen::Index i = 0; i < points.rows(); ++i)
        cloud->addPoint(float(points(i, 0)), float(points(i, 1)), float(points(i, 2)));
    // Far from zero on purpose: a result entity that kept a default shift would fail the
    // comparison with the source cloud.
    cloud->setGlobalShift(-1000.0, 2000.0, -10.0);
    cloud->setGlobalScale(1.0);
    return cloud;
}

const kavel_test::Scene& scene()
{
    // Built on first use and then shared by the tests that run on it, so the costly generation
    // happens once per process.
    static const kavel_test::Scene s = kavel_test::generateScene(kavel_test::SceneOptions::small());
    return s;
}

// Member order matters: members are destroyed in reverse, so the plug-in goes before the host
// application it is attached to, and the settings store goes last.
struct Loaded {
    oxTestHost::TempSettingsStore settings;
    oxTestHost::RecordingMainApp app;
    std::unique_ptr<oxTestHost::LoadedPlugin> loaded;
    // Borrowed from the loaded plug-in. It stays null when loading fails, so a test must assert on
    // it or on isLoaded() before using it or the action.
    oxStdPluginInterface* plugin = nullptr;
    QAction* action = nullptr;

    Loaded()
    {
        loaded = std::make_unique<oxTestHost::LoadedPlugin>(KAVEL_PLUGIN_FILE);
        plugin = loaded->standard();
        // Leaves action null as well; the constructor cannot use ASSERT, which needs a function
        // that returns void.
        if (!plugin) return;
        plugin->attachApplication(&app);
        action = plugin->pluginActions().front();
        // Tests count the modals they have seen, so records left from an earlier test must go
        // first.
        oxTestHost::clearModals();
        // The dialog stays open for a whole computation, so it gets the same limit as a run.
        oxTestHost::setUnansweredModalTimeout(kRunTimeoutMs);
    }
    void select(const std::vector<oxHObject*>& entities)
    {
        // The host's selection and the notice to the plug-in go together here; a test that wants
        // them to disagree makes the two calls itself.
        app.setSelection(entities);
        plugin->selectionChanged(entities);
    }
};

// What a test does inside the open dialog: set fields, press Compute, wait for the run.
struct DialogDriver {
    QDialog* dialog = nullptr;
    // Input widgets are named after the parameter key, so "circa" is found as "circa_in". The
    // result is null when no such widget exists.
    QLineEdit* edit(const QString& key) const { return dialog->findChild<QLineEdit*>(key + "_in"); }
    QPushButton* compute() const { return dialog->findChild<QPushButton*>("compute_btn"); }
    QString log() const { return dialog->findChild<QTextEdit*>("logTextEdit")->toPlainText(); }
    // Presses Compute and lets events run until the dialog is idle again.
    bool run()
    {
        // The button's text changes within the click, which is what lets the loop below wait on
        // it. If the dialog refuses to start, the text stays "Compute" and the loop ends at once.
        compute()->click();
        QElapsedTimer timer;
        timer.start();
        while (compute()->text() != "Compute" && timer.elapsed() < kRunTimeoutMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // One more pass delivers what was still queued when the button changed back.
        QCoreApplication::processEvents();
        // False means the time ran out. True says that the dialog is idle, not that the
        // computation succeeded.
        return compute()->text() == "Compute";
    }
};

// The body runs from the dialog's own event loop, after the answer returned, so that the
// modal answers it queues (the overwrite question) are given in turn.
void whenDialogOpens(std::function<void(DialogDriver&)> body)
{
    // Has to be registered before the action is triggered, because trigger() returns after the
    // dialog has closed.
    oxTestHost::answerNextModal(
        [body](QWidget* w) {
            auto* dialog = qobject_cast<QDialog*>(w);
            // A failed ASSERT leaves just this lambda, so nothing is scheduled on a widget that is
            // not a dialog.
            ASSERT_NE(dialog, nullptr);
            // The body is captured by value, as whenDialogOpens has long returned by then. With
            // the dialog as context object, Qt drops the call if the dialog is destroyed first.
            QTimer::singleShot(0, dialog, [body, dialog] {
                DialogDriver d{dialog};
                body(d);
                // Ends the modal loop so that trigger() can return. A failed ASSERT inside the
                // body returns from the body alone, so this line still runs.
                dialog->reject();
            });
        },
        "Kavel");
}

std::vector<QString> childNames(const oxHObject* group)
{
    std::vector<QString> names;
    for (unsigned i = 0; i < group->getChildrenNumber(); ++i) names.push_back(group->getChild(i)->getName());
    return names;
}

} // namespace

TEST(ForestPlugin, MetadataMatchesTheDescriptionAndTheScaleIsRegisteredOnce)
{
    Loaded l;
    ASSERT_TRUE(l.loaded->isLoaded()) << l.loaded->errorString().toStdString();
    const QJsonObject meta = l.loaded->metaData();
    EXPECT_EQ(meta.value("IID").toString(), "kavel.ordalis.plugin.oxKavel");
    EXPECT_EQ(meta.value("className").toString(), "oxKavel");
    QFile resource(":/OX/plugin/Kavel/info.json");
    ASSERT_TRUE(resource.open(QIODevice::ReadOnly));
    // The description built into the plug-in's metadata and the one in its resources must be the
    // same JSON; editing one alone fails here.
    EXPECT_EQ(meta.value("MetaData").toObject(), QJsonDocument::fromJson(resource.readAll()).object());

    EXPECT_TRUE(l.plugin->name().endsWith("(Kavel)"));
    EXPECT_EQ(l.plugin->description(), "Automatic dendrometry and forest inventory for terrestrial point clouds");
    EXPECT_FALSE(l.plugin->isCorePlugin());
    EXPECT_FALSE(l.plugin->icon().isNull());
    EXPECT_EQ(l.plugin->authors().size(), 2);
    EXPECT_EQ(l.plugin->maintainers().size(), 1);
    EXPECT_EQ(l.plugin->references().size(), 1);
    EXPECT_EQ(l.plugin->pluginKind(), 1);
    // A sample of the embedded pictures and pages; a renamed asset shows up here rather than as a
    // blank spot in the dialog.
    for (const char* asset : {"documentation.pdf", "tutorial.html", "kavel_logo.png", "icon_window.ico", "info_icon.png", "stripe.png",
                              "original_cloud.png", "normalized_cloud.png", "sectors.png", "section_details.png",
                              "credit_person_7.png", "credit_org_6.png"})
        EXPECT_TRUE(QFile::exists(QString(":/kavel/assets/") + asset)) << asset;
    EXPECT_FALSE(QIcon(":/kavel/assets/icon_window.ico").isNull());
    // The help pages and pictures hold no path of the tree the plug-in was built in.
    for (const char* root : {":/kavel", ":/OX/plugin/Kavel"}) {
        // Walks every embedded file, folders included, and searches its raw bytes for the two
        // build paths.
        QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
            const QByteArray content = f.readAll();
            EXPECT_FALSE(content.contains(KAVEL_SOURCE_TREE)) << f.fileName().toStdString();
            EXPECT_FALSE(content.contains(KAVEL_BUILD_TREE)) << f.fileName().toStdString();
        }
    }

    oxColorScale::Shared scale = oxColorScalesManager::GetUniqueInstance()->getScale(kScaleUuid);
    ASSERT_TRUE(scale);
    EXPECT_EQ(scale->getName(), "Kavel");
    EXPECT_TRUE(scale->isLocked());
    ASSERT_EQ(scale->stepCount(), 4);
    // Compared exactly, so the position has to be this literal; 2.0 / 7.0 has more digits and
    // would not be equal.
    EXPECT_EQ(scale->step(1).getRelativePos(), 0.28571428571);
    EXPECT_EQ(scale->step(1).getColor(), QColor(112, 173, 71));
    EXPECT_EQ(scale->step(3).getColor(), QColor(237, 125, 49));
    // The counterpart of the next test: the message belongs to the case where the identifier is
    // already taken.
    EXPECT_FALSE(l.app.hasLineContaining("Color Scale already exists"));
}

TEST(ForestPlugin, PreRegisteredScaleIsKeptWithAMessage)
{
    oxTestHost::ensureApplication();
    oxColorScale::Shared mine = oxColorScale::Create("mine");
    // Same identifier but another name, so the plug-in finds its place occupied when it loads.
    mine->setUuid(kScaleUuid);
    oxColorScalesManager::GetUniqueInstance()->addScale(mine);
    // Created before the plug-in is loaded so that it can record the message. attachApplication is
    // not called here, so the line must come from loading alone.
    oxTestHost::RecordingMainApp app;
    oxTestHost::LoadedPlugin loaded(KAVEL_PLUGIN_FILE);
    ASSERT_TRUE(loaded.isLoaded());
    EXPECT_TRUE(app.hasLine("[Kavel] Color Scale already exists", 0));
    // Compares pointers: the manager must still hold this object, not a replacement with the same
    // identifier.
    EXPECT_EQ(oxColorScalesManager::GetUniqueInstance()->getScale(kScaleUuid), mine);
}

TEST(ForestPlugin, WrongSelectionsOnlyLog)
{
    Loaded l;
    ASSERT_TRUE(l.plugin);
    // There is one action, and a second call returns the same object instead of making another.
    EXPECT_EQ(l.plugin->pluginActions(), QList<QAction*>{l.action});
    auto* a = new oxPointCloud("a");
    auto* b = new oxPointCloud("b");
    auto* group = new oxHObject("group");
    l.app.adopt(a);
    l.app.adopt(b);
    l.app.adopt(group);

    l.select({});
    EXPECT_FALSE(l.action->isEnabled());
    struct Case {
        std::vector<oxHObject*> selection;
        const char* message;
    };
    for (const Case& c : {Case{{a, b}, "Select only one cloud!"}, Case{{}, "Select only one cloud!"},
                          Case{{group}, "Select a cloud!"}}) {
        // Two cases expect the same text, so a line left from the one before would hide a missing
        // message.
        l.app.console.clear();
        // The host keeps the action enabled while anything is selected; the rule in the
        // action itself also covers an empty selection.
        l.plugin->selectionChanged({a});
        // Sets the host's selection without telling the plug-in, so the action stays enabled from
        // the call above. Triggering a disabled action would do nothing, and the rule inside it
        // would go untested.
        l.app.setSelection(c.selection);
        l.action->trigger();
        EXPECT_TRUE(l.app.hasLine(c.message, 2)) << c.message;
        // The check comes before any side effect: the host is not frozen and the cloud is not
        // hidden, both of which happen when the dialog opens.
        EXPECT_TRUE(l.app.freezeCalls.empty());
        EXPECT_TRUE(a->isEnabled());
    }
    EXPECT_TRUE(oxTestHost::seenModals().empty());
    l.select({a});
    EXPECT_TRUE(l.action->isEnabled());
}

TEST(ForestPlugin, SameActionTwiceOpensAFreshDialogEachTime)
{
    Loaded l;
    ASSERT_TRUE(l.plugin);
    auto* cloud = new oxPointCloud("bare");
    l.app.adopt(cloud);
    l.select({cloud});
    // The second round shows whether the first left behind state that keeps a new dialog from
    // working.
    for (int i = 0; i < 2; ++i) {
        whenDialogOpens([](DialogDriver& d) {
            // While the dialog is open, its logger is both registered by name and the process-wide
            // default.
            EXPECT_EQ(spdlog::default_logger_raw(), spdlog::get("Kavel").get());
            // This cloud has no scalar field that could supply heights, so the choice is locked.
            EXPECT_FALSE(d.dialog->findChild<QWidget*>("compute_height_normalization_chk")->isEnabled());
        });
        l.action->trigger();
    }
    ASSERT_EQ(oxTestHost::seenModals().size(), 2u);
    EXPECT_TRUE(oxTestHost::seenModals()[1].answered);
    // Each dialog freezes the host once and releases it once; a missing false would leave the host
    // frozen.
    EXPECT_EQ(l.app.freezeCalls, (std::vector<bool>{true, false, true, false}));
    EXPECT_FALSE(cloud->isEnabled()); // hidden by the action, left so
    EXPECT_TRUE(l.app.added.empty());
    // Closing the dialog must remove the registered logger and the default one, or they would
    // outlive the dialog they write to.
    EXPECT_EQ(spdlog::get("Kavel"), nullptr);
    EXPECT_EQ(spdlog::default_logger_raw(), nullptr);
}

TEST(ForestPlugin, SyntheticSceneRunAddsOneGroupAndTheWorkbook)
{
    Loaded l;
    ASSERT_TRUE(l.plugin);
    QTemporaryDir out;
    // The name drives the results: the group becomes "plot1.las_KAVEl", while the workbook drops
    // the extension and is called "plot1.xlsx".
    oxPointCloud* cloud = cloudOf(scene().points, "plot1.las");
    l.app.adopt(cloud);
    l.select({cloud});

    whenDialogOpens([&](DialogDriver& d) {
        d.dialog->findChild<QLineEdit*>("output_dir_in")->setText(out.path());
        // Clicked directly, without run(), because the checks below have to happen while the
        // computation is still going.
        d.compute()->click();
        // Running: every way out is refused.
        EXPECT_EQ(d.compute()->text(), "Computing...");
        // Three separate routes out: the window's close event, the Escape key and a direct
        // reject(). Each must be blocked, as leaving now would end the dialog in the middle of a
        // run.
        d.dialog->close();
        QTest::keyClick(d.dialog, Qt::Key_Escape);
        d.dialog->reject();
        EXPECT_TRUE(d.dialog->isVisible());
        QElapsedTimer timer;
        timer.start();
        while (d.compute()->text() != "Compute" && timer.elapsed() < kRunTimeoutMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::processEvents();
        ASSERT_EQ(d.compute()->text(), "Compute");
        const QStringList lines = d.log().split('\n');
        ASSERT_FALSE(lines.isEmpty());
        // The end message must be the last line, so nothing may be logged to the dialog after it.
        EXPECT_TRUE(lines.last().contains("[I] End of Kavel computation")) << d.log().toStdString();
    });
    l.action->trigger();

    ASSERT_EQ(l.app.added.size(), 1u);
    const auto& added = l.app.added[0];
    EXPECT_FALSE(added.updateZoom);
    EXPECT_TRUE(added.autoExpandDBTree);
    EXPECT_FALSE(added.checkDimensions);
    EXPECT_TRUE(added.autoRedraw);
    EXPECT_EQ(l.app.redrawCount, 1);
    const oxHObject* group = added.entity;
    EXPECT_EQ(group->getName(), "plot1.las_KAVEl");
    // Order counts as well as content, because the checks below fetch the locations as child 3 and
    // the cloud copy as child 6.
    EXPECT_EQ(childNames(group),
              (std::vector<QString>{"DTM mesh (filtered)", "DTM mesh", "Fitted sections", "Tree Locations",
                                    "Highest points", "Tree axes", "plot1.las", "Stems in stripe"}));
    for (unsigned i = 0; i < group->getChildrenNumber(); ++i) {
        auto* e = dynamic_cast<const oxShiftedObject*>(group->getChild(i));
        // Checked on meshes and clouds alike; an entity without the shift would appear in another
        // place than the source.
        EXPECT_EQ(e->getGlobalShift(), cloud->getGlobalShift());
    }
    auto* locations = dynamic_cast<const oxPointCloud*>(group->getChild(3));
    EXPECT_GE(locations->size(), 3u);
    // Each tree location has its own child, and the first child's name starts with the tree
    // number.
    EXPECT_EQ(locations->getChildrenNumber(), locations->size());
    EXPECT_TRUE(locations->getChild(0)->getName().startsWith("Tree 1 | "));
    auto* copy = dynamic_cast<const oxPointCloud*>(group->getChild(6));
    EXPECT_EQ(copy->size(), cloud->size());
    // A negative index would mean that the copy lacks the computed heights.
    EXPECT_GE(copy->getScalarFieldIndexByName("Z0"), 0);
    EXPECT_TRUE(QFile::exists(out.filePath("plot1.xlsx")));
    EXPECT_FALSE(cloud->isEnabled());
    EXPECT_EQ(spdlog::get("Kavel"), nullptr);
    EXPECT_EQ(spdlog::default_logger_raw(), nullptr);
}

// Heights given as a field whose values carry an offset, and an existing workbook kept by No.
TEST(ForestPlugin, ProvidedHeightsWithOffsetAndAKeptWorkbook)
{
    Loaded l;
    ASSERT_TRUE(l.plugin);
    QTemporaryDir out;
    {
        // Three bytes, which the size check at the end recognises as untouched. The temporary
        // stream closes with the statement, so the file is complete before the dialog opens.
        std::ofstream(out.filePath("plot2.xlsx").toStdString()) << "old";
    }
    oxPointCloud* cloud = cloudOf(scene().points, "plot2.las");
    const int index = cloud->addScalarField("Z0");
    oxScalarField::Shared field = cloud->getOXScalarField(index);
    // Set before the values are added. Heights read without regard to it would be 1000 off, far
    // outside the tolerance below.
    field->setOffset(-1000.0);
    for (double z : scene().z0) field->addElement(z);
    // A field after Z0, so taking simply the last one would give the wrong heights.
    cloud->addScalarField("other");
    l.app.adopt(cloud);
    l.select({cloud});

    whenDialogOpens([&](DialogDriver& d) {
        d.dialog->findChild<QLineEdit*>("output_dir_in")->setText(out.path());
        auto* normalise = d.dialog->findChild<QAbstractButton*>("compute_height_normalization_chk");
        // Switches the run from computed heights to those in the cloud's own field.
        normalise->setChecked(false);
        // Queued before the run, because the question comes up during it and waits for an answer.
        oxTestHost::clickNextMessageBox(QMessageBox::No);
        ASSERT_TRUE(d.run());
    });
    l.action->trigger();

    // Answering No keeps the old workbook but does not cancel the results: the group still
    // arrives.
    ASSERT_EQ(l.app.added.size(), 1u);
    const oxHObject* group = l.app.added[0].entity;
    // No terrain model was computed: the group starts with the sections.
    ASSERT_EQ(childNames(group).front(), "Fitted sections");
    const oxPointCloud* copy = nullptr;
    // Searched by name, since the positions shift when the terrain meshes are missing.
    for (unsigned i = 0; i < group->getChildrenNumber(); ++i)
        if (group->getChild(i)->getName() == "plot2.las") copy = dynamic_cast<const oxPointCloud*>(group->getChild(i));
    ASSERT_NE(copy, nullptr);
    const auto z0 = copy->getOXScalarField(copy->getScalarFieldIndexByName("Z0"));
    // Every 997th point is enough to reveal a wrong field or offset and keeps the check short; the
    // tolerance absorbs rounding in storage.
    for (std::size_t i = 0; i < scene().z0.size(); i += 997) EXPECT_NEAR(z0->getValue(i), scene().z0[i], 1e-3) << i;
    EXPECT_EQ(QFile(out.filePath("plot2.xlsx")).size(), 3);
    const auto seen = oxTestHost::seenModals();
    ASSERT_EQ(seen.size(), 2u); // the dialog, then the overwrite question
    EXPECT_TRUE(seen[1].text.startsWith("Results of previous computations exists in "));
    EXPECT_TRUE(seen[1].answered);
}

TEST(ForestPlugin, FailedRunsLeaveNoGroupAndNoWorkbook)
{
    Loaded l;
    ASSERT_TRUE(l.plugin);
    QTemporaryDir out;
    // Bare ground: the stripe holds no points and stem peeling fails.
    libkavel::PointMatrix ground(400, 3);
    // A 20 by 20 grid with a spacing of 0.2, using integer division for the row: i = 45 gives x =
    // 5 * 0.2 = 1.0, y = 2 * 0.2 = 0.4 and z = 0. Heights stay within 0.02.
    for (int i = 0; i < 400; ++i) ground.row(i) << (i % 20) * 0.2, (i / 20) * 0.2, 0.01 * (i % 3);
    oxPointCloud* cloud = cloudOf(ground, "ground.las");
    // Gives the height check box something to offer; the field is deleted again below.
    cloud->addScalarField("a");
    l.app.adopt(cloud);
    l.select({cloud});

    whenDialogOpens([&](DialogDriver& d) {
        d.dialog->findChild<QLineEdit*>("output_dir_in")->setText(out.path());
        // The run finishes although it fails: an error has to bring the button back to "Compute",
        // or the dialog could not be used again.
        ASSERT_TRUE(d.run());
        EXPECT_TRUE(d.log().contains("[E] Error in peeling")) << d.log().toStdString();
        // A height field that the cloud does not have: nothing starts, nothing is logged.
        auto* normalise = d.dialog->findChild<QAbstractButton*>("compute_height_normalization_chk");
        normalise->setChecked(false);
        // Removed while the dialog is open, so its choice of height field now names one that the
        // cloud no longer has.
        cloud->deleteScalarField(0);
        l.app.console.clear();
        const QString before = d.log();
        // Returns almost at once, because the button never leaves "Compute".
        ASSERT_TRUE(d.run());
        EXPECT_EQ(d.log(), before);
        EXPECT_TRUE(l.app.console.empty());
    });
    l.action->trigger();
    // Checked after two attempts in one dialog: neither the failed run nor the refused one may
    // hand anything to the host.
    EXPECT_TRUE(l.app.added.empty());
    EXPECT_EQ(l.app.redrawCount, 0);
    EXPECT_FALSE(QFile::exists(out.filePath("ground.xlsx")));
}
