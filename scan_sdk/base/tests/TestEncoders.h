// Encoders written from the decoding rules, used only to build test fixtures.
#pragma once

#include "qbase/RgbPredictiveCodec.h"

#include <spng.h>
#include <zlib.h>
#include <zstd.h>
#include <lz4.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace enc {

// Writes the low byte first whatever the host's byte order: 0x11223344 becomes 44 33 22 11.
inline void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 255));
}
inline void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 255));
    s.push_back(static_cast<char>(v >> 8));
}
// Copies memory as it lies, so multi-byte values keep the host's byte order, unlike put16 and
// put32.
inline std::string bytesOf(const void* p, std::size_t n) { return std::string(static_cast<const char*>(p), n); }

// ------------------------------------------------------------------ nibble code
class NibbleWriter {
public:
    void nibble(std::uint32_t v) {
        // The first nibble goes into the top four bits of the word. As put32 stores the low byte
        // first, that nibble ends up in the fourth byte of the output.
        cur_ |= (v & 15u) << (28 - 4 * used_);
        if (++used_ == 8) flush();
    }
    // Splits the value into groups of three bits, lowest first, with bit 8 marking that more
    // follow. 10 gives the nibbles A and 1; 0 still takes one nibble.
    void number(std::uint32_t v) {
        do {
            std::uint32_t nib = v & 7u;
            v >>= 3;
            if (v) nib |= 8u;
            nibble(nib);
        } while (v);
    }
    std::string finish() {
        // A partly filled word is written whole, its unused low nibbles being zero.
        if (used_) flush();
        return out_;
    }

private:
    void flush() {
        put32(out_, cur_);
        cur_ = 0;
        used_ = 0;
    }
    std::string out_;
    std::uint32_t cur_ = 0;
    int used_ = 0;
};

// Folds the sign into the lowest bit so that small differences of either sign stay short: 0, -1,
// 1, -2 become 0, 1, 2, 3.
inline std::uint32_t zigzag(std::int32_t d) { return (static_cast<std::uint32_t>(d) << 1) ^ static_cast<std::uint32_t>(d >> 31); }

// Running-sum (delta) or base form, values of 8 or 16 bits.
template <class T>
std::string nibbleEncode(const T* v, std::size_t n, bool delta = true, std::uint32_t base = 0) {
    // The stream repeats a zero count, a non-zero count and then the coded non-zero values. In
    // delta form the 8-bit values 0, 0, 5, 7 give the numbers 2, 2, 10, 4, hence the word
    // 0x22A14000.
    NibbleWriter w;
    std::size_t i = 0;
    T prev = 0;
    const int bits = sizeof(T) * 8;
    // Takes the shorter way round the value range, which the decoder undoes by wrapping. For 8
    // bits, 250 after 3 is 247, stored as -9.
    auto diff = [&](T value, T ref) {
        std::int32_t d = static_cast<std::int32_t>(value) - static_cast<std::int32_t>(ref);
        const std::int32_t half = 1 << (bits - 1), full = 1 << bits;
        if (d >= half) d -= full;
        if (d < -half) d += full;
        return d;
    };
    while (i < n) {
        // Either count may be 0, at a non-zero start or for trailing zeros, but their sum is at
        // least 1, so the loop always advances.
        std::size_t z = 0;
        while (i + z < n && v[i + z] == 0) ++z;
        std::size_t c = 0;
        while (i + z + c < n && v[i + z + c] != 0) ++c;
        w.number(static_cast<std::uint32_t>(z));
        w.number(static_cast<std::uint32_t>(c));
        for (std::size_t k = 0; k < c; ++k) {
            const T val = v[i + z + k];
            w.number(zigzag(delta ? diff(val, prev) : diff(val, static_cast<T>(base))));
            // Zeros do not touch prev: the first value after a gap is coded against the last
            // non-zero one before it.
            prev = val;
        }
        i += z + c;
    }
    return w.finish();
}

// ------------------------------------------------------------------ RGB predictive codec
class BitWriter {
public:
    // Sends the lowest n bits of v, highest first; n of 0 writes nothing.
    void bits(std::uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            cur_ = (cur_ << 1) | ((v >> i) & 1u);
            if (++used_ == 32) {
                put32(out_, cur_);
                cur_ = 0;
                used_ = 0;
            }
        }
    }
    std::string finish() {
        if (used_) {
            // Moves the remaining bits to the top of the word, where reading starts. used_ is 1 to
            // 31 here, so the shift stays in range.
            cur_ <<= (32 - used_);
            put32(out_, cur_);
        }
        put32(out_, 0); // padding so that the decoder's look-ahead stays in the data
        put32(out_, 0);
        return out_;
    }

