/*
 * Turns a 16-bit depth image into per-pixel surface normals and fills the gaps; two small helpers
 * sample a colour image and copy depth to float. computeFrameNormals drives the main work: it
 * finds the pixel rays, marks depth discontinuities, may smooth the depth inside continuous
 * regions, and takes cross products of central differences. Normals at or beside marked pixels are
 * then set to zero, and fillHoles replaces them from an averaging pyramid. A near-zero vector
 * stands for a missing normal, so the zeroing has to come before the fill.
 */
#include "qgeom/Normals.h"

#include "qgeom/CameraHelper.h"

#include "qbase/Assert.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace qgeom {

namespace {

constexpr std::uint8_t kMarked = 255;
// Compared with a squared length, so a normal shorter than 0.1 counts as missing. A unit normal
// passes and a zeroed one fails.
constexpr float kInvalidBelow = 0.01f;

inline float squaredLength(const Vec4f& n) { return n[0] * n[0] + n[1] * n[1] + n[2] * n[2]; }

// The stride equals the width, so the view covers size.x * size.y packed elements from offset. The
// storage must outlive the view and must not be resized while the view is in use.
template <class T>
CVD::BasicImage<T> viewOf(std::vector<T>& storage, std::size_t offset, CVD::ImageRef size) {
    return CVD::BasicImage<T>(storage.data() + offset, size, size.x);
}

// One masked box-sum pass over a line (a column or a row) of len values.
void maskedLineSum(std::uint32_t* values, const std::uint8_t* const* maskAt, int len, int n, std::uint8_t marker,
                   bool border, std::vector<std::uint32_t>& line) {
    // The sums overwrite values in place, so the windows read from this copy. Otherwise later
    // positions would add up sums already written.
    line.assign(values, values + len);
    // The window holds n positions: n = 3 covers p - 1 to p + 1, and n = 4 covers p - 2 to p + 1.
    const int half = n >> 1;
    for (int p = 0; p < len; ++p) {
        std::uint64_t sum = 0;
        bool masked = false;
        for (int q = p - half; q <= p + n - half - 1; ++q) {
            if (q < 0 || q >= len) {
                // Beyond either end the end value is repeated. With border set, reaching outside
                // is enough to treat the window as masked; otherwise the mask of the end pixel
                // decides.
                const int edge = q < 0 ? 0 : len - 1;
                sum += line[static_cast<std::size_t>(edge)];
                masked = masked || (border ? true : *maskAt[edge] == marker);
            } else {
                sum += line[static_cast<std::size_t>(q)];
                masked = masked || *maskAt[q] == marker;
            }
        }
        // A masked window yields n times the pixel's own value. That has the same scale as a sum
        // of n values, so one divisor fits both cases and no depth from across an edge is mixed
        // in.
        values[p] = masked ? static_cast<std::uint32_t>(n) * line[static_cast<std::size_t>(p)]
                           : static_cast<std::uint32_t>(sum);
    }
}

// 3 x 3 (or n x n) mean of x, y, z with edge replication.
void boxMean(CVD::BasicImage<Vec4f>& image, int n) {
    const int w = image.size().x, h = image.size().y;
    HV_ASSERT(w > 0 && h > 0, "box mean of an empty image");
    if (n < 2) return;
    const int half = n >> 1;
    // If either side is no larger than the window, the n x n sum is taken directly, in double.
    // Larger images use two one-dimensional passes.
    if (w <= n || h <= n) {
        std::vector<Vec4f> out(static_cast<std::size_t>(w) * h);
        const double norm = 1.0 / (n * n);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double s[3] = {0, 0, 0};
                for (int dy = -half; dy <= n - half - 1; ++dy)
                    for (int dx = -half; dx <= n - half - 1; ++dx) {
                        const Vec4f& c = image[std::clamp(y + dy, 0, h - 1)][std::clamp(x + dx, 0, w - 1)];
                        for (int k = 0; k < 3; ++k) s[k] += c[k];
                    }
                Vec4f& o = out[static_cast<std::size_t>(y) * w + x];
                // Copying the whole pixel first keeps its fourth component; the loop then replaces
                // x, y and z.
                o = image[y][x];
                for (int k = 0; k < 3; ++k) o[k] = static_cast<float>(s[k] * norm);
            }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) image[y][x] = out[static_cast<std::size_t>(y) * w + x];
        return;
    }
    // Applied once, in the row pass; after the column pass the image holds plain sums. For n = 3
    // the factor is 1/9.
    const float norm = 1.0f / static_cast<float>(n * n);
    std::vector<Vec4f> line;
    // Columns, then rows.
    for (int x = 0; x < w; ++x) {
        line.resize(static_cast<std::size_t>(h));
        // The column is copied first because its pixels are overwritten while later windows still
        // need the old values.
        for (int y = 0; y < h; ++y) line[static_cast<std::size_t>(y)] = image[y][x];
        for (int y = 0; y < h; ++y) {
            float s[3] = {0, 0, 0};
            for (int q = y - half; q <= y + n - half - 1; ++q) {
                const Vec4f& c = line[static_cast<std::size_t>(std::clamp(q, 0, h - 1))];
                for (int k = 0; k < 3; ++k) s[k] += c[k];
            }
            for (int k = 0; k < 3; ++k) image[y][x][k] = s[k];
        }
    }
    for (int y = 0; y < h; ++y) {
        line.assign(image[y], image[y] + w);
        for (int x = 0; x < w; ++x) {
            float s[3] = {0, 0, 0};
            for (int q = x - half; q <= x + n - half - 1; ++q) {
                const Vec4f& c = line[static_cast<std::size_t>(std::clamp(q, 0, w - 1))];
                for (int k = 0; k < 3; ++k) s[k] += c[k];
            }
            for (int k = 0; k < 3; ++k) image[y][x][k] = s[k] * norm;
        }
    }
}

