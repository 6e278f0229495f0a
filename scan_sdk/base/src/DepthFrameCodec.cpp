#include "qbase/DepthFrameCodec.h"

#include "qbase/ByteOrder.h"

#include <zstd.h>

#include <algorithm>
#include <thread>

void unpack12BitValues(const std::vector<std::uint8_t>& bytes, std::vector<std::uint16_t>& values) {
    const std::size_t L = bytes.size();
    const std::size_t n = 2 * L / 3;
    values.reserve(n + 1); // room for the guard value the block decoder appends
    values.resize(n);
    const std::uint8_t* b = bytes.data();
    std::uint16_t* v = values.data();
    // Pairs whose shared low byte lies inside the buffer need no per-value test; only the
    // last pair of a length that is not a multiple of three can reach past the end.
    std::size_t i = 0;
    for (; i + 1 < n && n + i / 2 < L; i += 2) {
        const std::uint8_t low = b[n + i / 2];
        v[i] = static_cast<std::uint16_t>((std::uint16_t(b[i]) << 4) | (low & 15));
        v[i + 1] = static_cast<std::uint16_t>((std::uint16_t(b[i + 1]) << 4) | (low >> 4));
    }
    for (; i < n; ++i) {
        const std::size_t lowIndex = n + i / 2;
        const std::uint8_t low = lowIndex < L ? b[lowIndex] : 0;
        const std::uint16_t lowBits = (i & 1) ? (low >> 4) : (low & 15);
        v[i] = static_cast<std::uint16_t>((std::uint16_t(b[i]) << 4) | lowBits);
    }
}

namespace {
int zigzag(std::uint16_t v) { return static_cast<int>(v >> 1) ^ -static_cast<int>(v & 1); }

// Unpacks a residual stream straight to its signed residuals, kept modulo 2^16: adding one to a
// prediction and keeping the low 16 bits gives the same pixel as adding the signed value.
void unpackResiduals(const std::vector<std::uint8_t>& bytes, std::vector<std::uint16_t>& values) {
    unpack12BitValues(bytes, values);
    for (std::uint16_t& v : values) v = static_cast<std::uint16_t>(zigzag(v));
}

// Decompresses one stream whose decompressed length the header gives; false on any mismatch.
bool inflate(const std::uint8_t* src, std::size_t srcLen, std::int32_t expected, std::vector<std::uint8_t>& out) {
    if (expected < 0) return false;
    out.resize(static_cast<std::size_t>(expected));
    const std::size_t r = ZSTD_decompress(out.data(), out.size(), src, srcLen);
    return !ZSTD_isError(r) && r == static_cast<std::size_t>(expected);
}
// Row b holds, for a mask byte b, the eight running parities of its bits from the lowest up:
// the hole state of its eight pixels when the state before the byte is zero.
struct MaskTable {
    std::uint16_t run[256][8];
    MaskTable() {
        for (int b = 0; b < 256; ++b) {
            std::uint16_t state = 0;
            for (int k = 0; k < 8; ++k) {
                state ^= (b >> k) & 1;
                run[b][k] = state;
            }
        }
    }
};

// Each mask bit toggles the hole state; eight pixels per byte are written from the table and
// flipped as a whole when the state carried in from the previous bytes is one.
void expandMask(const std::uint8_t* mask, std::size_t bytes, std::uint16_t* out) {
    static const MaskTable table;
    std::uint16_t flip = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        const std::uint16_t* run = table.run[mask[i]];
        for (int k = 0; k < 8; ++k) out[i * 8 + k] = static_cast<std::uint16_t>(run[k] ^ flip);
        flip = static_cast<std::uint16_t>(flip ^ run[7]);
    }
}

