/*
 * Turns image pixels into normalised viewing rays, storing x and y in the first two components, at
 * full resolution or at a pyramid level. makeCameraHelper chooses the approach from the camera's
 * distortion mode: without distortion, rays are computed on request by a linear formula; with
 * distortion, they are read from ray tables. Those tables come from undistorting the full-size
 * image once and halving the result level by level, so initialize has to run before
 * rayTableAtLevel is used. Pixel centres lie at integer coordinates, which is why half-pixel
 * shifts appear wherever a scale changes.
 */
#include "qgeom/CameraHelper.h"

#include "qbase/Assert.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace qgeom {

namespace {
PixelRect wholeOrChecked(const CVD::BasicImage<Vec3f>& image, const std::optional<PixelRect>& rect) {
    if (!rect) return PixelRect{0, 0, image.size().x, image.size().y};
    const PixelRect& r = *rect;
    // The sums are formed in 64 bits so that a large origin plus a large extent cannot overflow
    // int and slip past the test. A rectangle of zero width or height passes and simply fills
    // nothing.
    HV_CHECK_INPUT(r.x0 >= 0 && r.y0 >= 0 && r.width >= 0 && r.height >= 0 &&
                       static_cast<long long>(r.x0) + r.width <= image.size().x &&
                       static_cast<long long>(r.y0) + r.height <= image.size().y,
                   "ray rectangle outside the image");
    return r;
}
} // namespace

BasicCameraHelper::~BasicCameraHelper() = default;

const RayImage& BasicCameraHelper::rayTableAtLevel(int level) const {
    HV_CHECK_INPUT(level >= 0 && level < kPyramidLevels, "ray table level outside 0..9");
    const RayImage& table = rayTables_[static_cast<std::size_t>(level)];
    // A level can be in range and still be empty, for example one below the first level given to
    // initialize.
    HV_CHECK_INPUT(table.size().x > 0 && table.size().y > 0, "no ray table at this level");
    return table;
}

void BasicCameraHelper::fillLinearRays(float s, CVD::BasicImage<Vec3f>& image,
                                       const std::optional<PixelRect>& rect) const {
    const PixelRect r = wholeOrChecked(image, rect);
    const auto& li = camera_->state().levelIntrinsics[0];
    const float a = 1.0f / (s * li[0]);
    const float b = s * li[1];
    // Scaling acts on pixel edges, not centres, hence the shift by half a pixel before and after.
    // With a principal point of 319.5 and s = 0.5 this gives 320 * 0.5 - 0.5 = 159.5.
    const float c = (li[2] + 0.5f) * s - 0.5f;
    const float d = (li[3] + 0.5f) * s - 0.5f;
    for (int v = r.y0; v < r.y0 + r.height; ++v) {
        const float y = (static_cast<float>(v) - d) / b;
        Vec3f* row = image[v];
        for (int u = r.x0; u < r.x0 + r.width; ++u) {
            row[u][0] = (static_cast<float>(u) - c) * a;
            row[u][1] = y;
        }
    }
}

LinearCameraHelper::LinearCameraHelper(std::shared_ptr<BasicCamera> camera) : BasicCameraHelper(std::move(camera)) {}

void LinearCameraHelper::fillRays(CVD::BasicImage<Vec3f>& image, const std::optional<PixelRect>& rect) const {
    const CVD::ImageRef cam = camera_->imageSize();
    const CVD::ImageRef size = image.size();
    HV_CHECK_INPUT(size.x > 0 && size.y > 0, "empty ray image");
    // The division relies on the size check just above. Equal aspect ratios matter because the
    // single scale passed on is taken from the widths alone: a 320 x 240 image for a 640 x 480
    // camera gives 0.5 for both axes.
    const float aspect = static_cast<float>(size.x) / static_cast<float>(size.y);
    const float camAspect = static_cast<float>(cam.x) / static_cast<float>(cam.y);
    HV_CHECK_INPUT(std::fabs(aspect - camAspect) <= 0.0001f, "ray image aspect ratio differs from the camera's");
    fillLinearRays(static_cast<float>(size.x) / static_cast<float>(cam.x), image, rect);
}

void LinearCameraHelper::fillRaysAtLevel(int level, CVD::BasicImage<Vec3f>& image,
                                         const std::optional<PixelRect>& rect) const {
    HV_CHECK_INPUT(level >= 0 && level < kPyramidLevels, "ray level outside 0..9");
    fillLinearRays(std::ldexp(1.0f, -level), image, rect);
}

bool LinearCameraHelper::hasRayTable(int level) const {
    HV_CHECK_INPUT(level >= 0 && level < kPyramidLevels, "ray table level outside 0..9");
    if (level < firstLevel_) return false;
    const RayImage& t = rayTables_[static_cast<std::size_t>(level)];
    return t.size().x > 0 && t.size().y > 0;
}

PurpleCameraHelper::PurpleCameraHelper(std::shared_ptr<BasicCamera> camera) : BasicCameraHelper(std::move(camera)) {}

