/*
 * Checks how a list of LAS variable length records is written to and read from a QDataStream, and
 * how a waveform descriptor becomes such a record in a cloud's metadata. The stream is a 64-bit
 * record count, the records, a second 64-bit count and the extra-bytes records. A record is a
 * 54-byte header followed by its payload, and an extra-bytes record is a fixed 296 bytes. The
 * tests compare exact bytes as well as round trips, then feed the reader cut or false input and
 * expect an error status.
 */
#include "LasVlr.h"
#include "SequentialDevice.h"
#include "oxPointCloud.h"
#include "oxWaveform.h"

#include <QIODevice>
#include <QByteArray>
#include <QVariant>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

// QDataStream is big-endian unless told otherwise, which is why the expected bytes of counts and
// header fields are built with appendBE.
QByteArray streamed(const LasVlr& v)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    writeLasVlrList(out, v);
    return bytes;
}

// Returns whatever was read before a failure, so tests can check the partial list too. The stream
// keeps its first error, so one look at the status after the read is enough.
LasVlr readBack(const QByteArray& bytes, QDataStream::Status* status = nullptr)
{
    LasVlr v;
    QDataStream in(bytes);
    readLasVlrList(in, v);
    if (status) *status = in.status();
    return v;
}

void append(QByteArray& b, const void* p, int n)
{
    b.append(static_cast<const char*>(p), n);
}
template <typename T>
void appendBE(QByteArray& b, T v)
{
    T be = qToBigEndian(v);
    append(b, &be, sizeof(T));
}
// For the fields inside a record's payload, which keep the little-endian order of LAS files
// whatever the byte order of the stream around them.
template <typename T>
void appendLE(QByteArray& b, T v)
{
    T le = qToLittleEndian(v);
    append(b, &le, sizeof(T));
}

// The payload pattern wraps at 256, for example byte 37 is 259 - 256 = 3, so neighbouring bytes
// differ and a shifted read shows up. The reserved value 0xABCD has its top bit set, which tests
// that 16-bit fields survive a signed write.
LasVlrRecord record(uint16_t id, uint16_t length)
{
    LasVlrRecord r;
    r.reserved = 0xABCD;
    std::memcpy(r.userID.data(), "user", 4);
    r.recordID = id;
    r.recordLength = length;
    std::memcpy(r.description.data(), "desc", 4);
    for (uint16_t i = 0; i < length; ++i) r.payload.push_back(uint8_t(i * 7));
    return r;
}

} // namespace

TEST(LasVlrStream, EmptyListIsTwoZeroCounts)
{
    const QByteArray bytes = streamed(LasVlr());
    EXPECT_EQ(bytes, QByteArray(16, '\0'));
    QDataStream::Status status;
    const LasVlr v = readBack(bytes, &status);
    EXPECT_EQ(status, QDataStream::Ok);
    EXPECT_TRUE(v.records.empty());
    EXPECT_TRUE(v.extraBytes.empty());
}

TEST(LasVlrStream, WaveformDescriptorRecordByteByByte)
{
    WaveformDescriptor d;
    d.bitsPerSample = 16;
    d.numberOfSamples = 64;
    d.samplingRate_ps = 1000;
    d.digitizerGain = 0.125;
    d.digitizerOffset = -3.5;
    oxPointCloud target;
    makeWaveformVlr(nullptr, &target, d);
    const QVariant meta = target.getMetaData("LAS.vlrs");
    ASSERT_TRUE(meta.canConvert<LasVlr>());
    // QVariant stores a custom type under its name and looks it up by that name on loading, so a
    // different name would make stored variants unreadable.
    EXPECT_STREQ(meta.typeName(), "LasVlr");

    QByteArray expected;
    appendBE<qint64>(expected, 1);
    appendBE<qint16>(expected, 0);
    // Text fields have a fixed width filled up with zeros: 9 + 7 = 16 bytes here, and 23 + 9 = 32
    // for the description.
    expected.append("LASF_Spec", 9).append(QByteArray(7, '\0'));
    appendBE<qint16>(expected, 100);
    appendBE<qint16>(expected, 26);
    expected.append("Ordalis ortho waveforms", 23).append(QByteArray(9, '\0'));
    // The payload is 1 + 1 + 4 + 4 + 8 + 8 = 26 bytes, the length announced in the header above.
    expected.append(char(16)).append(char(0));
    appendLE<quint32>(expected, 64);
    appendLE<quint32>(expected, 1000);
    appendLE<double>(expected, 0.125);
    appendLE<double>(expected, -3.5);
    // The count of extra-bytes records is written even when there are none.
    appendBE<qint64>(expected, 0);
    ASSERT_EQ(expected.size(), 8 + 2 + 16 + 2 + 2 + 32 + 26 + 8);
    EXPECT_EQ(streamed(meta.value<LasVlr>()), expected);

    // The variant stores and reloads through its registered stream operators.
    QByteArray viaVariant;
    {
        QDataStream out(&viaVariant, QIODevice::WriteOnly);
        out << meta;
    }
    QVariant back;
    QDataStream in(viaVariant);
    in >> back;
    ASSERT_EQ(in.status(), QDataStream::Ok);
    ASSERT_TRUE(back.canConvert<LasVlr>());
    EXPECT_EQ(streamed(back.value<LasVlr>()), expected);
}