private:
    std::string out_;
    std::uint32_t cur_ = 0;
    int used_ = 0;
};

inline std::string rgbpEncode(const unsigned char* rgb, std::uint32_t w, std::uint32_t h) {
    RgbPredictiveCodec::buildDecodeTables();
    // k is the smallest width with 2^k not below the longer side: 640 x 480 gives 10.
    std::uint32_t k = 0;
    while ((1u << k) < std::max(w, h)) ++k;
    BitWriter bw;
    // Sides are stored less one so that 1024 still fits in 10 bits. The four bits for k limit a
    // side to 32768, and a 1 x 1 image has no size bits at all.
    bw.bits(k, 4);
    bw.bits(w - 1, static_cast<int>(k));
    bw.bits(h - 1, static_cast<int>(k));
    // The context is the residual width of the previous pixel and selects the row of the code
    // table; 7 is the starting value.
    int ctx = 7;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // Inside the image, left 100, above 104 and upper left 102 predict (612 - 204 + 2) >>
            // 2 = 102. The result is not clamped and may reach 383 or -127; wrap brings the
            // residual back into range.
            int pred[3];
            for (int c = 0; c < 3; ++c) {
                // Reads the source pixels directly. That matches what a decoder has at this point,
                // because the residuals lose nothing modulo 256.
                auto at = [&](std::uint32_t xx, std::uint32_t yy) { return int(rgb[(yy * w + xx) * 3 + c]); };
                if (y == 0)
                    pred[c] = x == 0 ? 0 : at(x - 1, y);
                else if (x == 0)
                    pred[c] = at(x, y - 1);
                else
                    pred[c] = (3 * (at(x - 1, y) + at(x, y - 1)) - 2 * at(x - 1, y - 1) + 2) >> 2;
            }
            auto wrap = [](int d) {
                d &= 255;
                return d >= 128 ? d - 256 : d;
            };
            const int r = rgb[(y * w + x) * 3], g = rgb[(y * w + x) * 3 + 1], b = rgb[(y * w + x) * 3 + 2];
            const int eg = wrap(g - pred[1]);
            // Red and blue residuals are stored relative to the green one, so a brightness change
            // common to all three channels leaves little to code. Each subtraction wraps into
            // -128..127.
            const int er = wrap(wrap(r - pred[0]) - eg), eb = wrap(wrap(b - pred[2]) - eg);
            const std::uint32_t z1 = zigzag(eg), z2 = zigzag(er), z3 = zigzag(eb);
            const std::uint32_t m = std::max(z1, std::max(z2, z3));
            // All three values share the width of the largest: 2, 5 and 1 need three bits each. At
            // width 0 the code alone describes the pixel. A zigzag value is at most 255, so 8 is
            // enough.
            int s = 0;
            while (s < 8 && (m >> s) != 0) ++s;
            bw.bits(RgbPredictiveCodec::code(ctx, s), static_cast<int>(RgbPredictiveCodec::kCodeLengths[ctx][s]));
            bw.bits(z1, s);
            bw.bits(z2, s);
            bw.bits(z3, s);
            ctx = s;
        }
    return bw.finish();
}

// ------------------------------------------------------------------ compression helpers
inline std::string zstdCompress(const std::string& raw) {
    std::string out(ZSTD_compressBound(raw.size()), '\0');
    const std::size_t r = ZSTD_compress(&out[0], out.size(), raw.data(), raw.size(), 3);
    out.resize(r);
    return out;
}
inline std::string zlibCompress(const std::string& raw) {
    // n goes in as the buffer's capacity and comes out as the compressed size.
    uLongf n = compressBound(static_cast<uLong>(raw.size()));
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    out.resize(n);
    return out;
}
// Produces a bare LZ4 block, which does not record the raw size; a reader has to learn it
// elsewhere.
inline std::string lz4Compress(const std::string& raw) {
    std::string out(LZ4_compressBound(static_cast<int>(raw.size())), '\0');
    const int r = LZ4_compress_default(raw.data(), &out[0], static_cast<int>(raw.size()), static_cast<int>(out.size()));
    out.resize(r);
    return out;
}

