// The native entity file: a full round trip, and every kind of damage a file on disk can have
// (cut anywhere, wrong header, impossible counts, unknown meta-data types) fails the load with
// the file's name instead of crashing or allocating what the file cannot hold.
#include "oxBinFile.h"
#include "oxPointCloud.h"

#include <QByteArray>
#include <QDateTime>
#include <QDataStream>
#include <QFile>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

namespace {

// A meta-data value with stream operators, and one without.
struct Streamable {
    qint32 v = 0;
};
// These operators are what lets Qt stream the type inside a QVariant, as its type name followed by
// v.
QDataStream& operator<<(QDataStream& s, const Streamable& x) { return s << x.v; }
QDataStream& operator>>(QDataStream& s, Streamable& x) { return s >> x.v; }
struct NotStreamable {
    int v = 0;
};

} // namespace
// The macro specialises a Qt template, which has to be done at global scope, so the unnamed
// namespace is closed before it and opened again after.
Q_DECLARE_METATYPE(Streamable)
Q_DECLARE_METATYPE(NotStreamable)

namespace {

// Builds the same cloud for the same arguments. Coordinates, field values, shift and scale are
// whole numbers or binary fractions such as quarters and eighths, so for the small clouds used
// here they are exact in floating point and can be compared without a tolerance.
std::unique_ptr<oxPointCloud> makeCloud(const QString& name, unsigned n, bool withWaveforms)
{
    auto c = std::make_unique<oxPointCloud>(name);
    c->setGlobalShift(-1000.5, 2000.25, -7.0);
    c->setGlobalScale(0.5);
    c->reserve(n);
    for (unsigned i = 0; i < n; ++i) c->addPoint(float(i) * 0.25f, -float(i), 1.0f + float(i) / 8.0f);
    const int f = c->addScalarField("Intensity");
    const int g = c->addScalarField("GPS time");
    for (unsigned i = 0; i < n; ++i) {
        // Point 2, for example, gets the intensity 3.0 and the time 1000002.
        c->getOXScalarField(f)->addElement(double(i) * 1.5);
        c->getOXScalarField(g)->addElement(1.0e6 + double(i));
    }
    if (withWaveforms) {
        WaveformDescriptor d;
        d.numberOfSamples = 4;
        d.samplingRate_ps = 1000;
        d.digitizerGain = 0.5;
        d.digitizerOffset = -2.0;
        d.bitsPerSample = 16;
        // The key 3 is the descriptor number that the waveform records below refer to.
        c->fwfDescriptors()[3] = d;
        auto store = QSharedPointer<FWFDataContainer>::create();
        c->reserveTheFWFTable();
        for (unsigned i = 0; i < n; ++i) {
            // Odd points refer to descriptor 3, even ones to 0, for which the map has no entry, so
            // a round trip covers both kinds of record.
            oxWaveform w(i % 2 ? 3 : 0);
            // The store's size before this point's bytes are added is where they will start: point
            // 0 at 0, point 1 at 8, point 2 at 16. The length is four samples of 16 bits, which
            // makes 8 bytes.
            w.setDataDescription(store->size(), 8);
            w.setEchoTime_ps(1500.0f + float(i));
            w.setReturnIndex(uint8_t(1 + i % 3));
            w.setBeamDir(oxVec3f(0.0f, 0.001f, -0.002f));
            // The bytes count on from point to point, so point 2 holds 16 to 23. A record that
            // pointed to the wrong place would therefore give different samples.
            for (int b = 0; b < 8; ++b) store->push_back(uint8_t(i * 8 + b));
            c->waveforms().push_back(w);
        }
        c->waveformSampleData() = store;
    }
    // The accented letters would show a text encoding that loses anything beyond ASCII.
    c->setMetaData(QStringLiteral("text"), QStringLiteral("Ortho à l'été"));
    c->setMetaData(QStringLiteral("nested"), QVariantMap{{QStringLiteral("k"), 42}, {QStringLiteral("l"), QVariantList{1.5, "x"}}});
    // Reading this one back needs Streamable to be registered, which the fixture's SetUp() does.
    c->setMetaData(QStringLiteral("custom"), QVariant::fromValue(Streamable{7}));
    return c;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    // EXPECT and not ASSERT, because a fatal assertion can be used only in a function that returns
    // void.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
}

void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // A failed ASSERT leaves this helper and not the calling test, which goes on with whatever is
    // on disk. On success the file is closed when the function returns, so a load that follows
    // sees all the bytes.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// A value inside `lists` nested one-element lists.
QVariant nestedLists(int lists)
{
    // nestedLists(0) is the plain number 1 and nestedLists(2) is [[1]]. The meta-data map that
    // holds the value counts as a container too, so with the limit of 64 levels nestedLists(63) is
    // the deepest value that still loads, and nestedLists(64) is refused.
    QVariant v = 1;
    for (int i = 0; i < lists; ++i) v = QVariantList{v};
    return v;
}

// Same type, same null flag and same value, recursively; texts and bytes also keep null apart
// from empty.
void expectSameVariant(const QVariant& got, const QVariant& want, const std::string& where)
{
    // Types are compared first because QVariant's own comparison converts between numeric types,
    // so an int 1 and a double 1.0 would count as equal. It is fatal since the switch below reads
    // both sides as the wanted type.
    ASSERT_EQ(got.metaType().id(), want.metaType().id()) << where;
    EXPECT_EQ(got.isNull(), want.isNull()) << where;
    switch (want.metaType().id()) {
    case QMetaType::QVariantList: {
        const QVariantList a = got.toList(), b = want.toList();
        ASSERT_EQ(a.size(), b.size()) << where;
        // The place grows with each step down, so a failure deep inside reads like
        // "all.bin/list/2/m".
        for (qsizetype i = 0; i < a.size(); ++i) expectSameVariant(a[i], b[i], where + "/" + std::to_string(i));
        return;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        // toMap() turns a hash into a map as well, so both sides are in key order and a hash's own
        // order does not matter.
        const QVariantMap a = got.toMap(), b = want.toMap();
        ASSERT_EQ(a.keys(), b.keys()) << where;
        for (auto it = b.cbegin(); it != b.cend(); ++it) expectSameVariant(a[it.key()], it.value(), where + "/" + it.key().toStdString());
        return;
    }
    // A null QString equals an empty one in Qt, so the comparison at the end would not notice a
    // mix-up of the two.
    case QMetaType::QString: EXPECT_EQ(got.toString().isNull(), want.toString().isNull()) << where; break;
    case QMetaType::QByteArray: EXPECT_EQ(got.toByteArray().isNull(), want.toByteArray().isNull()) << where; break;
    case QMetaType::QStringList:
        // Stops at the shorter list to stay within both; a difference in length is reported by the
        // comparison at the end.
        for (qsizetype i = 0; i < want.toStringList().size() && i < got.toStringList().size(); ++i)
            EXPECT_EQ(got.toStringList()[i].isNull(), want.toStringList()[i].isNull()) << where << "/" << i;
        break;
    default: break;
    }
    // Streamable has no operator==, so its member is compared instead of the two variants.
    if (want.metaType() == QMetaType::fromType<Streamable>())
        EXPECT_EQ(got.value<Streamable>().v, want.value<Streamable>().v) << where;
    else
        EXPECT_EQ(got, want) << where;
}

class BinFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A user type is stored by its name and looked up by that name on reading, so it has to be
        // registered before a test loads a file with it.
        qRegisterMetaType<Streamable>();
        ASSERT_TRUE(dir.isValid());
    }
    QString path(const QString& name) const { return dir.filePath(name); }
    // GoogleTest makes a new fixture object for each test, so every test starts with an empty
    // folder, which is removed together with its files at the end.
    QTemporaryDir dir;
};

