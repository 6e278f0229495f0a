#include "oxBinFile.h"

#include "oxMemory.h"
#include "oxPointCloud.h"

#include <QDataStream>
#include <QFile>
#include <QSaveFile>
#include <QVariant>
#include <QtEndian>

#include <cmath>
#include <cstring>

namespace {

constexpr char MAGIC[8] = {'O', 'R', 'D', 'A', 'L', 'B', 'I', 'N'};
constexpr quint32 VERSION = 1;
// Bytes of one waveform record: id, offset, byte count, echo time, return index, beam.
constexpr qint64 RECORD_BYTES = 1 + 8 + 4 + 8 + 1 + 3 * 8;
// Records move in blocks of this many: a file holds one per point, so the per-value stream
// calls would dominate the time of a large cloud.
constexpr quint32 RECORD_BLOCK = 16384;

template <typename T>
void putBE(uchar*& p, T v)
{
    qToBigEndian(v, p);
    p += sizeof(T);
}
template <typename T>
T takeBE(const uchar*& p)
{
    const T v = qFromBigEndian<T>(p);
    p += sizeof(T);
    return v;
}
void putDouble(uchar*& p, double v)
{
    quint64 bits;
    std::memcpy(&bits, &v, 8);
    putBE(p, bits);
}
double takeDouble(const uchar*& p)
{
    const quint64 bits = takeBE<quint64>(p);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

// Bytes of one descriptor: id, samples, period, gain, offset, bits.
constexpr qint64 DESCRIPTOR_BYTES = 1 + 4 + 4 + 8 + 8 + 1;

void prepare(QDataStream& s)
{
    s.setVersion(QDataStream::Qt_6_4);
    s.setByteOrder(QDataStream::BigEndian);
    s.setFloatingPointPrecision(QDataStream::DoublePrecision);
}

// global = local / scale - shift: a zero or non-finite scale, or a non-finite shift, would turn
// every global coordinate of the cloud into inf or NaN.
bool validShiftAndScale(const oxVec3d& shift, double scale)
{
    return std::isfinite(shift.x) && std::isfinite(shift.y) && std::isfinite(shift.z) && std::isfinite(scale) &&
           scale != 0;
}

// Meta-data values are read by the file's own reader below, not by Qt's QVariant stream reader:
// that one accepts every type registered in the process at any depth, and some of Qt's own
// readers trust the stream (a bit array of length -1, a cursor that needs a GUI application,
// lists that reserve whatever count the file names). The reader takes the plain value types
// here, decoded exactly as QDataStream encodes them, and user types that a plug-in registered
// with its own stream operators; the writer stores nothing else, so every file it writes loads.
//
// At most this many containers (the meta-data map itself included) around any value: deeper
// values come only from damaged or made-up files, and the bound keeps the recursion of the
// reader, the writer and QVariant's own copies and destructors on a small stack.
constexpr int META_MAX_DEPTH = 64;

bool isPlainMetaType(int id)
{
    switch (id) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::QStringList:
        return true;
    default:
        return false;
    }
}

bool isContainerMetaType(int id)
{
    return id == QMetaType::QVariantMap || id == QMetaType::QVariantHash || id == QMetaType::QVariantList;
}

// A user type is stored through the stream operators its plug-in registered. Template
// instantiations (lists, maps, pairs of other types) are refused: their Qt-made readers reserve
// whatever count the file names before reading an element.
bool isStorableUserType(QMetaType type)
{
    return type.isValid() && type.id() >= QMetaType::User && type.name() &&
           !std::strchr(type.name(), '<') && type.hasRegisteredDataStreamOperators();
}

QString metaTypeName(QMetaType type, quint32 id)
{
    if (type.isValid() && type.name()) return QString::fromLatin1(type.name());
    return QStringLiteral("type id %1").arg(id);
}

// Whether the reader takes the value back (recursing into maps and lists); `depth` counts the
// containers around it. On false, *why says what is refused.
bool storable(const QVariant& v, int depth, QString* why)
{
    if (!v.isValid()) return true;
    const QMetaType type = v.metaType();
    const int id = type.id();
    if (isPlainMetaType(id)) return true;
    if (isContainerMetaType(id)) {
        if (depth >= META_MAX_DEPTH) {
            *why = QStringLiteral("values nested deeper than %1 levels").arg(META_MAX_DEPTH);
            return false;
        }
        if (id == QMetaType::QVariantList) {
            for (const QVariant& e : *static_cast<const QVariantList*>(v.constData()))
                if (!storable(e, depth + 1, why)) return false;
        } else if (id == QMetaType::QVariantMap) {
            for (const QVariant& e : *static_cast<const QVariantMap*>(v.constData()))
                if (!storable(e, depth + 1, why)) return false;
        } else {
            for (const QVariant& e : *static_cast<const QVariantHash*>(v.constData()))
                if (!storable(e, depth + 1, why)) return false;
        }
        return true;
    }
    if (isStorableUserType(type)) return true;
    *why = QStringLiteral("a type that cannot be stored (%1)").arg(metaTypeName(type, quint32(id)));
    return false;
}

// Big-endian doubles in one block: the bulk of a file is coordinates and field values.
void writeDoubles(QDataStream& out, const double* values, size_t count)
{
    constexpr size_t CHUNK = 8192;
    quint64 buffer[CHUNK];
    for (size_t done = 0; done < count;) {
        const size_t k = std::min(CHUNK, count - done);
        for (size_t i = 0; i < k; ++i) {
            quint64 bits;
            std::memcpy(&bits, values + done + i, 8);
            buffer[i] = qToBigEndian(bits);
        }
        out.writeRawData(reinterpret_cast<const char*>(buffer), int(k * 8));
        done += k;
    }
}

class Reader {
public:
    Reader(QFile& file, QDataStream& in) : m_file(file), m_in(in) {}

