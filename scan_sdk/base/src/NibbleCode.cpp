/*
 * Unpacks images stored as chunks, a little-endian header followed by PNG, zlib, zstd,
 * nibble-coded or RGB predictive data. Each decodeChunkImage overload goes through decodeChunk,
 * which reads the header, picks a branch from codec and numbering, requires the destination to
 * have the header's size already, and writes the pixels into it. The nibble form can also be
 * decoded without a chunk, through the decodeNibbleRunLength functions. No state outlives a call.
 */
#include "qbase/NibbleCode.h"

#include "qbase/Assert.h"
#include "qbase/ByteOrder.h"
#include "qbase/Png.h"
#include "qbase/RgbPredictiveCodec.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Reads nibbles from 32-bit little-endian words, most significant nibble first,
// never past the source's end.
class NibbleReader {
public:
    NibbleReader(const unsigned char* p, std::size_t len) : p_(p), words_(len / 4), tail_(len % 4) {}
    // False when the source ran out.
    bool number(std::uint32_t& v) {
        // A number is stored three bits to a nibble, lowest bits first, and a nibble's top bit
        // says that another one follows. Nibbles A, 1 give 2 | (1 << 3) = 10. The tenth nibble
        // ends the number whatever its top bit says, so a value has at most 30 bits.
        v = 0;
        for (int k = 0; k < 10; ++k) {
            std::uint32_t nib;
            if (!nibble(nib)) return false;
            v |= (nib & 7u) << (3 * k);
            if (!(nib & 8u)) return true;
        }
        return true;
    }

private:
    bool nibble(std::uint32_t& nib) {
        if (left_ == 0) {
            if (next_ < words_) {
                reg_ = qbase::loadLe32(p_ + next_ * 4);
                left_ = 8;
            } else if (next_ == words_ && tail_ > 0) {
                // A last partial word: only its present bytes carry nibbles.
                const unsigned char* q = p_ + next_ * 4;
                // The bytes fill the low end of the word while nibbles leave from the top, so the
                // missing bytes come out first, as zeros: a tail of 12 34 (hex) reads as 0 0 0 0 3
                // 4 1 2.
                reg_ = 0;
                for (std::size_t b = 0; b < tail_; ++b) reg_ |= std::uint32_t(q[b]) << (8 * b);
                left_ = 8;
            } else {
                return false;
            }
            // After a partial word this makes next_ larger than words_, so neither branch above
            // matches again and the reader stays at its end.
            ++next_;
        }
        nib = reg_ >> 28;
        reg_ <<= 4;
        --left_;
        return true;
    }
    const unsigned char* p_;
    std::size_t words_, tail_, next_ = 0;
    // The current word's unread nibbles, shifted up so that the next one is in the top four bits;
    // left_ counts them.
    std::uint32_t reg_ = 0;
    int left_ = 0;
};

// The stream alternates a count of zeros and a count of coded values, followed by those values.
// Nibbles 2 2 4 1 mean two zeros, then +2 and -1: with delta 0 0 2 1, without delta and with base
// 10 0 0 12 9. Only delta combined with a non-zero base returns false; a source that runs out
// returns true, and elements not reached keep what dst held.
template <class T>
bool decodeNibble(const unsigned char* src, std::size_t srcLen, T* dst, std::uint32_t n, bool delta,
                  std::uint32_t base) {
    if (delta && base != 0) return false;
    if (n == 0) return true;
    if (!src) return true;
    NibbleReader r(src, srcLen);
    std::uint32_t remaining = n, pos = 0;
    T previous = 0;
    const T baseT = static_cast<T>(base);
    while (remaining > 0) {
        std::uint32_t z, cnt;
        if (!r.number(z) || !r.number(cnt)) break;
        // Both counts come from the stream, so each is cut to the room left; otherwise a large one
        // would write past dst.
        z = std::min(z, remaining);
        std::fill(dst + pos, dst + pos + z, T(0));
        pos += z;
        remaining -= z;
        cnt = std::min(cnt, remaining);
        for (std::uint32_t i = 0; i < cnt; ++i) {
            std::uint32_t v;
            if (!r.number(v)) return true;
            // Zigzag: the lowest bit holds the sign, so v = 0, 1, 2, 3, 4 gives 0, -1, 1, -2, 2.
            const std::int32_t d = static_cast<std::int32_t>(v >> 1) ^ -static_cast<std::int32_t>(v & 1);
            T value = delta ? static_cast<T>(previous + d) : static_cast<T>(baseT + d);
            dst[pos++] = value;
            // Runs of zeros do not touch previous, so with delta the first value after a run
            // builds on the last coded value, not on 0.
            previous = value;
            --remaining;
        }
    }
    return true;
}

} // namespace

