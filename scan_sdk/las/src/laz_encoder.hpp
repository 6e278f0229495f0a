// Entropy coding of LAZ point data: the LASzip range coder with its adaptive
// models, the integer compressor, and the POINT10 / RGB12 (version 2) items.
#pragma once

#include <cstdint>
#include <vector>

namespace lazperf::detail
{

// Little-endian fields of a point record.
inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline int32_t le32(const uint8_t* p)
{
    uint32_t v = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    return int32_t(v);
}

class BitModel
{
public:
    BitModel() { init(); }
    void init();
    void update();

    uint32_t bit0Count, bitCount, bit0Prob, updateCycle, bitsUntilUpdate;
};

class SymbolModel
{
public:
    explicit SymbolModel(uint32_t symbols = 2);
    void init();
    void update();

    uint32_t symbols, lastSymbol, totalCount, updateCycle, symbolsUntilUpdate;
    std::vector<uint32_t> distribution;
    std::vector<uint32_t> symbolCount;
};

// 32-bit multiplicative range coder. The bytes of one stream (one chunk, or the
// chunk table) are kept in memory until done(), so carries can propagate into
// any byte already produced.
class ArithmeticEncoder
{
public:
    ArithmeticEncoder();
    void init();
    void encodeBit(BitModel& m, uint32_t bit);
    void encodeSymbol(SymbolModel& m, uint32_t sym);
    void writeBits(uint32_t bits, uint32_t value);
    void writeShort(uint16_t value);
    // Flushes the coder state; the stream is complete afterwards.
    void done();
    const std::vector<uint8_t>& bytes() const { return out_; }

private:
    void propagateCarry();
    void renormalize();

    uint32_t base_ = 0;
    uint32_t length_ = 0xFFFFFFFFu;
    std::vector<uint8_t> out_;
};

// Codes an integer relative to a prediction: the bit length k of the corrector
// with an adaptive symbol model per context, the corrector itself with a model
// per k (top 8 bits modelled, the rest raw).
class IntegerCompressor
{
public:
    IntegerCompressor(uint32_t bits, uint32_t contexts, uint32_t bitsHigh = 8);
    void init();
    void compress(ArithmeticEncoder& enc, int32_t pred, int32_t real, uint32_t context);
    uint32_t k() const { return k_; }

private:
    uint32_t bitsHigh_;
    uint32_t corrBits_;
    int64_t corrRange_, corrMin_, corrMax_;
    uint32_t k_ = 0;
    std::vector<SymbolModel> mBits_;
    BitModel mCorrector0_;
    std::vector<SymbolModel> mCorrector_;  // index 1 .. corrBits_
};

// Streaming median of the last five values, used to predict X/Y differences.
struct Median5
{
    int32_t v[5] = {0, 0, 0, 0, 0};
    bool high = true;
    int32_t get() const { return v[2]; }
    void add(int32_t d);
};

// Models of a group of 256 byte-valued symbol models, created on first use in
// a chunk (most of them are never touched by real data).
class LazyByteModels
{
public:
    explicit LazyByteModels(uint32_t count);
    void reset();
    SymbolModel& get(uint32_t i);

private:
    std::vector<SymbolModel> models_;
    std::vector<uint8_t> ready_;
};

class Point10Encoder
{
public:
    Point10Encoder();
    // Starts a chunk whose first (raw) record is rec.
    void start(const uint8_t* rec);
    void encode(ArithmeticEncoder& enc, const uint8_t* cur);

private:
    uint8_t prev_[20];
    uint16_t lastIntensity_[16];
    int32_t lastHeight_[8];
    Median5 medianX_[16], medianY_[16];
    SymbolModel changed_;
    LazyByteModels bitByte_, classification_, userData_;
    SymbolModel scanAngle_[2];
    IntegerCompressor icIntensity_, icPointSource_, icDx_, icDy_, icZ_;
};

class Rgb12Encoder
{
public:
    Rgb12Encoder();
    void start(const uint8_t* rec);
    void encode(ArithmeticEncoder& enc, const uint8_t* cur);

private:
    uint16_t prev_[3];
    SymbolModel byteUsed_;
    SymbolModel diff_[6];
};

// Encoder of the chunk table: the byte count of every chunk.
std::vector<uint8_t> encodeChunkTable(const std::vector<uint32_t>& chunkBytes);

}  // namespace lazperf::detail
