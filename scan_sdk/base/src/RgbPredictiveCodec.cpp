#include "qbase/RgbPredictiveCodec.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

const std::uint32_t RgbPredictiveCodec::kCodeLengths[9][16] = {
    {1, 3, 2, 5, 5, 6, 6, 6, 6}, {3, 2, 2, 2, 4, 6, 6, 6, 6}, {4, 2, 2, 2, 3, 6, 6, 6, 6},
    {6, 4, 2, 2, 2, 3, 6, 6, 6}, {6, 6, 3, 2, 2, 2, 4, 6, 6}, {6, 6, 4, 2, 2, 2, 3, 6, 6},
    {6, 6, 6, 4, 2, 2, 2, 3, 6}, {6, 6, 6, 6, 3, 2, 2, 2, 4}, {6, 6, 5, 5, 5, 3, 2, 2, 2},
};

namespace {
std::uint32_t g_codes[9][16];
std::uint8_t g_decode[9][64];
// The decoder's own form of the decode table, one entry per context and 6-bit value, so that
// one look-up gives everything a pixel's fields and the next pixel's position depend on.
struct Step {
    std::uint8_t total; // bits of the whole pixel: code and three fields
    std::uint8_t shift; // 64 - total: brings the pixel's last field to the bottom of a window
    std::uint8_t s;     // the symbol, the width of each field
    std::uint8_t twoS;  // 2 x symbol
    std::uint8_t mask;  // 2^symbol - 1
    std::uint8_t padding[3]; // 8 bytes an entry: one scaled index per look-up
};
alignas(64) Step g_step[9 * 64];
std::once_flag g_codesOnce, g_decodeOnce;

void fillCodes() {
    for (int c = 0; c < 9; ++c) {
        std::uint32_t keys[9];
        for (std::uint32_t s = 0; s < 9; ++s) keys[s] = (RgbPredictiveCodec::kCodeLengths[c][s] << 4) | s;
        std::sort(keys, keys + 9);
        std::uint32_t code = 0, prevLen = keys[0] >> 4;
        g_codes[c][keys[0] & 15] = 0;
        for (int i = 1; i < 9; ++i) {
            const std::uint32_t len = keys[i] >> 4;
            code = (code + 1) << (len - prevLen);
            g_codes[c][keys[i] & 15] = code;
            prevLen = len;
        }
    }
}

void fillDecode() {
    for (int c = 0; c < 9; ++c)
        for (int x = 0; x < 64; ++x) {
            g_decode[c][x] = 0;
            for (int s = 0; s < 9; ++s) {
                const std::uint32_t len = RgbPredictiveCodec::kCodeLengths[c][s];
                if (static_cast<std::uint32_t>(x >> (6 - len)) == g_codes[c][s]) {
                    g_decode[c][x] = static_cast<std::uint8_t>(s);
                    break;
                }
            }
            const std::uint32_t s = g_decode[c][x], len = RgbPredictiveCodec::kCodeLengths[c][s];
            g_step[c * 64 + x] = Step{static_cast<std::uint8_t>(len + 3 * s), static_cast<std::uint8_t>(64 - len - 3 * s),
                                      static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(2 * s),
                                      static_cast<std::uint8_t>((1u << s) - 1), {0, 0, 0}};
        }
}

std::uint32_t loadWord(const unsigned char* p, std::size_t length, std::size_t index) {
    std::uint32_t w = 0;
    const std::size_t off = index * 4;
    for (int b = 0; b < 4; ++b)
        if (off + b < length) w |= std::uint32_t(p[off + b]) << (8 * b);
    return w;
}

template <typename T> T loadHost(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = sizeof v == 8 ? T(__builtin_bswap64(v)) : T(__builtin_bswap32(std::uint32_t(v)));
#endif
    return v;
}

// The stream's bits from a bit position on, the first one at the top of a 64-bit value; bits
// beyond the stream's end (also the missing bytes of a last, partial word) read as zero.
struct BitWindow {
    const unsigned char* data;
    std::size_t length;

