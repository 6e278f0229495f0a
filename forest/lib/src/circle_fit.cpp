#include "kavel/circle_fit.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <Eigen/Dense>
#include <unsupported/Eigen/LevenbergMarquardt>

namespace libkavel {
namespace {

// Radial residuals with a Huber-type weight: errors up to delta count quadratically, larger ones
// linearly, so that a few stray points (twigs, moss, noise) do not pull the circle.
struct CircleResidual : Eigen::DenseFunctor<double> {
  CircleResidual(const PointMatrix2& pts, double delta)
      : Eigen::DenseFunctor<double>(3, int(pts.rows())), points(pts), huber_delta(delta) {}

  int operator()(const Eigen::VectorXd& p, Eigen::VectorXd& residuals) const {
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
      const double d = std::hypot(points(i, 0) - p(0), points(i, 1) - p(1));
      const double e = d - p(2);
      residuals(i) = sqrtWeight(e) * e;
    }
    return 0;
  }

  int df(const Eigen::VectorXd& p, Eigen::MatrixXd& jac) const {
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
      const double dx = points(i, 0) - p(0);
      const double dy = points(i, 1) - p(1);
      const double d = std::hypot(dx, dy);
      const double sw = sqrtWeight(d - p(2));
      if (d < 1e-10) {
        jac(i, 0) = 0.0;
        jac(i, 1) = 0.0;
      } else {
        jac(i, 0) = -sw * dx / d;
        jac(i, 1) = -sw * dy / d;
      }
      jac(i, 2) = -sw;
    }
    return 0;
  }

  // Square root of the weight of a radial error e (the residual is sqrt(w) e).
  double sqrtWeight(double e) const {
    return std::sqrt(std::abs(e) <= huber_delta ? 1.0 : huber_delta / std::abs(e));
  }

  const PointMatrix2& points;
  double huber_delta;
};

}  // namespace

Eigen::Vector3d fitCircleAlgebraic(const PointMatrix2& points) {
  const Eigen::Index m = points.rows();
  const double mx = points.col(0).mean();
  const double my = points.col(1).mean();
  Eigen::VectorXd u = points.col(0).array() - mx;
  Eigen::VectorXd v = points.col(1).array() - my;
  Eigen::VectorXd z = u.array().square() + v.array().square();
  const double zm = z.mean();
  const double s = 2.0 * std::sqrt(zm);
  Eigen::MatrixXd a(m, 3);
  a.col(0) = (z.array() - zm) / s;
  a.col(1) = u;
  a.col(2) = v;
  // Coincident points (s = 0) give NaN here; the SVD must not see them.
  if (!a.allFinite()) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {nan, nan, nan};
  }
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeFullV);
  const Eigen::Vector3d coef = svd.matrixV().col(2);
  const double aa = coef(0) / s;
  const double cx = mx - coef(1) / (2.0 * aa);
  const double cy = my - coef(2) / (2.0 * aa);
  const double r = std::sqrt(coef(1) * coef(1) + coef(2) * coef(2) + 4.0 * aa * aa * zm) / (2.0 * std::abs(aa));
  return {cx, cy, r};
}

Eigen::Vector3d fitCircle(const PointMatrix2& points, double huber_delta) {
  if (points.rows() < 3) throw std::invalid_argument("Circle fit need at least 3 points");
  const Eigen::Vector3d start = fitCircleAlgebraic(points);
  // Collinear or coincident points have no circle: hand the non-finite start back to the
  // caller, which grades it as a failed fit.
  if (!start.allFinite()) return start;

  CircleResidual functor(points, huber_delta);
  Eigen::LevenbergMarquardt<CircleResidual> lm(functor);
  lm.setFactor(100.0);
  lm.setMaxfev(30);
  lm.setFtol(std::sqrt(std::numeric_limits<double>::epsilon()));
  lm.setXtol(1.4e-8);
  lm.setGtol(0.0);
  lm.setEpsilon(0.0);
  Eigen::VectorXd x = start;
  Eigen::LevenbergMarquardtSpace::Status status = lm.minimizeInit(x);
  if (status == Eigen::LevenbergMarquardtSpace::ImproperInputParameters) return start;
  do {
    status = lm.minimizeOneStep(x);
  } while (status == Eigen::LevenbergMarquardtSpace::Running);
  return {x(0), x(1), x(2)};
}

}  // namespace libkavel
