// Fuzzes manifest reading: any JSON text, merged as embedded metadata into a description.
#include "model/adapter.h"
#include "model/manifest.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ravel::ModelInfo info;
    QString note;
    ravel::applyManifestJson(info, QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)), &note);
    // Whatever was accepted must describe sizes that can be allocated.
    if (info.num_classes < 0 || info.in_channels < 0 || info.num_neighbors < 1) __builtin_trap();
    for (int32_t s : info.stage_npoints)
        if (s < 1) __builtin_trap();
    ravel::unsupportedArchitectureMessage(info);
    ravel::expandedFeatureColumns(info);
    return 0;
}
