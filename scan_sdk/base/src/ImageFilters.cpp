/*
 * Halves depth and colour images, rescales depth images to a chosen size and adds alpha to colour
 * images. Each filter can do its work in one pass or, given two or more bands and a pool, split
 * the output into horizontal bands and make a job for each that calls the same filter with a band
 * count of 1. The calling thread creates the jobs, runs the last band inline and waits for the
 * others, so the pointers that jobs hold to its arguments and band tables stay valid. Size checks
 * come before any job starts, and pixels are written straight into the caller's output.
 */
#include "qbase/ImageFilters.h"

#include "qbase/Assert.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <tuple>
#include <utility>

using Rgb = CVD::Rgb<unsigned char>;
using Rgba = CVD::Rgba<unsigned char>;

// Converts to 16.16 fixed point, rounding halves away from zero: 1.5 gives 98304 and -0.5 gives
// -32768. The magnitude of x must stay below 32768, or the result does not fit the 32 bits.
std::int32_t toFixed16(float x) {
    const float v = x * 65536.0f;
    return static_cast<std::int32_t>(x > 0 ? std::trunc(v + 0.5f) : std::trunc(v - 0.5f));
}

// Cuts the image into views that share its pixels, so the image must outlive the split. The rows
// left over by the division go to the last band: 10 rows in 3 bands give 3, 3 and 4.
template <class T>
ImageBands<T>::ImageBands(CVD::BasicImage<T>& image, unsigned bandCount)
    : image_(&image), bandCount_(bandCount), size_(image.size()) {
    HV_CHECK_INPUT(bandCount >= 1 && bandCount <= static_cast<unsigned>(kMaxBands), "band count outside the band table");
    // Guarantees at least one row in each band; with fewer rows than bands rowsPerBand_ would be
    // 0.
    HV_CHECK_INPUT(size_.y >= static_cast<int>(bandCount), "image lower than its band count");
    rowsPerBand_ = size_.y / static_cast<int>(bandCount);
    for (unsigned i = 0; i < bandCount; ++i) {
        const int first = static_cast<int>(i) * rowsPerBand_;
        const int rows = i + 1 == bandCount ? size_.y - first : rowsPerBand_;
        // A band keeps the row stride of the whole image, since its rows lie in the same memory.
        bands_[i] = ImageView<T>(image[first], CVD::ImageRef(size_.x, rows), image.row_stride());
    }
}

// Hands out the bands from top to bottom, once each. The index has no lock, so the calls must come
// from one thread; runBandJobs makes them on the thread that creates the jobs.
template <class T>
CVD::BasicImage<T>& ImageBands<T>::nextBand() {
    HV_ASSERT(nextIndex_ < static_cast<int>(bandCount_), "more bands asked for than the split has");
    return bands_[nextIndex_++];
}

// The member templates are defined in this source file, so other files can use the pixel types
// instantiated here; a further type needs its own line.
template class ImageBands<unsigned short>;
template class ImageBands<Rgb>;
template class ImageBands<Rgba>;

