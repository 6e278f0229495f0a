#pragma once
// Circle fitting in the horizontal plane: Taubin's algebraic fit refined by a robust
// Levenberg-Marquardt least-squares fit.

#include <Eigen/Core>

#include "kavel/types.hpp"

namespace libkavel {

/// Taubin's algebraic circle (centre x, centre y, radius). Non-finite for collinear or
/// coincident points.
Eigen::Vector3d fitCircleAlgebraic(const PointMatrix2& points);

/// Robust circle fit (centre x, centre y, radius); radial errors beyond huber_delta count
/// linearly. Throws std::invalid_argument "Circle fit need at least 3 points" for fewer than
/// 3 rows. The result is non-finite when the points admit no circle (collinear, coincident);
/// callers must check it.
Eigen::Vector3d fitCircle(const PointMatrix2& points, double huber_delta);

}  // namespace libkavel
