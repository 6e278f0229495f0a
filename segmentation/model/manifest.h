// Reading a model's manifest (sidecar JSON file and embedded metadata) into a ModelInfo.
#pragma once

#include "model_info.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <string>

namespace ravel {

// Largest values the engine accepts for the sizes a manifest declares; larger (or negative)
// values are manifest errors, so they never reach an allocation.
inline constexpr int32_t kMaxClasses = 65536;
inline constexpr int32_t kMaxInChannels = 65536;
inline constexpr int32_t kMaxNeighbors = 4096;
inline constexpr int32_t kMaxPatchPoints = 1 << 24;
inline constexpr int64_t kMaxCapacity = 2147483647;
// Largest manifest read, as a sidecar file or as the model's embedded entry. A manifest is a few
// kilobytes of JSON; a larger one is refused before it is parsed (a sidecar before it is read), so
// that it costs neither its size in memory nor the parser's many times that.
inline constexpr uint64_t kMaxManifestBytes = uint64_t{16} << 20;

void parseManifest(const QJsonObject& manifest, ModelInfo& info, QStringList& notes);
bool applyManifestJson(ModelInfo& target, const QByteArray& json, QString* note = nullptr);
ModelInfo loadModelInfo(const QString& modelPath, QString* note = nullptr, QStringList* assumed = nullptr);
// The same for a model path given as the file system's bytes, whichever they are (a folder name
// that is not UTF-8 among them), shown escaped in the texts. With `folder` a descriptor of the
// model's folder (openModelFolder in engine/regular_file.h), the sidecar and the model's embedded
// manifest are read beneath it by their names, from the folder that was opened whatever its name
// leads to now; with -1, by their paths.
ModelInfo loadModelInfo(const std::string& modelPath, int folder, QString* note = nullptr,
                        QStringList* assumed = nullptr);
QStringList describeAssumedDefaults(const ModelInfo& info);

}  // namespace ravel
