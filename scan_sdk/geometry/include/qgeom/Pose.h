// Poses of the SDK: TooN similarity transforms in double precision, p -> t + R (s p).
#pragma once

#include <TooN/TooN.h>
#include <TooN/sim3.h>
#include <TooN/so3.h>

using Pose = TooN::SIM3<double>;
using Rotation = TooN::SO3<double>;

// A pose from a row-major 3 x 3 rotation and a translation, scale 1. The rotation is
// made orthonormal by TooN's coerce (Gram-Schmidt on the rows, in row order).
Pose poseFromRotationTranslation(const double rotation[9], const double translation[3]);

// Determinant of a row-major 3 x 3 matrix.
double determinant3(const double m[9]);

// Rotation whose third row points against gravity; zero translation, scale 1.
// A zero or non-finite vector gives the identity, and a vector along the x axis
// builds its frame from e_y, since e_x x g would have no direction.
Pose poseFromGravity(const float gravity[3]);
