/*
 * Decodes two compressed image formats into plain pixels. The depth path checks a header, inflates
 * four zstd streams, expands one into a map of valid pixels and rebuilds those pixels block by
 * block from their neighbours or the preceding frame. It keeps a sequence number and two
 * alternating frame buffers between calls, so delta frames must reach the same object in order.
 * The colour path reads a packed header and one variable-length code per pixel, using tables that
 * are built once and shared by the process.
 */
#include "LegacyCodecs.h"

#include "qbase/ByteOrder.h"

#include <zstd.h>

#include <algorithm>
#include <mutex>

namespace oldpath {




// The first n bytes hold the upper eight bits of the n values; the nibbles after them hold the
// lower four, low nibble first. The hex bytes 12 34 AB give n = 2 and the values 12B and 34A. An
// input of one byte gives an empty result.
void unpack12BitValues(const std::vector<std::uint8_t>& bytes, std::vector<std::uint16_t>& values) {
    const std::size_t L = bytes.size();
    const std::size_t n = 2 * L / 3;
    values.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t lowIndex = n + i / 2;
        const std::uint8_t low = lowIndex < L ? bytes[lowIndex] : 0;
        const std::uint16_t lowBits = (i & 1) ? (low >> 4) : (low & 15);
        values[i] = static_cast<std::uint16_t>((std::uint16_t(bytes[i]) << 4) | lowBits);
    }
}

namespace {
// Maps 0, 1, 2, 3 to 0, -1, 1, -2, so the lowest bit carries the sign.
int zigzag(std::uint16_t v) { return static_cast<int>(v >> 1) ^ -static_cast<int>(v & 1); }

// Decompresses one stream whose decompressed length the header gives; false on any mismatch.
bool inflate(const std::uint8_t* src, std::size_t srcLen, std::int32_t expected, std::vector<std::uint8_t>& out) {
    if (expected < 0) return false;
    out.resize(static_cast<std::size_t>(expected));
    const std::size_t r = ZSTD_decompress(out.data(), out.size(), src, srcLen);
    return !ZSTD_isError(r) && r == static_cast<std::size_t>(expected);
}
} // namespace

int DepthFrameCodec::decode(const std::vector<std::uint8_t>& frame, int& width, int& height,
                            std::vector<std::uint16_t>& pixels) {
    if (frame.size() < kHeaderSize) return kBadLength;
    const std::uint8_t* f = frame.data();
    if (f[0] != kMagic) return kBadMagic;
    const bool key = (f[1] & 1) != 0;
    const std::int32_t seq = qbase::loadLe16(f + 2);
    // A key frame may carry any number and restarts the count; a delta is taken only directly
    // after the last accepted number, because it builds on that frame.
    if (!key && seq != lastSequence_ + 1) return kSequenceMismatch;
    lastSequence_ = seq;
    const int w = qbase::loadLe16(f + 4), h = qbase::loadLe16(f + 6);
    width = w;
    height = h;
    if (w < 1 || w > 4096 || h < 1 || h > 4096) return kBadStream;
    const std::size_t count = static_cast<std::size_t>(w) * h;
    std::vector<std::uint16_t>& out = buffers_[current_];
    out.assign(count, 0);
    // After the swap current_ names the buffer that the preceding frame was written to. A delta
    // reads it as its reference, at the same pixel index, and the next frame will overwrite it.
    current_ = 1 - current_;
    const std::vector<std::uint16_t>* reference = nullptr;
    if (!key) {
        reference = &buffers_[current_];
        if (reference->size() != count) return kSequenceMismatch;
    }
    // The header pairs each decompressed length with its compressed one, in the order mask, modes,
    // single residuals, pair residuals; the matching indices into lengths_ are 0, 2, 3 and 1.
    lengths_[0] = static_cast<std::int32_t>(qbase::loadLe32(f + 8));
    const std::uint32_t c1 = qbase::loadLe32(f + 12);
    lengths_[2] = static_cast<std::int32_t>(qbase::loadLe32(f + 16));
    const std::uint32_t c2 = qbase::loadLe32(f + 20);
    lengths_[3] = static_cast<std::int32_t>(qbase::loadLe32(f + 24));
    const std::uint32_t c3 = qbase::loadLe32(f + 28);
    lengths_[1] = static_cast<std::int32_t>(qbase::loadLe32(f + 32));
    const std::uint32_t c4 = qbase::loadLe32(f + 36);
    if (lengths_[2] < 2) return kBadStream;
    // Summed in 64 bits so that wrapping lengths cannot pass the test.
    const std::uint64_t total = std::uint64_t(kHeaderSize) + c1 + c2 + c3 + c4;
    if (total != frame.size()) return kBadLength;
    // No stream may claim more than the image can use.
    const std::int64_t cap = static_cast<std::int64_t>(count) * 2 + 16;
    for (std::int32_t len : lengths_)
        if (len < 0 || len > cap) return kBadStream;
    const std::uint8_t* p = f + kHeaderSize;
    if (!inflate(p, c1, lengths_[0], mask_)) return kBadStream;
    // Both residual streams pass through scratch_, so the first must be unpacked before the second
    // is inflated.
    if (!inflate(p + c1 + c2, c3, lengths_[3], scratch_)) return kBadStream;
    unpack12BitValues(scratch_, singleResiduals_);
    if (!inflate(p + c1 + c2 + c3, c4, lengths_[1], scratch_)) return kBadStream;
    unpack12BitValues(scratch_, pairResiduals_);
    if (!inflate(p + c1, c2, lengths_[2], modes_)) return kBadStream;
    if (mask_.size() != (count >> 3)) return kBadStream;
    // A mask bit marks a change between hole and valid pixel, lowest bit first, and the state runs
    // on across bytes and rows. From state 0 the byte 0x12 gives 0 1 1 1 0 0 0 0. The ones are
    // placeholders that tell predictBlocks which pixels to fill.
    std::uint16_t state = 0;
    for (std::size_t i = 0; i < mask_.size(); ++i)
        for (int b = 0; b < 8; ++b) {
            state ^= (mask_[i] >> b) & 1;
            out[i * 8 + b] = state;
        }
    if (!predictBlocks(w, h, out, reference)) return kBadStream;
    pixels.assign(out.begin(), out.end());
    return kSuccess;
}

