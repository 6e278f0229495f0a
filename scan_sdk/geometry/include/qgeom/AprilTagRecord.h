// One AprilTag: a detection in a keyframe's camera coordinates, or a tag fused over
// all keyframes in world coordinates.
#pragma once

#include <cstdint>

struct AprilTagRecord {
    std::int32_t id = -1;
    // Corners 0-3, then the centre; the fourth float of each point is not used.
    float points[5][4] = {};
    std::uint8_t valid = 1;
    float weight = 1.0f;
    std::uint32_t unusedWord = 0;
    float unusedValue = 1.0f;
    // Per-corner 3 x 3 blocks read with a detection (the fifth stays zero); the tenth
    // float of each is not used.
    float cornerBlocks[5][10] = {};
    std::uint32_t unusedWord2 = 0;
    std::int32_t unusedWord3 = -1;

    // The centre stays when its squared length is at least 0.001; otherwise it becomes
    // the mean of the four corners (a detector that stored no centre wrote zeros).
    void settleCentre();
};
