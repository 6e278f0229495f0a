#pragma once
// Small fixtures of the plug-in tests: a lattice of identical vertical waveforms, INI files.

#include "oxPointCloud.h"

#include <QFile>
#include <QString>

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace undratest {

// side x side points at (i + 0.5, j + 0.5, 100), each with the same waveform of `samples`
// 16-bit samples (period `period` ps, vertical beam: sample k lies at z = 100 + first - k) made of
// Gaussian echoes (sample position, amplitude; sigma 1.5). Optionally a "Return Number" field.
inline std::unique_ptr<oxPointCloud> makeLattice(unsigned side = 10,
                                                 const std::vector<std::pair<double, double>>& echoes = {{20, 100}, {40, 60}},
                                                 uint32_t samples = 64, bool returnNumbers = false,
                                                 uint32_t period = 1000)
{
    auto cloud = std::make_unique<oxPointCloud>(QStringLiteral("lattice"));
    WaveformDescriptor d;
    d.bitsPerSample = 16;
    d.numberOfSamples = samples;
    d.samplingRate_ps = period;
    cloud->fwfDescriptors()[1] = d;
    auto store = QSharedPointer<FWFDataContainer>::create();
    for (uint32_t k = 0; k < samples; ++k) {
        double v = 0;
        for (const auto& e : echoes) v += e.second * std::exp(-0.5 * std::pow((double(k) - e.first) / 1.5, 2));
        const auto raw = uint16_t(std::lround(v));
        store->push_back(uint8_t(raw & 0xFF));
        store->push_back(uint8_t(raw >> 8));
    }
    const unsigned n = side * side;
    cloud->reserve(n);
    cloud->reserveTheFWFTable();
    int rn = returnNumbers ? cloud->addScalarField("Return Number") : -1;
    for (unsigned p = 0; p < n; ++p) {
        cloud->addPoint(float(p % side) + 0.5f, float(p / side) + 0.5f, 100.0f);
        oxWaveform w(1);
        w.setDataDescription(0, samples * 2);
        w.setEchoTime_ps(float(echoes.empty() ? 0.0 : echoes.front().first * period));
        w.setBeamDir(oxVec3f(0.0f, 0.0f, 1.0f / float(period)));
        w.setReturnIndex(1);
        cloud->waveforms().push_back(w);
        if (rn >= 0) cloud->getOXScalarField(rn)->addElement(double(1 + p % 2));
    }
    cloud->waveformSampleData() = store;
    return cloud;
}

inline bool writeText(const QString& path, const QByteArray& text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

} // namespace undratest