namespace {

// One band job: calls the operation with held arguments (the band replaces the output).
template <class F>
class BandJob : public HVFunctional {
public:
    explicit BandJob(F f) : f_(std::move(f)) {}
    void run() override { f_(); }

private:
    // Held by value, because the job can run after the loop pass that built it has ended. What the
    // callable points to must still live until the final wait.
    F f_;
};

// Runs the job makeJob(i) of each band i: jobs on the pool, the last band inline,
// then waits for all of them.
template <class MakeJob>
void runBandJobs(unsigned bandCount, ThreadPool* pool, MakeJob makeJob) {
    pool->checkOwnerThread();
    for (unsigned i = 0; i < bandCount; ++i) {
        // makeJob runs here, on the calling thread and in rising order of i. Callers rely on that
        // to keep nextBand in step with the index.
        auto fn = makeJob(i);
        using Job = BandJob<decltype(fn)>;
        // The job is built in memory from the pool's own allocator, so it must go back through
        // disposePooled and never through delete.
        void* mem = pool->jobPool().allocate(sizeof(Job), 8, 20);
        Job* job = new (mem) Job(std::move(fn));
        const bool last = i + 1 == bandCount;
        // The pool has 20 barriers per level; more bands than that are run in
        // rounds, so the whole band table can be used.
        if (!last && pool->armedCount(0) >= ThreadPool::kSlots) pool->waitAll(-1, 0);
        // When dispatch returns false the job still belongs to this function and is disposed of
        // here; otherwise it is left to the pool.
        if (!pool->dispatch(job, true, last, false, false, 0)) ThreadPool::disposePooled(job, &pool->jobPool());
    }
    // Must stay ahead of the return: running jobs still use band tables and arguments that live in
    // the callers' stack frames.
    pool->waitAll(-1, 0);
}

// Runs make(bandImage, origin) for each band of the output.
template <class T, class Make>
void runBanded(CVD::BasicImage<T>& output, unsigned bandCount, ThreadPool* pool, Make make) {
    ImageBands<T> bands(output, bandCount);
    runBandJobs(bandCount, pool, [&](unsigned i) {
        // The origin is the band's first row in the whole output, which a job needs to find its
        // input rows. With 10 rows in 3 bands the origins are 0, 3 and 6.
        const CVD::ImageRef origin(0, static_cast<int>(i) * bands.rowsPerBand());
        return make(bands.nextBand(), origin);
    });
}

// Band counts 0 and 1, or a missing pool, select the direct path. The band jobs pass 1, so the
// filters call themselves one level deep at most.
bool split(unsigned bandCount, ThreadPool* pool) { return bandCount >= 2 && pool != nullptr; }

// Ensures that the 2 x 2 block of each output pixel lies inside the input. A 641 x 480 source
// accepts 320 x 240, and its odd last column is never read. The sums are made in 64 bits so that
// large sizes cannot overflow.
template <class A, class B>
void halvingSizeCheck(const CVD::BasicImage<A>& input, const CVD::BasicImage<B>& output, CVD::ImageRef origin) {
    HV_CHECK_INPUT(origin.x >= 0 && origin.y >= 0 &&
                       2 * (static_cast<std::int64_t>(output.size().y) + origin.y) <= input.size().y &&
                       2 * (static_cast<std::int64_t>(output.size().x) + origin.x) <= input.size().x,
                   "halved image larger than half its source");
}

// Compares the four sides of a 2 x 2 block, not its diagonals. The invalid marker is treated like
// a depth here, so a missing pixel beside a distant one normally counts as a jump. When
// absoluteOnly is set, neither the relative test nor the smooth exemption applies.
inline bool discontinuity(int TL, int TR, int BL, int BR, const ClampedDiscontinuityParams& p, int smooth, int jump,
                          bool absoluteOnly) {
    const int dTop = std::abs(TR - TL), dLeft = std::abs(BL - TL), dBottom = std::abs(BL - BR),
              dRight = std::abs(TR - BR);
    const bool big = dTop > jump || dLeft > jump || dBottom > jump || dRight > jump;
    if (absoluteOnly) return big;
    const float s = p.scale, r = p.relativeThreshold;
    // The allowed step grows with the product of the two depths. With scale 1 and threshold
    // 0.00001, a step of 20 from 1000 to 1020 exceeds 10.2 and counts, while 2000 to 2020 stays
    // under 40.4 and does not. Floats are used because the product of two 16-bit depths can exceed
    // an int.
    const bool relative = float(dTop) * s > (float(TL) * r) * float(TR) || float(dLeft) * s > (float(TL) * r) * float(BL) ||
                          float(dBottom) * s > (float(BR) * r) * float(BL) || float(dRight) * s > (float(BR) * r) * float(TR);
    // Overrules both tests above: if all four steps are below smooth, the block is never a
    // discontinuity.
    const bool allSmall = dTop < smooth && dLeft < smooth && dBottom < smooth && dRight < smooth;
    return (big || relative) && !allSmall;
}

} // namespace