// Puts three clouds into one file: one with waveforms, one without, and one with no points at all.
// The order in the file is the order of the list given to save(), which the comparisons by index
// rely on.
TEST_F(BinFile, RoundTripKeepsEverything)
{
    auto a = makeCloud(QStringLiteral("first"), 5, true);
    auto b = makeCloud(QStringLiteral("second"), 3, false);
    auto empty = std::make_unique<oxPointCloud>(QStringLiteral("empty"));
    QString error;
    ASSERT_TRUE(oxBinFile::save(path("two.bin"), {a.get(), b.get(), empty.get()}, &error)) << error.toStdString();

    std::vector<std::unique_ptr<oxPointCloud>> loaded;
    ASSERT_TRUE(oxBinFile::load(path("two.bin"), loaded, &error)) << error.toStdString();
    // Fatal, because the code below indexes the first three entries.
    ASSERT_EQ(loaded.size(), 3u);
    // The third cloud is left to the end of the test, since the loop expects two scalar fields in
    // each cloud.
    for (int k = 0; k < 2; ++k) {
        const oxPointCloud& src = k == 0 ? *a : *b;
        const oxPointCloud& got = *loaded[size_t(k)];
        EXPECT_EQ(got.getName(), src.getName());
        EXPECT_EQ(got.getGlobalShift(), src.getGlobalShift());
        EXPECT_EQ(got.getGlobalScale(), src.getGlobalScale());
        ASSERT_EQ(got.size(), src.size());
        // Exact equality is right here: coordinates are stored as 8-byte floats, which hold a
        // 4-byte float without loss.
        for (unsigned i = 0; i < src.size(); ++i) EXPECT_EQ(got.getPointRef(i), src.getPointRef(i));
        ASSERT_EQ(got.getNumberOfScalarFields(), 2u);
        for (int f = 0; f < 2; ++f) {
            EXPECT_EQ(got.getScalarFieldName(f), src.getScalarFieldName(f));
            for (unsigned i = 0; i < src.size(); ++i)
                EXPECT_DOUBLE_EQ(got.getScalarField(f)->getValue(i), src.getScalarField(f)->getValue(i));
        }
        EXPECT_EQ(got.metaData().value(QStringLiteral("text")), src.metaData().value(QStringLiteral("text")));
        EXPECT_EQ(got.metaData().value(QStringLiteral("nested")), src.metaData().value(QStringLiteral("nested")));
        EXPECT_EQ(got.metaData().value(QStringLiteral("custom")).value<Streamable>().v, 7);
        // True for one source and false for the other, so a load that invented waveforms would
        // fail as much as one that dropped them.
        EXPECT_EQ(got.hasFWF(), src.hasFWF());
    }
    // Waveforms: descriptors, records and the store.
    const oxPointCloud& w = *loaded[0];
    ASSERT_EQ(w.fwfDescriptors().size(), 1);
    EXPECT_EQ(w.fwfDescriptors()[3], a->fwfDescriptors()[3]);
    ASSERT_EQ(w.waveforms().size(), 5u);
    for (unsigned i = 0; i < 5; ++i) {
        const oxWaveform& x = w.waveforms()[i];
        const oxWaveform& y = a->waveforms()[i];
        EXPECT_EQ(x.descriptorID(), y.descriptorID());
        EXPECT_EQ(x.dataOffset(), y.dataOffset());
        EXPECT_EQ(x.byteCount(), y.byteCount());
        EXPECT_EQ(x.echoTime_ps(), y.echoTime_ps());
        EXPECT_EQ(x.returnIndex(), y.returnIndex());
        EXPECT_EQ(x.beamDir(), y.beamDir());
        EXPECT_EQ(w.waveformProxy(i).getSample(2), a->waveformProxy(i).getSample(2));
    }
    // The contents are compared and not the shared pointers, which belong to different stores
    // after a load.
    EXPECT_EQ(*w.waveformSampleData(), *a->waveformSampleData());
    EXPECT_EQ(loaded[2]->size(), 0u);
    EXPECT_EQ(loaded[2]->getNumberOfScalarFields(), 0u);
}

