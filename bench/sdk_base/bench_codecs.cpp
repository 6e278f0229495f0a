// Decoding speed of the SDK's codecs beside memcpy and plain zstd / LZ4 / zlib on the
// same data. Counters: bytes_per_second is decoded output; ns_per_px per pixel.
#include "BenchData.h"
#include "LegacyCodecs.h"
#include "TestEncoders.h"
#include "qbase/Png.h"
#include "qbase/DepthFrameCodec.h"
#include "qbase/NibbleCode.h"
#include "qbase/RgbPredictiveCodec.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

struct Size {
    int w, h;
};
// The size argument of the benchmarks is an index into this table. Both sizes are multiples of
// eight, so whole 8 x 8 depth blocks cover them.
const Size kSizes[] = {{640, 480}, {1920, 1440}};

std::vector<std::uint16_t> depthFor(int kind, int w, int h) {
    return kind == 0 ? benchdata::smoothDepth(w, h) : benchdata::noisyDepthWithHoles(w, h);
}
std::vector<unsigned char> colourFor(int kind, int w, int h) {
    return kind == 0 ? benchdata::photoLike(w, h) : benchdata::flatColour(w, h);
}

void finish(benchmark::State& st, std::size_t outBytes, std::size_t pixels, std::size_t encodedBytes) {
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * outBytes));
    // The library divides the pixel count by the measured time and inverts the result, so the
    // counter is in seconds per pixel and prints with a prefix, for example 2n for two
    // nanoseconds.
    st.counters["ns_per_px"] = benchmark::Counter(
        static_cast<double>(pixels) * st.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
        benchmark::Counter::kIs1000);
    st.counters["ratio"] = static_cast<double>(outBytes) / static_cast<double>(encodedBytes ? encodedBytes : 1);
}

// Depth: kind 0 smooth, 1 noisy with holes. codec: 0 memcpy, 1 nibble, 2 depth frame codec,
// 3 zstd raw, 4 lz4 raw, 5 zlib raw.
void BM_Depth(benchmark::State& st) {
    // Test data, encoding and output buffers are prepared before the loop, so their cost stays out
    // of the measured time.
    const Size sz = kSizes[st.range(0)];
    const int kind = static_cast<int>(st.range(1)), codec = static_cast<int>(st.range(2));
    const auto px = depthFor(kind, sz.w, sz.h);
    const std::string raw = enc::bytesOf(px.data(), px.size() * 2);
    std::vector<std::uint16_t> out(px.size());
    std::string encoded;
    std::vector<std::uint8_t> frame;
    switch (codec) {
    case 0: encoded = raw; break;
    case 1: encoded = enc::nibbleEncode(px.data(), px.size()); break;
    case 2: {
        // Each inner block uses mode 5, the average of left and above: 79 x 59 = 4661 blocks at
        // 640 x 480. The first row and column of blocks carry no mode.
        std::vector<std::uint8_t> modes(static_cast<std::size_t>(sz.w / 8 - 1) * (sz.h / 8 - 1), 5);
        encoded = enc::depthFrameEncode(px, sz.w, sz.h, true, 0, modes, nullptr);
        frame.assign(encoded.begin(), encoded.end());
        break;
    }
    case 3: encoded = enc::zstdCompress(raw); break;
    case 4: encoded = enc::lz4Compress(raw); break;
    case 5: encoded = enc::zlibCompress(raw); break;
    }
    // One decoder serves all iterations, so its construction is not timed. The frame is a key
    // frame, which depends on no other frame and can be decoded repeatedly.
    DepthFrameCodec dfc;
    std::vector<std::uint16_t> dfcOut;
    for (auto _ : st) {
        switch (codec) {
        case 0: std::memcpy(out.data(), encoded.data(), raw.size()); break;
        case 1:
            decodeNibbleRunLength16(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(), out.data(),
                                    static_cast<std::uint32_t>(out.size()));
            break;
        case 2: {
            int w, h;
            dfc.decode(frame, w, h, dfcOut);
            break;
        }
        case 3: ZSTD_decompress(out.data(), raw.size(), encoded.data(), encoded.size()); break;
        case 4: LZ4_decompress_safe(encoded.data(), reinterpret_cast<char*>(out.data()), static_cast<int>(encoded.size()), static_cast<int>(raw.size())); break;
        case 5: {
            // uncompress takes n as the capacity and overwrites it with the decoded size, so it is
            // set afresh each time.
            uLongf n = static_cast<uLongf>(raw.size());
            uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(encoded.data()), static_cast<uLong>(encoded.size()));
            break;
        }
        }
        // Makes the compiler assume that out is read, so that writes to it cannot be dropped as
        // dead work.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    finish(st, raw.size(), px.size(), encoded.size());
}