// A length of 40000 does not fit a signed 16-bit field and is stored as 40000 - 65536 = -25536, so
// the reader has to take it as unsigned again.
TEST(LasVlrStream, RecordsRoundTripWithLengthsAsSixteenBits)
{
    LasVlr v;
    v.records.push_back(record(7, 0));      // no payload bytes
    v.records.push_back(record(8, 40000));  // written as a qint16, read back as 40000
    v.records.push_back(record(9, 5));
    const QByteArray bytes = streamed(v);
    EXPECT_EQ(bytes.size(), 8 + 3 * 54 + 40000 + 5 + 8);
    QDataStream::Status status;
    LasVlr back;
    back.records.push_back(record(1, 1)); // the reader appends
    QDataStream in(bytes);
    readLasVlrList(in, back);
    ASSERT_EQ(in.status(), QDataStream::Ok);
    ASSERT_EQ(back.records.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        const LasVlrRecord& a = v.records[i];
        // Shifted by one because the record that was in the list before reading stays at index 0.
        const LasVlrRecord& b = back.records[i + 1];
        EXPECT_EQ(a.reserved, b.reserved);
        EXPECT_EQ(a.userID, b.userID);
        EXPECT_EQ(a.recordID, b.recordID);
        EXPECT_EQ(a.recordLength, b.recordLength);
        EXPECT_EQ(a.description, b.description);
        EXPECT_EQ(a.payload, b.payload);
    }
    EXPECT_TRUE(back.records[1].payload.empty());
    (void)status;

    // A payload vector shorter than the record length never makes the writer read past it.
    LasVlr shortPayload;
    shortPayload.records.push_back(record(3, 4));
    shortPayload.records[0].payload.resize(1);
    // All 4 announced payload bytes are still written although the vector holds 1, so a reader
    // that trusts the length stays in step.
    EXPECT_EQ(streamed(shortPayload).size(), 8 + 54 + 4 + 8);
}

TEST(LasVlrStream, ExtraBytesReferencesAreNeverStreamed)
{
    LasVlr v;
    LasExtraBytesRecord e;
    for (int i = 0; i < 208; ++i) e.head[i] = uint8_t(i);
    for (int i = 0; i < 40; ++i) e.tail[i] = uint8_t(200 - i);
    // One reference is set so that a pointer leaking into the stream would show as non-zero bytes.
    e.references[1] = std::make_shared<int>(5);
    v.extraBytes.push_back(e);
    QByteArray bytes = streamed(v);
    ASSERT_EQ(bytes.size(), 16 + 296);
    // The two counts take 16 bytes and the head 208. The 48 bytes after them are the place of the
    // references, and the 40-byte tail completes the 296.
    EXPECT_EQ(bytes.mid(16 + 208, 48), QByteArray(48, '\0'));

    // An older writer left non-zero bytes there: they are skipped, references start empty.
    for (int i = 0; i < 48; ++i) bytes[16 + 208 + i] = char(0xEE);
    QDataStream::Status status;
    const LasVlr back = readBack(bytes, &status);
    EXPECT_EQ(status, QDataStream::Ok);
    ASSERT_EQ(back.extraBytes.size(), 1u);
    EXPECT_EQ(std::memcmp(back.extraBytes[0].head, e.head, 208), 0);
    EXPECT_EQ(std::memcmp(back.extraBytes[0].tail, e.tail, 40), 0);
    for (const auto& ref : back.extraBytes[0].references) EXPECT_FALSE(ref);
}

