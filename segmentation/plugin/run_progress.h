// The progress record of one segmentation run, and the texts the progress dialog shows.
#pragma once

#include <QElapsedTimer>
#include <QString>

#include <atomic>
#include <cstdint>

namespace ravel::plugin {

// Phases of one cloud.
enum RunPhase { kPhasePreparing = 0, kPhaseStarting = 1, kPhasePatches = 2, kPhaseCalibrating = 3 };

// Written by the worker task (the atomics, relaxed) and by the GUI thread between tasks; read
// by the GUI thread's timer without a lock. `clock` and `prefix` belong to the GUI thread.
struct RunProgress {
    std::atomic<int> phase{kPhasePreparing};
    std::atomic<int> patch{0};
    std::atomic<int> value{0};  // whole run, 0 to 1000
    std::atomic<uint64_t> pointCount{0};
    QElapsedTimer clock;
    QString prefix;
};

// "m:ss", or "h:mm:ss" from one hour on; a negative time counts as 0.
QString elapsedText(qint64 milliseconds);
// The dialog's label for a phase.
QString progressLabel(int phase, const QString& prefix, int patch, int value, uint64_t pointCount,
                      const QString& elapsed);
// Bar value of the whole run when cloud k of `cloudCount` has `coverage` (0 to 1) done.
int runProgressValue(int cloudIndex, float coverage, int cloudCount);

}  // namespace ravel::plugin
