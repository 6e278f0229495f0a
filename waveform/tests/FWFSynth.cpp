/*
 * Builds point clouds whose waveforms are sums of known Gaussians, and returns those Gaussians
 * beside the cloud as ground truth. Each point gets a location, a list of echoes, encoded samples
 * in one common byte store, and a record tying them together. A single seeded generator feeds all
 * the draws, so adding, removing or reordering a draw changes the data that follows for the same
 * seed.
 */
#include "FWFSynth.h"

#include <algorithm>
#include <cmath>

namespace fwftest {

// Inverts value = offset + gain * raw: with gain 0.5 and offset -10, 20 becomes 60. Clamping comes
// before the cast because converting an out-of-range double to uint32_t is undefined.
uint32_t encodeRaw(double v, const SynthDescriptor& d)
{
    const double q = std::round((v - d.offset) / d.gain);
    const double maxRaw = d.bits >= 32 ? 4294967295.0 : double((uint64_t(1) << d.bits) - 1);
    return uint32_t(std::clamp(q, 0.0, maxRaw));
}

// Needs at least one descriptor, since points pick theirs by a modulo over the list.
SynthCloud makeCloud(const SynthOptions& o)
{
    SynthCloud out;
    out.cloud = std::make_unique<oxPointCloud>(QStringLiteral("synthetic"));
    oxPointCloud& cloud = *out.cloud;
    std::mt19937 rng(o.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);

    for (size_t d = 0; d < o.descriptors.size(); ++d) {
        WaveformDescriptor wd;
        wd.bitsPerSample = o.descriptors[d].bits;
        wd.numberOfSamples = o.descriptors[d].samples;
        wd.samplingRate_ps = o.descriptors[d].period_ps;
        wd.digitizerGain = o.descriptors[d].gain;
        wd.digitizerOffset = o.descriptors[d].offset;
        // Ids start at 1 and must fit in a uint8_t.
        cloud.fwfDescriptors()[uint8_t(d + 1)] = wd;
    }

    auto store = QSharedPointer<FWFDataContainer>::create();
    cloud.reserve(o.points);
    cloud.reserveTheFWFTable();
    out.echoes.resize(o.points);
    for (unsigned p = 0; p < o.points; ++p) {
        const size_t di = p % o.descriptors.size();
        const SynthDescriptor& d = o.descriptors[di];
        // Point 0 has no predecessor to share with; sharedEvery = 5 shares at 5, 10, 15.
        const bool shared = o.sharedEvery && p > 0 && p % o.sharedEvery == 0;

        float x, y;
        if (o.lattice) {
            // With extent 12, point 13 lands at (1.5, 1.5). An extent below 1 would make this
            // divisor zero.
            const unsigned side = unsigned(o.extent);
            x = float(p % side) + 0.5f;
            y = float(p / side) + 0.5f;
        } else if (o.halfCellXY) {
            x = float(std::floor(unit(rng) * o.extent)) + 0.5f;
            y = float(std::floor(unit(rng) * o.extent)) + 0.5f;
        } else {
            x = float(unit(rng) * o.extent);
            y = float(unit(rng) * o.extent);
        }
        const float z = 100.0f;

        std::vector<Echo> echoes;
        if (shared) {
            echoes = out.echoes[p - 1];
        } else {
            // Echoes spread over the waveform, far enough apart to stay distinct peaks.
            const double margin = 4.0 * o.sigma + 2.0;
            // 64 samples, sigma 1.5 and 2 echoes give margin 8 and slots of 23.5.
            const double span = (double(d.samples) - 1.0 - 2.0 * margin) / double(std::max(1u, o.echoes));
            for (unsigned e = 0; e < o.echoes; ++e) {
                // Staying in the middle half of its slot keeps neighbours at least half a slot
                // apart and positions ascending.
                double c = margin + span * (double(e) + 0.25 + 0.5 * unit(rng));
                if (o.integerPositions) c = std::round(c);
                const double a = o.minAmplitude + (o.maxAmplitude - o.minAmplitude) * unit(rng);
                echoes.push_back({c, o.integerPositions ? std::round(a) : a, o.sigma});
            }
        }
        out.echoes[p] = echoes;

        oxWaveform w(uint8_t(di + 1));
        const unsigned bytes = (d.bits + 7u) / 8u;
        if (shared) {
            const oxWaveform& prev = cloud.waveforms()[p - 1];
            // The stored bytes only decode with the descriptor they were written with, which may
            // differ from this point's turn.
            w.setDescriptorID(prev.descriptorID());
            w.setDataDescription(prev.dataOffset(), prev.byteCount());
        } else {
            w.setDataDescription(store->size(), bytes * d.samples);
            for (uint32_t k = 0; k < d.samples; ++k) {
                double v = d.offset;
                for (const Echo& e : echoes) {
                    const double t = (double(k) - e.position) / e.sigma;
                    v += e.amplitude * std::exp(-0.5 * t * t);
                }
                const uint32_t raw = encodeRaw(v, d);
                // Least significant byte first.
                for (unsigned b = 0; b < bytes; ++b) store->push_back(uint8_t(raw >> (8 * b)));
            }
        }
        // The point is the first echo's return: sample k lies at
        // point + beam * (echo time - k * T).
        const SynthDescriptor& dd = o.descriptors[w.descriptorID() - 1];
        const double first = echoes.empty() ? 0.0 : echoes.front().position;
        w.setEchoTime_ps(float(first * dd.period_ps));
        if (o.vertical) {
            w.setBeamDir(oxVec3f(0.0f, 0.0f, 1.0f / float(dd.period_ps)));
        } else {
            // Tilts by up to 0.15 sideways per sample, keeping the vertical step at one unit.
            const double ax = 0.3 * (unit(rng) - 0.5), ay = 0.3 * (unit(rng) - 0.5);
            w.setBeamDir(oxVec3f(float(ax / dd.period_ps), float(ay / dd.period_ps), float(1.0 / dd.period_ps)));
        }
        w.setReturnIndex(1);
        cloud.addPoint(x, y, z);
        cloud.waveforms().push_back(w);
    }
    cloud.waveformSampleData() = store;
    return out;
}

} // namespace fwftest