    qint64 left() const { return m_file.size() - m_file.pos(); }
    // True when `count` items of `bytes` each may still be in the file.
    bool fits(quint64 count, qint64 bytes) const
    {
        return bytes > 0 && count <= quint64(std::max<qint64>(left(), 0)) / quint64(bytes);
    }
    bool ok() const { return m_in.status() == QDataStream::Ok; }

    bool readDoubles(double* out, size_t count)
    {
        constexpr size_t CHUNK = 8192;
        quint64 buffer[CHUNK];
        for (size_t done = 0; done < count;) {
            const size_t k = std::min(CHUNK, count - done);
            if (m_in.readRawData(reinterpret_cast<char*>(buffer), int(k * 8)) != int(k * 8)) return false;
            for (size_t i = 0; i < k; ++i) {
                const quint64 bits = qFromBigEndian(buffer[i]);
                std::memcpy(out + done + i, &bits, 8);
            }
            done += k;
        }
        return true;
    }

private:
    QFile& m_file;
    QDataStream& m_in;
};

enum class Fault { None, Header, Truncated, Count, Shift, MetaData, Memory };

// Reads a cloud's meta-data map (see the types above). Every count and length is checked against
// the bytes left before anything is read or allocated, containers grow with what was read rather
// than with what the file announces, and the first refused value ends the read with a message
// naming its top-level key.
class MetaDataReader {
public:
    MetaDataReader(Reader& r, QDataStream& in) : m_r(r), m_in(in) {}

    Fault read(QVariantMap& out, QString* why)
    {
        m_fault = Fault::None;
        if (!readEntries(out, 1, true)) {
            *why = m_why;
            return m_fault == Fault::None ? Fault::Truncated : m_fault;
        }
        return Fault::None;
    }

private:
    // Smallest encodings: a variant is its type id and null flag; a map entry adds its key's length.
    static constexpr qint64 VARIANT_BYTES = 4 + 1;
    static constexpr qint64 STRING_BYTES = 4;

    bool refuse(const QString& what)
    {
        m_fault = Fault::MetaData;
        m_why = m_key.isEmpty() ? QStringLiteral("meta-data %1").arg(what)
                                : QStringLiteral("meta-data '%1' %2").arg(m_key, what);
        return false;
    }
    bool truncated()
    {
        m_fault = Fault::Truncated;
        return false;
    }
    template <typename T>
    bool take(T& v)
    {
        m_in >> v;
        return m_r.ok() || truncated();
    }
    bool count(quint32& n, qint64 itemBytes)
    {
        return take(n) && (m_r.fits(n, itemBytes) || truncated());
    }

    // QString: byte length (0xFFFFFFFF for a null string), then UTF-16 code units.
    bool readString(QString& s)
    {
        quint32 bytes = 0;
        if (!take(bytes)) return false;
        if (bytes == 0xFFFFFFFFu) {
            s = QString();
            return true;
        }
        if (bytes & 1u) return refuse(QStringLiteral("is damaged (a text of an odd byte length)"));
        if (!m_r.fits(bytes, 1)) return truncated();
        if (bytes == 0) {
            s = QString(QLatin1StringView("")); // empty, not null, as QDataStream reads it
            return true;
        }
        s.resize(qsizetype(bytes / 2));
        if (m_in.readRawData(reinterpret_cast<char*>(s.data()), int(bytes)) != int(bytes)) return truncated();
        qFromBigEndian<char16_t>(s.data(), s.size(), s.data());
        return true;
    }

