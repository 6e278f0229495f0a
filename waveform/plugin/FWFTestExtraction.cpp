/*
 * Builds the table in two passes: the peaks are first spread over three arrays with one slot per
 * sample, then the lines are written in sample order, so a line without a peak shows zeros in its
 * last three columns.
 */
#include "FWFTestExtraction.h"

#include <algorithm>
#include <cmath>

namespace undra {

QByteArray peakTestTable(const std::vector<double>& samples, const std::vector<double>& smoothed,
                         const std::vector<double>& synthetic, const std::vector<FWFPeak>& peaks,
                         uint32_t period_ps)
{
    const size_t n = samples.size();
    QByteArray text = "time(ps);original;smoothed;synthetic;peaks;peaks_pos;peaks_sigma\n";
    if (n == 0) return text;
    std::vector<double> peakValues(n, 0.0), positions(n, 0.0), sigmas(n, 0.0);
    for (const FWFPeak& p : peaks) {
        const double clamped = std::max(p.position, 0.0);
        const size_t i = std::isfinite(clamped) ? std::min(size_t(std::min(clamped, double(n))), n - 1) : n - 1;
        peakValues[i] = samples[i];
        positions[i] = p.position;
        sigmas[i] = p.sigma;
    }
    auto num = [](double v) { return QByteArray::number(v, 'f', 6); };
    auto at = [](const std::vector<double>& v, size_t i) { return i < v.size() ? v[i] : 0.0; };
    for (size_t i = 0; i < n; ++i) {
        text += QByteArray::number(qulonglong(i) * period_ps) + ';' + num(samples[i]) + ';' + num(at(smoothed, i)) +
                ';' + num(at(synthetic, i)) + ';' + num(peakValues[i]) + "; " + num(positions[i]) + "; " +
                num(sigmas[i]) + '\n';
    }
    return text;
}

} // namespace undra
