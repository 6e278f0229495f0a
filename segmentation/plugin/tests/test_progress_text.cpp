/*
 * Fixes the texts and the bar value shown while a run is going on. The functions are called
 * directly with plain values, without a run or a window.
 */
#include "run_progress.h"

#include <gtest/gtest.h>

using namespace ravel::plugin;

// Milliseconds are cut to whole seconds: 3725000 ms is 1 h, 2 min and 5 s. Hours appear from
// 3600000 ms on, and negative times count as zero.
TEST(ProgressTextTest, ElapsedTime) {
    const struct {
        qint64 ms;
        const char* text;
    } cases[] = {
        {0, "0:00"},          {-5, "0:00"},         {999, "0:00"},       {65000, "1:05"},
        {3599999, "59:59"},   {3600000, "1:00:00"}, {3725000, "1:02:05"}, {36061000, "10:01:01"},
    };
    for (const auto& c : cases) EXPECT_EQ(elapsedText(c.ms), c.text) << c.ms;
}

// Coverage is given in thousandths, so 503 reads 50.3%. An unknown phase such as 42 gets the
// starting text.
TEST(ProgressTextTest, LabelPerPhase) {
    EXPECT_EQ(progressLabel(kPhasePatches, "", 17, 503, 1000, elapsedText(3725000)),
              "patch 17 - coverage 50.3% - 1:02:05 elapsed");
    EXPECT_EQ(progressLabel(kPhasePatches, "Cloud 2/3: ", 0, 0, 5, "0:00"),
              "Cloud 2/3: patch 0 - coverage 0.0% - 0:00 elapsed");
    EXPECT_EQ(progressLabel(kPhasePreparing, "Cloud 1/2: ", 0, 0, 123456789012ull, "1:05"),
              "Cloud 1/2: preparing 123456789012 points... (1:05 elapsed)");
    EXPECT_EQ(progressLabel(kPhaseCalibrating, "", 0, 0, 5, "0:00"),
              "calibrating the patch batch size... (0:00 elapsed)");
    EXPECT_EQ(progressLabel(kPhaseStarting, "", 0, 0, 5, "0:07"), "starting inference... (0:07 elapsed)");
    EXPECT_EQ(progressLabel(42, "", 0, 0, 5, "0:07"), "starting inference... (0:07 elapsed)");
}

// Finished clouds plus the current fraction, divided by the number of clouds: (1 + 0.5) / 3 gives
// 500 of 1000.
TEST(ProgressTextTest, BarValueCoversTheWholeRun) {
    EXPECT_EQ(runProgressValue(1, 0.5f, 3), 500);   // second of three clouds, half done
    EXPECT_EQ(runProgressValue(0, 0.0f, 1), 0);
    EXPECT_EQ(runProgressValue(0, 1.0f, 1), 1000);
    EXPECT_EQ(runProgressValue(2, 1.5f, 3), 1000);  // never beyond the end
    EXPECT_EQ(runProgressValue(0, 0.9999f, 1), 999); // truncated, not rounded
}
