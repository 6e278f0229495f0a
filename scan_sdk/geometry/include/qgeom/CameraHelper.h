// Per-pixel viewing rays of a frame camera: computed on request for an undistorted camera,
// precomputed once per pyramid level (exact undistortion, then 2 x 2 means) for a distorted one.
#pragma once

#include "qgeom/Camera.h"

#include <cvd/image.h>

#include <array>
#include <memory>
#include <optional>

namespace qgeom {

// Columns x0 .. x0 + width - 1, rows y0 .. y0 + height - 1.
struct PixelRect {
    int x0 = 0, y0 = 0, width = 0, height = 0;
};

using RayImage = CVD::Image<Vec3f>;

class BasicCameraHelper {
public:
    virtual ~BasicCameraHelper();
    virtual void fillRays(CVD::BasicImage<Vec3f>& image, const std::optional<PixelRect>& rect = std::nullopt) const = 0;
    virtual void fillRaysAtLevel(int level, CVD::BasicImage<Vec3f>& image,
                                 const std::optional<PixelRect>& rect = std::nullopt) const = 0;
    // Level 10 or above is a caller error (HVInternalException).
    virtual bool hasRayTable(int level) const = 0;
    // Level above 9 or an empty table is a caller error (HVInternalException).
    const RayImage& rayTableAtLevel(int level) const;

    int firstLevel() const { return firstLevel_; }
    const std::shared_ptr<BasicCamera>& camera() const { return camera_; }

protected:
    explicit BasicCameraHelper(std::shared_ptr<BasicCamera> camera) : camera_(std::move(camera)) {}
    void fillLinearRays(float scale, CVD::BasicImage<Vec3f>& image, const std::optional<PixelRect>& rect) const;

    int firstLevel_ = 0;
    std::array<RayImage, kPyramidLevels> rayTables_;
    std::shared_ptr<BasicCamera> camera_;
};

class LinearCameraHelper : public BasicCameraHelper {
public:
    explicit LinearCameraHelper(std::shared_ptr<BasicCamera> camera);
    // The image must have the camera's aspect ratio (within 0.0001).
    void fillRays(CVD::BasicImage<Vec3f>& image, const std::optional<PixelRect>& rect = std::nullopt) const override;
    void fillRaysAtLevel(int level, CVD::BasicImage<Vec3f>& image,
                         const std::optional<PixelRect>& rect = std::nullopt) const override;
    bool hasRayTable(int level) const override;
};

class PurpleCameraHelper : public BasicCameraHelper {
public:
    explicit PurpleCameraHelper(std::shared_ptr<BasicCamera> camera);
    void initialize(int firstLevel);
    // A distorted camera's rays come only from its tables: both always throw.
    void fillRays(CVD::BasicImage<Vec3f>& image, const std::optional<PixelRect>& rect = std::nullopt) const override;
    void fillRaysAtLevel(int level, CVD::BasicImage<Vec3f>& image,
                         const std::optional<PixelRect>& rect = std::nullopt) const override;
    // True from firstLevel on, also for a level whose table came out empty (a 1 x 0 level).
    bool hasRayTable(int level) const override;
};

std::shared_ptr<BasicCameraHelper> makeCameraHelper(int firstLevel, const std::shared_ptr<BasicCamera>& camera);

// Exact rays of the level-L pixel centres of an image.
void fillUndistortedRays(const BasicCamera& camera, int level, CVD::BasicImage<Vec3f>& image);
// 2 x 2 means of x and y into (source >> 1) limited to the destination's size; in place allowed.
void halfSampleRays(const CVD::BasicImage<Vec3f>& source, CVD::BasicImage<Vec3f>& destination);

// The pyramid level (0..9) of a base size whose pixel count is nearest the target's, lower
// level on ties; the absolute difference of pixel counts goes to *difference when given.
int pyramidLevelForSize(const CVD::ImageRef& base, const CVD::ImageRef& target, int* difference = nullptr);

} // namespace qgeom
