// A small LAZ decoder for the tests (point format 2, fixed-size chunks): it
// mirrors the writer's coder and items, and checks the byte accounting of
// every chunk against the chunk table.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "laz_encoder.hpp"

namespace laztest
{

using lazperf::detail::BitModel;
using lazperf::detail::Median5;
using lazperf::detail::SymbolModel;

// Raised when the bytes contradict the expected layout; the round-trip test turns it into a
// failure through ASSERT_NO_THROW.
struct DecodeError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Holds the current interval as length_ and the code's place within it as value_. Each decode call
// narrows the interval, refills it and then adapts the model, so calls must come in the order and
// with the models the encoder used; one wrong step garbles what follows.
class ArithmeticDecoder
{
public:
    ArithmeticDecoder(const uint8_t* data, size_t size, size_t pos) : data_(data), size_(size), pos_(pos)
    {
        length_ = 0xFFFFFFFFu;
        value_ = 0;
        // Four bytes are taken at once, high byte first, so position() already stands four past
        // the start before anything is decoded.
        for (int i = 0; i < 4; ++i)
            value_ = (value_ << 8) | next();
    }
    size_t position() const { return pos_; }

    uint32_t decodeBit(BitModel& m)
    {
        // Splits the interval by a 13-bit probability: with length_ 0xFFFFFFFF and bit0Prob 4096,
        // x is 0x7FFFF * 4096 = 0x7FFFF000, and a value_ below that means 0.
        const uint32_t x = m.bit0Prob * (length_ >> 13);
        const uint32_t bit = value_ >= x ? 1u : 0u;
        if (bit == 0)
        {
            length_ = x;
            ++m.bit0Count;
        }
        else
        {
            value_ -= x;
            length_ -= x;
        }
        renorm();
        if (--m.bitsUntilUpdate == 0)
            m.update();
        return bit;
    }

    uint32_t decodeSymbol(SymbolModel& m)
    {
        const uint32_t len = length_ >> 15;
        uint32_t lo = 0, hi = m.symbols;  // largest s with distribution[s] * len <= value
        // Bisection keeps the answer in [lo, hi). hi may equal the symbol count, but only mid is
        // used as an index, and mid stays below it.
        while (hi - lo > 1)
        {
            const uint32_t mid = (lo + hi) / 2;
            if (m.distribution[mid] * len <= value_)
                lo = mid;
            else
                hi = mid;
        }
        const uint32_t x = m.distribution[lo] * len;
        // The last symbol reaches up to length_ itself and so takes what the shift by 15 cut off.
        // For length_ 0xFFFFFFFF, len is 131071 and 131071 * 32768 falls 32767 short.
        const uint32_t y = lo == m.lastSymbol ? length_ : m.distribution[lo + 1] * len;
        value_ -= x;
        length_ = y - x;
        renorm();
        ++m.symbolCount[lo];
        if (--m.symbolsUntilUpdate == 0)
            m.update();
        return lo;
    }

    uint32_t readBits(uint32_t n)
    {
        // Wide values come in two parts, the low 16 bits first: 23 bits are read as 16 and then 7.
        // The split keeps length_ from being shifted down too far, as it is at least 2^24 on
        // entry.
        if (n > 19)
        {
            const uint32_t low = readShort();
            return (readBits(n - 16) << 16) | low;
        }
        length_ >>= n;
        // Raw bits are equally likely, so a division finds the slot directly and no model is
        // involved.
        const uint32_t v = value_ / length_;
        value_ -= v * length_;
        renorm();
        return v;
    }

    uint32_t readShort()
    {
        length_ >>= 16;
        const uint32_t v = value_ / length_;
        value_ -= v * length_;
        renorm();
        return v;
    }

private:
    uint8_t next()
    {
        // The limit is the end of the file, not of the chunk. Reading on into the next chunk
        // raises nothing here and is caught by the byte count in decodeFile.
        if (pos_ >= size_)
            throw DecodeError("coded data runs past the end of the file");
        return data_[pos_++];
    }
    void renorm()
    {
        // Brings length_ back to at least 2^24, which the shifts in the decode methods rely on.
        // 0x00012345 becomes 0x01234500 after one byte.
        while (length_ < (1u << 24))
        {
            value_ = (value_ << 8) | next();
            length_ <<= 8;
        }
    }

