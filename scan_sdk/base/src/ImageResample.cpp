/*
 * Rescales ray and RGB images to the size of the destination by mapping each destination pixel
 * centre back into the source and sampling there, either nearest or bilinear. The two public
 * functions differ at the right and bottom edge: rays get a fill value and the border widths are
 * reported, whereas RGB coordinates are clamped. If an invalid value is supplied, the masked
 * samplers return it whenever one of the four neighbours carries it, so invalid pixels are never
 * blended into valid ones.
 */
#include "qbase/ThreadSafeImage.h"

#include <algorithm>
#include <cmath>

namespace {

// Bilinear sampling needs a neighbour in both directions, which a source one pixel wide or high
// cannot offer.
template <class Img>
void checkRescaleSize(const Img& a, const Img& b) {
    HV_CHECK_INPUT(a.size().x >= 2 && a.size().y >= 2 && b.size().x >= 2 && b.size().y >= 2,
                   "rescale of an image smaller than 2 x 2");
}

RayVector bilinearSampleRay(const CVD::BasicImage<RayVector>& im, float x, float y) {
    const int ix = static_cast<int>(x), iy = static_cast<int>(y);
    const float fx = x - ix, fy = y - iy;
    // Clamp neighbour indices so that the extrapolated left/top edge never leaves the image.
    const int x1 = std::min(ix + 1, im.size().x - 1), y1 = std::min(iy + 1, im.size().y - 1);
    const int x0 = std::max(ix, 0), y0 = std::max(iy, 0);
    const RayVector& p00 = im[y0][x0];
    const RayVector& p10 = im[y0][x1];
    const RayVector& p01 = im[y1][x0];
    const RayVector& p11 = im[y1][x1];
    RayVector r;
    for (int c = 0; c < 2; ++c)
        r[c] = (1 - fy) * ((1 - fx) * p00[c] + fx * p10[c]) + fy * ((1 - fx) * p01[c] + fx * p11[c]);
    return r;
}

// Exact comparison without tolerance: the invalid marker must be stored in the image unchanged to
// be recognised.
bool sameRay(const RayVector& a, const RayVector& b) { return a[0] == b[0] && a[1] == b[1]; }

// Tests the same four neighbours that bilinearSampleRay() will read, with the same clamping. One
// invalid neighbour is enough, even if its weight is zero.
RayVector bilinearSampleRayMasked(const CVD::BasicImage<RayVector>& im, const RayVector& invalid, float x, float y) {
    const int ix = std::max(static_cast<int>(x), 0), iy = std::max(static_cast<int>(y), 0);
    const int x1 = std::min(ix + 1, im.size().x - 1), y1 = std::min(iy + 1, im.size().y - 1);
    if (sameRay(im[iy][ix], invalid) || sameRay(im[iy][x1], invalid) || sameRay(im[y1][ix], invalid) ||
        sameRay(im[y1][x1], invalid))
        return invalid;
    return bilinearSampleRay(im, x, y);
}

using Rgb = CVD::Rgb<unsigned char>;

// Reads ix + 1 and iy + 1 without clamping, so x and y must not be negative and must stay below
// the width and height minus 1.
Rgb bilinearSampleRgb(const CVD::BasicImage<Rgb>& im, float x, float y) {
    const int ix = static_cast<int>(x), iy = static_cast<int>(y);
    const float fx = x - ix, fy = y - iy;
    const Rgb& p00 = im[iy][ix];
    const Rgb& p10 = im[iy][ix + 1];
    const Rgb& p01 = im[iy + 1][ix];
    const Rgb& p11 = im[iy + 1][ix + 1];
    auto chan = [&](unsigned char a00, unsigned char a10, unsigned char a01, unsigned char a11) {
        // Each product is truncated before the sum, so results can come out slightly low: two
        // neighbours of 101 at fx = 0.5 give 50 + 50 = 100. The weights add up to 1, which keeps
        // the sum within a byte.
        unsigned char top = static_cast<unsigned char>(static_cast<int>(a10 * fx) + static_cast<int>(a00 * (1 - fx)));
        unsigned char bottom =
            static_cast<unsigned char>(static_cast<int>(a11 * fx) + static_cast<int>(a01 * (1 - fx)));
        return static_cast<unsigned char>(static_cast<int>(top * (1 - fy)) + static_cast<int>(bottom * fy));
    };
    return Rgb(chan(p00.red, p10.red, p01.red, p11.red), chan(p00.green, p10.green, p01.green, p11.green),
               chan(p00.blue, p10.blue, p01.blue, p11.blue));
}

bool sameRgb(const Rgb& a, const Rgb& b) { return a.red == b.red && a.green == b.green && a.blue == b.blue; }

Rgb bilinearSampleRgbMasked(const CVD::BasicImage<Rgb>& im, const Rgb& invalid, float x, float y) {
    const int ix = static_cast<int>(x), iy = static_cast<int>(y);
    if (sameRgb(im[iy][ix], invalid) || sameRgb(im[iy][ix + 1], invalid) || sameRgb(im[iy + 1][ix], invalid) ||
        sameRgb(im[iy + 1][ix + 1], invalid))
        return invalid;
    return bilinearSampleRgb(im, x, y);
}

} // namespace