// Predicts and corrects one 8x8 block away from the image's top and left edges, where every
// neighbour the predictors read (two to the left, two above) lies inside the image. The
// pixels are visited and the residuals taken in the same order as for any other block; a
// stream that runs dry stops the block before the pixel that needed it is written.
template <int Mode>
bool predictInnerBlock(std::uint16_t* frame, std::size_t w, std::size_t x0, std::size_t y0,
                       const std::uint16_t* previous, const std::uint16_t* single, std::size_t singleCount,
                       std::size_t& nextSingle, const std::uint16_t* pair, std::size_t pairCount,
                       std::size_t& nextPair) {
    std::size_t ns = nextSingle, np = nextPair;
    for (std::size_t yy = 0; yy < 8; ++yy) {
        std::uint16_t* row = frame + (y0 + yy) * w + x0;
        const std::uint16_t* up = row - w;
        const std::uint16_t* up2 = up - w;
        const std::uint16_t* ref = Mode == 6 ? previous + (y0 + yy) * w + x0 : nullptr;
        int left = row[-1];
        int left2 = row[-2];
        for (std::size_t xx = 0; xx < 8; ++xx) {
            const bool present = row[xx] != 0;
            const int above = up[xx];
            const bool both = left != 0 && above != 0;
            // Both streams end in a guard value, so reading at the cursor is always in bounds;
            // the cursor that moves is then checked against the stream's real length.
            const std::uint16_t residual = both ? pair[np] : single[ns];
            np += present & both;
            ns += present & !both;
            const int mx = std::max(left, above);
            int p = mx;
            if (Mode == 1) p = above != 0 ? above : left;
            if (Mode == 2) p = left != 0 ? left : above;
            if (Mode == 3) {
                const int a2 = up2[xx];
                p = (above != 0 && a2 != 0) ? 2 * above - a2 : mx;
            }
            if (Mode == 4) p = (left != 0 && left2 != 0) ? 2 * left - left2 : mx;
            if (Mode == 5) p = both ? (left + above) >> 1 : mx;
            if (Mode == 6) {
                const int r = ref[xx];
                p = r != 0 ? r : mx;
            }
            if (np > pairCount || ns > singleCount) {
                nextSingle = ns;
                nextPair = np;
                return false;
            }
            const int value = present ? ((p + residual) & 0xFFFF) : 0;
            row[xx] = static_cast<std::uint16_t>(value);
            left2 = left;
            left = value;
        }
    }
    nextSingle = ns;
    nextPair = np;
    return true;
}

using InnerBlockFn = bool (*)(std::uint16_t*, std::size_t, std::size_t, std::size_t, const std::uint16_t*,
                              const std::uint16_t*, std::size_t, std::size_t&, const std::uint16_t*, std::size_t,
                              std::size_t&);
constexpr InnerBlockFn kInnerBlock[7] = {predictInnerBlock<0>, predictInnerBlock<1>, predictInnerBlock<2>,
                                         predictInnerBlock<3>, predictInnerBlock<4>, predictInnerBlock<5>,
                                         predictInnerBlock<6>};

// Appends a guard value to a residual stream for the block decoder's unconditional reads and
// takes it off again however the decoder leaves.
class StreamGuard {
public:
    explicit StreamGuard(std::vector<std::uint16_t>& v) : v_(v), count_(v.size()) { v_.push_back(0); }
    ~StreamGuard() { v_.resize(count_); }
    StreamGuard(const StreamGuard&) = delete;
    StreamGuard& operator=(const StreamGuard&) = delete;
    std::size_t count() const { return count_; }

private:
    std::vector<std::uint16_t>& v_;
    std::size_t count_;
};
} // namespace

int DepthFrameCodec::decode(const std::vector<std::uint8_t>& frame, int& width, int& height,
                            std::vector<std::uint16_t>& pixels) {
    if (frame.size() < kHeaderSize) return kBadLength;
    const std::uint8_t* f = frame.data();
    if (f[0] != kMagic) return kBadMagic;
    const bool key = (f[1] & 1) != 0;
    const std::int32_t seq = qbase::loadLe16(f + 2);
    if (!key && seq != lastSequence_ + 1) return kSequenceMismatch;
    lastSequence_ = seq;
    const int w = qbase::loadLe16(f + 4), h = qbase::loadLe16(f + 6);
    width = w;
    height = h;
    if (w < 1 || w > 4096 || h < 1 || h > 4096) return kBadStream;
    const std::size_t count = static_cast<std::size_t>(w) * h;
    std::vector<std::uint16_t>& out = buffers_[current_];
    out.assign(count, 0);
    current_ = 1 - current_;
    const std::vector<std::uint16_t>* reference = nullptr;
    if (!key) {
        reference = &buffers_[current_];
        if (reference->size() != count) return kSequenceMismatch;
    }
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
    // The two residual streams are the bulk of a frame; on large frames they are inflated on
    // helper threads while this thread inflates the mask and the modes. Each stream has its
    // own buffers, and every failure gives the same result, so the outcome does not depend on
    // the order in which the streams finish.
    auto residuals = [](const std::uint8_t* src, std::size_t srcLen, std::int32_t expected,
                        std::vector<std::uint8_t>& scratch, std::vector<std::uint16_t>& values) {
        if (!inflate(src, srcLen, expected, scratch)) return false;
        unpackResiduals(scratch, values);
        return true;
    };
    bool singleOk = false, pairOk = false;
    if (count >= kParallelStreamPixels) {
        std::thread singleThread([&] {
            singleOk = residuals(p + c1 + c2, c3, lengths_[3], scratch_, singleResiduals_);
        });
        std::thread pairThread([&] {
            pairOk = residuals(p + c1 + c2 + c3, c4, lengths_[1], pairScratch_, pairResiduals_);
        });
        const bool maskOk = inflate(p, c1, lengths_[0], mask_);
        const bool modesOk = maskOk && inflate(p + c1, c2, lengths_[2], modes_);
        singleThread.join();
        pairThread.join();
        if (!maskOk || !modesOk || !singleOk || !pairOk) return kBadStream;
    } else {
        if (!inflate(p, c1, lengths_[0], mask_)) return kBadStream;
        if (!residuals(p + c1 + c2, c3, lengths_[3], scratch_, singleResiduals_)) return kBadStream;
        if (!residuals(p + c1 + c2 + c3, c4, lengths_[1], pairScratch_, pairResiduals_)) return kBadStream;
        if (!inflate(p + c1, c2, lengths_[2], modes_)) return kBadStream;
    }
    if (mask_.size() != (count >> 3)) return kBadStream;
    expandMask(mask_.data(), mask_.size(), out.data());
    if (!predictBlocks(w, h, out, reference)) return kBadStream;
    pixels.assign(out.begin(), out.end());
    return kSuccess;
}

