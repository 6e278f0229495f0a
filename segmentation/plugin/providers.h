// Choice of the execution providers of a segmentation run: the dialog's mode and the model's
// declared provider, out-of-process GPU probes, and the verdicts kept in the settings store.
#pragma once

#include "model/model_info.h"

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace ravel::plugin {

// Execution modes of the dialog.
enum ExecutionMode { kModeAuto = 0, kModeCpu = 1, kModeCuda = 2, kModeDml = 3 };

bool containsProvider(const std::vector<std::string>& ids, const std::string& id);
QString providerName(const std::string& id);  // display name as a Qt string

// "<runtime version>|<runtime library path>": changes with every runtime update or move.
QString runtimeFingerprint();
// First 16 hex digits of the SHA-1 of "<clean absolute path>|<size>|<mtime ms>".
QString modelFingerprint(const QString& modelPath);

QString probeCacheKey(const std::string& providerId);
bool readProbeVerdict(const std::string& providerId, const QString& fingerprint, bool& ok);
void storeProbeVerdict(const std::string& providerId, const QString& fingerprint, bool ok);
bool isModelFailCached(const QString& modelPath, const std::string& providerId);
void storeModelFail(const QString& modelPath, const std::string& providerId);

QString findProbeExecutable();
// One probe run. `ran` tells whether the probe process ran at all (an exit code, a crash or
// a time-out), as opposed to failing to start.
bool runGpuProbe(const QString& probePath, const QString& modelPath, const std::string& providerId,
                 QString& message, bool& retryable, bool* ran = nullptr);
bool runGpuProbeWithRetry(const QString& modelPath, const std::string& providerId, QString& message,
                          bool* ran = nullptr);

struct ProviderChoice {
    std::vector<std::string> requested;
    std::string chosenGpu;
    std::string required;  // the provider a single-provider mode demands
    QStringList notes;
    QString error;         // non-empty: the run must not go on
};

// Turns the mode and the model into the ordered provider list; probes GPU candidates that have
// no verdict for the loaded runtime.
ProviderChoice chooseProviders(int mode, const ModelInfo& model, const QString& modelPath,
                               const std::vector<std::string>& available);
// Checks the created session against the choice; gives the error that ends the run, or adds
// the CPU fallback note.
QString checkSessionProvider(ProviderChoice& choice, const std::string& sessionProvider,
                             const std::string& sessionNotes);

}  // namespace ravel::plugin
