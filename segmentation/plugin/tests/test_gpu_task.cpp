/*
 * Drives the plug-in's segmentation action from the dialog answer to the console lines, with a
 * simulated GPU and with runs held half-way. The first fixture lets sessions report CUDA while the
 * CPU executes them, so NaN output, the CPU fallback and an exception can be produced on a machine
 * without a GPU. A test queues dialog answers, calls run, then reads the console, the clouds'
 * scalar fields and the settings. The phase hook runs on the worker while the GUI thread keeps
 * turning its event loop, so the flags they share are atomic and a timer does the clicking.
 */
#include "plugin_fixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QProgressDialog>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

using namespace qravel_test;

namespace {

// Spelled as ONNX Runtime spells its providers. The session hook compares with kCuda exactly, and
// the settings keys used below contain the same text.
const std::string kCuda = "CUDAExecutionProvider";
const std::string kCpu = "CPUExecutionProvider";

// The runtime fingerprint the plug-in computes: the version of the runtime linked next to the
// test program, and that link's path.
QString runtimeFingerprint() {
    const QString path = QCoreApplication::applicationDirPath() + "/libonnxruntime.so.1";
    // RTLD_LOCAL keeps the library's symbols out of the global scope, so the lookup below goes
    // through this handle.
    void* handle = dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return {};
    // Mirrors the two members of the struct that OrtGetApiBase returns, in the order of the C API.
    // Swapping them would call the wrong function pointer.
    struct ApiBase {
        const void* (*getApi)(uint32_t);
        const char* (*getVersionString)();
    };
    auto getBase = reinterpret_cast<const ApiBase* (*)()>(dlsym(handle, "OrtGetApiBase"));
    const QString version = getBase ? QString::fromUtf8(getBase()->getVersionString()) : QString();
    return version + "|" + path;
}

// A machine with a CUDA device, as far as the plug-in can tell: the runtime offers CUDA, a
// probe passes, and a session asked for CUDA first reports CUDA while the CPU runs it
// underneath. With `cpuHealthy`, the CPU-only session of the NaN model runs the sound model
// instead, so the "GPU" produces NaN where the CPU does not.
class GpuTest : public PluginFixture {
protected:
    void SetUp() override {
        // The base set-up goes first because seams is used right after it.
        PluginFixture::SetUp();
        // The probe has passed before with this runtime (no child process: the probe's own
        // behaviour is covered elsewhere).
        QSettings().setValue("qRavel/gpuProbe_CUDAExecutionProvider", "ok|" + runtimeFingerprint());

        // Copied by value into the hooks, which call through to the real functions from this copy.
        const ravel::plugin::GpuSeam real = seams->real;
        seams->gpu.availableProviders = [] { return std::vector<std::string>{kCuda, kCpu}; };
        // The first provider in the list decides what the caller wanted: {CUDA, CPU} counts as a
        // GPU request, {CPU} or an empty list does not. Both kinds are really created with the CPU
        // alone, and gpuSessions remembers which ones have to claim CUDA.
        seams->gpu.createSession = [this, real](ravel::InferenceSession& session, const std::string& path,
                                                const std::vector<std::string>& providers, std::string* error) {
            const bool gpu = !providers.empty() && providers.front() == kCuda;
            if (!gpu && failCpuSessions) {
                progressUpAtFailure = app->mainWindow()->findChild<QProgressDialog*>() != nullptr;
                throw std::runtime_error("the CPU session broke");
            }
            std::string file = path;
            // The comparison is on the full path, so sessions for other models load the file they
            // were given.
            if (!gpu && cpuHealthy && file == modelFile("pointnet_nan.onnx").toStdString())
                file = modelFile("pointnet_i.onnx").toStdString();
            // A failed creation returns before the set is touched, so no session that was not
            // created gets marked as a GPU one.
            if (!real.createSession(session, file, {kCpu}, error)) return false;
            std::lock_guard<std::mutex> lock(mutex);
            // Entries are session addresses. When an object is created again for the CPU it must
            // lose its entry, or it would go on reporting CUDA after the fallback. Inserting twice
            // or erasing a missing entry changes nothing.
            if (gpu)
                gpuSessions.insert(&session);
            else
                gpuSessions.erase(&session);
            return true;
        };
        // Sessions outside the set report what the real function says. The lock is the one taken
        // at creation, as both hooks use the set.
        seams->gpu.sessionProvider = [this, real](const ravel::InferenceSession& session) {
            std::lock_guard<std::mutex> lock(mutex);
            return gpuSessions.count(&session) ? kCuda : real.sessionProvider(session);
        };
    }
    void TearDown() override {
        // The hooks capture this, so they are dropped while the fixture still exists.
        seams->gpu = {};
        PluginFixture::TearDown();
    }
    // Collects by prefix because the rest of the key is not known here. Tests check the count
    // first and then read the value.
    QStringList modelFailKeys() const {
        QStringList keys;
        for (const QString& k : QSettings().allKeys())
            if (k.startsWith("qRavel/gpuModelFail_CUDAExecutionProvider_")) keys << k;
        return keys;
    }