TEST(LasVlrStream, CorruptStreamsNeverReadPastTheirEnd)
{
    LasVlr v;
    v.records.push_back(record(1, 30));
    v.records.push_back(record(2, 3));
    v.extraBytes.push_back(LasExtraBytesRecord());
    const QByteArray full = streamed(v);
    // Every truncation fails cleanly with at most the complete records read.
    for (int cut = 0; cut < full.size(); ++cut) {
        // The full stream is 8 + 84 + 57 + 8 + 296 = 453 bytes. From 149 bytes on both records are
        // complete, but the extra-bytes record is cut at each length tried here.
        QDataStream::Status status;
        const LasVlr back = readBack(full.left(cut), &status);
        EXPECT_NE(status, QDataStream::Ok) << cut;
        EXPECT_LE(back.records.size(), 2u);
        EXPECT_TRUE(back.extraBytes.empty());
    }

    struct Count {
        // Negative counts, counts whose byte size is huge or overflows 64 bits, and small counts
        // that the data cannot hold: 3 records need at least 162 bytes and get 60, 2 extra-bytes
        // records need 592 and get 100.
        qint64 records, extras;
    } counts[] = {{-1, 0}, {qint64(1) << 40, 0}, {3, 0}, {0, -5}, {0, qint64(1) << 62}, {0, 2}};
    for (const Count& c : counts) {
        QByteArray bytes;
        appendBE<qint64>(bytes, c.records);
        if (c.records >= 0 && c.records < 100) bytes.append(QByteArray(60, 'x')); // far too little
        else appendBE<qint64>(bytes, c.extras);
        // With no records the second count follows the first directly, so the filler added above
        // is cut off again.
        if (c.records == 0) {
            bytes.resize(8);
            appendBE<qint64>(bytes, c.extras);
            bytes.append(QByteArray(100, 'y'));
        }
        QDataStream::Status status;
        const LasVlr back = readBack(bytes, &status);
        EXPECT_NE(status, QDataStream::Ok) << c.records << " " << c.extras;
        EXPECT_TRUE(back.extraBytes.empty());
    }

    // A sequential device (size unknown) is read record by record and stops at its end.
    QByteArray head;
    appendBE<qint64>(head, 1000000);
    // The first record takes 84 bytes and the device ends after 60 of them, inside its payload.
    // Without a known size the count of 1,000,000 cannot be checked in advance.
    SequentialDevice device(head + full.mid(8, 60));
    QDataStream in(&device);
    LasVlr back;
    readLasVlrList(in, back);
    EXPECT_NE(in.status(), QDataStream::Ok);
    EXPECT_LE(back.records.size(), 1u);
}

// The three old records must give way to the single waveform record, while metadata under other
// keys stays.
TEST(MakeWaveformVlr, ReplacesAnyListTheTargetHeld)
{
    LasVlr three;
    for (uint16_t i = 0; i < 3; ++i) three.records.push_back(record(i, 2));
    oxPointCloud target;
    target.setMetaData(QStringLiteral("LAS.vlrs"), QVariant::fromValue(three));
    target.setMetaData(QStringLiteral("other"), 5);
    WaveformDescriptor d;
    d.bitsPerSample = 8;
    d.numberOfSamples = 16;
    d.samplingRate_ps = 500;
    makeWaveformVlr(nullptr, &target, d);
    const LasVlr v = target.getMetaData("LAS.vlrs").value<LasVlr>();
    ASSERT_EQ(v.records.size(), 1u);
    EXPECT_EQ(v.records[0].recordID, 100);
    EXPECT_EQ(v.records[0].payload.size(), 26u);
    EXPECT_EQ(v.records[0].payload[0], 8);
    EXPECT_EQ(target.getMetaData("other").toInt(), 5);
    makeWaveformVlr(nullptr, nullptr, d); // nothing to do, no crash
}