// Replaces every pixel equal to the invalid value (0, 0, 0) by the mean of the others.
void meanFill(CVD::BasicImage<Vec4f>& image) {
    HV_ASSERT(image.size().x > 0 && image.size().y > 0, "mean fill of an empty image");
    // Missing means exactly zero here, a narrower test than the length threshold in pullLevel. A
    // short but non-zero vector counts towards the mean and stays as it is.
    const auto isInvalid = [](const Vec4f& c) { return c[0] == 0.0f && c[1] == 0.0f && c[2] == 0.0f; };
    float s[3] = {0, 0, 0};
    int count = 0;
    for (int y = 0; y < image.size().y; ++y)
        for (int x = 0; x < image.size().x; ++x)
            if (!isInvalid(image[y][x])) {
                for (int k = 0; k < 3; ++k) s[k] += image[y][x][k];
                ++count;
            }
    // Without a valid pixel there is no mean to spread, so the image stays zero and the division
    // by zero is avoided.
    if (count == 0) return;
    for (int y = 0; y < image.size().y; ++y)
        for (int x = 0; x < image.size().x; ++x)
            if (isInvalid(image[y][x]))
                for (int k = 0; k < 3; ++k) image[y][x][k] = static_cast<float>(s[k] / static_cast<double>(count));
}

} // namespace

