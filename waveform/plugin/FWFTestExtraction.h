#pragma once
// The table written by "Test peak extraction": one line per sample of the waveform with its
// time, the original, smoothed and synthetic amplitudes, and the detected peaks on the line of
// the sample they fall on.

#include "FWFPeakDetector.h"

#include <QByteArray>

#include <cstdint>
#include <vector>

namespace undra {

// Header "time(ps);original;smoothed;synthetic;peaks;peaks_pos;peaks_sigma", then per sample i
// "i*T;s;smoothed;synthetic;peak; position; sigma" (fixed, 6 decimals, '\n' line ends). A peak
// goes to line min(trunc(max(position, 0)), N - 1) (a position that is not finite to the last
// line) with the sample value s[i]; a later peak on the same line replaces an earlier one.
// smoothed and synthetic must hold at least as many values as samples.
QByteArray peakTestTable(const std::vector<double>& samples, const std::vector<double>& smoothed,
                         const std::vector<double>& synthetic, const std::vector<FWFPeak>& peaks,
                         uint32_t period_ps);

} // namespace undra
