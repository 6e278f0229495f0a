#pragma once
// A minimal standard plug-in built on the shared base, used to check the test host and the
// base through QPluginLoader.

#include "oxStdPluginInterface.h"

#include <QObject>

class QAction;

class qTestPlugin : public QObject, public oxStdPluginInterface {
    Q_OBJECT
    Q_INTERFACES(oxPluginInterface oxStdPluginInterface)
    Q_PLUGIN_METADATA(IID "oxcorp.ordalis.plugin.qTestPlugin" FILE "info.json")

public:
    explicit qTestPlugin(QObject* parent = nullptr);
    ~qTestPlugin() override;

    void attachApplication(oxMainAppInterface* app) override;
    QList<QAction*> pluginActions() override;
    void selectionChanged(const std::vector<oxHObject*>& selection) override;
    void addCommands(oxCommandLineInterface* cmd) override;

    // Number of live plug-in objects (the host must create exactly one).
    static int liveCount();

public Q_SLOTS:
    void doAction();

private:
    QAction* m_action = nullptr;
};