// Pins the bytes on disk, which a round trip cannot do: a save and a load that changed in the same
// way would still agree with each other.
TEST_F(BinFile, LayoutIsBigEndianWithEightByteFloats)
{
    auto c = std::make_unique<oxPointCloud>(QStringLiteral("c"));
    // One point with three different coordinates, so a swap of the axes would show. The cloud has
    // no fields, waveforms or meta-data, which leaves those sections as bare zero counts.
    c->addPoint(1.0f, 2.0f, 3.0f);
    ASSERT_TRUE(oxBinFile::save(path("one.bin"), {c.get()}));
    const QByteArray bytes = readAll(path("one.bin"));
    QByteArray expected;
    QDataStream s(&expected, QIODevice::WriteOnly);
    s.setVersion(QDataStream::Qt_6_4);
    // With this setting a float is written in 8 bytes as well. Big-endian order is QDataStream's
    // default and so is not set.
    s.setFloatingPointPrecision(QDataStream::DoublePrecision);
    // Raw, because the << operator would put a length in front of the text.
    s.writeRawData("ORDALBIN", 8);
    // In order: version, number of clouds, name, the shift's three parts, scale, number of points
    // and the coordinates. Then come the counts of fields, descriptors and waveform records, the
    // store's size in 64 bits, and the meta-data map.
    s << quint32(1) << quint32(1) << QStringLiteral("c") << 0.0 << 0.0 << 0.0 << 1.0 << quint32(1) << 1.0 << 2.0
      << 3.0 << quint32(0) << quint32(0) << quint32(0) << quint64(0) << QVariantMap();
    // As hex text, a mismatch can be read in the test's output.
    EXPECT_EQ(bytes.toHex().toStdString(), expected.toHex().toStdString());
}