// On entry the frame holds zero for holes and nonzero for pixels to rebuild, which are replaced in
// place. Going block by block from the top left ensures that the left and upper neighbours are
// final values, not placeholders. False means a wrong number of modes, a residual stream that ran
// out, or mode 6 without a reference.
bool DepthFrameCodec::predictBlocks(int w, int h, std::vector<std::uint16_t>& frame,
                                    const std::vector<std::uint16_t>* previous) {
    const int bw = w / 8, bh = h / 8;
    const std::size_t modeCount = static_cast<std::size_t>(bw > 0 ? bw - 1 : 0) * (bh > 0 ? bh - 1 : 0);
    if (modes_.size() != modeCount) return false;
    std::size_t nextSingle = 0, nextPair = 0;
    auto at = [&](int x, int y) -> std::uint16_t { return frame[static_cast<std::size_t>(y) * w + x]; };
    for (int by = 0; by < bh; ++by)
        for (int bx = 0; bx < bw; ++bx) {
            // Blocks in the first row or column have no stored mode and look no further than their
            // own border, which also keeps reads inside the image.
            const bool edge = bx == 0 || by == 0;
            const int mode = edge ? 0 : modes_[static_cast<std::size_t>(by - 1) * (bw - 1) + (bx - 1)];
            // A key frame has nothing to copy from: its mode-6 blocks are damaged data.
            if (mode == 6 && !previous) return false;
            for (int yy = 0; yy < 8; ++yy)
                for (int xx = 0; xx < 8; ++xx) {
                    const int x = bx * 8 + xx, y = by * 8 + yy;
                    const std::size_t idx = static_cast<std::size_t>(y) * w + x;
                    // Holes stay zero and consume no residual, so the streams remain in step with
                    // the valid pixels.
                    if (frame[idx] == 0) continue;
                    int left, above;
                    if (edge) {
                        left = xx > 0 ? at(x - 1, y) : 0;
                        above = yy > 0 ? at(x, y - 1) : 0;
                    } else {
                        left = at(x - 1, y);
                        above = at(x, y - 1);
                    }
                    int residual;
                    if (left != 0 && above != 0) {
                        if (nextPair >= pairResiduals_.size()) return false;
                        residual = zigzag(pairResiduals_[nextPair++]);
                    } else {
                        if (nextSingle >= singleResiduals_.size()) return false;
                        residual = zigzag(singleResiduals_[nextSingle++]);
                    }
                    const int mx = std::max(left, above);
                    // The larger neighbour is the fallback: with one hole it is the valid one, and
                    // with two it is zero, so the residual then gives the whole value.
                    int p = mx;
                    switch (mode) {
                    case 1: p = above != 0 ? above : left; break;
                    case 2: p = left != 0 ? left : above; break;
                    case 3: {
                        const int a2 = y >= 2 ? at(x, y - 2) : 0;
                        p = (above != 0 && a2 != 0) ? 2 * above - a2 : mx;
                        break;
                    }
                    case 4: {
                        const int l2 = x >= 2 ? at(x - 2, y) : 0;
                        p = (left != 0 && l2 != 0) ? 2 * left - l2 : mx;
                        break;
                    }
                    case 5: p = (left != 0 && above != 0) ? (left + above) >> 1 : mx; break;
                    case 6: {
                        const int r = (*previous)[idx];
                        p = r != 0 ? r : mx;
                        break;
                    }
                    default: break;
                    }
                    frame[idx] = static_cast<std::uint16_t>((p + residual) & 0xFFFF);
                }
        }
    return true;
}