    // Read by the session hook at each creation, so a test can change it after SetUp and before
    // its run.
    bool cpuHealthy = true;
    // Creating a CPU-only session throws; whether the run's progress dialog was up then.
    bool failCpuSessions = false;
    bool progressUpAtFailure = false;
    std::mutex mutex;
    std::set<const ravel::InferenceSession*> gpuSessions;
};

}  // namespace

// Two runs with the same model. In the first, the GPU session yields NaN, the cloud is rerun on
// the CPU and gets its labels, and one settings entry is written. The second has to find that
// entry and start on the CPU.
TEST_F(GpuTest, NonFiniteOnTheGpuFallsBackToTheCpuAndIsRemembered) {
    auto* cloud = twoBlobCloud("nan");
    const QString model = modelFile("pointnet_nan.onnx");
    // The second answer is the execution mode: 0 is Auto, 1 the CPU and 2 CUDA alone. The fallback
    // is expected in Auto.
    answerDialog({model, 0});
    run({cloud});
    const QStringList all = lines();
    EXPECT_TRUE(all.filter("execution provider: CUDA (NVIDIA GPU),").size() == 1) << all.join('\n').toStdString();
    EXPECT_TRUE(app->hasLine("Cloud 'nan': the CUDA (NVIDIA GPU) provider produced NaN/Inf outputs - retrying on the "
                             "CPU (the GPU stays unused for this model)",
                             1));
    EXPECT_TRUE(app->hasLine("Cloud 'nan': CPU fallback active - rerunning the cloud", 1));
    EXPECT_TRUE(app->hasLine("Semantic segmentation done: 600 points -> 'Ravel.label' (confidence: 'Ravel.confidence')", 0));
    // Level 2 holds the errors. A cloud rescued by the fallback is reported with level 1 lines, so
    // no error may remain.
    EXPECT_TRUE(app->linesOfLevel(2).isEmpty());
    // An assertion rather than an expectation, because the next line reads the first key.
    ASSERT_EQ(modelFailKeys().size(), 1);
    // The stored value is the fingerprint itself, not a flag, which lets an entry stop counting
    // when the runtime changes.
    EXPECT_EQ(QSettings().value(modelFailKeys()[0]).toString(), runtimeFingerprint());

    // The next run in Auto leaves CUDA alone for this model.
    app->console.clear();
    auto* again = twoBlobCloud("again");
    answerDialog({model, 0});
    run({again});
    EXPECT_TRUE(app->hasLine("Execution: CUDA (NVIDIA GPU) skipped: it produced NaN/Inf outputs for this model on "
                             "this machine last time (cached; re-checked after an ONNX Runtime update or when the "
                             "model file changes - delete the qRavel/gpuModelFail_* settings to force a re-check)",
                             1))
        << lines().join('\n').toStdString();
    EXPECT_EQ(lines().filter("execution provider: CPU,").size(), 1);
}