// A file cut at any byte never loads, names the file and hands back no cloud.
TEST_F(BinFile, EveryTruncationFails)
{
    // With waveforms, two fields and meta-data present, the cuts fall into every section of the
    // format and not just into empty counts.
    auto c = makeCloud(QStringLiteral("cut"), 3, true);
    ASSERT_TRUE(oxBinFile::save(path("full.bin"), {c.get()}));
    const QByteArray full = readAll(path("full.bin"));
    const QString cut = path("cut.bin");
    // Runs from an empty file to one that lacks only its last byte.
    for (int len = 0; len < full.size(); ++len) {
        writeAll(cut, full.left(len));
        // New for each length, so that the emptiness check below speaks about this load alone.
        std::vector<std::unique_ptr<oxPointCloud>> loaded;
        QString error;
        // Fatal, so that a broken check is reported once with its length and not for hundreds of
        // further cuts.
        ASSERT_FALSE(oxBinFile::load(cut, loaded, &error)) << "length " << len;
        EXPECT_TRUE(error.contains(cut)) << error.toStdString();
        EXPECT_TRUE(loaded.empty());
    }
    // Trailing bytes are damage too.
    writeAll(cut, full + QByteArray(1, '\0'));
    std::vector<std::unique_ptr<oxPointCloud>> loaded;
    EXPECT_FALSE(oxBinFile::load(cut, loaded));
}

