/*
 * Converts between normalised image-plane points and pixels for a pinhole camera with optional
 * radial and tangential lens distortion. Projection distorts the point and then applies focal
 * lengths and principal point; unprojection removes those first and then undoes the distortion
 * through a lookup table, an inverse polynomial or fixed-point arithmetic. The methods read one
 * CameraState, s_, which setParameters prepares as a copy and installs only when set-up succeeds.
 * The tangential camera brings its own distortion and lookup steps, the latter ending in the
 * radial table of its base.
 */
#include "qgeom/Camera.h"

#include "qbase/Assert.h"
#include "qbase/ImageFilters.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qgeom {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using i128 = __int128;

// Keeps intermediate fixed-point values far inside the 128-bit range for any i32 input, so
// that the products of the next stage cannot overflow. Values of real cameras never reach it.
inline i128 clampWide(i128 v) {
    // Two values limited to 2^62 multiply to at most 2^124, which still fits a signed 128-bit
    // integer.
    const i128 lim = i128(1) << 62;
    return v > lim ? lim : (v < -lim ? -lim : v);
}
inline std::int32_t saturate32(i128 v) {
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

inline std::int32_t roundedToFixed(float v, float scale) {
    if (std::isnan(v)) return std::numeric_limits<std::int32_t>::min();
    const float s = v * scale;
    const float r = v > 0 ? std::trunc(s + 0.5f) : std::trunc(s - 0.5f);
    // The largest int32 has no exact float, so the upper test uses 2^31 with >=. The lower limit,
    // -2^31, is exact and itself valid, hence the strict comparison.
    if (r >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (r < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

inline void checkLevel(int level) { HV_CHECK_INPUT(level >= 0 && level < kPyramidLevels, "pyramid level outside 0..9"); }

// Scales the point along its own radius. With k1 = 0.1 and the other coefficients zero, (1, 0) has
// r2 = 1 and R = 1.1, and so moves to (1.1, 0).
inline Vec2f radialDistort(const CameraState& c, float x, float y) {
    const float r2 = x * x + y * y;
    const float r4 = r2 * r2;
    const float r6 = r4 * r2;
    const float R = 1.0f + c.radial[0] * r2 + c.radial[1] * r4 + c.radial[2] * r6;
    return TooN::makeVector(x * R, y * R);
}

// Adds the tangential shift to the radial scaling. With p1 = 0.01 and the other coefficients zero,
// (1, 0) becomes (1, 0.01): the shift need not point along the radius.
inline Vec2f fullDistort(const CameraState& c, float x, float y) {
    const float r2 = x * x + y * y;
    const float r4 = r2 * r2;
    const float r6 = r4 * r2;
    const float R = 1.0f + c.radial[0] * r2 + c.radial[1] * r4 + c.radial[2] * r6;
    const float p1 = c.tangential[0], p2 = c.tangential[1];
    return TooN::makeVector(x * R + 2.0f * p1 * x * y + p2 * (r2 + 2.0f * x * x),
                            y * R + p1 * (r2 + 2.0f * y * y) + 2.0f * p2 * x * y);
}

// Mode 0 leaves the point alone, 1 is radial, and every other value takes the full model.
inline Vec2f distortByMode(std::uint32_t mode, const CameraState& c, float x, float y) {
    if (mode == 0) return TooN::makeVector(x, y);
    if (mode == 1) return radialDistort(c, x, y);
    return fullDistort(c, x, y);
}

// Level-L intrinsics by repeated halving of the principal point, as the point-image projection
// defines them.
struct LevelIntrinsics {
    float fx, fy, cx, cy;
};
// Pixel centres lie at whole numbers, so halving maps c to (c + 0.5) / 2 - 0.5, which is 0.5 * c -
// 0.25. A cx of 250 becomes 124.75 at level 1 and 62.125 at level 2.
LevelIntrinsics halvedIntrinsics(const CameraState& c, int level) {
    LevelIntrinsics li{c.fx, c.fy, c.cx, c.cy};
    for (int k = 0; k < level; ++k) {
        li.fx *= 0.5f;
        li.fy *= 0.5f;
        li.cx = 0.5f * li.cx - 0.25f;
        li.cy = 0.5f * li.cy - 0.25f;
    }
    return li;
}

// The tolerance is an absolute difference of width over height. For a 640 x 480 camera (1.333) a
// 1280 x 720 image (1.778) differs by 0.444. Empty images are refused before the division.
bool aspectWithin(const CameraState& c, const CVD::ImageRef& size, float tolerance) {
    if (size.x <= 0 || size.y <= 0) return false;
    const float camAspect = static_cast<float>(c.imageSize[0]) / static_cast<float>(c.imageSize[1]);
    const float imgAspect = static_cast<float>(size.x) / static_cast<float>(size.y);
    return std::fabs(camAspect - imgAspect) <= tolerance;
}

} // namespace

// 28 fractional bits leave a range of about -8 to 8; values beyond it saturate.
std::int32_t toFixed28(float v) { return roundedToFixed(v, 268435456.0f); }
// Infinities, NaN and magnitudes from 32767 upwards take the saturating path, so toFixed16 sees
// just the values that fit 16 integer bits.
std::int32_t toFixed16Saturating(float v) {
    if (std::isfinite(v) && std::fabs(v) < 32767.0f) return toFixed16(v);
    return roundedToFixed(v, 65536.0f);
}

Vec2f distort(const CameraState& c, const Vec2f& p) { return distortByMode(c.distortionMode, c, p[0], p[1]); }

Vec2d distortDouble(const CameraState& c, const Vec2d& p) {
    const double x = p[0], y = p[1];
    if (c.distortionMode == 0) return p;
    const double k1 = c.radial[0], k2 = c.radial[1], k3 = c.radial[2];
    const double r2 = x * x + y * y;
    const double r4 = r2 * r2;
    const double r6 = r4 * r2;
    const double R = 1.0 + k1 * r2 + k2 * r4 + k3 * r6;
    if (c.distortionMode == 1) return TooN::makeVector(x * R, y * R);
    const double p1 = c.tangential[0], p2 = c.tangential[1];
    return TooN::makeVector(x * R + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x),
                            y * R + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y);
}

// Expects distorted normalised coordinates, not pixels: no focal length or principal point is
// removed here. The distortion has no closed inverse, so the point is refined by fixed-point
// iteration, starting from the distorted position and making at most eight updates.
Vec2f unprojectPixelToRay(const CameraState& c, const Vec2f& distorted) {
    if (c.distortionMode == 0) return distorted;
    const double k1 = c.radial[0], k2 = c.radial[1], k3 = c.radial[2];
    double best = 999999999.9;
    if (c.distortionMode == 1) {
        const float xd = distorted[0], yd = distorted[1];
        float x = xd, y = yd;
        float bx = x, by = y;
        for (int updates = 0; updates < 8; ++updates) {
            const float r2 = x * x + y * y;
            const double r2d = r2;
            const float f = static_cast<float>(1.0 + k1 * r2d + k2 * r2d * r2d + k3 * r2d * r2d * r2d);
            const double ex = static_cast<double>(xd) - static_cast<double>(x * f);
            const double ey = static_cast<double>(yd) - static_cast<double>(y * f);
            const double residual = std::sqrt(ex * ex + ey * ey);
            // Stops as soon as the error no longer shrinks and returns the best earlier estimate.
            // Written as a negated comparison so that a NaN residual also ends the loop instead of
            // being taken as an improvement.
            if (!(residual < best)) return TooN::makeVector(bx, by);
            best = residual;
            bx = x;
            by = y;
            // Divides the original distorted point, not the current estimate, by the factor found
            // at the estimate. With k1 = 0.1 and xd = 1.1, whose true answer is 1, f is first
            // 1.121 and x becomes 0.981; the next f of 1.096 gives 1.003.
            x = xd / f;
            y = yd / f;
        }
        return TooN::makeVector(x, y);
    }
    const double p1 = c.tangential[0], p2 = c.tangential[1];
    const double xd = distorted[0], yd = distorted[1];
    double x = xd, y = yd, bx = x, by = y;
    for (int updates = 0; updates < 8; ++updates) {
        const double r2 = x * x + y * y;
        const double f = 1.0 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2;
        const double dx = 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x);
        const double dy = p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y;
        const double ex = xd - (x * f + dx), ey = yd - (y * f + dy);
        const double residual = std::sqrt(ex * ex + ey * ey);
        if (!(residual < best)) return TooN::makeVector(static_cast<float>(bx), static_cast<float>(by));
        best = residual;
        bx = x;
        by = y;
        // The tangential shift was added after the radial scaling, so it is subtracted before
        // dividing by the radial factor. Both are evaluated at the current estimate.
        x = (xd - dx) / f;
        y = (yd - dy) / f;
    }
    return TooN::makeVector(static_cast<float>(x), static_cast<float>(y));
}

// Tangential terms are tested first because mode 2 covers the radial terms as well; testing radial
// first would drop the tangential part of a lens that has both. The four leading intrinsics do not
// affect the mode.
std::uint32_t computeDistortionMode(float, float, float, float, float k1, float k2, float k3, float p1, float p2) {
    if (std::fabs(p1) + std::fabs(p2) > 0.00001f) return 2;
    if (std::fabs(k1) + std::fabs(k2) + std::fabs(k3) > 0.00001f) return 1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// BasicCamera

BasicCamera::BasicCamera() {
    s_.imageSize = {0, 0};
    for (int k = 0; k < kPyramidLevels; ++k) {
        // Offsets that keep pixel centres aligned between pyramid levels: scaling by s needs a
        // shift of 0.5 * s - 0.5. At level 2 the way down (s = 1/4) has -0.375 and the way up (s =
        // 4) has 1.5, so 250 maps to 62.125 and back to 250. Level 0 has no shift either way.
        s_.levelOffset[k] = std::ldexp(1.0f, -(k + 1)) - 0.5f;
        s_.levelUpOffset[k] = std::ldexp(1.0f, k - 1) - 0.5f;
    }
}
BasicCamera::~BasicCamera() = default;

void BasicCamera::projectAtLevel(const Vec3f& p, int level, Vec2f& pix) const {
    checkLevel(level);
    projectScaled(p, s_.levelScale[level], s_.levelOffset[level], pix);
}

// ---------------------------------------------------------------------------------------------
// PurpleCamera

PurpleCamera::PurpleCamera(NoSetup) {}

PurpleCamera::PurpleCamera() {
    s_.imageSize = {640, 480};
    // The default parameters always set up; a failure here is a defect of the model itself.
    const bool ok = setParameters({500, 500, 250, 250, 0, 0, 0}, CVD::ImageRef(640, 480), 10, 1.0f, true);
    HV_ASSERT(ok, "default camera set-up failed");
}
PurpleCamera::~PurpleCamera() = default;

bool PurpleCamera::setParameters(const std::vector<float>& parameters, const CVD::ImageRef& size, int tableSize,
                                 float tableRadius, bool fitInverse) {
    // Set-up runs on a copy, so rejected parameters leave the camera as it was.
    CameraState next = s_;
    if (!setup::setupRadial(next, parameters, size, tableSize, tableRadius, fitInverse)) return false;
    s_ = std::move(next);
    return true;
}

// Applies the polynomial without looking at distortionMode. Coefficients too small to switch the
// mode on therefore still count here, though project() ignores them.
Vec2f PurpleCamera::distortAlways(float x, float y) const { return radialDistort(s_, x, y); }

// Reads only the first two components of p, which must already be divided by the depth; the third
// is ignored.
void PurpleCamera::project(const Vec3f& p, Vec2f& pix) const {
    const Vec2f d = distort(s_, TooN::makeVector(p[0], p[1]));
    pix = TooN::makeVector(s_.fx * d[0] + s_.cx, s_.fy * d[1] + s_.cy);
}

void PurpleCamera::projectDouble(const Vec3d& p, Vec2d& pix) const {
    const Vec2d d = distortDouble(s_, TooN::makeVector(p[0], p[1]));
    pix = TooN::makeVector(static_cast<double>(s_.fx) * d[0] + s_.cx, static_cast<double>(s_.fy) * d[1] + s_.cy);
}

void PurpleCamera::projectNormalized(float x, float y, float& u, float& v) const {
    const Vec2f d = distortAlways(x, y);
    u = s_.fx * d[0] + s_.cx;
    v = s_.fy * d[1] + s_.cy;
}

// Folds the level's scale and offset into the intrinsics: s * (fx * d + cx) + o is the full-size
// pixel moved to the level.
void PurpleCamera::projectNormalizedAtLevel(float x, float y, int level, float& u, float& v) const {
    checkLevel(level);
    const float s = s_.levelScale[level], o = s_.levelOffset[level];
    const Vec2f d = distortAlways(x, y);
    u = s * s_.fx * d[0] + (s * s_.cx + o);
    v = s * s_.fy * d[1] + (s * s_.cy + o);
}

// Fixed-point version with 16 fractional bits, where 65536 stands for 1.0 and each product is
// shifted back by 16. For a point (1.0, 0) with no distortion, fx = 500 and cx = 250, the result
// is 32768000 + 16384000 = 49152000, or 750.0. The radial terms are applied whatever the
// distortion mode.
void PurpleCamera::projectFixed(const Vec2i& p, Vec2i& pix) const {
    const i128 X = p[0], Y = p[1];
    const i128 r2 = clampWide((X * X + Y * Y) >> 16);
    const i128 r4 = clampWide((r2 * r2) >> 16);
    const i128 r6 = clampWide((r4 * r2) >> 16);
    const i128 R = clampWide(65536 + ((i128(s_.radial16[0]) * r2) >> 16) + ((i128(s_.radial16[1]) * r4) >> 16) +
                             ((r6 * i128(s_.radial16[2])) >> 16));
    const i128 xr = clampWide((X * R) >> 16);
    const i128 yr = clampWide((Y * R) >> 16);
    // Saturation happens after the principal point is added in 128 bits, so far-off points end at
    // the int32 limits instead of wrapping round.
    pix = TooN::makeVector(saturate32(((xr * s_.intrinsics16[0]) >> 16) + s_.intrinsics16[2]),
                           saturate32(((yr * s_.intrinsics16[1]) >> 16) + s_.intrinsics16[3]));
}

void PurpleCamera::projectForImageSize(const Vec3f& p, const CVD::ImageRef& size, float tolerance, Vec2f& pix) const {
    HV_CHECK_INPUT(aspectWithin(s_, size, tolerance), "image aspect ratio differs from the camera's");
    const float sx = static_cast<float>(size.x) / static_cast<float>(s_.imageSize[0]);
    const float sy = static_cast<float>(size.y) / static_cast<float>(s_.imageSize[1]);
    const Vec2f d = distort(s_, TooN::makeVector(p[0], p[1]));
    pix = TooN::makeVector(sx * s_.fx * d[0] + (sx * s_.cx + (0.5f * sx - 0.5f)),
                           sy * s_.fy * d[1] + (sy * s_.cy + (0.5f * sy - 0.5f)));
}

void PurpleCamera::projectScaled(const Vec3f& p, float s, float o, Vec2f& pix) const {
    const Vec2f d = distort(s_, TooN::makeVector(p[0], p[1]));
    pix = TooN::makeVector(s * s_.fx * d[0] + (s * s_.cx + o), s * s_.fy * d[1] + (s * s_.cy + o));
}

// Goes through the fixed-point path, so results come in steps of 1/65536. Pixel coordinates that
// do not fit 16 integer bits saturate before the conversion.
void PurpleCamera::unprojectIntPixel(const CVD::ImageRef& pix, Vec2f& p) const {
    Vec2i out;
    unprojectFixed(TooN::makeVector(saturate32(i128(pix.x) * 65536), saturate32(i128(pix.y) * 65536)), out);
    p = TooN::makeVector(static_cast<float>(out[0]) * (1.0f / 65536.0f), static_cast<float>(out[1]) * (1.0f / 65536.0f));
}

// Turns the pixel into a distorted normalised point and leaves the lens to undistortLookup. The
// third component of pix is not read.
void PurpleCamera::unproject(const Vec3f& pix, Vec2f& p) const {
    undistortLookup(TooN::makeVector((pix[0] - s_.cx) * s_.invFx, (pix[1] - s_.cy) * s_.invFy), p);
}

void PurpleCamera::unprojectAtLevel(const Vec3f& pix, int level, Vec2f& p) const {
    checkLevel(level);
    // The principal point is moved to the level and the distance from it is scaled back to full
    // size. At level 1 a cx of 250 gives ocx = 124.75, so that pixel maps to x = 0 before
    // undistortion.
    const float up = std::ldexp(1.0f, level);
    const float ocx = s_.cx / up + s_.levelOffset[level];
    const float ocy = s_.cy / up + s_.levelOffset[level];
    undistortLookup(TooN::makeVector((pix[0] - ocx) * up * s_.invFx, (pix[1] - ocy) * up * s_.invFy), p);
}

void PurpleCamera::unprojectXYAtLevel(float u, float v, int level, float& x, float& y) const {
    checkLevel(level);
    const float up = std::ldexp(1.0f, level);
    Vec2f p;
    // Lifts the level pixel to full size first and then subtracts the principal point;
    // algebraically this equals unprojectAtLevel, since -up * levelOffset is levelUpOffset.
    undistortLookup(TooN::makeVector((up * u + s_.levelUpOffset[level] - s_.cx) * s_.invFx,
                                     (up * v + s_.levelUpOffset[level] - s_.cy) * s_.invFy),
                    p);
    x = p[0];
    y = p[1];
}

void PurpleCamera::unprojectFixed(const Vec2i& pix, Vec2i& p) const {
    // A 16-bit fraction times a 28-bit fraction times 2^12, divided by 2^28, leaves x and y with
    // 28 fractional bits. With fx = 500, a pixel 250 right of the centre gives about 2^27, which
    // is 0.5. Division truncates towards zero, so both sides of the centre are treated alike.
    const i128 x = (i128(pix[0]) - s_.intrinsics16[2]) * s_.invFocal28[0] * 4096 / (i128(1) << 28);
    const i128 y = (i128(pix[1]) - s_.intrinsics16[3]) * s_.invFocal28[1] * 4096 / (i128(1) << 28);
    // The squares carry 56 fractional bits; dividing by 2^40 leaves 16, the format of the table
    // radius. For x = 0.5 and y = 0 this is 16384, or 0.25.
    const i128 r2 = (x * x + y * y) / (i128(1) << 40);
    // Clamped so that both interpolation entries lie inside the table.
    i128 t = std::min<i128>(r2, i128(s_.radialTableRadiusSquared16) - 1);
    if (t < 0) t = 0;
    // First the squared radius as a fraction of the table's range, then that fraction times
    // radialTableLast: t becomes a table position whose low 16 bits are the interpolation weight.
    t = (t * s_.radialTableInvRadiusSquared16) >> 16;
    t = (t * s_.radialTableLast16) >> 16;
    const std::int64_t n = static_cast<std::int64_t>(s_.radialTable16.size());
    i128 i = t >> 16;
    // Keeps i + 1 a valid index even if rounding in the scaled values pushes t past the end; the
    // weight is then capped at 65536, which selects the upper entry.
    if (i > n - 2) i = n - 2;
    if (i < 0) i = 0;
    const i128 a = std::min<i128>(t - (i << 16), 65536);
    const i128 e0 = s_.radialTable16[static_cast<std::size_t>(i)];
    const i128 e1 = s_.radialTable16[static_cast<std::size_t>(i + 1)];
    const i128 f = e0 + ((a * (e1 - e0)) >> 16);
    // Dividing by 4096 brings x and y from 28 to 16 fractional bits before the table's factor is
    // applied.
    p = TooN::makeVector(saturate32(((x / 4096) * f) >> 16), saturate32(((y / 4096) * f) >> 16));
}

// Uses the inverse polynomial instead of the table lookup of unproject().
void PurpleCamera::unprojectApprox(const Vec3f& pix, Vec2f& p) const {
    undistortApprox(TooN::makeVector((pix[0] - s_.cx) * s_.invFx, (pix[1] - s_.cy) * s_.invFy), p);
}

void PurpleCamera::unprojectApproxAtLevel(const Vec3f& pix, int level, Vec2f& p) const {
    checkLevel(level);
    const float up = std::ldexp(1.0f, level);
    const float ocx = s_.cx / up + s_.levelOffset[level];
    const float ocy = s_.cy / up + s_.levelOffset[level];
    undistortApprox(TooN::makeVector((pix[0] - ocx) * up * s_.invFx, (pix[1] - ocy) * up * s_.invFy), p);
}

// Inverse of projectForImageSize, with a fixed aspect tolerance of 0.0025: c and d are the
// principal point in the given image, a and b the reciprocals of its focal lengths.
void PurpleCamera::unprojectForImageSize(const Vec2f& pix, const CVD::ImageRef& size, Vec2f& p) const {
    HV_CHECK_INPUT(aspectWithin(s_, size, 0.0025f), "image aspect ratio differs from the camera's");
    const float sx = static_cast<float>(size.x) / static_cast<float>(s_.imageSize[0]);
    const float sy = static_cast<float>(size.y) / static_cast<float>(s_.imageSize[1]);
    const float a = static_cast<float>(1.0 / (static_cast<double>(sx) * s_.fx));
    const float b = static_cast<float>(1.0 / (static_cast<double>(sy) * s_.fy));
    const float c = (0.5f * sx - 0.5f) + sx * s_.cx;
    const float d = (0.5f * sy - 0.5f) + sy * s_.cy;
    undistortLookup(TooN::makeVector((pix[0] - c) * a, (pix[1] - d) * b), p);
}

namespace {
// Shared loop of both cameras' projectPointImage. Divides each point by its depth, distorts it and
// applies the level's intrinsics. Output images may be larger than the input; the surplus pixels
// are left untouched, as are the unused components of the written ones.
template <class DistortFn>
void projectPointsWith(const CameraState& s, int level, const CVD::BasicImage<Vec4f>& points,
                       CVD::BasicImage<Vec4f>& pixels, CVD::BasicImage<Vec4f>* normalised, DistortFn distortFn) {
    HV_CHECK_INPUT(level >= 0 && level < kPyramidLevels, "pyramid level outside 0..9");
    const CVD::ImageRef size = points.size();
    HV_CHECK_INPUT(pixels.size().x >= size.x && pixels.size().y >= size.y, "pixel image smaller than the points");
    HV_CHECK_INPUT(!normalised || (normalised->size().x >= size.x && normalised->size().y >= size.y),
                   "normalised image smaller than the points");
    const LevelIntrinsics li = halvedIntrinsics(s, level);
    const float limit = static_cast<float>(s.validRadiusSquared);
    for (int v = 0; v < size.y; ++v) {
        for (int u = 0; u < size.x; ++u) {
            const Vec4f& P = points[v][u];
            float x, y;
            if (normalised) {
                const float iz = 1.0f / P[2];
                x = iz * P[0];
                y = iz * P[1];
                Vec4f& n = (*normalised)[v][u];
                n[0] = x;
                n[1] = y;
                // The third component keeps the inverse depth, not 1.
                n[2] = iz;
            } else {
                x = P[0] / P[2];
                y = P[1] / P[2];
            }
            Vec4f& out = pixels[v][u];
            // Points outside the valid radius are marked with -1, -1 instead of a pixel. A NaN
            // radius fails this comparison, so such a point goes through the distortion and yields
            // NaN.
            if (x * x + y * y > limit) {
                out[0] = -1.0f;
                out[1] = -1.0f;
            } else {
                const Vec2f d = distortFn(x, y);
                out[0] = li.fx * d[0] + li.cx;
                out[1] = li.fy * d[1] + li.cy;
            }
        }
    }
}
} // namespace

void PurpleCamera::projectPointImage(int level, const CVD::BasicImage<Vec4f>& points, CVD::BasicImage<Vec4f>& pixels,
                                     CVD::BasicImage<Vec4f>* normalised) const {
    // The mode comes from the coefficients, not from distortionMode, and can be just 0 or 1 here,
    // so tangential terms are left out.
    const std::uint32_t mode =
        std::fabs(s_.radial[0]) + std::fabs(s_.radial[1]) + std::fabs(s_.radial[2]) > 0.00001f ? 1 : 0;
    const CameraState& s = s_;
    projectPointsWith(s_, level, points, pixels, normalised,
                      [&](float x, float y) { return distortByMode(mode, s, x, y); });
}

void PurpleCamera::idealPinholeParameters(float out[4]) const {
    for (int i = 0; i < 4; ++i) out[i] = s_.idealPinhole[i];
}

// One evaluation of a polynomial with its own inverse coefficients, without iteration or table,
// taking the radius from the distorted point.
void PurpleCamera::undistortApprox(const Vec2f& d, Vec2f& u) const {
    const float x = d[0], y = d[1];
    const float r2 = x * x + y * y;
    const float r4 = r2 * r2;
    const float R = 1.0f + s_.inverseRadial[0] * r2 + s_.inverseRadial[1] * r4 + s_.inverseRadial[2] * r4 * r2;
    u = TooN::makeVector(x * R, y * R);
}

void PurpleCamera::undistortApproxDouble(const Vec2d& d, Vec2d& u) const {
    const double x = d[0], y = d[1];
    const double r2 = x * x + y * y;
    const double r4 = r2 * r2;
    const double R = 1.0 + double(s_.inverseRadial[0]) * r2 + double(s_.inverseRadial[1]) * r4 +
                     double(s_.inverseRadial[2]) * r4 * r2;
    u = TooN::makeVector(x * R, y * R);
}

Vec2f PurpleCamera::radialLookup(float x, float y) const {
    // Without this, a NaN would reach the conversion to an integer index below, which is
    // undefined.
    if (!std::isfinite(x) || !std::isfinite(y)) return TooN::makeVector(kNaN, kNaN);
    const float r2 = x * x + y * y;  // may overflow to infinity: clamped below
    // The table is spaced evenly in squared radius, so no square root is needed. With a squared
    // radius of 1 and radialTableLast = 9, r2 = 0.5 gives t = 4.5, halfway between entries 4 and
    // 5. The margin of 0.00001 keeps t short of the end.
    const float t =
        std::min(r2, s_.radialTableRadiusSquared - 0.00001f) * s_.radialTableInvRadiusSquared * s_.radialTableLast;
    const int last = static_cast<int>(s_.radialTable.size()) - 2;
    int i = t > 0 ? static_cast<int>(t) : 0;
    if (i > last) i = last;
    // Beyond the table's radius the factor stays at the value near its end, while x and y go on
    // growing.
    const float f = s_.radialTable[i] + (s_.radialTable[i + 1] - s_.radialTable[i]) * (t - static_cast<float>(i));
    return TooN::makeVector(x * f, y * f);
}

void PurpleCamera::undistortLookup(const Vec2f& d, Vec2f& u) const { u = radialLookup(d[0], d[1]); }

// ---------------------------------------------------------------------------------------------
// TangentialCamera

TangentialCamera::TangentialCamera() : PurpleCamera() {
    s_.tangentialGridScale = 1.0f;
    // The base constructor has already run the radial set-up; the grid starts empty here and
    // setParameters then builds the full state.
    s_.tangentialGrid = CVD::Image<Vec3f>();
    s_.imageSize = {640, 480};
    const bool ok = setParameters({500, 500, 250, 250, 0, 0, 0, 0, 0}, CVD::ImageRef(640, 480), 10, 1.0f, 4);
    HV_ASSERT(ok, "default camera set-up failed");
}
TangentialCamera::~TangentialCamera() = default;

bool TangentialCamera::setParameters(const std::vector<float>& parameters, const CVD::ImageRef& size, int tableSize,
                                     float tableRadius, unsigned gridLevel) {
    CameraState next = s_;
    if (!setup::setupTangential(next, parameters, size, tableSize, tableRadius, gridLevel)) return false;
    s_ = std::move(next);
    return true;
}

Vec2f TangentialCamera::distortAlways(float x, float y) const { return fullDistort(s_, x, y); }

void TangentialCamera::projectNormalized(float x, float y, float& u, float& v) const {
    PurpleCamera::projectNormalized(x, y, u, v);
}

void TangentialCamera::projectNormalizedAtLevel(float x, float y, int level, float& u, float& v) const {
    PurpleCamera::projectNormalizedAtLevel(x, y, level, u, v);
}

// Goes through the float projection, which includes the tangential terms. A float holds 24
// significant bits, so large fixed-point inputs lose their lowest bits; results outside the range
// saturate.
void TangentialCamera::projectFixed(const Vec2i& p, Vec2i& pix) const {
    Vec2f out;
    project(TooN::makeVector(p[0] * (1.0f / 65536.0f), p[1] * (1.0f / 65536.0f), 0.0f), out);
    pix = TooN::makeVector(toFixed16Saturating(out[0]), toFixed16Saturating(out[1]));
}

void TangentialCamera::unprojectFixed(const Vec2i& pix, Vec2i& p) const {
    Vec2f out;
    unproject(TooN::makeVector(pix[0] * (1.0f / 65536.0f), pix[1] * (1.0f / 65536.0f), 0.0f), out);
    p = TooN::makeVector(toFixed16Saturating(out[0]), toFixed16Saturating(out[1]));
}

void TangentialCamera::projectPointImage(int level, const CVD::BasicImage<Vec4f>& points,
                                         CVD::BasicImage<Vec4f>& pixels, CVD::BasicImage<Vec4f>* normalised) const {
    // Chosen from the coefficients, tangential first, because mode 2 includes the radial terms.
    std::uint32_t mode = 0;
    if (std::fabs(s_.tangential[0]) + std::fabs(s_.tangential[1]) > 0.00001f)
        mode = 2;
    else if (std::fabs(s_.radial[0]) + std::fabs(s_.radial[1]) + std::fabs(s_.radial[2]) > 0.00001f)
        mode = 1;
    const CameraState& s = s_;
    projectPointsWith(s_, level, points, pixels, normalised,
                      [&](float x, float y) { return distortByMode(mode, s, x, y); });
}

// The full distortion formula with inverse coefficients, evaluated once at the distorted point.
void TangentialCamera::undistortApprox(const Vec2f& d, Vec2f& u) const {
    const float x = d[0], y = d[1];
    const float r2 = x * x + y * y;
    const float r4 = r2 * r2;
    const float R = 1.0f + s_.inverseRadial[0] * r2 + s_.inverseRadial[1] * r4 + s_.inverseRadial[2] * r4 * r2;
    const float p1 = s_.inverseTangential[0], p2 = s_.inverseTangential[1];
    u = TooN::makeVector(x * R + 2.0f * p1 * x * y + p2 * (r2 + 2.0f * x * x),
                         y * R + p1 * (r2 + 2.0f * y * y) + 2.0f * p2 * x * y);
}

void TangentialCamera::undistortApproxDouble(const Vec2d& d, Vec2d& u) const {
    const double x = d[0], y = d[1];
    const double r2 = x * x + y * y;
    const double r4 = r2 * r2;
    const double R = 1.0 + double(s_.inverseRadial[0]) * r2 + double(s_.inverseRadial[1]) * r4 +
                     double(s_.inverseRadial[2]) * r4 * r2;
    const double p1 = s_.inverseTangential[0], p2 = s_.inverseTangential[1];
    u = TooN::makeVector(x * R + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x),
                         y * R + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y);
}

// Undoes the distortion in two steps: a correction interpolated from a grid laid over the image is
// added first, and the corrected point then goes through the radial table.
void TangentialCamera::undistortLookup(const Vec2f& d, Vec2f& u) const {
    const float x = d[0], y = d[1];
    // The grid is addressed by image position, so the normalised point is turned back into a
    // full-size pixel.
    const float qu = s_.fx * x + s_.cx, qv = s_.fy * y + s_.cy;
    if (!std::isfinite(qu) || !std::isfinite(qv)) {
        u = TooN::makeVector(kNaN, kNaN);
        return;
    }
    const CVD::Image<Vec3f>& g = s_.tangentialGrid;
    const float s = s_.tangentialGridScale;
    const float W = static_cast<float>(g.size().x), H = static_cast<float>(g.size().y);
    // Converts image pixels to grid cells with centres aligned. With a scale of 0.0625, qu = 319.5
    // gives 320 * 0.0625 - 0.5 = 19.5.
    float X = (qu + 0.5f) * s - 0.5f, Y = (qv + 0.5f) * s - 0.5f;
    // Leaves room for the neighbour at j + 1: with 40 columns X stops at 38.99, so j is at most
    // 38. Points outside the image take the correction at the nearest border. The grid needs at
    // least two cells in both directions.
    X = std::max(std::min(X, W - 1.01f), 0.01f);
    Y = std::max(std::min(Y, H - 1.01f), 0.01f);
    const int j = static_cast<int>(X), i = static_cast<int>(Y);
    const float a = X - static_cast<float>(j), b = Y - static_cast<float>(i);
    const Vec3f& c00 = g[i][j];
    const Vec3f& c01 = g[i][j + 1];
    const Vec3f& c10 = g[i + 1][j];
    const Vec3f& c11 = g[i + 1][j + 1];
    // Bilinear mix of the four surrounding corrections, a weighting the columns and b the rows.
    const float dx = (1 - b) * ((1 - a) * c00[0] + a * c01[0]) + b * ((1 - a) * c10[0] + a * c11[0]);
    const float dy = (1 - b) * ((1 - a) * c00[1] + a * c01[1]) + b * ((1 - a) * c10[1] + a * c11[1]);
    u = radialLookup(x + dx, y + dy);
}

} // namespace qgeom
