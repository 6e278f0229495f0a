// Reads the "ravel.manifest" metadata entry straight from an ONNX file's protobuf encoding.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace ravel {

inline constexpr qint64 kMaxScannedModelBytes = 1610612736;  // 1.5 GiB

bool scanEmbeddedManifest(const QString& modelPath, QByteArray* value = nullptr, QString* error = nullptr);
// Same scan over bytes already in memory.
bool scanEmbeddedManifestBytes(const QByteArray& data, QByteArray* value, QString* error);
bool skipProtobufField(const uint8_t*& pos, const uint8_t* end, uint32_t wireType);

}  // namespace ravel