namespace normals_detail {

// Marks pixels of zero depth and both pixels of a neighbouring pair whose depths jump. A tested
// pair is examined once, from its lower or right-hand pixel, so only the left, upper and
// upper-right neighbours are looked at.
void discontinuityMask(const CVD::BasicImage<std::uint16_t>& depth, CVD::BasicImage<std::uint8_t>& mask) {
    const int w = depth.size().x, h = depth.size().y;
    const std::size_t count = static_cast<std::size_t>(w) * h;
    std::vector<float> inv(count);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint16_t d = depth[y][x];
            // Inverse depth times 1000; a missing depth gets 0 instead of a division by zero.
            inv[static_cast<std::size_t>(y) * w + x] = d == 0 ? 0.0f : 1000.0f / static_cast<float>(d);
        }
    for (int y = 0; y < h; ++y) std::fill(mask[y], mask[y] + w, std::uint8_t(0));
    // The limit shrinks as the image gets wider, 0.08 at width 320 and 0.04 at 640, because the
    // same slope makes smaller steps between finer pixels.
    const float t = (320.0f / static_cast<float>(w)) * 0.08f;
    // These ranges keep x - 1, x + 1 and y - 1 inside the image, as the body reads and writes
    // those neighbours.
    for (int y = 1; y <= h - 1; ++y)
        for (int x = 1; x <= w - 2; ++x) {
            const int d = depth[y][x];
            const float id = inv[static_cast<std::size_t>(y) * w + x];
            if (d == 0 || id < 0.0001f) {
                mask[y][x] = mask[y][x - 1] = mask[y - 1][x] = mask[y - 1][x + 1] = kMarked;
                continue;
            }
            const int nb[3][2] = {{x - 1, y}, {x, y - 1}, {x + 1, y - 1}};
            for (const auto& p : nb) {
                const int step = std::abs(d - static_cast<int>(depth[p[1]][p[0]]));
                const float jump = std::fabs(id - inv[static_cast<std::size_t>(p[1]) * w + p[0]]);
                // Steps under 25 are ignored. At width 320, 500 against 530 gives 2.0 - 1.887 =
                // 0.113, above 0.08, and is marked; 1000 against 1030 gives 0.029 and is not. A
                // step over 350 is marked in any case, which catches far surfaces, where inverse
                // depths differ little.
                if (step >= 25 && (jump > t || step > 350)) mask[y][x] = mask[p[1]][p[0]] = kMarked;
            }
        }
    // The main loop does not visit the first row or the outer columns, so zero depth there is
    // marked here.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (depth[y][x] == 0) mask[y][x] = kMarked;
}

// Sums n x n neighbourhoods in place, columns first and then rows. Nothing is divided: a constant
// value v becomes n * n * v, or 9v for n = 3. For n below 2, or an image smaller than n in either
// direction, the pixels are left unchanged.
void maskedBoxSum(CVD::BasicImage<std::uint32_t>& image, int n, const CVD::BasicImage<std::uint8_t>& mask,
                  std::uint8_t marker, bool border) {
    const int w = image.size().x, h = image.size().y;
    if (n < 2 || w < n || h < n) return;
    std::vector<std::uint32_t> line;
    std::vector<std::uint32_t> column(static_cast<std::size_t>(h));
    // Pointers to the mask pixels let one line pass serve both directions, whatever the distance
    // between pixels in memory.
    std::vector<const std::uint8_t*> maskAt(static_cast<std::size_t>(std::max(w, h)));
    for (int x = 0; x < w; ++x) {
        for (int y = 0; y < h; ++y) {
            column[static_cast<std::size_t>(y)] = image[y][x];
            maskAt[static_cast<std::size_t>(y)] = &mask[y][x];
        }
        maskedLineSum(column.data(), maskAt.data(), h, n, marker, border, line);
        for (int y = 0; y < h; ++y) image[y][x] = column[static_cast<std::size_t>(y)];
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) maskAt[static_cast<std::size_t>(x)] = &mask[y][x];
        // A row is contiguous, so the pass can work on the image itself, whereas a column has to
        // be gathered and written back.
        maskedLineSum(image[y], maskAt.data(), w, n, marker, border, line);
    }
}

// Averages the valid pixels of each 2 x 2 block into one coarse pixel and returns how many coarse
// pixels are still invalid. coarse may be at most half of fine in each direction, or the block
// would reach past the edge.
int pullLevel(const CVD::BasicImage<Vec4f>& fine, CVD::BasicImage<Vec4f>& coarse, float threshold) {
    int invalid = 0;
    static constexpr float kInverseCount[5] = {0.0f, 1.0f, 0.5f, 0.333333f, 0.25f};
    for (int y = 0; y < coarse.size().y; ++y)
        for (int x = 0; x < coarse.size().x; ++x) {
            double s[3] = {0, 0, 0};
            int count = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const Vec4f& c = fine[2 * y + dy][2 * x + dx];
                    if (squaredLength(c) >= threshold) {
                        for (int k = 0; k < 3; ++k) s[k] += c[k];
                        ++count;
                    }
                }
            Vec4f& out = coarse[y][x];
            out = TooN::Zeros;
            if (count > 0)
                for (int k = 0; k < 3; ++k) out[k] = static_cast<float>(s[k] * static_cast<double>(kInverseCount[count]));
            // The mean is tested again because valid normals can cancel out: (1, 0, 0) and (-1, 0,
            // 0) average to zero.
            if (squaredLength(out) < threshold) ++invalid;
        }
    return invalid;
}

