#include "qbase/DepthFrameCodec.h"

#include "qbase/ByteOrder.h"

#include <zstd.h>

#include <algorithm>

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
    if (!inflate(p, c1, lengths_[0], mask_)) return kBadStream;
    if (!inflate(p + c1 + c2, c3, lengths_[3], scratch_)) return kBadStream;
    unpack12BitValues(scratch_, singleResiduals_);
    if (!inflate(p + c1 + c2 + c3, c4, lengths_[1], scratch_)) return kBadStream;
    unpack12BitValues(scratch_, pairResiduals_);
    if (!inflate(p + c1, c2, lengths_[2], modes_)) return kBadStream;
    if (mask_.size() != (count >> 3)) return kBadStream;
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

bool DepthFrameCodec::predictBlocks(int w, int h, std::vector<std::uint16_t>& frame,
                                    const std::vector<std::uint16_t>* previous) {
    const int bw = w / 8, bh = h / 8;
    const std::size_t modeCount = static_cast<std::size_t>(bw > 0 ? bw - 1 : 0) * (bh > 0 ? bh - 1 : 0);
    if (modes_.size() != modeCount) return false;
    std::size_t nextSingle = 0, nextPair = 0;
    auto at = [&](int x, int y) -> std::uint16_t { return frame[static_cast<std::size_t>(y) * w + x]; };
    for (int by = 0; by < bh; ++by)
        for (int bx = 0; bx < bw; ++bx) {
            const bool edge = bx == 0 || by == 0;
            const int mode = edge ? 0 : modes_[static_cast<std::size_t>(by - 1) * (bw - 1) + (bx - 1)];
            // A key frame has nothing to copy from: its mode-6 blocks are damaged data.
            if (mode == 6 && !previous) return false;
            for (int yy = 0; yy < 8; ++yy)
                for (int xx = 0; xx < 8; ++xx) {
                    const int x = bx * 8 + xx, y = by * 8 + yy;
                    const std::size_t idx = static_cast<std::size_t>(y) * w + x;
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
