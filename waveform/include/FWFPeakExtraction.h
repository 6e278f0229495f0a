#pragma once
// New clouds from waveform peaks: Grid2FWF (peaks of the grid columns, with synthetic
// waveforms), gridToPointCloud (the cells above a threshold) and ExtractNewPeaks (peaks of the
// cloud's own waveforms, sharing its waveform data).

#include "FWFGrid.h"
#include "FWFPeakDetector.h"
#include "oxWaveform.h"

#include <cstdint>

class QWidget;
class oxMainAppInterface;
class oxPointCloud;

// One detected echo, written by the workers into a shared buffer.
struct FWFPeakRecord {
    double position = 0.0; // in samples
    double amplitude = 0.0;
    double sigma = 0.16;
    int32_t source = -1;   // Grid2FWF: column index i + j * width; ExtractNewPeaks: point index
    uint8_t returnNumber = 1;
};
static_assert(sizeof(FWFPeakRecord) == 32, "peak records are 32 bytes");

// The returned cloud belongs to the caller; null on failure (reported to the application's
// console at level 2 when one is given). outOfMemory, when given, tells whether the failure
// was exhausted memory, which a caller without an application still reports.
oxPointCloud* Grid2FWF(const FWFGrid& grid, const FWFPeakDetectorInterface* detector, int maxReturnCount,
                       const WaveformDescriptor& descriptor, double minAmplitude,
                       QWidget* progressParent = nullptr, oxMainAppInterface* app = nullptr,
                       bool* outOfMemory = nullptr);

oxPointCloud* gridToPointCloud(const FWFGrid& grid, double minAmplitude, oxMainAppInterface* app = nullptr);

oxPointCloud* ExtractNewPeaks(oxPointCloud* source, const FWFPeakDetectorInterface* detector, int maxReturnCount,
                              double minAmplitude, oxMainAppInterface* app = nullptr, bool* outOfMemory = nullptr);

namespace undra {
// Sampling period (ps) of ortho-waveforms for a vertical step: the first waveform record of
// the cloud with a known descriptor decides, period = (T * vStep) / (T * |beam direction|),
// 0 when T or the direction's length is 0. `found` tells whether such a record exists. The
// result is 0 (refused) when the quotient is not finite, negative or beyond 32 bits.
uint64_t orthoSamplingPeriod(const oxPointCloud& cloud, double vStep, bool* found = nullptr);
} // namespace undra
