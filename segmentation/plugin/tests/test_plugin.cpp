/*
 * Checks what the loaded module presents to its host before any model is run: metadata, interface
 * casts, texts, icon, references and its action. The metadata comes from the loader and is
 * compared with what the instance reports, so the two cannot drift apart. The second test attaches
 * the application, asks for the action and then switches it through selection changes, in that
 * order.
 */
#include "plugin_fixture.h"

#include <oxMesh.h>

#include <QFile>
#include <QIcon>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

using namespace qravel_test;

namespace {
using ObjectTest = PluginFixture;
}

TEST_F(ObjectTest, IdentityMetadataAndIcon) {
    // Taken from the loader and not from the object; the name and description in it are compared
    // with the object's answers further down.
    const QJsonObject meta = loaded->metaData();
    EXPECT_EQ(meta.value("IID").toString(), "oxcorp.ordalis.plugin.qRavel");
    EXPECT_EQ(meta.value("className").toString(), "qRavel");
    const QJsonObject info = meta.value("MetaData").toObject();
    EXPECT_EQ(info.value("type").toString(), "Standard");
    EXPECT_EQ(info.value("name").toString(), "qRavel (ONNX semantic segmentation)");
    EXPECT_FALSE(info.contains("core"));

    QObject* object = loaded->instance();
    // qobject_cast relies on this lookup, which accepts class names as well as interface
    // identifiers and gives null for unknown ones. The version is part of the identifier, so a
    // changed interface version fails here.
    EXPECT_NE(object->qt_metacast("qRavel"), nullptr);
    EXPECT_NE(object->qt_metacast("oxStdPluginInterface"), nullptr);
    EXPECT_NE(object->qt_metacast("oxcorp.ordalis.oxPluginInterface/3.2"), nullptr);
    EXPECT_NE(object->qt_metacast("oxcorp.ordalis.oxStdPluginInterface/1.5"), nullptr);
    EXPECT_EQ(object->qt_metacast("somethingElse"), nullptr);

    EXPECT_EQ(plugin->pluginKind(), 1);
    EXPECT_FALSE(plugin->isCorePlugin());
    EXPECT_EQ(plugin->name(), "qRavel (ONNX semantic segmentation)");
    EXPECT_EQ(plugin->description(), info.value("description").toString());
    EXPECT_TRUE(plugin->description().startsWith("Applies a pretrained semantic segmentation model (ONNX, e.g. "
                                                 "FKAConv or SphereFormer) to the selected point cloud"));
    EXPECT_FALSE(plugin->icon().isNull());
    // An icon object can exist although its file is missing, so a pixmap is requested to prove
    // that the embedded image loads.
    EXPECT_FALSE(QIcon(":/OX/plugin/qRavel/images/icon.png").pixmap(64).isNull());
    ASSERT_EQ(plugin->authors().size(), 1);
    EXPECT_FALSE(plugin->authors()[0].name.isEmpty());
    EXPECT_TRUE(plugin->authors()[0].email.isEmpty());
    ASSERT_EQ(plugin->maintainers().size(), 1);
    const auto references = plugin->references();
    ASSERT_EQ(references.size(), 3);
    EXPECT_EQ(references[0].text, "ONNX Runtime");
    EXPECT_EQ(references[1].text, "ONNX model format");
    // The loop stops before the third reference, which is a relative link.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(references[i].url.startsWith("https://")) << references[i].url.toStdString();
    // The third points into the plug-in's README, whose sections the plug-in's texts name.
    EXPECT_EQ(references[2].url, "README.md#preparing-a-model");
    QFile readme(QStringLiteral(QRAVEL_README_FILE));
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    // Keeps the heading lines of any depth; the loop below then demands the second level.
    const QStringList headings = QString::fromUtf8(readme.readAll()).split('\n').filter(QRegularExpression("^#+ "));
    // One of the titles contains parentheses, so each is escaped before it goes into the pattern.
    // Exactly one heading may match, as a duplicate would make the reference ambiguous.
    for (const char* section : {"Runtime deployment", "DirectML (any DX12 GPU, Windows)", "Preparing a model"})
        EXPECT_EQ(headings.filter(QRegularExpression(QStringLiteral("^## ") + QRegularExpression::escape(section) + "$")).size(), 1)
            << section;
    EXPECT_TRUE(plugin->identifier().isEmpty());
    EXPECT_TRUE(plugin->initialize());
    EXPECT_EQ(plugin->objectFactory(), nullptr);
}

// Covers the calls a host may make before and after it attaches itself, then the rule for enabling
// the action.
TEST_F(ObjectTest, OneActionEnabledByClouds) {
    // Before the action exists a selection change creates nothing.
    plugin->selectionChanged({});
    plugin->consoleMessage("dropped", 0);  // no application yet
    plugin->attachApplication(app.get());
    EXPECT_EQ(plugin->application(), app.get());
    EXPECT_TRUE(app->console.empty());

    const QList<QAction*> first = plugin->pluginActions();
    ASSERT_EQ(first.size(), 1);
    QAction* action = first.front();
    // Asking again must return the same pointer, or the host would hold an action that the plug-in
    // no longer updates.
    EXPECT_EQ(plugin->pluginActions(), first);
    EXPECT_EQ(action->text(), "Apply Semantic Segmentation Model");
    EXPECT_EQ(action->toolTip(), "Apply a pretrained ONNX semantic segmentation model (e.g. FKAConv) to the selected "
                                 "point cloud.\nThe predicted labels are added to the cloud as a new scalar field.");
    EXPECT_FALSE(action->icon().isNull());
    // With the plug-in object as parent, the action is deleted together with it.
    EXPECT_EQ(action->parent(), loaded->instance());

    auto* cloud = new oxPointCloud("c");
    auto* vertices = new oxPointCloud("v");
    vertices->addPoint(0, 0, 0);
    auto* mesh = new oxMesh(vertices);
    app->adopt(cloud);
    app->adopt(mesh);
    // One cloud anywhere in the selection is enough. Other objects and null entries are passed
    // over, and a selection of nothing else disables the action.
    const struct {
        std::vector<oxHObject*> selection;
        bool enabled;
    } cases[] = {
        {{mesh, cloud}, true}, {{mesh}, false}, {{}, false}, {{nullptr, cloud}, true}, {{nullptr}, false},
    };
    for (const auto& c : cases) {
        // Set to the opposite first, so a handler that does nothing cannot pass.
        action->setEnabled(!c.enabled);
        plugin->selectionChanged(c.selection);
        EXPECT_EQ(action->isEnabled(), c.enabled) << c.selection.size();
    }
    plugin->consoleMessage("hello", 1);
    EXPECT_TRUE(app->hasLine("hello", 1));
}