// Fills invalid pixels from ever coarser averages: first the levels are built downwards, then the
// holes are filled back up. Valid pixels keep their values, and source and destination may be the
// same image.
void fillHoles(const CVD::BasicImage<Vec4f>& source, CVD::BasicImage<Vec4f>& destination, float threshold,
               int maxLevels, bool smooth) {
    const CVD::ImageRef size = source.size();
    // The halved levels are packed one after another in this buffer. Their sizes add up to less
    // than a third of the image, so they fit, and the buffer must not be resized because the
    // levels are views into it.
    std::vector<Vec4f> levelBuffer(static_cast<std::size_t>(size.x) * size.y);
    std::vector<CVD::BasicImage<Vec4f>> levels;
    std::size_t offset = 0;
    while (static_cast<int>(levels.size()) < maxLevels) {
        // Views are copied: the list may reallocate while it grows.
        const CVD::BasicImage<Vec4f> previous = levels.empty() ? source : levels.back();
        const CVD::ImageRef half(previous.size().x / 2, previous.size().y / 2);
        if (half.x * half.y == 0) break;
        levels.push_back(viewOf(levelBuffer, offset, half));
        offset += static_cast<std::size_t>(half.x) * half.y;
        const int invalid = pullLevel(previous, levels.back(), threshold);
        // A level of fewer than 17 pixels ends the pyramid, and its remaining holes take the mean
        // of its valid pixels. From 640 x 480 the levels shrink down to 20 x 15, 10 x 7 and 5 x 3,
        // where 15 pixels stop the loop.
        if (half.x * half.y < 17) {
            meanFill(levels.back());
            break;
        }
        if (invalid == 0) break;
    }
    if (destination.data() != source.data())
        for (int y = 0; y < size.y; ++y)
            for (int x = 0; x < size.x; ++x)
                for (int k = 0; k < 3; ++k) destination[y][x][k] = source[y][x][k];

    std::vector<Vec4f> upBuffer(static_cast<std::size_t>(size.x) * size.y);
    // Goes from coarsest to finest, so a level has been filled before the next finer one reads it.
    // The last step, k = 0, writes to destination.
    for (int k = static_cast<int>(levels.size()) - 1; k >= 0; --k) {
        const CVD::BasicImage<Vec4f>& coarse = levels[static_cast<std::size_t>(k)];
        CVD::BasicImage<Vec4f>& finer = k > 0 ? levels[static_cast<std::size_t>(k - 1)] : destination;
        CVD::BasicImage<Vec4f> up = viewOf(upBuffer, 0, finer.size());
        const int wc = coarse.size().x, hc = coarse.size().y;
        // A coarse pixel is repeated over its 2 x 2 block. The clamp serves odd sizes: 15 columns
        // halve to 7, so x = 14 would read column 7 and takes column 6 instead.
        for (int y = 0; y < finer.size().y; ++y)
            for (int x = 0; x < finer.size().x; ++x) up[y][x] = coarse[std::min(y >> 1, hc - 1)][std::min(x >> 1, wc - 1)];
        // Smoothing works on the enlarged copy, so it softens the block edges of the fill without
        // touching valid pixels of the finer level.
        if (smooth) boxMean(up, 3);
        for (int y = 0; y < finer.size().y; ++y)
            for (int x = 0; x < finer.size().x; ++x)
                if (squaredLength(finer[y][x]) < threshold)
                    for (int c = 0; c < 3; ++c) finer[y][x][c] = up[y][x][c];
    }
}

} // namespace normals_detail

