// Frame camera model: Brown-Conrady lens distortion (radial k1..k3, tangential p1, p2) between
// normalised camera coordinates and pixels, in float, double, per pyramid level, for images of
// another size and in 16.16 fixed point. Undistortion per query is a table lookup (radial table,
// tangential correction grid) or one polynomial with fitted inverse coefficients; the exact
// iterative inverse (unprojectPixelToRay) runs only at set-up and for ray tables.
#pragma once

#include <cvd/image.h>
#include <TooN/TooN.h>

#include <array>
#include <cstdint>
#include <vector>

namespace qgeom {

using Vec2f = TooN::Vector<2, float>;
using Vec3f = TooN::Vector<3, float>;
using Vec4f = TooN::Vector<4, float>;
using Vec2d = TooN::Vector<2, double>;
using Vec3d = TooN::Vector<3, double>;
using Vec2i = TooN::Vector<2, std::int32_t>;

constexpr int kPyramidLevels = 10;

// 4.28 fixed point, rounded half away from zero; saturates at the i32 range.
std::int32_t toFixed28(float v);
// 16.16 fixed point, rounded half away from zero; saturates at the i32 range (NaN gives INT32_MIN).
std::int32_t toFixed16Saturating(float v);

// Everything a set-up produces; a set-up builds a complete new state and commits it at once.
struct CameraState {
    std::uint32_t distortionMode = 0;
    float fx = 0, fy = 0, cx = 0, cy = 0;
    float invFx = 0, invFy = 0;
    std::array<std::int32_t, 4> intrinsics16{};
    std::array<std::int32_t, 2> invFocal28{};
    std::array<float, 3> radial{};
    std::array<std::int32_t, 3> radial16{};
    std::array<float, 3> inverseRadial{};
    std::array<float, 2> tangential{};
    std::array<float, 2> inverseTangential{};
    std::array<std::int32_t, 2> imageSize{640, 480};
    std::array<float, kPyramidLevels> levelOffset{};
    std::array<float, kPyramidLevels> levelUpOffset{};
    std::array<float, kPyramidLevels> levelScale{};
    double validRadiusSquared = 0;
    std::array<std::array<float, 9>, kPyramidLevels> levelIntrinsics{};
    std::int32_t radialTableSize = 0;
    float radialTableLast = 0;            // n - 1
    float radialTableRadiusSquared = 0;   // r_max^2
    float radialTableInvRadiusSquared = 0;
    std::int32_t radialTableLast16 = 0, radialTableRadiusSquared16 = 0, radialTableInvRadiusSquared16 = 0;
    std::array<float, 4> idealPinhole{};
    std::vector<float> radialTable;
    std::vector<std::int32_t> radialTable16;
    // Tangential camera only.
    float tangentialGridScale = 1.0f;
    CVD::Image<Vec3f> tangentialGrid;
};

// The lens model of a state, as the set-up and the fits use it.
Vec2f distort(const CameraState& c, const Vec2f& p);
Vec2d distortDouble(const CameraState& c, const Vec2d& p);
// Exact undistortion of a distorted normalised point by fixed-point iteration (mode-dependent).
Vec2f unprojectPixelToRay(const CameraState& c, const Vec2f& distorted);

std::uint32_t computeDistortionMode(float fx, float fy, float cx, float cy, float k1, float k2, float k3, float p1,
                                    float p2);
// (fx', fy', cx', cy') of the pinhole camera whose w x h image edges hold the given box.
std::array<double, 4> fitIdealPinhole(double minX, double minY, double maxX, double maxY, int w, int h);

class BasicCamera {
public:
    virtual ~BasicCamera();
    virtual void project(const Vec3f& p, Vec2f& pix) const = 0;
    virtual void projectDouble(const Vec3d& p, Vec2d& pix) const = 0;
    virtual void projectNormalized(float x, float y, float& u, float& v) const = 0;
    virtual void projectNormalizedAtLevel(float x, float y, int level, float& u, float& v) const = 0;
    virtual void projectFixed(const Vec2i& p, Vec2i& pix) const = 0;
    // Throws HVInternalException when the aspect ratios differ by more than the tolerance.
    virtual void projectForImageSize(const Vec3f& p, const CVD::ImageRef& size, float tolerance, Vec2f& pix) const = 0;
    virtual void projectAtLevel(const Vec3f& p, int level, Vec2f& pix) const;
    virtual void unprojectIntPixel(const CVD::ImageRef& pix, Vec2f& p) const = 0;
    virtual void unproject(const Vec3f& pix, Vec2f& p) const = 0;
    virtual void unprojectAtLevel(const Vec3f& pix, int level, Vec2f& p) const = 0;
    virtual void unprojectXYAtLevel(float u, float v, int level, float& x, float& y) const = 0;
    virtual void unprojectFixed(const Vec2i& pix, Vec2i& p) const = 0;
    virtual void unprojectApprox(const Vec3f& pix, Vec2f& p) const = 0;
    virtual void unprojectApproxAtLevel(const Vec3f& pix, int level, Vec2f& p) const = 0;
    // Aspect tolerance 0.0025; throws HVInternalException beyond it.
    virtual void unprojectForImageSize(const Vec2f& pix, const CVD::ImageRef& size, Vec2f& p) const = 0;
    // points: cells (X, Y, Z, -); pixels: (u, v, -, -) or (-1, -1) beyond the valid radius;
    // normalised (optional): (x, y, 1/Z, -).
    virtual void projectPointImage(int level, const CVD::BasicImage<Vec4f>& points, CVD::BasicImage<Vec4f>& pixels,
                                   CVD::BasicImage<Vec4f>* normalised) const = 0;
    virtual void idealPinholeParameters(float out[4]) const = 0;
    virtual void projectScaled(const Vec3f& p, float scale, float offset, Vec2f& pix) const = 0;

