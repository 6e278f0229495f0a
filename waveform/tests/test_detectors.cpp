#include "FWFPeakDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

std::vector<double> gaussians(size_t n, const std::vector<FWFPeak>& peaks)
{
    std::vector<double> out;
    EXPECT_TRUE(synthesizeWaveform(peaks, n, out));
    return out;
}

struct NaiveCase {
    const char* name;
    std::vector<double> samples;
    double minAmplitude;
    uint32_t maxReturns;
    std::vector<std::pair<double, double>> expected; // position, amplitude, in result order
};

} // namespace

TEST(NaiveDetector, LocalMaximaAndPlateaus)
{
    const std::vector<NaiveCase> cases = {
        {"plateau of three", {0, 5, 5, 5, 0, 0}, 0, 8, {{2, 5}}},
        {"plateau of two", {0, 5, 5, 0, 0}, 0, 8, {{2, 5}}},
        {"drop at the last sample", {0, 5, 5, 5, 0}, 0, 8, {}},
        {"plateau that rises again", {0, 5, 5, 7, 9, 9}, 0, 8, {}},
        {"plateau open at the end", {0, 3, 5, 5, 5}, 0, 8, {}},
        {"plateau then below minimum", {0, 5, 5, 1, 0, 0}, 2, 8, {}},
        {"first and last samples are never peaks", {9, 1, 2, 1, 9}, 0, 8, {{2, 2}}},
        {"below minimum ignored", {0, 3, 0, 8, 0, 2, 0}, 2.5, 8, {{1, 3}, {3, 8}}},
        {"rising then single peak", {0, 1, 2, 3, 2, 1}, 0, 8, {{3, 3}}},
        {"two largest of four, largest first", {0, 4, 0, 9, 0, 6, 0, 1, 0}, 0, 2, {{3, 9}, {5, 6}}},
        {"empty", {}, 0, 8, {}},
        {"two samples", {1, 2}, 0, 8, {}},
    };
    FWFPeakDetectorNaive naive;
    for (const NaiveCase& c : cases) {
        std::vector<FWFPeak> out{{1, 1, 1}};
        ASSERT_TRUE(naive.detect(out, c.samples, {c.maxReturns, c.minAmplitude})) << c.name;
        ASSERT_EQ(out.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].position, c.expected[i].first) << c.name;
            EXPECT_EQ(out[i].amplitude, c.expected[i].second) << c.name;
            EXPECT_EQ(out[i].sigma, 0.16) << c.name;
        }
    }
}

TEST(Smoothing, KernelSizeAndEnds)
{
    const std::vector<double> original = {0, 0, 10, 0, 0, 4};
    std::vector<double> w = original;
    ASSERT_TRUE(smoothWaveform(w, 0.2)); // n = 0
    EXPECT_EQ(w, original);
    ASSERT_TRUE(smoothWaveform(w, -1.0)); // nothing to do for a negative sigma
    EXPECT_EQ(w, original);

    // sigma 0.34: n = 1, K[1] = exp(-1 / 0.2312), one-sided windows at both ends.
    ASSERT_TRUE(smoothWaveform(w, 0.34));
    const double k1 = std::exp(-1.0 / (2.0 * 0.34 * 0.34));
    EXPECT_NEAR(k1, 0.013, 0.001);
    EXPECT_DOUBLE_EQ(w[0], (original[0] + k1 * original[1]) / (1 + k1));
    EXPECT_DOUBLE_EQ(w[2], (k1 * original[1] + original[2] + k1 * original[3]) / (1 + 2 * k1));
    EXPECT_DOUBLE_EQ(w[5], (k1 * original[4] + original[5]) / (1 + k1));

    // A huge sigma against a short waveform: the kernel is capped at the waveform's length
    // and every sample becomes (almost) the mean.
    std::vector<double> flat = {1, 2, 3};
    ASSERT_TRUE(smoothWaveform(flat, 1e9));
    EXPECT_NEAR(flat[0], 2.0, 1e-9);
    EXPECT_NEAR(flat[2], 2.0, 1e-9);
}

TEST(Synthesis, SumOfGaussiansSkipsZeroSigma)
{
    std::vector<double> out;
    ASSERT_TRUE(synthesizeWaveform({{2, 10, 1}, {5, 99, 0}}, 5, out));
    ASSERT_EQ(out.size(), 5u);
    EXPECT_DOUBLE_EQ(out[2], 10.0);
    EXPECT_DOUBLE_EQ(out[3], 10.0 * std::exp(-0.5));
    EXPECT_DOUBLE_EQ(out[0], 10.0 * std::exp(-2.0));
}

