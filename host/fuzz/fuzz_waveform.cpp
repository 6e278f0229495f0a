// Waveform sample reads with a fuzzed descriptor, data offset, byte count and sample store:
// every read stays inside the store, and the three ways of reading a sample agree.
#include "oxWaveform.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {
template <class T>
T take(const std::uint8_t*& p, std::size_t& n) {
    T v{};
    const std::size_t k = n < sizeof(T) ? n : sizeof(T);
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* p = data;
    std::size_t n = size;
    WaveformDescriptor d;
    d.numberOfSamples = take<std::uint32_t>(p, n);
    d.samplingRate_ps = take<std::uint32_t>(p, n);
    d.digitizerGain = take<double>(p, n);
    d.digitizerOffset = take<double>(p, n);
    d.bitsPerSample = take<std::uint8_t>(p, n);
    oxWaveform w(1);
    const std::uint64_t offset = take<std::uint64_t>(p, n);
    const std::uint32_t byteCount = take<std::uint32_t>(p, n);
    const std::uint32_t index = take<std::uint32_t>(p, n);
    w.setDataDescription(offset, byteCount);
    // The store: the rest of the input, exactly as long as it is (ASan sees any read past it).
    const FWFDataContainer store(p, p + n);

    const bool inside = w.samplesInside(d, &store);
    const std::uint32_t raw = w.getRawSample(index, d, &store);
    const double amplitude = w.getSample(index, d, &store);
    if (raw == 0 && index >= d.numberOfSamples && amplitude != 0.0) __builtin_trap();
    std::vector<double> out;
    const bool decoded = w.decodeSamples(out, d, &store);
    if (decoded != (inside && d.numberOfSamples != 0)) __builtin_trap();
    if (decoded) {
        if (out.size() != d.numberOfSamples) __builtin_trap();
        // Spot checks: the first, the asked and the last sample read alike both ways.
        for (std::uint32_t k : {0u, index % d.numberOfSamples, d.numberOfSamples - 1}) {
            const double a = w.getSample(k, d, &store);
            if (!(a == out[k] || (std::isnan(a) && std::isnan(out[k])))) __builtin_trap();
        }
    } else if (!out.empty()) {
        __builtin_trap();
    }
    // No store at all.
    if (w.samplesInside(d, nullptr) || w.getRawSample(index, d, nullptr) != 0) __builtin_trap();
    return 0;
}
