// The native entity file loader on fuzzed files: a load either fails with the file named in its
// message and no cloud handed back, or gives clouds that save, and what they save loads again
// and saves to the same bytes (the reader takes nothing the writer would refuse).
#include "oxBinFile.h"
#include "oxPointCloud.h"

#include "FuzzTag.h"

#include <QFile>
#include <QTemporaryDir>
#include <QVariant>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

struct Scratch {
    QTemporaryDir dir;
    QString input = dir.filePath(QStringLiteral("input.bin"));
    QString first = dir.filePath(QStringLiteral("first.bin"));
    QString second = dir.filePath(QStringLiteral("second.bin"));
};

Scratch& scratch()
{
    static Scratch s;
    return s;
}

void writeFile(const QString& path, const char* data, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data, size) != size) __builtin_trap();
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) __builtin_trap();
    return f.readAll();
}

std::vector<const oxPointCloud*> view(const std::vector<std::unique_ptr<oxPointCloud>>& clouds)
{
    std::vector<const oxPointCloud*> v;
    for (const auto& c : clouds) v.push_back(c.get());
    return v;
}

bool holdsHash(const QVariant& v)
{
    switch (v.metaType().id()) {
    case QMetaType::QVariantHash: {
        const QVariantHash h = v.toHash();
        if (h.size() > 1) return true;
        for (const QVariant& e : h)
            if (holdsHash(e)) return true;
        return false;
    }
    case QMetaType::QVariantMap:
        for (const QVariant& e : v.toMap())
            if (holdsHash(e)) return true;
        return false;
    case QMetaType::QVariantList:
        for (const QVariant& e : v.toList())
            if (holdsHash(e)) return true;
        return false;
    default: return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    registerFuzzTag();
    if (!scratch().dir.isValid()) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Scratch& s = scratch();
    writeFile(s.input, reinterpret_cast<const char*>(data), qint64(size));

    std::vector<std::unique_ptr<oxPointCloud>> clouds;
    QString error;
    if (!oxBinFile::load(s.input, clouds, &error)) {
        if (!clouds.empty() || !error.contains(s.input)) __builtin_trap();
        return 0;
    }
    if (!oxBinFile::save(s.first, view(clouds), &error)) __builtin_trap();
    std::vector<std::unique_ptr<oxPointCloud>> again;
    if (!oxBinFile::load(s.first, again, &error) || again.size() != clouds.size()) __builtin_trap();
    if (!oxBinFile::save(s.second, view(again), &error)) __builtin_trap();
    // A hash of several keys may come back in another order; everything else, byte for byte.
    const QByteArray first = readFile(s.first), second = readFile(s.second);
    if (first.size() != second.size()) __builtin_trap();
    bool hashes = false;
    for (const auto& c : clouds) hashes = hashes || holdsHash(QVariant(c->metaData()));
    if (!hashes && first != second) __builtin_trap();
    return 0;
}
