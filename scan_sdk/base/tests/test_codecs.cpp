#include "AbortGuard.h"
#include "TestEncoders.h"
#include "qbase/Assert.h"
#include "qbase/ChunkedImage.h"
#include "qbase/DepthFrameCodec.h"
#include "qbase/MemInStreamBuffer.h"
#include "qbase/NibbleCode.h"
#include "qbase/Png.h"
#include "qbase/RgbPredictiveCodec.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <sstream>

namespace {
std::vector<std::uint16_t> smoothDepth(int w, int h, int holesPercent, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint16_t> v(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int d = 1500 + 3 * x + 2 * y + static_cast<int>(rng() % 7);
            if (static_cast<int>(rng() % 100) < holesPercent) d = 0;
            v[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint16_t>(d);
        }
    return v;
}
std::vector<unsigned char> photo(int w, int h, unsigned seed, bool flat = false) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> v(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                v[(static_cast<std::size_t>(y) * w + x) * 3 + c] =
                    flat ? static_cast<unsigned char>(40 * c + 7)
                         : static_cast<unsigned char>((x * (c + 1) + y * 2 + rng() % 16) & 255);
    return v;
}
const unsigned char* u8(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
} // namespace

// ---------------------------------------------------------------- nibble code

TEST(NibbleCode, WorkedExampleAndOptions) {
    // Z = 2, N = 2, values 10 and 3: top nibbles 2, 2, A, 1, 3.
    std::string word;
    enc::put32(word, 0x22A13000u);
    unsigned short out[4] = {9, 9, 9, 9};
    EXPECT_TRUE(decodeNibbleRunLength16(u8(word), 4, out, 4, true, 0));
    EXPECT_EQ(std::vector<unsigned short>(out, out + 4), (std::vector<unsigned short>{0, 0, 5, 3}));
    EXPECT_TRUE(decodeNibbleRunLength16(u8(word), 4, out, 4, false, 100));
    EXPECT_EQ(std::vector<unsigned short>(out, out + 4), (std::vector<unsigned short>{0, 0, 105, 98}));
    unsigned short untouched[4] = {9, 9, 9, 9};
    EXPECT_FALSE(decodeNibbleRunLength16(u8(word), 4, untouched, 4, true, 1));
    EXPECT_EQ(untouched[0], 9);
    // Zero runs keep the running sum; 8-bit sums wrap.
    const unsigned short sparse[4] = {7, 0, 0, 8};
    const std::string s = enc::nibbleEncode(sparse, 4);
    EXPECT_TRUE(decodeNibbleRunLength16(u8(s), s.size(), out, 4, true, 0));
    EXPECT_EQ(out[3], 8);
    const unsigned char wrap[2] = {255, 0};
    enc::NibbleWriter w;
    w.number(0), w.number(2), w.number(enc::zigzag(-1)), w.number(enc::zigzag(1));
    const std::string ws = w.finish();
    unsigned char o8[2];
    decodeNibbleRunLength8(u8(ws), ws.size(), o8, 2, true, 0);
    EXPECT_EQ(o8[0], wrap[0]);
    EXPECT_EQ(o8[1], 0);
}

TEST(NibbleCode, RoundTripsAndBoundedOnDamage) {
    for (int holes : {0, 30, 95}) {
        auto d = smoothDepth(37, 23, holes, 5u + holes);
        std::string s = enc::nibbleEncode(d.data(), d.size());
        std::vector<std::uint16_t> out(d.size(), 1);
        decodeNibbleRunLength16(u8(s), s.size(), out.data(), static_cast<std::uint32_t>(out.size()));
        EXPECT_EQ(out, d);
        std::vector<std::uint8_t> g(d.size());
        for (std::size_t i = 0; i < g.size(); ++i) g[i] = static_cast<std::uint8_t>(d[i] * 7);
        s = enc::nibbleEncode(g.data(), g.size(), false, 50);
        std::vector<std::uint8_t> go(g.size());
        decodeNibbleRunLength8(u8(s), s.size(), go.data(), static_cast<std::uint32_t>(go.size()), false, 50);
        EXPECT_EQ(go, g);
        // Truncated: decoding stops inside the destination.
        std::vector<std::uint16_t> cut(d.size() + 8, 0xBEEF);
        s = enc::nibbleEncode(d.data(), d.size());
        decodeNibbleRunLength16(u8(s), s.size() / 2, cut.data(), static_cast<std::uint32_t>(d.size()));
        for (std::size_t i = d.size(); i < cut.size(); ++i) EXPECT_EQ(cut[i], 0xBEEF);
    }
    // A run longer than n is cut at n.
    enc::NibbleWriter w;
    w.number(1000), w.number(0);
    const std::string big = w.finish();
    std::vector<std::uint16_t> small(4 + 4, 0xAAAA);
    decodeNibbleRunLength16(u8(big), big.size(), small.data(), 4);
    EXPECT_EQ(small[3], 0);
    EXPECT_EQ(small[4], 0xAAAA);
}

// ---------------------------------------------------------------- RGB predictive codec

TEST(RgbPredictiveCodec, TablesAndWorkedExamples) {
    RgbPredictiveCodec::buildCodeTables();
    RgbPredictiveCodec::buildDecodeTables();
    const std::uint32_t ctx0[9] = {0b0, 0b110, 0b10, 0b11100, 0b11101, 0b111100, 0b111101, 0b111110, 0b111111};
    for (int s = 0; s < 9; ++s) EXPECT_EQ(RgbPredictiveCodec::code(0, s), ctx0[s]) << s;
    EXPECT_EQ(RgbPredictiveCodec::code(7, 5), 0u); // two-bit code 00
    EXPECT_EQ(RgbPredictiveCodec::decodeEntry(7, 0), 5);
    // 1 x 1 image: k = 0, all 28 low bits are pixel data. s = 0 (ctx 7, code '100' for s = 0? check table)
    RgbPredictiveCodec::Context c;
    std::string hdr;
    enc::put32(hdr, 0x00000000u);
    ASSERT_TRUE(RgbPredictiveCodec::readHeader(u8(hdr), 4, c));
    EXPECT_EQ(c.width, 1u);
    EXPECT_EQ(c.height, 1u);
    // Prediction (3 (10 + 20) - 2 * 30 + 2) >> 2 = 8: a pixel with errors 0 equals 8.
    const unsigned char img[12] = {30, 30, 30, 20, 20, 20, 10, 10, 10, 8, 8, 8};
    const std::string st = enc::rgbpEncode(img, 2, 2);
    unsigned char out[12] = {};
    ASSERT_TRUE(RgbPredictiveCodec::decodeInto(u8(st), st.size(), out, 4));
    EXPECT_EQ(std::memcmp(out, img, 12), 0);
    // left 0, above 0, above-left 255: prediction -127, a zero error stores 129.
    const unsigned char img2[12] = {255, 255, 255, 0, 0, 0, 0, 0, 0, 129, 129, 129};
    const std::string st2 = enc::rgbpEncode(img2, 2, 2);
    ASSERT_TRUE(RgbPredictiveCodec::decodeInto(u8(st2), st2.size(), out, 4));
    EXPECT_EQ(std::memcmp(out, img2, 12), 0);
}

TEST(RgbPredictiveCodec, HandAssembledStreams) {
    // Streams laid out bit by bit from the code tables, without the test encoder.
    // 1 x 1 (k = 0): context 7, s = 5 (code 00), green field 01010 (+5), red and
    // blue fields 0: every channel rises by 5 over the prediction 0.
    std::string one;
    enc::put32(one, 0x01400000u);
    unsigned char px1[3] = {};
    ASSERT_TRUE(RgbPredictiveCodec::decodeInto(u8(one), one.size(), px1, 1));
    EXPECT_EQ(std::vector<int>(px1, px1 + 3), (std::vector<int>{5, 5, 5}));
    // 2 x 2 (k = 1), two words:
    //  (0,0) ctx 7, s = 5 "00", e = 01010 00001 00010: g +5, r +4, b +6 -> (4, 5, 6)
    //  (1,0) ctx 5, s = 0 "111100": copies the left pixel        -> (4, 5, 6)
    //  (0,1) ctx 0, s = 2 "10", e = 11 10 01 (crosses into word 2): g -2, r -1, b -3 on
    //        the pixel above                                        -> (3, 3, 3)
    //  (1,1) ctx 2, s = 1 "00", e = 1 0 1: g -1, r -1, b -2 on the prediction
    //        (3 (left + above) - 2 above-left + 2) >> 2 = (3, 4, 4)  -> (2, 3, 2)
    std::string two;
    enc::put32(two, 0x1C5045E5u);
    enc::put32(two, 0xC9400000u);
    RgbPredictiveCodec::Context c;
    ASSERT_TRUE(RgbPredictiveCodec::readHeader(u8(two), two.size(), c));
    EXPECT_EQ(c.width, 2u);
    EXPECT_EQ(c.height, 2u);
    unsigned char px4[12] = {};
    ASSERT_TRUE(RgbPredictiveCodec::decodeInto(u8(two), two.size(), px4, 4));
    EXPECT_EQ(std::vector<int>(px4, px4 + 12), (std::vector<int>{4, 5, 6, 4, 5, 6, 3, 3, 3, 2, 3, 2}));
}

TEST(RgbPredictiveCodec, RoundTripTableAndBounds) {
    struct Case {
        int w, h;
        bool flat;
    } cases[] = {{1, 1, false}, {1, 9, false}, {9, 1, false}, {17, 13, false}, {64, 48, true}, {33, 70, false}};
    for (const Case& cs : cases) {
        auto img = photo(cs.w, cs.h, 11u + cs.w, cs.flat);
        const std::string st = enc::rgbpEncode(img.data(), cs.w, cs.h);
        std::vector<unsigned char> out(img.size() + 3, 0x5A);
        std::uint32_t w = 0, h = 0;
        ASSERT_TRUE(RgbPredictiveCodec::decodeInto(u8(st), st.size(), out.data(), img.size() / 3, &w, &h));
        EXPECT_EQ(int(w), cs.w);
        EXPECT_EQ(int(h), cs.h);
        EXPECT_TRUE(std::equal(img.begin(), img.end(), out.begin())) << cs.w << "x" << cs.h;
        EXPECT_EQ(out[img.size()], 0x5A);
        // A stream describing more pixels than the destination is refused.
        EXPECT_FALSE(RgbPredictiveCodec::decodeInto(u8(st), st.size(), out.data(), img.size() / 3 - 1));
        // Truncated streams decode within the destination without reading past the data.
        std::vector<unsigned char> cut(st.begin(), st.begin() + st.size() / 3);
        RgbPredictiveCodec::decodeInto(cut.data(), cut.size(), out.data(), img.size() / 3);
    }
}

// Noise drives the widest symbols (30 bits a pixel). A stream cut anywhere, also inside a
// word, decodes as if the missing bytes were zero.
TEST(RgbPredictiveCodec, WidestSymbolsAndCutStreams) {
    std::mt19937 rng(5);
    const int w = 41, h = 29;
    std::vector<unsigned char> img(static_cast<std::size_t>(w) * h * 3);
    for (auto& v : img) v = static_cast<unsigned char>(rng());
    const std::string st = enc::rgbpEncode(img.data(), w, h);
    std::vector<unsigned char> out(img.size());
    ASSERT_TRUE(RgbPredictiveCodec::decodeInto(u8(st), st.size(), out.data(), img.size() / 3));
    EXPECT_EQ(out, img);
    for (std::size_t cut : {std::size_t(4), std::size_t(5), std::size_t(7), st.size() / 2 + 1, st.size() - 3}) {
        std::string padded = st.substr(0, cut);
        std::vector<unsigned char> a(img.size()), b(img.size());
        ASSERT_TRUE(RgbPredictiveCodec::decodeInto(u8(padded), cut, a.data(), img.size() / 3));
        padded.append(st.size() - cut + 8, '\0');
        ASSERT_TRUE(RgbPredictiveCodec::decodeInto(u8(padded), padded.size(), b.data(), img.size() / 3));
        EXPECT_EQ(a, b) << cut;
    }
}

namespace {
// The format read one bit at a time, straight from its description: the oracle for the
// decoder's table look-ups, its row passes and its helper thread.
std::vector<unsigned char> rgbpReadBitByBit(const std::string& st, std::uint32_t w, std::uint32_t h) {
    std::uint64_t pos = 0;
    auto bit = [&]() -> std::uint32_t {
        const std::uint64_t byte = (pos >> 5) * 4 + 3 - ((pos & 31) >> 3);
        const std::uint32_t b = byte < st.size() ? (static_cast<unsigned char>(st[byte]) >> (7 - (pos & 7))) & 1 : 0;
        ++pos;
        return b;
    };
    auto bits = [&](std::uint32_t n) {
        std::uint32_t v = 0;
        while (n--) v = (v << 1) | bit();
        return v;
    };
    std::uint32_t codes[9][9];
    for (int c = 0; c < 9; ++c)
        for (int v = 0; v < 9; ++v) codes[c][v] = RgbPredictiveCodec::code(c, v);
    const std::uint32_t k = bits(4);
    bits(2 * k);
    std::vector<unsigned char> px(std::size_t(w) * h * 3);
    auto at = [&](std::uint32_t x, std::uint32_t y, int c) -> int { return px[(std::size_t(y) * w + x) * 3 + c]; };
    int ctx = 7;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint32_t code = 0, len = 0;
            int s = -1;
            while (s < 0) {
                code = (code << 1) | bit();
                ++len;
                for (int c = 0; c < 9; ++c)
                    if (RgbPredictiveCodec::kCodeLengths[ctx][c] == len && codes[ctx][c] == code) s = c;
            }
            auto zig = [](std::uint32_t e) { return int(e >> 1) ^ -int(e & 1); };
            const int g = zig(bits(s)), r = zig(bits(s)) + g, b = zig(bits(s)) + g;
            const int err[3] = {r, g, b};
            for (int c = 0; c < 3; ++c) {
                int pred = 0;
                if (y == 0)
                    pred = x ? at(x - 1, y, c) : 0;
                else if (x == 0)
                    pred = at(x, y - 1, c);
                else
                    pred = (3 * (at(x - 1, y, c) + at(x, y - 1, c)) - 2 * at(x - 1, y - 1, c) + 2) >> 2;
                px[(std::size_t(y) * w + x) * 3 + c] = static_cast<unsigned char>((pred + err[c]) & 255);
            }
            ctx = s;
        }
    return px;
}
} // namespace

// Encoded pictures with long runs of unchanged pixels (the shortest code, crossing rows), noise,
// and damaged copies of them: cut short, bits flipped, and bytes that were never a stream.
// Frames of 2^20 pixels and more with a byte of stream a pixel are decoded by two threads, and
// every stream again on one.
TEST(RgbPredictiveCodec, MatchesBitByBitReading) {
    struct Case {
        std::uint32_t w, h;
        int picture; // 0 smooth with noise, 1 flat with sparse specks, 2 noise, 3 random bytes
    } cases[] = {{1, 1, 3}, {2, 3, 2}, {7, 5, 1}, {40, 1, 1}, {1, 40, 0}, {33, 70, 0}, {130, 9, 1},
                 {64, 64, 3}, {1024, 1025, 0}, {1030, 1024, 2}};
    std::mt19937 rng(21);
    for (const Case& cs : cases) {
        std::vector<unsigned char> img(std::size_t(cs.w) * cs.h * 3);
        for (std::size_t i = 0; i < img.size(); ++i) {
            const std::size_t p = i / 3, x = p % cs.w, y = p / cs.w;
            switch (cs.picture) {
            case 0: img[i] = static_cast<unsigned char>(x / 3 + y / 2 + i % 3 * 50 + rng() % 5); break;
            case 1: img[i] = static_cast<unsigned char>(rng() % 997 == 0 ? rng() : 90 + i % 3); break;
            default: img[i] = static_cast<unsigned char>(rng()); break;
            }
        }
        std::string st = enc::rgbpEncode(img.data(), cs.w, cs.h);
        if (cs.picture == 3)
            for (std::size_t i = 4; i < st.size(); ++i) st[i] = static_cast<char>(rng());
        std::string flipped = st;
        for (int f = 0; f < 8; ++f) flipped[4 + rng() % (flipped.size() - 4)] ^= static_cast<char>(1 << (rng() % 8));
        const bool large = std::uint64_t(cs.w) * cs.h >= RgbPredictiveCodec::kPipelinePixels;
        const std::string streams[] = {st, st.substr(0, st.size() / 2 + 1), st.substr(0, 6), flipped};
        for (const std::string& s : large ? std::vector<std::string>{streams[0], streams[1]}
                                          : std::vector<std::string>(std::begin(streams), std::end(streams))) {
            std::vector<unsigned char> out(img.size(), 0xA5);
            ASSERT_TRUE(RgbPredictiveCodec::decodeInto(u8(s), s.size(), out.data(), std::uint64_t(cs.w) * cs.h));
            const auto want = rgbpReadBitByBit(s, cs.w, cs.h);
            ASSERT_EQ(out, want) << cs.w << "x" << cs.h << " picture " << cs.picture << ", " << s.size() << " of "
                                 << st.size() << " bytes";
            RgbPredictiveCodec::Context c;
            ASSERT_TRUE(RgbPredictiveCodec::readHeader(u8(s), s.size(), c));
            std::vector<unsigned char> single(img.size(), 0x5A);
            c.pixels = single.data();
            RgbPredictiveCodec::decode(c, u8(s), s.size(), RgbPredictiveCodec::Threads::Single);
            ASSERT_EQ(single, want) << cs.w << "x" << cs.h << " on one thread";
            if (cs.picture != 3 && s.size() == st.size() && s == st) {
                EXPECT_TRUE(out == img) << cs.w << "x" << cs.h << " picture " << cs.picture;
            }
        }
    }
}

// Rows below the first are formed in stretches from the row above, sixteen bytes at once and
// the rest one by one. Stretches shorter than sixteen bytes, so that the one-by-one part starts
// at the stretch's first byte: the only stretch of a row of 2 to 6 pixels, the last one of a
// row of 258 to 260 pixels (3 to 9 bytes past a whole first stretch), on one thread and, from
// 2^20 pixels on, with the helper thread (which forms a row after its codes are read).
// Noise, so that every byte of a prediction matters.
TEST(RgbPredictiveCodec, StretchesShorterThanAVector) {
    const struct {
        std::uint32_t w, h;
    } cases[] = {{2, 2}, {3, 4}, {4, 3}, {6, 5}, {258, 3}, {259, 2}, {260, 4}, {258, 4065}};
    std::mt19937 rng(77);
    for (const auto& cs : cases) {
        std::vector<unsigned char> img(std::size_t(cs.w) * cs.h * 3);
        for (auto& v : img) v = static_cast<unsigned char>(rng());
        const std::string st = enc::rgbpEncode(img.data(), cs.w, cs.h);
        for (const auto threads : {RgbPredictiveCodec::Threads::Auto, RgbPredictiveCodec::Threads::Single}) {
            RgbPredictiveCodec::Context c;
            ASSERT_TRUE(RgbPredictiveCodec::readHeader(u8(st), st.size(), c));
            std::vector<unsigned char> out(img.size(), 0x5A);
            c.pixels = out.data();
            RgbPredictiveCodec::decode(c, u8(st), st.size(), threads);
            EXPECT_TRUE(out == img) << cs.w << "x" << cs.h
                                    << (threads == RgbPredictiveCodec::Threads::Single ? " on one thread" : "");
        }
    }
}

// ---------------------------------------------------------------- depth frame codec

TEST(DepthFrameCodec, KeyAndDeltaRoundTrip) {
    const int w = 64, h = 48;
    auto key = smoothDepth(w, h, 10, 3);
    std::vector<std::uint8_t> modes(static_cast<std::size_t>(w / 8 - 1) * (h / 8 - 1));
    for (std::size_t i = 0; i < modes.size(); ++i) modes[i] = static_cast<std::uint8_t>(i % 6);
    bool ok = false;
    const std::string f1 = enc::depthFrameEncode(key, w, h, true, 7, modes, nullptr, &ok);
    ASSERT_TRUE(ok);
    DepthFrameCodec codec;
    int ow = 0, oh = 0;
    std::vector<std::uint16_t> px;
    ASSERT_EQ(codec.decode(std::vector<std::uint8_t>(f1.begin(), f1.end()), ow, oh, px), 5);
    EXPECT_EQ(ow, w);
    EXPECT_EQ(oh, h);
    EXPECT_EQ(px, key);
    auto next = key;
    for (auto& v : next)
        if (v) v = static_cast<std::uint16_t>(v + 3);
    std::fill(modes.begin(), modes.end(), 6);
    const std::string f2 = enc::depthFrameEncode(next, w, h, false, 8, modes, &key, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(codec.decode(std::vector<std::uint8_t>(f2.begin(), f2.end()), ow, oh, px), 5);
    EXPECT_EQ(px, next);
}

// Sizes off the 8 x 8 grid, holes, every mode (values above 6 predict as mode 0) in a key and a
// delta frame. Columns and rows outside the block grid keep their hole state (0 or 1), and the
// pixels past the mask's last whole byte stay 0.
TEST(DepthFrameCodec, OffGridSizesAndEveryMode) {
    struct Case {
        int w, h, holes;
    } cases[] = {{67, 45, 20}, {24, 17, 0}, {23, 33, 60}, {130, 17, 5}};
    for (const Case& cs : cases) {
        const int bw = cs.w / 8, bh = cs.h / 8;
        auto key = smoothDepth(cs.w, cs.h, cs.holes, 17u + cs.w);
        std::vector<std::uint8_t> modes(static_cast<std::size_t>(bw - 1) * (bh - 1));
        for (std::size_t i = 0; i < modes.size(); ++i) modes[i] = static_cast<std::uint8_t>(i % 8 == 7 ? 200 : i % 7);
        std::vector<std::uint8_t> keyModes(modes);
        for (auto& m : keyModes)
            if (m == 6) m = 3;
        auto expected = [&](const std::vector<std::uint16_t>& px) {
            auto e = px;
            const std::size_t masked = (e.size() >> 3) << 3;
            for (std::size_t i = 0; i < e.size(); ++i) {
                const std::size_t x = i % cs.w, y = i / cs.w;
                if (i >= masked) e[i] = 0;
                else if (static_cast<int>(x) >= bw * 8 || static_cast<int>(y) >= bh * 8) e[i] = e[i] != 0;
            }
            return e;
        };
        bool ok = false;
        const std::string f1 = enc::depthFrameEncode(key, cs.w, cs.h, true, 0, keyModes, nullptr, &ok);
        ASSERT_TRUE(ok);
        DepthFrameCodec codec;
        int w = 0, h = 0;
        std::vector<std::uint16_t> px;
        ASSERT_EQ(codec.decode(std::vector<std::uint8_t>(f1.begin(), f1.end()), w, h, px), 5) << cs.w;
        EXPECT_EQ(px, expected(key)) << cs.w << "x" << cs.h;
        const auto reference = px;
        auto next = key;
        for (std::size_t i = 0; i < next.size(); ++i)
            if (next[i] && i % 3 == 0) next[i] = static_cast<std::uint16_t>(next[i] - 2);
        const std::string f2 = enc::depthFrameEncode(next, cs.w, cs.h, false, 1, modes, &reference, &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(codec.decode(std::vector<std::uint8_t>(f2.begin(), f2.end()), w, h, px), 5) << cs.w;
        EXPECT_EQ(px, expected(next)) << cs.w << "x" << cs.h;
    }
}

TEST(DepthFrameCodec, ResultCodes) {
    DepthFrameCodec codec;
    int w = -1, h = -1;
    std::vector<std::uint16_t> px;
    EXPECT_EQ(codec.decode(std::vector<std::uint8_t>(39, 0), w, h, px), 0);
    std::vector<std::uint8_t> f(40, 0);
    f[0] = 201;
    EXPECT_EQ(codec.decode(f, w, h, px), 1);
    // Fresh decoder, delta with sequence 1: passes the sequence check, no reference.
    auto d = smoothDepth(16, 16, 0, 1);
    std::vector<std::uint8_t> modes(1, 0);
    std::string delta = enc::depthFrameEncode(d, 16, 16, false, 1, modes, &d);
    EXPECT_EQ(DepthFrameCodec().decode(std::vector<std::uint8_t>(delta.begin(), delta.end()), w, h, px), 3);
    delta = enc::depthFrameEncode(d, 16, 16, false, 2, modes, &d);
    EXPECT_EQ(DepthFrameCodec().decode(std::vector<std::uint8_t>(delta.begin(), delta.end()), w, h, px), 3);
    // 16 x 16 has one mode byte, below the minimum of 2.
    std::string key = enc::depthFrameEncode(d, 16, 16, true, 0, modes, nullptr);
    EXPECT_EQ(DepthFrameCodec().decode(std::vector<std::uint8_t>(key.begin(), key.end()), w, h, px), 2);
    // Width 4097: result 2, sizes still reported.
    std::vector<std::uint8_t> big(key.begin(), key.end());
    big[4] = 0x01;
    big[5] = 0x10;
    EXPECT_EQ(DepthFrameCodec().decode(big, w, h, px), 2);
    EXPECT_EQ(w, 4097);
    // All-zero mask decodes to zeros; mode 3 golden value.
    std::vector<std::uint16_t> zeros(24 * 24, 0);
    std::vector<std::uint8_t> m4(4, 3);
    std::string zf = enc::depthFrameEncode(zeros, 24, 24, true, 0, m4, nullptr);
    ASSERT_EQ(DepthFrameCodec().decode(std::vector<std::uint8_t>(zf.begin(), zf.end()), w, h, px), 5);
    EXPECT_EQ(px, zeros);
    // A key frame that asks for the reference (mode 6) is damaged: result 2.
    std::vector<std::uint8_t> m6(4, 6);
    auto d24 = smoothDepth(24, 24, 0, 9);
    std::string k6 = enc::depthFrameEncode(d24, 24, 24, true, 0, m4, nullptr);
    std::string k6bad = enc::depthFrameEncode(d24, 24, 24, true, 0, m6, &d24);
    EXPECT_EQ(DepthFrameCodec().decode(std::vector<std::uint8_t>(k6bad.begin(), k6bad.end()), w, h, px), 2);
    // Wrap-around below zero is exact through the codec.
    auto wrapImg = d24;
    wrapImg[0] = 1;
    wrapImg[1] = 65535; // predicted 1, residual -2 wraps
    bool ok = false;
    std::string wf = enc::depthFrameEncode(wrapImg, 24, 24, true, 0, m4, nullptr, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(DepthFrameCodec().decode(std::vector<std::uint8_t>(wf.begin(), wf.end()), w, h, px), 5);
    EXPECT_EQ(px, wrapImg);
}

TEST(DepthFrameCodec, HandAssembledKeyFrame) {
    // A 24 x 16 key frame whose streams are written out by hand (only zstd is a
    // library call): nine depth pixels, residual lists consumed in block order.
    const int w = 24, h = 16;
    std::string mask(48, '\0');
    // Toggle bits: runs {0,1}, {24,25}, {176}, {184}, {199,200}, {208}.
    mask[0] = 0x05;
    mask[3] = 0x05;
    mask[22] = 0x03;
    mask[23] = 0x03;
    mask[24] = static_cast<char>(0x80);
    mask[25] = 0x02;
    mask[26] = 0x03;
    // Blocks (1,1) and (2,1): modes 5 and 1.
    const std::string modes("\x05\x01", 2);
    // Single-neighbour residuals 1000, 5, -10, 2000, 300, 1500, -1 (zigzag 2000, 10,
    // 19, 4000, 600, 3000, 1): seven high bytes, then four bytes of low nibbles.
    const unsigned char single[11] = {0x7D, 0x00, 0x01, 0xFA, 0x25, 0xBB, 0x00, 0xA0, 0x03, 0x88, 0x01};
    // Two-neighbour residuals 20, -3 (zigzag 40, 5).
    const unsigned char pair[3] = {0x02, 0x00, 0x58};
    const std::string c1 = enc::zstdCompress(mask), c2 = enc::zstdCompress(modes),
                      c3 = enc::zstdCompress(enc::bytesOf(single, 11)), c4 = enc::zstdCompress(enc::bytesOf(pair, 3));
    std::string f;
    f += static_cast<char>(202);
    f += static_cast<char>(1);
    enc::put16(f, 0);
    enc::put16(f, w);
    enc::put16(f, h);
    enc::put32(f, 48);
    enc::put32(f, static_cast<std::uint32_t>(c1.size()));
    enc::put32(f, 2);
    enc::put32(f, static_cast<std::uint32_t>(c2.size()));
    enc::put32(f, 11);
    enc::put32(f, static_cast<std::uint32_t>(c3.size()));
    enc::put32(f, 3);
    enc::put32(f, static_cast<std::uint32_t>(c4.size()));
    f += c1 + c2 + c3 + c4;
    std::vector<std::uint16_t> expect(static_cast<std::size_t>(w) * h, 0);
    auto at = [&](int x, int y) -> std::uint16_t& { return expect[static_cast<std::size_t>(y) * w + x]; };
    at(0, 0) = 1000; // first block: prediction 0
    at(1, 0) = 1005; // left only
    at(0, 1) = 990;  // above only
    at(1, 1) = 1025; // both: two-neighbour list, max(990, 1005) + 20
    at(8, 7) = 2000; // block (1,0): its first column sees no left neighbour
    at(16, 7) = 300;
    at(7, 8) = 1500; // block (0,1): its first row sees no pixel above
    at(8, 8) = 1747; // mode 5: (1500 + 2000) >> 1 - 3
    at(16, 8) = 299; // mode 1: above 300, residual -1
    DepthFrameCodec codec;
    int ow = 0, oh = 0;
    std::vector<std::uint16_t> px;
    ASSERT_EQ(codec.decode(std::vector<std::uint8_t>(f.begin(), f.end()), ow, oh, px), 5);
    EXPECT_EQ(ow, w);
    EXPECT_EQ(oh, h);
    EXPECT_EQ(px, expect);
}

TEST(DepthFrameCodec, Mode3GoldenAndUnpack12) {
    // 24 x 24, the centre block (1, 1) in mode 3: a column with above = 1000,
    // above2 = 1010 and residual 0 decodes to 990.
    std::vector<std::uint16_t> img(24 * 24, 0);
    for (int y = 0; y < 24; ++y) img[static_cast<std::size_t>(y) * 24 + 8] = static_cast<std::uint16_t>(1010 - 10 * (y - 6));
    std::vector<std::uint8_t> m(4, 3);
    bool ok = false;
    std::string f = enc::depthFrameEncode(img, 24, 24, true, 0, m, nullptr, &ok);
    ASSERT_TRUE(ok);
    int w, h;
    std::vector<std::uint16_t> px;
    ASSERT_EQ(DepthFrameCodec().decode(std::vector<std::uint8_t>(f.begin(), f.end()), w, h, px), 5);
    EXPECT_EQ(px[8 * 24 + 8], 990);
    std::vector<std::uint16_t> vals;
    unpack12BitValues({0xAB, 0xCD, 0x21}, vals);
    EXPECT_EQ(vals, (std::vector<std::uint16_t>{0xAB1, 0xCD2}));
    unpack12BitValues({0xAB, 0xCD, 0x21, 0x00}, vals); // length not a multiple of 3
    EXPECT_EQ(vals.size(), 2u);
}

// ---------------------------------------------------------------- PNG

TEST(Png, StreamExtractionCases) {
    const unsigned char grey[4] = {1, 2, 3, 4};
    const std::string png = enc::pngEncode(grey, 2, 2, SPNG_COLOR_TYPE_GRAYSCALE, 8);
    std::istringstream in(png + "tail");
    std::string out;
    ASSERT_EQ(readPngFromStream(in, out), 0);
    EXPECT_EQ(out, png);
    EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(png.size()));
    std::istringstream jpeg(std::string("\xFF\xD8\xFF\xE0", 4) + std::string(20, 'x'));
    EXPECT_EQ(readPngFromStream(jpeg, out), -1);
    std::istringstream noEnd(png.substr(0, png.size() - 12));
    EXPECT_EQ(readPngFromStream(noEnd, out), -2);
    std::istringstream cutCrc(png.substr(0, png.size() - 2));
    EXPECT_EQ(readPngFromStream(cutCrc, out), -2);
}

TEST(Png, DecodeFormsAndLimits) {
    const std::uint16_t deep[6] = {1, 256, 65535, 1000, 0, 42};
    const std::string p16 = enc::pngGrey16ByHand(deep, 3, 2);
    CVD::Image<unsigned short> d;
    ASSERT_TRUE(decodePngImage(p16.data(), p16.size(), d));
    EXPECT_EQ(d.size(), CVD::ImageRef(3, 2));
    EXPECT_EQ(std::vector<std::uint16_t>(d.data(), d.data() + 6), std::vector<std::uint16_t>(deep, deep + 6));
    const unsigned short* reused = d.data();
    ASSERT_TRUE(decodePngImage(p16.data(), p16.size(), d));
    EXPECT_EQ(d.data(), reused);
    auto rgb = photo(5, 4, 2);
    const std::string prgb = enc::pngEncode(rgb.data(), 5, 4, SPNG_COLOR_TYPE_TRUECOLOR, 8);
    CVD::Image<CVD::Rgb<unsigned char>> c;
    ASSERT_TRUE(decodePngImage(prgb.data(), prgb.size(), c));
    EXPECT_EQ(std::memcmp(c.data(), rgb.data(), rgb.size()), 0);
    CVD::Image<CVD::Rgba<unsigned char>> ca;
    ASSERT_TRUE(decodePngImage(prgb.data(), prgb.size(), ca));
    EXPECT_EQ(ca[0][0].alpha, 255);
    // A 16-bit destination refuses an 8-bit file; a view of another size is refused.
    const unsigned char g8[6] = {1, 2, 3, 4, 5, 6};
    const std::string p8 = enc::pngEncode(g8, 3, 2, SPNG_COLOR_TYPE_GRAYSCALE, 8);
    EXPECT_FALSE(decodePngImage(p8.data(), p8.size(), d));
    CVD::Image<unsigned char> backing(CVD::ImageRef(2, 2));
    CVD::BasicImage<unsigned char> view(backing.data(), CVD::ImageRef(2, 2));
    EXPECT_FALSE(decodePngImageInto(p8.data(), p8.size(), view));
    // 50000 x 1 decodes, 50001 x 1 is refused.
    std::vector<unsigned char> row(50001, 9);
    const std::string wide = enc::pngEncode(row.data(), 50000, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8);
    const std::string tooWide = enc::pngEncode(row.data(), 50001, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8);
    CVD::Image<unsigned char> g;
    EXPECT_TRUE(decodePngImage(wide.data(), wide.size(), g));
    EXPECT_FALSE(decodePngImage(tooWide.data(), tooWide.size(), g));
    // Damage: flipped bytes and truncation never succeed into a wrong size.
    for (std::size_t i = 8; i < prgb.size(); i += 7) {
        std::string bad = prgb;
        bad[i] = static_cast<char>(bad[i] ^ 0x41);
        CVD::Image<CVD::Rgb<unsigned char>> x;
        if (decodePngImage(bad.data(), bad.size(), x)) {
            EXPECT_EQ(x.size(), CVD::ImageRef(5, 4));
        }
        decodePngImage(bad.data(), i, x);
    }
}

// ---------------------------------------------------------------- chunk images

TEST(ChunkImage, CodecTableRoundTrips) {
    const int w = 13, h = 7;
    auto depth = smoothDepth(w, h, 20, 4);
    const std::string raw16 = enc::bytesOf(depth.data(), depth.size() * 2);
    const std::string nib16 = enc::nibbleEncode(depth.data(), depth.size());
    struct Case {
        std::uint32_t codec;
        std::int32_t numbering;
        std::string payload;
    } cases[] = {
        {100, -2, nib16},
        {4, 8, nib16},
        {4, 1, nib16},
        {6, 16, enc::zstdCompress(raw16)},
        {105, -2, enc::zstdCompress(raw16)},
        {104, -2, enc::zlibCompress(raw16)},
        {106, -2, enc::zstdCompress(nib16)},
        {8, 4, enc::zstdCompress(nib16)},
        {7, 1, enc::zstdCompress(nib16)},
        {102, -2, enc::pngEncode(depth.data(), w, h, SPNG_COLOR_TYPE_GRAYSCALE, 16)},
    };
    for (const Case& cs : cases) {
        const std::string chunk = enc::chunkImage(cs.codec, w, h, 77, cs.payload, cs.numbering);
        CVD::Image<unsigned short> out(CVD::ImageRef(w, h), 0);
        EXPECT_EQ(decodeChunkImage(u8(chunk), chunk.size(), out), 77u) << cs.codec;
        EXPECT_TRUE(std::equal(depth.begin(), depth.end(), out.data())) << cs.codec;
    }
    std::vector<unsigned char> grey(w * h);
    for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<unsigned char>(i * 3);
    const std::string nib8 = enc::nibbleEncode(grey.data(), grey.size(), false, 10);
    const std::string c8 = enc::chunkImage(100, w, h, 1, nib8, 0, 10, 0);
    CVD::Image<unsigned char> g(CVD::ImageRef(w, h), 0);
    EXPECT_EQ(decodeChunkImage(u8(c8), c8.size(), g), 1u);
    EXPECT_TRUE(std::equal(grey.begin(), grey.end(), g.data()));
    auto rgb = photo(w, h, 8);
    const std::string rawRgb = enc::bytesOf(rgb.data(), rgb.size());
    for (auto [codec, numbering, payload] :
         std::vector<std::tuple<std::uint32_t, std::int32_t, std::string>>{
             {103, -2, enc::rgbpEncode(rgb.data(), w, h)},
             {2, 2, enc::rgbpEncode(rgb.data(), w, h)},
             {3, 2, enc::pngEncode(rgb.data(), w, h, SPNG_COLOR_TYPE_TRUECOLOR, 8)},
             {104, -2, enc::zlibCompress(rawRgb)},
             {105, -2, enc::zstdCompress(rawRgb)}}) {
        const std::string chunk = enc::chunkImage(codec, w, h, 3, payload, numbering);
        CVD::Image<CVD::Rgb<unsigned char>> out(CVD::ImageRef(w, h), CVD::Rgb<unsigned char>(0, 0, 0));
        EXPECT_EQ(decodeChunkImage(u8(chunk), chunk.size(), out), 3u) << codec;
        EXPECT_EQ(std::memcmp(out.data(), rgb.data(), rgb.size()), 0) << codec;
    }
}

TEST(ChunkImage, HeaderRulesAndRejectedCodecs) {
    CVD::Image<unsigned char> g(CVD::ImageRef(2, 2), 0);
    const std::string nib = enc::nibbleEncode(std::vector<unsigned char>{1, 2, 3, 4}.data(), 4);
    // Codec 4 with the short header (no numbering) fails; codec 100 decodes.
    const std::string c4 = enc::chunkImage(4, 2, 2, 9, nib);
    EXPECT_THROW(decodeChunkImage(u8(c4), c4.size(), g), HVInternalException);
    const std::string c100 = enc::chunkImage(100, 2, 2, 9, nib);
    EXPECT_EQ(decodeChunkImage(u8(c100), c100.size(), g), 9u);
    // RGB codec 2 only with numbering 2.
    CVD::Image<CVD::Rgb<unsigned char>> c(CVD::ImageRef(2, 2));
    const std::string r2 = enc::chunkImage(2, 2, 2, 1, std::string(16, '\0'), 3);
    EXPECT_THROW(decodeChunkImage(u8(r2), r2.size(), c), HVInternalException);
    // Word 28 = 128 rejects the header; so do non-positive sizes and header lengths past the data.
    std::string w28 = enc::chunkImage(100, 2, 2, 9, nib, 1);
    w28[28] = static_cast<char>(128);
    EXPECT_EQ(decodeChunkImage(u8(w28), w28.size(), g), 0u);
    std::string neg = enc::chunkImage(100, -2, 2, 9, nib);
    EXPECT_EQ(decodeChunkImage(u8(neg), neg.size(), g), 0u);
    std::string longHeader = c100;
    longHeader[0] = static_cast<char>(200);
    EXPECT_EQ(decodeChunkImage(u8(longHeader), longHeader.size(), g), 0u);
    // A chunk whose size differs from its destination is a data check.
    CVD::Image<unsigned char> wrong(CVD::ImageRef(3, 2), 0);
    EXPECT_THROW(decodeChunkImage(u8(c100), c100.size(), wrong), HVInternalException);
}

// ---------------------------------------------------------------- chunked container

namespace {
std::string greyChunk(const std::vector<unsigned char>& px, int w, int h) {
    return enc::chunkImage(105, w, h, static_cast<std::uint32_t>(w), enc::zstdCompress(enc::bytesOf(px.data(), px.size())));
}
std::vector<unsigned char> greyLevel(int w, int h, int seed) {
    std::vector<unsigned char> v(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>((i * 13 + seed) & 255);
    return v;
}
template <class T>
std::uint32_t readFrom(const std::string& data, CVD::Image<T>& out, int level) {
    MemInStreamBuffer buf(data.data(), data.size());
    std::istream in(&buf);
    return readChunkedImage(in, out, level);
}
} // namespace

TEST(ChunkedContainer, IndependentLevelsHeaderVariantsAndLeadingBlock) {
    const int W = 16, H = 12;
    std::vector<std::string> chunks;
    std::vector<std::vector<unsigned char>> levels;
    for (int l = 2; l >= 0; --l) {
        levels.insert(levels.begin(), greyLevel(W >> l, H >> l, l));
        chunks.push_back(greyChunk(levels.front(), W >> l, H >> l));
    }
    for (std::uint32_t H44 : {44u, 48u}) {
        const std::string c = enc::container(W, H, 1, 1, 0, chunks, H44);
        for (int l = 0; l < 3; ++l) {
            CVD::Image<unsigned char> out;
            EXPECT_EQ(readFrom(c, out, l), static_cast<std::uint32_t>(W >> l));
            EXPECT_EQ(out.size(), CVD::ImageRef(W >> l, H >> l));
            EXPECT_TRUE(std::equal(levels[l].begin(), levels[l].end(), out.data())) << l;
        }
        CVD::Image<unsigned char> out;
        EXPECT_THROW(readFrom(c, out, 3), HVInternalException);
        EXPECT_THROW(readFrom(c, out, -1), HVInternalException);
        // The 16-bit reader is not for this container: 0 and untouched output.
        CVD::Image<unsigned short> o16(CVD::ImageRef(1, 1), 5);
        EXPECT_EQ(readFrom(c, o16, 0), 0u);
        EXPECT_EQ(o16[0][0], 5);
    }
    std::string lead;
    enc::put32(lead, 12);
    lead += "abcdefgh";
    const std::string withLead = lead + enc::container(W, H, 1, 1, 0, chunks);
    CVD::Image<unsigned char> out;
    EXPECT_EQ(readFrom(withLead, out, 1), static_cast<std::uint32_t>(W >> 1));
    EXPECT_TRUE(std::equal(levels[1].begin(), levels[1].end(), out.data()));
}

TEST(ChunkedContainer, ProgressiveGreyRgbAndOverrides) {
    // Coarsest level 1 of a 9 x 5 image (4 x 2), then level 0 as residual: enlarged
    // level plus residual - 127, with one override.
    const int W = 9, H = 5;
    auto coarse = greyLevel(W >> 1, H >> 1, 3);
    std::vector<unsigned char> residual(W * H, 127);
    residual[2] = 130;
    const std::string c0 = greyChunk(coarse, W >> 1, H >> 1);
    // Overrides are not limited to the sample range: the extremes of a 32-bit value
    // clamp to the ends of the range.
    const std::string c1 = enc::progressiveChunk(
        {{5, 400}, {6, std::numeric_limits<std::int32_t>::max()}, {7, std::numeric_limits<std::int32_t>::min()}},
        greyChunk(residual, W, H));
    const std::string cont = enc::container(W, H, 1, 1, 1, {c0, c1});
    CVD::Image<unsigned char> out;
    readFrom(cont, out, 0);
    ASSERT_EQ(out.size(), CVD::ImageRef(W, H));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            int expect = coarse[std::min(1, y / 2) * 4 + std::min(3, x / 2)];
            if (y * W + x == 2) expect += 3;
            if (y * W + x == 5) expect = std::min(255, expect + 400 - 127);
            if (y * W + x == 6) expect = 255;
            if (y * W + x == 7) expect = 0;
            EXPECT_EQ(out[y][x], expect) << x << "," << y;
        }
    CVD::Image<unsigned char> top;
    readFrom(cont, top, 1);
    EXPECT_TRUE(std::equal(coarse.begin(), coarse.end(), top.data()));
    // Colour: residual (137, 127, 127) raises all by 10; (127, 129, 127) gives +1, 0, -1;
    // (127, 126, 127) lowers R by 1.
    std::vector<unsigned char> cc(3 * 2 * 1, 100);
    std::vector<unsigned char> rr = {137, 127, 127, 127, 129, 127, 127, 126, 127, 127, 127, 127};
    const std::string rc0 = enc::chunkImage(105, 1, 1, 0, enc::zstdCompress(enc::bytesOf(cc.data(), 3)));
    const std::string rc1 = enc::progressiveChunk({}, enc::chunkImage(105, 2, 2, 6, enc::zstdCompress(enc::bytesOf(rr.data(), 12))));
    const std::string rcont = enc::container(2, 2, 3, 3, 1, {rc0, rc1});
    CVD::Image<CVD::Rgb<unsigned char>> rgb;
    EXPECT_EQ(readFrom(rcont, rgb, 0), 6u);
    EXPECT_EQ(rgb[0][0], CVD::Rgb<unsigned char>(110, 110, 110));
    EXPECT_EQ(rgb[0][1], CVD::Rgb<unsigned char>(101, 100, 99));
    EXPECT_EQ(rgb[1][0], CVD::Rgb<unsigned char>(99, 100, 100));
    // Resume at the asked level returns a copy without reading.
    CVD::Image<CVD::Rgb<unsigned char>> resumed;
    std::istringstream none("");
    EXPECT_EQ(readChunkedImage(none, resumed, 0, &rgb, 0, 42u), 42u);
    EXPECT_EQ(resumed[0][1], rgb[0][1]);
}

TEST(ChunkedContainer, DamagedContainersFailCleanly) {
    const int W = 16, H = 12;
    std::vector<std::string> chunks;
    for (int l = 2; l >= 0; --l) chunks.push_back(greyChunk(greyLevel(W >> l, H >> l, l), W >> l, H >> l));
    const std::string good = enc::container(W, H, 1, 1, 1, {chunks[0],
        enc::progressiveChunk({}, greyChunk(std::vector<unsigned char>((W >> 1) * (H >> 1), 127), W >> 1, H >> 1)),
        enc::progressiveChunk({{1u << 30, 5}}, greyChunk(std::vector<unsigned char>(W * H, 127), W, H))});
    CVD::Image<unsigned char> out;
    EXPECT_THROW(readFrom(good, out, 0), HVInternalException); // override outside the level
    EXPECT_NO_THROW(readFrom(good, out, 1));
    // Truncations and single-byte flips: a value or a data check, never a crash.
    for (std::size_t cut = 0; cut < good.size(); cut += 5) {
        try {
            readFrom(good.substr(0, cut), out, 1);
        } catch (const HVInternalException&) {
        }
    }
    for (std::size_t i = 0; i < good.size(); i += 3) {
        std::string bad = good;
        bad[i] = static_cast<char>(bad[i] ^ 0xA5);
        try {
            readFrom(bad, out, 1);
        } catch (const HVInternalException&) {
        }
    }
}

TEST(ChunkedContainer, LargeAnnouncedImageRefusedFromItsChunks) {
    // Small progressive containers announcing an 8192 x 4096 colour image whose chunks cannot
    // make that image: refused from the offset table and the chunk headers, before any level
    // buffer of the announced size exists.
    const std::string rc0 = enc::chunkImage(105, 1, 1, 0, enc::zstdCompress(std::string(3, 'x')));
    const std::string small = enc::progressiveChunk({}, enc::chunkImage(105, 2, 2, 6, enc::zstdCompress(std::string(12, 'x'))));
    const std::string full = enc::container(8192, 4096, 3, 3, 1, {rc0, small});
    std::string longList;  // announces 1000 overrides in a 12-byte chunk
    enc::put32(longList, 1000);
    longList += "abcdefgh";
    struct Case {
        const char* name;
        std::string data;
        const char* message;
    };
    const Case cases[] = {
        {"last chunk smaller than the level", full, "container level size differs from its header"},
        {"one chunk only", enc::container(8192, 4096, 3, 3, 1, {rc0}), "container level size differs from its header"},
        {"residual chunk cut off", full.substr(0, full.size() - 10), "container chunk outside the data"},
        {"override list past its chunk",
         enc::container(8192, 4096, 3, 3, 1, {rc0, longList}),
         "container override list runs past its chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CVD::Image<CVD::Rgb<unsigned char>> out;
        try {
            readFrom(c.data, out, 0);
            ADD_FAILURE() << "accepted";
        } catch (const HVInternalException& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(out.size(), CVD::ImageRef(0, 0));
    }
    EXPECT_LT(full.size(), 200u);
}

TEST(ChunkedContainer, UpsampleRepeatsTheLastColumnForOddSizes) {
    CVD::Image<unsigned char> src(CVD::ImageRef(320, 2)), dst(CVD::ImageRef(641, 5));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 320; ++x) src[y][x] = static_cast<unsigned char>(x + 7 * y);
    upsampleNearest2x<unsigned char>(src, dst);
    for (int x : {638, 639, 640}) EXPECT_EQ(dst[0][x], src[0][319]);
    EXPECT_EQ(dst[4][5], src[1][2]); // the extra row repeats the last source row
    EXPECT_EQ(dst[1][1], src[0][0]);
}
