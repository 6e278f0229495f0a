// Camera set-up: parameters in float and fixed point, the radial undistortion table, the
// per-level tables, the tangential correction grid, the distortion-free pinhole of the
// undistorted field of view and the fitted inverse polynomial. Every step works on a state that
// the camera commits only when the whole set-up succeeded.
#include "qgeom/Camera.h"

#include "qbase/ImageFilters.h"
#include "qbase/Limits.h"

#include <TooN/Cholesky.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace qgeom {

namespace {

// Each sample contributes two equations, so 100 of them give 200 for the three or five unknowns.
constexpr int kFitSamples = 100;

// Fit samples need only be spread over the image; a fixed seed per thread keeps set-ups
// reproducible within a run while consecutive set-ups still draw fresh samples.
std::mt19937& sampleGenerator() {
    thread_local std::mt19937 generator(0x5eed1234u);
    return generator;
}

// Coefficients missing from a short parameter vector read as zero, which means no distortion from
// that term.
inline float parameterAt(const std::vector<float>& p, std::size_t i) { return i < p.size() ? p[i] : 0.0f; }

bool allFinite(const std::vector<float>& p) {
    return std::all_of(p.begin(), p.end(), [](float v) { return std::isfinite(v); });
}

// The radial model's g(r) = r R(r^2), evaluated on a float copy of the radius.
inline float radialImage(const CameraState& s, double r) {
    const float rf = static_cast<float>(r);
    const float r2 = rf * rf;
    const float r4 = r2 * r2;
    const float r6 = r4 * r2;
    return rf * (1.0f + s.radial[0] * r2 + s.radial[1] * r4 + s.radial[2] * r6);
}

// Samples of the fit: distorted normalised points of random pixels and their exact undistortion.
struct FitSample {
    // Only the undistorted point is stored. The fit obtains its distorted partner by running
    // distortDouble on it.
    double xu, yu;
};
// Draws pixels with replacement. Both sides of size must be positive because they are used as
// divisors; gaussNewtonInverse checks this first.
std::vector<FitSample> drawFitSamples(const CameraState& s, const CVD::ImageRef& size, int count) {
    std::vector<FitSample> samples(static_cast<std::size_t>(count));
    std::mt19937& gen = sampleGenerator();
    for (auto& sample : samples) {
        const int v = static_cast<int>(gen() % static_cast<std::uint32_t>(size.y));
        const int u = static_cast<int>(gen() % static_cast<std::uint32_t>(size.x));
        const Vec2f d = TooN::makeVector((static_cast<float>(u) - s.cx) * s.invFx, (static_cast<float>(v) - s.cy) * s.invFy);
        const Vec2f r = unprojectPixelToRay(s, d);
        sample = {r[0], r[1]};
    }
    return samples;
}

// Maps a distorted point to an undistorted one. c[0] to c[2] scale the radius; with N = 5, c[3]
// and c[4] add the tangential terms. The result is linear in c, and c = 0 returns the point
// unchanged.
template <int N>
Vec2d inversePolynomial(const TooN::Vector<N, double>& c, double xd, double yd) {
    const double r2 = xd * xd + yd * yd;
    const double Rc = 1.0 + c[0] * r2 + c[1] * r2 * r2 + c[2] * r2 * r2 * r2;
    if constexpr (N == 3) {
        return TooN::makeVector(xd * Rc, yd * Rc);
    } else {
        return TooN::makeVector(xd * Rc + 2.0 * c[3] * xd * yd + c[4] * (r2 + 2.0 * xd * xd),
                                yd * Rc + c[3] * (r2 + 2.0 * yd * yd) + 2.0 * c[4] * xd * yd);
    }
}

// Fits the inverse coefficients by least squares on random pixels, starting from the identity.
// Since the polynomial is linear in c, the first step already lands on the solution up to
// rounding, and the remaining iterations only polish it.
template <int N>
setup::FitResult gaussNewtonInverse(const CameraState& s, const CVD::ImageRef& size, int count) {
    setup::FitResult result;
    if (count <= 0 || size.x <= 0 || size.y <= 0) {
        // A NaN residual fails the comparison in fitAccepted, so unusable input ends as a rejected
        // fit.
        result.rms = std::numeric_limits<float>::quiet_NaN();
        return result;
    }
    const std::vector<FitSample> samples = drawFitSamples(s, size, count);
    TooN::Vector<N, double> c = TooN::Zeros;
    float rms = 0;
    for (int iteration = 0; iteration < 5; ++iteration) {
        TooN::Matrix<N, N, double> JtJ = TooN::Zeros;
        TooN::Vector<N, double> Jte = TooN::Zeros;
        double sum = 0;
        for (const FitSample& sample : samples) {
            const Vec2d d = distortDouble(s, TooN::makeVector(sample.xu, sample.yu));
            const Vec2d P = inversePolynomial<N>(c, d[0], d[1]);
            const Vec2d e = TooN::makeVector(sample.xu, sample.yu) - P;
            TooN::Matrix<2, N, double> J;
            for (int j = 0; j < N; ++j) {
                TooN::Vector<N, double> cj = c;
                cj[j] += 0.0001;
                // Forward difference for column j of the Jacobian; J.T()[j] addresses that column
                // as a row of the transpose.
                J.T()[j] = (inversePolynomial<N>(cj, d[0], d[1]) - P) / 0.0001;
            }
            JtJ += J.T() * J;
            Jte += J.T() * e;
            sum += e * e;
        }
        TooN::Cholesky<N, double> ldlt(JtJ);
        c += ldlt.backsub(Jte);
        // The sum was gathered before c was updated, so this is the residual of the coefficients
        // that entered the iteration. It is a root mean square distance per point, in normalised
        // units.
        rms = static_cast<float>(std::sqrt(sum / count));
    }
    for (int j = 0; j < N; ++j) result.coefficients[static_cast<std::size_t>(j)] = c[j];
    result.rms = rms;
    return result;
}

// Accepts a fit whose residual stays below one and a half pixels with finite coefficients.
bool fitAccepted(const CameraState& s, const setup::FitResult& fit, int n) {
    // Multiplying by fx turns the normalised residual into pixels: with fx = 500, an rms of 0.002
    // is 1 pixel and passes, while 0.004 is 2 pixels and fails. The negated form also rejects NaN.
    if (!(fit.rms * s.fx < 1.5f)) return false;
    for (int j = 0; j < n; ++j)
        if (!std::isfinite(fit.coefficients[static_cast<std::size_t>(j)])) return false;
    return true;
}

bool fitInverseRadial(CameraState& s) {
    const setup::FitResult fit =
        setup::gaussNewtonInverseRadial(s, CVD::ImageRef(s.imageSize[0], s.imageSize[1]), kFitSamples);
    // The state keeps its previous inverse coefficients when the fit is refused.
    if (!fitAccepted(s, fit, 3)) return false;
    for (int j = 0; j < 3; ++j) s.inverseRadial[j] = static_cast<float>(fit.coefficients[j]);
    return true;
}

bool fitInverseTangential(CameraState& s) {
    const setup::FitResult fit =
        setup::gaussNewtonInverseTangential(s, CVD::ImageRef(s.imageSize[0], s.imageSize[1]), kFitSamples);
    if (!fitAccepted(s, fit, 5)) return false;
    // The radial part is taken from the five-coefficient fit too, because radial and tangential
    // terms were solved together and belong together.
    for (int j = 0; j < 3; ++j) s.inverseRadial[j] = static_cast<float>(fit.coefficients[j]);
    s.inverseTangential = {static_cast<float>(fit.coefficients[3]), static_cast<float>(fit.coefficients[4])};
    return true;
}

} // namespace