// Makes each output pixel from one 2 x 2 input block. Even blocks are averaged over their valid
// pixels; at a depth edge one of the existing depths is picked, because a mean would invent a
// surface between foreground and background.
void filterDepthDiscontinuities(const CVD::BasicImage<unsigned short>& input, const ClampedDiscontinuityParams& params,
                                unsigned short invalid, CVD::BasicImage<unsigned short>& output, CVD::ImageRef origin,
                                unsigned char bandCount, ThreadPool* pool) {
    if (split(bandCount, pool)) {
        // Every band job repeats this check for its rows; made here first, a failure is
        // thrown to the caller instead of ending the process on a worker thread.
        halvingSizeCheck(input, output, CVD::ImageRef(0, 0));
        runBanded(output, bandCount, pool, [&](CVD::BasicImage<unsigned short>& band, CVD::ImageRef o) {
            const CVD::BasicImage<unsigned short>* in = &input;
            const ClampedDiscontinuityParams* pr = &params;
            CVD::BasicImage<unsigned short>* b = &band;
            return [in, pr, invalid, b, o, pool] { filterDepthDiscontinuities(*in, *pr, invalid, *b, o, 1, pool); };
        });
        return;
    }
    halvingSizeCheck(input, output, origin);
    const int smooth = static_cast<int>(params.smoothBelow), jump = static_cast<int>(params.jumpAbove);
    // Reciprocals in 16.16 form, indexed by the number of valid pixels. For two pixels 32768
    // stands for one half: 1000 and 1003 sum to 2003, and (2003 * 32768 + 32767) >> 16 gives 1001.
    // The product can pass 32 bits, hence the 64-bit type.
    static const std::int64_t W[5] = {0, 65536, 32768, 21843, 16384};
    for (int y = 0; y < output.size().y; ++y) {
        const unsigned short* r0 = input[2 * (origin.y + y)];
        const unsigned short* r1 = input[2 * (origin.y + y) + 1];
        unsigned short* out = output[y];
        for (int x = 0; x < output.size().x; ++x) {
            const int X = 2 * (origin.x + x);
            const int TL = r0[X], TR = r0[X + 1], BL = r1[X], BR = r1[X + 1];
            const int n = (TL != invalid) + (TR != invalid) + (BL != invalid) + (BR != invalid);
            if (n == 0) {
                out[x] = invalid;
                continue;
            }
            if (discontinuity(TL, TR, BL, BR, params, smooth, jump, false)) {
                int v[4] = {TL, TR, BL, BR};
                std::sort(v, v + 4);
                // Positions 1, 2, 2, 3 for n = 4, 3, 2, 1.
                const int pos = 4 - n;
                // Picks the middle valid depth, or the lower of two middle ones. It relies on the
                // marker sorting below the valid depths, as 0 does: for 0, 900, 1000, 2000 n is 3,
                // pos is 1 and idx is 2, which selects 1000.
                const int idx = pos + (pos < 2 ? 1 : 0);
                out[x] = static_cast<unsigned short>(v[idx]);
                continue;
            }
            if (n == 4) {
                out[x] = static_cast<unsigned short>((TL + TR + BL + BR) >> 2);
                continue;
            }
            // Reached with one to three valid pixels and no discontinuity, so the marker itself
            // must lie close to the depths around it.
            std::int64_t S = 0;
            if (TL != invalid) S += TL;
            if (TR != invalid) S += TR;
            if (BL != invalid) S += BL;
            if (BR != invalid) S += BR;
            out[x] = static_cast<unsigned short>((S * W[n] + 32767) >> 16);
        }
    }
}

// Averages all four pixels of each block, channel by channel and rounding down: 10, 11, 11 and 11
// sum to 43 and give 10. No colour is treated as invalid in this overload.
void resampleRgbImage(const CVD::BasicImage<Rgb>& input, CVD::BasicImage<Rgb>& output, CVD::ImageRef origin,
                      unsigned char bandCount, ThreadPool* pool) {
    if (split(bandCount, pool)) {
        halvingSizeCheck(input, output, CVD::ImageRef(0, 0)); // on the caller's thread, as above
        runBanded(output, bandCount, pool, [&](CVD::BasicImage<Rgb>& band, CVD::ImageRef o) {
            const CVD::BasicImage<Rgb>* in = &input;
            CVD::BasicImage<Rgb>* b = &band;
            return [in, b, o, pool] { resampleRgbImage(*in, *b, o, 1, pool); };
        });
        return;
    }
    halvingSizeCheck(input, output, origin);
    for (int y = 0; y < output.size().y; ++y) {
        const Rgb* r0 = input[2 * (origin.y + y)];
        const Rgb* r1 = input[2 * (origin.y + y) + 1];
        for (int x = 0; x < output.size().x; ++x) {
            const int X = 2 * (origin.x + x);
            const Rgb &a = r0[X], &b = r0[X + 1], &c = r1[X], &d = r1[X + 1];
            output[y][x] = Rgb(static_cast<unsigned char>((a.red + b.red + c.red + d.red) >> 2),
                               static_cast<unsigned char>((a.green + b.green + c.green + d.green) >> 2),
                               static_cast<unsigned char>((a.blue + b.blue + c.blue + d.blue) >> 2));
        }
    }
}