// Runs the NaN model in the three modes. Auto blames both devices, CUDA alone advises a switch to
// Auto, and the CPU mode gives the plain message. Each case holds the start and the end of the
// text; what lies between is not compared.
TEST_F(GpuTest, NonFiniteEverywhereFailsTheCloud) {
    // Turns off the model swap in the session hook, so the CPU session loads the NaN model too.
    cpuHealthy = false;
    const QString model = modelFile("pointnet_nan.onnx");
    const struct {
        int mode;
        QString start, end;
    } cases[] = {
        {0, "Cloud 'nan': inference failed (the model produces NaN/Inf outputs on both the GPU and the CPU: ",
         ") - continuing with the next cloud"},
        {2, "Cloud 'nan': inference failed (",
         " (CUDA (NVIDIA GPU) only was requested - switch to Auto to retry on the CPU)) - continuing with the next cloud"},
        {1, "Cloud 'nan': inference failed (", ") - continuing with the next cloud"},
    };
    for (const auto& c : cases) {
        app->console.clear();
        auto* cloud = twoBlobCloud("nan");
        answerDialog({model, c.mode});
        run({cloud});
        const QStringList errors = app->linesOfLevel(2);
        // One error per cloud, checked before it is indexed. The mode is printed to tell which
        // case failed.
        ASSERT_EQ(errors.size(), 1) << c.mode << lines().join('\n').toStdString();
        EXPECT_TRUE(errors[0].startsWith(c.start)) << errors[0].toStdString();
        EXPECT_TRUE(errors[0].endsWith(c.end)) << errors[0].toStdString();
        // For mode 0 the second operand is false and the check passes whatever the text; for 1 and
        // 2 the phrase about both devices must be absent.
        EXPECT_FALSE(errors[0].contains("NaN/Inf outputs on both") && c.mode != 0);
        // The lookup gives -1 for a field that does not exist, so a failed cloud must not carry a
        // label field.
        EXPECT_EQ(cloud->getScalarFieldIndexByName("Ravel.label"), -1);
    }
}

// An exception that leaves the run half-way (from the CPU fallback's session, while the
// progress dialog is up) ends the action with one error line and none of the end-of-run lines;
// the progress dialog goes and the next run is not taken for one still in progress.
TEST_F(GpuTest, ExceptionLeavingTheRunIsReportedAndTheRunIsUndone) {
    // The GPU session is still created normally. Its NaN output makes the run ask for a CPU
    // session, and there the hook throws. The second cloud shows that the run ends instead of
    // going on.
    failCpuSessions = true;
    auto* nan = twoBlobCloud("nan");
    auto* other = twoBlobCloud("other");
    answerDialog({modelFile("pointnet_nan.onnx"), 0});
    run({nan, other});
    // Shows that the exception came from the middle of the run and not from before the dialog
    // existed.
    EXPECT_TRUE(progressUpAtFailure);
    const QStringList all = transcript();
    ASSERT_FALSE(all.isEmpty());
    // Transcript entries start with their level, so the leading 2 checks level and text together,
    // and last() checks that nothing was printed afterwards.
    EXPECT_EQ(all.last(), "2 Semantic segmentation failed: the CPU session broke") << all.join('\n').toStdString();
    EXPECT_EQ(app->linesOfLevel(2).size(), 1);
    EXPECT_TRUE(lines().filter("Semantic segmentation finished").isEmpty());
    EXPECT_TRUE(lines().filter("Cloud 2/2").isEmpty());
    EXPECT_EQ(nan->getScalarFieldIndexByName("Ravel.label"), -1);
    EXPECT_EQ(other->getScalarFieldIndexByName("Ravel.label"), -1);
    // An object released with deleteLater lives until its posted event is handled. Handling these
    // events here lets the dialog go before it is looked for.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(app->mainWindow()->findChild<QProgressDialog*>(), nullptr);

    // The follow-up run uses the CPU mode and passes the same hook, so it would throw again with
    // the switch left on.
    failCpuSessions = false;
    app->console.clear();
    auto* next = twoBlobCloud("next");
    answerDialog({modelFile("pointnet_i.onnx"), 1});
    run({next});
    EXPECT_TRUE(lines().filter("already in progress").isEmpty()) << lines().join('\n').toStdString();
    EXPECT_NE(next->getScalarFieldIndexByName("Ravel.label"), -1);
}