bool decodeNibbleRunLength8(const unsigned char* s, std::size_t l, unsigned char* d, std::uint32_t n, bool delta,
                            std::uint32_t base) {
    return decodeNibble(s, l, d, n, delta, base);
}
bool decodeNibbleRunLength16(const unsigned char* s, std::size_t l, unsigned short* d, std::uint32_t n, bool delta,
                             std::uint32_t base) {
    return decodeNibble(s, l, d, n, delta, base);
}
void decodeNibbleRunLength16(const unsigned char* s, std::size_t l, unsigned short* d, std::uint32_t n) {
    // With base 0 the one combination that decodeNibble refuses cannot arise, so there is no
    // result to pass on.
    decodeNibble(s, l, d, n, true, 0u);
}

// True means only that the 24 fixed bytes were there; the values are not judged here, which
// decodeChunk does before using them.
bool readChunkImageHeader(const unsigned char* c, std::size_t len, ChunkImageHeader& h) {
    if (!c || len < 24) return false;
    // Optional words that are absent keep the struct's defaults, and nothing survives from an
    // earlier use of h.
    h = ChunkImageHeader{};
    h.headerLength = static_cast<std::int32_t>(qbase::loadLe32(c));
    h.codec = qbase::loadLe32(c + 8);
    h.width = static_cast<std::int32_t>(qbase::loadLe32(c + 12));
    h.height = static_cast<std::int32_t>(qbase::loadLe32(c + 16));
    h.result = qbase::loadLe32(c + 20);
    // Optional words count only where both the header length and the data hold them.
    auto present = [&](std::size_t end) { return h.headerLength >= static_cast<std::int32_t>(end) && len >= end; };
    if (present(28)) h.numbering = static_cast<std::int32_t>(qbase::loadLe32(c + 24));
    if (present(32)) h.word28 = qbase::loadLe32(c + 28);
    if (present(36)) h.base = qbase::loadLe32(c + 32);
    if (present(40)) h.delta = qbase::loadLe32(c + 36);
    return true;
}