    // QByteArray: length (0xFFFFFFFF for a null array), then the bytes.
    bool readBytes(QByteArray& b)
    {
        quint32 len = 0;
        if (!take(len)) return false;
        b = QByteArray();
        if (len == 0xFFFFFFFFu) return true;
        if (!m_r.fits(len, 1)) return truncated();
        b.resize(qsizetype(len));
        return m_in.readRawData(b.data(), int(len)) == int(len) || truncated();
    }

    // A map or hash: count, then (QString key, QVariant value) pairs; a repeated key keeps its
    // last value, as QDataStream's own reader does.
    template <typename Map>
    bool readEntries(Map& out, int depth, bool topLevel = false)
    {
        quint32 n = 0;
        if (!count(n, STRING_BYTES + VARIANT_BYTES)) return false;
        for (quint32 i = 0; i < n; ++i) {
            QString key;
            if (topLevel) m_key.clear();
            if (!readString(key)) return false;
            if (topLevel) m_key = key;
            QVariant value;
            if (!readValue(value, depth)) return false;
            out.insert(key, value);
        }
        return true;
    }

    // One QVariant: quint32 type id, qint8 null flag, then the value (a user type's id is
    // QMetaType::User followed by its name). The null flag is kept as QVariant's own reader keeps it.
    bool readValue(QVariant& out, int depth)
    {
        quint32 id = 0;
        qint8 isNull = 0;
        if (!take(id) || !take(isNull)) return false;
        if (id == QMetaType::UnknownType) {
            out = QVariant();
            return true;
        }
        QMetaType type;
        if (id == QMetaType::User) {
            QByteArray name;
            if (!readBytes(name)) return false;
            type = QMetaType::fromName(name);
            if (!isStorableUserType(type)) {
                if (name.endsWith('\0')) name.chop(1);
                return refuse(QStringLiteral("holds a value of an unknown type (%1)")
                                  .arg(QString::fromLatin1(name.left(128))));
            }
        } else if (isPlainMetaType(int(id)) || isContainerMetaType(int(id))) {
            type = QMetaType(int(id));
        } else {
            // isRegistered first: QMetaType(id) warns on the console for an id no one registered.
            const QMetaType named = QMetaType::isRegistered(int(id)) ? QMetaType(int(id)) : QMetaType();
            return refuse(QStringLiteral("holds a value of a type this file does not store (%1)")
                              .arg(metaTypeName(named, id)));
        }
        if (isContainerMetaType(type.id()) && depth >= META_MAX_DEPTH)
            return refuse(QStringLiteral("is nested deeper than %1 levels").arg(META_MAX_DEPTH));

        out = QVariant(type);
        // data() marks the variant as not null; the null flag asks to keep it null with the
        // value read into it.
        void* p = isNull ? const_cast<void*>(out.constData()) : out.data();
        switch (type.id()) {
        case QMetaType::Bool: {
            qint8 b = 0;
            if (!take(b)) return false;
            *static_cast<bool*>(p) = b != 0;
            return true;
        }
        case QMetaType::Int: return take(*static_cast<qint32*>(p));
        case QMetaType::UInt: return take(*static_cast<quint32*>(p));
        case QMetaType::LongLong: return take(*static_cast<qint64*>(p));
        case QMetaType::ULongLong: return take(*static_cast<quint64*>(p));
        case QMetaType::Double: return take(*static_cast<double*>(p));
        case QMetaType::Float: return take(*static_cast<float*>(p)); // 8 bytes: DoublePrecision
        case QMetaType::QString: return readString(*static_cast<QString*>(p));
        case QMetaType::QByteArray: return readBytes(*static_cast<QByteArray*>(p));
        case QMetaType::QStringList: {
            quint32 n = 0;
            if (!count(n, STRING_BYTES)) return false;
            auto& list = *static_cast<QStringList*>(p);
            for (quint32 i = 0; i < n; ++i) {
                QString s;
                if (!readString(s)) return false;
                list.append(s);
            }
            return true;
        }
        case QMetaType::QVariantList: {
            quint32 n = 0;
            if (!count(n, VARIANT_BYTES)) return false;
            auto& list = *static_cast<QVariantList*>(p);
            for (quint32 i = 0; i < n; ++i) {
                QVariant e;
                if (!readValue(e, depth + 1)) return false;
                list.append(e);
            }
            return true;
        }
        case QMetaType::QVariantMap: return readEntries(*static_cast<QVariantMap*>(p), depth + 1);
        case QMetaType::QVariantHash: return readEntries(*static_cast<QVariantHash*>(p), depth + 1);
        default: break;
        }
        // A registered user type reads itself; its operator reports damage through the stream.
        if (!type.load(m_in, p) || m_in.status() == QDataStream::ReadCorruptData)
            return refuse(QStringLiteral("holds a damaged value of type %1").arg(QString::fromLatin1(type.name())));
        return m_r.ok() || truncated();
    }

