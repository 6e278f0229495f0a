/*
 * Decides which ONNX Runtime execution providers a segmentation session asks for. chooseProviders
 * walks the GPU candidates in order and takes the first that this runtime build offers, that has
 * no recorded NaN/Inf failure for the model, and that passes a probe in a separate process, so
 * that a crashing driver takes down the probe and not the host. Probe verdicts and model failures
 * are kept in QSettings and tied to the runtime fingerprint, so the runtime has to be loaded
 * before any of this is called. Once the session exists, checkSessionProvider compares the
 * provider it really runs on with the choice.
 */
#include "providers.h"

#include "engine/onnx_runtime.h"
#include "model/validation.h"
#include "seams.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>

#include <algorithm>

namespace ravel::plugin {

namespace {

QString runtimeLibraryPath() { return QString::fromStdString(OnnxRuntime::instance().libraryPath); }

QString runtimeVersion() { return QString::fromStdString(OnnxRuntime::instance().versionString()); }

// The model's fingerprint is part of the key, so an edited or moved model file gets a new key and
// its old failure entry is no longer found.
QString modelFailKey(const QString& modelPath, const std::string& providerId) {
    return QStringLiteral("qRavel/gpuModelFail_%1_%2")
        .arg(QString::fromStdString(providerId), modelFingerprint(modelPath));
}

// The last four lines of the probe's output, each cut to 160 characters and closed by " | ".
QString outputTail(const QByteArray& output) {
    static const QRegularExpression lineBreaks(QStringLiteral("[\r\n]+"));
    const QStringList lines = QString::fromUtf8(output).trimmed().split(lineBreaks, Qt::SkipEmptyParts);
    QString tail;
    // The signed index type matters here: two lines give 2 - 4 = -2, which max raises to 0, while
    // six lines start at index 2 and keep the last four.
    for (qsizetype i = std::max<qsizetype>(0, lines.size() - 4); i < lines.size(); ++i)
        tail += lines[i].left(160) + QStringLiteral(" | ");
    return tail;
}

}  // namespace

bool containsProvider(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

QString providerName(const std::string& id) { return QString::fromStdString(providerDisplayName(id)); }

QString runtimeFingerprint() { return runtimeVersion() + QLatin1Char('|') + runtimeLibraryPath(); }

// Only path, size and modification time are hashed, never the content, which keeps this cheap for
// large models. Touching the file is therefore enough to change the result.
QString modelFingerprint(const QString& modelPath) {
    const QFileInfo info(modelPath);
    const QString text = QDir::cleanPath(info.absoluteFilePath()) + QLatin1Char('|') + QString::number(info.size()) +
                         QLatin1Char('|') + QString::number(info.lastModified().toMSecsSinceEpoch());
    const QByteArray digest = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex();
    return QString::fromLatin1(digest.left(16));
}

QString probeCacheKey(const std::string& providerId) {
    return QStringLiteral("qRavel/gpuProbe_%1").arg(QString::fromStdString(providerId));
}

// Returns whether a stored verdict applies to this runtime; ok is written only in that case. The
// stored text "fail|<version>|<path>" is split at its first bar, which leaves the fingerprint,
// itself containing a bar, whole on the right.
bool readProbeVerdict(const std::string& providerId, const QString& fingerprint, bool& ok) {
    const QString value = QSettings().value(probeCacheKey(providerId)).toString();
    const qsizetype bar = value.indexOf(QLatin1Char('|'));
    // An index of -1 means no entry or no separator, and 0 means an empty verdict. Neither counts
    // as a verdict, so the caller probes again.
    if (bar < 1 || value.mid(bar + 1) != fingerprint) return false;
    ok = value.left(bar) == QLatin1String("ok");
    return true;
}

void storeProbeVerdict(const std::string& providerId, const QString& fingerprint, bool ok) {
    QSettings().setValue(probeCacheKey(providerId), QString((ok ? "ok|" : "fail|") + fingerprint));
}

// The key covers changes of the model and the stored value covers changes of the runtime. After a
// runtime update the comparison fails and the provider gets another chance.
bool isModelFailCached(const QString& modelPath, const std::string& providerId) {
    const QVariant stored = QSettings().value(modelFailKey(modelPath, providerId));
    return stored.isValid() && stored.toString() == runtimeFingerprint();
}

void storeModelFail(const QString& modelPath, const std::string& providerId) {
    QSettings().setValue(modelFailKey(modelPath, providerId), runtimeFingerprint());
}

QString findProbeExecutable() {
    const QString folder =
        seams().probeFolder.isEmpty() ? QCoreApplication::applicationDirPath() : seams().probeFolder;
    for (const char* relative :
         {"/qRavelProbe", "/plugins/qRavelProbe", "/../plugins/core/Standard/qRavel/qRavelProbe"}) {
        // cleanPath folds the ".." of the third entry: from /opt/app/bin it gives
        // /opt/app/plugins/core/Standard/qRavel/qRavelProbe. The first match in the list wins.
        const QString path = QDir::cleanPath(folder + QLatin1String(relative));
        const QFileInfo info(path);
        // A file that cannot be executed would only fail to start; it counts as absent.
        if (info.isFile() && info.isExecutable()) return path;
    }
    return {};
}

// Blocks the calling thread until the probe ends or times out. Exit code 0 is the only success. Of
// the failures, only a normal exit with another code sets retryable; a failed start, a time-out
// and a crash are final.
bool runGpuProbe(const QString& probePath, const QString& modelPath, const std::string& providerId,
                 QString& message, bool& retryable, bool* ran) {
    message.clear();
    retryable = false;
    if (ran) *ran = false;
    const Seams& s = seams();
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(probePath, {runtimeLibraryPath(), modelPath, QString::fromStdString(providerId)});
    if (!process.waitForStarted(s.probeStartTimeoutMs)) {
        message = QStringLiteral("could not start %1 (%2)").arg(probePath, process.errorString());
        return false;
    }
    if (ran) *ran = true;
    if (!process.waitForFinished(s.probeFinishTimeoutMs)) {
        // The second wait lets the killed process be reaped before the QProcess object is
        // destroyed.
        process.kill();
        process.waitForFinished(s.probeKillWaitMs);
        message = QStringLiteral("the GPU probe did not finish within %1 s").arg(s.probeFinishTimeoutMs / 1000);
        return false;
    }
    const QString tail = outputTail(process.readAll());
    const QString name = providerName(providerId);
    // The cast shows negative exit codes as their unsigned 32-bit value, so -1 is printed as
    // 4294967295.
    const QString code = QString::number(static_cast<unsigned>(process.exitCode()));
    if (process.exitStatus() == QProcess::CrashExit) {
        message = QStringLiteral("the %1 probe crashed (exit code %2): the GPU driver stack is unusable on this "
                                 "machine [%3]")
                      .arg(name, code, tail);
        return false;
    }
    if (process.exitCode() == 0) return true;
    retryable = true;
    message = QStringLiteral("the %1 probe failed (exit code %2): %3").arg(name, code, tail);
    return false;
}

// Gives the probe one more try after a retryable failure. When the second try passes, message
// still holds the text of the first failure, so it means something only when the result is false.
bool runGpuProbeWithRetry(const QString& modelPath, const std::string& providerId, QString& message, bool* ran) {
    if (ran) *ran = false;
    const QString probe = findProbeExecutable();
    if (probe.isEmpty()) {
        message = QStringLiteral("the qRavelProbe executable could not be found next to the application or the "
                                 "plugin (it verifies the GPU out-of-process)");
        return false;
    }
    bool retryable = false;
    if (runGpuProbe(probe, modelPath, providerId, message, retryable, ran)) return true;
    if (!retryable) return false;
    QString second;
    bool secondRetryable = false;
    // ran is not passed again: a retryable failure implies that the first process ran, so the flag
    // is already true.
    if (runGpuProbe(probe, modelPath, providerId, second, secondRetryable)) return true;
    message = message + QStringLiteral(" | retried once: ") + second;
    return false;
}

// The result has either a provider list or an error. The notes explain each candidate that was
// skipped and are also the raw material of the error in the single-provider modes. May block for
// several probe runs when no verdict is cached.
ProviderChoice chooseProviders(int mode, const ModelInfo& model, const QString& modelPath,
                               const std::vector<std::string>& available) {
    static const std::string cpu = "CPUExecutionProvider";
    ProviderChoice choice;
    if (mode == kModeCuda) choice.required = "CUDAExecutionProvider";
    if (mode == kModeDml) choice.required = "DmlExecutionProvider";

    if (mode == kModeCpu) {
        choice.requested = {cpu};
        return choice;
    }
    const QString libraryPath = runtimeLibraryPath();
    if (!choice.required.empty() && !containsProvider(available, choice.required)) {
        QStringList offered;
        for (const std::string& id : available) offered << providerName(id);
        choice.error =
            QStringLiteral("%1 only was requested, but this ONNX Runtime build does not provide it (%2). Provided: "
                           "%3.\nDeploy an ONNX Runtime package that provides it next to Ordalis - the plugin "
                           "README's 'Runtime deployment' section lists the files of the CUDA and the DirectML "
                           "packages.")
                .arg(providerName(choice.required), libraryPath,
                     offered.isEmpty() ? QStringLiteral("none") : offered.join(QStringLiteral(", ")));
        return choice;
    }
    std::vector<std::string> candidates;
    if (!choice.required.empty())
        candidates = {choice.required};
    else
        candidates = gpuProvidersForModel(model);

    // Only Auto follows the model's declaration; an explicit CUDA or DirectML mode goes on to its
    // candidate.
    if (mode == kModeAuto && model.execution == 1) {
        choice.notes << QStringLiteral("the model declares CPU execution (execution.provider = \"cpu\" in its "
                                       "manifest) - the GPU is not probed");
        choice.requested = {cpu};
        return choice;
    }

    const QString fingerprint = runtimeFingerprint();
    for (const std::string& candidate : candidates) {
        const QString name = providerName(candidate);
        if (!containsProvider(available, candidate)) {
            choice.notes << QStringLiteral("%1 skipped: this ONNX Runtime build does not provide it (%2)")
                                .arg(name, libraryPath);
            continue;
        }
        // Checked ahead of the probe verdict because a GPU can pass its probe and still give
        // NaN/Inf for one model. A single-provider mode ignores this record and tries again.
        if (mode == kModeAuto && isModelFailCached(modelPath, candidate)) {
            choice.notes << QStringLiteral(
                                "%1 skipped: it produced NaN/Inf outputs for this model on this machine last time "
                                "(cached; re-checked after an ONNX Runtime update or when the model file changes - "
                                "delete the qRavel/gpuModelFail_* settings to force a re-check)")
                                .arg(name);
            continue;
        }
        bool ok = false;
        // A cached verdict replaces the probe in both directions: "ok" selects the candidate
        // without starting a process, "fail" moves on to the next one.
        if (readProbeVerdict(candidate, fingerprint, ok)) {
            if (!ok) {
                choice.notes << QStringLiteral("%1 skipped: its probe failed previously on this machine with ONNX "
                                               "Runtime %2 (cached; the verdict is re-checked after a runtime "
                                               "update)")
                                    .arg(name, runtimeVersion());
                continue;
            }
            choice.chosenGpu = candidate;
            break;
        }
        QString message;
        bool ran = false;
        const bool passed = runGpuProbeWithRetry(modelPath, candidate, message, &ran);
        // Only a probe that ran gives a verdict: a probe that is missing or cannot be started
        // says nothing about the GPU, and installing it later must lead to a real probe.
        if (ran) storeProbeVerdict(candidate, fingerprint, passed);
        if (!passed) {
            choice.notes << QStringLiteral("%1 skipped: %2").arg(name, message);
            continue;
        }
        choice.chosenGpu = candidate;
        break;
    }
    // The CPU comes second in the list even when one GPU provider is required, so creation may
    // still end on the CPU; checkSessionProvider turns that into an error. With no usable GPU,
    // Auto settles for the CPU alone, while a required provider leaves requested empty and sets
    // the error.
    if (!choice.chosenGpu.empty()) {
        choice.requested = {choice.chosenGpu, cpu};
    } else if (!choice.required.empty()) {
        choice.error = QStringLiteral("%1 only was requested, but it cannot be used: %2")
                           .arg(providerName(choice.required), choice.notes.join(QStringLiteral("; ")));
    } else {
        choice.requested = {cpu};
    }
    return choice;
}

// To be called after session creation. A mismatch is fatal only if a provider was required; in
// Auto it becomes a note and the run goes on.
QString checkSessionProvider(ProviderChoice& choice, const std::string& sessionProvider,
                             const std::string& sessionNotes) {
    const QString notes = QString::fromStdString(sessionNotes);
    if (!choice.required.empty() && sessionProvider != choice.required)
        return QStringLiteral("%1 only was requested, but the session runs on %2: %3")
            .arg(providerName(choice.required), providerName(sessionProvider), notes);
    if (!choice.chosenGpu.empty() && sessionProvider != choice.chosenGpu)
        choice.notes << QStringLiteral("the session fell back to the CPU at creation: %1").arg(notes);
    return {};
}

}  // namespace ravel::plugin
