/*
 * Runs a segmentation model on the selected clouds and writes labels and confidences back as
 * scalar fields. doAction enters runSegmentation, which stays on the GUI thread: it loads the
 * runtime, shows the dialog, picks providers, creates and warms up the session, then handles the
 * clouds one by one. Inference for a cloud runs on a pool thread through the task slot while a
 * local event loop keeps the window alive. The task works on pointers to runSegmentation's locals,
 * so that function may not move on before the task has ended. Progress and cancellation cross the
 * threads as atomics, and errors come back through the captured pointers.
 */
#include "qRavel.h"

#include "engine/calibration.h"
#include "engine/inference_session.h"
#include "engine/message_text.h"
#include "engine/onnx_runtime.h"
#include "engine/spatial.h"
#include "cloud_io.h"
#include "labels.h"
#include "model/adapter.h"
#include "model/manifest.h"
#include "model/validation.h"
#include "providers.h"
#include "ravel_dialog.h"
#include "seams.h"

#include <oxColorScale.h>
#include <oxPointCloud.h>

#include <QAction>
#include <QEventLoop>
#include <QFutureInterface>
#include <QFutureWatcher>
#include <QProgressDialog>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <memory>
#include <random>
#include <utility>

using namespace ravel;
using namespace ravel::plugin;

