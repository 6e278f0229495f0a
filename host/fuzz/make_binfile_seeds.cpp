// Writes starting files for host_fuzz_binfile into <folder>/host_fuzz_binfile: one of every part
// of the format (fields, waveforms, every meta-data type the file stores, the deepest nesting).
#include "oxBinFile.h"
#include "oxPointCloud.h"

#include "FuzzTag.h"

#include <QDir>
#include <QVariant>

#include <cstdio>
#include <memory>

namespace {

// Gives point i the coordinates (i, -i, i/2), so n = 3 ends at (2, -2, 1). The shift and scale
// differ from 0 and 1, so those header values are exercised too.
std::unique_ptr<oxPointCloud> cloud(const QString& name, unsigned n)
{
    auto c = std::make_unique<oxPointCloud>(name);
    c->setGlobalShift(-100.5, 20.25, 0);
    c->setGlobalScale(4);
    c->reserve(n);
    // The cast comes before the minus sign: negating the unsigned i itself would wrap to a huge
    // positive number.
    for (unsigned i = 0; i < n; ++i) c->addPoint(float(i), -float(i), 0.5f * float(i));
    return c;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 1;
    }
    // Must run before the meta-data cloud is saved, because the file stores user types only when
    // they are registered.
    registerFuzzTag();
    const QDir dir(QString::fromLocal8Bit(argv[1]) + QStringLiteral("/host_fuzz_binfile"));
    if (!QDir().mkpath(dir.path())) return 1;

    auto plain = cloud(QStringLiteral("plain"), 3);

    auto fields = cloud(QStringLiteral("fields"), 2);
    const int f = fields->addScalarField("Intensity");
    // One value per point: the file stores exactly as many values per field as the cloud has
    // points.
    fields->getOXScalarField(f)->addElement(1.5);
    fields->getOXScalarField(f)->addElement(1000.0);

    auto waves = cloud(QStringLiteral("waves"), 2);
    WaveformDescriptor d;
    d.numberOfSamples = 2;
    d.samplingRate_ps = 1000;
    d.bitsPerSample = 8;
    // The key 1 is the descriptor id that each oxWaveform(1) below refers to.
    waves->fwfDescriptors()[1] = d;
    auto store = QSharedPointer<FWFDataContainer>::create(FWFDataContainer{1, 2, 3, 4});
    waves->reserveTheFWFTable();
    for (unsigned i = 0; i < 2; ++i) {
        oxWaveform w(1);
        // Two 8-bit samples take 2 bytes, so the records cover bytes 0..1 and 2..3 and use up the
        // 4-byte store exactly.
        w.setDataDescription(2 * i, 2);
        w.setEchoTime_ps(100);
        w.setBeamDir(oxVec3f(0, 0, -0.001f));
        waves->waveforms().push_back(w);
    }
    waves->waveformSampleData() = store;

    auto meta = cloud(QStringLiteral("meta"), 1);
    QVariant deep = 1;
    // 63 nested lists plus the meta-data map around them make 64 containers, the deepest the
    // format takes; one more round would make the save fail.
    for (int i = 0; i < 63; ++i) deep = QVariantList{deep};
    // The hash has a single key, so its order cannot vary and the fuzz program still compares the
    // saved bytes.
    meta->setMetaData(QVariantMap{
        {"bool", true}, {"int", -5}, {"uint", 5u}, {"long", qint64(-1) << 40}, {"ulong", quint64(1) << 63},
        {"double", 0.25}, {"float", 1.5f}, {"text", QStringLiteral("été")}, {"null", QString()},
        {"bytes", QByteArray("ab")}, {"texts", QStringList{"a", ""}}, {"invalid", QVariant()},
        {"null int", QVariant(QMetaType::fromType<int>())}, {"tag", QVariant::fromValue(FuzzTag{3})},
        {"list", QVariantList{1, "x", QVariantHash{{"h", 2}}}}, {"map", QVariantMap{{"m", QVariantList{}}}},
        {"deep", deep}});

    // The pointers are borrowed from the unique_ptrs above, which live until main returns.
    const struct {
        const char* name;
        std::vector<const oxPointCloud*> clouds;
    } seeds[] = {
        {"empty.bin", {}},
        {"plain.bin", {plain.get()}},
        {"fields.bin", {fields.get()}},
        {"waves.bin", {waves.get()}},
        {"meta.bin", {meta.get()}},
        {"all.bin", {plain.get(), fields.get(), waves.get(), meta.get()}},
    };
    for (const auto& s : seeds) {
        QString error;
        if (!oxBinFile::save(dir.filePath(QString::fromLatin1(s.name)), s.clouds, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
    }
    return 0;
}
