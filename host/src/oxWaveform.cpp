/*
 * Reads waveform samples out of a shared byte store and places them along the beam. sampleBytes
 * checks a sample range against the record and the store before readRaw touches any byte, and
 * amplitude then applies the descriptor's gain and offset. Single reads check each sample, while
 * decodeSamples checks the whole range once.
 */
#include "oxWaveform.h"

#include "oxMemory.h"

#include <new>

namespace {
// Byte range [begin, end) of samples [first, first + count) of the waveform, checked against
// the record's own byte count and the store; false when any of it lies outside.
bool sampleBytes(const oxWaveform& w, const WaveformDescriptor& d, const FWFDataContainer* data,
                 uint64_t first, uint64_t count, uint64_t& begin)
{
    const unsigned bps = d.bytesPerSample();
    if (!data || bps == 0) return false;
    // Both products are 64-bit, so 32-bit sample counts cannot wrap them.
    const uint64_t rel = first * bps;
    const uint64_t len = count * bps;
    if (rel + len > w.byteCount()) return false;
    const uint64_t size = data->size();
    // The offset is tested first so that the subtraction cannot wrap. With 100 bytes stored,
    // offset 90 and 20 bytes wanted, 20 > 10 refuses the range.
    if (w.dataOffset() > size || rel + len > size - w.dataOffset()) return false;
    begin = w.dataOffset() + rel;
    return true;
}

uint32_t readRaw(const uint8_t* p, unsigned bytes, uint8_t bits)
{
    uint32_t v = 0;
    for (unsigned b = 0; b < bytes; ++b) v |= uint32_t(p[b]) << (8 * b);
    // Bytes are little-endian and surplus high bits are cut: 0x34 0x12 at 12 bits gives 0x234. The
    // mask is skipped at 32 bits, where the shift would be undefined.
    if (bits < 32) v &= (uint32_t(1) << bits) - 1u;
    return v;
}

// Raw value of sample i; false when it cannot be read (outside the descriptor's count, the
// record's bytes or the store).
bool readSample(const oxWaveform& w, uint32_t i, const WaveformDescriptor& d, const FWFDataContainer* data,
                uint32_t& raw)
{
    if (i >= d.numberOfSamples) return false;
    uint64_t begin = 0;
    if (!sampleBytes(w, d, data, i, 1, begin)) return false;
    raw = readRaw(data->data() + begin, d.bytesPerSample(), d.bitsPerSample);
    return true;
}

double amplitude(uint32_t raw, const WaveformDescriptor& d)
{
    return d.digitizerGain * double(raw) + d.digitizerOffset;
}
} // namespace

bool oxWaveform::samplesInside(const WaveformDescriptor& d, const FWFDataContainer* data) const
{
    uint64_t begin = 0;
    return sampleBytes(*this, d, data, 0, d.numberOfSamples, begin);
}

uint32_t oxWaveform::getRawSample(uint32_t i, const WaveformDescriptor& d, const FWFDataContainer* data) const
{
    uint32_t raw = 0;
    // An unreadable sample gives 0, just like a real raw zero; use samplesInside to tell them
    // apart.
    return readSample(*this, i, d, data, raw) ? raw : 0;
}

double oxWaveform::getSample(uint32_t i, const WaveformDescriptor& d, const FWFDataContainer* data) const
{
    uint32_t raw = 0;
    return readSample(*this, i, d, data, raw) ? amplitude(raw, d) : 0.0;
}

bool oxWaveform::decodeSamples(std::vector<double>& out, const WaveformDescriptor& d,
                               const FWFDataContainer* data) const
{
    out.clear();
    uint64_t begin = 0;
    if (d.numberOfSamples == 0 || !sampleBytes(*this, d, data, 0, d.numberOfSamples, begin)) return false;
    if (!oxMemory::fits(d.numberOfSamples, sizeof(double))) return false;
    try {
        out.resize(d.numberOfSamples);
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
    const unsigned bps = d.bytesPerSample();
    const uint8_t* p = data->data() + begin;
    for (uint32_t i = 0; i < d.numberOfSamples; ++i, p += bps)
        out[i] = amplitude(readRaw(p, bps, d.bitsPerSample), d);
    return true;
}

oxVec3f oxWaveform::getSamplePos(float i, const oxVec3f& origin, const WaveformDescriptor& d) const
{
    // Time left until the echo: with an echo at 5000 ps and 1000 ps per sample, sample 2 lies 3000
    // beam-direction units from origin and sample 5 on it. Later samples go the opposite way.
    const float delta = m_echoTime_ps - i * float(d.samplingRate_ps);
    return origin + m_beamDir * delta;
}