    // kChecked false: the caller knows that the three words from `pos` on lie in the stream.
    template <bool kChecked> std::uint64_t at(std::uint64_t pos) const {
        const std::size_t word = static_cast<std::size_t>(pos >> 5);
        const unsigned off = static_cast<unsigned>(pos & 31);
        std::uint64_t hi, lo;
        if (!kChecked || (word <= (length >> 2) && (length >> 2) - word >= 3)) {
            const std::uint64_t two = loadHost<std::uint64_t>(data + 4 * word);
            hi = (two << 32) | (two >> 32);
            lo = loadHost<std::uint32_t>(data + 4 * word + 8);
        } else {
            hi = (std::uint64_t(loadWord(data, length, word)) << 32) | loadWord(data, length, word + 1);
            lo = loadWord(data, length, word + 2);
        }
        return (hi << off) | ((lo << off) >> 32);
    }
};

// Zigzag values of a field, modulo 256.
struct ZigzagTable {
    std::uint8_t value[256];
    ZigzagTable() {
        for (std::uint32_t e = 0; e < 256; ++e) value[e] = static_cast<std::uint8_t>((e >> 1) ^ (0u - (e & 1)));
    }
};
const ZigzagTable g_zigzag;

// Walks the pixels' codes. `cur` holds the bits from the present pixel on with at least 34 of
// them real (a pixel takes at most 30), `full` all 64 from the same position: the next pixel's
// bits are `full` shifted by this pixel's length, so the next symbol is looked up without
// waiting for the following load of the stream.
struct SymbolReader {
    BitWindow src;
    std::uint64_t pos;
    std::uint64_t cur, full;
    std::uint32_t ctx; // previous symbol x 64

    template <bool kChecked> void seek(std::uint64_t p) {
        pos = p;
        full = src.at<kChecked>(p);
        cur = full;
    }

    // The next pixel's errors, red, green and blue, each equal to the true one modulo 256.
    template <bool kChecked> void errors(unsigned& dr, unsigned& g, unsigned& db) {
        const Step st = g_step[ctx | static_cast<std::uint32_t>(cur >> 58)];
        const std::uint32_t fields = static_cast<std::uint32_t>(cur >> st.shift);
        g = g_zigzag.value[(fields >> st.twoS) & st.mask];
        dr = g_zigzag.value[(fields >> st.s) & st.mask] + g;
        db = g_zigzag.value[fields & st.mask] + g;
        ctx = std::uint32_t(st.s) << 6;
        pos += st.total;
        cur = full << st.total;
        full = src.at<kChecked>(pos);
    }

    // Stores the next pixel's errors, red, green and blue, each modulo 256.
    template <bool kChecked> void next(unsigned char* px) {
        unsigned dr, g, db;
        errors<kChecked>(dr, g, db);
        px[0] = static_cast<unsigned char>(dr);
        px[1] = static_cast<unsigned char>(g);
        px[2] = static_cast<unsigned char>(db);
    }

