/*
 * Checks depth and colour halving, depth rescaling, RGB to RGBA conversion, the splitting of
 * images into bands, and the pyramids built from these filters. Small images with results worked
 * out by hand pin down rounding, invalid pixels and borders, while seeded random images are run
 * once in one band and once in several on a ThreadPool and must match exactly. A band count of 1
 * goes with a null pool; larger counts need a pool owned by the calling thread. Failing calls are
 * expected to throw HVInternalException on the caller's thread, so sizes and levels must be
 * checked before work is handed out.
 */
#include "AbortGuard.h"
#include "qbase/Assert.h"

#include <thread>
#include "qbase/ImageFilters.h"
#include "qbase/ImagePyramid.h"

#include <gtest/gtest.h>

#include <random>

using Rgb = CVD::Rgb<unsigned char>;
using Rgba = CVD::Rgba<unsigned char>;

namespace {
// Fixes scale at 1000 and leaves the three thresholds open, so a test names just the limits its
// numbers depend on.
ClampedDiscontinuityParams params(float rel = 0.0f, float smooth = 25.0f, float jump = 200.0f) {
    ClampedDiscontinuityParams p;
    p.scale = 1000.0f;
    p.relativeThreshold = rel;
    p.smoothBelow = smooth;
    p.jumpAbove = jump;
    return p;
}
// Runs one 2 x 2 block, given row by row, through the filter as a single band on the calling
// thread and returns the one coarse pixel. Zero is passed as the invalid depth.
unsigned short halveBlock(int tl, int tr, int bl, int br, const ClampedDiscontinuityParams& p) {
    CVD::Image<unsigned short> in(CVD::ImageRef(2, 2)), out(CVD::ImageRef(1, 1));
    in[0][0] = static_cast<unsigned short>(tl);
    in[0][1] = static_cast<unsigned short>(tr);
    in[1][0] = static_cast<unsigned short>(bl);
    in[1][1] = static_cast<unsigned short>(br);
    filterDepthDiscontinuities(in, p, 0, out, CVD::ImageRef(0, 0), 1, nullptr);
    return out[0][0];
}
// Builds a depth image that depends on nothing but size and seed, so a failing comparison can be
// repeated. About one pixel in nine is 0 (invalid); the others lie between 800 and 1998. The ramp
// wraps at 900, which puts large depth steps next to smooth areas, so both kinds of block occur.
CVD::Image<unsigned short> randomDepth(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    CVD::Image<unsigned short> img(CVD::ImageRef(w, h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img[y][x] = rng() % 9 == 0 ? 0 : static_cast<unsigned short>(800 + (x * 7 + y * 3) % 900 + rng() % 300);
    return img;
}
} // namespace

TEST(Fixed16, WeightsOfThirds) {
    // The fixed-point unit is 65536: 0.3333 * 65536 is about 21843.1 and a true third gives
    // 21845.3. The two weights therefore differ by 2, and code that swaps one for the other
    // changes results.
    EXPECT_EQ(toFixed16(0.3333f), 21843);
    EXPECT_EQ(toFixed16(1.0f / 3.0f), 21845);
    EXPECT_EQ(toFixed16(-0.5f), -32768);
}

TEST(DepthHalving, WorkedExamples) {
    const auto p = params(0.0f, 25.0f, 200.0f);
    // Zeros are left out of the mean: {0, 1000, 1000, 1000} gives 1000, not 750, and {0, 10, 20,
    // 15} gives 45 / 3 = 15. Across a jump the result is one of the input depths, not a blend:
    // {1000, 1010, 3000, 3005} gives 1010, where the mean would be about 2003, a depth at which
    // nothing was measured.
    struct Case {
        int tl, tr, bl, br;
        ClampedDiscontinuityParams prm;
        int expect;
    } cases[] = {
        {1000, 1000, 1000, 1000, p, 1000},
        {1000, 1010, 3000, 3005, p, 1010},
        {0, 1000, 1000, 1000, p, 1000},
        {0, 10, 20, 15, p, 15},
        {0, 0, 0, 0, p, 0},
        {1000, 1100, 1000, 1100, params(0.025f, 25.0f, 200.0f), 1000},
        {10, 11, 0, 0, params(0.0f, 25.0f, 200.0f), 10},
    };
    for (const Case& c : cases) EXPECT_EQ(halveBlock(c.tl, c.tr, c.bl, c.br, c.prm), c.expect) << c.tl << "," << c.tr;
}

TEST(DepthHalving, SizeChecks) {
    // The offset counts output pixels. A 5 wide output needs 10 input columns of the 8 there are.
    // Three output rows from row 2 need 2 * (2 + 3) = 10 input rows, but from row 1 they need
    // exactly 8, which is the largest fit.
    CVD::Image<unsigned short> in(CVD::ImageRef(8, 8), 5), wide(CVD::ImageRef(5, 4)), tall(CVD::ImageRef(4, 3));
    EXPECT_THROW(filterDepthDiscontinuities(in, params(), 0, wide, CVD::ImageRef(0, 0), 1, nullptr), HVInternalException);
    EXPECT_THROW(filterDepthDiscontinuities(in, params(), 0, tall, CVD::ImageRef(0, 2), 1, nullptr), HVInternalException);
    EXPECT_NO_THROW(filterDepthDiscontinuities(in, params(), 0, tall, CVD::ImageRef(0, 1), 1, nullptr));
}

TEST(RgbHalving, WorkedExamplesAndWidening) {
    CVD::Image<Rgb> in(CVD::ImageRef(2, 2)), out(CVD::ImageRef(1, 1));
    in[0][0] = Rgb(10, 20, 30);
    in[0][1] = Rgb(11, 21, 31);
    in[1][0] = Rgb(12, 22, 32);
    in[1][1] = Rgb(13, 23, 33);
    const Rgb marker(245, 59, 229);
    resampleRgbImage(in, out, CVD::ImageRef(0, 0), 1, nullptr);
    // The mean is truncated: (10 + 11 + 12 + 13) / 4 = 11.5 becomes 11.
    EXPECT_EQ(out[0][0], Rgb(11, 21, 31));
    resampleRgbImage(in, marker, out, CVD::ImageRef(0, 0), 1, nullptr);
    EXPECT_EQ(out[0][0], Rgb(11, 21, 31));
    in[0][0] = marker;
    resampleRgbImage(in, marker, out, CVD::ImageRef(0, 0), 1, nullptr);
    // The marker pixel is left out and the divisor drops to three: (11 + 12 + 13) / 3 = 12. Mixing
    // it in would tint the edges of marked areas.
    EXPECT_EQ(out[0][0], Rgb(12, 22, 32));
    in.fill(marker);
    resampleRgbImage(in, marker, out, CVD::ImageRef(0, 0), 1, nullptr);
    // With no unmarked pixel left there is nothing to average, so the marker itself carries over
    // to the coarse image.
    EXPECT_EQ(out[0][0], marker);

    CVD::Image<Rgb> src(CVD::ImageRef(2, 1));
    src[0][0] = marker;
    // One step away from the marker in blue: the match is exact, so this pixel stays opaque.
    src[0][1] = Rgb(245, 59, 228);
    CVD::Image<Rgba> wide(CVD::ImageRef(3, 2), Rgba(1, 2, 3, 4));
    convertRgbToRgba(src, marker, wide, 1, nullptr);
    EXPECT_EQ(wide[0][0].alpha, 0);
    EXPECT_EQ(wide[0][1].alpha, 255);
    EXPECT_EQ(wide[0][2], Rgba(1, 2, 3, 4)); // outside the common size: untouched
    EXPECT_EQ(wide[1][0], Rgba(1, 2, 3, 4));
}

TEST(DepthRescale, BorderRulesAndChecks) {
    CVD::Image<unsigned short> in(CVD::ImageRef(2, 2)), out(CVD::ImageRef(4, 4), 7);
    in[0][0] = 1000;
    in[0][1] = 1010;
    in[1][0] = 1020;
    in[1][1] = 1030;
    const auto p = params(0.0f, 25.0f, 90.0f);
    // Output pixel i samples (i + 0.5) * 2 / 4 - 0.5, so indices 0 to 3 map to -0.25, 0.25, 0.75
    // and 1.25. Index 0 lies before the input and gets the fill value 9; index 3 lies past the
    // last input pair and repeats index 2.
    rescaleDepthImage(in, out, p, 0, 9, false, 1, nullptr);
    // The loop includes both mixed corners, (3, 0) and (0, 3): there the fill value wins over
    // copying the neighbour.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(out[0][i], 9);
        EXPECT_EQ(out[i][0], 9);
    }
    EXPECT_EQ(out[1][3], out[1][2]);
    EXPECT_EQ(out[3][1], out[2][1]);
    EXPECT_EQ(out[3][2], out[2][2]);
    // (1, 1) samples (0.25, 0.25): 1000 + 0.25 * 10 + 0.25 * 20 = 1007.5 -> 1008.
    EXPECT_EQ(out[1][1], 1008);
    // At equal size, index 0 samples position 0 exactly and still counts as border, so a rescale
    // to the same size is not a plain copy.
    CVD::Image<unsigned short> same(CVD::ImageRef(2, 2));
    rescaleDepthImage(in, same, p, 0, 9, false, 1, nullptr);
    EXPECT_EQ(same[0][0], 9);
    EXPECT_EQ(same[1][0], 9);
    EXPECT_EQ(same[0][1], 9);
    // Interpolation works on pairs of columns, so a width of 1 is refused both as input and as
    // output.
    CVD::Image<unsigned short> thin(CVD::ImageRef(1, 4)), wideOut(CVD::ImageRef(1, 8));
    EXPECT_THROW(rescaleDepthImage(thin, out, p, 0, 0, false, 1, nullptr), HVInternalException);
    EXPECT_THROW(rescaleDepthImage(in, wideOut, p, 0, 0, false, 1, nullptr), HVInternalException);
}

TEST(DepthRescale, ZeroWeightNeverDividesZeroByZero) {
    // Position exactly on an input row whose valid pixel has zero weight: input rows
    // 0 and 1, only the bottom pair valid, sampled at fy = 0.
    CVD::Image<unsigned short> in(CVD::ImageRef(3, 3), 0), out(CVD::ImageRef(3, 3), 1);
    in[1][0] = 500;
    in[1][1] = 500;
    in[2][0] = 700;
    in[2][1] = 700;
    in[0][2] = 0;
    // kx = ky = 1: sx = x, sy = y; pixel (1, 1) samples (1, 1) exactly: TL = in(1,1) valid.
    // Pixel at sx = 1, sy = 1 with TL invalid and others zero weight: craft via the
    // row above: sample (1, 0) is fill; use a 4x4 input scaled from 3x3 positions instead.
    CVD::Image<unsigned short> in2(CVD::ImageRef(4, 4), 0), out2(CVD::ImageRef(4, 4), 1);
    in2[2][2] = 800; // BR of the block at (1, 1) only; weight fx * fy = 0 at an exact position
    // The jump limit of 90000 exceeds the largest possible difference between two 16-bit depths,
    // 65535, which keeps jump handling out of this case.
    rescaleDepthImage(in2, out2, params(0.0f, 25.0f, 90000.0f), 0, 0, true, 1, nullptr);
    EXPECT_EQ(out2[1][1], 800); // nearest valid, not 0 / 0
    rescaleDepthImage(in, out, params(0.0f, 25.0f, 90000.0f), 0, 0, true, 1, nullptr);
    // The sample falls exactly on a valid pixel, which takes the full weight. The invalid pixels
    // to its right and the 700 below must not pull the result away from 500.
    EXPECT_EQ(out[1][1], 500);
}

TEST(Bands, SplitTableAndLimits) {
    // Ten rows in four bands give 10 / 4 = 2 rows per band, and the last band also takes the
    // remainder: 10 - 3 * 2 = 4.
    CVD::Image<unsigned short> ten(CVD::ImageRef(4, 10));
    ImageBands<unsigned short> b(ten, 4);
    EXPECT_EQ(b.rowsPerBand(), 2);
    const int expectRows[4] = {2, 2, 2, 4};
    for (int i = 0; i < 4; ++i) {
        auto& band = b.nextBand();
        EXPECT_EQ(band.size().y, expectRows[i]);
        // A band is a view into the image's own memory, so writing to it writes the image.
        EXPECT_EQ(band.data(), ten[2 * i]);
    }
    EXPECT_THROW(b.nextBand(), HVInternalException);
    CVD::Image<unsigned short> three(CVD::ImageRef(4, 3));
    // Three rows in four bands would leave bands with no rows.
    EXPECT_THROW(ImageBands<unsigned short>(three, 4), HVInternalException);
    CVD::Image<unsigned short> many(CVD::ImageRef(4, 100));
    // 100 rows would be enough for 33 bands, so it is the limit of 32 bands that refuses this.
    EXPECT_THROW(ImageBands<unsigned short>(many, 33), HVInternalException);
    EXPECT_NO_THROW(ImageBands<unsigned short>(many, 32));
}

TEST(Bands, BandedResultsEqualSingleBand) {
    ThreadPool pool(8);
    const auto p = params(0.02f, 25.0f, 200.0f);
    // The row counts cover one row per band (4), very uneven bands (7 splits into 1, 1, 1, 4), a
    // small remainder (33 splits into 8, 8, 8, 9) and an even split (64).
    for (int rows : {4, 7, 33, 64}) {
        const auto in = randomDepth(50, 2 * rows, 3u + rows);
        CVD::Image<unsigned short> one(CVD::ImageRef(25, rows)), banded(CVD::ImageRef(25, rows));
        filterDepthDiscontinuities(in, p, 0, one, CVD::ImageRef(0, 0), 1, nullptr);
        filterDepthDiscontinuities(in, p, 0, banded, CVD::ImageRef(0, 0), 4, &pool);
        EXPECT_TRUE(std::equal(one.begin(), one.end(), banded.begin())) << rows;
        // Rescale: every band count from 2 to rows, also one band per row, where a
        // band's first row lies in the bottom border.
        for (int bands : {2, 3, std::min(rows, 32)}) {
            // From a 50 x 2 * rows input, these sizes widen while halving the height, shrink both
            // sides, and keep the size.
            for (auto outSize : {CVD::ImageRef(80, rows), CVD::ImageRef(31, rows), CVD::ImageRef(50, 2 * rows)}) {
                if (outSize.y < bands) continue;
                CVD::Image<unsigned short> r1(outSize), rb(outSize);
                rescaleDepthImage(in, r1, p, 0, 0, false, 1, nullptr);
                rescaleDepthImage(in, rb, p, 0, 0, false, static_cast<unsigned char>(bands), &pool);
                EXPECT_TRUE(std::equal(r1.begin(), r1.end(), rb.begin())) << rows << " " << bands;
            }
        }
    }
    {
        // A strong enlargement: the last bands start deep in the bottom border, far below
        // the last interpolated row they copy.
        CVD::Image<unsigned short> small(CVD::ImageRef(2, 2));
        small[0][0] = 1000, small[0][1] = 1010, small[1][0] = 1020, small[1][1] = 1030;
        // With 32 bands each has 31250 rows. Row 749499 samples y = 0.998999, just short of the
        // last input row, so bands 24 to 31, starting at row 750000, hold no interpolated row of
        // their own. They must work out the row to copy without relying on another band having
        // finished.
        CVD::Image<unsigned short> r1(CVD::ImageRef(3, 1000000)), rb(CVD::ImageRef(3, 1000000));
        rescaleDepthImage(small, r1, p, 0, 0, false, 1, nullptr);
        rescaleDepthImage(small, rb, p, 0, 0, false, 32, &pool);
        EXPECT_TRUE(std::equal(r1.begin(), r1.end(), rb.begin()));
        EXPECT_EQ(rb[999999][1], r1[749499][1]); // the last interpolated row
        // The fill value is 0, so this rules out both runs agreeing merely because the row was
        // filled.
        EXPECT_NE(rb[999999][1], 0);
    }
    CVD::Image<Rgb> c(CVD::ImageRef(40, 40)), h1(CVD::ImageRef(20, 20)), hb(CVD::ImageRef(20, 20));
    for (int i = 0; i < 1600; ++i) c.data()[i] = Rgb(i & 255, (i * 3) & 255, (i * 7) & 255);
    // One marker pixel makes the banded run go through the shortened mean as well.
    c[5][5] = Rgb(245, 59, 229);
    resampleRgbImage(c, Rgb(245, 59, 229), h1, CVD::ImageRef(0, 0), 1, nullptr);
    resampleRgbImage(c, Rgb(245, 59, 229), hb, CVD::ImageRef(0, 0), 5, &pool);
    EXPECT_TRUE(std::equal(h1.begin(), h1.end(), hb.begin()));
    resampleRgbImage(c, h1, CVD::ImageRef(0, 0), 1, nullptr);
    resampleRgbImage(c, hb, CVD::ImageRef(0, 0), 3, &pool);
    EXPECT_TRUE(std::equal(h1.begin(), h1.end(), hb.begin()));
    CVD::Image<Rgba> a1(CVD::ImageRef(40, 40)), ab(CVD::ImageRef(40, 40));
    convertRgbToRgba(c, Rgb(245, 59, 229), a1, 1, nullptr);
    convertRgbToRgba(c, Rgb(245, 59, 229), ab, 6, &pool);
    EXPECT_TRUE(std::equal(a1.begin(), a1.end(), ab.begin()));
    // The split belongs to the pool's owner thread.
    bool threw = false;
    // The exception has to be caught inside the thread, because one that leaves a std::thread
    // function ends the process. The flag is read after join(), which orders the write before the
    // read.
    std::thread other([&] {
        CVD::Image<unsigned short> o(CVD::ImageRef(25, 4));
        const auto in = randomDepth(50, 8, 1);
        try {
            filterDepthDiscontinuities(in, p, 0, o, CVD::ImageRef(0, 0), 2, &pool);
        } catch (const HVInternalException&) {
            threw = true;
        }
    });
    other.join();
    EXPECT_TRUE(threw);
}

TEST(Bands, SizeChecksFailOnTheCallersThread) {
    // The lower bands would fail their size check on worker threads; the caller gets the
    // exception instead of the process ending.
    ThreadPool pool(4);
    // The 4 x 8 output needs 16 input rows. Split into four bands of two rows, the upper two would
    // fit the 8 rows on their own and the lower two would not, so the check has to cover the whole
    // output before the split.
    CVD::Image<unsigned short> in(CVD::ImageRef(8, 8), 5), tall(CVD::ImageRef(4, 8)), wide(CVD::ImageRef(5, 4));
    CVD::Image<Rgb> cin(CVD::ImageRef(8, 8)), ctall(CVD::ImageRef(4, 8));
    EXPECT_THROW(filterDepthDiscontinuities(in, params(), 0, tall, CVD::ImageRef(0, 0), 4, &pool), HVInternalException);
    EXPECT_THROW(filterDepthDiscontinuities(in, params(), 0, wide, CVD::ImageRef(0, 0), 4, &pool), HVInternalException);
    EXPECT_THROW(resampleRgbImage(cin, ctall, CVD::ImageRef(0, 0), 4, &pool), HVInternalException);
    EXPECT_THROW(resampleRgbImage(cin, Rgb(245, 59, 229), ctall, CVD::ImageRef(0, 0), 4, &pool), HVInternalException);
    CVD::Image<unsigned short> column(CVD::ImageRef(1, 8)), thin(CVD::ImageRef(1, 8));
    EXPECT_THROW(rescaleDepthImage(in, column, params(), 0, 0, false, 4, &pool), HVInternalException);
    EXPECT_THROW(rescaleDepthImage(thin, tall, params(), 0, 0, false, 4, &pool), HVInternalException);
    // The pool is still usable afterwards.
    CVD::Image<unsigned short> half(CVD::ImageRef(4, 4));
    filterDepthDiscontinuities(in, params(), 0, half, CVD::ImageRef(0, 0), 2, &pool);
    EXPECT_EQ(half[3][3], 5);
}

// ---------------------------------------------------------------- pyramids

TEST(Pyramid, LayoutSizesAndChecks) {
    SimpleImagePyramid<unsigned char> g;
    g.allocate(CVD::ImageRef(640, 480), 0, true);
    // Sides halve rounding down: 640 >> 8 = 2 and 480 >> 8 = 1, while level 9 would have no rows.
    EXPECT_EQ(g.highestLevel(), 8);
    EXPECT_EQ(g.imageAtLevel(8).size(), CVD::ImageRef(2, 1));
    // Every level's bytes are rounded up to a multiple of 128, which keeps the next level aligned.
    // The pixels alone take 409587 bytes; for example, the 80 x 60 level grows from 4800 to 4864
    // and the 2 x 1 level from 2 to 128.
    EXPECT_EQ(g.byteSize(), 410112);
    for (int l = 0; l <= 8; ++l) {
        const auto& im = g.imageAtLevel(l);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(im.data()) % 128, 0u);
        for (int y = 0; y < im.size().y; ++y)
            for (int x = 0; x < im.size().x; ++x) ASSERT_EQ(im[y][x], 0);
    }
    SimpleImagePyramid<unsigned short> d;
    d.allocate(CVD::ImageRef(640, 480), 0, true);
    EXPECT_EQ(d.byteSize(), 819584);
    SimpleImagePyramid<Rgb> c;
    c.allocate(CVD::ImageRef(640, 480), 0, true);
    EXPECT_EQ(c.byteSize(), 1229312);
    // All these failures share one exception type, so the message text is what tells which check
    // refused the call. A call that returns normally is reported too.
    auto expectContext = [](auto fn, const char* ctx) {
        try {
            fn();
            ADD_FAILURE() << ctx;
        } catch (const HVInternalException& e) {
            EXPECT_NE(std::string(e.what()).find(ctx), std::string::npos) << e.what();
        }
    };
    expectContext([&] { g.allocate(CVD::ImageRef(0, 480), 0, true); }, ": Bad size given!");
    expectContext([&] { g.allocate(CVD::ImageRef(-1, 480), 0, true); }, ": Bad size given!");
    // Level 9 of a 64 x 48 base would also be empty, yet the level error is expected, so that
    // check comes before the memory is sized.
    expectContext([&] { g.allocate(CVD::ImageRef(64, 48), 9, true); }, ": Bad level argument given!");
    // The last argument is the end level; it has to lie above the start level.
    expectContext([&] { g.allocate(CVD::ImageRef(64, 48), 3, true, 3); }, ": Bad level argument given!");
    // Level 1 of a 1 x 1 base has no pixels, which surfaces as a failed allocation rather than a
    // level error.
    expectContext([&] { g.allocate(CVD::ImageRef(1, 1), 1, true); }, "SimpleImagePyramid::allocate(): Couldn't allocate memory!");
    SimpleImagePyramid<unsigned char> fresh;
    expectContext([&] { fresh.imageAtLevel(0); }, "SimpleImagePyramid::imageAtLevel()");
    // Starting at level 2, a 64 x 48 base has levels 2 to 5, since 48 >> 6 is 0. The requests
    // below miss that range on both sides.
    g.allocate(CVD::ImageRef(64, 48), 2, true);
    expectContext([&] { g.imageAtLevel(10); }, ": Bad level argument given!");
    expectContext([&] { g.imageAtLevel(1); }, ": Bad level argument given!");
    expectContext([&] { g.imageAtLevel(7); }, ": Bad level argument given!");
    g.allocate(CVD::ImageRef(16, 16), 0, true);
    EXPECT_FALSE(g.levelExists(5, true));
    EXPECT_EQ(g.highestLevel(), 4);
}