    const CameraState& state() const { return s_; }
    std::uint32_t distortionMode() const { return s_.distortionMode; }
    CVD::ImageRef imageSize() const { return CVD::ImageRef(s_.imageSize[0], s_.imageSize[1]); }

protected:
    BasicCamera();
    CameraState s_;
};

class PurpleCamera : public BasicCamera {
public:
    PurpleCamera();
    ~PurpleCamera() override;

    // fx, fy, cx, cy[, k1, k2, k3]. A refused set-up (too few or non-finite values, a zero focal
    // length, an unacceptable image size, a failed inverse fit) returns false and leaves the
    // camera exactly as it was.
    bool setParameters(const std::vector<float>& parameters, const CVD::ImageRef& size, int tableSize,
                       float tableRadius, bool fitInverse);

    void project(const Vec3f& p, Vec2f& pix) const override;
    void projectDouble(const Vec3d& p, Vec2d& pix) const override;
    void projectNormalized(float x, float y, float& u, float& v) const override;
    void projectNormalizedAtLevel(float x, float y, int level, float& u, float& v) const override;
    void projectFixed(const Vec2i& p, Vec2i& pix) const override;
    void projectForImageSize(const Vec3f& p, const CVD::ImageRef& size, float tolerance, Vec2f& pix) const override;
    void unprojectIntPixel(const CVD::ImageRef& pix, Vec2f& p) const override;
    void unproject(const Vec3f& pix, Vec2f& p) const override;
    void unprojectAtLevel(const Vec3f& pix, int level, Vec2f& p) const override;
    void unprojectXYAtLevel(float u, float v, int level, float& x, float& y) const override;
    void unprojectFixed(const Vec2i& pix, Vec2i& p) const override;
    void unprojectApprox(const Vec3f& pix, Vec2f& p) const override;
    void unprojectApproxAtLevel(const Vec3f& pix, int level, Vec2f& p) const override;
    void unprojectForImageSize(const Vec2f& pix, const CVD::ImageRef& size, Vec2f& p) const override;
    void projectPointImage(int level, const CVD::BasicImage<Vec4f>& points, CVD::BasicImage<Vec4f>& pixels,
                           CVD::BasicImage<Vec4f>* normalised) const override;
    void idealPinholeParameters(float out[4]) const override;
    void projectScaled(const Vec3f& p, float scale, float offset, Vec2f& pix) const override;

    virtual void undistortApprox(const Vec2f& d, Vec2f& u) const;
    virtual void undistortApproxDouble(const Vec2d& d, Vec2d& u) const;
    // Non-finite input gives NaN without touching the tables.
    virtual void undistortLookup(const Vec2f& d, Vec2f& u) const;

protected:
    struct NoSetup {};
    explicit PurpleCamera(NoSetup);
    // Distortion of the projection slots: the radial polynomial whatever the mode.
    virtual Vec2f distortAlways(float x, float y) const;
    Vec2f radialLookup(float x, float y) const;
};

class TangentialCamera : public PurpleCamera {
public:
    TangentialCamera();
    ~TangentialCamera() override;

    // fx, fy, cx, cy[, k1, k2, k3, p1, p2]; gridLevel 0..5, and the image at least 2^(gridLevel+1)
    // pixels a side so that the correction grid has 2 x 2 cells. Refused set-ups as for
    // PurpleCamera::setParameters (camera unchanged, false).
    bool setParameters(const std::vector<float>& parameters, const CVD::ImageRef& size, int tableSize,
                       float tableRadius, unsigned gridLevel);

    void projectNormalized(float x, float y, float& u, float& v) const override;
    void projectNormalizedAtLevel(float x, float y, int level, float& u, float& v) const override;
    void projectFixed(const Vec2i& p, Vec2i& pix) const override;
    void unprojectFixed(const Vec2i& pix, Vec2i& p) const override;
    void projectPointImage(int level, const CVD::BasicImage<Vec4f>& points, CVD::BasicImage<Vec4f>& pixels,
                           CVD::BasicImage<Vec4f>* normalised) const override;
    void undistortApprox(const Vec2f& d, Vec2f& u) const override;
    void undistortApproxDouble(const Vec2d& d, Vec2d& u) const override;
    void undistortLookup(const Vec2f& d, Vec2f& u) const override;

protected:
    Vec2f distortAlways(float x, float y) const override;
};

// Set-up building blocks, exposed for tests and benchmarks.
namespace setup {
// The radial set-up on a state; false when refused (the state is then unusable).
bool setupRadial(CameraState& s, const std::vector<float>& parameters, const CVD::ImageRef& size, int tableSize,
                 float tableRadius, bool fitInverse);
bool setupTangential(CameraState& s, const std::vector<float>& parameters, const CVD::ImageRef& size, int tableSize,
                     float tableRadius, unsigned gridLevel);
void buildLevelTables(CameraState& s);
void buildTangentialGrid(CameraState& s);
struct FitResult {
    std::array<double, 5> coefficients{};
    float rms = 0;
};
FitResult gaussNewtonInverseRadial(const CameraState& s, const CVD::ImageRef& size, int count);
FitResult gaussNewtonInverseTangential(const CameraState& s, const CVD::ImageRef& size, int count);
} // namespace setup

} // namespace qgeom
