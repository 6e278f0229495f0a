#pragma once
// LAS variable-length records as cloud meta-data ("LAS.vlrs"), with the data-stream form the
// host uses to store the variant in its own files.

#include "LasExtraBytesRecord.h"

#include <QDataStream>
#include <QMetaType>
#include <array>
#include <cstdint>
#include <vector>

class oxPointCloud;
struct WaveformDescriptor;

struct LasVlrRecord {
    uint16_t reserved = 0;
    std::array<char, 16> userID{};      // NUL-padded
    uint16_t recordID = 0;
    uint16_t recordLength = 0;          // payload size in bytes
    std::array<char, 32> description{}; // NUL-padded
    std::vector<uint8_t> payload;       // recordLength bytes (owned)
};

struct LasVlr {
    std::vector<LasVlrRecord> records;
    std::vector<LasExtraBytesRecord> extraBytes;
};
Q_DECLARE_METATYPE(LasVlr)

// Key of the records in a cloud's meta-data.
inline constexpr const char* LAS_VLRS_META_DATA_KEY = "LAS.vlrs";

void writeLasVlrList(QDataStream& out, const LasVlr& vlr);
// Appends what the stream holds; a truncated or inconsistent stream sets the stream's status
// to ReadCorruptData / ReadPastEnd and stops without reading or allocating beyond the data.
void readLasVlrList(QDataStream& in, LasVlr& vlr);

inline QDataStream& operator<<(QDataStream& out, const LasVlr& vlr)
{
    writeLasVlrList(out, vlr);
    return out;
}
inline QDataStream& operator>>(QDataStream& in, LasVlr& vlr)
{
    readLasVlrList(in, vlr);
    return in;
}

// Registers "LasVlr" with Qt's meta-type system (with its stream operators); idempotent.
int registerLasVlrMetaType();

// Replaces the target's "LAS.vlrs" meta-data by a one-record list holding the LAS waveform
// packet descriptor (record id 100) of the descriptor.
void makeWaveformVlr(const oxPointCloud* source, oxPointCloud* target, const WaveformDescriptor& descriptor);
