#pragma once
// Full-waveform data of a point cloud: one oxWaveform record per point that points into the
// cloud's sample store (a byte vector that several clouds may share), and the waveform
// packet descriptors by id (1..255; 0 means "no waveform").

#include "oxTypes.h"

#include <QMap>
#include <QSharedPointer>

#include <cstdint>
#include <vector>

// A LAS waveform packet descriptor.
struct WaveformDescriptor {
    uint32_t numberOfSamples = 0;
    uint32_t samplingRate_ps = 0; // temporal spacing of two samples, in picoseconds
    double digitizerGain = 1.0;
    double digitizerOffset = 0.0;
    uint8_t bitsPerSample = 0;

    // Bytes one sample takes (ceil(bits / 8)); 0 for an unusable bit count (0 or above 32).
    unsigned bytesPerSample() const
    {
        return (bitsPerSample == 0 || bitsPerSample > 32) ? 0u : (bitsPerSample + 7u) / 8u;
    }
    bool operator==(const WaveformDescriptor& o) const
    {
        return numberOfSamples == o.numberOfSamples && samplingRate_ps == o.samplingRate_ps &&
               digitizerGain == o.digitizerGain && digitizerOffset == o.digitizerOffset &&
               bitsPerSample == o.bitsPerSample;
    }
    bool operator!=(const WaveformDescriptor& o) const { return !(*this == o); }
};

// Descriptors of a cloud by id.
using FWFDescriptorSet = QMap<uint8_t, WaveformDescriptor>;
using SharedFWFDescriptorSet = QSharedPointer<FWFDescriptorSet>;
// The sample bytes of a cloud's waveforms; read-only once attached to a cloud.
using FWFDataContainer = std::vector<uint8_t>;
using SharedFWFDataContainer = QSharedPointer<const FWFDataContainer>;

// One point's waveform: which descriptor, where its samples lie in the store, and where the
// point sits on it. Sample k of the waveform is at
//     origin + beamDir * (echoTime_ps - k * samplingRate_ps)
// where origin is the point itself (the return point lies echoTime_ps after sample 0).
class oxWaveform {
public:
    explicit oxWaveform(uint8_t descriptorID = 0) : m_descriptorID(descriptorID) {}

    uint8_t descriptorID() const { return m_descriptorID; }
    void setDescriptorID(uint8_t id) { m_descriptorID = id; }

    void setDataDescription(uint64_t dataOffset, uint32_t byteCount)
    {
        m_dataOffset = dataOffset;
        m_byteCount = byteCount;
    }
    uint64_t dataOffset() const { return m_dataOffset; }
    void setDataOffset(uint64_t offset) { m_dataOffset = offset; }
    uint32_t byteCount() const { return m_byteCount; }

    float echoTime_ps() const { return m_echoTime_ps; }
    void setEchoTime_ps(float t) { m_echoTime_ps = t; }
    uint8_t returnIndex() const { return m_returnIndex; }
    void setReturnIndex(uint8_t index) { m_returnIndex = index; }
    const oxVec3f& beamDir() const { return m_beamDir; }
    void setBeamDir(const oxVec3f& dir) { m_beamDir = dir; }

    // Raw value of sample i (little-endian, bytesPerSample bytes); 0 when the sample lies
    // outside the descriptor's count, the record's bytes or the store.
    uint32_t getRawSample(uint32_t i, const WaveformDescriptor& d, const FWFDataContainer* data) const;
    // Amplitude of sample i: gain * raw + offset (0 for a sample that cannot be read).
    double getSample(uint32_t i, const WaveformDescriptor& d, const FWFDataContainer* data) const;
    // All descriptor.numberOfSamples amplitudes; false (out emptied) when the descriptor is
    // unusable, the samples do not lie within the store, or memory is short.
    bool decodeSamples(std::vector<double>& out, const WaveformDescriptor& d,
                       const FWFDataContainer* data) const;
    // 3-D position of (fractional) sample i.
    oxVec3f getSamplePos(float i, const oxVec3f& origin, const WaveformDescriptor& d) const;
    // True when all descriptor samples lie within the record's bytes and the store.
    bool samplesInside(const WaveformDescriptor& d, const FWFDataContainer* data) const;

private:
    uint64_t m_dataOffset = 0;
    uint32_t m_byteCount = 0;
    float m_echoTime_ps = 0.0f;
    oxVec3f m_beamDir{0, 0, 0};
    uint8_t m_descriptorID = 0;
    uint8_t m_returnIndex = 0;
};

// View of one point's waveform with its descriptor and the cloud's sample store. The view
// does not own anything: it is valid as long as the cloud is unchanged.
class oxWaveformProxy {
public:
    oxWaveformProxy(const oxWaveform& w, const WaveformDescriptor& d, const FWFDataContainer* data)
        : m_w(w), m_d(d), m_data(data) {}

    // Sample data present, descriptor id not 0 and a non-zero number of samples.
    bool isValid() const { return m_data && m_w.descriptorID() != 0 && m_d.numberOfSamples != 0; }

    const oxWaveform& waveform() const { return m_w; }
    const WaveformDescriptor& descriptor() const { return m_d; }
    const FWFDataContainer* data() const { return m_data; }
    uint8_t descriptorID() const { return m_w.descriptorID(); }
    uint32_t numberOfSamples() const { return m_d.numberOfSamples; }
    float echoTime_ps() const { return m_w.echoTime_ps(); }
    uint8_t returnIndex() const { return m_w.returnIndex(); }
    const oxVec3f& beamDir() const { return m_w.beamDir(); }

    uint32_t getRawSample(uint32_t i) const { return m_w.getRawSample(i, m_d, m_data); }
    double getSample(uint32_t i) const { return m_w.getSample(i, m_d, m_data); }
    bool decodeSamples(std::vector<double>& out) const { return m_w.decodeSamples(out, m_d, m_data); }
    oxVec3f getSamplePos(float i, const oxVec3f& origin) const { return m_w.getSamplePos(i, origin, m_d); }

private:
    const oxWaveform& m_w;
    const WaveformDescriptor& m_d;
    const FWFDataContainer* m_data;
};
