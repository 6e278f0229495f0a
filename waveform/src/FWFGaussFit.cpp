// Least-squares fit of a sum of Gaussians (MINPACK-style Levenberg-Marquardt with the analytic
// Jacobian). Only this file includes the Levenberg-Marquardt module: it cannot share a
// translation unit with Eigen's other non-linear optimisation module.
#include "FWFPeakDetector.h"

#include <Eigen/Core>
#include <unsupported/Eigen/LevenbergMarquardt>

#include <cmath>
#include <limits>

namespace {

// Residuals f_j = s_j - sum_k (G_k(j) + P_k): the model's Gaussians plus a stiff cubic penalty
// that keeps every position inside [1, N - 1], amplitudes non-negative and sigmas at least
// 0.16 samples. The penalty is added at every sample.
struct GaussianSumFunctor : Eigen::DenseFunctor<double> {
    GaussianSumFunctor(int peaks, const std::vector<double>& samples)
        : Eigen::DenseFunctor<double>(3 * peaks, int(samples.size())), m_peaks(peaks), m_samples(samples),
          m_lo(1.0), m_hi(double(samples.size()) - 1.0)
    {
    }

    int operator()(const InputType& x, ValueType& f) const
    {
        const Eigen::Index n = Eigen::Index(m_samples.size());
        for (Eigen::Index j = 0; j < n; ++j) f[j] = m_samples[size_t(j)];
        for (int k = 0; k < m_peaks; ++k) {
            const double c = x[3 * k], a = x[3 * k + 1], t = x[3 * k + 2];
            double penalty = 0.0;
            if (c < m_lo) penalty += 1000.0 * cube(m_lo - c);
            else if (c > m_hi) penalty += 1000.0 * cube(c - m_hi);
            if (a < 0.0) penalty += 1000.0 * cube(-a);
            if (t < 0.16) penalty += 1000.0 * cube(0.16 - t);
            for (Eigen::Index j = 0; j < n; ++j) {
                const double d = double(j) - c;
                f[j] -= a * std::exp(-d * d / (2.0 * t * t)) + penalty;
            }
        }
        return 0;
    }

    int df(const InputType& x, JacobianType& jac) const
    {
        const Eigen::Index n = Eigen::Index(m_samples.size());
        for (int k = 0; k < m_peaks; ++k) {
            const double c = x[3 * k], a = x[3 * k + 1], t = x[3 * k + 2];
            double dc = 0.0, da = 0.0, dt = 0.0;
            if (c < m_lo) dc = 3000.0 * (m_lo - c) * (m_lo - c);
            else if (c > m_hi) dc = -3000.0 * (c - m_hi) * (c - m_hi);
            if (a < 0.0) da = 3000.0 * a * a;
            if (t < 0.16) dt = 3000.0 * (0.16 - t) * (0.16 - t);
            for (Eigen::Index j = 0; j < n; ++j) {
                const double d = double(j) - c;
                const double e = std::exp(-d * d / (2.0 * t * t));
                jac(j, 3 * k) = -a * e * d / (t * t) + dc;
                jac(j, 3 * k + 1) = -e + da;
                jac(j, 3 * k + 2) = -a * e * d * d / (t * t * t) + dt;
            }
        }
        return 0;
    }

private:
    static double cube(double v) { return v * v * v; }

    int m_peaks;
    const std::vector<double>& m_samples;
    double m_lo, m_hi;
};

} // namespace

namespace undra {

void fitGaussianSum(std::vector<FWFPeak>& peaks, const std::vector<double>& samples)
{
    const int m = int(peaks.size());
    // More parameters than samples: the problem is improper and the estimates stand.
    if (m == 0 || 3 * size_t(m) > samples.size()) return;

    Eigen::VectorXd x(3 * m);
    for (int k = 0; k < m; ++k) {
        x[3 * k] = peaks[size_t(k)].position;
        x[3 * k + 1] = peaks[size_t(k)].amplitude;
        x[3 * k + 2] = peaks[size_t(k)].sigma;
    }
    GaussianSumFunctor functor(m, samples);
    Eigen::LevenbergMarquardt<GaussianSumFunctor> lm(functor);
    lm.setFactor(100.0);
    lm.setMaxfev(100);
    lm.setFtol(std::sqrt(std::numeric_limits<double>::epsilon()));
    lm.setXtol(1e-10);
    lm.setGtol(0.0);
    lm.setEpsilon(0.0);
    lm.minimize(x); // the final status is not needed: the parameters are what they are

    // A fit that ran into non-finite values (e.g. a sigma driven to 0) keeps the estimates.
    if (!x.allFinite()) return;
    for (int k = 0; k < m; ++k) {
        peaks[size_t(k)].position = x[3 * k];
        peaks[size_t(k)].amplitude = x[3 * k + 1];
        peaks[size_t(k)].sigma = x[3 * k + 2];
    }
}

} // namespace undra
