// The segmentation plug-in object: one action that applies an ONNX semantic segmentation
// model to the selected point clouds.
#pragma once

#include "engine/patch_inference.h"
#include "run_progress.h"

#include <oxStdPluginInterface.h>

#include <QFuture>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <string>

class QAction;
class QProgressDialog;
class oxPointCloud;

namespace ravel {
struct ModelInfo;
class InferenceSession;
struct SubsampledCloud;
}  // namespace ravel

class qRavel : public QObject, public oxStdPluginInterface {
    Q_OBJECT
    Q_INTERFACES(oxPluginInterface oxStdPluginInterface)
    Q_PLUGIN_METADATA(IID "oxcorp.ordalis.plugin.qRavel" FILE "info.json")

public:
    explicit qRavel(QObject* parent = nullptr);
    ~qRavel() override;

    void release() override;
    void attachApplication(oxMainAppInterface* app) override;
    oxMainAppInterface* application() const override;
    QList<QAction*> pluginActions() override;
    void selectionChanged(const std::vector<oxHObject*>& selection) override;
    void consoleMessage(const QString& text, int level) override;

    void doAction();

    // What one cloud's worker task works on; everything is owned by the run.
    struct TaskCaptures {
        ravel::InferenceParams* params = nullptr;
        const ravel::ModelInfo* model = nullptr;
        QProgressDialog* progressDialog = nullptr;
        ravel::plugin::RunProgress* progress = nullptr;
        ravel::InferenceSession* session = nullptr;
        std::atomic<bool>* cancelRequest = nullptr;
        bool* cancelled = nullptr;
        const ravel::SubsampledCloud* cloud = nullptr;
        int cloudIndex = 0;
        int cloudCount = 1;
        std::string* error = nullptr;
        bool* nonFinite = nullptr;
    };
    // Starts the task on the global pool; its result is taken with takeTaskResult once the
    // future has finished.
    QFuture<void> startSegmentationTask(const TaskCaptures& captures);
    ravel::SegmentationResult segmentationTaskBody(const TaskCaptures& captures);
    // The result of the task that finished last (empty when it gave none).
    ravel::SegmentationResult takeTaskResult();

    void onProgressCanceled();
    void updateProgressText();
    // Queued to the GUI thread by the task (by name, so that only copies of the arguments
    // cross over).
    Q_INVOKABLE void postBatchSizeNote(int size, const QString& provider, const QString& note);
    Q_INVOKABLE void postFixedBatchNote(int size);

private:
    void runSegmentation();

    QAction* m_action = nullptr;
    // The run's progress dialog and record while a run is in progress.
    QPointer<QProgressDialog> m_progressDialog;
    ravel::plugin::RunProgress* m_progress = nullptr;
    std::atomic<bool> m_cancelRequest{false};
};

