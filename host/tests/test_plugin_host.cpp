// A plug-in on the shared base, loaded through QPluginLoader by the test host: identity,
// description, actions, entities handed to the host, command line and settings.
#include "oxTestHost.h"

#include "oxColorScale.h"
#include "oxLog.h"
#include "oxPointCloud.h"
#include "oxStdPluginInterface.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QFileInfo>
#include <QJsonArray>
#include <QSettings>

using namespace oxTestHost;

namespace {

// Loads a built plug-in from the path the build passes in and drives it the way a host does. The
// tests hand a recording application or command line to the plug-in, let it call back, and then
// compare what was recorded. The action test depends on order: the plug-in creates its actions,
// the application is attached, and only then is the action triggered. The last test exercises the
// recording application by itself, without a plug-in.
const QString kPluginFile = QStringLiteral(ORD_TEST_PLUGIN_FILE);

TEST(TestHost, LoadsThePluginAndReadsItsIdentity)
{
    LoadedPlugin loaded(kPluginFile);
    ASSERT_TRUE(loaded.isLoaded()) << loaded.errorString().toStdString();

    const QJsonObject meta = loaded.metaData();
    EXPECT_EQ(meta.value("IID").toString(), "oxcorp.ordalis.plugin.qTestPlugin");
    EXPECT_EQ(meta.value("className").toString(), "qTestPlugin");
    EXPECT_EQ(meta.value("MetaData").toObject().value("type").toString(), "Standard");

    QObject* obj = loaded.instance();
    // Qt matches this string against class names and declared interface identifiers. The version
    // is part of the identifier, so 3.2 is found while 9.9 gives null, and a host built for
    // another interface version gets no pointer.
    EXPECT_NE(obj->qt_metacast("oxcorp.ordalis.oxPluginInterface/3.2"), nullptr);
    EXPECT_NE(obj->qt_metacast("oxcorp.ordalis.oxStdPluginInterface/1.5"), nullptr);
    EXPECT_NE(obj->qt_metacast("oxStdPluginInterface"), nullptr);
    EXPECT_NE(obj->qt_metacast("qTestPlugin"), nullptr);
    EXPECT_EQ(obj->qt_metacast("oxcorp.ordalis.oxPluginInterface/9.9"), nullptr);

    oxStdPluginInterface* p = loaded.standard();
    ASSERT_NE(p, nullptr);
    // The upcast applies any base offset before comparing, so this shows that both accessors lead
    // to the same interface subobject.
    EXPECT_EQ(static_cast<oxPluginInterface*>(p), loaded.plugin());
    EXPECT_EQ(p->pluginKind(), 1);
    EXPECT_EQ(p->name(), "Test plug-in");
    EXPECT_TRUE(p->description().startsWith("Plug-in of the host tests"));
    EXPECT_FALSE(p->icon().isNull());
    EXPECT_FALSE(p->isCorePlugin());
    const auto authors = p->authors();
    ASSERT_EQ(authors.size(), 2);
    EXPECT_EQ(authors[0], (oxPluginInterface::Contact{"Ada Tester", "ada@example.org"}));
    EXPECT_EQ(authors[1], (oxPluginInterface::Contact{"Bo Nomail", ""}));
    ASSERT_EQ(p->maintainers().size(), 1);
    const auto refs = p->references();
    ASSERT_EQ(refs.size(), 3);
    EXPECT_EQ(refs[1], (oxPluginInterface::Reference{"Second reference without url", ""}));
    // An entry with neither text nor url still takes up a place in the list, equal to a default
    // Reference.
    EXPECT_EQ(refs[2], (oxPluginInterface::Reference{}));
    EXPECT_TRUE(p->identifier().isEmpty());
    // Loading does not fill in the identifier; the host has to copy it from the metadata.
    p->setIdentifier(meta.value("IID").toString());
    EXPECT_EQ(p->identifier(), "oxcorp.ordalis.plugin.qTestPlugin");

    // The instance export gives the same object to a second loader.
    LoadedPlugin again(kPluginFile);
    EXPECT_EQ(again.instance(), obj);
}

TEST(TestHost, MissingPluginFileIsReported)
{
    LoadedPlugin loaded(QStringLiteral("/nonexistent/libnothing.so"));
    EXPECT_FALSE(loaded.isLoaded());
    EXPECT_FALSE(loaded.errorString().isEmpty());
}

TEST(TestHost, ActionDerivesACloudAndHandsItToTheHost)
{
    // Created first so that settings written by the plug-in land in the temporary store. Locals
    // are destroyed in reverse order, so the store outlives both the plug-in loader and the
    // application.
    TempSettingsStore settings;
    ASSERT_TRUE(settings.isValid());
    LoadedPlugin loaded(kPluginFile);
    ASSERT_TRUE(loaded.isLoaded()) << loaded.errorString().toStdString();
    oxStdPluginInterface* p = loaded.standard();
    RecordingMainApp app;

    p->consoleMessage("dropped", 0); // no application yet
    EXPECT_TRUE(app.console.empty());

    p->selectionChanged({}); // before the actions exist: nothing to do
    const QList<QAction*> actions = p->pluginActions();
    ASSERT_EQ(actions.size(), 1);
    // Repeated calls must return the same action, because a host may ask again and still hold the
    // earlier pointer.
    EXPECT_EQ(p->pluginActions().front(), actions.front());
    EXPECT_EQ(actions.front()->text(), "Test plug-in");

    p->attachApplication(&app);
    EXPECT_EQ(p->application(), &app);
    // Attaching also installs the host's ID generator for oxObject. The ID check on the derived
    // cloud further down relies on this.
    EXPECT_EQ(oxObject::GetUniqueIDGenerator(), app.uniqueIDGenerator());

    auto* group = new oxHObject("group");
    auto* src = new oxPointCloud("scan");
    src->addPoint(1.f, 2.f, 3.f);
    src->addPoint(4.f, 5.f, 6.f);
    // Shift, scale and metadata are set on the source alone, so finding them on the result shows
    // that the action carried them over.
    src->setGlobalShift(-1000.0, -2000.0, 0.0);
    src->setGlobalScale(10.0);
    src->setMetaData("LAS.vlrs", QStringLiteral("kept"));
    group->addChild(src);
    app.adopt(group);
    // Despite the variable name this is a plain oxHObject, which is enough to stand for an entity
    // that is not a cloud.
    auto* mesh = new oxHObject("not a cloud");
    app.adopt(mesh);

    p->selectionChanged({mesh});
    EXPECT_FALSE(actions.front()->isEnabled());
    // One cloud among other entities is enough to enable the action; the selection need not
    // consist of clouds only.
    p->selectionChanged({mesh, src});
    EXPECT_TRUE(actions.front()->isEnabled());

    // selectionChanged only steers the enabled state. The action works on the selection held by
    // the application, so that has to be set separately.
    app.setSelection({src});
    const unsigned idBefore = app.uniqueIDGenerator()->getLast();
    actions.front()->trigger();

    ASSERT_EQ(app.added.size(), 1u);
    const auto& added = app.added.front();
    EXPECT_FALSE(added.updateZoom);
    EXPECT_TRUE(added.autoExpandDBTree);
    EXPECT_FALSE(added.checkDimensions);
    EXPECT_TRUE(added.autoRedraw);
    auto* out = static_cast<oxPointCloud*>(added.entity);
    ASSERT_TRUE(out->isA(257));
    EXPECT_EQ(out->getName(), "scan.derived");
    EXPECT_EQ(out->getParent(), group);
    EXPECT_EQ(group->getDependencyFlagsWith(out), 24);
    // The source is child 0 of the group, so the derived cloud, added to the same parent, becomes
    // child 1.
    EXPECT_EQ(group->getChildIndex(out), 1);
    EXPECT_EQ(out->getGlobalShift(), src->getGlobalShift());
    EXPECT_EQ(out->getGlobalScale(), 10.0);
    EXPECT_EQ(out->getMetaData("LAS.vlrs").toString(), "kept");
    EXPECT_GT(out->getUniqueID(), idBefore); // drawn from the host's generator
    EXPECT_EQ(out->getCurrentDisplayedScalarField()->getValue(1), 1.0);

    EXPECT_TRUE(app.hasLine("Derived 'scan.derived'", 0));
    EXPECT_EQ(app.refreshCount, 1);
    EXPECT_EQ(app.refreshOnlyActive, std::vector<bool>{false});
    EXPECT_EQ(app.updateInterfaceCount, 1);
    // The order matters as much as the count: a freeze without the release after it would leave
    // the host's interface blocked.
    EXPECT_EQ((app.freezeCalls), (std::vector<bool>{true, false}));

    // The plug-in's settings went to the temporary store.
    QSettings s;
    EXPECT_TRUE(QFileInfo(s.fileName()).absoluteFilePath().startsWith(settings.path()));
    EXPECT_EQ(s.value("qTestPlugin/runs").toInt(), 1);

    // Without a cloud selected the action reports at the error level.
    app.setSelection({mesh});
    // selectionChanged is not called before this trigger, so the plug-in must check the
    // application's selection itself. The count of added entities stays at 1.
    actions.front()->trigger();
    EXPECT_TRUE(app.hasLine("Select one point cloud", 2));
    EXPECT_EQ(app.added.size(), 1u);
}

TEST(TestHost, CommandLineRunsTheRegisteredCommand)
{
    LoadedPlugin loaded(kPluginFile);
    ASSERT_TRUE(loaded.isLoaded());
    {
        RecordingCommandLine cmd;
        loaded.plugin()->addCommands(&cmd);
        // A null command line must be ignored and must not disturb the registration made just
        // before.
        loaded.plugin()->addCommands(nullptr);
        ASSERT_TRUE(cmd.command("TEST_DERIVE"));
        EXPECT_EQ(cmd.command("TEST_DERIVE")->name(), "Derive clouds");

        EXPECT_FALSE(cmd.run("TEST_DERIVE")); // no argument
        ASSERT_EQ(cmd.errors.size(), 1);
        EXPECT_EQ(cmd.errors[0], "Missing parameter: suffix after \"-TEST_DERIVE\"");

        auto* c = new oxPointCloud("a");
        c->addPoint(0.f, 0.f, 0.f);
        c->setGlobalScale(4.0);
        cmd.addCloud(c, "a");
        // This entry has no cloud. The command must skip it, which is why two entries lead to a
        // single save below.
        cmd.addCloud(nullptr, "empty");
        cmd.arguments << "_X" << "next";
        ASSERT_TRUE(cmd.run("TEST_DERIVE"));
        // The command takes exactly one argument, the suffix, and leaves the rest for whatever
        // follows on the command line.
        EXPECT_EQ(cmd.arguments, QStringList{"next"});
        // The suffix goes to the basename, "a" + "_X" = "a_X", while the cloud's own name gets
        // ".derived" instead.
        EXPECT_EQ(cmd.clouds[0].basename, "a_X");
        EXPECT_EQ(cmd.clouds[0].cloud->getName(), "a.derived");
        EXPECT_EQ(cmd.clouds[0].cloud->getGlobalScale(), 4.0);
        ASSERT_EQ(cmd.saves.size(), 1u);
        EXPECT_EQ(cmd.saves[0].extension, "las");
        EXPECT_EQ(cmd.saves[0].basename, "a_X");
        EXPECT_EQ(cmd.cloudSaveExtension(), "asc"); // restored
        EXPECT_EQ(cmd.messages, QStringList{"[DERIVE]"} << "[DERIVE]");
        EXPECT_FALSE(cmd.run("UNKNOWN"));

        // A failed save has to surface as a warning carrying the text the save returned, not as an
        // entry in errors.
        cmd.saveError = "disk full";
        cmd.arguments << "_Y";
        cmd.run("TEST_DERIVE");
        EXPECT_EQ(cmd.warnings, QStringList{"disk full"});
    } // the command line (and the command object) go before the plug-in is unloaded
}

TEST(TestHost, RecordingAppDatabaseAndLog)
{
    RecordingMainApp app(false);
    EXPECT_EQ(app.mainWindow(), nullptr);
    EXPECT_EQ(app.colorScalesManager(), oxColorScalesManager::GetUniqueInstance());
    // An explicit null is kept; the getter does not fall back to the shared instance.
    app.setColorScalesManager(nullptr);
    EXPECT_EQ(app.colorScalesManager(), nullptr);

    auto* c = new oxPointCloud("c");
    app.addEntity(c);
    EXPECT_EQ(c->getParent(), app.dbRootObject());
    app.setSelectedInDB(c, true);
    // Selecting an entity twice must not list it twice.
    app.setSelectedInDB(c, true);
    EXPECT_EQ(app.selectedEntities().size(), 1u);
    // The entity is still selected here, so removal has to clear the selection as well as the
    // tree, or the selection would keep a pointer to an entity that has left the database.
    app.removeEntity(c, true);
    EXPECT_FALSE(app.haveSelection());
    EXPECT_EQ(app.dbRootObject()->getChildrenNumber(), 0u);

    // This goes through the global log rather than the application's own console call; fromLog
    // tells the two sources apart.
    oxLog::Error("from the log");
    ASSERT_EQ(app.console.size(), 1u);
    EXPECT_TRUE(app.console[0].fromLog);
    EXPECT_TRUE(app.hasLineContaining("the log", 2));
    EXPECT_EQ(app.linesOfLevel(2), QStringList{"from the log"});
}

} // namespace