// Finds the pinhole that maps the box minimum to pixel 0 and its maximum to w and h, through the
// normal equations. For X from -0.5 to 0.5 and w = 640 the result is a = 640 and c = 320. The box
// must have a positive extent on both axes, otherwise the matrix is singular.
std::array<double, 4> fitIdealPinhole(double minX, double minY, double maxX, double maxY, int w, int h) {
    // Unknowns (a, b, c, d) of u = a X + c, v = b Y + d; two equations per box corner.
    const double X[4] = {minX, maxX, maxX, minX}, Y[4] = {minY, minY, maxY, maxY};
    const double U[4] = {0, double(w), double(w), 0}, V[4] = {0, 0, double(h), double(h)};
    TooN::Matrix<4, 4, double> AtA = TooN::Zeros;
    TooN::Vector<4, double> Atb = TooN::Zeros;
    for (int i = 0; i < 4; ++i) {
        const TooN::Vector<4, double> ru = TooN::makeVector(X[i], 0.0, 1.0, 0.0);
        const TooN::Vector<4, double> rv = TooN::makeVector(0.0, Y[i], 0.0, 1.0);
        AtA += ru.as_col() * ru.as_row() + rv.as_col() * rv.as_row();
        Atb += ru * U[i] + rv * V[i];
    }
    TooN::Cholesky<4, double> ldlt(AtA);
    const TooN::Vector<4, double> sol = ldlt.backsub(Atb);
    return {sol[0], sol[1], sol[2], sol[3]};
}

