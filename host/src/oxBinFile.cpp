#include "oxBinFile.h"

#include "oxMemory.h"
#include "oxPointCloud.h"

#include <QDataStream>
#include <QFile>
#include <QSaveFile>
#include <QVariant>
#include <QtEndian>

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

// Whether QDataStream can write the value (recursing into maps and lists).
bool streamable(const QVariant& v, QString* typeName)
{
    if (!v.isValid()) return true;
    const QMetaType type = v.metaType();
    if (type.id() == QMetaType::QVariantMap) {
        for (const QVariant& e : v.toMap())
            if (!streamable(e, typeName)) return false;
        return true;
    }
    if (type.id() == QMetaType::QVariantHash) {
        for (const QVariant& e : v.toHash())
            if (!streamable(e, typeName)) return false;
        return true;
    }
    if (type.id() == QMetaType::QVariantList) {
        for (const QVariant& e : v.toList())
            if (!streamable(e, typeName)) return false;
        return true;
    }
    if (type.hasRegisteredDataStreamOperators()) return true;
    *typeName = QString::fromLatin1(type.name());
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

enum class Fault { None, Header, Truncated, Count, MetaData, Memory };

Fault readCloud(Reader& r, QDataStream& in, std::unique_ptr<oxPointCloud>& out)
{
    QString name;
    double sx = 0, sy = 0, sz = 0, scale = 1;
    quint32 n = 0;
    in >> name >> sx >> sy >> sz >> scale >> n;
    if (!r.ok()) return Fault::Truncated;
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
    in >> meta;
    if (in.status() == QDataStream::ReadCorruptData) return Fault::MetaData;
    if (!r.ok()) return Fault::Truncated;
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
        for (auto it = c->metaData().cbegin(); it != c->metaData().cend(); ++it) {
            QString typeName;
            if (!streamable(it.value(), &typeName))
                return fail(QStringLiteral("meta-data '%1' has a type that cannot be stored (%2)").arg(it.key(), typeName));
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
        const Fault f = readCloud(reader, in, cloud);
        if (f != Fault::None) return fail(faultText(f));
        loaded.push_back(std::move(cloud));
    }
    if (!file.atEnd()) return fail(QStringLiteral("unexpected data after the last cloud"));
    for (auto& c : loaded) clouds.push_back(std::move(c));
    return true;
}
