/*
 * Connects the waveform tools to the host. The meta-data type is registered while the library
 * loads, the commands and the four actions only when the host asks for them. Each selection change
 * is stored here, and it sets which actions are enabled. An action started later reads that stored
 * selection again through startAction(), which yields the cloud to work on or null.
 */
#include "qUndra.h"

#include "FWFCommands.h"
#include "LasVlr.h"
#include "oxPointCloud.h"
#include "qUndraDisclaimerDlg.h"

#include <QAction>
#include <QIcon>

namespace {
// The host reads the clouds' "LAS.vlrs" meta-data from its files before any action runs, so
// the type must be known as soon as the library is loaded.
const int g_lasVlrTypeId = registerLasVlrMetaType();
} // namespace

qUndra::qUndra(QObject* parent)
    : QObject(parent), oxStdPluginInterface(QStringLiteral(":/OX/plugin/qUndra/info.json"))
{
    (void)g_lasVlrTypeId;
}

qUndra::~qUndra() = default;

void qUndra::addCommands(oxCommandLineInterface* cmd)
{
    registerFWFCommands(cmd);
}

QList<QAction*> qUndra::pluginActions()
{
    // The four actions are made together, so this one pointer stands for all of them; later calls
    // return the same objects. Having the plug-in as parent, they are deleted with it.
    if (!m_convertAction) {
        auto make = [this](const char* text, const char* tip, const char* icon, void (qUndra::*slot)()) {
            auto* action = new QAction(QString::fromUtf8(text), this);
            action->setToolTip(QString::fromUtf8(tip));
            action->setIcon(QIcon(QString::fromUtf8(icon)));
            connect(action, &QAction::triggered, this, slot);
            return action;
        };
        m_convertAction = make("Waveform to cloud", "Convert waveform to cloud", ":/OX/plugin/qUndra/wave2.png",
                               &qUndra::doConvertWFToCloudAction);
        m_orthoAction = make("Compute ortho-waveform",
                             "Projects the waveforms in a grid-like structure to generate ortho-waveforms",
                             ":/OX/plugin/qUndra/wave_grid.png", &qUndra::doComputeOrthoWF);
        m_extractAction = make("Extract new peaks", "Extract new peaks from existing waveforms",
                               ":/OX/plugin/qUndra/reprocess.png", &qUndra::doExtractNewPeaks);
        m_testAction = make("Test peak extraction", "Extracts peaks from a single waveform",
                            ":/OX/plugin/qUndra/wave.png", &qUndra::doTestPeakExtraction);
    }
    return {m_convertAction, m_orthoAction, m_extractAction, m_testAction};
}

void qUndra::selectionChanged(const std::vector<oxHObject*>& selection)
{
    bool enabled = false;
    // The type test must come before the cast, which is unchecked. Two selected clouds leave the
    // actions disabled even when both hold waveforms.
    if (selection.size() == 1 && selection.front() && selection.front()->isA(oxClass::POINT_CLOUD))
        enabled = static_cast<oxPointCloud*>(selection.front())->hasFWF();
    // The pointers are null until pluginActions() has run, and the host may report a selection
    // before that.
    for (QAction* a : {m_convertAction, m_orthoAction, m_extractAction, m_testAction})
        if (a) a->setEnabled(enabled);
    // Kept even when it enables nothing; the entities stay owned elsewhere, only their pointers
    // are held.
    m_selection = selection;
}

oxPointCloud* qUndra::selectedFWFCloud()
{
    if (!m_app) return nullptr;
    if (!m_selection.empty() && m_selection.front() && m_selection.front()->isA(oxClass::POINT_CLOUD)) {
        auto* cloud = static_cast<oxPointCloud*>(m_selection.front());
        if (cloud->hasFWF()) return cloud;
        m_app->consoleMessage(QStringLiteral("Cloud has no associated FWF data"),
                              oxMainAppInterface::ERR_CONSOLE_MESSAGE);
        return nullptr;
    }
    m_app->consoleMessage(QStringLiteral("Select one and only one point cloud!"),
                          oxMainAppInterface::ERR_CONSOLE_MESSAGE);
    return nullptr;
}

oxPointCloud* qUndra::startAction()
{
    // A refusal ends here, before the selection is examined, so it brings no selection error.
    if (!showDisclaimerOnce(m_app)) return nullptr;
    return selectedFWFCloud();
}