// Hand-made files with one field wrong each.
TEST_F(BinFile, DamagedFilesFailWithTheirReason)
{
    struct Case {
        // Serves as the file name too, so it must be unique and hold no slash.
        const char* name;
        std::function<void(QDataStream&)> write;
        // Only a part of the expected error, since the message also carries the file's path.
        const char* reason;
    };
    auto header = [](QDataStream& s, quint32 version, quint32 clouds) {
        s.writeRawData("ORDALBIN", 8);
        s << version << clouds;
    };
    // One cloud of one point up to (not including) the field count.
    auto cloudStart = [](QDataStream& s) { s << QStringLiteral("c") << 0.0 << 0.0 << 0.0 << 1.0 << quint32(1) << 1.0 << 2.0 << 3.0; };
    // No fields, descriptors, records or samples.
    auto cloudTail = [](QDataStream& s) { s << quint32(0) << quint32(0) << quint32(0) << quint64(0); };
    auto shifted = [&](double sx, double sy, double sz, double scale) {
        // The returned lambda runs after shifted() has returned, so it has to copy the numbers and
        // not refer to them. The harmless values are 0, 0, 0 and 1, and each use below changes one
        // of the four.
        return [=](QDataStream& s) {
            header(s, 1, 1);
            s << QStringLiteral("c") << sx << sy << sz << scale << quint32(1) << 1.0 << 2.0 << 3.0;
            cloudTail(s);
            s << QVariantMap();
        };
    };
    // A good cloud, then one whose meta-data map holds a single entry "k" of the given bytes: the
    // good cloud is not handed back either.
    auto meta = [&](std::function<void(QDataStream&)> value) {
        return [=](QDataStream& s) {
            header(s, 1, 2);
            cloudStart(s);
            cloudTail(s);
            s << QVariantMap{{QStringLiteral("good"), 1}};
            cloudStart(s);
            cloudTail(s);
            // A map in the stream is a count followed by its keys and values. Written by hand, the
            // value can be made of bytes that no real QVariant would produce.
            s << quint32(1) << QStringLiteral("k");
            value(s);
        };
    };
    // The head of a streamed QVariant: the type number and then the null flag, 0 for not null. The
    // caller writes the contents, or leaves them out.
    auto variant = [](quint32 type) { return [=](QDataStream& s) { s << type << qint8(0); }; };
    auto userVariant = [](const char* name) {
        // For user types the name follows the null flag, and the reader has to find the type by
        // it.
        return [=](QDataStream& s) { s << quint32(QMetaType::User) << qint8(0) << QByteArray(name); };
    };
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    const quint32 listType = QMetaType::QVariantList;
    qRegisterMetaType<QList<int>>(); // a container type the process knows, with Qt's own reader
    const Case cases[] = {
        {"magic", [&](QDataStream& s) { s.writeRawData("ORDALBIM", 8); s << quint32(1) << quint32(0); }, "bad header"},
        {"version", [&](QDataStream& s) { header(s, 2, 0); }, "bad header"},
        {"cloud count", [&](QDataStream& s) { header(s, 1, 0xFFFFFFFFu); }, "bad count"},
        {"point count", [&](QDataStream& s) { header(s, 1, 1); s << QStringLiteral("c") << 0.0 << 0.0 << 0.0 << 1.0 << quint32(0x7FFFFFFF);
             // Eighty bytes hold three points of 24 bytes each, far from the 2147483647 the count
             // announces.
             s.writeRawData(QByteArray(80, '\0').constData(), 80); }, "truncated"},
        {"field count", [&](QDataStream& s) { header(s, 1, 1); cloudStart(s); s << quint32(1000000); }, "truncated"},
        {"repeated field", [&](QDataStream& s) {
             header(s, 1, 1); cloudStart(s);
             // Two fields with one value each for the single point, so all lengths fit and the
             // repeated name is the only thing wrong.
             s << quint32(2) << QStringLiteral("f") << 1.0 << QStringLiteral("f") << 2.0;
             s << quint32(0) << quint32(0) << quint64(0) << QVariantMap(); }, "bad count"},
        {"descriptor count", [&](QDataStream& s) { header(s, 1, 1); cloudStart(s); s << quint32(0) << quint32(256); }, "bad count"},
        {"record count", [&](QDataStream& s) {
             header(s, 1, 1); cloudStart(s);
             // Two waveform records for a cloud of one point.
             s << quint32(0) << quint32(0) << quint32(2); }, "bad count"},
        {"store size", [&](QDataStream& s) {
             header(s, 1, 1); cloudStart(s);
             // A store said to be 1000 bytes long with eight bytes behind it.
             s << quint32(0) << quint32(0) << quint32(0) << quint64(1000) << quint64(0); }, "truncated"},
        {"meta-data type", [&](QDataStream& s) {
             header(s, 1, 1); cloudStart(s);
             s << quint32(0) << quint32(0) << quint32(0) << quint64(0);
             // A map with one value of a type no one registered.
             s << quint32(1) << QStringLiteral("k") << quint32(QMetaType::User) << qint8(0) << QByteArray("NoSuchType"); },
         "meta-data 'k' holds a value of an unknown type (NoSuchType)"},
        {"zero scale", shifted(0, 0, 0, 0), "invalid global shift or scale"},
        {"NaN scale", shifted(0, 0, 0, nan), "invalid global shift or scale"},
        {"infinite scale", shifted(0, 0, 0, -inf), "invalid global shift or scale"},
        {"NaN shift", shifted(0, nan, 0, 1), "invalid global shift or scale"},
        {"infinite shift", shifted(0, 0, inf, 1), "invalid global shift or scale"},
        // Values Qt's own reader would take and then crash, abort or exhaust memory on.
        {"bit array of length -1", meta([&](QDataStream& s) { variant(QMetaType::QBitArray)(s); s << quint32(0xFFFFFFFFu); }),
         "meta-data 'k' holds a value of a type this file does not store (QBitArray)"},
        {"cursor with a bitmap shape", meta([&](QDataStream& s) {
             variant(QMetaType::QCursor)(s);
             s << qint16(Qt::BitmapCursor) << quint32(0) << quint32(0); }),
         "meta-data 'k' holds a value of a type this file does not store"},
        {"lists nested 21500 deep", meta([&](QDataStream& s) {
             // Each level takes nine bytes: four for the type, one for the null flag and four for
             // the count of one. All 21500 levels make 193500 bytes, and every one of them is
             // well-formed, so depth is the only thing wrong.
             for (int d = 0; d < 21500; ++d) s << listType << qint8(0) << quint32(1);
             // The int that closes the innermost list.
             variant(QMetaType::Int)(s);
             s << qint32(7); }),
         "meta-data 'k' is nested deeper than 64 levels"},
        {"list count 2^31-1", meta([&](QDataStream& s) { variant(listType)(s); s << quint32(0x7FFFFFFF); variant(QMetaType::Int)(s); }),
         "truncated"},
        {"map count 2^31-1", meta([&](QDataStream& s) { variant(QMetaType::QVariantHash)(s); s << quint32(0x7FFFFFFF); }),
         "truncated"},
        {"text list count 2^32-1", meta([&](QDataStream& s) { variant(QMetaType::QStringList)(s); s << quint32(0xFFFFFFFFu); }),
         "truncated"},
        {"text longer than the file", meta([&](QDataStream& s) { variant(QMetaType::QString)(s); s << quint32(0x7FFFFFFE) << quint16(0x41); }),
         "truncated"},
        {"bytes longer than the file", meta([&](QDataStream& s) { variant(QMetaType::QByteArray)(s); s << quint32(0xFFFFFFFEu); }),
         "truncated"},
        {"text of odd length", meta([&](QDataStream& s) { variant(QMetaType::QString)(s); s << quint32(3) << quint16(0x41) << quint8(0); }),
         "meta-data 'k' is damaged"},
        {"top-level count", [&](QDataStream& s) { header(s, 1, 1); cloudStart(s); cloudTail(s); s << quint32(0x7FFFFFFF); },
         "truncated"},
        {"date", meta([&](QDataStream& s) { s << QVariant(QDateTime(QDate(2020, 1, 2), QTime(3, 4))); }),
         "this file does not store (QDateTime)"},
        // A user-type name reaches only user types registered with their own stream operators.
        {"built-in type by name", meta(userVariant("QBitArray")), "meta-data 'k' holds a value of an unknown type (QBitArray)"},
        {"container type by name", meta(userVariant("QList<int>")), "unknown type (QList<int>)"},
        {"lists nested 64 deep", meta([&](QDataStream& s) { s << nestedLists(64); }), "nested deeper than 64 levels"},
        {"null type name", meta([&](QDataStream& s) { s << quint32(QMetaType::User) << qint8(0) << QByteArray(); }),
         "unknown type ()"},
    };
    for (const Case& c : cases) {
        QByteArray bytes;
        {
            QDataStream s(&bytes, QIODevice::WriteOnly);
            // Version and precision have to be those of the format, or each case would fail for a
            // reason other than its own.
            s.setVersion(QDataStream::Qt_6_4);
            s.setFloatingPointPrecision(QDataStream::DoublePrecision);
            c.write(s);
        }
        const QString file = path(QString::fromLatin1(c.name) + QStringLiteral(".bin"));
        writeAll(file, bytes);
        std::vector<std::unique_ptr<oxPointCloud>> loaded;
        QString error;
        // Not fatal, so that one failing case does not hide the results of those after it.
        EXPECT_FALSE(oxBinFile::load(file, loaded, &error)) << c.name;
        EXPECT_TRUE(error.contains(file)) << c.name;
        EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << c.name << ": " << error.toStdString();
        // For the meta-data cases this also shows that the good first cloud is withheld when the
        // second one is damaged.
        EXPECT_TRUE(loaded.empty()) << c.name;
    }
}

