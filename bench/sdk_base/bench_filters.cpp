// Filters and pyramids in MB/s of input beside memcpy of the same bytes, and the
// end-to-end latency of decoding one keyframe's depth and colour with its pyramid.
#include "BenchData.h"
#include "TestEncoders.h"
#include "qbase/FrameImages.h"
#include "qbase/ImageFilters.h"
#include "qbase/ImagePyramid.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {
using Rgb = CVD::Rgb<unsigned char>;
// The "size" argument is an index into this table, so sizes and sizesBands must grow with it. Both
// entries divide by 8, which makes the halved, three-quarter and 8-pixel block dimensions below
// come out exact.
const CVD::ImageRef kSizes[] = {{640, 480}, {1920, 1440}};

CVD::Image<unsigned short> depthImage(CVD::ImageRef s) {
    const auto v = benchdata::noisyDepthWithHoles(s.x, s.y);
    CVD::Image<unsigned short> img(s);
    // The length comes from the vector, not the image: v has to hold two-byte samples in row order
    // and no more than s.x * s.y of them.
    std::memcpy(img.data(), v.data(), v.size() * 2);
    return img;
}
CVD::Image<Rgb> colourImage(CVD::ImageRef s) {
    const auto v = benchdata::photoLike(s.x, s.y);
    CVD::Image<Rgb> img(s);
    // v.size() serves directly as the byte count, so photoLike has to deliver three one-byte
    // channels per pixel. The cast to void* marks the raw write into a class type as intended,
    // which GCC would otherwise warn about.
    std::memcpy(static_cast<void*>(img.data()), v.data(), v.size());
    return img;
}
// Halving, rescaling and the depth pyramid share this set, so a change here shifts the results of
// all three.
ClampedDiscontinuityParams kParams{1000.0f, 0.02f, 25.0f, 200.0f};

// n is the input size of one iteration. Call this after the timing loop, when iterations() holds
// the final count; the library then divides the product by the measured time.
void bytes(benchmark::State& st, std::size_t n) { st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n)); }

void BM_Memcpy(benchmark::State& st) {
    const CVD::ImageRef s = kSizes[st.range(0)];
    const std::size_t n = static_cast<std::size_t>(s.x) * s.y * 3;
    // Filling both vectors here touches their pages before timing starts, so the loop measures
    // copying and not first-access page faults.
    std::vector<char> a(n, 1), b(n);
    for (auto _ : st) {
        std::memcpy(b.data(), a.data(), n);
        benchmark::ClobberMemory();
    }
    bytes(st, n);
}

// range(1): bands (1 = calling thread only, 4 = banded on a pool).
void BM_DepthHalving(benchmark::State& st) {
    const CVD::ImageRef s = kSizes[st.range(0)];
    const auto in = depthImage(s);
    CVD::Image<unsigned short> out(CVD::ImageRef(s.x / 2, s.y / 2));
    // The pool is built outside the timed loop even for one band. A run with bands = 1 passes
    // nullptr instead, so it stays on the calling thread.
    ThreadPool pool(8);
    const auto bands = static_cast<unsigned char>(st.range(1));
    for (auto _ : st) filterDepthDiscontinuities(in, kParams, 0, out, CVD::ImageRef(0, 0), bands, bands > 1 ? &pool : nullptr);
    // Only input counts: 640 x 480 x 2 = 614,400 bytes per iteration, although the output has a
    // quarter of the pixels.
    bytes(st, static_cast<std::size_t>(s.x) * s.y * 2);
}

void BM_RgbHalvingMarker(benchmark::State& st) {
    const CVD::ImageRef s = kSizes[st.range(0)];
    const auto in = colourImage(s);
    CVD::Image<Rgb> out(CVD::ImageRef(s.x / 2, s.y / 2));
    ThreadPool pool(8);
    const auto bands = static_cast<unsigned char>(st.range(1));
    for (auto _ : st)
        resampleRgbImage(in, kInvalidColourMarker, out, CVD::ImageRef(0, 0), bands, bands > 1 ? &pool : nullptr);
    bytes(st, static_cast<std::size_t>(s.x) * s.y * 3);
}

void BM_RgbToRgba(benchmark::State& st) {
    const CVD::ImageRef s = kSizes[st.range(0)];
    const auto in = colourImage(s);
    CVD::Image<CVD::Rgba<unsigned char>> out(s);
    ThreadPool pool(8);
    const int bands = static_cast<int>(st.range(1));
    for (auto _ : st) convertRgbToRgba(in, kInvalidColourMarker, out, bands, bands > 1 ? &pool : nullptr);
    // Counts the three input bytes per pixel, not the four written, which keeps the rate
    // comparable with BM_Memcpy at the same size.
    bytes(st, static_cast<std::size_t>(s.x) * s.y * 3);
}