// Colour: kind 0 photo-like, 1 flat. codec: 0 memcpy, 1 RGB predictive, 2 zstd raw, 3 lz4 raw, 4 zlib raw, 5 PNG.
void BM_Colour(benchmark::State& st) {
    const Size sz = kSizes[st.range(0)];
    const int kind = static_cast<int>(st.range(1)), codec = static_cast<int>(st.range(2));
    const auto px = colourFor(kind, sz.w, sz.h);
    const std::string raw = enc::bytesOf(px.data(), px.size());
    std::vector<unsigned char> out(px.size());
    std::string encoded;
    switch (codec) {
    case 0: encoded = raw; break;
    case 1: encoded = enc::rgbpEncode(px.data(), sz.w, sz.h); break;
    case 2: encoded = enc::zstdCompress(raw); break;
    case 3: encoded = enc::lz4Compress(raw); break;
    case 4: encoded = enc::zlibCompress(raw); break;
    case 5: encoded = enc::pngEncode(px.data(), sz.w, sz.h, SPNG_COLOR_TYPE_TRUECOLOR, 8); break;
    }
    // Only the PNG case decodes into this image; the others write to out.
    CVD::Image<CVD::Rgb<unsigned char>> img(CVD::ImageRef(sz.w, sz.h));
    for (auto _ : st) {
        switch (codec) {
        case 0: std::memcpy(out.data(), encoded.data(), raw.size()); break;
        case 1:
            RgbPredictiveCodec::decodeInto(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(),
                                           out.data(), static_cast<std::uint64_t>(sz.w) * sz.h);
            break;
        case 2: ZSTD_decompress(out.data(), raw.size(), encoded.data(), encoded.size()); break;
        case 3: LZ4_decompress_safe(encoded.data(), reinterpret_cast<char*>(out.data()), static_cast<int>(encoded.size()), static_cast<int>(raw.size())); break;
        case 4: {
            uLongf n = static_cast<uLongf>(raw.size());
            uncompress(out.data(), &n, reinterpret_cast<const Bytef*>(encoded.data()), static_cast<uLong>(encoded.size()));
            break;
        }
        case 5: decodePngImage(encoded.data(), encoded.size(), img); break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // px holds three bytes per pixel, hence the division.
    finish(st, raw.size(), px.size() / 3, encoded.size());
}

// Yields 2 x 2 x 6 = 24 runs. BM_Depth and BM_Colour both number their codecs 0 to 5 and share
// this list, so adding a codec to just one of them calls for a separate list.
void depthArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"size", "content", "codec"});
    for (int s = 0; s < 2; ++s)
        for (int k = 0; k < 2; ++k)
            for (int c = 0; c < 6; ++c) b->Args({s, k, c});
}

// ------------------------------------------------------------------ new against old decoders
// Each iteration decodes the same frames with the present decoders (the timed path) and with
// the decoders as they stood before their fast paths; counters give both in ns per pixel, the
// speed-up old/new, whether every output byte agreed, and the label carries a hash of the output.