// The file's own meta-data reader takes every value type it stores exactly as QDataStream's
// reader does (types, null flags, null against empty texts, a repeated key's last value), and
// a file the host wrote comes back byte for byte when saved again.
TEST_F(BinFile, MetaDataReadsAsQDataStreamReadsIt)
{
    // Texts and bytes appear as null and as empty because the stream writes them differently: a
    // null one has a special length, an empty one the length 0. The value of "long" is -2^40,
    // which would not survive being cut to 32 bits.
    const QVariantMap all{
        {"invalid", QVariant()},
        {"bool", true},
        {"int", -5},
        {"uint", 5u},
        {"long", qint64(-1) << 40},
        {"ulong", std::numeric_limits<quint64>::max()},
        {"double", -1.0e300},
        {"float", 1.5f},
        {"text", QStringLiteral("Ortho à l'été")},
        {"null text", QString()},
        {"empty text", QString(QLatin1StringView(""))},
        {"bytes", QByteArray("\0x\xff", 3)},
        {"null bytes", QByteArray()},
        {"empty bytes", QByteArray("")},
        {"texts", QStringList{"a", QString(), QString(QLatin1StringView(""))}},
        {"null int", QVariant(QMetaType::fromType<int>())},
        {"null list", QVariant(QMetaType::fromType<QVariantList>())},
        {"null custom", QVariant(QMetaType::fromType<Streamable>())},
        {"hash", QVariantHash{{"b", QVariantList{2.5, QVariant()}}}}, // one key: a hash's order is its own
        {"list", QVariantList{1, "x", QVariantMap{{"m", QStringList{"y"}}}, QVariant()}},
        {"custom", QVariant::fromValue(Streamable{7})},
        {"deepest", nestedLists(63)}, // with the map itself, 64 containers
    };
    // Writes a file with one plain cloud and the given meta-data section, and returns the bytes of
    // that section alone, so that Qt's reader can be run on exactly what the loader gets.
    auto metaFile = [&](const QString& name, const std::function<void(QDataStream&)>& meta) {
        QByteArray bytes, metaBytes;
        QDataStream m(&metaBytes, QIODevice::WriteOnly);
        m.setVersion(QDataStream::Qt_6_4);
        m.setFloatingPointPrecision(QDataStream::DoublePrecision);
        meta(m);
        QDataStream s(&bytes, QIODevice::WriteOnly);
        s.setVersion(QDataStream::Qt_6_4);
        s.setFloatingPointPrecision(QDataStream::DoublePrecision);
        s.writeRawData("ORDALBIN", 8);
        s << quint32(1) << quint32(1) << QStringLiteral("c") << 0.0 << 0.0 << 0.0 << 1.0 << quint32(1) << 1.0 << 2.0
          << 3.0 << quint32(0) << quint32(0) << quint32(0) << quint64(0);
        // Appended raw; streaming the QByteArray would put its length in front.
        s.writeRawData(metaBytes.constData(), int(metaBytes.size()));
        writeAll(path(name), bytes);
        return metaBytes;
    };
    const struct {
        const char* name;
        std::function<void(QDataStream&)> meta;
    } files[] = {
        {"all.bin", [&](QDataStream& s) { s << all; }},
        // Written by hand: a repeated key at the top and in a nested map and hash.
        {"repeated.bin", [&](QDataStream& s) {
             // The count of 4 covers "d" twice and then "m" and "h". The later value stays, so "d"
             // ends up as the text "two", and below "k" ends up as 2 in the map and 4 in the hash.
             s << quint32(4) << QStringLiteral("d") << QVariant(1) << QStringLiteral("d") << QVariant("two");
             s << QStringLiteral("m") << quint32(QMetaType::QVariantMap) << qint8(0) << quint32(2) << QStringLiteral("k")
               << QVariant(1) << QStringLiteral("k") << QVariant(2);
             // The null flag is 1 here although two entries follow, so the comparison also covers
             // a flag that does not go with the contents.
             s << QStringLiteral("h") << quint32(QMetaType::QVariantHash) << qint8(1) << quint32(2) << QStringLiteral("k")
               << QVariant(3) << QStringLiteral("k") << QVariant(4); }},
    };
    for (const auto& f : files) {
        const QByteArray metaBytes = metaFile(QString::fromLatin1(f.name), f.meta);
        QVariantMap want;
        // Qt's own reading of the same bytes is the reference, so the expected values are not
        // listed a second time by hand.
        QDataStream q(metaBytes);
        q.setVersion(QDataStream::Qt_6_4);
        q.setFloatingPointPrecision(QDataStream::DoublePrecision);
        q >> want;
        // Without this, a slip in the handwritten bytes would leave a half-read map as the
        // reference.
        ASSERT_EQ(q.status(), QDataStream::Ok) << f.name;

        std::vector<std::unique_ptr<oxPointCloud>> loaded;
        QString error;
        ASSERT_TRUE(oxBinFile::load(path(QString::fromLatin1(f.name)), loaded, &error)) << error.toStdString();
        ASSERT_EQ(loaded.size(), 1u);
        expectSameVariant(QVariant(loaded[0]->metaData()), QVariant(want), f.name);
    }

    auto c = makeCloud(QStringLiteral("written"), 2, true);
    c->setMetaData(all, true);
    ASSERT_TRUE(oxBinFile::save(path("written.bin"), {c.get()}));
    std::vector<std::unique_ptr<oxPointCloud>> loaded;
    ASSERT_TRUE(oxBinFile::load(path("written.bin"), loaded));
    // Saved from the loaded cloud and not from c, so anything the load lost or changed shows up as
    // a difference in the bytes.
    ASSERT_TRUE(oxBinFile::save(path("again.bin"), {loaded[0].get()}));
    EXPECT_EQ(readAll(path("again.bin")).toHex().toStdString(), readAll(path("written.bin")).toHex().toStdString());
}

