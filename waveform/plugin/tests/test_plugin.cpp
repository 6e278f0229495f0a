// The plug-in object as the host sees it: metadata, description, resources, actions, the
// selection rule and the disclaimer gate.
#include "PluginFixtures.h"
#include "oxMesh.h"
#include "oxStdPluginInterface.h"
#include "oxTestHost.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QJsonArray>
#include <QMetaType>
#include <QResource>

#include <gtest/gtest.h>

namespace {

// QUNDRA_PLUGIN_FILE comes from the build and must expand to a string literal, because
// QStringLiteral accepts nothing else. Each test below loads this file through its own
// LoadedPlugin.
const QString PLUGIN = QStringLiteral(QUNDRA_PLUGIN_FILE);

TEST(Plugin, MetadataDescriptionAndResources)
{
    oxTestHost::ensureApplication();
    // The host reads "LAS.vlrs" meta-data from its files before any action: the type is known
    // once the library is loaded.
    EXPECT_FALSE(QMetaType::fromName("LasVlr").isValid());
    // The checks on either side of this load form a before-and-after pair. Type registration is
    // process-wide, so anything that registered LasVlr earlier would make the first check fail.
    oxTestHost::LoadedPlugin loaded(PLUGIN);
    ASSERT_TRUE(loaded.isLoaded()) << loaded.errorString().toStdString();
    EXPECT_TRUE(QMetaType::fromName("LasVlr").isValid());
    // Without stream operators, a QVariant holding this type could not be written to or read from
    // a QDataStream.
    EXPECT_TRUE(QMetaType::fromName("LasVlr").hasRegisteredDataStreamOperators());

    // IID and className are generated with the Qt plug-in, while its own JSON description sits one
    // level down, under MetaData.
    const QJsonObject meta = loaded.metaData();
    EXPECT_EQ(meta.value("IID").toString(), "oxcorp.ordalis.plugin.qUndra");
    EXPECT_EQ(meta.value("className").toString(), "qUndra");
    const QJsonObject description = meta.value("MetaData").toObject();
    EXPECT_EQ(description.value("type").toString(), "Standard");
    EXPECT_EQ(description.value("name").toString(), "Undra");
    EXPECT_FALSE(description.contains("core"));

    oxStdPluginInterface* p = loaded.standard();
    ASSERT_NE(p, nullptr);
    ASSERT_NE(loaded.plugin(), nullptr);
    // Constructing the object made no widget.
    EXPECT_TRUE(QApplication::allWidgets().isEmpty());
    EXPECT_EQ(p->pluginKind(), 1);
    EXPECT_FALSE(p->isCorePlugin());
    EXPECT_EQ(p->name(), "Undra");
    EXPECT_TRUE(p->description().startsWith("LAS Full-Waveform processing ("));
    EXPECT_FALSE(p->icon().isNull());
    EXPECT_EQ(p->authors().size(), 1);
    EXPECT_EQ(p->maintainers().size(), 1);
    // Fatal on a mismatch, since the next line indexes the first reference.
    ASSERT_EQ(p->references().size(), 1);
    EXPECT_FALSE(p->references()[0].url.isEmpty());
    EXPECT_TRUE(p->initialize());
    EXPECT_EQ(p->objectFactory(), nullptr);
    p->setIdentifier(QStringLiteral("undra-id"));
    EXPECT_EQ(p->identifier(), "undra-id");

    // Resources: our own pictures, stored uncompressed.
    for (const char* name : {"info.json", "wave_grid.png", "wave_analysis.png", "wave.png", "wave2.png",
                             "reprocess.png", "DisclaimerFWF.png"}) {
        const QString path = QStringLiteral(":/OX/plugin/qUndra/") + QLatin1String(name);
        // QResource gives access to the stored entry itself, so the compression can be checked
        // without decoding the picture.
        QResource r(path);
        ASSERT_TRUE(r.isValid()) << name;
        EXPECT_EQ(r.compressionAlgorithm(), QResource::NoCompression) << name;
        // info.json is not a picture, so only its presence and storage are checked. A PNG must
        // also decode, which a damaged file would fail although its resource entry is valid.
        if (path.endsWith(".png")) {
            EXPECT_FALSE(QImage(path).isNull()) << name;
        }
    }
    EXPECT_EQ(QImage(":/OX/plugin/qUndra/DisclaimerFWF.png").size(), QSize(491, 302));
}

TEST(Plugin, FourActionsMadeOnce)
{
    oxTestHost::LoadedPlugin loaded(PLUGIN);
    ASSERT_TRUE(loaded.isLoaded());
    const QList<QAction*> actions = loaded.standard()->pluginActions();
    ASSERT_EQ(actions.size(), 4);
    // The lists hold pointers, so this compares identity: a second call that built new actions
    // with the same texts would fail.
    EXPECT_EQ(loaded.standard()->pluginActions(), actions);
    // The order is part of the check: entry i must match action i, and the disclaimer test picks
    // its action by index 3.
    const char* texts[4] = {"Waveform to cloud", "Compute ortho-waveform", "Extract new peaks", "Test peak extraction"};
    const char* tips[4] = {"Convert waveform to cloud",
                           "Projects the waveforms in a grid-like structure to generate ortho-waveforms",
                           "Extract new peaks from existing waveforms", "Extracts peaks from a single waveform"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(actions[i]->text(), texts[i]);
        EXPECT_EQ(actions[i]->toolTip(), tips[i]);
        EXPECT_FALSE(actions[i]->icon().isNull()) << i;
        // The plug-in object is the parent, so Qt deletes the actions along with it.
        EXPECT_EQ(actions[i]->parent(), loaded.instance());
    }
}

TEST(Plugin, ActionsEnabledForExactlyOneCloudWithWaveforms)
{
    oxTestHost::LoadedPlugin loaded(PLUGIN);
    ASSERT_TRUE(loaded.isLoaded());
    oxTestHost::RecordingMainApp app;
    oxStdPluginInterface* p = loaded.standard();
    p->attachApplication(&app);
    const QList<QAction*> actions = p->pluginActions();

    oxPointCloud* fwf = undratest::makeLattice(2).release();
    oxPointCloud* fwf2 = undratest::makeLattice(2).release();
    auto* plain = new oxPointCloud(QStringLiteral("plain"));
    plain->addPoint(0, 0, 0);
    auto* vertices = new oxPointCloud(QStringLiteral("vertices"));
    // Gives (0,0), (1,1) and (2,0), which are not on one line, so the triangle has an area.
    for (int i = 0; i < 3; ++i) vertices->addPoint(float(i), float(i % 2), 0.0f);
    auto* mesh = new oxMesh(vertices);
    mesh->addTriangle(0, 1, 2);
    // The element type is spelled out because the braces mix cloud and mesh pointers, from which
    // no common type could be deduced.
    for (oxHObject* e : std::initializer_list<oxHObject*>{fwf, fwf2, plain, mesh}) app.adopt(e);

    struct Case {
        const char* name;
        std::vector<oxHObject*> selection;
        bool enabled;
    };
    // The enabled case comes last, so the actions have to be switched back on after four
    // selections that disable them.
    const Case cases[] = {
        {"nothing", {}, false},
        {"two clouds with waveforms", {fwf, fwf2}, false},
        {"cloud without waveforms", {plain}, false},
        {"mesh", {mesh}, false},
        {"cloud with waveforms", {fwf}, true},
    };
    for (const Case& c : cases) {
        p->selectionChanged(c.selection);
        for (QAction* a : actions) EXPECT_EQ(a->isEnabled(), c.enabled) << c.name;
    }
}

// The disclaimer: Cancel ends the action and the next action shows it again; after OK it is
// never shown again in the process. Then the selection messages.
TEST(Plugin, DisclaimerOncePerProcessAndSelectionMessages)
{
    oxTestHost::LoadedPlugin loaded(PLUGIN);
    ASSERT_TRUE(loaded.isLoaded());
    oxTestHost::RecordingMainApp app;
    oxStdPluginInterface* p = loaded.standard();
    p->attachApplication(&app);
    QAction* test = p->pluginActions()[3];
    oxPointCloud* cloud = undratest::makeLattice(2).release();
    app.adopt(cloud);
    app.setSelection({cloud});
    p->selectionChanged(app.selectedEntities());
    // Later checks count the modals seen from here on, so earlier ones must be dropped first.
    oxTestHost::clearModals();

    // The answer is set up before the trigger, because a modal dialog blocks until it is answered.
    // This step also needs a process in which the disclaimer has not been accepted yet.
    oxTestHost::rejectNextModal(QStringLiteral("Undra"));
    test->trigger();
    // Exactly one dialog: after Cancel, the action must not go on to ask for a waveform index.
    ASSERT_EQ(oxTestHost::seenModals().size(), 1u);
    EXPECT_EQ(oxTestHost::seenModals()[0].windowTitle, "Undra");
    EXPECT_TRUE(app.console.empty());

    oxTestHost::acceptNextModal(QStringLiteral("Undra"));
    oxTestHost::rejectNextModal(QStringLiteral("Waveform index"));
    test->trigger();
    // No answer for the disclaimer is set up this time, as the earlier OK must still hold.
    oxTestHost::rejectNextModal(QStringLiteral("Waveform index"));
    test->trigger();
    std::vector<QString> titles;
    for (const auto& m : oxTestHost::seenModals()) {
        titles.push_back(m.windowTitle);
        EXPECT_TRUE(m.answered) << m.windowTitle.toStdString();
    }
    // In order: the disclaimer cancelled, the disclaimer accepted, then the index dialog of that
    // same trigger and the one of the third trigger.
    EXPECT_EQ(titles, (std::vector<QString>{"Undra", "Undra", "Waveform index", "Waveform index"}));

    // The selection rule disables the actions; the host may still call the slot.
    app.setSelection({});
    p->selectionChanged({});
    // Called by name because trigger() does nothing on a disabled action. If the slot were
    // renamed, the call would fail and the expected message would be absent.
    QMetaObject::invokeMethod(loaded.instance(), "doTestPeakExtraction");
    EXPECT_TRUE(app.hasLine(QStringLiteral("Select one and only one point cloud!"), 2));
    auto* plain = new oxPointCloud(QStringLiteral("plain"));
    app.adopt(plain);
    // The application's selection is not set again here; the plug-in learns of the cloud through
    // this call.
    p->selectionChanged({plain});
    QMetaObject::invokeMethod(loaded.instance(), "doTestPeakExtraction");
    EXPECT_TRUE(app.hasLine(QStringLiteral("Cloud has no associated FWF data"), 2));
    // Still the four dialogs from before: both refusals are reported as messages and open none.
    EXPECT_EQ(oxTestHost::seenModals().size(), 4u);
}

} // namespace
