#include "AbortGuard.h"
#include "TestEncoders.h"
#include "qbase/Assert.h"
#include "qbase/FrameImages.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

using Rgb = CVD::Rgb<unsigned char>;
using Rgba = CVD::Rgba<unsigned char>;

namespace {
const int W = 24, H = 16;

std::vector<std::uint16_t> depthPixels() {
    std::mt19937 rng(4);
    std::vector<std::uint16_t> v(W * H);
    for (int i = 0; i < W * H; ++i) v[i] = (i % 5 == 0) ? 0 : static_cast<std::uint16_t>(1200 + (i % W) * 3 + rng() % 5);
    return v;
}
std::vector<unsigned char> greyPixels() {
    std::vector<unsigned char> v(W * H);
    for (int i = 0; i < W * H; ++i) v[i] = static_cast<unsigned char>((i % 4 == 0) ? 0 : i * 7);
    return v;
}
std::vector<unsigned char> colourPixels() {
    std::vector<unsigned char> v(W * H * 3);
    for (int i = 0; i < W * H * 3; ++i) v[i] = static_cast<unsigned char>(i * 11 + i / 50);
    v[0] = 245, v[1] = 59, v[2] = 229; // one marker pixel
    return v;
}
template <class Img, class V>
bool sameAs(const Img& img, const V& expect, std::size_t bytesPerPixel) {
    return img.data() && static_cast<std::size_t>(img.size().x) * img.size().y * bytesPerPixel == expect.size() * sizeof(expect[0]) &&
           std::memcmp(img.data(), expect.data(), expect.size() * sizeof(expect[0])) == 0;
}
std::string pnm(const char* magic, const std::string& raw) {
    return std::string(magic) + "\n# comment\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n" + raw;
}
} // namespace

TEST(FrameImages, DepthCodecTable) {
    const auto px = depthPixels();
    const std::string raw = enc::bytesOf(px.data(), px.size() * 2);
    const std::string nib = enc::nibbleEncode(px.data(), px.size());
    std::vector<std::uint8_t> modes((W / 8 - 1) * (H / 8 - 1), 2);
    bool ok = false;
    const std::string dfc = enc::depthFrameEncode(px, W, H, true, 0, modes, nullptr, &ok);
    ASSERT_TRUE(ok);
    const std::string cont = enc::container(W, H, 2, 1, 0, {enc::chunkImage(100, W, H, 1, nib)});
    const std::pair<int, std::string> cells[] = {
        {0, raw},
        {2, enc::pngGrey16ByHand(px.data(), W, H)},
        {3, enc::zlibCompress(raw)},
        {4, nib},
        {5, enc::lz4Compress(raw)},
        {6, enc::lz4Compress(nib)},
        {7, enc::zstdCompress(nib)},
        {8, dfc},
        {9, cont},
    };
    for (const auto& [codec, payload] : cells) {
        const auto img = decodeDepthFrameImage(enc::frameBlob(codec, W, H, payload), 0);
        EXPECT_TRUE(sameAs(img, px, 2)) << "codec " << codec;
        EXPECT_EQ(img.row_stride(), W);
    }
    for (int codec : {1, 10, 1000})
        EXPECT_THROW(decodeDepthFrameImage(enc::frameBlob(codec, W, H, raw), 0), HVInternalException) << codec;
    // A delta frame cannot be decoded on its own (result 3).
    const std::string delta = enc::depthFrameEncode(px, W, H, false, 1, modes, &px);
    EXPECT_THROW(decodeDepthFrameImage(enc::frameBlob(8, W, H, delta), 0), HVInternalException);
    // A codec frame whose size disagrees with the header is a data check.
    EXPECT_THROW(decodeDepthFrameImage(enc::frameBlob(8, W, H / 2, dfc), 0), HVInternalException);
    // Raw payload shorter than the image: the rest is zero.
    const auto shortImg = decodeDepthFrameImage(enc::frameBlob(0, W, H, raw.substr(0, 10)), 0);
    EXPECT_EQ(shortImg[0][4], px[4]);
    EXPECT_EQ(shortImg[H - 1][W - 1], 0);
    // Image file and container take their own size; other codecs the header's.
    EXPECT_EQ(decodeDepthFrameImage(enc::frameBlob(2, 5, 5, enc::pngGrey16ByHand(px.data(), W, H)), 0).size(),
              CVD::ImageRef(W, H));
    EXPECT_EQ(decodeDepthFrameImage(enc::frameBlob(9, 5, 5, cont), 0).size(), CVD::ImageRef(W, H));
    // Damaged streams stay inside the image: decoded size is the header's.
    const std::string cut = enc::frameBlob(4, W, H, nib.substr(0, nib.size() / 2));
    EXPECT_EQ(decodeDepthFrameImage(cut, 0).size(), CVD::ImageRef(W, H));
}

