// Writes the sample cloud of the console host: fwf_sample.bin, one cloud of 12 x 12 airborne
// lidar pulses 1 m apart over a ground sloping along X, with a tree crown in the middle. Every
// pulse stores a waveform of its own (96 samples of 16 bits, 1 ns apart, 0.15 m apart along the
// vertical beam): one ground echo, and under the crown a canopy echo above a weaker ground one.
#include "oxBinFile.h"
#include "oxPointCloud.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr unsigned kSide = 12;
constexpr uint32_t kSamples = 96;
constexpr uint32_t kPeriodPs = 1000;
constexpr double kMetresPerSample = 0.15;
constexpr double kTopAboveGround = 12.0; // sample 0 lies this far above the ground

struct Echo {
    double height; // above the ground
    double amplitude;
};

// Sample index of an echo at `height` above the ground: sample 0 is the highest.
double sampleOf(double height)
{
    return (kTopAboveGround - height) / kMetresPerSample;
}

std::vector<Echo> echoesAt(double x, double y)
{
    const double d = std::hypot(x - 6.0, y - 6.0);
    if (d > 3.5) return {{0.0, 200.0}};
    return {{8.0 - d, 120.0}, {0.0, 80.0}}; // a rounded crown, the ground seen through it
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: ordalis_make_sample_cloud <file.bin>\n");
        return 2;
    }
    oxPointCloud cloud(QStringLiteral("fwf_sample"));
    WaveformDescriptor descriptor;
    descriptor.bitsPerSample = 16;
    descriptor.numberOfSamples = kSamples;
    descriptor.samplingRate_ps = kPeriodPs;
    cloud.fwfDescriptors()[1] = descriptor;

    auto store = QSharedPointer<FWFDataContainer>::create();
    cloud.reserve(kSide * kSide);
    cloud.reserveTheFWFTable();
    for (unsigned j = 0; j < kSide; ++j) {
        for (unsigned i = 0; i < kSide; ++i) {
            const double x = i + 0.5, y = j + 0.5, ground = 100.0 + 0.1 * i;
            const std::vector<Echo> echoes = echoesAt(x, y);
            oxWaveform w(1);
            w.setDataDescription(store->size(), kSamples * 2);
            for (uint32_t k = 0; k < kSamples; ++k) {
                double v = 0.0;
                for (const Echo& e : echoes) v += e.amplitude * std::exp(-0.5 * std::pow((k - sampleOf(e.height)) / 1.5, 2));
                const auto raw = uint16_t(std::lround(v));
                store->push_back(uint8_t(raw & 0xFF));
                store->push_back(uint8_t(raw >> 8));
            }
            // The point is the first echo; sample k lies (first - k) samples above it.
            const Echo& first = echoes.front();
            w.setEchoTime_ps(float(sampleOf(first.height) * kPeriodPs));
            w.setBeamDir(oxVec3f(0.0f, 0.0f, float(kMetresPerSample / kPeriodPs)));
            w.setReturnIndex(1);
            cloud.addPoint(float(x), float(y), float(ground + first.height));
            cloud.waveforms().push_back(w);
        }
    }
    cloud.waveformSampleData() = store;

    QString error;
    if (!oxBinFile::save(QString::fromLocal8Bit(argv[1]), {&cloud}, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    return 0;
}