// Same halving, but pixels of the invalid colour are left out of the mean, and a block made up of
// them alone yields that colour again.
void resampleRgbImage(const CVD::BasicImage<Rgb>& input, Rgb invalid, CVD::BasicImage<Rgb>& output,
                      CVD::ImageRef origin, unsigned char bandCount, ThreadPool* pool) {
    if (split(bandCount, pool)) {
        halvingSizeCheck(input, output, CVD::ImageRef(0, 0)); // on the caller's thread, as above
        runBanded(output, bandCount, pool, [&](CVD::BasicImage<Rgb>& band, CVD::ImageRef o) {
            const CVD::BasicImage<Rgb>* in = &input;
            CVD::BasicImage<Rgb>* b = &band;
            return [in, invalid, b, o, pool] { resampleRgbImage(*in, invalid, *b, o, 1, pool); };
        });
        return;
    }
    halvingSizeCheck(input, output, origin);
    static const std::int64_t W[5] = {0, 65536, 32768, 21845, 16384};
    // A pixel is invalid only if all three channels match; sharing one or two of them with the
    // marker leaves it valid.
    auto valid = [&](const Rgb& p) { return !(p.red == invalid.red && p.green == invalid.green && p.blue == invalid.blue); };
    for (int y = 0; y < output.size().y; ++y) {
        const Rgb* r0 = input[2 * (origin.y + y)];
        const Rgb* r1 = input[2 * (origin.y + y) + 1];
        for (int x = 0; x < output.size().x; ++x) {
            const int X = 2 * (origin.x + x);
            const Rgb* blk[4] = {&r0[X], &r0[X + 1], &r1[X], &r1[X + 1]};
            int n = 0;
            std::int64_t s[3] = {0, 0, 0};
            for (const Rgb* p : blk)
                if (valid(*p)) {
                    ++n;
                    s[0] += p->red;
                    s[1] += p->green;
                    s[2] += p->blue;
                }
            if (n == 0) {
                output[y][x] = invalid;
            } else if (n == 4) {
                output[y][x] = Rgb(static_cast<unsigned char>(s[0] >> 2), static_cast<unsigned char>(s[1] >> 2),
                                   static_cast<unsigned char>(s[2] >> 2));
            } else {
                // Rounds to the nearest value for one to three pixels: a sum of 302 over three
                // gives (302 * 21845 + 32767) / 65536 = 101. The full block above rounds down
                // instead.
                auto ch = [&](std::int64_t v) {
                    return static_cast<unsigned char>(std::min<std::int64_t>(255, (v * W[n] + 32767) / 65536));
                };
                output[y][x] = Rgb(ch(s[0]), ch(s[1]), ch(s[2]));
            }
        }
    }
}

// Copies the colours unchanged and puts validity into alpha, 0 for the marker and 255 otherwise.
void convertRgbToRgba(const CVD::BasicImage<Rgb>& input, const Rgb& invalid, CVD::BasicImage<Rgba>& output,
                      int bandCount, ThreadPool* pool) {
    if (bandCount > 1 && pool) {
        // ImageBands takes a non-const image, so the const input is split through this copy, which
        // has to live until the jobs are done.
        CVD::BasicImage<Rgb> inputView = input;
        ImageBands<Rgba> outBands(output, static_cast<unsigned>(bandCount));
        ImageBands<Rgb> inBands(inputView, static_cast<unsigned>(bandCount));
        // The index is not needed: both splits advance together, one band per call. Rows match up
        // only if input and output have the same height, because each split is computed from its
        // own image.
        runBandJobs(static_cast<unsigned>(bandCount), pool, [&](unsigned) {
            CVD::BasicImage<Rgba>* ob = &outBands.nextBand();
            const CVD::BasicImage<Rgb>* ib = &inBands.nextBand();
            const Rgb* inv = &invalid;
            return [ib, inv, ob, pool] { convertRgbToRgba(*ib, *inv, *ob, 1, pool); };
        });
        return;
    }
    // Covers the area common to both images; output pixels beyond it keep their old values.
    const int h = std::min(input.size().y, output.size().y), w = std::min(input.size().x, output.size().x);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Rgb& p = input[y][x];
            const bool marker = p.red == invalid.red && p.green == invalid.green && p.blue == invalid.blue;
            output[y][x] = Rgba(p.red, p.green, p.blue, marker ? 0 : 255);
        }
}