// Returns 0 on success. If the depth size does not match a pyramid level of the camera exactly, it
// returns kNormalsNoExactLevel and leaves normals untouched. Filled-in normals are plain averages,
// so they may be shorter than one.
int computeFrameNormals(const CVD::BasicImage<std::uint16_t>& depth, const BasicCamera& camera, int preference,
                        CVD::Image<Vec4f>& normals) {
    const CameraState& cam = camera.state();
    const int w = depth.size().x, h = depth.size().y;
    int difference = 0;
    const int L = pyramidLevelForSize(camera.imageSize(), depth.size(), &difference);
    if (difference != 0) return kNormalsNoExactLevel;
    CVD::Image<Vec4f> out(depth.size(), Vec4f(TooN::Zeros));
    if (w == 0 || h == 0) {
        normals = out;
        return 0;
    }
    const std::size_t count = static_cast<std::size_t>(w) * h;
    const float s = std::ldexp(1.0f, L);

    // Rays of the depth pixels.
    std::vector<float> rx(count), ry(count);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Takes the pixel relative to the principal point of level L, then scales it back to
            // full size. With L = 1, s is 2, so x = 100 and cx = 320 give (100 - 160 -
            // levelOffset[1]) * 2 * invFx.
            const float u = (static_cast<float>(x) - (cam.cx / s + cam.levelOffset[L])) * s * cam.invFx;
            const float v = (static_cast<float>(y) - (cam.cy / s + cam.levelOffset[L])) * s * cam.invFy;
            const Vec2f r = unprojectPixelToRay(cam, TooN::makeVector(u, v));
            rx[static_cast<std::size_t>(y) * w + x] = r[0];
            ry[static_cast<std::size_t>(y) * w + x] = r[1];
        }

    // Discontinuities: missing depth and jumps between neighbours.
    std::vector<std::uint8_t> maskStore(count, 0);
    CVD::BasicImage<std::uint8_t> mask(maskStore.data(), depth.size(), w);
    // The mask comes from the raw depth, before smoothing could blur the jumps it looks for.
    normals_detail::discontinuityMask(depth, mask);

    // Working depth: raw, or smoothed inside continuous regions (two 3 x 3 masked passes, / 81).
    std::vector<std::uint16_t> work(count);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) work[static_cast<std::size_t>(y) * w + x] = depth[y][x];
    // A preference of 1 or below zero keeps the raw depth; other values smooth it.
    if (!(preference < 0 || preference == 1)) {
        std::vector<std::uint32_t> wide(work.begin(), work.end());
        CVD::BasicImage<std::uint32_t> wideImage(wide.data(), depth.size(), w);
        normals_detail::maskedBoxSum(wideImage, 3, mask, kMarked, true);
        normals_detail::maskedBoxSum(wideImage, 3, mask, kMarked, true);
        for (std::size_t i = 0; i < count; ++i) {
            // The factor is 1/81, as two calls with n = 3 scale by 9 each. A constant depth of
            // 1000 arrives as 81000 and comes back as 1000 after rounding.
            const float v = std::trunc(static_cast<float>(wide[i]) * 0.012345679f + 0.5f);
            work[i] = static_cast<std::uint16_t>(std::min(v, 65535.0f));
        }
    }

    // Grown mask: each marked pixel with its four direct neighbours.
    std::vector<std::uint8_t> grown(count, 0);
    // A normal is computed from the left, right, upper and lower neighbours, so one marked pixel
    // among them spoils it. The result goes to a second image, because marks grown in place would
    // spread further as the scan moves on.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (mask[y][x] == kMarked) {
                grown[static_cast<std::size_t>(y) * w + x] = kMarked;
                if (x > 0) grown[static_cast<std::size_t>(y) * w + x - 1] = kMarked;
                if (x < w - 1) grown[static_cast<std::size_t>(y) * w + x + 1] = kMarked;
                if (y > 0) grown[static_cast<std::size_t>(y - 1) * w + x] = kMarked;
                if (y < h - 1) grown[static_cast<std::size_t>(y + 1) * w + x] = kMarked;
            }

    const auto point = [&](int x, int y) {
        const std::size_t i = static_cast<std::size_t>(y) * w + x;
        const float D = static_cast<float>(work[i]);
        return TooN::makeVector(D * rx[i], D * ry[i], D);
    };
    for (int y = 1; y <= h - 2; ++y)
        for (int x = 1; x <= w - 2; ++x) {
            const Vec3f H = point(x + 1, y) - point(x - 1, y);
            const Vec3f V = point(x, y + 1) - point(x, y - 1);
            // This is V x H. On a flat surface facing the camera, with ray x growing by column and
            // ray y by row, H = (a, 0, 0) and V = (0, b, 0) give nz = -a * b, so the normal points
            // back at the camera.
            const float nx = V[1] * H[2] - V[2] * H[1];
            const float ny = V[2] * H[0] - V[0] * H[2];
            const float nz = V[0] * H[1] - V[1] * H[0];
            Vec4f& o = out[y][x];
            // A skipped pixel keeps its initial zero and is later filled as a hole. The test also
            // keeps len above zero.
            if (std::fabs(nz) < 0.0001f) continue;
            const float len = std::sqrt(nx * nx + ny * ny + nz * nz);
            o[0] = nx / len;
            o[1] = ny / len;
            o[2] = nz / len;
        }
    // The outermost pixels have no central difference and copy their inner neighbour. Columns go
    // first, so that the row copies below carry the corners along.
    if (w >= 2)
        for (int y = 0; y < h; ++y) {
            out[y][0] = out[y][1];
            out[y][w - 1] = out[y][w - 2];
        }
    if (h >= 2) {
        std::copy(out[1], out[1] + w, out[0]);
        std::copy(out[h - 2], out[h - 2] + w, out[h - 1]);
    }
    // Done after the border copies, or a marked border pixel would keep the normal copied into it.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (grown[static_cast<std::size_t>(y) * w + x] == kMarked) out[y][x] = TooN::Zeros;

    // Halving runs out long before 255 levels, so the image size ends the pyramid.
    normals_detail::fillHoles(out, out, kInvalidBelow, 255, true);
    normals = out;
    return 0;
}

