// Robust-estimator settings: thresholds and counts of the tracker's M-estimators, with the
// tracking and frame-to-frame variants that scale a count by their context.
#pragma once

#include <cstdint>

namespace qgeom {

class MestimatorSettings {
public:
    virtual ~MestimatorSettings();
    virtual double firstThreshold() const;
    virtual double secondThreshold() const;
    virtual std::int32_t firstCount() const;
    virtual std::int32_t secondCount(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) const;
    virtual std::int32_t thirdCount() const;
    virtual std::int32_t fourthCount(std::int32_t a, std::int32_t b, std::int32_t c) const;

protected:
    double firstThreshold_ = 2.4;
    double secondThreshold_ = 3.8;
    std::int32_t firstCount_ = 25;
    std::int32_t secondCount_ = 40;
    std::int32_t thirdCount_ = 159;
    std::int32_t fourthCount_ = 159;
};

class MestimatorSettingsTrack : public MestimatorSettings {
public:
    // a != c and b >= 2: second count / min(b, 4).
    std::int32_t secondCount(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) const override;
};

class MestimatorSettingsFrame2Frame : public MestimatorSettings {
public:
    // a == d and c - a >= 2: second count / min(b + 2, 4); a zero divisor keeps the second count.
    std::int32_t secondCount(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) const override;
    // a == c: the fourth count; otherwise 0.71 of it, rounded.
    std::int32_t fourthCount(std::int32_t a, std::int32_t b, std::int32_t c) const override;
};

// The library's one instance of each.
const MestimatorSettings& defaultMestimatorSettings();
const MestimatorSettingsTrack& trackMestimatorSettings();
const MestimatorSettingsFrame2Frame& frame2FrameMestimatorSettings();

} // namespace qgeom