void rescaleDepthImage(const CVD::BasicImage<unsigned short>& input, CVD::BasicImage<unsigned short>& output,
                       const ClampedDiscontinuityParams& params, unsigned short invalid, unsigned short fill,
                       bool absoluteOnly, unsigned char bandCount, ThreadPool* pool) {
    // Without an explicit full size the output is the whole image, starting at 0, 0.
    rescaleDepthImage(input, output, params, invalid, fill, absoluteOnly, output.size(), CVD::ImageRef(0, 0), bandCount,
                      pool);
}

namespace {

// Value of one rescaled pixel from its own input position; the border rules that copy
// a neighbouring output pixel are resolved by the caller.
enum class Border { None, Fill, Left, Above };

// Interpolation reads a pixel and its right and lower neighbours, so the input needs two columns
// and two rows.
void rescaleSizeCheck(const CVD::BasicImage<unsigned short>& input, CVD::ImageRef fullSize) {
    HV_CHECK_INPUT(static_cast<std::int64_t>(input.size().x) * input.size().y >= 4 &&
                       static_cast<std::int64_t>(fullSize.x) * fullSize.y >= 4 && input.size().x >= 2 &&
                       input.size().y >= 2 && fullSize.x >= 2 && fullSize.y >= 2,
                   "depth rescale of an image smaller than 2 x 2");
}

// Maps pixel centres of the whole output onto the input. From 320 to 640 columns kx is 0.5: gx 0
// maps to -0.25 and is filled, gx 1 to 0.25, and gx 639 to 319.25, past maxX, so it copies from
// the left.
struct RescaleMap {
    float kx, ky, maxX, maxY;
    Border classify(int gx, int gy, float& sx, float& sy) const {
        sx = (static_cast<float>(gx) + 0.5f) * kx - 0.5f;
        sy = (static_cast<float>(gy) + 0.5f) * ky - 0.5f;
        // The order of the tests decides the corners: fill wins over both copies, and the lower
        // right corner copies from the left. Zero counts as outside, so even at equal size the
        // first row and column are filled.
        if (sx <= 0 || sy <= 0) return Border::Fill;
        if (sx >= maxX) return Border::Left;
        if (sy >= maxY) return Border::Above;
        return Border::None;
    }
};

// Expects a position that classify returned as None. It is then positive, so the int cast rounds
// down, and the neighbours at i + 1 and j + 1 exist.
unsigned short interpolate(const CVD::BasicImage<unsigned short>& input, float sx, float sy,
                           const ClampedDiscontinuityParams& params, unsigned short invalid, bool absoluteOnly,
                           int smooth, int jump) {
    const int i = static_cast<int>(sx), j = static_cast<int>(sy);
    const int TL = input[j][i], TR = input[j][i + 1], BL = input[j + 1][i], BR = input[j + 1][i + 1];
    const int n = (TL != invalid) + (TR != invalid) + (BL != invalid) + (BR != invalid);
    if (n == 0) return invalid;
    // At an edge the nearest input pixel is taken as it is, which can be the invalid marker, so
    // that near and far depths are not blended.
    if (discontinuity(TL, TR, BL, BR, params, smooth, jump, absoluteOnly))
        return input[static_cast<int>(sy + 0.5f)][static_cast<int>(sx + 0.5f)];
    const float fx = sx - static_cast<float>(i), fy = sy - static_cast<float>(j);
    // Invalid neighbours get weight 0 and the division by wsum makes up for them. With fx 0.25, fy
    // 0.5 and TR invalid, wsum is 0.875; depths 1000, 1010 and 1020 for TL, BL and BR give 1007.
    const float wTL = (1 - fy) * (1 - fx) * (TL != invalid), wTR = (1 - fy) * fx * (TR != invalid),
                wBL = fy * (1 - fx) * (BL != invalid), wBR = fy * fx * (BR != invalid);
    const float wsum = wTR + wTL + wBL + wBR;
    // Valid neighbours that all carry zero weight: take the nearest valid one rather
    // than dividing 0 by 0.
    if (!(wsum > 0.0f)) {
        // Happens for instance when sx is a whole number and both left pixels are invalid: the
        // valid right ones then have fx = 0 as their factor. The nearest pixel is invalid too in
        // that case, and the loop finds a right one.
        const int nx = static_cast<int>(sx + 0.5f), ny = static_cast<int>(sy + 0.5f);
        const unsigned short nearest = input[ny][nx];
        if (nearest != invalid) return nearest;
        for (int v : {TL, TR, BL, BR})
            if (v != invalid) return static_cast<unsigned short>(v);
        return invalid;
    }
    const float value = (TR * wTR + TL * wTL + BL * wBL + BR * wBR) / wsum + 0.5f;
    if (!(value >= 0.0f)) return 0;
    if (value >= 65535.0f) return 65535;
    return static_cast<unsigned short>(static_cast<int>(value));
}

} // namespace