    // Length of the run of symbol-0 pixels that starts here in context 0, where each is the
    // single bit 0 (up to `limit`, at most 34 at once).
    unsigned zeroRun(unsigned limit) const {
        if (ctx != 0 || (cur >> 63) != 0) return 0;
        const unsigned n = static_cast<unsigned>(__builtin_clzll(cur | (std::uint64_t(1) << 29)));
        return n < limit ? n : limit;
    }
    template <bool kChecked> void skip(unsigned n) { seek<kChecked>(pos + n); }
};

// First pass over a row: every pixel's errors, stored in the pixel's own three bytes.
template <bool kChecked> void decodeErrors(SymbolReader& reader, unsigned char* row, std::uint32_t w) {
    // A local copy: the stores into the row could otherwise alias the reader's state, which
    // would then make a round trip through memory for every pixel.
    SymbolReader rd = reader;
    unsigned char* const end = row + 3 * std::size_t(w);
    for (unsigned char* px = row; px != end;) {
        if (const unsigned n = rd.zeroRun(static_cast<unsigned>((end - px) / 3))) {
            std::memset(px, 0, 3 * std::size_t(n));
            rd.template skip<kChecked>(n);
            px += 3 * std::size_t(n);
            continue;
        }
        rd.template next<kChecked>(px);
        px += 3;
    }
    reader = rd;
}

// The part of a stretch of a row's predictions that the row above gives, 3 x above - 2 x
// above-left + 2 for each byte, and with kWithErrors also 4 x the error stored in the byte.
// A stretch starts at the row's second pixel or later, so the pixel before `up` is the row
// above's too. Above-left is indexed from a pointer of its own: `up[i - 3]` with an unsigned
// i below 3 (the scalar tail of a stretch shorter than a vector starts at 0) would add a
// wrapped offset to the pointer, which is undefined even though the byte meant is in the row.
template <bool kWithErrors>
void formKnown(const unsigned char* up, const unsigned char* errors, std::size_t count, std::int16_t* known) {
    const unsigned char* const upLeft = up - 3;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Written out so that it is vectorised whatever the optimisation level.
    const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
    auto formed = [&](__m128i above, __m128i aboveLeft) {
        return _mm_add_epi16(_mm_sub_epi16(_mm_add_epi16(_mm_slli_epi16(above, 1), above), _mm_slli_epi16(aboveLeft, 1)),
                             two);
    };
    for (; i + 16 <= count; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i));
        const __m128i al = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upLeft + i));
        __m128i lo = formed(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(al, zero));
        __m128i hi = formed(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(al, zero));
        if (kWithErrors) {
            const __m128i er = _mm_loadu_si128(reinterpret_cast<const __m128i*>(errors + i));
            lo = _mm_add_epi16(lo, _mm_slli_epi16(_mm_unpacklo_epi8(er, zero), 2));
            hi = _mm_add_epi16(hi, _mm_slli_epi16(_mm_unpackhi_epi8(er, zero), 2));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(known + i), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(known + i + 8), hi);
    }
#endif
    for (; i < count; ++i)
        known[i] = static_cast<std::int16_t>(3 * up[i] - 2 * upLeft[i] + 2 + (kWithErrors ? 4 * errors[i] : 0));
}

constexpr std::size_t kStretch = 768; // bytes of a row formed at once, a multiple of 3

// Second pass: errors in place become pixels. Each channel is (3 (left + above) - 2 above-left
// + 2) >> 2 plus its error; everything but 3 x left is known from the row above and the error,
// so it is formed for a stretch of the row at once and only 3 x left + known stays serial.
void reconstructRow(unsigned char* row, const unsigned char* up, std::uint32_t w) {
    const std::size_t n = 3 * std::size_t(w);
    if (!up) {
        for (std::size_t i = 3; i < n; ++i) row[i] = static_cast<unsigned char>(row[i] + row[i - 3]);
        return;
    }
    for (std::size_t i = 0; i < 3; ++i) row[i] = static_cast<unsigned char>(row[i] + up[i]);
    std::int16_t known[kStretch];
    int l0 = row[0], l1 = row[1], l2 = row[2];
    for (std::size_t start = 3; start < n; start += kStretch) {
        const std::size_t count = std::min(kStretch, n - start);
        const unsigned char* u = up + start;
        const unsigned char* e = row + start;
        formKnown<true>(u, e, count, known);
        unsigned char* out = row + start;
        for (std::size_t i = 0; i < count; i += 3) {
            l0 = ((3 * l0 + known[i]) >> 2) & 255;
            l1 = ((3 * l1 + known[i + 1]) >> 2) & 255;
            l2 = ((3 * l2 + known[i + 2]) >> 2) & 255;
            out[i] = static_cast<unsigned char>(l0);
            out[i + 1] = static_cast<unsigned char>(l1);
            out[i + 2] = static_cast<unsigned char>(l2);
        }
    }
}