namespace {
using TaskTest = PluginFixture;
}

// Worker and GUI thread meet through two flags: the hook sets calibrating and waits, the timer
// sees it, clicks Cancel and sets cancelled, which frees the worker. The selected batch size is
// still reported, but the count stays at 0 of 1 and no labels are written.
TEST_F(TaskTest, CancelWhileCalibratingStopsBeforeTheInference) {
    std::atomic<bool> calibrating{false}, cancelled{false};
    seams->taskPhaseHook = [&](int phase) {
        if (phase != 3) return;
        calibrating = true;
        // Held until the test has pressed Cancel, however long the machine takes to get there.
        while (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    QTimer poll;
    // Runs in the GUI thread while run is still busy. Until the worker has reached the phase, and
    // again after the click, a tick does nothing.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!calibrating || cancelled) return;
        // If the dialog is not there yet, cancelled stays false and the next tick tries again.
        if (auto* progress = app->mainWindow()->findChild<QProgressDialog*>()) {
            QPushButton* button = progress->findChild<QPushButton*>();
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(button->text(), "Cancel");
            EXPECT_EQ(progress->labelText(), "Running semantic segmentation...");
            EXPECT_EQ(progress->maximum(), 1000);
            EXPECT_EQ(progress->windowModality(), Qt::WindowModal);
            // Clicked before the flag is set: the worker moves on as soon as it sees cancelled,
            // and by then the request must already be in place.
            button->click();
            cancelled = true;
        }
    });
    poll.start(5);
    auto* cloud = twoBlobCloud("c");
    // The third answer is the patch batch size; 0 asks for automatic selection, without which no
    // calibration would take place.
    answerDialog({modelFile("pointnet_i.onnx"), 1, 0});
    run({cloud});
    // The hook refers to local variables, so it is removed before they go out of scope.
    seams->taskPhaseHook = nullptr;
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(app->hasLine("Semantic segmentation canceled by user - 0 of 1 cloud(s) were processed", 1))
        << lines().join('\n').toStdString();
    // The number depends on the machine, so the pattern accepts any digits but fixes the rest of
    // the line.
    EXPECT_EQ(lines().filter(QRegularExpression("^Patch batch size auto-selected: [0-9]+ \\(calibrated on the "
                                                "CPUExecutionProvider provider\\)$"))
                  .size(),
              1);
    EXPECT_EQ(cloud->getScalarFieldIndexByName("Ravel.label"), -1);
    EXPECT_TRUE(app->linesOfLevel(2).isEmpty());
}

TEST_F(TaskTest, CancelDuringTheSecondOfThreeClouds) {
    std::atomic<int> tasks{0};
    std::atomic<bool> waiting{false}, cancelled{false};
    seams->taskPhaseHook = [&](int phase) {
        // Other phases leave before the counter is touched. At a count of 1 the hook returns and
        // the first cloud goes through; at 2 it holds the worker until Cancel has been clicked.
        if (phase != 2 || ++tasks != 2) return;
        waiting = true;
        while (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!waiting || cancelled) return;
        if (auto* progress = app->mainWindow()->findChild<QProgressDialog*>()) {
            progress->findChild<QPushButton*>()->click();
            cancelled = true;
        }
    });
    poll.start(5);
    auto* first = twoBlobCloud("first");
    auto* second = twoBlobCloud("second");
    auto* third = twoBlobCloud("third");
    answerDialog({modelFile("pointnet_i.onnx")});
    run({first, second, third});
    seams->taskPhaseHook = nullptr;
    EXPECT_TRUE(cancelled);
    // Labels of a cloud that was finished before the cancel stay; the interrupted cloud and the
    // one not yet started get none.
    EXPECT_NE(first->getScalarFieldIndexByName("Ravel.label"), -1);
    EXPECT_EQ(second->getScalarFieldIndexByName("Ravel.label"), -1);
    EXPECT_EQ(third->getScalarFieldIndexByName("Ravel.label"), -1);
    EXPECT_TRUE(app->hasLine("Semantic segmentation canceled by user - 1 of 3 cloud(s) were processed", 1))
        << lines().join('\n').toStdString();
    EXPECT_TRUE(lines().filter("Semantic segmentation finished").isEmpty());
    EXPECT_TRUE(lines().filter("Cloud 3/3").isEmpty());
}