void rescaleDepthImage(const CVD::BasicImage<unsigned short>& input, CVD::BasicImage<unsigned short>& output,
                       const ClampedDiscontinuityParams& params, unsigned short invalid, unsigned short fill,
                       bool absoluteOnly, CVD::ImageRef fullSize, CVD::ImageRef origin, unsigned char bandCount,
                       ThreadPool* pool) {
    if (split(bandCount, pool)) {
        // Jobs need the size of the whole output to compute the scale; taken from their own band,
        // each would stretch the full input over its few rows.
        const CVD::ImageRef whole = output.size();
        // The band jobs' size check, made on the caller's thread (see the halving).
        rescaleSizeCheck(input, whole);
        runBanded(output, bandCount, pool, [&](CVD::BasicImage<unsigned short>& band, CVD::ImageRef o) {
            const CVD::BasicImage<unsigned short>* in = &input;
            const ClampedDiscontinuityParams* pr = &params;
            CVD::BasicImage<unsigned short>* b = &band;
            return [in, b, pr, invalid, fill, absoluteOnly, whole, o, pool] {
                rescaleDepthImage(*in, *b, *pr, invalid, fill, absoluteOnly, whole, o, 1, pool);
            };
        });
        return;
    }
    rescaleSizeCheck(input, fullSize);
    HV_CHECK_INPUT(origin.x >= 0 && origin.y >= 0 && origin.x + output.size().x <= fullSize.x &&
                       origin.y + output.size().y <= fullSize.y,
                   "depth rescale band outside its image");
    RescaleMap map;
    map.kx = static_cast<float>(static_cast<double>(input.size().x) / fullSize.x);
    map.ky = static_cast<float>(static_cast<double>(input.size().y) / fullSize.y);
    // Keeps the right neighbour inside the input: for 320 columns the limit is 318.999, so i is at
    // most 318 and i + 1 at most 319. The rows work the same way.
    map.maxX = static_cast<float>(input.size().x - 1.001);
    map.maxY = static_cast<float>(input.size().y - 1.001);
    const int smooth = static_cast<int>(params.smoothBelow), jump = static_cast<int>(params.jumpAbove);
    // A pixel's value from its whole-image coordinates. Border pixels copy the pixel to
    // their left or above; those are resolved here from the input instead of reading
    // output rows, because the row above may belong to another band being written
    // concurrently. The result is identical to copying the already written pixel.
    // The walk is a loop, not a recursion: a band may start thousands of border rows
    // below the last interpolated row of a strongly enlarged image.
    auto valueAt = [&](int gx, int gy) -> unsigned short {
        for (;;) {
            float sx, sy;
            switch (map.classify(gx, gy, sx, sy)) {
            case Border::Fill: return fill;
            case Border::Left:
                // Column 0 has nothing to its left, so the walk ends with fill instead of stepping
                // to -1; row 0 is handled alike.
                if (gx == 0) return fill;
                --gx;
                break;
            case Border::Above:
                if (gy == 0) return fill;
                --gy;
                break;
            case Border::None: return interpolate(input, sx, sy, params, invalid, absoluteOnly, smooth, jump);
            }
        }
    };
    for (int y = 0; y < output.size().y; ++y) {
        unsigned short* out = output[y];
        const int gy = y + origin.y;
        for (int x = 0; x < output.size().x; ++x) {
            const int gx = x + origin.x;
            float sx, sy;
            const Border b = map.classify(gx, gy, sx, sy);
            // The pixel to the left was written earlier in this row, so it can be copied directly.
            // In the first column or row of a band that neighbour is not in this output, and
            // valueAt works the value out from the input.
            if (b == Border::Left && x > 0) {
                out[x] = out[x - 1];
            } else if (b == Border::Above && y > 0) {
                out[x] = output[y - 1][x];
            } else {
                out[x] = valueAt(gx, gy);
            }
        }
    }
}
