/*
 * Walks the points of a cloud twice under one filter, first to count the samples that pass and
 * then to export them, so that the caller can reserve memory in between. Each pass advances the
 * progress by one step per point, skipped points included.
 */
#include "FWFWaveformToCloud.h"

namespace undra {

namespace {
// Without a return-number field nothing is skipped, and a point beyond the end of the field is
// kept. A value of 1.0 passes, 2.0 does not.
bool skipped(const CandidateFilter& filter, unsigned i)
{
    return filter.returnNumbers && i < filter.returnNumbers->size() && filter.returnNumbers->getValue(i) > 1.0;
}
} // namespace

bool countCandidates(const oxPointCloud& cloud, const CandidateFilter& filter,
                     OXCoreLib::NormalizedProgress* progress, std::uint64_t& count)
{
    count = 0;
    const unsigned n = cloud.size();
    for (unsigned i = 0; i < n; ++i) {
        if (progress && !progress->oneStep()) return false;
        if (skipped(filter, i)) continue;
        const oxWaveformProxy w = cloud.waveformProxy(i);
        if (!w.data() || w.descriptorID() == 0) continue;
        const uint32_t samples = w.numberOfSamples();
        for (uint32_t k = 0; k < samples; ++k)
            if (w.getSample(k) >= filter.minAmplitude) ++count;
    }
    return true;
}

// Point and amplitude are appended together, so entries of both outputs stay paired if they start
// at equal length. A cancelled run leaves what was already appended.
bool exportCandidates(const oxPointCloud& cloud, const CandidateFilter& filter,
                      OXCoreLib::NormalizedProgress* progress, oxPointCloud& out, OXCoreLib::ScalarField& amplitudes)
{
    const unsigned n = cloud.size();
    for (unsigned i = 0; i < n; ++i) {
        if (progress && !progress->oneStep()) return false;
        if (skipped(filter, i)) continue;
        const oxWaveformProxy w = cloud.waveformProxy(i);
        if (!w.isValid()) continue;
        const oxVec3f& origin = *cloud.getPoint(i);
        const uint32_t samples = w.numberOfSamples();
        for (uint32_t k = 0; k < samples; ++k) {
            const double v = w.getSample(k);
            if (v < filter.minAmplitude) continue;
            out.addPoint(w.getSamplePos(float(k), origin));
            amplitudes.addElement(v);
        }
    }
    return true;
}

} // namespace undra
