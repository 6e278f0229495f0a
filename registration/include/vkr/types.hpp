#pragma once
// Points, point sources, configuration and result types of the registration library.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vkr {

struct CloudPoint {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;  // vertical axis
};

// Point source implemented by the caller. next() writes the next point and returns true when
// the point just written is the last one; the following call starts again from the first
// point. Points with a non-finite coordinate are skipped by the library.
class IPointCloud {
public:
    virtual ~IPointCloud() = default;
    virtual bool next(CloudPoint& point) const = 0;
};

struct TVBViewSpec {
    std::int32_t axis = 0;             // 0: xy (top view), 1: xz, 2: yz
    std::uint8_t fromPercentile = 0;   // 0..100
    std::uint8_t toPercentile = 100;   // 0..100
    std::uint32_t clusterCount = 1;    // K of the range clustering
    std::uint32_t clusterIndex = 0;    // into the cluster maxima, largest first
};

class TVBConfiguration {
public:
    // Three caller slots copied with the configuration; the library never invokes them.
    // The progress observer and the cancellation poll are attached on TVB instead.
    std::function<void()> userCallback1;
    std::function<void()> userCallback2;
    std::function<void()> userCallback3;
    std::uint32_t userTag = 0;  // copied, never read

    double cellSize = 0.1;  // point spacing the images are sized for, in the clouds' unit
    std::vector<TVBViewSpec> viewSpecs;
    std::int32_t minImageSize = 64;    // bounds of the square image side, compared unsigned
    std::int32_t maxImageSize = 2048;
    std::shared_ptr<double> priorAngle;  // expected rotation in radians, null: no prior
};

template <typename T>
struct ValueAndQuality {
    T value{};
    double quality = 0.0;
};

// Translation, then the rotation as a unit quaternion. Maps p2 to p1 = R * p2 + t.
template <typename T>
struct Transform3D {
    T x{}, y{}, z{};
    T qw{1}, qx{}, qy{}, qz{};
};

}  // namespace vkr
