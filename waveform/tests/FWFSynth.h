#pragma once
// Seeded synthesiser of full-waveform clouds for the tests and benchmarks: descriptors with
// 8, 16 or 32 bits per sample, waveform records with return-point location and beam
// direction, all sharing one sample store, waveforms that are sums of known Gaussians.

#include "oxPointCloud.h"

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace fwftest {

struct Echo {
    double position = 0; // in samples
    double amplitude = 0;
    double sigma = 1;
};

struct SynthDescriptor {
    uint8_t bits = 16;
    uint32_t samples = 64;
    uint32_t period_ps = 1024;
    double gain = 1.0;
    double offset = 0.0;
};

struct SynthOptions {
    uint32_t seed = 1;
    unsigned points = 100;
    // Descriptor ids 1, 2, ... in this order; points take them in turn.
    std::vector<SynthDescriptor> descriptors{SynthDescriptor{}};
    unsigned echoes = 2;            // echoes per waveform
    bool integerPositions = true;   // echo centres on whole samples
    double minAmplitude = 40, maxAmplitude = 200;
    double sigma = 1.5;             // echo width in samples
    double extent = 10;             // points in [0, extent)^2
    bool halfCellXY = false;        // XY on k + 0.5 (cell points of a unit grid at 0)
    bool lattice = false;           // point p at ((p mod extent) + 0.5, (p / extent) + 0.5)
    bool vertical = true;           // beam (0, 0, 1/T): sample k one unit below sample k-1
    unsigned sharedEvery = 0;       // every n-th point reuses the previous point's samples
};

struct SynthCloud {
    std::unique_ptr<oxPointCloud> cloud;
    std::vector<std::vector<Echo>> echoes; // per point, by position
};

// Raw value of an amplitude for a descriptor (rounded, clamped).
uint32_t encodeRaw(double v, const SynthDescriptor& d);

SynthCloud makeCloud(const SynthOptions& options);

} // namespace fwftest
