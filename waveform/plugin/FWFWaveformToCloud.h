#pragma once
// The two passes of "Waveform to cloud": count the waveform samples at or above a minimum
// amplitude, then turn each into a point (at the sample's position) with its amplitude.

#include "oxPointCloud.h"
#include "oxProgress.h"

#include <cstdint>

namespace undra {

struct CandidateFilter {
    double minAmplitude = 0.0;
    // When set, points whose value is above 1 (not a first echo) are skipped.
    QSharedPointer<OXCoreLib::ScalarField> returnNumbers;
};

// Counts the candidate samples (64-bit: long waveforms of a large cloud pass 2^32). False
// when the progress was cancelled.
bool countCandidates(const oxPointCloud& cloud, const CandidateFilter& filter,
                     OXCoreLib::NormalizedProgress* progress, std::uint64_t& count);

// Appends every candidate to `out` (reserved by the caller) and its amplitude to `amplitudes`.
// False when the progress was cancelled.
bool exportCandidates(const oxPointCloud& cloud, const CandidateFilter& filter,
                      OXCoreLib::NormalizedProgress* progress, oxPointCloud& out, OXCoreLib::ScalarField& amplitudes);

} // namespace undra
