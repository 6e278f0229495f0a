#pragma once
// Internal helpers of the registration library, shared by its sources and its tests.

#include <cmath>
#include <cstdint>
#include <vector>

#include "vkr/types.hpp"

#include <opencv2/core.hpp>

namespace vkr {

inline constexpr double kDoubleEpsilon = 2.220446049250313e-16;

// Visits every finite point of one pass over a cloud.
template <typename F>
void forEachPoint(const IPointCloud& cloud, F&& f) {
    CloudPoint p;
    bool last = false;
    while (!last) {
        last = cloud.next(p);
        if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) f(p);
    }
}

struct WeightedSample {
    double value;
    double weight;
};

struct HistogramPeakParameters {
    double min;
    double max;       // the range [min, max) is covered
    int bins;         // the histogram uses 2 * bins sub-bins
    double minSupport;
    bool circular;
};

struct HistogramPeak {
    double value;
    double support;
};

// Votes weighted samples into peaks, appended to peaks; maxSupport is the largest support
// appended (0 when none). No peak for bins < 1, an empty range or non-finite samples.
void findHistogramPeaks(const std::vector<WeightedSample>& samples,
                        std::vector<HistogramPeak>& peaks, const HistogramPeakParameters& params,
                        double& maxSupport);

int positiveModulo(int a, int b);
double wrapAngleNear(double angle, double centre, double period, bool toFullTurn);

struct SSDMinimum {
    double x;
    double y;
    double value;
};
SSDMinimum findMinimumSSDShift(const cv::Mat& first, const cv::Mat& second, cv::Point lower,
                               cv::Point upper, bool cyclic, bool normalize);

// Phase correlation of second against first; implausible shifts and responses become 0.
cv::Point2d correlateImages(const cv::Mat& first, const cv::Mat& second, const cv::Mat& window,
                            double* response);

// Scales an image to [0, 1] in place.
void normalizeImage(cv::Mat& image);

// Runs cv::kmeans with a fixed random state and restores the thread's generator afterwards,
// so that repeated runs give the same clusters.
class ScopedFixedRng {
public:
    ScopedFixedRng();
    ~ScopedFixedRng();
    ScopedFixedRng(const ScopedFixedRng&) = delete;
    ScopedFixedRng& operator=(const ScopedFixedRng&) = delete;

private:
    std::uint64_t saved_;
};

}  // namespace vkr
