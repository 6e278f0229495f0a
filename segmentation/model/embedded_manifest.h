// Reads the "ravel.manifest" metadata entry, and the places of external tensor data, straight
// from an ONNX file's protobuf encoding.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ravel {

inline constexpr qint64 kMaxScannedModelBytes = 1610612736;  // 1.5 GiB

bool scanEmbeddedManifest(const QString& modelPath, QByteArray* value = nullptr, QString* error = nullptr);
// Same scan of the regular file open on `fd`, which is closed; a -1 `fd` counts as a file that
// cannot be read.
bool scanEmbeddedManifestFile(int fd, QByteArray* value = nullptr, QString* error = nullptr);
// Same scan over bytes already in memory.
bool scanEmbeddedManifestBytes(const QByteArray& data, QByteArray* value, QString* error);
bool skipProtobufField(const uint8_t*& pos, const uint8_t* end, uint32_t wireType);

// One "location" entry of a tensor that keeps its data outside the model bytes.
struct ExternalDataLocation {
    std::string location;
    // The runtime takes the data of the main graph's initializers and of its Constant nodes (of
    // any domain, each of their attributes' tensor) from the files handed to it in memory. Every
    // other tensor it reads, in a subgraph, a function, a sparse tensor or an attribute of another
    // node, it looks for by a path of its own: those are readByPath. Training graphs are never
    // read by an inference session, so their tensors are not.
    bool readByPath = false;
    // Where the tensor's data lies in the file, given with the last location entry of a tensor (the
    // one the runtime takes; an earlier one has 0 and 0): the offset entry (0 without one or for one
    // that is not a decimal number), and the bytes the data takes from there, as the length entry
    // gives them or else as many as the tensor's dimensions and element type make (saturated at
    // UINT64_MAX, which a string or a type unknown here also gives).
    uint64_t offset = 0;
    uint64_t bytes = 0;
    bool operator==(const ExternalDataLocation&) const = default;
};

// The external data locations of every tensor, wherever a model holds tensors: initializers and
// sparse initializers of the graph and of every subgraph, node attributes, functions and
// training graphs, in the model's order. Groups are skipped as a protobuf parser skips them, so
// every tensor a parser would read is seen. NotProtobuf: the bytes are not a well-formed
// protobuf, which no parser reads either; TooDeep: they nest deeper than a protobuf parser
// follows by default, and were not walked to the end.
enum class ExternalDataScan { Complete, NotProtobuf, TooDeep };
ExternalDataScan externalDataLocations(const uint8_t* data, size_t size, std::vector<ExternalDataLocation>& locations);

}  // namespace ravel