namespace setup {

FitResult gaussNewtonInverseRadial(const CameraState& s, const CVD::ImageRef& size, int count) {
    return gaussNewtonInverse<3>(s, size, count);
}
FitResult gaussNewtonInverseTangential(const CameraState& s, const CVD::ImageRef& size, int count) {
    return gaussNewtonInverse<5>(s, size, count);
}

// Derives each level's intrinsics, scales and offsets, then the radius bound. It copies the
// distortion coefficients from the state, so it has to run again whenever they change.
void buildLevelTables(CameraState& s) {
    for (int k = 0; k < kPyramidLevels; ++k) {
        const float sc = std::ldexp(1.0f, -k);
        // Focal lengths and principal point scale with the level. The distortion coefficients are
        // repeated unchanged because they act on normalised coordinates, which do not depend on
        // resolution.
        s.levelIntrinsics[k] = {sc * s.fx,        sc * s.fy,        (s.cx + 0.5f) * sc - 0.5f,
                                (s.cy + 0.5f) * sc - 0.5f,
                                s.radial[0],      s.radial[1],      s.radial[2],
                                s.tangential[0],  s.tangential[1]};
        s.levelScale[k] = sc;
        // The two offsets convert pixel centres between level 0 and level k. At k = 1, pixel 0
        // covers full-size pixels 0 and 1, centred at 0.5: going down, 0.5 / 2 - 0.25 = 0; going
        // up, 0 * 2 + 0.5 = 0.5.
        s.levelOffset[k] = std::ldexp(1.0f, -(k + 1)) - 0.5f;
        s.levelUpOffset[k] = std::ldexp(1.0f, k - 1) - 0.5f;
    }
    const float w = static_cast<float>(s.imageSize[0]), h = static_cast<float>(s.imageSize[1]);
    const float corners[4][2] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    double largest = 0;
    for (const auto& c : corners) {
        const Vec2f r = unprojectPixelToRay(s, TooN::makeVector((c[0] - s.cx) * s.invFx, (c[1] - s.cy) * s.invFy));
        const float r2 = r[0] * r[0] + r[1] * r[1];
        largest = std::max(largest, static_cast<double>(r2));
    }
    // The largest squared ray length among the four image corners, with a margin of two percent on
    // the square.
    s.validRadiusSquared = 1.02 * largest;
}

// For each grid cell, solves p + T(p) = target for the point p before tangential distortion and
// stores the difference p - target. The grid must already be allocated and tangentialGridScale
// set.
void buildTangentialGrid(CameraState& s) {
    const double p1 = s.tangential[0], p2 = s.tangential[1];
    const auto T = [&](double x, double y) {
        const double r2 = x * x + y * y;
        return TooN::makeVector(2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x), p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y);
    };
    const double cellSpan = 1.0 / static_cast<double>(s.tangentialGridScale);
    CVD::Image<Vec3f>& grid = s.tangentialGrid;
    for (int j = 0; j < grid.size().y; ++j) {
        for (int i = 0; i < grid.size().x; ++i) {
            // Takes the cell's centre in full-size pixels. With a cell span of 4, cell 0 gives 0.5
            // * 4 - 0.5 = 1.5, the middle of pixels 0 to 3.
            const double xd = ((i + 0.5) * cellSpan - 0.5 - s.cx) * static_cast<double>(s.invFx);
            const double yd = ((j + 0.5) * cellSpan - 0.5 - s.cy) * static_cast<double>(s.invFy);
            const Vec2d target = TooN::makeVector(xd, yd);
            // The first guess subtracts the shift evaluated at the target itself, which is close
            // when the tangential terms are small.
            Vec2d p = target - T(xd, yd);
            for (int step = 0; step < 5; ++step) {
                const Vec2d F = p + T(p[0], p[1]);
                const Vec2d e = target - F;
                TooN::Matrix<2, 2, double> J;
                const Vec2d Fx = TooN::makeVector(p[0] + 0.0001, p[1]) + T(p[0] + 0.0001, p[1]);
                const Vec2d Fy = TooN::makeVector(p[0], p[1] + 0.0001) + T(p[0], p[1] + 0.0001);
                J.T()[0] = (Fx - F) / 0.0001;
                J.T()[1] = (Fy - F) / 0.0001;
                // J is square, so solving with J.T() * J gives the ordinary Newton step while
                // offering Cholesky a symmetric matrix.
                TooN::Cholesky<2, double> ldlt(J.T() * J);
                p += ldlt.backsub(J.T() * e);
            }
            grid[j][i] = TooN::makeVector(static_cast<float>(p[0] - xd), static_cast<float>(p[1] - yd), 0.0f);
        }
    }
}