// Both passes in one for a row below the first, on one thread: the codes' chain and the
// pixels' chain are independent, so the processor runs them side by side.
template <bool kChecked>
void decodeRowAtOnce(SymbolReader& reader, unsigned char* row, const unsigned char* up, std::uint32_t w) {
    SymbolReader rd = reader;
    unsigned dr, g, db;
    rd.template errors<kChecked>(dr, g, db);
    int l0 = (up[0] + dr) & 255, l1 = (up[1] + g) & 255, l2 = (up[2] + db) & 255;
    row[0] = static_cast<unsigned char>(l0);
    row[1] = static_cast<unsigned char>(l1);
    row[2] = static_cast<unsigned char>(l2);
    const std::size_t n = 3 * std::size_t(w);
    std::int16_t known[kStretch];
    for (std::size_t start = 3; start < n; start += kStretch) {
        const std::size_t count = std::min(kStretch, n - start);
        formKnown<false>(up + start, nullptr, count, known);
        unsigned char* out = row + start;
        const std::int16_t* k = known;
        const std::int16_t* const kEnd = known + count;
        while (k != kEnd) {
            if (const unsigned run = rd.zeroRun(static_cast<unsigned>((kEnd - k) / 3))) {
                for (unsigned j = 0; j < run; ++j, k += 3, out += 3) {
                    l0 = ((3 * l0 + k[0]) >> 2) & 255;
                    l1 = ((3 * l1 + k[1]) >> 2) & 255;
                    l2 = ((3 * l2 + k[2]) >> 2) & 255;
                    out[0] = static_cast<unsigned char>(l0);
                    out[1] = static_cast<unsigned char>(l1);
                    out[2] = static_cast<unsigned char>(l2);
                }
                rd.template skip<kChecked>(run);
                continue;
            }
            rd.template errors<kChecked>(dr, g, db);
            l0 = ((3 * l0 + k[0] + 4 * static_cast<int>(dr)) >> 2) & 255;
            l1 = ((3 * l1 + k[1] + 4 * static_cast<int>(g)) >> 2) & 255;
            l2 = ((3 * l2 + k[2] + 4 * static_cast<int>(db)) >> 2) & 255;
            out[0] = static_cast<unsigned char>(l0);
            out[1] = static_cast<unsigned char>(l1);
            out[2] = static_cast<unsigned char>(l2);
            k += 3;
            out += 3;
        }
    }
    reader = rd;
}

// A row takes at most 30 bits a pixel; while that stays three words short of the stream's
// end, its reads need no test.
bool rowWithinStream(const SymbolReader& rd, std::uint32_t w, std::size_t length) {
    return rd.pos + 30 * std::uint64_t(w) + 96 <= (length >> 2) * std::uint64_t(32);
}

// Decodes the errors of rows [0, h) row after row; `rowDone` is called after each.
template <typename RowDone>
void decodeAllErrors(SymbolReader& rd, std::size_t length, unsigned char* pixels, std::uint32_t w, std::uint32_t h,
                     RowDone rowDone) {
    for (std::uint32_t y = 0; y < h; ++y) {
        unsigned char* row = pixels + std::size_t(y) * 3 * w;
        if (rowWithinStream(rd, w, length))
            decodeErrors<false>(rd, row, w);
        else
            decodeErrors<true>(rd, row, w);
        rowDone(y);
    }
}
} // namespace

void RgbPredictiveCodec::buildCodeTables() { std::call_once(g_codesOnce, fillCodes); }

void RgbPredictiveCodec::buildDecodeTables() {
    buildCodeTables();
    std::call_once(g_decodeOnce, fillDecode);
}

std::uint32_t RgbPredictiveCodec::code(int c, int s) {
    buildCodeTables();
    return g_codes[c][s];
}

std::uint8_t RgbPredictiveCodec::decodeEntry(int c, int x) {
    buildDecodeTables();
    return g_decode[c][x];
}