void BM_DepthRescale(benchmark::State& st) {
    const CVD::ImageRef s = kSizes[st.range(0)];
    const auto in = depthImage(s);
    // The multiplication has to come before the division: 640 * 3 / 4 is 480, while 3 / 4 on its
    // own is 0 in integers.
    CVD::Image<unsigned short> out(CVD::ImageRef(s.x * 3 / 4, s.y * 3 / 4));
    ThreadPool pool(8);
    const auto bands = static_cast<unsigned char>(st.range(1));
    for (auto _ : st) rescaleDepthImage(in, out, kParams, 0, 0, false, bands, bands > 1 ? &pool : nullptr);
    bytes(st, static_cast<std::size_t>(s.x) * s.y * 2);
}

void BM_PyramidGrey(benchmark::State& st) {
    const CVD::ImageRef s = kSizes[st.range(0)];
    CVD::Image<unsigned char> in(s);
    // The cast wraps modulo 256, and because 13 is odd, 256 consecutive pixels take each grey
    // value once. The largest product, about 36 million, fits in an int.
    for (int i = 0; i < s.x * s.y; ++i) in.data()[i] = static_cast<unsigned char>(i * 13);
    for (auto _ : st) {
        // A new pyramid per iteration puts its construction and destruction inside the measured
        // time.
        SimpleImagePyramid<unsigned char> p;
        SimpleImagePyramid<unsigned char>::buildFromImage(in, 0, p, -1);
    }
    bytes(st, static_cast<std::size_t>(s.x) * s.y);
}

void BM_PyramidColour(benchmark::State& st) {
    const CVD::ImageRef s = kSizes[st.range(0)];
    const auto in = colourImage(s);
    for (auto _ : st) {
        SimpleImagePyramid<Rgb> p;
        SimpleImagePyramid<Rgb>::buildFromImage(in, 0, kInvalidColourMarker, p, -1);
    }
    bytes(st, static_cast<std::size_t>(s.x) * s.y * 3);
}

void BM_PyramidDepth(benchmark::State& st) {
    const CVD::ImageRef s = kSizes[st.range(0)];
    const auto in = depthImage(s);
    ThreadPool pool(8);
    const auto bands = static_cast<unsigned char>(st.range(1));
    for (auto _ : st) {
        SimpleImagePyramid<unsigned short> p;
        SimpleImagePyramid<unsigned short>::buildFromImage(in, 0, p, kParams, -1, bands, bands > 1 ? &pool : nullptr, 0.0f);
    }
    bytes(st, static_cast<std::size_t>(s.x) * s.y * 2);
}

// One keyframe: depth (depth frame codec) + colour (RGB predictive codec) + colour pyramid.
void BM_KeyframeDecode(benchmark::State& st) {
    const CVD::ImageRef s = kSizes[st.range(0)];
    const auto depth = benchdata::smoothDepth(s.x, s.y);
    // One entry per interior step of the 8-pixel grid: 640 x 480 gives 79 * 59 = 4,661 modes, all
    // set to 5.
    std::vector<std::uint8_t> modes(static_cast<std::size_t>(s.x / 8 - 1) * (s.y / 8 - 1), 5);
    const std::string depthBlob = enc::frameBlob(8, s.x, s.y, enc::depthFrameEncode(depth, s.x, s.y, true, 0, modes, nullptr));
    const auto colour = benchdata::photoLike(s.x, s.y);
    const std::string colourBlob = enc::frameBlob(2, s.x, s.y, enc::rgbpEncode(colour.data(), s.x, s.y));
    // Both blobs were encoded above, so the loop times decoding and the colour pyramid alone; the
    // depth image gets no pyramid here.
    for (auto _ : st) {
        auto d = decodeDepthFrameImage(depthBlob, 0);
        auto c = decodeColourFrameImage(colourBlob, 0);
        SimpleImagePyramid<Rgb> p;
        SimpleImagePyramid<Rgb>::buildFromImage(c, 0, kInvalidColourMarker, p, -1);
        benchmark::DoNotOptimize(d.data());
    }
    // Five bytes per pixel are two of depth and three of colour, so the rate refers to decoded
    // pixels and not to the size of the blobs.
    bytes(st, static_cast<std::size_t>(s.x) * s.y * 5);
}

void sizes(benchmark::internal::Benchmark* b) { b->ArgNames({"size"})->Arg(0)->Arg(1); }
// Registers four runs per benchmark: (0,1), (0,4), (1,1) and (1,4).
void sizesBands(benchmark::internal::Benchmark* b) {
    b->ArgNames({"size", "bands"});
    for (int s = 0; s < 2; ++s)
        for (int bands : {1, 4}) b->Args({s, bands});
}
} // namespace

BENCHMARK(BM_Memcpy)->Apply(sizes)->Unit(benchmark::kMicrosecond);
// Wall-clock time is needed for the banded runs, because the default CPU time covers the calling
// thread only and would miss work done on the pool.
BENCHMARK(BM_DepthHalving)->Apply(sizesBands)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RgbHalvingMarker)->Apply(sizesBands)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RgbToRgba)->Apply(sizesBands)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DepthRescale)->Apply(sizesBands)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PyramidGrey)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PyramidColour)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PyramidDepth)->Apply(sizesBands)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_KeyframeDecode)->Apply(sizes)->Unit(benchmark::kMillisecond);