// Blends the four pixels around (x, y). Nothing is checked: x and y must not be negative, and
// column ix + 1 and row iy + 1 must exist.
CVD::Rgb<std::uint8_t> sampleRgbBilinear(const CVD::BasicImage<CVD::Rgb<std::uint8_t>>& image, float x, float y) {
    const int ix = static_cast<int>(x), iy = static_cast<int>(y);
    const float fx = x - static_cast<float>(ix), fy = y - static_cast<float>(iy);
    const CVD::Rgb<std::uint8_t>& p00 = image[iy][ix];
    const CVD::Rgb<std::uint8_t>& p10 = image[iy][ix + 1];
    const CVD::Rgb<std::uint8_t>& p01 = image[iy + 1][ix];
    const CVD::Rgb<std::uint8_t>& p11 = image[iy + 1][ix + 1];
    const auto mix = [&](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        // Blends along x, then along y. With fx = 0.25 and fy = 0, values 100 and 200 give 125;
        // adding 0.5 before truncating rounds to nearest.
        const float v = (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy;
        return static_cast<std::uint8_t>(std::trunc(v + 0.5f));
    };
    return CVD::Rgb<std::uint8_t>(mix(p00.red, p10.red, p01.red, p11.red), mix(p00.green, p10.green, p01.green, p11.green),
                                  mix(p00.blue, p10.blue, p01.blue, p11.blue));
}

// Converts the area both images share, without scaling; pixels of out beyond it keep their values.
void depthU16ToFloat(const CVD::BasicImage<std::uint16_t>& in, CVD::BasicImage<float>& out) {
    const int w = std::min(in.size().x, out.size().x), h = std::min(in.size().y, out.size().y);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out[y][x] = static_cast<float>(in[y][x]);
}

} // namespace qgeom
