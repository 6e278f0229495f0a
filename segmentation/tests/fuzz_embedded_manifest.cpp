// Fuzzes the raw protobuf scans that read the manifest entry and the external data locations
// out of untrusted model files.
#include "model/embedded_manifest.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QByteArray value;
    QString error;
    const bool found = ravel::scanEmbeddedManifestBytes(bytes, &value, &error);
    if (found && value.size() > bytes.size()) __builtin_trap();
    std::vector<ravel::ExternalDataLocation> locations;
    ravel::externalDataLocations(data, size, locations);
    size_t total = 0;
    for (const ravel::ExternalDataLocation& l : locations) total += l.location.size();
    if (total > size) __builtin_trap();
    return 0;
}