// The row is the context, that is the symbol decoded before, and the column is the symbol, 0 to 8.
// The lengths in each row fill the code space exactly (row 0: 1/2 + 1/8 + 1/4 + 2/32 + 4/64 = 1)
// and none exceeds six bits, which the 64-entry lookup depends on.
const std::uint32_t RgbPredictiveCodec::kCodeLengths[9][16] = {
    {1, 3, 2, 5, 5, 6, 6, 6, 6}, {3, 2, 2, 2, 4, 6, 6, 6, 6}, {4, 2, 2, 2, 3, 6, 6, 6, 6},
    {6, 4, 2, 2, 2, 3, 6, 6, 6}, {6, 6, 3, 2, 2, 2, 4, 6, 6}, {6, 6, 4, 2, 2, 2, 3, 6, 6},
    {6, 6, 6, 4, 2, 2, 2, 3, 6}, {6, 6, 6, 6, 3, 2, 2, 2, 4}, {6, 6, 5, 5, 5, 3, 2, 2, 2},
};

namespace {
std::uint32_t g_codes[9][16];
std::uint8_t g_decode[9][64];
std::once_flag g_codesOnce, g_decodeOnce;

// Hands out codes by length and then by symbol, the order of the combined sort key. In row 0,
// symbol 0 gets binary 0, symbol 2 gets 10, symbol 1 gets 110 and symbol 3 gets 11100.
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
                // Only the leading len of the six bits are compared, so a short code fills many
                // entries: in row 0 symbol 0 covers 0 to 31 and symbol 2 covers 32 to 47.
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
    // Each dimension is stored minus one in k bits. With k = 10, 640 x 480 puts 639 at bit 18 and
    // 479 at bit 8, and the lowest eight bits already belong to the pixel data.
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
            // One refill per pixel is enough: a code takes up to 6 bits and three residuals up to
            // 8 each, 30 in all. With at most 31 bits left over, the added word still fits the
            // 64-bit accumulator.
            if (n < 32) {
                acc = (acc << 32) + loadWord(stream, length, nextWord++);
                n += 32;
            }
            const std::uint32_t peek = static_cast<std::uint32_t>((acc >> (n - 6)) & 63);
            const int s = g_decode[context][peek];
            n -= static_cast<int>(lengths[context][s]);
            // The symbol is the bit width of all three residuals. Green comes first; red and blue
            // are stored relative to its residual.
            const std::uint32_t e1 = take(s), e2 = take(s), e3 = take(s);
            auto zig = [](std::uint32_t e) { return static_cast<int>(e >> 1) ^ -static_cast<int>(e & 1); };
            const int g = zig(e1), dr = zig(e2) + g, db = zig(e3) + g;
            const int deltas[3] = {dr, g, db}; // stored order red, green, blue
            for (int ch = 0; ch < 3; ++ch) {
                // The first row predicts from the left and the first column from above. Elsewhere
                // left 100, above 104 and upper left 102 give (612 - 204 + 2) >> 2 = 102.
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
    // The dimensions are already reported here, so a caller refused for lack of room can still see
    // the size needed.
    if (static_cast<std::uint64_t>(ctx.width) * ctx.height > destinationPixels) return false;
    ctx.pixels = destination;
    ctx.rowPitch = static_cast<std::int64_t>(ctx.width) * 3;
    decode(ctx, stream, length);
    return true;
}
} // namespace oldpath