TEST(FrameImages, GreyCodecTable) {
    const auto px = greyPixels();
    const std::string raw = enc::bytesOf(px.data(), px.size());
    const std::string nib = enc::nibbleEncode(px.data(), px.size());
    const std::pair<int, std::string> cells[] = {
        {0, raw},
        {2, enc::pngEncode(px.data(), W, H, SPNG_COLOR_TYPE_GRAYSCALE, 8)},
        {2, pnm("P5", raw)},
        {3, enc::zlibCompress(raw)},
        {4, nib},
        {5, enc::lz4Compress(raw)},
        {6, enc::zstdCompress(raw)},
        {7, enc::lz4Compress(nib)},
        {9, enc::container(W, H, 1, 1, 0, {enc::chunkImage(105, W, H, 1, enc::zstdCompress(raw))})},
    };
    for (const auto& [codec, payload] : cells)
        EXPECT_TRUE(sameAs(decodeGreyFrameImage(enc::frameBlob(codec, W, H, payload), 0), px, 1)) << "codec " << codec;
    for (int codec : {1, 8, 10})
        EXPECT_THROW(decodeGreyFrameImage(enc::frameBlob(codec, W, H, raw), 0), HVInternalException) << codec;
    // Codec 1 is refused before anything else is looked at, even with an empty payload.
    EXPECT_THROW(decodeGreyFrameImage(enc::frameBlob(1, W, H, ""), 0), HVInternalException);
    // An image file of an unaccepted kind or an oversized PNM header is a data check.
    EXPECT_THROW(decodeGreyFrameImage(enc::frameBlob(2, W, H, "BM...."), 0), HVInternalException);
    EXPECT_THROW(decodeGreyFrameImage(enc::frameBlob(2, W, H, "P5\n99999 99999\n255\n"), 0), HVInternalException);
    // A PNM cut short is refused by its bytes before libCVD's reader sees it.
    EXPECT_THROW(decodeGreyFrameImage(enc::frameBlob(2, W, H, pnm("P5", raw.substr(0, 20))), 0), HVInternalException);
}

TEST(FrameImages, BitmapImageFilesAreRefused) {
    // A PNM bitmap, ASCII (P1) or raw (P4), of a 16 x 2 checker pattern: refused by the image
    // file codec of every image kind, like any other file kind that is not accepted.
    const std::string ascii = "P1\n16 2\n" + std::string("1 0 1 0 1 0 1 0 1 0 1 0 1 0 1 0\n0 1 0 1 0 1 0 1 0 1 0 1 0 1 0 1\n");
    const std::string raw = std::string("P4\n16 2\n") + "\xAA\xAA\x55\x55";
    struct Kind {
        const char* name;
        int codec;
        std::function<void(const std::string&)> decode;
    };
    const Kind kinds[] = {
        {"depth", 2, [](const std::string& b) { decodeDepthFrameImage(b, 0); }},
        {"grey", 2, [](const std::string& b) { decodeGreyFrameImage(b, 0); }},
        {"colour", 3, [](const std::string& b) { decodeColourFrameImage(b, 0); }},
        {"colour RGBA", 3, [](const std::string& b) { decodeColourFrameImageRgba(b, 0); }},
    };
    for (const Kind& k : kinds) {
        for (const std::string& file : {ascii, raw}) {
            SCOPED_TRACE(std::string(k.name) + " " + file.substr(0, 2));
            try {
                k.decode(enc::frameBlob(k.codec, 16, 2, file));
                ADD_FAILURE() << "accepted";
            } catch (const HVInternalException& e) {
                EXPECT_NE(std::string(e.what()).find("image file kind or size not accepted"), std::string::npos)
                    << e.what();
            }
        }
    }
}

