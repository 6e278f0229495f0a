/*
 * Checks how an execution provider is chosen and how verdicts about the GPU are remembered. The
 * choice starts from the requested mode and the model's declaration, looks at what the runtime
 * offers and at stored failures, and at last starts a probe in a child process and stores its
 * verdict. Here the probe is mostly a shell script in a temporary folder that counts its starts,
 * so a test can see whether a stored verdict saved one. The settings and the folder are new for
 * each test, while the runtime is loaded once.
 */
#include "providers.h"
#include "seams.h"

#include "engine/inference_session.h"
#include "engine/onnx_runtime.h"
#include "test_support.h"

#include <oxTestHost.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ravel;
using namespace ravel::plugin;
using qravel_test::modelFile;

namespace {

const std::string kCuda = "CUDAExecutionProvider";
const std::string kCpu = "CPUExecutionProvider";
const QString kCudaName = QStringLiteral("CUDA (NVIDIA GPU)");

class ProviderTest : public ::testing::Test {
protected:
    // The runtime is one instance for the whole process, so a single load serves the suite.
    // Without it the fingerprints would have no version and path to work with.
    static void SetUpTestSuite() {
        oxTestHost::ensureApplication();
        std::string error;
        ASSERT_TRUE(OnnxRuntime::instance().load(runtimeLibraryCandidates(), &error)) << error;
    }
    void SetUp() override {
        ASSERT_TRUE(settings.isValid() && folder.isValid());
        // Reset before the folder is set, so that each test starts from the defaults and changes
        // just what it needs.
        resetSeams();
        seams().probeFolder = folder.path();
        // With 0 the model declares no provider of its own; one test sets other values to narrow
        // the candidates.
        model.execution = 0;
    }
    void TearDown() override { resetSeams(); }

    // A probe script in the probe folder; every start appends a line to "starts".
    void writeProbe(const QString& body, QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner |
                                                                             QFile::ExeOwner) {
        QFile file(probePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The start is recorded before the body runs, so it counts even when the body crashes or
        // is killed. Both placeholders are filled in one call, so a percent sign in the folder
        // name or the body is not replaced again.
        file.write(QStringLiteral("#!/bin/sh\necho started >> '%1/starts'\n%2\n").arg(folder.path(), body).toUtf8());
        // Closed before the script can be started, because Linux refuses to execute a file that is
        // still open for writing.
        file.close();
        ASSERT_TRUE(file.setPermissions(permissions));
    }
    QString probePath() const { return folder.path() + QStringLiteral("/qRavelProbe"); }
    int probeStarts() const {
        QFile file(folder.path() + QStringLiteral("/starts"));
        // No file means that the probe has not been started yet.
        if (!file.open(QIODevice::ReadOnly)) return 0;
        return file.readAll().count('\n');
    }
    QVariant stored(const std::string& id) const { return QSettings().value(probeCacheKey(id)); }

    // Without a fresh store, a verdict left by one test would save the next one its probe.
    oxTestHost::TempSettingsStore settings;
    QTemporaryDir folder;
    ModelInfo model;
    const QString modelPath = modelFile("pointnet_i.onnx");
    // The CPU stands first here, yet a chosen GPU is requested ahead of it: the order offered is
    // not the order requested.
    const std::vector<std::string> cpuAndCuda{kCpu, kCuda};
};

}  // namespace

// Rebuilds the fingerprints by hand, since they are stored in the settings: with another format,
// existing entries would no longer match.
TEST_F(ProviderTest, FingerprintsAndKeys) {
    EXPECT_EQ(runtimeFingerprint(), QString::fromStdString(OnnxRuntime::instance().versionString() + "|" +
                                                           OnnxRuntime::instance().libraryPath));
    EXPECT_EQ(probeCacheKey(kCuda), "qRavel/gpuProbe_CUDAExecutionProvider");

    // A copy of the model so that its time stamp can change.
    const QString copy = folder.path() + QStringLiteral("/sub/../model.onnx");
    // The path runs through sub/.., so that folder must exist for the copy to succeed. The
    // fingerprint has to use the cleaned path, or one file could have several.
    ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("sub")));
    ASSERT_TRUE(QFile::copy(modelPath, copy));
    const QFileInfo info(copy);
    const QString text = QDir::cleanPath(info.absoluteFilePath()) + "|" + QString::number(info.size()) + "|" +
                         QString::number(info.lastModified().toMSecsSinceEpoch());
    EXPECT_FALSE(text.contains(QStringLiteral("..")));
    // Path, size and modification time are hashed, and the first 16 of the 40 hex digits are kept.
    const QString expected =
        QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().left(16));
    EXPECT_EQ(modelFingerprint(copy), expected);
    EXPECT_EQ(expected.size(), 16);

    // The failure is stored for this model together with CUDA, so another provider stays available
    // for the same file.
    storeModelFail(copy, kCuda);
    EXPECT_TRUE(isModelFailCached(copy, kCuda));
    EXPECT_FALSE(isModelFailCached(copy, "DmlExecutionProvider"));
    QFile touched(copy);
    ASSERT_TRUE(touched.open(QIODevice::ReadWrite));
    // Moves the time back by an hour. Path and size stay the same, so the time stamp alone must
    // change the fingerprint.
    ASSERT_TRUE(touched.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    touched.close();
    EXPECT_NE(modelFingerprint(copy), expected);
    EXPECT_FALSE(isModelFailCached(copy, kCuda)) << "a changed model file is checked again";
}

