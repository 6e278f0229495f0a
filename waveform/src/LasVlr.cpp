#include "LasVlr.h"

#include "oxPointCloud.h"
#include "oxWaveform.h"

#include <QIODevice>
#include <QVariant>
#include <QtEndian>

#include <cstring>
#include <limits>

namespace {

constexpr qint64 kRecordHeaderBytes = 2 + 16 + 2 + 2 + 32;
// An extra-bytes record streams as its plain head, zeros for the references and its plain tail.
constexpr int kExtraHead = int(LasExtraBytesRecord::ReferencesOffset);
constexpr int kExtraRefs = int(LasExtraBytesRecord::ReferencesSize);
constexpr int kExtraTail = int(sizeof(LasExtraBytesRecord::tail));
constexpr qint64 kExtraBytes = qint64(LasExtraBytesRecord::Size);

// Reads exactly `len` bytes; a short read marks the stream as read past its end.
bool readExactly(QDataStream& in, char* dst, int len)
{
    if (len == 0) return true;
    if (in.readRawData(dst, len) != len) {
        if (in.status() == QDataStream::Ok) in.setStatus(QDataStream::ReadPastEnd);
        return false;
    }
    return true;
}

// Whether `count` items of at least `itemBytes` bytes each can still be in the stream. For a
// sequential device the size is unknown: the items are then read one by one, each read
// checked, and nothing is allocated ahead.
bool countIsPlausible(QDataStream& in, qint64 count, qint64 itemBytes)
{
    if (count < 0) return false;
    // A LAS file counts its records in 32 bits.
    if (count > qint64(std::numeric_limits<uint32_t>::max())) return false;
    QIODevice* dev = in.device();
    if (dev && !dev->isSequential()) return count <= dev->bytesAvailable() / itemBytes;
    return true;
}

void writeZeros(QDataStream& out, int len)
{
    static const char zeros[64] = {};
    while (len > 0) {
        const int chunk = std::min(len, int(sizeof(zeros)));
        out.writeRawData(zeros, chunk);
        len -= chunk;
    }
}

} // namespace

void writeLasVlrList(QDataStream& out, const LasVlr& vlr)
{
    out << qint64(vlr.records.size());
    for (const LasVlrRecord& r : vlr.records) {
        out << qint16(r.reserved);
        out.writeRawData(r.userID.data(), int(r.userID.size()));
        out << qint16(r.recordID);
        out << qint16(r.recordLength);
        out.writeRawData(r.description.data(), int(r.description.size()));
        // The stream carries exactly recordLength payload bytes, whatever the vector holds.
        const int have = int(std::min<size_t>(r.payload.size(), r.recordLength));
        if (have > 0) out.writeRawData(reinterpret_cast<const char*>(r.payload.data()), have);
        writeZeros(out, int(r.recordLength) - have);
    }
    out << qint64(vlr.extraBytes.size());
    for (const LasExtraBytesRecord& e : vlr.extraBytes) {
        out.writeRawData(reinterpret_cast<const char*>(e.head), kExtraHead);
        writeZeros(out, kExtraRefs);
        out.writeRawData(reinterpret_cast<const char*>(e.tail), kExtraTail);
    }
}

void readLasVlrList(QDataStream& in, LasVlr& vlr)
{
    qint64 n = 0;
    in >> n;
    if (in.status() != QDataStream::Ok) return;
    if (!countIsPlausible(in, n, kRecordHeaderBytes)) {
        in.setStatus(QDataStream::ReadCorruptData);
        return;
    }
    for (qint64 i = 0; i < n; ++i) {
        LasVlrRecord r;
        qint16 reserved = 0, recordID = 0, recordLength = 0;
        in >> reserved;
        if (!readExactly(in, r.userID.data(), int(r.userID.size()))) return;
        in >> recordID >> recordLength;
        if (!readExactly(in, r.description.data(), int(r.description.size()))) return;
        if (in.status() != QDataStream::Ok) return;
        r.reserved = quint16(reserved);
        r.recordID = quint16(recordID);
        r.recordLength = quint16(recordLength);
        r.payload.resize(r.recordLength); // at most 64 KiB
        if (!readExactly(in, reinterpret_cast<char*>(r.payload.data()), int(r.recordLength))) return;
        vlr.records.push_back(std::move(r));
    }

    qint64 m = 0;
    in >> m;
    if (in.status() != QDataStream::Ok) return;
    if (!countIsPlausible(in, m, kExtraBytes)) {
        in.setStatus(QDataStream::ReadCorruptData);
        return;
    }
    for (qint64 i = 0; i < m; ++i) {
        LasExtraBytesRecord e; // references start empty
        if (!readExactly(in, reinterpret_cast<char*>(e.head), kExtraHead)) return;
        if (in.skipRawData(kExtraRefs) != kExtraRefs) {
            if (in.status() == QDataStream::Ok) in.setStatus(QDataStream::ReadPastEnd);
            return;
        }
        if (!readExactly(in, reinterpret_cast<char*>(e.tail), kExtraTail)) return;
        vlr.extraBytes.push_back(std::move(e));
    }
}

int registerLasVlrMetaType()
{
    static const int id = qRegisterMetaType<LasVlr>("LasVlr");
    return id;
}

void makeWaveformVlr(const oxPointCloud* /*source*/, oxPointCloud* target, const WaveformDescriptor& descriptor)
{
    if (!target) return;
    registerLasVlrMetaType();

    LasVlrRecord r;
    r.reserved = 0;
    static const char userID[] = "LASF_Spec";
    std::memcpy(r.userID.data(), userID, sizeof(userID) - 1);
    r.recordID = 100; // waveform packet descriptor of descriptor index 1
    r.recordLength = 26;
    static const char description[] = "Ordalis ortho waveforms";
    std::memcpy(r.description.data(), description, sizeof(description) - 1);

    r.payload.assign(26, 0);
    uint8_t* p = r.payload.data();
    p[0] = descriptor.bitsPerSample;
    p[1] = 0; // no compression
    qToLittleEndian<quint32>(descriptor.numberOfSamples, p + 2);
    qToLittleEndian<quint32>(descriptor.samplingRate_ps, p + 6);
    qToLittleEndian<double>(descriptor.digitizerGain, p + 10);
    qToLittleEndian<double>(descriptor.digitizerOffset, p + 18);

    LasVlr vlr;
    vlr.records.push_back(std::move(r));
    target->setMetaData(QString::fromLatin1(LAS_VLRS_META_DATA_KEY), QVariant::fromValue(vlr));
}