// Fills the state for the radial model in dependency order: parameters, radial table, level
// tables, optional inverse fit, ideal pinhole. When it returns false after the first checks, s is
// already partly overwritten and must be discarded.
bool setupRadial(CameraState& s, const std::vector<float>& parameters, const CVD::ImageRef& size, int tableSize,
                 float tableRadius, bool fitInverse) {
    // Everything file content can make impossible is refused before any value is derived.
    if (parameters.size() < 4 || !allFinite(parameters)) return false;
    // Both focal lengths are inverted further down.
    if (parameters[0] == 0.0f || parameters[1] == 0.0f) return false;
    if (!qbase::imageSizeAcceptable(size.x, size.y)) return false;

    s.radialTable.clear();
    s.radialTable16.clear();
    s.imageSize = {size.x, size.y};
    s.fx = parameters[0];
    s.fy = parameters[1];
    s.cx = parameters[2];
    s.cy = parameters[3];
    s.radial = {parameterAt(parameters, 4), parameterAt(parameters, 5), parameterAt(parameters, 6)};
    // Tangential terms are zeroed even if the vector holds them; setupTangential sets them after
    // this function has returned.
    s.tangential = {0.0f, 0.0f};
    s.inverseTangential = {0.0f, 0.0f};

    s.intrinsics16 = {toFixed16Saturating(s.fx), toFixed16Saturating(s.fy), toFixed16Saturating(s.cx),
                      toFixed16Saturating(s.cy)};
    s.radial16 = {toFixed16Saturating(s.radial[0]), toFixed16Saturating(s.radial[1]),
                  toFixed16Saturating(s.radial[2])};
    s.invFx = 1.0f / s.fx;
    s.invFy = 1.0f / s.fy;
    s.invFocal28 = {toFixed28(s.invFx), toFixed28(s.invFy)};
    s.distortionMode = computeDistortionMode(s.fx, s.fy, s.cx, s.cy, s.radial[0], s.radial[1], s.radial[2], 0, 0);

    float rmax = tableRadius;
    // Written as a negation so that zero, negative and NaN all select the automatic radius. For
    // 640 x 480 with focal lengths of 500 and the centre at (320, 240), the corner radius is 0.8
    // and rmax becomes 0.88.
    if (!(tableRadius > 0)) {
        const double w = size.x, h = size.y;
        const double corners[4][2] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
        double largest = 0;
        for (const auto& c : corners) {
            const double dx = (c[0] - s.cx) * static_cast<double>(s.invFx);
            const double dy = (c[1] - s.cy) * static_cast<double>(s.invFy);
            largest = std::max(largest, std::sqrt(dx * dx + dy * dy));
        }
        rmax = 1.1f * static_cast<float>(largest);
    }
    // At least two entries are needed, since n - 1 is a divisor below.
    const int n = std::clamp(tableSize, 2, 10000);
    s.radialTableSize = n;
    s.radialTableLast = static_cast<float>(n - 1);
    s.radialTableRadiusSquared = rmax * rmax;
    s.radialTableInvRadiusSquared = 1.0f / s.radialTableRadiusSquared;
    // Squaring can overflow to infinity or underflow to zero, and the inverse can overflow as
    // well; each case is refused here.
    if (!std::isfinite(s.radialTableRadiusSquared) || !(s.radialTableRadiusSquared > 0) ||
        !std::isfinite(s.radialTableInvRadiusSquared))
        return false;
    s.radialTableLast16 = toFixed16Saturating(s.radialTableLast);
    s.radialTableRadiusSquared16 = toFixed16Saturating(s.radialTableRadiusSquared);
    s.radialTableInvRadiusSquared16 = toFixed16Saturating(s.radialTableInvRadiusSquared);

    // Starts as the identity, with 65536 as 1.0 in the fixed-point copy. Entry 0 keeps this value
    // because its ratio would be 0 / 0, and with only four parameters the whole table does.
    s.radialTable.assign(static_cast<std::size_t>(n), 1.0f);
    s.radialTable16.assign(static_cast<std::size_t>(n), 65536);
    if (parameters.size() >= 5) {
        // Entries are evenly spaced in squared radius, not in radius. With a squared radius of 1
        // and n = 5 the step is 0.25, so entry 2 stands for the radius sqrt(0.5), about 0.707.
        const float step = s.radialTableRadiusSquared / static_cast<float>(n - 1);
        double rd2 = 0;
        for (int i = 1; i < n; ++i) {
            rd2 += step;
            const double rd = std::sqrt(rd2);
            // Newton iteration for the undistorted radius r with g(r) = rd, started at the
            // distorted radius and using a difference quotient for the slope.
            double r = rd;
            for (int k = 0; k < 5; ++k) {
                const double g = radialImage(s, r);
                const double slope = (static_cast<double>(radialImage(s, r + 0.00001)) - g) / 0.00001;
                r += (rd - g) / slope;
            }
            // The stored value is the factor that takes a distorted radius to its undistorted one.
            // A slope of zero makes it non-finite, which fails the set-up.
            const float entry = static_cast<float>(r / rd);
            if (!std::isfinite(entry)) return false;
            s.radialTable[static_cast<std::size_t>(i)] = entry;
            s.radialTable16[static_cast<std::size_t>(i)] = toFixed16Saturating(entry);
        }
    }

    buildLevelTables(s);
    if (!std::isfinite(s.validRadiusSquared)) return false;
    if (fitInverse && !fitInverseRadial(s)) return false;

    double minX = 1e10, minY = 1e10, maxX = -1e10, maxY = -1e10;
    // Every pixel is visited because, under distortion, the extreme rays need not belong to the
    // corners.
    for (int v = 0; v < size.y; ++v) {
        const float yd = (static_cast<float>(v) - s.cy) * s.invFy;
        for (int u = 0; u < size.x; ++u) {
            const Vec2f r = unprojectPixelToRay(s, TooN::makeVector((static_cast<float>(u) - s.cx) * s.invFx, yd));
            minX = std::min(minX, double(r[0]));
            maxX = std::max(maxX, double(r[0]));
            minY = std::min(minY, double(r[1]));
            maxY = std::max(maxY, double(r[1]));
        }
    }
    // Without a positive extent on both axes fitIdealPinhole has no unique solution.
    if (!(maxX > minX && maxY > minY)) return false;
    const std::array<double, 4> pin = fitIdealPinhole(minX, minY, maxX, maxY, size.x, size.y);
    for (int i = 0; i < 4; ++i) s.idealPinhole[i] = static_cast<float>(pin[i]);
    return std::all_of(s.idealPinhole.begin(), s.idealPinhole.end(), [](float v) { return std::isfinite(v); });
}