// A value the stream cannot write fails the save before anything is written: an existing file
// stays as it was and no new one appears.
TEST_F(BinFile, UnstreamableMetaDataFailsTheSave)
{
    auto good = makeCloud(QStringLiteral("good"), 2, false);
    // Gives the failing save below an existing file to aim at, whose bytes are kept for
    // comparison.
    ASSERT_TRUE(oxBinFile::save(path("kept.bin"), {good.get()}));
    const QByteArray before = readAll(path("kept.bin"));

    auto bad = makeCloud(QStringLiteral("bad"), 2, false);
    // The value sits one level down, so looking at the types of the top-level entries alone would
    // miss it. The error is still expected to name the top-level key, "nested".
    bad->setMetaData(QStringLiteral("nested"), QVariantMap{{QStringLiteral("inner"), QVariant::fromValue(NotStreamable{1})}});
    for (const QString& name : {QStringLiteral("kept.bin"), QStringLiteral("new.bin")}) {
        QString error;
        // The good cloud comes first on purpose of the check: a save that wrote cloud by cloud
        // would already have changed the file when it reached the bad one.
        EXPECT_FALSE(oxBinFile::save(path(name), {good.get(), bad.get()}, &error));
        EXPECT_TRUE(error.contains(path(name))) << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String("nested"))) << error.toStdString();
    }
    EXPECT_EQ(readAll(path("kept.bin")), before);
    EXPECT_FALSE(QFile::exists(path("new.bin")));

    QString error;
    // The folder does not exist and the save is not expected to create it; the error has to name
    // the path.
    EXPECT_FALSE(oxBinFile::save(path("nofolder/x.bin"), {good.get()}, &error));
    EXPECT_TRUE(error.contains(QLatin1String("nofolder"))) << error.toStdString();
}

