#include "vkr/image_functions.hpp"

#include <cmath>

#include "internal.hpp"

#include <opencv2/imgproc.hpp>

namespace vkr {

int getOptimalDFTSizeEven(int n) {
    int m = cv::getOptimalDFTSize(n);
    while (m % 2 == 1) m = cv::getOptimalDFTSize(m + 1);
    return m;
}

cv::Mat imgToMagPolar(const cv::Mat& image) {
    cv::Mat result = cv::Mat::zeros(image.size(), image.type());

    cv::Mat planes[2] = {image.clone(), cv::Mat::zeros(image.size(), image.type())};
    cv::Mat complex;
    cv::merge(planes, 2, complex);
    cv::dft(complex, complex, 0);
    cv::split(complex, planes);
    cv::magnitude(planes[0], planes[1], planes[0]);

    cv::Mat mag = planes[0](cv::Rect(0, 0, planes[0].cols & -2, planes[0].rows & -2));
    const int cx = mag.cols / 2;
    const int cy = mag.rows / 2;
    // Move the zero frequency to the centre.
    cv::Mat q0(mag, cv::Rect(0, 0, cx, cy));
    cv::Mat q1(mag, cv::Rect(cx, 0, cx, cy));
    cv::Mat q2(mag, cv::Rect(0, cy, cx, cy));
    cv::Mat q3(mag, cv::Rect(cx, cy, cx, cy));
    cv::Mat tmp;
    q0.copyTo(tmp);
    q3.copyTo(q0);
    tmp.copyTo(q3);
    q1.copyTo(tmp);
    q2.copyTo(q1);
    tmp.copyTo(q2);

    // The lowest frequencies carry the cloud's overall extent, not its structure.
    cv::circle(mag, cv::Point(cx, cy), 4, cv::Scalar(0), -1, cv::LINE_8, 0);
    cv::normalize(mag, mag, 0, 1, cv::NORM_MINMAX);

    cv::warpPolar(mag, result, result.size(), cv::Point2f(float(cx), float(cy)), image.cols * 0.5,
                  cv::INTER_LINEAR + cv::WARP_FILL_OUTLIERS + cv::WARP_POLAR_LINEAR);
    return result;
}

int positiveModulo(int a, int b) { return (b + a % b) % b; }

double sumOfSquaredDifferences(const cv::Mat& first, const cv::Mat& second, cv::Point_<int> shift,
                               bool cyclic, bool normalize) {
    // Only the first channel is compared: the extra planes of a multi-channel image (the
    // imaginary part of a spectrum, for instance) do not take part in the match.
    auto blockSum = [](const cv::Mat& a, const cv::Mat& b) {
        if (a.empty()) return 0.0;
        if (a.channels() == 1 && b.channels() == 1) return cv::norm(a, b, cv::NORM_L2SQR);
        cv::Mat a0, b0;
        cv::extractChannel(a, a0, 0);
        cv::extractChannel(b, b0, 0);
        return cv::norm(a0, b0, cv::NORM_L2SQR);
    };
    const int W1 = first.cols, H1 = first.rows, W2 = second.cols, H2 = second.rows;
    double sum = 0.0;
    if (cyclic) {
        CV_Assert(first.size() == second.size() && W1 > 0 && H1 > 0);
        const int bx = positiveModulo(shift.x, W1), by = positiveModulo(shift.y, H1);
        const int mx = positiveModulo(shift.x, W2), my = positiveModulo(shift.y, H2);
        const cv::Rect a[4] = {cv::Rect(0, 0, bx, by), cv::Rect(bx, 0, W1 - bx, by),
                               cv::Rect(0, by, bx, H1 - by), cv::Rect(bx, by, W1 - bx, H1 - by)};
        const cv::Rect b[4] = {cv::Rect(W2 - mx, H2 - my, mx, my), cv::Rect(0, H2 - my, W2 - mx, my),
                               cv::Rect(W2 - mx, 0, mx, H2 - my), cv::Rect(0, 0, W2 - mx, H2 - my)};
        for (int k = 0; k < 4; ++k) {
            if (b[k].width == 0 || b[k].height == 0) continue;
            sum += blockSum(first(a[k]), second(b[k]));
        }
        if (normalize) sum /= double(W1) * double(H1);
        return sum;
    }
    const int x0 = std::max(shift.x, 0), y0 = std::max(shift.y, 0);
    const int w = std::min(shift.x + W2, W1) - x0, h = std::min(shift.y + H2, H1) - y0;
    // A negative overlap fails OpenCV's region check; an empty one contributes nothing.
    sum = blockSum(first(cv::Rect(x0, y0, w, h)), second(cv::Rect(x0 - shift.x, y0 - shift.y, w, h)));
    if (normalize && w > 0 && h > 0) sum /= double(w) * double(h);
    return sum;
}

SSDMinimum findMinimumSSDShift(const cv::Mat& first, const cv::Mat& second, cv::Point lower,
                               cv::Point upper, bool cyclic, bool normalize) {
    const int rows = upper.y - lower.y + 1, cols = upper.x - lower.x + 1;
    cv::Mat cost(rows, cols, CV_32F);
    // Every shift is independent of the others.
    cv::parallel_for_(cv::Range(0, rows * cols), [&](const cv::Range& r) {
        for (int k = r.start; k < r.end; ++k) {
            const int i = k / cols, j = k % cols;
            cost.at<float>(i, j) = static_cast<float>(sumOfSquaredDifferences(
                first, second, cv::Point(lower.x + j, lower.y + i), cyclic, normalize));
        }
    });
    double minVal = 0.0;
    cv::Point minLoc;
    cv::minMaxLoc(cost, &minVal, nullptr, &minLoc, nullptr);

    auto offset = [&](int index, int length, auto at) {
        const double C = at(index);
        double L, R;
        if (length == 1) {
            L = R = C;
        } else {
            L = index > 0 ? at(index - 1) : (cyclic ? at(length - 1) : at(1));
            R = index < length - 1 ? at(index + 1) : (cyclic ? at(0) : at(length - 2));
        }
        if (L == C && C == R) return 0.0;
        return (R - L) / (4.0 * C - 2.0 * (L + R));
    };
    const double dx = offset(minLoc.x, cols, [&](int j) { return double(cost.at<float>(minLoc.y, j)); });
    const double dy = offset(minLoc.y, rows, [&](int i) { return double(cost.at<float>(i, minLoc.x)); });
    return {lower.x + minLoc.x + dx, lower.y + minLoc.y + dy, minVal};
}

template <typename T>
ValueAndQuality<double> registerImgRotationPhaseCorrelation(const cv::Mat& first,
                                                            const cv::Mat& second) {
    const int n = getOptimalDFTSizeEven(720);
    cv::Mat a, b;
    cv::resize(first, a, cv::Size(n, n), 0, 0, cv::INTER_LINEAR);
    cv::resize(second, b, cv::Size(n, n), 0, 0, cv::INTER_LINEAR);
    cv::Mat pa = imgToMagPolar(a), pb = imgToMagPolar(b);
    cv::Mat ha, hb;
    cv::resize(pa, ha, cv::Size(), 0.5, 1.0, cv::INTER_LINEAR);
    cv::resize(pb, hb, cv::Size(), 0.5, 1.0, cv::INTER_LINEAR);
    // The magnitude spectrum of a real image repeats after a half turn: keep angles [0, pi).
    ha = ha.rowRange(0, n / 2);
    hb = hb.rowRange(0, n / 2);
    const SSDMinimum r = findMinimumSSDShift(ha, hb, cv::Point(0, 0), cv::Point(0, n / 2 - 1), true, true);
    ValueAndQuality<double> out;
    out.value = r.y / n * 2.0 * CV_PI;
    out.quality = 1.0 - r.value;
    return out;
}

template ValueAndQuality<double> registerImgRotationPhaseCorrelation<float>(const cv::Mat&,
                                                                            const cv::Mat&);

double wrapAngleNear(double angle, double centre, double period, bool toFullTurn) {
    const double e = std::fmod(std::fmod(period / 2 + angle - centre, period) + period, period);
    double r = e - period / 2 + centre;
    if (toFullTurn) r = std::fmod(std::fmod(r, 2 * CV_PI) + 2 * CV_PI, 2 * CV_PI);
    return r;
}

cv::Point2d correlateImages(const cv::Mat& first, const cv::Mat& second, const cv::Mat& window,
                            double* response) {
    double r = 0.0;
    cv::Point2d shift = cv::phaseCorrelate(first, second, window, &r);
    // Blank images give no finite shift; a shift beyond the image is no measurement.
    if (!std::isfinite(shift.x) || !std::isfinite(shift.y) || std::abs(shift.x) > first.cols ||
        std::abs(shift.y) > first.rows) {
        shift = cv::Point2d(0, 0);
        r = 0.0;
    }
    // The response sums the correlation around the peak and can pass 1 slightly for the very
    // best matches: those keep full weight instead of being discarded with the invalid ones.
    if (r > 1.0) r = 1.0;
    if (!(r >= 0.0)) r = 0.0;
    if (response) *response = r;
    return shift;
}

void normalizeImage(cv::Mat& image) {
    double mn = 0.0, mx = 0.0;
    cv::minMaxIdx(image, &mn, &mx);
    if (mn == 0.0 && mx != 0.0) {
        image *= 1.0 / mx;
    } else if (std::abs(float(mx) - float(mn)) < 1.1920929e-07f) {
        image.setTo(0);
    } else {
        const float s = static_cast<float>(1.0 / (mx - mn));
        const float o = -s * static_cast<float>(mn);
        const float lo = static_cast<float>(mn), hi = static_cast<float>(mx);
        // The affine map is applied as it stands to every pixel in [min, max] (its ends may
        // land an ulp off 0 and 1); only pixels outside that range are pinned to the ends.
        image.forEach<float>([s, o, lo, hi](float& p, const int*) {
            if (p > hi) p = 1.0f;
            else if (p < lo) p = 0.0f;
            else p = p * s + o;
        });
    }
}

}  // namespace vkr