TEST(FrameImages, ColourCodecTableAndRgba) {
    const auto px = colourPixels();
    const std::string raw = enc::bytesOf(px.data(), px.size());
    const std::string rgbp = enc::rgbpEncode(px.data(), W, H);
    const std::pair<int, std::string> cells[] = {
        {0, raw},
        {2, rgbp},
        {3, enc::pngEncode(px.data(), W, H, SPNG_COLOR_TYPE_TRUECOLOR, 8)},
        {3, pnm("P6", raw)},
        {4, enc::zlibCompress(raw)},
        {7, enc::lz4Compress(rgbp)},
        {8, enc::zstdCompress(rgbp)},
        {9, enc::container(W, H, 3, 3, 0, {enc::chunkImage(103, W, H, 1, rgbp)})},
    };
    for (const auto& [codec, payload] : cells) {
        const std::string blob = enc::frameBlob(codec, W, H, payload);
        EXPECT_TRUE(sameAs(decodeColourFrameImage(blob, 0), px, 3)) << "codec " << codec;
        const auto rgba = decodeColourFrameImageRgba(blob, 0);
        ASSERT_EQ(rgba.size(), CVD::ImageRef(W, H)) << codec;
        EXPECT_EQ(rgba[0][0].alpha, 0);
        EXPECT_EQ(rgba[0][1].alpha, 255);
        EXPECT_EQ(rgba[0][1].red, px[3]);
    }
    for (int codec : {1, 5, 6, 10})
        EXPECT_THROW(decodeColourFrameImage(enc::frameBlob(codec, W, H, raw), 0), HVInternalException) << codec;
    // A predictive stream larger than its frame image is a data check, not an overrun.
    EXPECT_THROW(decodeColourFrameImage(enc::frameBlob(2, W, H - 1, rgbp), 0), HVInternalException);
    // Damaged LZ4 block: data check.
    std::string badLz4 = enc::lz4Compress(rgbp);
    badLz4[0] = static_cast<char>(0xFF);
    badLz4.resize(badLz4.size() / 2);
    EXPECT_THROW(decodeColourFrameImage(enc::frameBlob(7, W, H, badLz4), 0), HVInternalException);
    EXPECT_THROW(decodeColourFrameImage(enc::frameBlob(8, W, H, "not zstd"), 0), HVInternalException);
}

TEST(FrameImages, BadHeadersGiveEmptyImages) {
    const std::string payload(W * H * 3, '\x01');
    std::vector<std::string> bad = {
        enc::frameBlob(0, W, H, payload, 6),          // format word 6
        enc::frameBlob(0, 0, H, payload),             // width 0
        enc::frameBlob(0, W, 0, payload),             // height 0
        enc::frameBlob(-1, W, H, payload),            // codec -1
        enc::frameBlob(0, W, H, payload, 0, 0),       // header length 0
        enc::frameBlob(0, 60000, H, payload),         // side over the limit
        enc::frameBlob(0, 40000, 40000, payload),     // pixel count over the limit
        std::string("\x14\0\0\0\0\0\0\0", 8),         // shorter than the header
    };
    std::string pastEnd = enc::frameBlob(0, W, H, "");
    pastEnd[0] = 100; // header length beyond the blob
    bad.push_back(pastEnd);
    for (const std::string& b : bad) {
        EXPECT_EQ(decodeDepthFrameImage(b, 0).data(), nullptr);
        EXPECT_EQ(decodeGreyFrameImage(b, 0).data(), nullptr);
        EXPECT_EQ(decodeColourFrameImage(b, 0).data(), nullptr);
        EXPECT_EQ(decodeColourFrameImageRgba(b, 0).data(), nullptr);
        EXPECT_EQ(decodeColourFrameImageRgba(b, 0).size(), CVD::ImageRef(0, 0));
    }
    // A longer header is skipped unread.
    const auto px = greyPixels();
    const auto img = decodeGreyFrameImage(enc::frameBlob(0, W, H, enc::bytesOf(px.data(), px.size()), 0, 32), 0);
    EXPECT_TRUE(sameAs(img, px, 1));
}