// ------------------------------------------------------------------ PNG (libspng encoder)
inline std::string pngEncode(const void* pixels, std::uint32_t w, std::uint32_t h, int colourType, int bitDepth) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = w;
    ihdr.height = h;
    ihdr.bit_depth = static_cast<std::uint8_t>(bitDepth);
    ihdr.color_type = static_cast<std::uint8_t>(colourType);
    spng_set_ihdr(ctx, &ihdr);
    const int channels = colourType == SPNG_COLOR_TYPE_TRUECOLOR ? 3 : colourType == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4 : 1;
    // bitDepth has to be 8 or 16, as the division gives 0 for smaller depths.
    const std::size_t len = static_cast<std::size_t>(w) * h * channels * (bitDepth / 8);
    std::vector<unsigned char> buf(static_cast<const unsigned char*>(pixels), static_cast<const unsigned char*>(pixels) + len);
    // SPNG_FMT_PNG takes samples in host byte order, so 16-bit pixels can be passed as plain
    // integers. The finalize flag ends the file, which has to happen before the buffer is fetched.
    spng_encode_image(ctx, buf.data(), len, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    std::size_t outLen = 0;
    int err = 0;
    void* out = spng_get_png_buffer(ctx, &outLen, &err);
    std::string s(static_cast<char*>(out), outLen);
    // The buffer belongs to the caller once fetched, so it is copied into s and then released with
    // free.
    std::free(out);
    spng_ctx_free(ctx);
    return s;
}

// A 16-bit grey PNG assembled byte by byte (big-endian samples, filter 0), so that
// the decoder's byte order is checked against the file format itself.
inline std::string pngGrey16ByHand(const std::uint16_t* px, std::uint32_t w, std::uint32_t h) {
    auto be32 = [](std::string& s, std::uint32_t v) {
        for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 255));
    };
    auto chunk = [&](std::string& out, const char* type, const std::string& data) {
        // The length counts the data alone, while the checksum covers the type and the data.
        be32(out, static_cast<std::uint32_t>(data.size()));
        std::string td = std::string(type, 4) + data;
        out += td;
        be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size()))));
    };
    std::string ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    // Bit depth 16 and colour type 0 (grey), then zeros for compression, filter and interlace. The
    // explicit length keeps the zero bytes in the string.
    ihdr += std::string("\x10\x00\x00\x00\x00", 5);
    std::string raw;
    for (std::uint32_t y = 0; y < h; ++y) {
        // Each row starts with its filter byte; 0 means the samples are stored unchanged.
        raw.push_back('\0');
        for (std::uint32_t x = 0; x < w; ++x) {
            raw.push_back(static_cast<char>(px[y * w + x] >> 8));
            raw.push_back(static_cast<char>(px[y * w + x] & 255));
        }
    }
    std::string out("\x89PNG\r\n\x1a\n", 8);
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", zlibCompress(raw));
    chunk(out, "IEND", "");
    return out;
}

// ------------------------------------------------------------------ depth frame codec
inline void pack12(const std::vector<std::uint16_t>& v, std::string& out) {
    const std::size_t n = v.size();
    out.clear();
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(v[i] >> 4));
    for (std::size_t i = 0; i < n; i += 2) {
        std::uint8_t lo = v[i] & 15;
        if (i + 1 < n) lo |= static_cast<std::uint8_t>((v[i + 1] & 15) << 4);
        out.push_back(static_cast<char>(lo));
    }
}

