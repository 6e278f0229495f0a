/*
 * Supplies two thresholds and four counts, with variants that lower some counts depending on the
 * arguments. The base class returns its stored values and ignores arguments, while the derived
 * classes replace single getters. Callers get references to three constant instances that live as
 * long as the program.
 */
#include "qgeom/MestimatorSettings.h"

#include <algorithm>
#include <cmath>

namespace qgeom {

MestimatorSettings::~MestimatorSettings() = default;
double MestimatorSettings::firstThreshold() const { return firstThreshold_; }
double MestimatorSettings::secondThreshold() const { return secondThreshold_; }
std::int32_t MestimatorSettings::firstCount() const { return firstCount_; }
std::int32_t MestimatorSettings::secondCount(std::int32_t, std::int32_t, std::int32_t, std::int32_t) const {
    return secondCount_;
}
std::int32_t MestimatorSettings::thirdCount() const { return thirdCount_; }
std::int32_t MestimatorSettings::fourthCount(std::int32_t, std::int32_t, std::int32_t) const { return fourthCount_; }

std::int32_t MestimatorSettingsTrack::secondCount(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t) const {
    // Divides by b, capped at 4: b = 2 halves the count and b = 4 or more quarters it, rounding
    // down.
    if (a != c && b >= 2) return secondCount_ / std::min(b, 4);
    return secondCount_;
}

std::int32_t MestimatorSettingsFrame2Frame::secondCount(std::int32_t a, std::int32_t b, std::int32_t c,
                                                        std::int32_t d) const {
    // The difference is taken in 64 bits so that it cannot overflow.
    if (a == d && static_cast<std::int64_t>(c) - a >= 2) {
        const std::int64_t divisor = std::min<std::int64_t>(static_cast<std::int64_t>(b) + 2, 4);
        // Reached for b = -2.
        if (divisor == 0) return secondCount_;
        return static_cast<std::int32_t>(secondCount_ / divisor);
    }
    return secondCount_;
}

std::int32_t MestimatorSettingsFrame2Frame::fourthCount(std::int32_t a, std::int32_t, std::int32_t c) const {
    if (a == c) return fourthCount_;
    // Adding 0.5 before truncating rounds a non-negative count to nearest: 10 gives 7.6, hence 7.
    return static_cast<std::int32_t>(std::trunc(static_cast<float>(fourthCount_) * 0.71f + 0.5f));
}

namespace {
const MestimatorSettings gDefaultSettings;
const MestimatorSettingsTrack gTrackSettings;
const MestimatorSettingsFrame2Frame gFrame2FrameSettings;
} // namespace

const MestimatorSettings& defaultMestimatorSettings() { return gDefaultSettings; }
const MestimatorSettingsTrack& trackMestimatorSettings() { return gTrackSettings; }
const MestimatorSettingsFrame2Frame& frame2FrameMestimatorSettings() { return gFrame2FrameSettings; }

} // namespace qgeom
