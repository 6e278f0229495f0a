/*
 * Finds the peaks of a sampled waveform, smooths waveforms and builds them back from peaks. The
 * naive detector scans for local maxima and flat tops; the Gaussian detector runs it on a copy,
 * smoothed if its sigma is positive, and turns the hits into starting values for a fit. Positions
 * and sigmas are in samples, so position 3.0 is sample 3. Running out of memory gives false, while
 * a waveform without peaks is a success with an empty list.
 */
#include "FWFPeakDetector.h"

#include "oxMemory.h"

#include <algorithm>
#include <cmath>
#include <new>

bool FWFPeakDetectorNaive::detect(std::vector<FWFPeak>& out, const std::vector<double>& s,
                                  const FWFPeakDetectorParams& params) const
{
    out.clear();
    try {
        const size_t n = s.size();
        size_t plateauStart = 0; // 0: no open plateau (sample 0 can never start one)
        // Both neighbours are read, so the first and last samples never start a peak. Writing i +
        // 1 < n rather than i < n - 1 keeps the unsigned bound from wrapping on an empty waveform.
        for (size_t i = 1; i + 1 < n; ++i) {
            if (s[i] < params.minAmplitude) continue; // leaves an open plateau as it is
            if (s[i] > s[i - 1]) {
                if (s[i] > s[i + 1]) {
                    out.push_back({double(i), s[i], 0.16});
                    plateauStart = 0;
                } else if (s[i] == s[i + 1]) {
                    // A flat top at samples 4 to 6 opens here with 4 and closes at i = 7; its peak
                    // goes to (4 + 7) / 2 = 5, rounded down.
                    plateauStart = i;
                } else {
                    plateauStart = 0; // still rising
                }
            } else if (plateauStart != 0 && s[i] < s[i - 1]) {
                // The plateau ends: the peak sits in its middle.
                out.push_back({double((plateauStart + i) / 2), s[i - 1], 0.16});
                plateauStart = 0;
            }
        }
        // Only a list that is too long gets sorted by amplitude, to keep the strongest peaks.
        // Otherwise it stays in position order, so callers that depend on position order have to
        // sort.
        if (out.size() > params.maxReturnCount) {
            std::stable_sort(out.begin(), out.end(),
                             [](const FWFPeak& a, const FWFPeak& b) { return a.amplitude > b.amplitude; });
            out.resize(params.maxReturnCount);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Both allocations come before the first write to w, so a false result leaves the waveform
// unchanged. A sigma below 1/3 gives a half-width of 0 and changes nothing either.
bool smoothWaveform(std::vector<double>& w, double sigma)
{
    // A negative or NaN sigma smooths nothing (the comparison below fails for NaN).
    if (!(sigma > 0.0) || w.empty()) return true;
    const size_t count = w.size();
    // Weights beyond the waveform's length are never used: cap the kernel there.
    const double half = std::floor(3.0 * sigma);
    // The comparison is made in double because a huge sigma would not convert to size_t. Sigma 1
    // reaches 3 samples each side, but only 2 in a waveform of 2 samples.
    size_t n = half >= double(count) ? count : size_t(half);
    if (n == 0) return true;
    try {
        std::vector<double> kernel(n + 1);
        kernel[0] = 1.0;
        for (size_t k = 1; k <= n; ++k) kernel[k] = std::exp(-double(k) * double(k) / (2.0 * sigma * sigma));
        if (kernel[n] < 1e-6) {
            if (n == 1) return true;
            --n;
        }
        if (!oxMemory::fits(count, sizeof(double))) return false;
        // Later samples still need the original neighbours while w is being overwritten.
        const std::vector<double> c(w);
        for (size_t j = 0; j < count; ++j) {
            const size_t left = std::min(j, n);
            const size_t right = std::min(n, count - 1 - j);
            double sum = 0.0, weights = 0.0;
            for (size_t k = 0; k <= left; ++k) {
                sum += kernel[k] * c[j - k];
                weights += kernel[k];
            }
            for (size_t k = 1; k <= right; ++k) {
                sum += kernel[k] * c[j + k];
                weights += kernel[k];
            }
            // Dividing by the weights actually used keeps the level at the borders, where part of
            // the kernel is cut off: a constant waveform stays constant.
            w[j] = sum / weights;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool synthesizeWaveform(const std::vector<FWFPeak>& peaks, std::size_t count, std::vector<double>& out)
{
    if (!oxMemory::fits(count, sizeof(double))) return false;
    try {
        out.assign(count, 0.0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (const FWFPeak& p : peaks) {
        // A zero width would give 0 / 0, hence NaN, at a sample exactly on the peak.
        if (p.sigma == 0.0) continue;
        const double twoS2 = 2.0 * p.sigma * p.sigma;
        for (size_t i = 0; i < count; ++i) {
            const double d = double(i) - p.position;
            out[i] += p.amplitude * std::exp(-d * d / twoS2);
        }
    }
    return true;
}

bool FWFPeakDetectorNLSGauss::detect(std::vector<FWFPeak>& out, const std::vector<double>& s,
                                     const FWFPeakDetectorParams& params) const
{
    out.clear();
    if (params.maxReturnCount == 0 || !(m_smoothingSigma >= 0.0)) return false;
    try {
        std::vector<double> work(s);
        if (m_smoothingSigma > 0.0 && !smoothWaveform(work, m_smoothingSigma)) return false;

        std::vector<FWFPeak> seeds;
        if (!FWFPeakDetectorNaive().detect(seeds, work, params)) return false;
        if (seeds.empty()) return true;

        // Initial estimates, read from the unsmoothed samples.
        const long long n = (long long)s.size();
        out.reserve(seeds.size());
        for (size_t k = 0; k < seeds.size(); ++k) {
            const double p = seeds[k].position;
            const long long idx = std::min<long long>((long long)p, n - 1);
            const double a = s[size_t(idx)];
            double sigma = 0.16;
            if (a > 0.0) {
                // Look at most 5 samples to the left, fewer at the start of the waveform, and half
                // as far if the previous seed lies in that stretch. The right side works alike,
                // and the smaller reach serves both.
                long long e = std::min<long long>(idx, 5);
                if (k > 0 && seeds[k - 1].position >= double(idx - e)) e /= 2;
                long long f = (idx + 5 < n - 1) ? 5 : n - 1 - idx;
                if (k + 1 < seeds.size() && double(idx + f) >= seeds[k + 1].position) f /= 2;
                const long long w = std::min(e, f);
                if (w > 0) {
                    const double g = (s[size_t(idx - w)] + s[size_t(idx + w)]) / 2.0 / a;
                    // Solves g = exp(-w² / (2 sigma²)) for sigma: w = 5 and g = 0.5 give about
                    // 4.25. Without a usable drop from peak to sides, w / 3 stands in.
                    const double h = (g > 0.0 && g < 1.0) ? std::sqrt(-double(w * w) / (2.0 * std::log(g)))
                                                          : double(w) / 3.0;
                    sigma = std::max(h, 0.16);
                }
            }
            out.push_back({p, a, sigma});
        }

        // The fit gets the original samples, so smoothing affects only where the seeds are found.
        undra::fitGaussianSum(out, s);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The caller owns the returned detector. Names are matched exactly; an unknown one gives null,
// which Grid2FWF and ExtractNewPeaks reject with a message.
FWFPeakDetectorInterface* createPeakDetector(const QString& name)
{
    if (name == QLatin1String("NAIVE")) return new FWFPeakDetectorNaive();
    if (name == QLatin1String("NLS_GAUSS")) return new FWFPeakDetectorNLSGauss(0.0);
    return nullptr;
}