TEST_F(ProviderTest, StoredVerdictsOnlyCountForThisRuntime) {
    const QString fp = runtimeFingerprint();
    // A stored value is a verdict, a bar and the fingerprint, which itself contains a bar. The
    // part after the first bar must match exactly, so a missing or extended fingerprint counts as
    // no verdict. An unknown word with the right fingerprint exists but is not a pass.
    const struct {
        QString value;
        bool exists;
        bool ok;
    } cases[] = {
        {"ok|" + fp, true, true},   {"fail|" + fp, true, false}, {"ok", false, false},
        {"|" + fp, false, false},   {"ok|other", false, false},  {"ok|" + fp + "|x", false, false},
        {"maybe|" + fp, true, false},
    };
    for (const auto& c : cases) {
        QSettings().setValue(probeCacheKey(kCuda), c.value);
        // Starts as the wrong answer, so the function has to write the result itself.
        bool ok = !c.ok;
        EXPECT_EQ(readProbeVerdict(kCuda, fp, ok), c.exists) << c.value.toStdString();
        if (c.exists) {
            EXPECT_EQ(ok, c.ok) << c.value.toStdString();
        }
    }
    storeProbeVerdict(kCuda, fp, true);
    EXPECT_EQ(stored(kCuda).toString(), "ok|" + fp);
    storeProbeVerdict(kCuda, fp, false);
    EXPECT_EQ(stored(kCuda).toString(), "fail|" + fp);
}

TEST_F(ProviderTest, ProbeTailKeepsTheLastFourLinesCut) {
    const QString longLine(200, QLatin1Char('x'));
    // A carriage return ends a line too, and empty lines are dropped, which leaves six: one, two,
    // three, four, five and the long one. The last four are kept, the long one cut from 200 to 160
    // characters. The text goes to the error stream, so that stream is read as well.
    writeProbe(QStringLiteral("printf 'one\\r\\ntwo\\n\\n\\nthree\\rfour\\nfive\\n%1\\n' >&2\nexit 3").arg(longLine));
    QString message;
    // Both flags start as false, so the call has to set them. An ordinary non-zero exit counts as
    // run and as worth a second try.
    bool retryable = false, ran = false;
    EXPECT_FALSE(runGpuProbe(probePath(), modelPath, kCuda, message, retryable, &ran));
    EXPECT_TRUE(retryable);
    EXPECT_TRUE(ran);
    EXPECT_EQ(message, "the CUDA (NVIDIA GPU) probe failed (exit code 3): three | four | five | " +
                           longLine.left(160) + " | ");
}