    Reader& m_r;
    QDataStream& m_in;
    Fault m_fault = Fault::None;
    QString m_key;
    QString m_why;
};


// `why` receives a more precise text than the fault's own for refused meta-data.
Fault readCloud(Reader& r, QDataStream& in, std::unique_ptr<oxPointCloud>& out, QString* why)
{
    QString name;
    double sx = 0, sy = 0, sz = 0, scale = 1;
    quint32 n = 0;
    in >> name >> sx >> sy >> sz >> scale >> n;
    if (!r.ok()) return Fault::Truncated;
    if (!validShiftAndScale(oxVec3d(sx, sy, sz), scale)) return Fault::Shift;
    if (!r.fits(n, 24)) return Fault::Truncated;
    auto cloud = std::make_unique<oxPointCloud>(name);
    cloud->setGlobalShift(sx, sy, sz);
    cloud->setGlobalScale(scale);
    if (!cloud->reserve(n)) return Fault::Memory;
    {
        std::vector<double> xyz;
        constexpr quint32 BLOCK = 65536;
        xyz.resize(size_t(std::min(n, BLOCK)) * 3);
        for (quint32 done = 0; done < n;) {
            const quint32 k = std::min(BLOCK, n - done);
            if (!r.readDoubles(xyz.data(), size_t(k) * 3)) return Fault::Truncated;
            for (quint32 i = 0; i < k; ++i)
                cloud->addPoint(float(xyz[3 * i]), float(xyz[3 * i + 1]), float(xyz[3 * i + 2]));
            done += k;
        }
    }

    quint32 fieldCount = 0;
    in >> fieldCount;
    if (!r.ok()) return Fault::Truncated;
    // Every field takes at least its name's length word and its n values.
    if (!r.fits(fieldCount, 4 + qint64(n) * 8)) return Fault::Truncated;
    std::vector<double> values(n);
    for (quint32 f = 0; f < fieldCount; ++f) {
        QString fieldName;
        in >> fieldName;
        if (!r.ok() || !r.fits(n, 8)) return Fault::Truncated;
        const int index = cloud->addScalarField(fieldName.toStdString());
        if (index < 0) return Fault::Count; // empty or repeated name
        oxScalarField::Shared field = cloud->getOXScalarField(index);
        if (!field->reserveSafe(n)) return Fault::Memory;
        if (!r.readDoubles(values.data(), n)) return Fault::Truncated;
        for (quint32 i = 0; i < n; ++i) field->addElement(values[i]);
        field->computeMinAndMax();
    }

    quint32 descriptorCount = 0;
    in >> descriptorCount;
    if (!r.ok()) return Fault::Truncated;
    if (descriptorCount > 255) return Fault::Count;
    if (!r.fits(descriptorCount, DESCRIPTOR_BYTES)) return Fault::Truncated;
    for (quint32 d = 0; d < descriptorCount; ++d) {
        quint8 id = 0, bits = 0;
        quint32 samples = 0, period = 0;
        double gain = 1, offset = 0;
        in >> id >> samples >> period >> gain >> offset >> bits;
        if (!r.ok()) return Fault::Truncated;
        WaveformDescriptor wd;
        wd.numberOfSamples = samples;
        wd.samplingRate_ps = period;
        wd.digitizerGain = gain;
        wd.digitizerOffset = offset;
        wd.bitsPerSample = bits;
        cloud->fwfDescriptors()[id] = wd;
    }

    quint32 recordCount = 0;
    in >> recordCount;
    if (!r.ok()) return Fault::Truncated;
    if (recordCount != 0 && recordCount != n) return Fault::Count;
    if (!r.fits(recordCount, RECORD_BYTES)) return Fault::Truncated;
    if (recordCount) {
        if (!cloud->reserveTheFWFTable()) return Fault::Memory;
        std::vector<uchar> block(size_t(std::min(recordCount, RECORD_BLOCK)) * RECORD_BYTES);
        for (quint32 done = 0; done < recordCount;) {
            const quint32 k = std::min(RECORD_BLOCK, recordCount - done);
            const int bytes = int(k * RECORD_BYTES);
            if (in.readRawData(reinterpret_cast<char*>(block.data()), bytes) != bytes) return Fault::Truncated;
            const uchar* p = block.data();
            for (quint32 i = 0; i < k; ++i) {
                oxWaveform w(takeBE<quint8>(p));
                const quint64 offset = takeBE<quint64>(p);
                const quint32 byteCount = takeBE<quint32>(p);
                w.setDataDescription(offset, byteCount);
                w.setEchoTime_ps(float(takeDouble(p)));
                w.setReturnIndex(takeBE<quint8>(p));
                const double bx = takeDouble(p), by = takeDouble(p), bz = takeDouble(p);
                w.setBeamDir(oxVec3f(float(bx), float(by), float(bz)));
                cloud->waveforms().push_back(w);
            }
            done += k;
        }
    }

    quint64 storeSize = 0;
    in >> storeSize;
    if (!r.ok()) return Fault::Truncated;
    if (!r.fits(storeSize, 1)) return Fault::Truncated;
    if (storeSize) {
        if (!oxMemory::fits(storeSize, 1)) return Fault::Memory;
        auto store = QSharedPointer<FWFDataContainer>::create();
        try {
            store->resize(storeSize);
        } catch (const std::bad_alloc&) {
            return Fault::Memory;
        }
        // readRawData takes an int: read in blocks.
        for (quint64 done = 0; done < storeSize;) {
            const int k = int(std::min<quint64>(storeSize - done, 1u << 30));
            if (in.readRawData(reinterpret_cast<char*>(store->data() + done), k) != k) return Fault::Truncated;
            done += quint64(k);
        }
        cloud->waveformSampleData() = store;
    }

    QVariantMap meta;
    const Fault f = MetaDataReader(r, in).read(meta, why);
    if (f != Fault::None) return f;
    cloud->setMetaData(meta, true);
    out = std::move(cloud);
    return Fault::None;
}

QString faultText(Fault f)
{
    switch (f) {
    case Fault::Header: return QStringLiteral("not an Ordalis entity file (bad header)");
    case Fault::Truncated: return QStringLiteral("the file is truncated");
    case Fault::Count: return QStringLiteral("inconsistent content (bad count or field name)");
    case Fault::Shift: return QStringLiteral("invalid global shift or scale (not finite, or a zero scale)");
    case Fault::MetaData: return QStringLiteral("unknown meta-data type or damaged meta-data");
    case Fault::Memory: return QStringLiteral("not enough memory");
    case Fault::None: break;
    }
    return QString();
}

} // namespace