bool RgbPredictiveCodec::readHeader(const unsigned char* stream, std::size_t length, Context& ctx) {
    if (!stream || length < 4) return false;
    const std::uint32_t word = loadWord(stream, length, 0);
    const std::uint32_t k = word >> 28;
    // Two fields of 15 bits do not fit the 28 bits below the width field.
    if (k > 14) return false;
    const std::uint64_t mask = (std::uint64_t(1) << k) - 1;
    ctx.width = static_cast<std::uint32_t>(((static_cast<std::uint64_t>(word) >> (28 - k)) & mask) + 1);
    ctx.height = static_cast<std::uint32_t>(((static_cast<std::uint64_t>(word) >> (28 - 2 * k)) & mask) + 1);
    return true;
}

void RgbPredictiveCodec::decode(Context& ctx, const unsigned char* stream, std::size_t length, Threads threads) {
    buildDecodeTables();
    ctx.rowPitch = static_cast<std::int64_t>(ctx.width) * 3;
    const std::uint32_t k = loadWord(stream, length, 0) >> 28;
    if (k > 14) return;
    SymbolReader rd{{stream, length}, 0, 0, 0, 7u << 6};
    rd.seek<true>(4 + 2 * k);
    const std::uint32_t w = ctx.width, h = ctx.height;
    unsigned char* const pixels = ctx.pixels;
    const std::size_t pitch = 3 * std::size_t(w);
    const std::uint64_t count = std::uint64_t(w) * h;
    if (threads == Threads::Auto && count >= kPipelinePixels && h > 1 && length >= count) {
        // The codes are one serial chain, but a row's pixels can be formed as soon as its
        // errors are known: a helper thread walks the codes while this thread follows it row
        // by row. Each row is written by the helper first, then only by this thread. With less
        // than a byte of stream a pixel, long runs of unchanged pixels make the walk cheap, and
        // one thread forming each pixel as its code is read is faster.
        std::atomic<std::uint32_t> rowsDecoded{0};
        std::thread walker;
        try {
            walker = std::thread([&] {
                decodeAllErrors(rd, length, pixels, w, h, [&](std::uint32_t y) {
                    rowsDecoded.store(y + 1, std::memory_order_release);
                    rowsDecoded.notify_one();
                });
            });
        } catch (const std::system_error&) {
            // No thread to be had: the same work on this thread alone.
        }
        if (walker.joinable()) {
            for (std::uint32_t y = 0; y < h; ++y) {
                for (std::uint32_t seen = rowsDecoded.load(std::memory_order_acquire); seen <= y;
                     seen = rowsDecoded.load(std::memory_order_acquire))
                    rowsDecoded.wait(seen, std::memory_order_acquire);
                unsigned char* row = pixels + y * pitch;
                reconstructRow(row, y ? row - pitch : nullptr, w);
            }
            walker.join();
            return;
        }
    }
    for (std::uint32_t y = 0; y < h; ++y) {
        unsigned char* row = pixels + y * pitch;
        const bool inside = rowWithinStream(rd, w, length);
        if (y == 0) {
            if (inside)
                decodeErrors<false>(rd, row, w);
            else
                decodeErrors<true>(rd, row, w);
            reconstructRow(row, nullptr, w);
        } else if (inside) {
            decodeRowAtOnce<false>(rd, row, row - pitch, w);
        } else {
            decodeRowAtOnce<true>(rd, row, row - pitch, w);
        }
    }
}

bool RgbPredictiveCodec::decodeInto(const unsigned char* stream, std::size_t length, unsigned char* destination,
                                    std::uint64_t destinationPixels, std::uint32_t* widthOut,
                                    std::uint32_t* heightOut) {
    Context ctx;
    if (!readHeader(stream, length, ctx)) return false;
    if (widthOut) *widthOut = ctx.width;
    if (heightOut) *heightOut = ctx.height;
    if (static_cast<std::uint64_t>(ctx.width) * ctx.height > destinationPixels) return false;
    ctx.pixels = destination;
    ctx.rowPitch = static_cast<std::int64_t>(ctx.width) * 3;
    decode(ctx, stream, length);
    return true;
}