TEST_F(ProviderTest, FailingProbeIsRetriedOnceAndTheFailureStored) {
    writeProbe(QStringLiteral("echo 'no device'\nexit 5"));
    // Both attempts fail, so the script starts twice, both messages end up in one note and the
    // choice falls back to the CPU. That is not an error in Auto.
    const ProviderChoice choice = chooseProviders(kModeAuto, model, modelPath, cpuAndCuda);
    EXPECT_EQ(probeStarts(), 2);
    EXPECT_TRUE(choice.error.isEmpty());
    EXPECT_EQ(choice.requested, std::vector<std::string>{kCpu});
    EXPECT_TRUE(choice.chosenGpu.empty());
    const QString once = QStringLiteral("the CUDA (NVIDIA GPU) probe failed (exit code 5): no device | ");
    ASSERT_EQ(choice.notes.size(), 2);
    EXPECT_EQ(choice.notes[0], kCudaName + " skipped: " + once + " | retried once: " + once);
    // DirectML is the next candidate in Auto and gets its own note, as it is not in the offered
    // list.
    EXPECT_EQ(choice.notes[1], "DirectML (any DX12 GPU) skipped: this ONNX Runtime build does not provide it (" +
                                   QString::fromStdString(OnnxRuntime::instance().libraryPath) + ")");
    EXPECT_EQ(stored(kCuda).toString(), "fail|" + runtimeFingerprint());

    // The cached verdict: no probe the next time, until the runtime changes.
    const ProviderChoice cached = chooseProviders(kModeAuto, model, modelPath, cpuAndCuda);
    EXPECT_EQ(probeStarts(), 2);
    EXPECT_EQ(cached.notes.value(0), kCudaName + " skipped: its probe failed previously on this machine with ONNX "
                                                 "Runtime " +
                                         QString::fromStdString(OnnxRuntime::instance().versionString()) +
                                         " (cached; the verdict is re-checked after a runtime update)");
    // A verdict for another version and path does not count here, so the probe runs and is retried
    // again: two more starts make four.
    QSettings().setValue(probeCacheKey(kCuda), QStringLiteral("fail|0.9|/elsewhere/libonnxruntime.so.1"));
    chooseProviders(kModeAuto, model, modelPath, cpuAndCuda);
    EXPECT_EQ(probeStarts(), 4);
}

TEST_F(ProviderTest, CrashIsNotRetried) {
    // The shell sends the signal to itself, so the probe process ends by a crash and not with an
    // ordinary exit code. Signal 11 then appears as the code in the message.
    writeProbe(QStringLiteral("echo 'loading driver'\nkill -SEGV $$"));
    QString message;
    EXPECT_FALSE(runGpuProbeWithRetry(modelPath, kCuda, message));
    EXPECT_EQ(probeStarts(), 1);
    EXPECT_EQ(message, "the CUDA (NVIDIA GPU) probe crashed (exit code 11): the GPU driver stack is unusable on this "
                       "machine [loading driver | ]");
    // The call above went to the probe directly; this one goes through the choice, which is where
    // a crash is expected to be stored as a failure.
    chooseProviders(kModeAuto, model, modelPath, cpuAndCuda);
    EXPECT_EQ(stored(kCuda).toString(), "fail|" + runtimeFingerprint());
}

TEST_F(ProviderTest, HangingProbeIsKilledAtTheTimeOut) {
    // Shortened from the default so the test does not wait long; the message turns 1000 ms into 1
    // s.
    seams().probeFinishTimeoutMs = 1000;
    // exec replaces the shell with sleep, so killing the probe ends the sleeping process too and
    // leaves no child that keeps the output open.
    writeProbe(QStringLiteral("exec sleep 30"));
    const ProviderChoice choice = chooseProviders(kModeAuto, model, modelPath, cpuAndCuda);
    EXPECT_EQ(probeStarts(), 1) << "a time-out is not retried";
    EXPECT_EQ(choice.notes.value(0), kCudaName + " skipped: the GPU probe did not finish within 1 s");
    EXPECT_EQ(stored(kCuda).toString(), "fail|" + runtimeFingerprint());
}