bool oxBinFile::save(const QString& path, const std::vector<const oxPointCloud*>& clouds, QString* error)
{
    auto fail = [&](const QString& why) {
        if (error) *error = QStringLiteral("Failed to save '%1': %2").arg(path, why);
        return false;
    };
    // Checked before anything is written: QDataStream writes nothing for such a value and
    // gives no error, which would leave a file that cannot be read back.
    for (const oxPointCloud* c : clouds) {
        if (!c) return fail(QStringLiteral("no cloud"));
        if (!validShiftAndScale(c->getGlobalShift(), c->getGlobalScale()))
            return fail(QStringLiteral("cloud '%1' has an invalid global shift or scale").arg(c->getName()));
        for (auto it = c->metaData().cbegin(); it != c->metaData().cend(); ++it) {
            QString why;
            if (!storable(it.value(), 1, &why)) return fail(QStringLiteral("meta-data '%1' holds %2").arg(it.key(), why));
        }
    }

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());
    QDataStream out(&file);
    prepare(out);
    out.writeRawData(MAGIC, 8);
    out << VERSION << quint32(clouds.size());

    std::vector<double> buffer;
    for (const oxPointCloud* c : clouds) {
        const quint32 n = c->size();
        out << c->getName() << c->getGlobalShift().x << c->getGlobalShift().y << c->getGlobalShift().z
            << c->getGlobalScale() << n;
        buffer.resize(size_t(n) * 3);
        for (quint32 i = 0; i < n; ++i) {
            const oxVec3f& p = c->getPointRef(i);
            buffer[3 * size_t(i)] = p.x;
            buffer[3 * size_t(i) + 1] = p.y;
            buffer[3 * size_t(i) + 2] = p.z;
        }
        writeDoubles(out, buffer.data(), buffer.size());

        out << quint32(c->getNumberOfScalarFields());
        buffer.resize(n);
        for (unsigned f = 0; f < c->getNumberOfScalarFields(); ++f) {
            const auto field = c->getScalarField(int(f));
            out << QString::fromStdString(field->getName());
            for (quint32 i = 0; i < n; ++i) buffer[i] = i < field->size() ? field->getValue(i) : 0.0;
            writeDoubles(out, buffer.data(), n);
        }

        const FWFDescriptorSet& descriptors = c->fwfDescriptors();
        out << quint32(descriptors.size());
        for (auto it = descriptors.cbegin(); it != descriptors.cend(); ++it) {
            const WaveformDescriptor& d = it.value();
            out << quint8(it.key()) << d.numberOfSamples << d.samplingRate_ps << d.digitizerGain
                << d.digitizerOffset << quint8(d.bitsPerSample);
        }

        // Records only when every point has one (the reader insists on it).
        const auto& records = c->waveforms();
        const bool withRecords = !records.empty() && records.size() >= n;
        out << quint32(withRecords ? n : 0);
        if (withRecords) {
            std::vector<uchar> block(size_t(std::min(n, RECORD_BLOCK)) * RECORD_BYTES);
            for (quint32 done = 0; done < n;) {
                const quint32 k = std::min(RECORD_BLOCK, n - done);
                uchar* p = block.data();
                for (quint32 i = done; i < done + k; ++i) {
                    const oxWaveform& w = records[i];
                    putBE(p, quint8(w.descriptorID()));
                    putBE(p, quint64(w.dataOffset()));
                    putBE(p, quint32(w.byteCount()));
                    putDouble(p, double(w.echoTime_ps()));
                    putBE(p, quint8(w.returnIndex()));
                    putDouble(p, double(w.beamDir().x));
                    putDouble(p, double(w.beamDir().y));
                    putDouble(p, double(w.beamDir().z));
                }
                out.writeRawData(reinterpret_cast<const char*>(block.data()), int(k * RECORD_BYTES));
                done += k;
            }
        }

        const FWFDataContainer* store = c->waveformSampleData().data();
        const quint64 storeSize = store ? store->size() : 0;
        out << storeSize;
        for (quint64 done = 0; done < storeSize;) {
            const int k = int(std::min<quint64>(storeSize - done, 1u << 30));
            out.writeRawData(reinterpret_cast<const char*>(store->data() + done), k);
            done += quint64(k);
        }

        out << c->metaData();
    }

    if (out.status() != QDataStream::Ok) {
        file.cancelWriting();
        return fail(file.errorString().isEmpty() ? QStringLiteral("write error") : file.errorString());
    }
    if (!file.commit()) return fail(file.errorString());
    return true;
}