TEST(FrameImages, OwnSizedCodecsIgnoreTheHeaderSize) {
    // Image files and the container take their stored size, so a header size over the
    // image limits does not matter to them; the codecs that fill the header's size give
    // an empty image, and failing ids still fail.
    const auto dpx = depthPixels();
    const auto gpx = greyPixels();
    const auto cpx = colourPixels();
    const std::string graw = enc::bytesOf(gpx.data(), gpx.size());
    const std::string dcont =
        enc::container(W, H, 2, 1, 0, {enc::chunkImage(100, W, H, 1, enc::nibbleEncode(dpx.data(), dpx.size()))});
    for (auto [w, h] : {std::pair<int, int>(60000, 2), std::pair<int, int>(40000, 40000)}) {
        EXPECT_TRUE(sameAs(decodeDepthFrameImage(enc::frameBlob(2, w, h, enc::pngGrey16ByHand(dpx.data(), W, H)), 0), dpx, 2));
        EXPECT_TRUE(sameAs(decodeDepthFrameImage(enc::frameBlob(9, w, h, dcont), 0), dpx, 2));
        EXPECT_TRUE(sameAs(decodeGreyFrameImage(enc::frameBlob(2, w, h, pnm("P5", graw)), 0), gpx, 1));
        EXPECT_TRUE(sameAs(decodeColourFrameImage(
                               enc::frameBlob(3, w, h, enc::pngEncode(cpx.data(), W, H, SPNG_COLOR_TYPE_TRUECOLOR, 8)), 0),
                           cpx, 3));
        EXPECT_EQ(decodeDepthFrameImage(enc::frameBlob(0, w, h, graw), 0).data(), nullptr);
        EXPECT_EQ(decodeGreyFrameImage(enc::frameBlob(5, w, h, graw), 0).data(), nullptr);
        EXPECT_EQ(decodeColourFrameImage(enc::frameBlob(2, w, h, graw), 0).data(), nullptr);
        EXPECT_THROW(decodeDepthFrameImage(enc::frameBlob(1, w, h, graw), 0), HVInternalException);
        EXPECT_THROW(decodeGreyFrameImage(enc::frameBlob(8, w, h, graw), 0), HVInternalException);
        EXPECT_THROW(decodeColourFrameImage(enc::frameBlob(5, w, h, graw), 0), HVInternalException);
    }
    // A 16-bit PNM depth file (big-endian samples) through libCVD's reader, in its own size.
    std::string pgm = "P5\n3 2\n65535\n";
    for (int i = 0; i < 6; ++i) pgm += {char(0x12), char(0x30 + i)};
    const auto d = decodeDepthFrameImage(enc::frameBlob(2, W, H, pgm), 0);
    ASSERT_EQ(d.size(), CVD::ImageRef(3, 2));
    EXPECT_EQ(d[0][0], 0x1230);
    EXPECT_EQ(d[1][2], 0x1235);
    // An empty image file is not an image: reported like any file the reader cannot take.
    EXPECT_THROW(decodeDepthFrameImage(enc::frameBlob(2, W, H, ""), 0), HVInternalException);
    EXPECT_THROW(decodeGreyFrameImage(enc::frameBlob(2, W, H, ""), 0), HVInternalException);
    EXPECT_THROW(decodeColourFrameImage(enc::frameBlob(3, W, H, ""), 0), HVInternalException);
}

TEST(FrameImages, ContainerLevelAndDamage) {
    const auto px = depthPixels();
    std::vector<std::uint16_t> half((W / 2) * (H / 2));
    for (std::size_t i = 0; i < half.size(); ++i) half[i] = static_cast<std::uint16_t>(i + 1);
    const std::string cont = enc::container(W, H, 2, 1, 0,
                                            {enc::chunkImage(100, W / 2, H / 2, 1, enc::nibbleEncode(half.data(), half.size())),
                                             enc::chunkImage(100, W, H, 1, enc::nibbleEncode(px.data(), px.size()))});
    const auto l1 = decodeDepthFrameImage(enc::frameBlob(9, W, H, cont), 1);
    EXPECT_TRUE(sameAs(l1, half, 2));
    EXPECT_THROW(decodeDepthFrameImage(enc::frameBlob(9, W, H, cont), 2), HVInternalException);
    // Every truncation and bit flip of a few blobs: an image, an empty image or a data
    // check, never anything else.
    const std::string blobs[] = {enc::frameBlob(9, W, H, cont), enc::frameBlob(7, W, H, enc::zstdCompress(enc::nibbleEncode(px.data(), px.size()))),
                                 enc::frameBlob(8, W, H, enc::depthFrameEncode(px, W, H, true, 0, std::vector<std::uint8_t>(2, 1), nullptr))};
    for (const std::string& good : blobs) {
        for (std::size_t cut = 0; cut < good.size(); cut += 3) {
            try {
                decodeDepthFrameImage(good.substr(0, cut), 0);
            } catch (const HVInternalException&) {
            }
        }
        for (std::size_t i = 0; i < good.size(); ++i) {
            std::string bad = good;
            bad[i] = static_cast<char>(bad[i] ^ (1 << (i % 8)));
            try {
                const auto img = decodeDepthFrameImage(bad, 0);
                if (img.data()) {
                    EXPECT_GT(img.size().x, 0);
                }
            } catch (const HVInternalException&) {
            }
        }
    }
}