namespace {

// Process-wide state of the action.
QString& rememberedModelPath() {
    // Lives as long as the process and is not written to the settings, so the dialog starts
    // without a remembered path after a restart.
    static QString path;
    return path;
}
// The local event loop of a run keeps delivering events, so the action can be triggered again
// while a task is working. This flag turns such a second run away.
bool g_runInProgress = false;

const char* const kCpu = "CPUExecutionProvider";

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

qRavel::qRavel(QObject* parent) : QObject(parent), oxStdPluginInterface(QStringLiteral(":/OX/plugin/qRavel/info.json")) {}

qRavel::~qRavel() {
    // The cached class scales are host objects: they go while the host still stands.
    clearClassColorScaleCache();
}

void qRavel::release() { clearClassColorScaleCache(); }

void qRavel::attachApplication(oxMainAppInterface* app) { oxStdPluginInterface::attachApplication(app); }

oxMainAppInterface* qRavel::application() const { return m_app; }

// The action is created on the first call and the same one is returned afterwards. It is parented
// to the plugin, which therefore deletes it.
QList<QAction*> qRavel::pluginActions() {
    if (!m_action) {
        m_action = new QAction(QStringLiteral("Apply Semantic Segmentation Model"), this);
        m_action->setToolTip(QStringLiteral("Apply a pretrained ONNX semantic segmentation model (e.g. FKAConv) to "
                                            "the selected point cloud.\nThe predicted labels are added to the cloud "
                                            "as a new scalar field."));
        m_action->setIcon(icon());
        connect(m_action, &QAction::triggered, this, &qRavel::doAction);
    }
    return {m_action};
}

// One point cloud in a mixed selection is enough to enable the action, since runSegmentation
// filters out the other entities. Before pluginActions has created the action there is nothing to
// update.
void qRavel::selectionChanged(const std::vector<oxHObject*>& selection) {
    if (!m_action) return;
    bool cloud = false;
    for (oxHObject* entity : selection)
        if (entity && entity->isA(oxClass::POINT_CLOUD)) cloud = true;
    m_action->setEnabled(cloud);
}

// Text is dropped while no application is attached. The calls in this file use level 0 for
// ordinary progress, 1 for notes and skipped clouds, and 2 for what stops a run and for the
// closing list of failures.
void qRavel::consoleMessage(const QString& text, int level) {
    if (m_app) m_app->consoleMessage(QString(text), level);
}

// This is a slot, and exceptions must not travel into Qt's event dispatch. By the time the handler
// reports the error, unwinding has already run RunGuard and removed the progress dialog.
void qRavel::doAction() {
    try {
        runSegmentation();
    } catch (const std::exception& e) {
        consoleMessage(QStringLiteral("Semantic segmentation failed: %1").arg(QString::fromUtf8(e.what())), 2);
    }
}

// ---------------------------------------------------------------------------------------
// Worker task and progress

namespace {

// The task's inputs and result pass between the GUI thread and the pool thread through this
// slot, published with release stores and taken with acquire loads: the task sees everything
// the GUI thread prepared before it started, and the GUI thread, once the task has finished,
// everything the task wrote. The pool's own hand-over orders all of this too, but only inside
// Qt, where thread checkers cannot follow it; so nothing but the slot crosses over, and the
// future carries no result. One task runs at a time in the process (the run-in-progress flag).
struct TaskSlot {
    qRavel* plugin = nullptr;
    qRavel::TaskCaptures captures;
    SegmentationResult result;
    // Both counters only grow, and the code tests them just for zero. What matters is the release
    // increment, which publishes the plain fields written before it.
    std::atomic<uint64_t> started{0};
    std::atomic<uint64_t> finished{0};
};

TaskSlot& taskSlot() {
    static TaskSlot slot;
    return slot;
}

// Runs on the pool thread. The acquire load pairs with the increment in startSegmentationTask, so
// plugin and captures may be read only after it.
void runPendingTask() {
    TaskSlot& slot = taskSlot();
    if (slot.started.load(std::memory_order_acquire) == 0) return;
    SegmentationResult result = slot.plugin->segmentationTaskBody(slot.captures);
    slot.result = std::move(result);
    // Has to follow the store of the result, because whoever sees the new count may read that
    // result. It is reached after failed runs too, since segmentationTaskBody turns exceptions
    // into error text.
    slot.finished.fetch_add(1, std::memory_order_release);
}

}  // namespace

// Publishes the captures and queues the task. The captures are copied, but what they point to is
// not, so the caller must keep those objects alive until the returned future has finished.
QFuture<void> qRavel::startSegmentationTask(const TaskCaptures& captures) {
    QThreadPool* pool = QThreadPool::globalInstance();
    if (!pool) {
        // Without a pool the caller gets a future that is already finished and canceled.
        // runSegmentation then takes an empty result with no error text, and its size check, 0
        // labels for n points, skips the cloud.
        QFutureInterface<void> nothing;
        nothing.reportStarted();
        nothing.reportCanceled();
        nothing.reportFinished();
        return nothing.future();
    }
    TaskSlot& slot = taskSlot();
    slot.plugin = this;
    slot.captures = captures;
    // Clears what an earlier task may have left, so a stale result can't be taken for this one's.
    slot.result = SegmentationResult();
    slot.started.fetch_add(1, std::memory_order_release);
    return QtConcurrent::run(pool, [] { runPendingTask(); });
}

// Call it only after the task's future has finished. The result is moved out and an empty one left
// behind, so the slot does not hold on to large arrays between clouds.
SegmentationResult qRavel::takeTaskResult() {
    TaskSlot& slot = taskSlot();
    if (slot.finished.load(std::memory_order_acquire) == 0) return {};
    return std::exchange(slot.result, SegmentationResult());
}

// Runs on the pool thread. It lets no exception out: failures are written to the captured error
// string, where an empty string means success, and cancellation to its own flag. Console output is
// not touched from here but posted to the GUI thread.
SegmentationResult qRavel::segmentationTaskBody(const TaskCaptures& c) {
    const auto& hook = seams().taskPhaseHook;
    try {
        // Zero asks for an automatic batch size. The size found is written back to the shared
        // parameters, so later clouds of the same run skip this block.
        if (c.params->batchSize == 0) {
            const int fixed = adapterFixedBatchSize(*c.model);
            if (fixed >= 1) {
                c.params->batchSize = fixed;
                // The queued connection makes the slot run on the plugin's thread, once that
                // thread's event loop gets to it. Qt finds the slot by its name at run time, so
                // renaming the slot means changing this string as well.
                QMetaObject::invokeMethod(this, "postFixedBatchNote", Qt::QueuedConnection, Q_ARG(int, fixed));
            } else {
                c.progress->phase.store(kPhaseCalibrating, std::memory_order_relaxed);
                if (hook) hook(kPhaseCalibrating);
                std::string note;
                // Measured with the real session, so the size belongs to the provider that session
                // runs on; a switch to the CPU calls for a new calibration.
                const int size = calibrateBatchSize(*c.session, *c.model, &note);
                c.params->batchSize = size;
                c.progress->phase.store(kPhaseStarting, std::memory_order_relaxed);
                const QString provider = qs(seamSessionProvider(*c.session));
                const QString noteText = qs(note);
                QMetaObject::invokeMethod(this, "postBatchSizeNote", Qt::QueuedConnection, Q_ARG(int, size),
                                          Q_ARG(QString, provider), Q_ARG(QString, noteText));
            }
            // No progress callback runs during calibration, so a Cancel click made in that time is
            // picked up here before the patches start.
            if (c.cancelRequest->load()) {
                *c.cancelled = true;
                return {};
            }
        }
        // A new engine from the same seed for each task: every cloud, and the CPU rerun of a
        // cloud, starts from the same random sequence whatever ran before it.
        std::mt19937_64 engine(c.params->seed);
        bool patchesStarted = false;
        // A pending cancel request is answered with false before any progress is stored. The
        // callback captures locals by reference, which holds because runPatchInference is called
        // from this same scope.
        const ProgressCallback callback = [&c, &hook, &patchesStarted](int patches, float coverage) {
            if (c.cancelRequest->load()) return false;
            // Relaxed order is enough for these stores: the GUI only displays the numbers, and no
            // other data is read on the strength of them.
            c.progress->phase.store(kPhasePatches, std::memory_order_relaxed);
            c.progress->patch.store(patches, std::memory_order_relaxed);
            c.progress->value.store(runProgressValue(c.cloudIndex, coverage, c.cloudCount), std::memory_order_relaxed);
            if (!patchesStarted && hook) hook(kPhasePatches);
            patchesStarted = true;
            return true;
        };
        return runPatchInference(*c.session, *c.model, *c.cloud, *c.params, engine, callback, c.cancelled);
    } catch (const NonFiniteOutputError& e) {
        *c.error = e.what();
        *c.nonFinite = true;
    } catch (const std::exception& e) {
        *c.error = e.what();
    } catch (...) {
        *c.error = "unknown non-standard exception";
    }
    // Reached after any caught exception. The empty result alone does not tell a failure from a
    // success, so the caller looks at the error text first.
    return {};
}

// Only raises a flag. The task notices it after calibration or at its next progress callback, so a
// forward pass that is under way is finished first.
void qRavel::onProgressCanceled() { m_cancelRequest.store(true); }

// Called by the run's timer. Outside a run RunGuard has cleared both pointers, and the call does
// nothing.
void qRavel::updateProgressText() {
    if (!m_progressDialog || !m_progress) return;
    const RunProgress& p = *m_progress;
    const QString elapsed = elapsedText(p.clock.isValid() ? p.clock.elapsed() : 0);
    // Loaded once, so that the bar and the label show the same value even if the task stores a new
    // one in between.
    const int value = p.value.load(std::memory_order_relaxed);
    // For a modal dialog setValue also processes pending events, so other slots may run inside
    // this call. The progress record outlives that, because runSegmentation is waiting further
    // down the same stack.
    m_progressDialog->setValue(value);
    m_progressDialog->setLabelText(progressLabel(p.phase.load(std::memory_order_relaxed), p.prefix,
                                                 p.patch.load(std::memory_order_relaxed), value,
                                                 p.pointCount.load(std::memory_order_relaxed), elapsed));
}

void qRavel::postBatchSizeNote(int size, const QString& provider, const QString& note) {
    consoleMessage(QStringLiteral("Patch batch size auto-selected: %1 (calibrated on the %2 provider)").arg(size).arg(provider),
                   0);
    if (!note.isEmpty()) consoleMessage(QStringLiteral("Batch-size calibration note: %1").arg(note), 1);
}

void qRavel::postFixedBatchNote(int size) {
    consoleMessage(QStringLiteral("Model is exported with a fixed batch axis (%1) - one patch per forward").arg(size), 0);
}

// ---------------------------------------------------------------------------------------
// The run

namespace {

// Undoes the run's progress dialog, timer and in-progress flag however the run's scope is left.
struct RunGuard {
    // The members are filled in as the run creates its objects. The destructor skips those still
    // null, so an exception halfway through the setup is covered too.
    qRavel* plugin = nullptr;
    QProgressDialog* dialog = nullptr;
    QTimer* timer = nullptr;
    QPointer<QProgressDialog>* current = nullptr;
    RunProgress** currentProgress = nullptr;
    ~RunGuard() {
        // The timer goes first: the RunProgress record is declared after the guard in
        // runSegmentation and so is destroyed before it, and a further tick would read it.
        if (timer) timer->stop();
        if (dialog) {
            dialog->reset();
            QObject::disconnect(dialog, &QProgressDialog::canceled, plugin, nullptr);
            // Deletion is deferred to the event loop, so events already queued for the dialog do
            // not meet a destroyed object. The timer is the dialog's child and is deleted with it.
            dialog->deleteLater();
        }
        if (current) *current = nullptr;
        if (currentProgress) *currentProgress = nullptr;
        g_runInProgress = false;
    }
};

}  // namespace

// Runs entirely on the GUI thread. Problems found before the cloud loop end the whole run; inside
// the loop they cost one cloud, and the next is tried.
void qRavel::runSegmentation() {
    // 1-2. The selected clouds.
    if (!m_app) return;
    std::vector<oxPointCloud*> clouds;
    for (oxHObject* entity : m_app->selectedEntities())
        if (entity && entity->isA(oxClass::POINT_CLOUD))
            if (oxPointCloud* cloud = oxHObjectCaster::ToPointCloud(entity, nullptr, true)) clouds.push_back(cloud);
    if (clouds.empty()) {
        consoleMessage(QStringLiteral("Select at least one point cloud"), 2);
        return;
    }

    // 3-4. The runtime and what it offers.
    OnnxRuntime& runtime = OnnxRuntime::instance();
    std::string loadError;
    if (!runtime.load(runtimeLibraryCandidates(), &loadError)) {
        consoleMessage(QStringLiteral("ONNX Runtime could not be loaded:\n%1\nDeploy the ONNX Runtime shared libraries "
                                      "next to Ordalis (libonnxruntime.so.1; for a GPU also "
                                      "libonnxruntime_providers_cuda.so + libonnxruntime_providers_shared.so + the "
                                      "NVIDIA runtime libraries).")
                           .arg(qs(loadError)),
                       2);
        return;
    }
    // Asked for after the runtime is loaded and before the dialog opens, because both the dialog
    // and chooseProviders work from this list.
    const std::vector<std::string> available = seamAvailableProviders();

    // 5-8. The dialog and the model description.
    QString modelPath;
    int mode = kModeAuto;
    InferenceParams params;
    ModelInfo info;
    {
        RavelDialog dialog(rememberedModelPath(), clouds.front(), m_app->mainWindow(), available);
        if (dialog.exec() != QDialog::Accepted) return;
        modelPath = dialog.modelPath();
        // Remembered as soon as the dialog is accepted, so a run that fails later still offers the
        // same path next time. A rejected dialog leaves the old path in place.
        rememberedModelPath() = modelPath;
        if (modelPath.isEmpty()) {
            consoleMessage(QStringLiteral("No ONNX model file selected"), 2);
            return;
        }
        QString note;
        info = loadModelInfo(modelPath, &note);
        if (!note.isEmpty()) consoleMessage(note, 1);
        // Checked before any provider is probed or session created, so a faulty manifest costs no
        // probe time.
        if (!info.manifest_errors.isEmpty()) {
            consoleMessage(QStringLiteral("The model manifest has errors that make a run unsafe - not starting:\n- %1")
                               .arg(info.manifest_errors.join(QStringLiteral("\n- "))),
                           2);
            return;
        }
        // The user's values replace those loaded from the model and are marked as given before the
        // embedded metadata is read into the same record further down.
        info.num_points = dialog.pointsPerPatch();
        info.voxel_size = dialog.voxelSize();
        info.given |= kGivenNumPoints | kGivenVoxelSize;
        params.batchSize = dialog.patchBatchSize();
        params.seed = dialog.randomSeed();
        mode = dialog.executionMode();
    }
    const std::string modelFile = modelPath.toStdString();

    // 9-11. Providers and the session.
    ProviderChoice choice = chooseProviders(mode, info, modelPath, available);
    if (!choice.error.isEmpty()) {
        consoleMessage(choice.error, 2);
        return;
    }
    auto session = std::make_unique<InferenceSession>();
    std::string error;
    if (!seamCreateSession(*session, modelFile, choice.requested, &error)) {
        consoleMessage(QStringLiteral("Could not create the ONNX session: %1").arg(qs(error)), 2);
        return;
    }
    // Creation can succeed on another provider than the one chosen, so the session itself is asked
    // what it runs on.
    const QString providerError = checkSessionProvider(choice, seamSessionProvider(*session), session->notes);
    if (!providerError.isEmpty()) {
        consoleMessage(providerError, 2);
        return;
    }

    // 12-18. The description against the session, warm-up, summary.
    info.setGraphIO(*session);
    {
        QString note;
        info.readManifestFromSession(*session, &note);
        if (!note.isEmpty()) consoleMessage(note, 1);
    }
    const QString knowledge = info.from_sidecar && info.from_embedded ? QStringLiteral("sidecar manifest + embedded metadata")
                              : info.from_sidecar                     ? QStringLiteral("sidecar manifest")
                              : info.from_embedded                    ? QStringLiteral("embedded ONNX metadata")
                                                                      : QStringLiteral("defaults only");
    consoleMessage(QStringLiteral("Model knowledge: %1").arg(knowledge), 0);
    const std::string mismatch = validateModel(info, describeSessionIO(*session));
    if (!mismatch.empty()) {
        consoleMessage(QStringLiteral("Model/manifest mismatch: %1").arg(qs(mismatch)), 2);
        return;
    }
    // For example, a model with a static axis of 4096 and a dialog value of 8192 gives this
    // warning. A value of 0 or less means that the graph imposes nothing, and the dialog's number
    // stands without comment.
    if (info.graph_patch_points > 0 && info.graph_patch_points != info.num_points)
        consoleMessage(QStringLiteral("The model's input shape imposes exactly %1 points per patch (static num_points "
                                      "axis) - using %1 instead of the requested %2")
                           .arg(info.graph_patch_points)
                           .arg(info.num_points),
                       1);
    // A model that cannot run at all is found out here, before any cloud is subsampled or changed.
    if (!warmUpSession(*session, info, &error)) {
        consoleMessage(QStringLiteral("Warm-up inference failed: %1").arg(qs(error)), 2);
        return;
    }
    consoleMessage(QStringLiteral("ONNX Runtime %1 (%2), execution provider: %3, %4 input(s), %5 classes")
                       .arg(qs(runtime.versionString()), qs(runtime.libraryPath),
                            providerName(seamSessionProvider(*session)), QString::number(info.input_names.size()),
                            QString::number(info.num_classes)),
                   0);
    // Printed only now so that the list includes the CPU fallback note which checkSessionProvider
    // may have added.
    for (const QString& note : choice.notes) consoleMessage(QStringLiteral("Execution: %1").arg(note), 1);

    // 19-21. One run at a time; labels; progress.
    if (g_runInProgress) {
        consoleMessage(QStringLiteral("A segmentation run is already in progress"), 1);
        return;
    }
    std::string labelNote;
    const std::shared_ptr<const LabelMap> labelMap = makeLabelMap(info, &labelNote);
    if (!labelNote.empty()) consoleMessage(qs(labelNote), 1);

    RunGuard guard;
    guard.plugin = this;
    guard.current = &m_progressDialog;
    guard.currentProgress = &m_progress;
    auto* progressDialog = new QProgressDialog(QStringLiteral("Running semantic segmentation..."),
                                               QStringLiteral("Cancel"), 0, 1000, m_app->mainWindow());
    guard.dialog = progressDialog;
    progressDialog->setWindowModality(Qt::WindowModal);
    progressDialog->setMinimumDuration(500);
    // A request left over from a canceled run would stop the first cloud of this one.
    m_cancelRequest.store(false);
    connect(progressDialog, &QProgressDialog::canceled, this, &qRavel::onProgressCanceled);
    RunProgress progress;
    m_progress = &progress;
    m_progressDialog = progressDialog;
    // The dialog is refreshed by polling once a second instead of by the worker, so the refresh
    // rate does not depend on how fast patches finish, and the elapsed time moves on even when
    // none does.
    auto* timer = new QTimer(progressDialog);
    guard.timer = timer;
    timer->setInterval(1000);
    connect(timer, &QTimer::timeout, this, &qRavel::updateProgressText);
    timer->start();
    g_runInProgress = true;

    const int cloudCount = static_cast<int>(clouds.size());
    QStringList failures;
    int processed = 0;
    bool cancelledRun = false;
    // Each failure is shown twice: at once as a warning in its context, and again as an error in
    // the list at the end of the run.
    auto fail = [&](const QString& text) {
        failures << text;
        consoleMessage(text, 1);
    };

    for (int k = 0; k < cloudCount && !cancelledRun; ++k) {
        oxPointCloud& cloud = *clouds[static_cast<size_t>(k)];
        // The cloud's full point count. Labels and confidences have to match this number, not the
        // smaller count after subsampling.
        const size_t n = cloud.size();
        const QString name = cloud.getName();
        const QString T = name.isEmpty() ? QStringLiteral("cloud #%1").arg(k + 1) : QStringLiteral("'%1'").arg(name);
        // The prefix appears only with several clouds: the first of three gets "Cloud 1/3: ", a
        // single cloud gets nothing.
        const QString P = cloudCount < 2 ? QString() : QStringLiteral("Cloud %1/%2: ").arg(k + 1).arg(cloudCount);

        // 1. Progress record.
        progress.prefix = P;
        progress.phase.store(kPhasePreparing, std::memory_order_relaxed);
        progress.patch.store(0, std::memory_order_relaxed);
        progress.value.store(0, std::memory_order_relaxed);
        progress.pointCount.store(n, std::memory_order_relaxed);
        // Restarted for each cloud but not for each attempt, so the time shown for a CPU rerun
        // includes the failed GPU attempt.
        progress.clock.restart();

        // 2-4. The cloud against the model.
        if (n == 0) {
            fail(QStringLiteral("Cloud %1 is empty - skipped").arg(T));
            continue;
        }
        // The shared pointer is kept in a local because the raw pointer taken from it below is
        // only good while the field lives.
        const oxScalarField::Shared intensityField = intensitySource(cloud);
        const std::string featureError = checkCloudFeatures(info, cloud.hasColors(), intensityField != nullptr);
        if (!featureError.empty()) {
            fail(QStringLiteral("Cloud %1 skipped - model/cloud mismatch: %2").arg(T, qs(featureError)));
            continue;
        }

        // 5. Input arrays.
        const CloudArrays arrays = cloudArrays(cloud, intensityField.data(), info);
        // The arguments go in with a single arg call, which does not look for place markers in
        // text it has just inserted. A model path that contains "%1" is therefore printed as it
        // is.
        consoleMessage(QStringLiteral("%1Running semantic segmentation on %2 points (model: %3)...")
                           .arg(P, QString::number(n), modelPath),
                       0);

        // 7. Subsampling.
        std::mt19937_64 subsamplingEngine(params.seed);
        SubsamplingOptions options;
        options.mode = info.subsampling;
        options.target = info.subsampling_target;
        options.rng = &subsamplingEngine;
        const std::unique_ptr<SubsampledCloud> subsampled =
            subsampleCloud(arrays.xyz, arrays.rgb, arrays.intensity, {}, info.voxel_size, info.shift_min, options);
        const size_t m = subsampled->count;
        if (info.subsampling == 0) {
            consoleMessage(QStringLiteral("Voxel subsampling: %1 -> %2 points (voxel size: %3)")
                               .arg(QString::number(n), QString::number(m),
                                    QString::number(info.voxel_size, 'g', QLocale::FloatingPointShortest)),
                           0);
        } else {
            // Mode 0 was handled above, 2 and 3 aim at a target count, and any other value is
            // reported as no subsampling.
            const QString method = info.subsampling == 2
                                       ? QStringLiteral("random (target %1)").arg(info.subsampling_target)
                                   : info.subsampling == 3
                                       ? QStringLiteral("farthest point sampling (target %1)").arg(info.subsampling_target)
                                       : QStringLiteral("none");
            consoleMessage(
                QStringLiteral("Subsampling (%1): %2 -> %3 points").arg(method, QString::number(n), QString::number(m)), 0);
            if (info.subsampling == 2 || info.subsampling == 3)
                consoleMessage(QStringLiteral("The model declares subset subsampling - the voxel size parameter is not used"),
                               1);
        }

        // 8. Attempts.
        SegmentationResult result;
        bool failed = false;
        // Kept for the CPU retry. If this is 0 and the GPU calibration sets 16, the retry goes
        // back to 0 and calibrates on the CPU; a size the user chose is unaffected.
        const int batchAtStart = params.batchSize;
        // At most two attempts: one on the current session and, only after NaN/Inf from a GPU in
        // Auto mode, one on the CPU. Every other outcome leaves the loop in the first pass.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Cleared for each attempt, because the text left by the GPU attempt would make a good
            // CPU rerun look failed.
            error.clear();
            bool nonFinite = false;
            bool cancelled = false;
            result = SegmentationResult();
            progress.phase.store(kPhaseStarting, std::memory_order_relaxed);
            progress.patch.store(0, std::memory_order_relaxed);
            progress.value.store(0, std::memory_order_relaxed);

            // Several of these addresses belong to variables of this very iteration, so the task
            // must be over before the iteration ends.
            TaskCaptures captures;
            captures.params = &params;
            captures.model = &info;
            captures.progressDialog = progressDialog;
            captures.progress = &progress;
            captures.session = session.get();
            captures.cancelRequest = &m_cancelRequest;
            captures.cancelled = &cancelled;
            captures.cloud = subsampled.get();
            captures.cloudIndex = k;
            captures.cloudCount = cloudCount;
            captures.error = &error;
            captures.nonFinite = &nonFinite;
            {
                QEventLoop loop;
                QFutureWatcher<void> watcher;
                // Connected before setFuture, so that the finished signal of a very short task is
                // not missed.
                connect(&watcher, &QFutureWatcher<void>::finished, &loop, &QEventLoop::quit);
                QFuture<void> future = startSegmentationTask(captures);
                watcher.setFuture(future);
                // Should the task end between this test and exec, the watcher's signal still
                // arrives through the event queue and ends the loop.
                if (!future.isFinished()) loop.exec();
                // The loop can also be left early, for example when the application quits. The
                // task would then still be using the locals captured above, so this wait is needed
                // as well.
                future.waitForFinished();
                result = takeTaskResult();
            }
            // What counts is the flag set by the task, not the request. A Cancel click after the
            // task has ended leaves this cloud's result to be written and is seen by the next
            // cloud's task.
            if (cancelled) {
                cancelledRun = true;
                break;
            }
            if (error.empty()) break;
            // Only non-finite output is worth another provider; any other error ends this cloud
            // without a retry.
            if (!nonFinite) {
                fail(QStringLiteral("Cloud %1: inference failed (%2) - continuing with the next cloud").arg(T, qs(error)));
                failed = true;
                break;
            }
            const std::string gpu = seamSessionProvider(*session);
            if (!isGpuProvider(gpu) || attempt > 0) {
                if (attempt > 0) error = "the model produces NaN/Inf outputs on both the GPU and the CPU: " + error;
                fail(QStringLiteral("Cloud %1: inference failed (%2) - continuing with the next cloud").arg(T, qs(error)));
                failed = true;
                break;
            }
            // A single-provider mode promises that provider, so no silent switch to the CPU takes
            // place; the message tells the user how to allow it.
            if (!choice.required.empty()) {
                error += " (" + providerDisplayName(gpu) + " only was requested - switch to Auto to retry on the CPU)";
                fail(QStringLiteral("Cloud %1: inference failed (%2) - continuing with the next cloud").arg(T, qs(error)));
                failed = true;
                break;
            }
            consoleMessage(QStringLiteral("Cloud %1: the %2 provider produced NaN/Inf outputs - retrying on the CPU (the "
                                          "GPU stays unused for this model)")
                               .arg(T, providerName(gpu)),
                           1);
            // Built beside the old session. If creation fails, session still holds the GPU one and
            // the next cloud has something to run on.
            auto cpuSession = std::make_unique<InferenceSession>();
            std::string cpuError;
            if (!seamCreateSession(*cpuSession, modelFile, {kCpu}, &cpuError)) {
                error = "the GPU produced NaN/Inf and the CPU fallback session could not be created: " + cpuError;
                fail(QStringLiteral("Cloud %1: inference failed (%2) - continuing with the next cloud").arg(T, qs(error)));
                failed = true;
                break;
            }
            // Destroys the GPU session, which no one uses any more since the task has finished.
            // The remaining clouds of this run stay on the CPU.
            session = std::move(cpuSession);
            // The description was filled from the old session, so it is filled again from the new
            // one before the warm-up uses it.
            info.setGraphIO(*session);
            if (!warmUpSession(*session, info, &cpuError)) {
                error = "the GPU produced NaN/Inf and the CPU fallback warm-up failed: " + cpuError;
                fail(QStringLiteral("Cloud %1: inference failed (%2) - continuing with the next cloud").arg(T, qs(error)));
                failed = true;
                break;
            }
            // Recorded only once the CPU session has proved usable. From then on chooseProviders
            // skips this GPU provider for the model in Auto mode, until the runtime or the model
            // file changes.
            storeModelFail(modelPath, gpu);
            params.batchSize = batchAtStart;
            consoleMessage(QStringLiteral("Cloud %1: CPU fallback active - rerunning the cloud").arg(T), 1);
        }
        // Leaves before anything is written to this cloud; clouds finished earlier keep their new
        // fields.
        if (cancelledRun) break;
        if (failed) continue;

        // 9-10. Result sizes and label values.
        if (result.labels.size() != n) {
            fail(QStringLiteral("Cloud %1: internal error - got %2 labels for %3 points - skipped")
                     .arg(T, QString::number(result.labels.size()), QString::number(n)));
            continue;
        }
        if (result.confidences.size() != n) {
            fail(QStringLiteral("Cloud %1: internal error - got %2 confidences for %3 points - skipped")
                     .arg(T, QString::number(result.confidences.size()), QString::number(n)));
            continue;
        }
        std::vector<int> labelValues;
        try {
            labelValues = mapLabels(result.labels, *labelMap);
        } catch (const std::exception& e) {
            fail(QStringLiteral("Cloud %1: label mapping failed (%2) - skipped").arg(T, QString::fromUtf8(e.what())));
            continue;
        }

        // 11-12. Label field (a failure), confidence field (a warning).
        const QString L = qs(uniqueScalarFieldName(cloud, "Ravel.label"));
        oxScalarField::Shared labelField;
        const FieldWrite labelWrite = addFilledField(cloud, L.toStdString(), labelValues, &labelField);
        if (labelWrite == FieldWrite::NotCreated) {
            fail(QStringLiteral("Cloud %1: failed to create the '%2' scalar field - skipped").arg(T, L));
            continue;
        }
        if (labelWrite == FieldWrite::NotFilled) {
            fail(QStringLiteral("Cloud %1: failed to resize the '%2' scalar field - skipped").arg(T, L));
            continue;
        }
        const QString C = qs(uniqueScalarFieldName(cloud, "Ravel.confidence"));
        const FieldWrite confidenceWrite = addFilledField(cloud, C.toStdString(), result.confidences);
        if (confidenceWrite == FieldWrite::NotCreated)
            consoleMessage(QStringLiteral("Cloud %1: could not create the '%2' scalar field").arg(T, C), 1);
        if (confidenceWrite == FieldWrite::NotFilled)
            consoleMessage(QStringLiteral("Cloud %1: could not fill the '%2' scalar field").arg(T, C), 1);

        // 13. Display, palette and class scale.
        const int shownIndex = cloud.getScalarFieldIndexByName(L.toStdString());
        cloud.setCurrentDisplayedScalarField(shownIndex);
        cloud.showSF(true);
        // Takes the model's raw class indices together with the map, not the mapped values that
        // went into the label field.
        if (colorPointsByClass(cloud, result.labels, *labelMap))
            consoleMessage(QStringLiteral("Colored the cloud with the per-class palette (toggle the display colors to "
                                          "see it)"),
                           0);
        // Without a class scale the label field keeps the color scale it has.
        if (const oxColorScale::Shared classScale = classColorScale(labelMap, info)) {
            labelField->showNaNValuesInGrey(false);
            labelField->setColorScale(classScale);
            classScale->m_readOnly = true;
            if (oxColorScalesManager* manager = m_app->colorScalesManager()) manager->addScale(classScale);
        }
        cloud.prepareDisplayForRefresh();
        // Done for each cloud, so finished results can be seen while later clouds are still
        // running.
        m_app->refreshViews(false);
        m_app->updateInterface();

        // 14. Class distribution.
        const int classes = info.num_classes > 0 ? info.num_classes : 0;
        std::vector<uint64_t> counts(static_cast<size_t>(classes), 0);
        // Labels outside the class range are not counted but remain in the total n, so the
        // percentages may add up to less than 100. With 200 points, of which 150 are class 0, 40
        // class 1 and 10 are -1, the lines read 75.0% and 20.0%.
        for (int32_t c : result.labels)
            if (c >= 0 && c < classes) ++counts[static_cast<size_t>(c)];
        consoleMessage(QStringLiteral("Class distribution (see '%1'):").arg(L), 0);
        for (int i = 0; i < classes; ++i) {
            const uint64_t count = counts[static_cast<size_t>(i)];
            if (count == 0) continue;
            const size_t ui = static_cast<size_t>(i);
            // Shows the value as written to the label field, so that the list can be matched with
            // the field. Where the map has no entry for a class, the class index is used.
            const int value = ui < labelMap->values.size() ? labelMap->values[ui] : i;
            const QString className =
                ui < labelMap->names.size() ? QStringLiteral(" '%1'").arg(qs(cutForMessage(labelMap->names[ui])))
                                            : QString();
            consoleMessage(QStringLiteral("  %1%2: %3 points (%4%)")
                               .arg(QString::number(value), className, QString::number(count),
                                    QString::number(static_cast<double>(count) * 100.0 / static_cast<double>(n), 'f', 1)),
                           0);
        }

        // 15. Done.
        consoleMessage(QStringLiteral("%1Semantic segmentation done: %2 points -> '%3' (confidence: '%4')")
                           .arg(P, QString::number(n), L, C),
                       0);
        // Reached only when the label field was written, so skipped and failed clouds are missing
        // from the totals below.
        ++processed;
    }

    // End of the run.
    timer->stop();
    // Printed after a cancel too, so failures from before it are not lost. A cancel during the
    // second of three clouds then reports 1 of 3 if the first one succeeded.
    for (const QString& failure : failures) consoleMessage(failure, 2);
    if (cancelledRun)
        consoleMessage(QStringLiteral("Semantic segmentation canceled by user - %1 of %2 cloud(s) were processed")
                           .arg(processed)
                           .arg(cloudCount),
                       1);
    else if (cloudCount > 1)
        consoleMessage(QStringLiteral("Semantic segmentation finished: %1 of %2 clouds processed (per-cloud failures are "
                                      "listed above)")
                           .arg(processed)
                           .arg(cloudCount),
                       0);
}