TEST(Pyramid, CopyRowsRgbTakesTheCommonPart) {
    // Both views contiguous but of different widths: the common part row by row, not
    // one block that would shift every row after the first.
    CVD::Image<Rgb> src(CVD::ImageRef(3, 2)), dst(CVD::ImageRef(2, 3), Rgb(9, 9, 9));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) src[y][x] = Rgb(x, y, 0);
    copyImageRowsRgb(dst, src);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) EXPECT_EQ(dst[y][x], Rgb(x, y, 0));
    // The source has two rows, so the third destination row keeps its old content.
    EXPECT_EQ(dst[2][0], Rgb(9, 9, 9));
    CVD::Image<Rgb> same(CVD::ImageRef(3, 2));
    copyImageRowsRgb(same, src);
    EXPECT_TRUE(std::equal(same.begin(), same.end(), src.begin()));
}

TEST(Pyramid, GreyColourAndDepthBuilds) {
    CVD::Image<unsigned char> src(CVD::ImageRef(4, 4), 0);
    src[0][0] = 1;
    src[0][1] = 2;
    src[1][0] = 3;
    src[1][1] = 4;
    SimpleImagePyramid<unsigned char> g;
    SimpleImagePyramid<unsigned char>::buildFromImage(src, 0, g, -1);
    // Truncated mean: (1 + 2 + 3 + 4) >> 2 = 2.
    EXPECT_EQ(g.imageAtLevel(1)[0][0], 2);
    EXPECT_EQ(g.imageAtLevel(2)[0][0], (2 + 0 + 0 + 0) >> 2);
    // End level -1 builds as high as the size allows; 0 stops at the copied base. Level 1 held 2
    // after the previous build, so reading 0 also shows that reusing a pyramid leaves no stale
    // pixels.
    SimpleImagePyramid<unsigned char>::buildFromImage(src, 0, g, 0);
    EXPECT_EQ(g.imageAtLevel(1)[0][0], 0); // only copied
    // A base one pixel wide has no level 1, as 1 >> 1 is 0.
    CVD::Image<unsigned char> thin(CVD::ImageRef(1, 4), 1);
    EXPECT_THROW(SimpleImagePyramid<unsigned char>::buildFromImage(thin, 0, g, -1), HVInternalException);
    // A start level with no level above it is a level error, whatever the base size.
    try {
        // The implied base would be 200 * 512 = 102400 pixels a side, so a size check made first
        // would hide the level error.
        SimpleImagePyramid<unsigned char>::buildFromImage(CVD::Image<unsigned char>(CVD::ImageRef(200, 200), 1), 9, g, -1);
        ADD_FAILURE() << "start level 9 accepted";
    } catch (const HVInternalException& e) {
        EXPECT_NE(std::string(e.what()).find(": Bad level argument given!"), std::string::npos) << e.what();
    }
    // Only the levels from the start level up hold pixels: a base of 8800 x 8000 is fine.
    SimpleImagePyramid<unsigned char>::buildFromImage(CVD::Image<unsigned char>(CVD::ImageRef(1100, 1000), 7), 3, g, -1);
    EXPECT_EQ(g.baseSize(), CVD::ImageRef(8800, 8000));
    // 8800 x 8000 could be halved further, but level 9 is the top level. Its size is 8800 >> 9 =
    // 17 by 8000 >> 9 = 15.
    EXPECT_EQ(g.highestLevel(), 9);
    EXPECT_EQ(g.imageAtLevel(9).size(), CVD::ImageRef(17, 15));
    EXPECT_EQ(g.imageAtLevel(9)[14][16], 7);

    CVD::Image<Rgb> col(CVD::ImageRef(2, 2));
    col[0][0] = Rgb(245, 59, 229);
    col[0][1] = Rgb(11, 21, 31);
    col[1][0] = Rgb(12, 22, 32);
    col[1][1] = Rgb(13, 23, 33);
    SimpleImagePyramid<Rgb> cp;
    SimpleImagePyramid<Rgb>::buildFromImage(col, 0, Rgb(245, 59, 229), cp, -1);
    EXPECT_EQ(cp.imageAtLevel(1)[0][0], Rgb(12, 22, 32));

    ThreadPool pool(4);
    const auto prm = params(0.01f, 25.0f, 200.0f);
    CVD::Image<unsigned short> dsrc(CVD::ImageRef(8, 8), 1000);
    SimpleImagePyramid<unsigned short> dp;
    // An end level equal to the start level is refused here, unlike in the grey build, which then
    // just copies.
    EXPECT_THROW(SimpleImagePyramid<unsigned short>::buildFromImage(dsrc, 0, dp, prm, 0, 1, nullptr, 0.0f),
                 HVInternalException);
    SimpleImagePyramid<unsigned short>::buildFromImage(dsrc, 0, dp, prm, -1, 1, nullptr, 0.5f);
    EXPECT_EQ(dp.highestLevel(), 3);
    for (int l = 1; l <= 3; ++l) EXPECT_EQ(dp.imageAtLevel(l)[0][0], 1000) << l;
    // Minimum support: a 2 x 2 block with one valid pixel clears its coarse pixel.
    dsrc.fill(0);
    dsrc[0][0] = 900;
    dsrc[2][2] = 900;
    dsrc[2][3] = 910;
    // One valid pixel of four is a support of 0.25, below the required 0.5, so that coarse pixel
    // is cleared. The block at (2, 2) has two of four, exactly 0.5, and is kept: the limit is
    // inclusive.
    SimpleImagePyramid<unsigned short>::buildFromImage(dsrc, 0, dp, prm, -1, 1, nullptr, 0.5f);
    EXPECT_EQ(dp.imageAtLevel(1)[0][0], 0);
    EXPECT_EQ(dp.imageAtLevel(1)[1][1], 900); // a jump to the invalid pair: the smaller of the two
    // A required support of 0 switches the clearing off, so the lone 900 survives.
    SimpleImagePyramid<unsigned short>::buildFromImage(dsrc, 0, dp, prm, -1, 1, nullptr, 0.0f);
    EXPECT_EQ(dp.imageAtLevel(1)[0][0], 900);
    // Banded levels match one band: 101 x 50 is split, 100 x 50 is not.
    for (int w : {100, 101}) {
        const auto big = randomDepth(w, 50, 9);
        SimpleImagePyramid<unsigned short> a, b;
        SimpleImagePyramid<unsigned short>::buildFromImage(big, 0, a, prm, -1, 1, nullptr, 0.0f);
        SimpleImagePyramid<unsigned short>::buildFromImage(big, 0, b, prm, -1, 4, &pool, 0.0f);
        for (int l = 0; l <= a.highestLevel(); ++l)
            EXPECT_TRUE(std::equal(a.imageAtLevel(l).begin(), a.imageAtLevel(l).end(), b.imageAtLevel(l).begin()));
    }
    // 100 x 50 (5,000 pixels) is halved in one band, 101 x 50 in bands on the pool.
    for (int w : {100, 101}) {
        // A new pool for each width is essential: it starts without threads and creates them when
        // work arrives, so the thread count reveals whether this build was split.
        ThreadPool fresh(4);
        SimpleImagePyramid<unsigned short> q;
        SimpleImagePyramid<unsigned short>::buildFromImage(randomDepth(w, 50, 9), 0, q, prm, -1, 4, &fresh, 0.0f);
        EXPECT_EQ(fresh.threadCount() > 0, w == 101) << w;
    }
    // Start level 1: the pyramid's base is twice the source.
    SimpleImagePyramid<unsigned short> s1;
    SimpleImagePyramid<unsigned short>::buildFromImage(randomDepth(40, 30, 2), 1, s1, prm, 3, 1, nullptr, 0.0f);
    EXPECT_EQ(s1.baseSize(), CVD::ImageRef(80, 60));
    // The end level caps the pyramid at 3, although 80 x 60 would allow level 5. Level 3 is 80 >>
    // 3 = 10 by 60 >> 3 = 7.
    EXPECT_EQ(s1.highestLevel(), 3);
    EXPECT_EQ(s1.imageAtLevel(3).size(), CVD::ImageRef(10, 7));
}