// Runs the radial set-up first, then adds the tangential terms and redoes what depends on them. A
// false return can leave s partly written here too.
bool setupTangential(CameraState& s, const std::vector<float>& parameters, const CVD::ImageRef& size, int tableSize,
                     float tableRadius, unsigned gridLevel) {
    if (parameters.size() < 4 || gridLevel > 5) return false;
    // The correction grid needs 2 x 2 cells for its bilinear lookup.
    const int minSide = 1 << (gridLevel + 1);
    // At gridLevel 2 a side of 8 pixels gives 8 >> 2 = 2 cells, while 7 would give only one.
    if (size.x < minSide || size.y < minSide) return false;
    s.tangentialGridScale = 1.0f / static_cast<float>(1u << gridLevel);
    // The inverse fit is switched off because the five-coefficient fit at the end supplies the
    // radial part as well.
    if (!setupRadial(s, parameters, size, tableSize, tableRadius, false)) return false;
    s.tangential = {parameterAt(parameters, 7), parameterAt(parameters, 8)};
    // setupRadial determined the mode with zero tangential terms, so it is computed again.
    s.distortionMode = computeDistortionMode(s.fx, s.fy, s.cx, s.cy, s.radial[0], s.radial[1], s.radial[2],
                                             s.tangential[0], s.tangential[1]);
    // A fresh image: the committed camera may still share the previous grid's storage.
    s.tangentialGrid = CVD::Image<Vec3f>(CVD::ImageRef(size.x >> gridLevel, size.y >> gridLevel));
    buildTangentialGrid(s);
    for (const Vec3f& cell : s.tangentialGrid)
        if (!std::isfinite(cell[0]) || !std::isfinite(cell[1])) return false;
    // The first build saw zero tangential coefficients; this one brings the real ones into the
    // level intrinsics and the radius bound.
    buildLevelTables(s);
    if (!std::isfinite(s.validRadiusSquared)) return false;
    return fitInverseTangential(s);
}

} // namespace setup
} // namespace qgeom