// Encodes a frame with the given per-block modes (outside the first block row and
// column). Residuals must stay within -2048..2047: the caller chooses contents that do.
inline std::string depthFrameEncode(const std::vector<std::uint16_t>& px, int w, int h, bool key, std::uint16_t seq,
                                    const std::vector<std::uint8_t>& modes, const std::vector<std::uint16_t>* ref,
                                    bool* encodable = nullptr) {
    // Whole 8 x 8 blocks are coded, so both sides should be multiples of 8.
    const int bw = w / 8, bh = h / 8;
    std::vector<std::uint16_t> dec(px.size(), 0);
    // A mask bit is set where the scan changes between zero and non-zero pixels, starting from
    // zero and running on across row ends. Pixels 0, 0, 5, 7, 0 set bits 2 and 4, making the byte
    // 0x14.
    std::string mask((static_cast<std::size_t>(w) * h) >> 3, '\0');
    int state = 0;
    for (std::size_t i = 0; i < mask.size() * 8; ++i) {
        const int want = px[i] != 0 ? 1 : 0;
        if (want != state) {
            mask[i / 8] = static_cast<char>(mask[i / 8] | (1 << (i % 8)));
            state = want;
        }
        // For now dec just marks which pixels are non-zero. Blocks go in raster order, so each 1
        // is replaced by a real value before a prediction reads it.
        dec[i] = static_cast<std::uint16_t>(want);
    }
    // Residuals with two non-zero neighbours go to pair, all others to single. The decoder knows
    // the same neighbours and so can tell which stream to read.
    std::vector<std::uint16_t> single, pair;
    if (encodable) *encodable = true;
    auto at = [&](int x, int y) -> int { return dec[static_cast<std::size_t>(y) * w + x]; };
    for (int by = 0; by < bh; ++by)
        for (int bx = 0; bx < bw; ++bx) {
            const bool edge = bx == 0 || by == 0;
            // modes has an entry for each inner block: a 32 x 24 frame has 4 x 3 blocks and 6
            // modes, and block column 2, row 2 uses entry 4.
            const int mode = edge ? 0 : modes[static_cast<std::size_t>(by - 1) * (bw - 1) + (bx - 1)];
            for (int yy = 0; yy < 8; ++yy)
                for (int xx = 0; xx < 8; ++xx) {
                    const int x = bx * 8 + xx, y = by * 8 + yy;
                    const std::size_t idx = static_cast<std::size_t>(y) * w + x;
                    if (dec[idx] == 0) continue;
                    // Blocks in the first row or column do not look beyond their own border, even
                    // where a neighbour exists. A pixel without neighbours is predicted as 0, so
                    // its own value must fit the residual range.
                    int left = (edge && xx == 0) ? 0 : (x > 0 ? at(x - 1, y) : 0);
                    int above = (edge && yy == 0) ? 0 : (y > 0 ? at(x, y - 1) : 0);
                    const int mx = std::max(left, above);
                    // The larger neighbour is the common fallback, so an empty pixel on one side
                    // does not pull the prediction to zero.
                    int p = mx;
                    switch (mode) {
                    case 1: p = above ? above : left; break;
                    case 2: p = left ? left : above; break;
                    // Continues the slope of the two pixels above: 990 then 1000 predicts 1010.
                    // Mode 4 does the same along the row.
                    case 3: { int a2 = y >= 2 ? at(x, y - 2) : 0; p = (above && a2) ? 2 * above - a2 : mx; break; }
                    case 4: { int l2 = x >= 2 ? at(x - 2, y) : 0; p = (left && l2) ? 2 * left - l2 : mx; break; }
                    case 5: p = (left && above) ? (left + above) >> 1 : mx; break;
                    // Needs ref to be non-null whenever modes contains a 6, whatever key says,
                    // since key merely sets a header byte.
                    case 6: { int r = (*ref)[idx]; p = r ? r : mx; break; }
                    default: break;
                    }
                    int r = int(px[idx]) - p;
                    // Wraps to a signed 16-bit difference: 10 predicted from 65530 gives 16, not
                    // -65520.
                    r = ((r + 32768) & 0xFFFF) - 32768;
                    // This range zigzags to 0..4095, exactly twelve bits. Outside it a zero
                    // residual is stored, so the frame stays well formed but decodes to the
                    // prediction, and encodable reports it.
                    if (r < -2048 || r > 2047) {
                        if (encodable) *encodable = false;
                        r = 0;
                    }
                    (left && above ? pair : single).push_back(static_cast<std::uint16_t>(zigzag(r)));
                    // Predictions build on what the decoder will reconstruct, not on the source,
                    // so both sides stay in step even after a replaced residual.
                    dec[idx] = static_cast<std::uint16_t>((p + r) & 0xFFFF);
                }
        }
    std::string s1, s2, modeBytes(modes.begin(), modes.end());
    pack12(single, s1);
    pack12(pair, s2);
    const std::string c1 = zstdCompress(mask), c2 = zstdCompress(modeBytes), c3 = zstdCompress(s1),
                      c4 = zstdCompress(s2);
    std::string f;
    f.push_back(static_cast<char>(202));
    f.push_back(static_cast<char>(key ? 1 : 0));
    put16(f, seq);
    put16(f, static_cast<std::uint16_t>(w));
    put16(f, static_cast<std::uint16_t>(h));
    // Raw and compressed size of each part, in the order in which the parts follow. The header
    // takes 8 + 8 * 4 = 40 bytes.
    put32(f, static_cast<std::uint32_t>(mask.size()));
    put32(f, static_cast<std::uint32_t>(c1.size()));
    put32(f, static_cast<std::uint32_t>(modeBytes.size()));
    put32(f, static_cast<std::uint32_t>(c2.size()));
    put32(f, static_cast<std::uint32_t>(s1.size()));
    put32(f, static_cast<std::uint32_t>(c3.size()));
    put32(f, static_cast<std::uint32_t>(s2.size()));
    put32(f, static_cast<std::uint32_t>(c4.size()));
    return f + c1 + c2 + c3 + c4;
}