TEST_F(ProviderTest, PassingProbeChoosesTheGpuAndTheSessionMayStillFallBack) {
    writeProbe(QStringLiteral("echo 'PROBE OK'\nexit 0"));
    // Not const, because checkSessionProvider adds its note to this choice further down.
    ProviderChoice choice = chooseProviders(kModeAuto, model, modelPath, cpuAndCuda);
    EXPECT_EQ(choice.chosenGpu, kCuda);
    EXPECT_EQ(choice.requested, (std::vector<std::string>{kCuda, kCpu}));
    EXPECT_TRUE(choice.notes.isEmpty());
    EXPECT_EQ(stored(kCuda).toString(), "ok|" + runtimeFingerprint());

    // CUDA cannot create a session on this machine: the runtime falls back to the CPU.
    InferenceSession session;
    std::string error;
    // Creation succeeds although CUDA was asked for first, so success alone does not tell which
    // provider is in use; the session's provider field does.
    ASSERT_TRUE(session.create(modelPath.toStdString(), choice.requested, &error)) << error;
    ASSERT_EQ(session.provider, kCpu);
    // An empty result means that the run may go on. In Auto the reason for the fallback is added
    // to the notes instead.
    EXPECT_TRUE(checkSessionProvider(choice, session.provider, session.notes).isEmpty());
    EXPECT_EQ(choice.notes.value(0),
              "the session fell back to the CPU at creation: " + QString::fromStdString(session.notes));

    // In CUDA-only mode the same outcome ends the run.
    ProviderChoice single = chooseProviders(kModeCuda, model, modelPath, cpuAndCuda);
    EXPECT_EQ(checkSessionProvider(single, session.provider, session.notes),
              kCudaName + " only was requested, but the session runs on CPU: " + QString::fromStdString(session.notes));
}

// A probe that could not be started says nothing about the GPU. Storing a failure for it would
// keep the GPU unused even after the probe had been installed.
TEST_F(ProviderTest, ProbeThatNeverRanLeavesNoVerdict) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        QString note;
    };
    const QString notFound = kCudaName + " skipped: the qRavelProbe executable could not be found next to the "
                                         "application or the plugin (it verifies the GPU out-of-process)";
    const Case cases[] = {
        {"missing", [] {}, notFound},
        {"not executable", [this] { writeProbe("exit 0", QFile::ReadOwner | QFile::WriteOwner); }, notFound},
        {"unstartable", [this] {
             QFile file(probePath());
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             // The file is executable but names an interpreter that does not exist, so it is found
             // and the start itself fails.
             file.write("#!/nonexistent/interpreter\n");
             file.close();
             file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
         },
         kCudaName + " skipped: could not start " + probePath()},
    };
    for (const Case& c : cases) {
        // Each case begins without the previous script, which also clears the permissions left
        // from it.
        QFile::remove(probePath());
        c.prepare();
        const ProviderChoice choice = chooseProviders(kModeAuto, model, modelPath, cpuAndCuda);
        EXPECT_TRUE(choice.notes.value(0).startsWith(c.note)) << c.what << ": " << choice.notes.value(0).toStdString();
        EXPECT_FALSE(stored(kCuda).isValid()) << c.what;
        // The single-provider mode still refuses to run.
        const ProviderChoice single = chooseProviders(kModeCuda, model, modelPath, cpuAndCuda);
        EXPECT_TRUE(single.error.startsWith(kCudaName + " only was requested, but it cannot be used: " + c.note))
            << c.what;
        EXPECT_FALSE(stored(kCuda).isValid()) << c.what;
    }
    // Installed later: a real verdict.
    writeProbe(QStringLiteral("exit 0"));
    EXPECT_EQ(chooseProviders(kModeAuto, model, modelPath, cpuAndCuda).chosenGpu, kCuda);
}

// When the requested provider is not offered, the choice carries an error and requests nothing,
// and no probe is started. The message lists what the runtime does provide, or none for an empty
// list.
TEST_F(ProviderTest, SingleProviderModeWithoutThatProvider) {
    const QString path = QString::fromStdString(OnnxRuntime::instance().libraryPath);
    const QString tail = QStringLiteral(".\nDeploy an ONNX Runtime package that provides it next to Ordalis - the "
                                        "plugin README's 'Runtime deployment' section lists the files of the CUDA "
                                        "and the DirectML packages.");
    const ProviderChoice cpuOnly = chooseProviders(kModeCuda, model, modelPath, {kCpu});
    EXPECT_EQ(cpuOnly.error, kCudaName + " only was requested, but this ONNX Runtime build does not provide it (" +
                                 path + "). Provided: CPU" + tail);
    const ProviderChoice none = chooseProviders(kModeDml, model, modelPath, {});
    EXPECT_EQ(none.error, "DirectML (any DX12 GPU) only was requested, but this ONNX Runtime build does not provide "
                          "it (" + path + "). Provided: none" + tail);
    EXPECT_TRUE(cpuOnly.requested.empty());
    EXPECT_EQ(probeStarts(), 0);
}

