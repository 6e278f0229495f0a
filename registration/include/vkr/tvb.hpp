#pragma once
// Coarse registration of a second point cloud to a first: rotation about z and translation.
//
// Points: each cloud is thinned to one point per cube of the configured cell size (the first
// point of each cube in the cloud's order) before its statistics and images are made, so raw
// scans, far denser next to their scanner, register like evenly sampled ones.
// Coordinates: the distance statistics that size the images only count points within 1000
// units of the origin. When either cloud lies mostly beyond that reach (georeferenced or
// projected coordinates), both are registered in a local frame around the first cloud's mean
// point, rounded to whole units, and the result is given in the caller's frame. A cloud with
// no point in reach even then is refused with InvalidCloudException (ids::kCloudOutOfRange).

#include <functional>
#include <memory>
#include <vector>

#include "vkr/distance_statistics.hpp"
#include "vkr/exceptions.hpp"
#include "vkr/partial_progress.hpp"
#include "vkr/types.hpp"

#include <opencv2/core.hpp>

namespace vkr {

class PointSelection;

// The image of one cloud for one view: columns follow the first coordinate, rows the second.
struct ProjectionGrid {
    double xmin = 0.0, xmax = 0.0, ymin = 0.0, ymax = 0.0;
    std::uint32_t cols = 0, rows = 0;
    cv::Mat image;  // rows x cols, CV_32F

    void addPoint(double u, double v, float weight);
};

struct TVBView {
    TVBViewSpec spec;
    ProjectionGrid first;
    ProjectionGrid second;
};

class TVBImpl {
public:
    TVBImpl(const IPointCloud& first, const IPointCloud& second, const TVBConfiguration& config);
    ~TVBImpl();
    TVBImpl(const TVBImpl&) = delete;
    TVBImpl& operator=(const TVBImpl&) = delete;

    // Throws InvalidConfigurationException or InvalidCloudException when the run cannot work,
    // CancellationException when the poll asks to stop, UnexpectedException for image library
    // failures; exceptions of the caller's point sources pass unchanged.
    ValueAndQuality<Transform3D<double>> runRegistration();

    void setProgressObserver(std::function<void(double)> observer) { progress_ = std::move(observer); }
    void setCancellationPoll(std::function<bool()> poll) { cancel_ = std::move(poll); }

    // The views of the last run.
    const std::vector<TVBView>& views() const { return views_; }
    // Origin of the frame the last run worked in, in the caller's coordinates (0 when the
    // clouds were registered where they are).
    const CloudPoint& localOrigin() const { return origin_; }

private:
    struct RotationEstimate {
        double angle;
        double support;
    };

    void validateConfiguration() const;
    void reportProgress(double x);
    void buildViews();
    void rasterizeClouds();
    void rasterizeRotated(double angle);
    RotationEstimate estimateRotation() const;
    ValueAndQuality<Transform3D<double>> refineAndTranslate(double angle);

    const IPointCloud* first_;
    const IPointCloud* second_;
    TVBConfiguration config_;
    std::function<void(double)> progress_;
    std::function<bool()> cancel_;
    std::vector<TVBView> views_;
    std::unique_ptr<PointSelection> firstSelection_;
    std::unique_ptr<PointSelection> secondSelection_;
    CloudPoint origin_;
};

class TVB {
public:
    TVB(const IPointCloud& first, const IPointCloud& second, const TVBConfiguration& config);
    ~TVB();
    TVB(const TVB&) = delete;
    TVB& operator=(const TVB&) = delete;

    ValueAndQuality<Transform3D<double>> runRegistration();

    // Called on the caller's thread with the fraction done: 0, 0.05, 0.1, 0.2, 0.5, 1.
    void setProgressObserver(std::function<void(double)> observer);
    // Polled after each progress step but the last; true ends the run with CancellationException.
    void setCancellationPoll(std::function<bool()> poll);

    const TVBImpl& impl() const { return *impl_; }

private:
    TVBImpl* impl_;
};

}  // namespace vkr