    const uint8_t* data_;
    size_t size_, pos_;
    uint32_t length_, value_;
};

// Rebuilds an integer from a prediction and a coded correction. The correction comes as a size
// class k, chosen by a model for the given context, followed by its place within that class.
class IntegerDecompressor
{
public:
    IntegerDecompressor(uint32_t bits, uint32_t contexts) : bits_(bits)
    {
        const uint32_t corrBits = bits < 32 ? bits : 32;
        mBits_.assign(contexts, SymbolModel(corrBits + 1));
        mCorrector_.emplace_back(2);
        // Classes up to 8 code their whole place with one model of 2^i symbols; larger ones model
        // the top 8 bits only. The entry added before the loop keeps the index equal to k.
        for (uint32_t i = 1; i <= corrBits; ++i)
            mCorrector_.emplace_back(i <= 8 ? (1u << i) : 256u);
    }
    // The class of the latest decompress call. decodeChunk uses it to choose contexts for y and z,
    // so it must be read before the same object decodes the next point.
    uint32_t k() const { return k_; }

    int32_t decompress(ArithmeticDecoder& dec, int32_t pred, uint32_t context)
    {
        k_ = dec.decodeSymbol(mBits_[context]);
        int32_t corr;
        if (k_ == 0)
            corr = int32_t(dec.decodeBit(corr0_));
        else if (k_ < 32)
        {
            uint32_t c = dec.decodeSymbol(mCorrector_[k_]);
            if (k_ > 8)
                c = (c << (k_ - 8)) | dec.readBits(k_ - 8);
            // Class k covers two ranges on either side of zero. For k = 3, c from 4 to 7 gives 5
            // to 8, and c from 0 to 3 gives -7 to -4. Class 0 holds 0 and 1, so no value has two
            // codes.
            corr = c >= (1u << (k_ - 1)) ? int32_t(c + 1) : int32_t(c - ((1u << k_) - 1));
        }
        else
            corr = INT32_MIN;
        // Full 32-bit values wrap through unsigned addition, which avoids signed overflow.
        // Narrower ones are folded into their range below: with 16 bits, 65535 plus 2 becomes 1.
        int64_t real = int32_t(uint32_t(pred) + uint32_t(corr));
        if (bits_ < 32)
        {
            real = int64_t(pred) + corr;
            if (real < 0)
                real += int64_t(1) << bits_;
            else if (real >= (int64_t(1) << bits_))
                real -= int64_t(1) << bits_;
        }
        return int32_t(real);
    }

private:
    uint32_t bits_;
    uint32_t k_ = 0;
    std::vector<SymbolModel> mBits_;
    BitModel corr0_;
    std::vector<SymbolModel> mCorrector_;
};

inline uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t rd32(const uint8_t* p)
{
    // Widened before shifting, as a top byte of 128 or more shifted by 24 would not fit a signed
    // int.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void wr16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
inline void wr32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline uint8_t clampByte(int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Decodes the points of one chunk (the raw first record and count-1 coded
// ones) and returns the position right after the chunk's coded bytes.
inline size_t decodeChunk(const uint8_t* file, size_t size, size_t start, uint32_t count, std::vector<uint8_t>& out)
{
    // Indexed by the number of returns and then the return number. The entries run from 0 to 15
    // and pick one of the 16 histories of intensity, dx and dy.
    static const uint8_t returnMap[8][8] = {
        {15, 14, 13, 12, 11, 10, 9, 8},   {14, 0, 1, 3, 6, 10, 10, 9},     {13, 1, 2, 4, 7, 11, 11, 10},
        {12, 3, 4, 5, 8, 12, 12, 11},     {11, 6, 7, 8, 9, 13, 13, 12},    {10, 10, 11, 12, 13, 14, 14, 13},
        {9, 10, 11, 12, 13, 14, 15, 14}, {8, 9, 10, 11, 12, 13, 14, 15}};
    if (start + 26 > size)
        throw DecodeError("chunk starts past the end of the file");
    uint8_t prev[26];
    std::memcpy(prev, file + start, 26);
    out.insert(out.end(), prev, prev + 26);
    if (count == 1)
    {
        // An encoder that coded nothing still flushes four bytes.
        ArithmeticDecoder dec(file, size, start + 26);
        return dec.position();
    }
    ArithmeticDecoder dec(file, size, start + 26);
    // Models and histories are created anew in each call, which is what lets a chunk be decoded
    // without the ones before it.
    SymbolModel changed(64), scanAngle[2] = {SymbolModel(256), SymbolModel(256)};
    std::vector<SymbolModel> bitByte(256, SymbolModel(256)), classif(256, SymbolModel(256)),
        userData(256, SymbolModel(256));
    // The context counts match the largest index formed below: dy uses up to 20 + 1 and z up to 18
    // + 1, hence 22 and 20.
    IntegerDecompressor icInt(16, 4), icPsid(16, 1), icDx(32, 2), icDy(32, 22), icZ(32, 20);
    uint16_t lastIntensity[16] = {};
    int32_t lastHeight[8] = {};
    Median5 mx[16], my[16];
    SymbolModel byteUsed(128);
    std::vector<SymbolModel> diff(6, SymbolModel(256));

    for (uint32_t i = 1; i < count; ++i)
    {
        uint8_t cur[26];
        std::memcpy(cur, prev, 26);
        // One bit for each of six fields. A field whose bit is clear is not in the stream and,
        // intensity apart, keeps the previous record's value.
        const uint32_t mask = dec.decodeSymbol(changed);
        // Byte 14 has to come first, because its return bits select the histories and contexts for
        // the fields after it.
        if (mask & 32)
            cur[14] = uint8_t(dec.decodeSymbol(bitByte[prev[14]]));
        const uint32_t r = cur[14] & 7, n = (cur[14] >> 3) & 7;
        const uint32_t m = returnMap[n][r], l = n > r ? n - r : r - n;
        if (mask & 16)
            lastIntensity[m] = uint16_t(icInt.decompress(dec, lastIntensity[m], m < 3 ? m : 3));
        // Written even when the bit is clear: the unchanged value is the last one of history m,
        // which may differ from that of the previous record.
        wr16(cur + 12, lastIntensity[m]);
        if (mask & 8)
            cur[15] = uint8_t(dec.decodeSymbol(classif[prev[15]]));
        if (mask & 4)
            cur[16] = uint8_t(prev[16] + dec.decodeSymbol(scanAngle[(cur[14] >> 6) & 1]));
        if (mask & 2)
            cur[17] = uint8_t(dec.decodeSymbol(userData[prev[17]]));
        if (mask & 1)
            wr16(cur + 18, uint32_t(icPsid.decompress(dec, rd16(prev + 18), 0)));
        const uint32_t single = n == 1 ? 1 : 0;
        const int32_t dx = icDx.decompress(dec, mx[m].get(), single);
        mx[m].add(dx);
        wr32(cur, rd32(prev) + uint32_t(dx));
        const uint32_t kx = icDx.k();
        // Clearing the lowest bit of kx makes room for single: kx = 7 gives context 6, or 7 for a
        // single return.
        const int32_t dy = icDy.decompress(dec, my[m].get(), single + (kx < 20 ? (kx & ~1u) : 20));
        my[m].add(dy);
        wr32(cur + 4, rd32(prev + 4) + uint32_t(dy));
        const uint32_t kz = (icDx.k() + icDy.k()) / 2;
        // Height is predicted from the last point with the same distance l between return number
        // and number of returns, not from the previous record.
        lastHeight[l] = icZ.decompress(dec, lastHeight[l], single + (kz < 18 ? (kz & ~1u) : 18));
        wr32(cur + 8, uint32_t(lastHeight[l]));

        const uint16_t pc[3] = {rd16(prev + 20), rd16(prev + 22), rd16(prev + 24)};
        const auto lo = [](uint32_t v) { return int(v & 0xFF); };
        const auto hi = [](uint32_t v) { return int(v >> 8); };
        const uint32_t sym = dec.decodeSymbol(byteUsed);
        int rl = lo(pc[0]), rh = hi(pc[0]);
        if (sym & 1)
            rl = (rl + int(dec.decodeSymbol(diff[0]))) & 0xFF;
        if (sym & 2)
            rh = (rh + int(dec.decodeSymbol(diff[1]))) & 0xFF;
        // Without bit 64 the colour is grey, and green and blue repeat red's two bytes.
        int gl = rl, gh = rh, bl = rl, bh = rh;
        if (sym & 64)
        {
            int dl = rl - lo(pc[0]);
            gl = lo(pc[1]), bl = lo(pc[2]), gh = hi(pc[1]), bh = hi(pc[2]);
            if (sym & 4)
                gl = (int(dec.decodeSymbol(diff[2])) + clampByte(dl + lo(pc[1]))) & 0xFF;
            if (sym & 16)
            {
                // Green is predicted from red's change, blue from the mean of red's and green's,
                // so green must be decoded first. If red rose by 10 and green by 20, blue is
                // expected to rise by 15.
                dl = (dl + gl - lo(pc[1])) / 2;
                bl = (int(dec.decodeSymbol(diff[4])) + clampByte(dl + lo(pc[2]))) & 0xFF;
            }
            int dh = rh - hi(pc[0]);
            if (sym & 8)
                gh = (int(dec.decodeSymbol(diff[3])) + clampByte(dh + hi(pc[1]))) & 0xFF;
            if (sym & 32)
            {
                dh = (dh + gh - hi(pc[1])) / 2;
                bh = (int(dec.decodeSymbol(diff[5])) + clampByte(dh + hi(pc[2]))) & 0xFF;
            }
        }
        wr16(cur + 20, uint32_t(rl | (rh << 8)));
        wr16(cur + 22, uint32_t(gl | (gh << 8)));
        wr16(cur + 24, uint32_t(bl | (bh << 8)));
        out.insert(out.end(), cur, cur + 26);
        std::memcpy(prev, cur, 26);
    }
    return dec.position();
}

// The outcome of decodeFile: records holds 26 bytes per point in file order, and the two lists
// have one entry per chunk.
struct Decoded
{
    std::vector<uint8_t> records;
    std::vector<uint32_t> chunkBytes;   // from the chunk table
    std::vector<size_t> chunkStarts;    // absolute offsets
};

// Decodes a whole LAZ file written by our writer and checks that every chunk
// ends exactly where the chunk table says the next one starts, and that the
// table ends the file.
inline Decoded decodeFile(const std::string& f)
{
    const auto* file = reinterpret_cast<const uint8_t*>(f.data());
    const size_t size = f.size();
    if (size < 335 || file[104] != 0x82)
        throw DecodeError("not a LAZ file of point format 2");
    const uint32_t pointOffset = rd32(file + 96);
    const uint32_t count = rd32(file + 107);
    // 235 header bytes, 54 of record header and 12 into the payload lead to the stored chunk size.
    const uint32_t chunkSize = rd32(file + 235 + 54 + 12);
    uint64_t table = 0;
    std::memcpy(&table, file + pointOffset, 8);
    if (table + 8 > size || rd32(file + table) != 0)
        throw DecodeError("bad chunk table");
    const uint32_t chunks = rd32(file + table + 4);
    Decoded d;
    if (chunks > 0)
    {
        ArithmeticDecoder dec(file, size, size_t(table + 8));
        IntegerDecompressor ic(32, 2);
        uint32_t pred = 0;
        for (uint32_t j = 0; j < chunks; ++j)
        {
            // Each size is predicted from the one before, starting at 0. Sizes of 364396 and then
            // 364305 store a correction of only -91 for the second.
            pred = uint32_t(ic.decompress(dec, int32_t(pred), 1));
            d.chunkBytes.push_back(pred);
        }
        if (dec.position() != size)
            throw DecodeError("chunk table does not end the file");
    }
    else if (table + 8 != size)
        throw DecodeError("bytes after the empty chunk table");

    size_t pos = pointOffset + 8;
    uint32_t left = count;
    for (uint32_t j = 0; j < chunks; ++j)
    {
        d.chunkStarts.push_back(pos);
        // The last chunk takes what is left: 120000 points in chunks of 50000 leave 20000.
        const uint32_t n = left < chunkSize ? left : chunkSize;
        const size_t end = decodeChunk(file, size, pos, n, d.records);
        if (end - pos != d.chunkBytes[j])
            throw DecodeError("chunk " + std::to_string(j) + " has " + std::to_string(end - pos) +
                              " bytes, the table says " + std::to_string(d.chunkBytes[j]));
        pos = end;
        left -= n;
    }
    // Catches a header count that disagrees with the number of chunks, as well as stray bytes
    // between the last chunk and the table.
    if (left != 0 || pos != table)
        throw DecodeError("point data and chunk table do not meet");
    return d;
}

}  // namespace laztest