// The first run has two clouds and batch size 0, and prints one selection line, so the second
// cloud does not calibrate again. The second run asks for 4 and must print no batch size line.
TEST_F(TaskTest, CalibrationOncePerRunAndNotWithAFixedSize) {
    auto* a = twoBlobCloud("a");
    auto* b = twoBlobCloud("b");
    answerDialog({modelFile("pointnet_i.onnx"), 1, 0});
    run({a, b});
    EXPECT_EQ(lines().filter("Patch batch size auto-selected: ").size(), 1) << lines().join('\n').toStdString();
    EXPECT_TRUE(app->hasLine("Semantic segmentation finished: 2 of 2 clouds processed (per-cloud failures are listed "
                             "above)",
                             0));
    app->console.clear();
    auto* c = twoBlobCloud("c");
    answerDialog({modelFile("pointnet_i.onnx"), 1, 4});
    run({c});
    EXPECT_TRUE(lines().filter("Patch batch size").isEmpty());
    EXPECT_TRUE(lines().filter("fixed batch axis").isEmpty());
    EXPECT_NE(c->getScalarFieldIndexByName("Ravel.label"), -1);
}

// Starts the action again while the first run is in its worker. The second start must end with a
// message, and the first must still finish and write one result.
TEST_F(TaskTest, SecondTriggerDuringARunStopsBeforeStarting) {
    QAction* action = attachAndGetAction();
    std::atomic<bool> triggered{false};
    // The blocking call makes the worker wait until the GUI thread has handled the trigger. It
    // would deadlock if this hook ran in the GUI thread itself.
    seams->taskPhaseHook = [&](int phase) {
        // exchange returns the old value, so the action is triggered once even if phase 2 comes up
        // again.
        if (phase != 2 || triggered.exchange(true)) return;
        // From the worker: let the GUI thread's local loop run the action once more.
        QMetaObject::invokeMethod(action, "trigger", Qt::BlockingQueuedConnection);
    };
    auto* cloud = twoBlobCloud("busy");
    // One answer for each of the two triggers, so a dialog opened by the second would find one
    // waiting.
    answerDialog({modelFile("pointnet_i.onnx")});
    answerDialog({modelFile("pointnet_i.onnx")});
    run({cloud});
    seams->taskPhaseHook = nullptr;
    EXPECT_TRUE(triggered);
    EXPECT_TRUE(app->hasLine("A segmentation run is already in progress", 1)) << lines().join('\n').toStdString();
    EXPECT_EQ(lines().filter("Semantic segmentation done").size(), 1);
    EXPECT_NE(cloud->getScalarFieldIndexByName("Ravel.label"), -1);
    // A second result on the same cloud would show up under this numbered name.
    EXPECT_EQ(cloud->getScalarFieldIndexByName("Ravel.label (2)"), -1);
}

// This model takes one patch per forward, so batch size 0 leads to a note instead of a
// calibration. Two clouds show that the note is not repeated for each.
TEST_F(TaskTest, FixedBatchAxisNoteOncePerRun) {
    auto* a = twoBlobCloud("a");
    auto* b = twoBlobCloud("b");
    answerDialog({modelFile("sphereformer.onnx"), 1, 0});
    run({a, b});
    EXPECT_EQ(lines().filter("Model is exported with a fixed batch axis (1) - one patch per forward").size(), 1)
        << lines().join('\n').toStdString();
    // The same count at level 0 shows that the note is plain information and not a warning.
    EXPECT_EQ(app->linesOfLevel(0).filter("Model is exported with a fixed batch axis").size(), 1);
    EXPECT_TRUE(lines().filter("Patch batch size auto-selected").isEmpty());
}
