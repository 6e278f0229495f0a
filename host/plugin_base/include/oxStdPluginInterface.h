#pragma once
// The standard plug-in interface: actions on the selection, console messages, and the
// main-application interface the host attaches.

#include "oxDefaultPluginInterface.h"
#include "oxMainAppInterface.h"

#include <QList>

#include <vector>

class QAction;

class oxStdPluginInterface : public oxDefaultPluginInterface {
public:
    using oxDefaultPluginInterface::oxDefaultPluginInterface;

    int pluginKind() const override { return OX_STD_PLUGIN; }                         // 1

    // Stores the interface and, when it is not null, installs the host's unique-id generator
    // so that entities made in the plug-in draw their ids from the host.
    virtual void attachApplication(oxMainAppInterface* app);                           // 15
    virtual oxMainAppInterface* application() const { return m_app; }                  // 16
    // The plug-in's actions: created on the first call, the same objects afterwards.
    virtual QList<QAction*> pluginActions() = 0;                                       // 17
    virtual void selectionChanged(const std::vector<oxHObject*>& selection) = 0;       // 18
    // Forwards to the attached application; dropped without one.
    virtual void consoleMessage(const QString& text, int level);                       // 19

protected:
    oxMainAppInterface* m_app = nullptr;
};

#define OX_STD_PLUGIN_INTERFACE_IID "oxcorp.ordalis.oxStdPluginInterface/1.5"
Q_DECLARE_INTERFACE(oxStdPluginInterface, OX_STD_PLUGIN_INTERFACE_IID)