// The border outputs are optional and count the filled columns at the right and the filled rows at
// the bottom. `invalid` matters only in bilinear mode; nearest sampling copies the source pixel as
// it is.
void rescaleRayImage(const CVD::BasicImage<RayVector>& source, CVD::BasicImage<RayVector>& destination,
                     const RayVector& fill, bool bilinear, int* borderColumns, int* borderRows,
                     const RayVector* invalid) {
    checkRescaleSize(source, destination);
    const double rx = static_cast<double>(source.size().x) / destination.size().x;
    const double ry = static_cast<double>(source.size().y) / destination.size().y;
    const double lx = source.size().x - 1, ly = source.size().y - 1;
    int cols = 0, rows = 0;
    for (int y = 0; y < destination.size().y; ++y) {
        for (int x = 0; x < destination.size().x; ++x) {
            // The half-pixel shifts align pixel centres. Going from width 4 to 8, rx is 0.5: x = 0
            // maps to -0.25, x = 6 to 2.75 and x = 7 to 3.25. The last one is at or past lx = 3,
            // so one column is filled.
            const double sx = (x + 0.5) * rx - 0.5, sy = (y + 0.5) * ry - 0.5;
            RayVector& out = destination[y][x];
            if (sx >= lx) {
                out = fill;
                // The column test comes first, so a corner pixel counts as a column; the row count
                // comes from pixels further left.
                cols = std::max(cols, destination.size().x - x);
            } else if (sy >= ly) {
                out = fill;
                rows = std::max(rows, destination.size().y - y);
            } else if (!bilinear) {
                // sx is greater than -0.5 and less than lx, so adding 0.5 and truncating rounds to
                // an index inside the source.
                out = source[static_cast<int>(sy + 0.5)][static_cast<int>(sx + 0.5)];
            } else if (invalid) {
                out = bilinearSampleRayMasked(source, *invalid, static_cast<float>(sx), static_cast<float>(sy));
            } else {
                out = bilinearSampleRay(source, static_cast<float>(sx), static_cast<float>(sy));
            }
        }
    }
    if (borderColumns) *borderColumns = cols;
    if (borderRows) *borderRows = rows;
}

// No fill value is needed, since positions beyond an edge take the colour found at that edge.
void rescaleRgbImage(const CVD::BasicImage<Rgb>& source, CVD::BasicImage<Rgb>& destination, bool bilinear,
                     const Rgb* invalid) {
    checkRescaleSize(source, destination);
    const double rx = static_cast<double>(source.size().x) / destination.size().x;
    const double ry = static_cast<double>(source.size().y) / destination.size().y;
    const double lx = source.size().x - 1.0001, ly = source.size().y - 1.0001;
    auto clampTo = [](double v, double lim) {
        // Written as a negated test so that a NaN goes to 0 as well as negative values.
        if (!(v >= 0)) return 0.0;
        return v >= lim ? lim : v;
    };
    for (int y = 0; y < destination.size().y; ++y) {
        for (int x = 0; x < destination.size().x; ++x) {
            const double sx = clampTo((x + 0.5) * rx - 0.5, lx), sy = clampTo((y + 0.5) * ry - 0.5, ly);
            if (!bilinear)
                destination[y][x] = source[static_cast<int>(sy + 0.5)][static_cast<int>(sx + 0.5)];
            else if (invalid)
                destination[y][x] = bilinearSampleRgbMasked(source, *invalid, static_cast<float>(sx), static_cast<float>(sy));
            else
                destination[y][x] = bilinearSampleRgb(source, static_cast<float>(sx), static_cast<float>(sy));
        }
    }
}
