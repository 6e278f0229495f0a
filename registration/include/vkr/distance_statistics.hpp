#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vkr/types.hpp"

namespace vkr {

struct DistanceStatisticsConfiguration {
    DistanceStatisticsConfiguration();
    DistanceStatisticsConfiguration(const DistanceStatisticsConfiguration&) = default;
    DistanceStatisticsConfiguration& operator=(const DistanceStatisticsConfiguration&);
    DistanceStatisticsConfiguration& operator=(DistanceStatisticsConfiguration&&) noexcept;

    double maxDistance;         // default 1000.0
    std::int32_t binsPerUnit;   // default 100
};

// Percentile tables (0..100) of the distance of a cloud's points from the origin in the xy,
// xz and yz planes. Distances at or beyond maxDistance are not counted in the percentiles
// 1..99 but still set entry 100 (the largest distance). Non-finite points and distances that
// overflow are skipped.
class DistanceStatistics {
public:
    DistanceStatistics(const IPointCloud& cloud, const DistanceStatisticsConfiguration& config);

    // Percentile entry of the plane of axes a and b (either order); 0 for any other pair and
    // for a percentile above 100.
    double getRange(std::size_t percentile, std::size_t a, std::size_t b) const;

    // K cluster maxima (largest first) of the ranges of this and the other cloud over the
    // percentiles from..to. Throws cv::Exception when K is 0 or above the number of values,
    // InvalidConfigurationException for a percentile above 100, InvalidCloudException when a
    // range exceeds the float range of the clustering.
    std::vector<double> getClusteredRanges(const DistanceStatistics& other, std::size_t K,
                                           std::size_t a, std::size_t b, std::size_t from,
                                           std::size_t to) const;

    // Number of points counted in the percentile histogram of a plane (0 xy, 1 xz, 2 yz).
    std::uint64_t countedPoints(int plane) const { return counted_[plane]; }

private:
    std::vector<double> xy_, xz_, yz_;
    std::uint64_t counted_[3] = {0, 0, 0};
};

}  // namespace vkr