TEST(GaussFit, RecoversKnownGaussians)
{
    struct FitCase {
        size_t n;
        std::vector<FWFPeak> truth;
        double smoothing;
    };
    const std::vector<FitCase> cases = {
        {64, {{20.3, 100.0, 2.5}, {35.7, 60.0, 3.0}}, 0.0},
        {80, {{12.0, 250.0, 1.2}, {30.45, 40.0, 2.0}, {55.8, 120.0, 4.0}}, 0.0},
        {48, {{23.62, 1000.0, 1.8}}, 1.0}, // smoothing only moves the seeds
    };
    for (const FitCase& c : cases) {
        const std::vector<double> s = gaussians(c.n, c.truth);
        FWFPeakDetectorNLSGauss fit(c.smoothing);
        std::vector<FWFPeak> out;
        ASSERT_TRUE(fit.detect(out, s, {uint32_t(c.truth.size()), 5.0}));
        ASSERT_EQ(out.size(), c.truth.size());
        std::sort(out.begin(), out.end(), [](const FWFPeak& a, const FWFPeak& b) { return a.position < b.position; });
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_NEAR(out[i].position, c.truth[i].position, 1e-3);
            EXPECT_NEAR(out[i].amplitude, c.truth[i].amplitude, 0.005 * c.truth[i].amplitude);
            EXPECT_NEAR(out[i].sigma, c.truth[i].sigma, 0.01 * c.truth[i].sigma);
        }
    }
}

TEST(GaussFit, InitialEstimatesAndImproperProblems)
{
    FWFPeakDetectorNLSGauss fit;
    std::vector<FWFPeak> out;
    EXPECT_FALSE(fit.detect(out, {0, 1, 0}, {0, 0.0})); // no return allowed
    EXPECT_FALSE(FWFPeakDetectorNLSGauss(-1.0).detect(out, {0, 1, 0}, {1, 0.0}));
    EXPECT_FALSE(FWFPeakDetectorNLSGauss(std::nan("")).detect(out, {0, 1, 0}, {1, 0.0}));

    // Five samples and two seeds: six parameters for five residuals, so the estimates stand.
    ASSERT_TRUE(fit.detect(out, {0, 4, 1, 6, 0}, {2, 0.0}));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].position, 1.0);
    EXPECT_EQ(out[0].amplitude, 4.0);
    EXPECT_EQ(out[1].position, 3.0);
    EXPECT_EQ(out[1].amplitude, 6.0);
    // Seed 1 at idx 1: e = 1 (halved? no previous seed), f = 5 -> next seed at 3 <= 6 -> 2,
    // w = 1, g = (0 + 1) / 2 / 4 = 0.125, h = sqrt(-1 / (2 ln 0.125)).
    EXPECT_DOUBLE_EQ(out[0].sigma, std::max(std::sqrt(-1.0 / (2.0 * std::log(0.125))), 0.16));

    // A seed whose sample is not positive keeps sigma 0.16 and the sample as amplitude; with
    // a minimum amplitude below zero the naive detector seeds on negative maxima (two seeds in
    // five samples: the estimates are the result).
    ASSERT_TRUE(fit.detect(out, {-9, -3, -9, -4, -9}, {2, -100.0}));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].amplitude, -3.0);
    EXPECT_EQ(out[0].sigma, 0.16);
    EXPECT_EQ(out[1].amplitude, -4.0);
    EXPECT_EQ(out[1].sigma, 0.16);

    // Nothing above the minimum: success, nothing found.
    ASSERT_TRUE(fit.detect(out, {0, 1, 0, 0}, {3, 10.0}));
    EXPECT_TRUE(out.empty());
}

TEST(GaussFit, NonFiniteFitFallsBackToEstimates)
{
    // A NaN sample poisons every residual norm: the fit must not hand back NaN parameters.
    std::vector<double> s(32, 0.0);
    s[10] = 30;
    s[11] = 50;
    s[12] = 30;
    s[25] = std::nan("");
    std::vector<FWFPeak> out;
    ASSERT_TRUE(FWFPeakDetectorNLSGauss().detect(out, s, {1, 1.0}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::isfinite(out[0].position));
    EXPECT_TRUE(std::isfinite(out[0].amplitude));
    EXPECT_TRUE(std::isfinite(out[0].sigma));
    EXPECT_NEAR(out[0].position, 11.0, 0.5);
}

TEST(Factory, NamesAreCaseSensitive)
{
    std::unique_ptr<FWFPeakDetectorInterface> naive(createPeakDetector("NAIVE"));
    std::unique_ptr<FWFPeakDetectorInterface> fit(createPeakDetector("NLS_GAUSS"));
    ASSERT_TRUE(naive);
    ASSERT_TRUE(fit);
    EXPECT_EQ(naive->name(), "NAIVE");
    EXPECT_EQ(fit->name(), "NLS_GAUSS");
    EXPECT_EQ(static_cast<FWFPeakDetectorNLSGauss*>(fit.get())->smoothingSigma(), 0.0);
    EXPECT_EQ(createPeakDetector("naive"), nullptr);
    EXPECT_EQ(createPeakDetector("Nls_Gauss"), nullptr);
    EXPECT_EQ(createPeakDetector(""), nullptr);
}
