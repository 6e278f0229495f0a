/*
 * Replaces a centre lying almost at the origin with the mean of the four corners.
 */
#include "qgeom/AprilTagRecord.h"

void AprilTagRecord::settleCentre() {
    float* c = points[4];
    if (c[0] * c[0] + c[1] * c[1] + c[2] * c[2] >= 0.001f) return;
    for (int k = 0; k < 3; ++k) c[k] = (points[0][k] + points[1][k] + points[2][k] + points[3][k]) * 0.25f;
}