// The save refuses what the load would refuse, so that no file it writes fails to load: meta-data
// the reader does not take (whether or not Qt could stream it) and an unusable shift or scale.
TEST_F(BinFile, SaveRefusesWhatTheLoadRefuses)
{
    // Once registered, QList<int> is a type that Qt can stream, so a refusal of it comes from the
    // file format's own list of types.
    qRegisterMetaType<QList<int>>();
    const struct {
        const char* name;
        std::function<void(oxPointCloud&)> spoil;
        const char* reason;
    } cases[] = {
        {"deep", [](oxPointCloud& c) { c.setMetaData(QStringLiteral("deep"), nestedLists(64)); },
         "meta-data 'deep' holds values nested deeper than 64 levels"},
        {"date", [](oxPointCloud& c) { c.setMetaData(QStringLiteral("when"), QDateTime(QDate(2020, 1, 2), QTime(3, 4))); },
         "meta-data 'when' holds a type that cannot be stored (QDateTime)"},
        {"container", [](oxPointCloud& c) {
             // Wrapped in a QVariantList, which is itself allowed, so the check has to look inside
             // containers.
             c.setMetaData(QStringLiteral("ids"), QVariantList{QVariant::fromValue(QList<int>{1, 2})}); },
         "meta-data 'ids' holds a type that cannot be stored (QList<int>)"},
        {"scale", [](oxPointCloud& c) { c.setGlobalScale(0); }, "cloud 'c' has an invalid global shift or scale"},
        {"shift", [](oxPointCloud& c) { c.setGlobalShift(std::nan(""), 0, 0); }, "invalid global shift or scale"},
    };
    for (const auto& k : cases) {
        auto c = makeCloud(QStringLiteral("c"), 2, false);
        // The cloud can be saved until this call, which makes the one change under test.
        k.spoil(*c);
        QString error;
        EXPECT_FALSE(oxBinFile::save(path(QString::fromLatin1(k.name)), {c.get()}, &error)) << k.name;
        EXPECT_TRUE(error.contains(QLatin1String(k.reason))) << k.name << ": " << error.toStdString();
        // Each name is used by a single case, so a file found here could only come from the save
        // that was refused.
        EXPECT_FALSE(QFile::exists(path(QString::fromLatin1(k.name)))) << k.name;
    }
}

} // namespace
