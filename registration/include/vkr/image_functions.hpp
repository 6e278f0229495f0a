#pragma once
// Image functions of the rotation estimate; the images are one-channel float matrices.

#include "vkr/types.hpp"

#include <opencv2/core.hpp>

namespace vkr {

// The smallest even product of 2, 3 and 5 not below n (2 for n <= 1).
int getOptimalDFTSizeEven(int n);

// Centred Fourier magnitude spectrum without its lowest frequencies, normalised to [0, 1] and
// resampled to polar form: rows run over the angle [0, 2 pi), columns over the radius.
cv::Mat imgToMagPolar(const cv::Mat& image);

// Sum of squared differences of first against second displaced by shift; cyclic wraps the
// second image around, otherwise only the overlap counts. normalize divides by the pixel count.
double sumOfSquaredDifferences(const cv::Mat& first, const cv::Mat& second, cv::Point_<int> shift,
                               bool cyclic, bool normalize);

// Rotation of second relative to first, in [0, pi) (the spectrum of a real image repeats
// after a half turn), with quality 1 - mean squared difference of the polar spectra.
template <typename T>
ValueAndQuality<double> registerImgRotationPhaseCorrelation(const cv::Mat& first,
                                                            const cv::Mat& second);

extern template ValueAndQuality<double> registerImgRotationPhaseCorrelation<float>(
    const cv::Mat&, const cv::Mat&);

}  // namespace vkr
