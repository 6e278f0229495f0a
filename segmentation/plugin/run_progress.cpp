/*
 * Turns the raw numbers of a run into the clock text, the label and the bar position, keeping no
 * state between calls.
 */
#include "run_progress.h"

#include <algorithm>

namespace ravel::plugin {

QString elapsedText(qint64 t) {
    if (t < 0) t = 0;
    const qint64 s = t / 1000;
    if (s > 3599) {
        // For 3725000 ms, s is 3725, hours 1, minutes 62 - 60 = 2 and seconds 3725 - 62 * 60 = 5,
        // which gives "1:02:05".
        const qint64 hours = t / 3600000;
        const qint64 minutes = t / 60000 - hours * 60;
        const qint64 seconds = s - (t / 60000) * 60;
        return QStringLiteral("%1:%2:%3")
            .arg(hours)
            .arg(minutes, 2, 10, QLatin1Char('0'))
            .arg(seconds, 2, 10, QLatin1Char('0'));
    }
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString progressLabel(int phase, const QString& prefix, int patch, int value, uint64_t pointCount,
                      const QString& elapsed) {
    switch (phase) {
    case kPhasePreparing:
        // The arg overload with several strings substitutes them in one pass, so a "%2" inside the
        // prefix stays as it is.
        return QStringLiteral("%1preparing %2 points... (%3 elapsed)").arg(prefix, QString::number(pointCount), elapsed);
    case kPhaseCalibrating:
        return QStringLiteral("%1calibrating the patch batch size... (%2 elapsed)").arg(prefix, elapsed);
    case kPhasePatches:
        return QStringLiteral("%1patch %2 - coverage %3% - %4 elapsed")
            .arg(prefix, QString::number(patch), QString::number(value / 10.0, 'f', 1), elapsed);
    default:
        return QStringLiteral("%1starting inference... (%2 elapsed)").arg(prefix, elapsed);
    }
}

int runProgressValue(int cloudIndex, float coverage, int cloudCount) {
    // The index counts from 0: the second of four clouds, half done, gives 1.5 * 250 = 375. A
    // count of 0 is treated as 1.
    const double value = (cloudIndex + static_cast<double>(coverage)) * (1000.0 / std::max(1, cloudCount));
    return std::min(1000, static_cast<int>(value));
}

}  // namespace ravel::plugin
