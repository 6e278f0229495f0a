#pragma once
// The full-waveform plug-in object: four actions on a selected cloud with waveform data (each
// behind the disclaimer, accepted once per process) and the two command-line commands.

#include "oxStdPluginInterface.h"

#include <QObject>

#include <vector>

class QAction;
class oxPointCloud;

class qUndra : public QObject, public oxStdPluginInterface {
    Q_OBJECT
    Q_INTERFACES(oxPluginInterface oxStdPluginInterface)
    Q_PLUGIN_METADATA(IID "oxcorp.ordalis.plugin.qUndra" FILE "resources/info.json")

public:
    // Makes no widget, icon or pixmap: the host may create the object without a GUI (command
    // line), and the actions are built on the first pluginActions() call.
    explicit qUndra(QObject* parent = nullptr);
    ~qUndra() override;

    void addCommands(oxCommandLineInterface* cmd) override;
    QList<QAction*> pluginActions() override;
    void selectionChanged(const std::vector<oxHObject*>& selection) override;

public Q_SLOTS:
    void doConvertWFToCloudAction();
    void doComputeOrthoWF();
    void doExtractNewPeaks();
    void doTestPeakExtraction();

private:
    // The cloud the actions work on: the first selected entity when it is a cloud with
    // waveform data; otherwise null, with an error on the console.
    oxPointCloud* selectedFWFCloud();
    // Disclaimer gate followed by selectedFWFCloud(); null ends the action.
    oxPointCloud* startAction();

    QAction* m_convertAction = nullptr;
    QAction* m_orthoAction = nullptr;
    QAction* m_extractAction = nullptr;
    QAction* m_testAction = nullptr;
    std::vector<oxHObject*> m_selection;
};