namespace {

enum class Branch { Png, Nibble, ZstdRaw, ZlibRaw, ZstdNibble, Rgbp, Bad };

// Below 100 the meaning of codec depends on numbering: zstd over nibbles is 7 with numbering 1,
// but 8 with 4, 8 or 16. From 100 on numbering is ignored.
Branch greyBranch(const ChunkImageHeader& h) {
    if (h.codec < 100) {
        if (h.numbering == 1) {
            if (h.codec == 2) return Branch::Png;
            if (h.codec == 4) return Branch::Nibble;
            if (h.codec == 7) return Branch::ZstdNibble;
        } else if (h.numbering == 4 || h.numbering == 8 || h.numbering == 16) {
            if (h.codec == 2) return Branch::Png;
            if (h.codec == 4) return Branch::Nibble;
            if (h.codec == 6) return Branch::ZstdRaw;
            if (h.codec == 8) return Branch::ZstdNibble;
        }
        return Branch::Bad;
    }
    switch (h.codec) {
    case 100: return Branch::Nibble;
    case 102: return Branch::Png;
    case 104: return Branch::ZlibRaw;
    case 105: return Branch::ZstdRaw;
    case 106: return Branch::ZstdNibble;
    default: return Branch::Bad;
    }
}

// The same codec can mean something else than for grey: with numbering 2, codec 2 is the
// predictive codec here, while greyBranch takes 2 as PNG. No nibble branch is ever returned.
Branch rgbBranch(const ChunkImageHeader& h) {
    if (h.codec < 100) {
        if (h.numbering == 2) {
            if (h.codec == 2) return Branch::Rgbp;
            if (h.codec == 3) return Branch::Png;
        }
        return Branch::Bad;
    }
    switch (h.codec) {
    case 102: return Branch::Png;
    case 103: return Branch::Rgbp;
    case 104: return Branch::ZlibRaw;
    case 105: return Branch::ZstdRaw;
    default: return Branch::Bad;
    }
}

template <class T>
void nibbleInto(const unsigned char* p, std::size_t n, T* dst, std::uint32_t count, const ChunkImageHeader& h) {
    if constexpr (sizeof(T) == 1)
        decodeNibbleRunLength8(p, n, reinterpret_cast<unsigned char*>(dst), count, h.delta != 0, h.base);
    else
        decodeNibbleRunLength16(p, n, reinterpret_cast<unsigned short*>(dst), count, h.delta != 0, h.base);
}

template <class T>
std::uint32_t decodeChunk(const unsigned char* chunk, std::size_t length, CVD::BasicImage<T>& out, bool rgb) {
    ChunkImageHeader h;
    if (!readChunkImageHeader(chunk, length, h)) return 0;
    // A header length of zero or less must be refused before the casts to size_t below, where a
    // negative one would turn into a huge offset.
    if (h.headerLength <= 0 || h.width <= 0 || h.height <= 0 || h.codec > 999 || h.word28 > 127) return 0;
    // The payload must start inside the chunk.
    if (static_cast<std::size_t>(h.headerLength) > length) return 0;
    const Branch br = rgb ? rgbBranch(h) : greyBranch(h);
    HV_CHECK_INPUT(br != Branch::Bad, "chunk image codec not supported");
    // The decoders write one unbroken run of pixels, so the rows must lie without gaps between
    // them.
    HV_CHECK_INPUT(out.size().x == h.width && out.size().y == h.height && out.row_stride() == h.width && out.data(),
                   "chunk image size differs from its destination");
    const unsigned char* payload = chunk + h.headerLength;
    const std::size_t payloadLength = length - static_cast<std::size_t>(h.headerLength);
    const std::uint64_t count = static_cast<std::uint64_t>(h.width) * static_cast<std::uint64_t>(h.height);
    const std::uint64_t bytes = count * sizeof(T);
    T* dst = out.data();
    switch (br) {
    case Branch::Png: {
        HV_CHECK_INPUT(decodePngImageInto(payload, payloadLength, out), "chunk image PNG does not fit its header");
        break;
    }
    case Branch::Nibble:
        if constexpr (sizeof(T) <= 2) nibbleInto(payload, payloadLength, dst, static_cast<std::uint32_t>(count), h);
        break;
    case Branch::ZstdRaw:
        ZSTD_decompress(dst, bytes, payload, payloadLength);
        break;
    case Branch::ZlibRaw: {
        uLongf destLen = static_cast<uLongf>(bytes);
        uncompress(reinterpret_cast<Bytef*>(dst), &destLen, payload, static_cast<uLong>(payloadLength));
        break;
    }
    case Branch::ZstdNibble:
        if constexpr (sizeof(T) <= 2) {
            // Room for twice the raw image, as nibble code can be longer than the pixels it stands
            // for: 100 pixels of 16 bits get 400 bytes. A stream that unpacks to more is reported
            // by zstd as an error.
            std::vector<unsigned char> scratch(count * 2 * sizeof(T));
            const std::size_t r = ZSTD_decompress(scratch.data(), scratch.size(), payload, payloadLength);
            HV_CHECK_INPUT(!ZSTD_isError(r), "chunk image zstd stream damaged");
            // The nibble reader takes its end from the size, so unused scratch bytes must go or
            // they would be read as code.
            scratch.resize(r);
            nibbleInto(scratch.data(), scratch.size(), dst, static_cast<std::uint32_t>(count), h);
        }
        break;
    case Branch::Rgbp:
        // The stream carries its own width and height; count is the limit their product is held to
        // before a pixel is written.
        RgbPredictiveCodec::decodeInto(payload, payloadLength, reinterpret_cast<unsigned char*>(dst), count);
        break;
    case Branch::Bad:
        break;
    }
    // This is the word stored in the header, not a status worked out from the decoding.
    return h.result;
}

} // namespace

std::uint32_t decodeChunkImage(const unsigned char* c, std::size_t n, CVD::BasicImage<unsigned char>& out) {
    return decodeChunk(c, n, out, false);
}
std::uint32_t decodeChunkImage(const unsigned char* c, std::size_t n, CVD::BasicImage<unsigned short>& out) {
    return decodeChunk(c, n, out, false);
}
std::uint32_t decodeChunkImage(const unsigned char* c, std::size_t n, CVD::BasicImage<CVD::Rgb<unsigned char>>& out) {
    return decodeChunk(c, n, out, true);
}