// ------------------------------------------------------------------ chunk images and container
inline std::string chunkImage(std::uint32_t codec, std::int32_t w, std::int32_t h, std::uint32_t result,
                              const std::string& payload, std::int32_t numbering = -2, std::uint32_t base = 0,
                              std::uint32_t delta = 1) {
    std::string s;
    // A numbering of -2 selects the short header of six words, in which base and delta are
    // dropped; ten words make the full 40 bytes.
    const bool full = numbering != -2;
    put32(s, full ? 40 : 24);
    put32(s, 0);
    put32(s, codec);
    put32(s, static_cast<std::uint32_t>(w));
    put32(s, static_cast<std::uint32_t>(h));
    put32(s, result);
    if (full) {
        put32(s, static_cast<std::uint32_t>(numbering));
        put32(s, 0);
        put32(s, base);
        put32(s, delta);
    }
    return s + payload;
}

struct ProgressiveLevel {
    std::vector<std::pair<std::uint32_t, std::int32_t>> overrides;
    std::string chunk;
};

inline std::string container(std::uint32_t w, std::uint32_t h, std::uint32_t pixelSize, std::uint32_t channels,
                             std::uint32_t layout, const std::vector<std::string>& chunks,
                             std::uint32_t headerLength = 44, std::uint32_t topLevel = 0) {
    std::string s = "VLML";
    put32(s, headerLength);
    put32(s, w);
    put32(s, h);
    put32(s, topLevel);
    for (int i = 0; i < 4; ++i) put32(s, 0);
    put32(s, channels);
    put32(s, pixelSize);
    put32(s, layout);
    while (s.size() < 4 + headerLength) s.push_back('\0');
    // The header length leaves out the four magic bytes. Eleven words make the default 44; a
    // smaller length cuts fields off and a larger one is filled with zeros.
    s.resize(4 + headerLength);
    const std::uint32_t N = static_cast<std::uint32_t>(chunks.size() + 1);
    // Offsets count from the start of the file, past the table itself. With a 44-byte header and
    // chunks of 10 and 20 bytes they are 64, 74 and 94.
    std::uint32_t off = static_cast<std::uint32_t>(s.size() + 4 + 4 * N);
    put32(s, N);
    for (const std::string& c : chunks) {
        put32(s, off);
        off += static_cast<std::uint32_t>(c.size());
    }
    // The extra last entry is the end of the file, so the length of every chunk is the difference
    // of two neighbouring offsets.
    put32(s, off);
    for (const std::string& c : chunks) s += c;
    return s;
}

inline std::string progressiveChunk(const std::vector<std::pair<std::uint32_t, std::int32_t>>& ov,
                                    const std::string& image) {
    std::string s;
    // The image follows the count and eight bytes per override, so with two overrides it starts at
    // byte 20.
    put32(s, static_cast<std::uint32_t>(ov.size()));
    for (auto& o : ov) {
        put32(s, o.first);
        put32(s, static_cast<std::uint32_t>(o.second));
    }
    return s + image;
}

// ------------------------------------------------------------------ frame image blobs
inline std::string frameBlob(std::int32_t codec, std::int32_t w, std::int32_t h, const std::string& payload,
                             std::uint32_t format = 0, std::int32_t headerLength = 20) {
    std::string s;
    // The length counts this word too. Values above 20 add zero bytes before the payload; smaller
    // ones are stored as given, but the five words remain.
    put32(s, static_cast<std::uint32_t>(headerLength));
    put32(s, format);
    put32(s, static_cast<std::uint32_t>(codec));
    put32(s, static_cast<std::uint32_t>(w));
    put32(s, static_cast<std::uint32_t>(h));
    while (static_cast<std::int32_t>(s.size()) < headerLength) s.push_back('\0');
    return s + payload;
}

} // namespace enc
