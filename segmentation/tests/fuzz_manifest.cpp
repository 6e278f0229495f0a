// Fuzzes manifest reading: any JSON text, merged as embedded metadata into a description, and
// the same bytes as the sidecar file beside a model, read the way a model is opened.
#include "model/adapter.h"
#include "model/manifest.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

namespace {
// Whatever was accepted must describe sizes that can be allocated.
void checkAccepted(const ravel::ModelInfo& info) {
    if (info.num_classes < 0 || info.in_channels < 0 || info.num_neighbors < 1) __builtin_trap();
    for (int32_t s : info.stage_npoints)
        if (s < 1) __builtin_trap();
    ravel::unsupportedArchitectureMessage(info);
    ravel::expandedFeatureColumns(info);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    ravel::ModelInfo info;
    QString note;
    ravel::applyManifestJson(info, bytes, &note);
    checkAccepted(info);

    // Sidecar path: <model>.meta.json beside a model file that holds no embedded manifest.
    static QTemporaryDir dir;
    static const QString model = [] {
        const QString path = QDir(dir.path()).filePath(QStringLiteral("model.onnx"));
        QFile f(path);
        if (f.open(QIODevice::WriteOnly)) f.write("not an onnx model");
        return path;
    }();
    {
        QFile sidecar(model + QStringLiteral(".meta.json"));
        if (!sidecar.open(QIODevice::WriteOnly | QIODevice::Truncate)) __builtin_trap();
        sidecar.write(bytes);
    }
    QString sidecarNote;
    QStringList assumed;
    const ravel::ModelInfo fromFile = ravel::loadModelInfo(model, &sidecarNote, &assumed);
    checkAccepted(fromFile);
    ravel::describeAssumedDefaults(fromFile);
    return 0;
}
