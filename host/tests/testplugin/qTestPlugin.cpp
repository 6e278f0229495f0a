/*
 * Derives clouds that carry an index scalar field, either from a menu action or from a
 * command-line command. Both routes build the result with derive and differ in what they do with
 * the source: the command deletes it and puts the result in its place, while the action keeps it
 * and adds the result to the application. The action object is created on the first request for
 * it, and later selection changes only switch it on or off. A counter shared by the constructor
 * and destructor tracks how many plug-in objects exist.
 */
#include "qTestPlugin.h"

#include "oxCommandLineInterface.h"
#include "oxPointCloud.h"

#include <QAction>
#include <QSettings>

namespace {
int g_live = 0;

// Derives a cloud named "<name>.derived" with the source's points, shift, scale and meta-data.
oxPointCloud* derive(const oxPointCloud& src)
{
    auto* out = new oxPointCloud(src.getName() + QStringLiteral(".derived"), 4294967295u);
    // Space is reserved before anything is copied, so a shortage shows up here as a null result
    // and no half-filled cloud gets out. On success the caller owns the cloud.
    if (!out->reserve(src.size())) {
        delete out;
        return nullptr;
    }
    const int sf = out->addScalarField("Index");
    for (unsigned i = 0; i < src.size(); ++i) {
        out->addPoint(*src.getPoint(i));
        // The value is the point's position in the source, so the first point gets 0 and the last
        // size - 1.
        out->getOXScalarField(sf)->addElement(double(i));
    }
    // The range is taken from the values present, so this has to follow the loop.
    out->getOXScalarField(sf)->computeMinAndMax();
    out->setCurrentDisplayedScalarField(sf);
    out->showSF(true);
    out->copyGlobalShiftAndScale(src);
    out->setMetaData(src.metaData(), true);
    return out;
}

// "TEST_DERIVE <suffix>": replaces every loaded cloud with its derived copy.
class CommandDerive : public oxCommandLineInterface::Command {
public:
    CommandDerive() : Command(QStringLiteral("Derive clouds"), QStringLiteral("TEST_DERIVE")) {}
    // Only a missing suffix makes the command fail; a cloud that cannot be derived or saved gives
    // a warning and the loop goes on.
    bool execute(oxCommandLineInterface& cmd) override
    {
        cmd.printMessage(QStringLiteral("[DERIVE]"));
        if (cmd.argumentList().isEmpty())
            return cmd.reportError(QStringLiteral("Missing parameter: suffix after \"-TEST_DERIVE\""));
        // Taking the suffix off the list keeps it from being read as the next command.
        const QString suffix = cmd.argumentList().takeFirst();
        // The descriptors are taken by reference, so the replacement reaches the command line's
        // own list.
        for (auto& desc : cmd.loadedClouds()) {
            if (!desc.cloud) continue;
            oxPointCloud* result = derive(*desc.cloud);
            if (!result) {
                cmd.printWarning(QStringLiteral("Not enough memory"));
                continue;
            }
            // The source is deleted only once its replacement exists; after a failed derive the
            // descriptor keeps its old cloud.
            delete desc.cloud;
            desc.cloud = result;
            desc.basename += suffix;
            if (cmd.autoSaveMode()) {
                // The save format is changed for this one save and put back afterwards, so later
                // commands keep the format chosen before.
                const QString f = cmd.cloudSaveFormat(), e = cmd.cloudSaveExtension();
                cmd.setCloudSaveFormat(QStringLiteral("LAS file (*.las *.laz)"), QStringLiteral("las"));
                const QString err = cmd.saveEntity(desc, QString(), nullptr, 0);
                if (!err.isEmpty()) cmd.printWarning(err);
                cmd.setCloudSaveFormat(f, e);
            }
        }
        return true;
    }
};
} // namespace

qTestPlugin::qTestPlugin(QObject* parent)
    : QObject(parent), oxStdPluginInterface(QStringLiteral(":/OX/plugin/qTestPlugin/info.json"))
{
    ++g_live;
}

qTestPlugin::~qTestPlugin()
{
    --g_live;
}

int qTestPlugin::liveCount()
{
    return g_live;
}

void qTestPlugin::attachApplication(oxMainAppInterface* app)
{
    oxStdPluginInterface::attachApplication(app);
}

QList<QAction*> qTestPlugin::pluginActions()
{
    // Repeated calls return the same action, which the plug-in owns as its QObject parent.
    if (!m_action) {
        m_action = new QAction(name(), this);
        m_action->setToolTip(description());
        m_action->setIcon(icon());
        connect(m_action, &QAction::triggered, this, &qTestPlugin::doAction);
    }
    return {m_action};
}

void qTestPlugin::selectionChanged(const std::vector<oxHObject*>& selection)
{
    // The selection can change before the action has been requested, and then there is nothing to
    // update.
    if (!m_action) return;
    bool cloud = false;
    for (oxHObject* e : selection) cloud = cloud || (e && e->isA(257));
    m_action->setEnabled(cloud);
}

void qTestPlugin::addCommands(oxCommandLineInterface* cmd)
{
    if (cmd) cmd->addCommand(oxCommandLineInterface::Command::Shared(new CommandDerive));
}

void qTestPlugin::doAction()
{
    if (!m_app) return;
    const auto& sel = m_app->selectedEntities();
    // Only the first selected entity is used; an empty selection and a wrong type end in the same
    // message.
    oxPointCloud* src = sel.empty() ? nullptr : oxHObjectCaster::ToPointCloud(sel.front(), nullptr, true);
    if (!src || !src->isA(257)) {
        consoleMessage(QStringLiteral("Select one point cloud"), 2);
        return;
    }
    m_app->freezeInterface(true);
    m_app->freezeInterface(false);
    oxPointCloud* out = derive(*src);
    if (!out) {
        consoleMessage(QStringLiteral("Not enough memory"), 2);
        return;
    }
    // A source with a parent gets the result as its sibling.
    if (oxHObject* parent = src->getParent()) parent->addChild(out, 24, -1);
    m_app->addEntity(out, false, true, false, true);

    QSettings settings;
    settings.beginGroup(QStringLiteral("qTestPlugin"));
    // Counts completed derivations only, since the failing paths return earlier.
    settings.setValue(QStringLiteral("runs"), settings.value(QStringLiteral("runs"), 0).toInt() + 1);
    settings.endGroup();

    consoleMessage(QStringLiteral("Derived '%1'").arg(out->getName()), 0);
    m_app->refreshViews(false);
    m_app->updateInterface();
}
