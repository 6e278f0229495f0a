#pragma once
// Peak detectors for full waveforms (vectors of amplitudes, one per sample): a naive detector
// of local maxima and plateaus, and a least-squares fit of a sum of Gaussians seeded by it.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <vector>

struct FWFPeak {
    double position = 0.0;  // in samples (fractional after a fit)
    double amplitude = 0.0;
    double sigma = 0.16;    // Gaussian standard deviation in samples
};

struct FWFPeakDetectorParams {
    uint32_t maxReturnCount = 1; // the most peaks a waveform may yield
    double minAmplitude = 0.0;
};

// A detector keeps no per-call state: one object may serve several threads at once.
class FWFPeakDetectorInterface {
public:
    virtual ~FWFPeakDetectorInterface() = default;
    virtual QString name() const = 0;
    // Empties out first. True on success (also when nothing is found).
    virtual bool detect(std::vector<FWFPeak>& out, const std::vector<double>& samples,
                        const FWFPeakDetectorParams& params) const = 0;
};

class FWFPeakDetectorNaive : public FWFPeakDetectorInterface {
public:
    QString name() const override { return QStringLiteral("NAIVE"); }
    bool detect(std::vector<FWFPeak>& out, const std::vector<double>& samples,
                const FWFPeakDetectorParams& params) const override;
};

class FWFPeakDetectorNLSGauss : public FWFPeakDetectorInterface {
public:
    // Smoothing sigma in samples (0: no smoothing).
    explicit FWFPeakDetectorNLSGauss(double smoothingSigma = 0.0) : m_smoothingSigma(smoothingSigma) {}
    QString name() const override { return QStringLiteral("NLS_GAUSS"); }
    bool detect(std::vector<FWFPeak>& out, const std::vector<double>& samples,
                const FWFPeakDetectorParams& params) const override;
    double smoothingSigma() const { return m_smoothingSigma; }

private:
    double m_smoothingSigma;
};

// "NAIVE" or "NLS_GAUSS" (case-sensitive); null for any other name. The caller owns it.
FWFPeakDetectorInterface* createPeakDetector(const QString& name);

// Gaussian smoothing in place, with the window cut and renormalised at both ends.
bool smoothWaveform(std::vector<double>& w, double sigma);

// out[i] = sum over the peaks with a non-zero sigma of A exp(-(i - c)^2 / (2 sigma^2)).
bool synthesizeWaveform(const std::vector<FWFPeak>& peaks, std::size_t count, std::vector<double>& out);

namespace undra {
// The least-squares refinement of the Gaussian detector: fits (position, amplitude, sigma) of
// every peak of `peaks` (initial estimates, refined in place) to the samples. A fit that ends
// with a non-finite value leaves the initial estimates. (Lives in its own translation unit
// because of the non-linear optimisation headers.)
void fitGaussianSum(std::vector<FWFPeak>& peaks, const std::vector<double>& samples);
} // namespace undra
