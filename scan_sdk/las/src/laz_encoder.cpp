/*
 * Turns point records and chunk sizes into the bytes of an adaptive arithmetic code. The item
 * encoders predict each value from earlier records, IntegerCompressor splits the prediction error
 * into a size class and a position within it, and ArithmeticEncoder narrows an interval with the
 * probabilities of the model in use. A decoder has to repeat each model update exactly, so the
 * order of calls and the integer rounding are part of the format. An encoder needs init before the
 * first symbol and done after the last; start gives the item encoders a reference record and fresh
 * models, and encode then codes each record against the state left by the one before.
 */
#include "laz_encoder.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace lazperf::detail
{
namespace
{

// The interval length is kept at 2^24 or more between symbols. Even after the shift by 15 at least
// 512 steps remain, so a symbol with a nonzero share keeps a nonzero width.
constexpr uint32_t MinLength = 0x01000000u;
constexpr uint32_t BitLengthShift = 13;
constexpr uint32_t BitMaxCount = 1u << BitLengthShift;
constexpr uint32_t SymLengthShift = 15;
constexpr uint32_t SymMaxCount = 1u << SymLengthShift;

// Context of the return number r and number of returns n (rows n, columns r).
constexpr uint8_t NumberReturnMap[8][8] = {
    {15, 14, 13, 12, 11, 10, 9, 8},  //
    {14, 0, 1, 3, 6, 10, 10, 9},     //
    {13, 1, 2, 4, 7, 11, 11, 10},    //
    {12, 3, 4, 5, 8, 12, 12, 11},    //
    {11, 6, 7, 8, 9, 13, 13, 12},    //
    {10, 10, 11, 12, 13, 14, 14, 13},
    {9, 10, 11, 12, 13, 14, 15, 14},  //
    {8, 9, 10, 11, 12, 13, 14, 15}};

inline uint8_t clampByte(int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

// ---------------------------------------------------------------- models

void BitModel::init()
{
    bit0Count = 1;
    bitCount = 2;
    bit0Prob = 1u << (BitLengthShift - 1);
    updateCycle = bitsUntilUpdate = 4;
}

void BitModel::update()
{
    // encodeBit counts zeros one by one, but the total is only brought up to date here, a whole
    // cycle at once. After four zeros from the start the counts are 5 of 6, so bit0Prob becomes
    // 6826 of 8192.
    bitCount += updateCycle;
    if (bitCount > BitMaxCount)
    {
        // Halving makes older bits count for less. Rounding up keeps the zero count at 1 or more,
        // and the extra increment keeps room for a 1 bit when both counts meet.
        bitCount = (bitCount + 1) >> 1;
        bit0Count = (bit0Count + 1) >> 1;
        if (bit0Count == bitCount)
            ++bitCount;
    }
    const uint32_t scale = 0x80000000u / bitCount;
    bit0Prob = (bit0Count * scale) >> (31 - BitLengthShift);
    updateCycle = (5 * updateCycle) >> 2;
    if (updateCycle > 64)
        updateCycle = 64;
    bitsUntilUpdate = updateCycle;
}

SymbolModel::SymbolModel(uint32_t n) : symbols(n), lastSymbol(n - 1), distribution(n), symbolCount(n) { init(); }

void SymbolModel::init()
{
    std::fill(symbolCount.begin(), symbolCount.end(), 1u);
    totalCount = 0;
    // A trick to reuse update: adding the cycle to a total of 0 gives the sum of the initial
    // counts of 1. The cycle that update derives is then overwritten with the real first one, 131
    // for 256 symbols.
    updateCycle = symbols;
    update();
    updateCycle = symbolsUntilUpdate = (symbols + 6) >> 1;
}

void SymbolModel::update()
{
    totalCount += updateCycle;
    if (totalCount > SymMaxCount)
    {
        // The total is summed afresh because rounding up makes it differ from half the old one.
        // The rounding also keeps each count at 1 or more, so no symbol becomes impossible to
        // code.
        totalCount = 0;
        for (auto& c : symbolCount)
        {
            c = (c + 1) >> 1;
            totalCount += c;
        }
    }
    const uint32_t scale = 0x80000000u / totalCount;
    uint32_t sum = 0;
    for (uint32_t k = 0; k < symbols; ++k)
    {
        // Stores the share of all symbols below k, in units of 1/32768. Two symbols with equal
        // counts give 0 and 16384.
        distribution[k] = (scale * sum) >> (31 - SymLengthShift);
        sum += symbolCount[k];
    }
    updateCycle = (5 * updateCycle) >> 2;
    const uint32_t maxCycle = (symbols + 6) << 3;
    if (updateCycle > maxCycle)
        updateCycle = maxCycle;
    symbolsUntilUpdate = updateCycle;
}

// ---------------------------------------------------------------- coder

ArithmeticEncoder::ArithmeticEncoder() { out_.reserve(1 << 20); }

void ArithmeticEncoder::init()
{
    base_ = 0;
    length_ = 0xFFFFFFFFu;
    out_.clear();
}

// Adds the bit lost when base_ wraps to the bytes already written: 12 FF FF becomes 13 00 00.
void ArithmeticEncoder::propagateCarry()
{
    // The interval never lies above the bytes already emitted, so the carry
    // stops inside the stream; the bound only guards against a broken state.
    for (size_t i = out_.size(); i-- > 0;)
    {
        if (out_[i] == 0xFF)
            out_[i] = 0;
        else
        {
            ++out_[i];
            return;
        }
    }
}

void ArithmeticEncoder::renormalize()
{
    // The first pass runs unconditionally, and done relies on that. A length of 0x1234 takes two
    // passes and so emits two bytes.
    do
    {
        out_.push_back(uint8_t(base_ >> 24));
        base_ <<= 8;
        length_ <<= 8;
    } while (length_ < MinLength);
}

// A 0 takes the lower part of the interval and a 1 the upper. The carry must be settled before
// renormalize, which pushes the top byte of base_ out to the stream.
void ArithmeticEncoder::encodeBit(BitModel& m, uint32_t bit)
{
    const uint32_t x = m.bit0Prob * (length_ >> BitLengthShift);
    if (bit == 0)
    {
        length_ = x;
        ++m.bit0Count;
    }
    else
    {
        const uint32_t before = base_;
        base_ += x;
        length_ -= x;
        if (base_ < before)
            propagateCarry();
    }
    if (length_ < MinLength)
        renormalize();
    if (--m.bitsUntilUpdate == 0)
        m.update();
}

void ArithmeticEncoder::encodeSymbol(SymbolModel& m, uint32_t sym)
{
    const uint32_t before = base_;
    // The last symbol gets all that is left of the interval. This avoids reading distribution one
    // past its end and gives the rounding remainder to that symbol.
    if (sym == m.lastSymbol)
    {
        const uint32_t x = m.distribution[sym] * (length_ >> SymLengthShift);
        base_ += x;
        length_ -= x;
    }
    else
    {
        length_ >>= SymLengthShift;
        const uint32_t x = m.distribution[sym] * length_;
        base_ += x;
        length_ = m.distribution[sym + 1] * length_ - x;
    }
    if (base_ < before)
        propagateCarry();
    if (length_ < MinLength)
        renormalize();
    // Counts change only after the symbol is coded, since a decoder knows the symbol only then.
    ++m.symbolCount[sym];
    if (--m.symbolsUntilUpdate == 0)
        m.update();
}

void ArithmeticEncoder::writeBits(uint32_t bits, uint32_t value)
{
    // Long values go out in two parts, the low 16 bits first: 24 bits become 16 and then 8.
    // Shifting the length by more than 19 at once would leave too few steps per value.
    if (bits > 19)
    {
        writeShort(uint16_t(value & 0xFFFF));
        value >>= 16;
        bits -= 16;
    }
    const uint32_t before = base_;
    length_ >>= bits;
    base_ += value * length_;
    if (base_ < before)
        propagateCarry();
    if (length_ < MinLength)
        renormalize();
}

void ArithmeticEncoder::writeShort(uint16_t value)
{
    const uint32_t before = base_;
    length_ >>= 16;
    base_ += uint32_t(value) * length_;
    if (base_ < before)
        propagateCarry();
    if (length_ < MinLength)
        renormalize();
}

void ArithmeticEncoder::done()
{
    const uint32_t before = base_;
    int extra;
    // Moves base_ to a point inside the final interval that few bytes can pin down. Renormalizing
    // then emits one byte in the first case and two in the second, so with the zeros both add four
    // bytes.
    if (length_ > 2 * MinLength)
    {
        base_ += MinLength;
        length_ = MinLength >> 1;
        extra = 3;
    }
    else
    {
        base_ += MinLength >> 1;
        length_ = MinLength >> 9;
        extra = 2;
    }
    if (base_ < before)
        propagateCarry();
    renormalize();
    out_.insert(out_.end(), size_t(extra), uint8_t(0));
}

// ---------------------------------------------------------------- integers

IntegerCompressor::IntegerCompressor(uint32_t bits, uint32_t contexts, uint32_t bitsHigh) : bitsHigh_(bitsHigh)
{
    if (bits > 0 && bits < 32)
    {
        corrBits_ = bits;
        // For 16 bits the corrections run from -32768 to 32767 and wrap at 65536. At 32 bits the
        // integer arithmetic wraps by itself, so the range stays 0.
        corrRange_ = int64_t(1) << bits;
        corrMin_ = -(int64_t(1) << (bits - 1));
        corrMax_ = (int64_t(1) << (bits - 1)) - 1;
    }
    else
    {
        corrBits_ = 32;
        corrRange_ = 0;
        corrMin_ = INT32_MIN;
        corrMax_ = INT32_MAX;
    }
    mBits_.assign(contexts, SymbolModel(corrBits_ + 1));
    mCorrector_.reserve(corrBits_ + 1);
    mCorrector_.emplace_back(2);  // index 0 unused: k = 0 is coded with the bit model
    for (uint32_t i = 1; i <= corrBits_; ++i)
        mCorrector_.emplace_back(i <= bitsHigh_ ? (1u << i) : (1u << bitsHigh_));
}

void IntegerCompressor::init()
{
    for (auto& m : mBits_)
        m.init();
    mCorrector0_.init();
    for (auto& m : mCorrector_)
        m.init();
    k_ = 0;
}

void IntegerCompressor::compress(ArithmeticEncoder& enc, int32_t pred, int32_t real, uint32_t context)
{
    // Subtracts unsigned so that overflow wraps, then folds into the allowed range: with 16 bits,
    // predicting 65535 for a real 0 gives -65535 + 65536 = 1.
    int64_t corr = int32_t(uint32_t(real) - uint32_t(pred));
    if (corr < corrMin_)
        corr += corrRange_;
    else if (corr > corrMax_)
        corr -= corrRange_;
    const uint32_t c32 = uint32_t(int32_t(corr));
    // Class k holds -(2^k - 1) to -2^(k-1) and 2^(k-1) + 1 to 2^k; class 0 holds 0 and 1. Both 5
    // and -5 fall in class 3, which covers -7 to -4 and 5 to 8.
    const uint32_t c1 = corr <= 0 ? 0u - c32 : c32 - 1;
    const uint32_t k = uint32_t(std::bit_width(c1));
    // Kept for Point10Encoder, which picks the contexts for y and z by it.
    k_ = k;
    enc.encodeSymbol(mBits_[context], k);
    if (k == 0)
    {
        enc.encodeBit(mCorrector0_, c32);
        return;
    }
    if (k == 32)
        return;  // only -2^31 has 32 bits, nothing more to say
    // Closes the gap between the two halves of the class, giving 0 to 2^k - 1. In class 3, -7 to
    // -4 become 0 to 3 and 5 to 8 become 4 to 7.
    const uint32_t c = corr < 0 ? c32 + ((1u << k) - 1) : c32 - 1;
    if (k <= bitsHigh_)
        enc.encodeSymbol(mCorrector_[k], c);
    else
    {
        // Only the top bitsHigh_ bits are modelled; the lower ones are written with equal
        // probabilities, which keeps the models small.
        const uint32_t k1 = k - bitsHigh_;
        enc.encodeSymbol(mCorrector_[k], c >> k1);
        enc.writeBits(k1, c & ((1u << k1) - 1));
    }
}

// ---------------------------------------------------------------- items

void Median5::add(int32_t d)
{
    // Read before the shifting below, which can move another value into the middle. The array
    // stays sorted: while dropping the largest, adding 4 to 1 3 5 7 9 leaves 1 3 4 5 7. The same
    // end keeps being dropped as long as new values fall on the opposite side of the old median.
    const int32_t mid = v[2];
    if (high)
    {
        int i = 4;  // drop the largest
        while (i > 0 && v[i - 1] > d)
        {
            v[i] = v[i - 1];
            --i;
        }
        v[i] = d;
        high = d < mid;
    }
    else
    {
        int i = 0;  // drop the smallest
        while (i < 4 && v[i + 1] < d)
        {
            v[i] = v[i + 1];
            ++i;
        }
        v[i] = d;
        high = !(d > mid);
    }
}

LazyByteModels::LazyByteModels(uint32_t count) : models_(count, SymbolModel(256)), ready_(count, 1) {}

// Only marks the models as stale. Each is initialised again in get on its first use, which spares
// resetting 256 tables of which few may be needed.
void LazyByteModels::reset() { std::fill(ready_.begin(), ready_.end(), uint8_t(0)); }

SymbolModel& LazyByteModels::get(uint32_t i)
{
    if (!ready_[i])
    {
        models_[i].init();
        ready_[i] = 1;
    }
    return models_[i];
}

Point10Encoder::Point10Encoder()
    : changed_(64),
      bitByte_(256),
      classification_(256),
      userData_(256),
      scanAngle_{SymbolModel(256), SymbolModel(256)},
      icIntensity_(16, 4),
      icPointSource_(16, 1),
      icDx_(32, 2),
      icDy_(32, 22),
      icZ_(32, 20)
{
    std::memset(prev_, 0, sizeof prev_);
}

void Point10Encoder::start(const uint8_t* rec)
{
    std::memcpy(prev_, rec, 20);
    // Intensity and height predictions restart at 0, not at the values in rec. A next point that
    // repeats a nonzero intensity therefore still counts as changed.
    std::fill(std::begin(lastIntensity_), std::end(lastIntensity_), uint16_t(0));
    std::fill(std::begin(lastHeight_), std::end(lastHeight_), 0);
    for (auto& m : medianX_)
        m = Median5{};
    for (auto& m : medianY_)
        m = Median5{};
    changed_.init();
    bitByte_.reset();
    classification_.reset();
    userData_.reset();
    scanAngle_[0].init();
    scanAngle_[1].init();
    icIntensity_.init();
    icPointSource_.init();
    icDx_.init();
    icDy_.init();
    icZ_.init();
}

void Point10Encoder::encode(ArithmeticEncoder& enc, const uint8_t* cur)
{
    const uint32_t r = cur[14] & 7u;
    const uint32_t n = (cur[14] >> 3) & 7u;
    // Points with similar return numbers share a history. A single return (r = 1, n = 1) gives m =
    // 0 and l = 0, the first of two gives m = 1 and l = 1.
    const uint32_t m = NumberReturnMap[n][r];
    const uint32_t l = n > r ? n - r : r - n;
    const uint16_t intensity = le16(cur + 12);
    const uint16_t psid = le16(cur + 18);
    const uint16_t prevPsid = le16(prev_ + 18);

    // Intensity is compared with the last one seen in context m, the other fields with the
    // previous record. Coordinates have no bit because they are coded every time.
    const uint32_t mask = (cur[14] != prev_[14] ? 32u : 0u) | (intensity != lastIntensity_[m] ? 16u : 0u) |
                          (cur[15] != prev_[15] ? 8u : 0u) | (cur[16] != prev_[16] ? 4u : 0u) |
                          (cur[17] != prev_[17] ? 2u : 0u) | (psid != prevPsid ? 1u : 0u);
    enc.encodeSymbol(changed_, mask);
    if (mask & 32u)
        enc.encodeSymbol(bitByte_.get(prev_[14]), cur[14]);
    if (mask & 16u)
    {
        icIntensity_.compress(enc, lastIntensity_[m], intensity, m < 3 ? m : 3);
        lastIntensity_[m] = intensity;
    }
    if (mask & 8u)
        enc.encodeSymbol(classification_.get(prev_[15]), cur[15]);
    if (mask & 4u)
        enc.encodeSymbol(scanAngle_[(cur[14] >> 6) & 1u], uint8_t(cur[16] - prev_[16]));
    if (mask & 2u)
        enc.encodeSymbol(userData_.get(prev_[17]), cur[17]);
    if (mask & 1u)
        icPointSource_.compress(enc, prevPsid, psid, 0);

    const uint32_t single = n == 1 ? 1u : 0u;
    const int32_t dx = int32_t(uint32_t(le32(cur)) - uint32_t(le32(prev_)));
    icDx_.compress(enc, medianX_[m].get(), dx, single);
    medianX_[m].add(dx);

    const uint32_t kx = icDx_.k();
    const int32_t dy = int32_t(uint32_t(le32(cur + 4)) - uint32_t(le32(prev_ + 4)));
    // A large step in x suggests a large one in y, so the size class of x, rounded down to even,
    // selects the context. Class 7 on a single return gives 6 + 1 = 7; the highest is 20 + 1 = 21,
    // which fits the 22 contexts.
    icDy_.compress(enc, medianY_[m].get(), dy, single + (kx < 20 ? (kx & ~1u) : 20u));
    medianY_[m].add(dy);

    const uint32_t kz = (icDx_.k() + icDy_.k()) / 2;
    const int32_t z = le32(cur + 8);
    // Height is predicted from the last point with the same l, not from the previous record. The
    // highest context is 18 + 1 = 19, within the 20 of icZ_.
    icZ_.compress(enc, lastHeight_[l], z, single + (kz < 18 ? (kz & ~1u) : 18u));
    lastHeight_[l] = z;

    std::memcpy(prev_, cur, 20);
}

Rgb12Encoder::Rgb12Encoder()
    : byteUsed_(128),
      diff_{SymbolModel(256), SymbolModel(256), SymbolModel(256), SymbolModel(256), SymbolModel(256), SymbolModel(256)}
{
    prev_[0] = prev_[1] = prev_[2] = 0;
}

void Rgb12Encoder::start(const uint8_t* rec)
{
    for (int i = 0; i < 3; ++i)
        prev_[i] = le16(rec + 2 * i);
    byteUsed_.init();
    for (auto& d : diff_)
        d.init();
}

void Rgb12Encoder::encode(ArithmeticEncoder& enc, const uint8_t* cur)
{
    const uint16_t c[3] = {le16(cur), le16(cur + 2), le16(cur + 4)};
    const auto lo = [](uint16_t v) { return int(v & 0xFF); };
    const auto hi = [](uint16_t v) { return int(v >> 8); };
    const uint16_t* p = prev_;

    uint32_t sym = 0;
    if (lo(c[0]) != lo(p[0])) sym |= 1u;
    if (hi(c[0]) != hi(p[0])) sym |= 2u;
    if (lo(c[1]) != lo(p[1])) sym |= 4u;
    if (hi(c[1]) != hi(p[1])) sym |= 8u;
    if (lo(c[2]) != lo(p[2])) sym |= 16u;
    if (hi(c[2]) != hi(p[2])) sym |= 32u;
    // If this bit is clear, all three channels are equal and red alone describes the colour, so
    // green and blue are not coded.
    if (c[0] != c[1] || c[0] != c[2]) sym |= 64u;
    enc.encodeSymbol(byteUsed_, sym);

    int diffL = 0, diffH = 0;
    if (sym & 1u)
    {
        diffL = lo(c[0]) - lo(p[0]);
        enc.encodeSymbol(diff_[0], uint8_t(diffL));
    }
    if (sym & 2u)
    {
        diffH = hi(c[0]) - hi(p[0]);
        enc.encodeSymbol(diff_[1], uint8_t(diffH));
    }
    if (sym & 64u)
    {
        // Green is expected to move as red did. If red's low byte went from 100 to 110 and green's
        // from 50 to 62, the guess is 60 and only 2 is coded.
        if (sym & 4u)
            enc.encodeSymbol(diff_[2], uint8_t(lo(c[1]) - clampByte(diffL + lo(p[1]))));
        if (sym & 16u)
        {
            // Blue is guessed from the mean change of red and green, (10 + 12) / 2 = 11 in that
            // example. Both low bytes go out before the high ones, and this order is fixed by the
            // format.
            diffL = (diffL + lo(c[1]) - lo(p[1])) / 2;
            enc.encodeSymbol(diff_[4], uint8_t(lo(c[2]) - clampByte(diffL + lo(p[2]))));
        }
        if (sym & 8u)
            enc.encodeSymbol(diff_[3], uint8_t(hi(c[1]) - clampByte(diffH + hi(p[1]))));
        if (sym & 32u)
        {
            diffH = (diffH + hi(c[1]) - hi(p[1])) / 2;
            enc.encodeSymbol(diff_[5], uint8_t(hi(c[2]) - clampByte(diffH + hi(p[2]))));
        }
    }
    prev_[0] = c[0];
    prev_[1] = c[1];
    prev_[2] = c[2];
}

std::vector<uint8_t> encodeChunkTable(const std::vector<uint32_t>& chunkBytes)
{
    std::vector<uint8_t> out(8, 0);  // version 0, chunk count
    const uint32_t count = uint32_t(chunkBytes.size());
    for (int i = 0; i < 4; ++i)
        out[4 + i] = uint8_t(count >> (8 * i));
    // Without chunks the table is just the eight header bytes, with no coder output at all.
    if (chunkBytes.empty())
        return out;
    ArithmeticEncoder enc;
    enc.init();
    IntegerCompressor ic(32, 2);
    ic.init();
    uint32_t pred = 0;
    for (uint32_t bytes : chunkBytes)
    {
        // Each size is predicted by the one before, the first by 0: sizes 1000 and 1010 are coded
        // as 1000 and 10. The casts do no harm to large sizes, since the difference wraps modulo
        // 2^32.
        ic.compress(enc, int32_t(pred), int32_t(bytes), 1);
        pred = bytes;
    }
    enc.done();
    out.insert(out.end(), enc.bytes().begin(), enc.bytes().end());
    return out;
}

}  // namespace lazperf::detail