bool oxBinFile::load(const QString& path, std::vector<std::unique_ptr<oxPointCloud>>& clouds, QString* error)
{
    auto fail = [&](const QString& why) {
        if (error) *error = QStringLiteral("Failed to load '%1': %2").arg(path, why);
        return false;
    };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return fail(file.errorString());
    QDataStream in(&file);
    prepare(in);
    Reader reader(file, in);

    char magic[8] = {};
    quint32 version = 0, count = 0;
    if (in.readRawData(magic, 8) != 8 || std::memcmp(magic, MAGIC, 8) != 0) return fail(faultText(Fault::Header));
    in >> version >> count;
    if (!reader.ok()) return fail(faultText(Fault::Truncated));
    if (version != VERSION) return fail(faultText(Fault::Header));
    // The smallest cloud still takes 4 + 4 x 8 + 4 + 4 + 4 + 4 + 8 + 4 bytes.
    if (!reader.fits(count, 64)) return fail(faultText(Fault::Count));

    std::vector<std::unique_ptr<oxPointCloud>> loaded;
    for (quint32 k = 0; k < count; ++k) {
        std::unique_ptr<oxPointCloud> cloud;
        QString why;
        const Fault f = readCloud(reader, in, cloud, &why);
        if (f != Fault::None) return fail(why.isEmpty() ? faultText(f) : why);
        loaded.push_back(std::move(cloud));
    }
    if (!file.atEnd()) return fail(QStringLiteral("unexpected data after the last cloud"));
    for (auto& c : loaded) clouds.push_back(std::move(c));
    return true;
}
