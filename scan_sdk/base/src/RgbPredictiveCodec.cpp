#include "qbase/RgbPredictiveCodec.h"

#include <algorithm>
#include <mutex>

const std::uint32_t RgbPredictiveCodec::kCodeLengths[9][16] = {
    {1, 3, 2, 5, 5, 6, 6, 6, 6}, {3, 2, 2, 2, 4, 6, 6, 6, 6}, {4, 2, 2, 2, 3, 6, 6, 6, 6},
    {6, 4, 2, 2, 2, 3, 6, 6, 6}, {6, 6, 3, 2, 2, 2, 4, 6, 6}, {6, 6, 4, 2, 2, 2, 3, 6, 6},
    {6, 6, 6, 4, 2, 2, 2, 3, 6}, {6, 6, 6, 6, 3, 2, 2, 2, 4}, {6, 6, 5, 5, 5, 3, 2, 2, 2},
};

namespace {
std::uint32_t g_codes[9][16];
std::uint8_t g_decode[9][64];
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
        }
}

std::uint32_t loadWord(const unsigned char* p, std::size_t length, std::size_t index) {
    std::uint32_t w = 0;
    const std::size_t off = index * 4;
    for (int b = 0; b < 4; ++b)
        if (off + b < length) w |= std::uint32_t(p[off + b]) << (8 * b);
    return w;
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

void RgbPredictiveCodec::decode(Context& ctx, const unsigned char* stream, std::size_t length) {
    buildDecodeTables();
    ctx.rowPitch = static_cast<std::int64_t>(ctx.width) * 3;
    std::uint32_t lengths[9][16];
    std::copy(&kCodeLengths[0][0], &kCodeLengths[0][0] + 9 * 16, &lengths[0][0]);
    const std::uint32_t header = loadWord(stream, length, 0);
    const std::uint32_t k = header >> 28;
    if (k > 14) return;
    std::uint64_t acc = header;
    int n = static_cast<int>(28 - 2 * k);
    std::size_t nextWord = 1;
    auto take = [&](int m) -> std::uint32_t {
        if (m == 0) return 0;
        const std::uint32_t v = static_cast<std::uint32_t>((acc >> (n - m)) & ((std::uint64_t(1) << m) - 1));
        n -= m;
        return v;
    };
    int context = 7;
    const std::int64_t w = ctx.width, h = ctx.height;
    for (std::int64_t y = 0; y < h; ++y) {
        unsigned char* row = ctx.pixels + y * ctx.rowPitch;
        const unsigned char* up = y > 0 ? row - ctx.rowPitch : nullptr;
        for (std::int64_t x = 0; x < w; ++x) {
            if (n < 32) {
                acc = (acc << 32) + loadWord(stream, length, nextWord++);
                n += 32;
            }
            const std::uint32_t peek = static_cast<std::uint32_t>((acc >> (n - 6)) & 63);
            const int s = g_decode[context][peek];
            n -= static_cast<int>(lengths[context][s]);
            const std::uint32_t e1 = take(s), e2 = take(s), e3 = take(s);
            auto zig = [](std::uint32_t e) { return static_cast<int>(e >> 1) ^ -static_cast<int>(e & 1); };
            const int g = zig(e1), dr = zig(e2) + g, db = zig(e3) + g;
            const int deltas[3] = {dr, g, db}; // stored order red, green, blue
            for (int ch = 0; ch < 3; ++ch) {
                int pred;
                if (y == 0)
                    pred = x == 0 ? 0 : row[(x - 1) * 3 + ch];
                else if (x == 0)
                    pred = up[ch];
                else
                    pred = (3 * (row[(x - 1) * 3 + ch] + up[x * 3 + ch]) - 2 * up[(x - 1) * 3 + ch] + 2) >> 2;
                row[x * 3 + ch] = static_cast<unsigned char>((pred + deltas[ch]) & 255);
            }
            context = s;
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