TEST_F(ProviderTest, ModelDeclarationsNarrowTheCandidates) {
    writeProbe(QStringLiteral("exit 0"));
    model.execution = 3;  // "cuda": DirectML is not tried
    // Only the CPU is offered. With CUDA pinned there is a single note, whereas without the
    // declaration DirectML would have brought a second.
    ProviderChoice pinned = chooseProviders(kModeAuto, model, modelPath, {kCpu});
    EXPECT_EQ(pinned.requested, std::vector<std::string>{kCpu});
    ASSERT_EQ(pinned.notes.size(), 1);
    EXPECT_TRUE(pinned.notes[0].startsWith(kCudaName + " skipped: this ONNX Runtime build does not provide it ("));

    model.execution = 1;  // "cpu"
    const ProviderChoice cpu = chooseProviders(kModeAuto, model, modelPath, cpuAndCuda);
    EXPECT_EQ(cpu.requested, std::vector<std::string>{kCpu});
    EXPECT_EQ(cpu.notes, QStringList{"the model declares CPU execution (execution.provider = \"cpu\" in its manifest) "
                                     "- the GPU is not probed"});
    // The CPU mode leads to the same provider as the declaration above but adds no note.
    const ProviderChoice cpuMode = chooseProviders(kModeCpu, model, modelPath, cpuAndCuda);
    EXPECT_EQ(cpuMode.requested, std::vector<std::string>{kCpu});
    EXPECT_TRUE(cpuMode.notes.isEmpty());
    // The script would pass if it were started, so zero starts shows that all three choices were
    // made without it.
    EXPECT_EQ(probeStarts(), 0);
}

TEST_F(ProviderTest, ModelFailureCacheOnlyInAuto) {
    writeProbe(QStringLiteral("exit 0"));
    // Stored before the first choice. In Auto the entry rules out CUDA before the probe is
    // reached, hence no start; the CUDA mode ignores it and goes on to the probe, hence one.
    storeModelFail(modelPath, kCuda);
    const ProviderChoice autoChoice = chooseProviders(kModeAuto, model, modelPath, cpuAndCuda);
    EXPECT_EQ(autoChoice.requested, std::vector<std::string>{kCpu});
    EXPECT_EQ(autoChoice.notes.value(0),
              kCudaName + " skipped: it produced NaN/Inf outputs for this model on this machine last time (cached; "
                          "re-checked after an ONNX Runtime update or when the model file changes - delete the "
                          "qRavel/gpuModelFail_* settings to force a re-check)");
    EXPECT_EQ(probeStarts(), 0);
    const ProviderChoice single = chooseProviders(kModeCuda, model, modelPath, cpuAndCuda);
    EXPECT_EQ(single.chosenGpu, kCuda);
    EXPECT_EQ(probeStarts(), 1);
}

// Uses the real probe program instead of a script, on a machine where CUDA is offered by the
// runtime but cannot be used.
TEST_F(ProviderTest, RealProbeRefusesCudaOnThisMachine) {
    seams().probeFolder.clear();  // the probe linked next to the test program
    ASSERT_FALSE(findProbeExecutable().isEmpty());
    const std::vector<std::string> offered = availableProviders();
    // If CUDA were not offered, the note would be about the missing provider and the probe would
    // not be reached.
    ASSERT_TRUE(containsProvider(offered, kCuda));
    const ProviderChoice choice = chooseProviders(kModeAuto, model, modelPath, offered);
    EXPECT_EQ(choice.requested, std::vector<std::string>{kCpu});
    const QString note = choice.notes.value(0);
    // The same exit code appears twice in the note, once for the first attempt and once for the
    // retry, and the failure is then stored.
    EXPECT_TRUE(note.startsWith(kCudaName + " skipped: the CUDA (NVIDIA GPU) probe failed (exit code 8): ")) << note.toStdString();
    EXPECT_TRUE(note.contains(" | retried once: the CUDA (NVIDIA GPU) probe failed (exit code 8): "));
    EXPECT_EQ(stored(kCuda).toString(), "fail|" + runtimeFingerprint());
}
