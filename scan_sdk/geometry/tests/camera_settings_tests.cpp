/*
 * Pins the thresholds and iteration counts of three estimator settings objects, whose count
 * methods may depend on the context passed in. The base object gives the reference values that the
 * others scale down.
 */
#include "qgeom/MestimatorSettings.h"

#include <gtest/gtest.h>

using namespace qgeom;

TEST(MestimatorSettings, ValuesAndContextScaling) {
    const MestimatorSettings& base = defaultMestimatorSettings();
    EXPECT_EQ(base.firstThreshold(), 2.4);
    EXPECT_EQ(base.secondThreshold(), 3.8);
    EXPECT_EQ(base.firstCount(), 25);
    EXPECT_EQ(base.secondCount(0, 3, 1, 0), 40);
    EXPECT_EQ(base.thirdCount(), 159);
    EXPECT_EQ(base.fourthCount(0, 0, 1), 159);

    const MestimatorSettings& track = trackMestimatorSettings();
    // 40 / 3 gives 13, whereas 40 / 9 would give 4; the expected 10 fits a lower bound on the
    // scaled count.
    EXPECT_EQ(track.secondCount(0, 3, 1, 0), 13);
    EXPECT_EQ(track.secondCount(0, 9, 1, 0), 10);
    EXPECT_EQ(track.secondCount(0, 1, 1, 0), 40);
    EXPECT_EQ(track.secondCount(1, 3, 1, 0), 40);

    const MestimatorSettings& f2f = frame2FrameMestimatorSettings();
    EXPECT_EQ(f2f.secondCount(5, 0, 7, 5), 20);
    EXPECT_EQ(f2f.secondCount(5, 0, 6, 5), 40);
    EXPECT_EQ(f2f.secondCount(5, 0, 7, 4), 40);
    // A context of b = -2 would divide by zero: the second count stands.
    EXPECT_EQ(f2f.secondCount(5, -2, 7, 5), 40);
    EXPECT_EQ(f2f.fourthCount(3, 0, 3), 159);
    EXPECT_EQ(f2f.fourthCount(3, 0, 4), 113);
    EXPECT_EQ(f2f.thirdCount(), 159);
}
