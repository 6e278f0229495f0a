// Shared fixtures of the plug-in tests: model paths and small synthetic clouds.
#pragma once

#include <oxPointCloud.h>
#include <oxScalarField.h>

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace qravel_test {

inline QString modelFile(const char* name) {
    return QString::fromLocal8Bit(qgetenv("RAVEL_MODEL_DIR")) + QLatin1Char('/') + QLatin1String(name);
}

// Models made for the plug-in tests alone.
inline QString pluginModelFile(const char* name) {
    return QString::fromLocal8Bit(qgetenv("QRAVEL_MODEL_DIR")) + QLatin1Char('/') + QLatin1String(name);
}

// Adds a scalar field with the given values.
inline oxScalarField* addField(oxPointCloud& cloud, const char* name, const std::vector<double>& values) {
    const int index = cloud.addScalarField(name);
    oxScalarField* field = cloud.getOXScalarField(index).data();
    for (double v : values) field->addElement(v);
    field->computeMinAndMax();
    return field;
}

// Two blobs of `perBlob` points on a jittered grid, one around the origin and one around
// x = 10; the first has intensity -1, the second +1. The test models predict class 1 exactly
// where the intensity is positive.
inline oxPointCloud* twoBlobCloud(const QString& name, unsigned perBlob = 300) {
    auto* cloud = new oxPointCloud(name);
    cloud->reserve(2 * perBlob);
    std::vector<double> intensity;
    uint32_t state = 7;
    auto jitter = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 0.05f;
    };
    for (unsigned blob = 0; blob < 2; ++blob)
        for (unsigned i = 0; i < perBlob; ++i) {
            const float x = 10.0f * blob + 0.1f * (i % 10) + jitter();
            const float y = 0.1f * ((i / 10) % 10) + jitter();
            const float z = 0.1f * (i / 100) + jitter();
            cloud->addPoint(x, y, z);
            intensity.push_back(blob == 0 ? -1.0 : 1.0);
        }
    addField(*cloud, "intensity", intensity);
    return cloud;
}

}  // namespace qravel_test