void PurpleCameraHelper::initialize(int firstLevel) {
    firstLevel_ = firstLevel;
    const CVD::ImageRef size = camera_->imageSize();
    RayImage work(size);
    fillUndistortedRays(*camera_, 0, work);
    for (RayImage& t : rayTables_) t = RayImage();
    // Every level is a view into the same work buffer, sharing its row stride and top-left corner,
    // so the halving needs no further allocation.
    CVD::BasicImage<Vec3f> current(work.data(), size, work.row_stride());
    for (int k = 0; k < kPyramidLevels; ++k) {
        if (k >= firstLevel_) {
            // The level is copied into storage of its own because the halving below overwrites the
            // work buffer. Levels before firstLevel_ are still computed, as input to the next
            // ones, but not kept.
            RayImage table(current.size());
            for (int v = 0; v < current.size().y; ++v)
                for (int u = 0; u < current.size().x; ++u) {
                    table[v][u][0] = current[v][u][0];
                    table[v][u][1] = current[v][u][1];
                }
            rayTables_[static_cast<std::size_t>(k)] = table;
        }
        const CVD::ImageRef half(current.size().x >> 1, current.size().y >> 1);
        CVD::BasicImage<Vec3f> next(work.data(), half, work.row_stride());
        halfSampleRays(current, next);
        // Stops once a side has shrunk to zero. From 640 x 480, level 8 is 2 x 1 and the next half
        // would be 1 x 0.
        if (half.x * half.y < 1) break;
        current = next;
    }
}

void PurpleCameraHelper::fillRays(CVD::BasicImage<Vec3f>&, const std::optional<PixelRect>&) const {
    HV_CHECK_INPUT(false, "a distorted camera's rays come from its ray tables");
}
void PurpleCameraHelper::fillRaysAtLevel(int, CVD::BasicImage<Vec3f>&, const std::optional<PixelRect>&) const {
    HV_CHECK_INPUT(false, "a distorted camera's rays come from its ray tables");
}

bool PurpleCameraHelper::hasRayTable(int level) const {
    HV_CHECK_INPUT(level >= 0 && level < kPyramidLevels, "ray table level outside 0..9");
    return level >= firstLevel_;
}

std::shared_ptr<BasicCameraHelper> makeCameraHelper(int firstLevel, const std::shared_ptr<BasicCamera>& camera) {
    HV_CHECK_INPUT(camera != nullptr, "camera helper without a camera");
    const std::uint32_t mode = camera->distortionMode();
    if (mode == 0) return std::make_shared<LinearCameraHelper>(camera);
    HV_CHECK_INPUT(mode == 1 || mode == 2, "unknown camera distortion mode");
    auto helper = std::make_shared<PurpleCameraHelper>(camera);
    // Construction alone builds no tables, so they are filled here, before the helper is handed
    // out.
    helper->initialize(firstLevel);
    return helper;
}

void fillUndistortedRays(const BasicCamera& camera, int level, CVD::BasicImage<Vec3f>& image) {
    HV_CHECK_INPUT(level >= 0 && level < kPyramidLevels, "ray level outside 0..9");
    const CameraState& s = camera.state();
    const float up = std::ldexp(1.0f, level);
    // Equals (cx + 0.5) / 2^level - 0.5, the principal point in this level's pixels. For cx =
    // 319.5 at level 1 that is 159.75 - 0.25 = 159.5.
    const float ocx = s.cx / up + s.levelOffset[level];
    const float ocy = s.cy / up + s.levelOffset[level];
    for (int v = 0; v < image.size().y; ++v) {
        const float yd = (static_cast<float>(v) - ocy) * up * s.invFy;
        Vec3f* row = image[v];
        for (int u = 0; u < image.size().x; ++u) {
            const Vec2f r = unprojectPixelToRay(s, TooN::makeVector((static_cast<float>(u) - ocx) * up * s.invFx, yd));
            row[u][0] = r[0];
            row[u][1] = r[1];
        }
    }
}

// Averages 2 x 2 blocks of rays; an odd last row or column is dropped. Source and destination may
// share their top-left corner and stride, as in initialize: both averages are taken before the
// write, and writing at (i, j) only touches pixels that later blocks no longer read.
void halfSampleRays(const CVD::BasicImage<Vec3f>& source, CVD::BasicImage<Vec3f>& destination) {
    const int w = std::min(source.size().x >> 1, destination.size().x);
    const int h = std::min(source.size().y >> 1, destination.size().y);
    for (int j = 0; j < h; ++j) {
        const Vec3f* r0 = source[2 * j];
        const Vec3f* r1 = source[2 * j + 1];
        Vec3f* out = destination[j];
        for (int i = 0; i < w; ++i) {
            const float x = 0.25f * (r0[2 * i][0] + r0[2 * i + 1][0] + r1[2 * i][0] + r1[2 * i + 1][0]);
            const float y = 0.25f * (r0[2 * i][1] + r0[2 * i + 1][1] + r1[2 * i][1] + r1[2 * i + 1][1]);
            out[i][0] = x;
            out[i][1] = y;
        }
    }
}

// Picks the level whose pixel count is closest to the target's; shape is not compared. For base
// 640 x 480 and target 320 x 240, level 0 is off by 230400 and level 1 by 0, so 1 is returned.
int pyramidLevelForSize(const CVD::ImageRef& base, const CVD::ImageRef& target, int* difference) {
    const long long wanted = static_cast<long long>(target.x) * target.y;
    int best = 0;
    long long bestDiff = std::numeric_limits<long long>::max();
    for (int k = 0; k < kPyramidLevels; ++k) {
        const long long count = static_cast<long long>(base.x >> k) * (base.y >> k);
        const long long diff = std::llabs(count - wanted);
        // The strict comparison keeps the finer level on a tie.
        if (diff < bestDiff) {
            bestDiff = diff;
            best = k;
        }
    }
    if (difference)
        *difference = static_cast<int>(std::min<long long>(bestDiff, std::numeric_limits<int>::max()));
    return best;
}

} // namespace qgeom