std::uint64_t fnv1a(const void* data, std::size_t bytes, std::uint64_t h = 1469598103934665603ull) {
    const auto* p = static_cast<const unsigned char*>(data);
    // Passing an earlier result as h continues that hash, so several buffers can be hashed as if
    // they were one.
    for (std::size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

using Clock = std::chrono::steady_clock;
// A steady clock does not jump backwards, so the difference cannot turn negative.
double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void reportPair(benchmark::State& st, double oldSeconds, double newSeconds, std::size_t pixelsPerIteration,
                bool identical, std::uint64_t hash) {
    // Both times are sums over all iterations, so the divisor is too: 0.5 s for 100 iterations of
    // 614400 pixels gives about 8.1 ns.
    const double px = static_cast<double>(pixelsPerIteration) * static_cast<double>(st.iterations());
    st.counters["old_ns_per_px"] = oldSeconds * 1e9 / px;
    st.counters["new_ns_per_px"] = newSeconds * 1e9 / px;
    st.counters["speedup"] = newSeconds > 0 ? oldSeconds / newSeconds : 0;
    st.counters["identical"] = identical ? 1 : 0;
    char label[40];
    std::snprintf(label, sizeof label, "hash=%016llx", static_cast<unsigned long long>(hash));
    st.SetLabel(label);
}

// Depth: content 0 smooth, 1 noisy with holes. Each iteration decodes a key frame whose inner
// blocks cycle through modes 0..5 and a delta frame that adds mode 6 (copy from the key frame).
void BM_DepthNewVsOld(benchmark::State& st) {
    const Size sz = kSizes[st.range(0)];
    const auto key = depthFor(static_cast<int>(st.range(1)), sz.w, sz.h);
    auto next = key;
    // The delta frame differs from the key frame by 3 at every seventh index. Holes are left at
    // zero, so both frames have the same valid pixels.
    for (std::size_t i = 0; i < next.size(); ++i)
        if (next[i] != 0 && (i % 7) == 0) next[i] = static_cast<std::uint16_t>(next[i] + 3);
    const std::size_t blocks = static_cast<std::size_t>(sz.w / 8 - 1) * (sz.h / 8 - 1);
    std::vector<std::uint8_t> keyModes(blocks), deltaModes(blocks);
    for (std::size_t i = 0; i < blocks; ++i) {
        // Mode 6 needs a reference frame, which a key frame does not have, so the key stays within
        // 0 to 5.
        keyModes[i] = static_cast<std::uint8_t>(i % 6);
        // Because 5 and 7 share no factor, this runs through all seven modes: 1, 6, 4, 2, 0, 5, 3,
        // and then again.
        deltaModes[i] = static_cast<std::uint8_t>((i * 5 + 1) % 7);
    }
    const std::string k = enc::depthFrameEncode(key, sz.w, sz.h, true, 0, keyModes, nullptr);
    const std::string d = enc::depthFrameEncode(next, sz.w, sz.h, false, 1, deltaModes, &key);
    const std::vector<std::uint8_t> kf(k.begin(), k.end()), df(d.begin(), d.end());
    DepthFrameCodec fresh;
    oldpath::DepthFrameCodec stale;
    std::vector<std::uint16_t> a1, a2, b1, b2;
    double tOld = 0, tNew = 0;
    bool same = true;
    int w = 0, h = 0;
    for (auto _ : st) {
        auto t0 = Clock::now();
        // The order matters: the delta carries number 1 and builds on key frame 0 held in the same
        // object. In the next iteration the key frame starts the sequence again.
        const int r1 = fresh.decode(kf, w, h, a1), r2 = fresh.decode(df, w, h, a2);
        const double dt = secondsSince(t0);
        tNew += dt;
        // Only this span counts as benchmark time; the old decoder's time is summed separately.
        st.SetIterationTime(dt);
        t0 = Clock::now();
        const int s1 = stale.decode(kf, w, h, b1), s2 = stale.decode(df, w, h, b2);
        tOld += secondsSince(t0);
        // Return codes are compared as well as pixels, and one mismatch keeps the flag false for
        // the rest of the run.
        same = same && r1 == s1 && r2 == s2 && a1 == b1 && a2 == b2;
    }
    // The inner call is evaluated first, so the hash covers the key frame's pixels and then the
    // delta's.
    const std::uint64_t hash = fnv1a(a2.data(), a2.size() * 2, fnv1a(a1.data(), a1.size() * 2));
    // Two frames are decoded per iteration, hence twice the pixel count.
    reportPair(st, tOld, tNew, 2 * key.size(), same, hash);
}

// Colour: content 0 photo-like, 1 flat. Besides old against new (the new path as callers get
// it, with its helper thread on large frames), the new path kept on one thread: one_thread_ns_per_px
// and threads_speedup (one thread / default). A memcpy of the decoded bytes gives memcpy_ns_per_px.
void BM_ColourNewVsOld(benchmark::State& st) {
    const Size sz = kSizes[st.range(0)];
    const auto px = colourFor(static_cast<int>(st.range(1)), sz.w, sz.h);
    const std::string encoded = enc::rgbpEncode(px.data(), sz.w, sz.h);
    const auto* in = reinterpret_cast<const unsigned char*>(encoded.data());
    const std::uint64_t pixels = static_cast<std::uint64_t>(sz.w) * sz.h;
    // Each path writes to its own buffer, so the comparison below never checks a buffer against
    // itself.
    std::vector<unsigned char> a(px.size()), b(px.size()), c(px.size()), m(px.size());
    double tOld = 0, tNew = 0, tSingle = 0, tCopy = 0;
    bool same = true;
    for (auto _ : st) {
        auto t0 = Clock::now();
        const bool r = RgbPredictiveCodec::decodeInto(in, encoded.size(), a.data(), pixels);
        const double dt = secondsSince(t0);
        tNew += dt;
        st.SetIterationTime(dt);
        t0 = Clock::now();
        const bool s = oldpath::RgbPredictiveCodec::decodeInto(in, encoded.size(), b.data(), pixels);
        tOld += secondsSince(t0);
        t0 = Clock::now();
        // The steps are taken singly because the thread choice is an argument of decode: the
        // header supplies the dimensions, the destination is set, and then decoding runs on one
        // thread. Reading the header falls inside the timed span.
        RgbPredictiveCodec::Context ctx;
        RgbPredictiveCodec::readHeader(in, encoded.size(), ctx);
        ctx.pixels = c.data();
        RgbPredictiveCodec::decode(ctx, in, encoded.size(), RgbPredictiveCodec::Threads::Single);
        tSingle += secondsSince(t0);
        t0 = Clock::now();
        std::memcpy(m.data(), a.data(), a.size());
        // Makes the copy reach memory before the clock is read, since nothing else reads m.
        benchmark::ClobberMemory();
        tCopy += secondsSince(t0);
        same = same && r == s && a == b && c == b;
    }
    reportPair(st, tOld, tNew, pixels, same, fnv1a(a.data(), a.size()));
    // Converts total seconds to nanoseconds per pixel.
    const double perPx = 1e9 / (static_cast<double>(pixels) * static_cast<double>(st.iterations()));
    st.counters["one_thread_ns_per_px"] = tSingle * perPx;
    st.counters["threads_speedup"] = tNew > 0 ? tSingle / tNew : 0;
    st.counters["memcpy_ns_per_px"] = tCopy * perPx;
}

void pairArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"size", "content"});
    for (int s = 0; s < 2; ++s)
        for (int k = 0; k < 2; ++k) b->Args({s, k});
}

} // namespace

// Manual time is needed here, since each iteration runs more than one decoder and the library
// would otherwise time them all.
BENCHMARK(BM_DepthNewVsOld)->Apply(pairArgs)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColourNewVsOld)->Apply(pairArgs)->UseManualTime()->Unit(benchmark::kMicrosecond);

// These loops hold a single decode each, so the library's own timing is used.
BENCHMARK(BM_Depth)->Apply(depthArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Colour)->Apply(depthArgs)->Unit(benchmark::kMicrosecond);
