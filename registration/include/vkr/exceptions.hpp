#pragma once
// Exceptions of the registration library. Every exception carries one identifier with static
// lifetime and nothing else: what() returns it, copies share the pointer.

#include <exception>

namespace vkr {

class Exception : public std::exception {
public:
    explicit Exception(const char* identifier) noexcept : identifier_(identifier) {}
    ~Exception() override = default;
    const char* what() const noexcept override { return identifier_; }

private:
    const char* identifier_;
};

// Thrown when the caller's cancellation poll asks the run to stop.
class CancellationException : public Exception {
public:
    CancellationException() noexcept : Exception("CancellationException") {}
};

// Thrown for failures inside the image library (kUnexpectedError).
class UnexpectedException : public Exception {
public:
    explicit UnexpectedException(const char* identifier) noexcept : Exception(identifier) {}
};

// Thrown when a run is refused because its configuration cannot work.
class InvalidConfigurationException : public Exception {
public:
    explicit InvalidConfigurationException(const char* identifier) noexcept : Exception(identifier) {}
};

// Thrown when a cloud cannot be registered as given (no usable points near the origin, or no
// extent in some view).
class InvalidCloudException : public Exception {
public:
    explicit InvalidCloudException(const char* identifier) noexcept : Exception(identifier) {}
};

// Identifiers carried by the exceptions above.
namespace ids {
inline constexpr const char* kUnexpectedError = "59e56580-9981-4d2d-a05b-4089005cc5d4";
inline constexpr const char* kNoViews = "InvalidConfiguration.NoViews";
inline constexpr const char* kBadAxis = "InvalidConfiguration.Axis";
inline constexpr const char* kBadCellSize = "InvalidConfiguration.CellSize";
inline constexpr const char* kBadPercentile = "InvalidConfiguration.Percentile";
inline constexpr const char* kBadClusterCount = "InvalidConfiguration.ClusterCount";
inline constexpr const char* kBadClusterIndex = "InvalidConfiguration.ClusterIndex";
inline constexpr const char* kBadImageSize = "InvalidConfiguration.ImageSize";
inline constexpr const char* kBadPriorAngle = "InvalidConfiguration.PriorAngle";
inline constexpr const char* kBadStatistics = "InvalidConfiguration.DistanceStatistics";
// No finite point of a cloud lies within the distance statistics' reach (1000 units) of the
// origin of the frame the run works in, even around the first cloud's mean point.
inline constexpr const char* kCloudOutOfRange = "InvalidCloud.OutOfRange";
// A view has no extent: the range chosen for it is zero (the points of both clouds sit at the
// origin of the view's plane, so no image can be sized), or the points of one cloud fall into
// at most one pixel of its image, where neither a rotation nor a shift can be measured.
inline constexpr const char* kDegenerateView = "InvalidCloud.DegenerateView";
}  // namespace ids

}  // namespace vkr