bool DepthFrameCodec::predictBlocks(int w, int h, std::vector<std::uint16_t>& frame,
                                    const std::vector<std::uint16_t>* previous) {
    const int bw = w / 8, bh = h / 8;
    const std::size_t modeCount = static_cast<std::size_t>(bw > 0 ? bw - 1 : 0) * (bh > 0 ? bh - 1 : 0);
    if (modes_.size() != modeCount) return false;
    // Every block reads up to two rows above and two columns left of itself.
    if (frame.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(bh) * 8) return false;
    if (previous && previous->size() < frame.size()) return false;
    const StreamGuard singleGuard(singleResiduals_), pairGuard(pairResiduals_);
    const std::size_t singleCount = singleGuard.count(), pairCount = pairGuard.count();
    std::size_t nextSingle = 0, nextPair = 0;
    auto at = [&](int x, int y) -> std::uint16_t { return frame[static_cast<std::size_t>(y) * w + x]; };
    // Blocks on the image's top row or left column see zero beyond the block's own edge.
    auto edgeBlock = [&](int bx, int by) -> bool {
        for (int yy = 0; yy < 8; ++yy)
            for (int xx = 0; xx < 8; ++xx) {
                const int x = bx * 8 + xx, y = by * 8 + yy;
                const std::size_t idx = static_cast<std::size_t>(y) * w + x;
                if (frame[idx] == 0) continue;
                const int left = xx > 0 ? at(x - 1, y) : 0;
                const int above = yy > 0 ? at(x, y - 1) : 0;
                int residual;
                if (left != 0 && above != 0) {
                    if (nextPair >= pairCount) return false;
                    residual = pairResiduals_[nextPair++];
                } else {
                    if (nextSingle >= singleCount) return false;
                    residual = singleResiduals_[nextSingle++];
                }
                frame[idx] = static_cast<std::uint16_t>((std::max(left, above) + residual) & 0xFFFF);
            }
        return true;
    };
    std::uint16_t* f = frame.data();
    const std::uint16_t* ref = previous ? previous->data() : nullptr;
    const std::uint16_t* single = singleResiduals_.data();
    const std::uint16_t* pair = pairResiduals_.data();
    for (int by = 0; by < bh; ++by)
        for (int bx = 0; bx < bw; ++bx) {
            if (bx == 0 || by == 0) {
                if (!edgeBlock(bx, by)) return false;
                continue;
            }
            const int mode = modes_[static_cast<std::size_t>(by - 1) * (bw - 1) + (bx - 1)];
            // A key frame has nothing to copy from: its mode-6 blocks are damaged data.
            if (mode == 6 && !previous) return false;
            // Modes outside 1..6 predict from the larger neighbour, as mode 0 does.
            const InnerBlockFn fn = kInnerBlock[mode >= 1 && mode <= 6 ? mode : 0];
            if (!fn(f, static_cast<std::size_t>(w), static_cast<std::size_t>(bx) * 8, static_cast<std::size_t>(by) * 8,
                    ref, single, singleCount, nextSingle, pair, pairCount, nextPair))
                return false;
        }
    return true;
}
