#include "kavel/processor.hpp"

#include <algorithm>
#include <utility>

namespace libkavel {

Labels FilterPredicate::operator()(const PointMatrix& /*points*/,
                                   const std::vector<double>& z0) const {
  return Labels(z0.size(), 0);
}

Labels StripeFilterPredicate::operator()(const PointMatrix& /*points*/,
                                         const std::vector<double>& z0) const {
  Labels out(z0.size(), -1);
  for (std::size_t i = 0; i < z0.size(); ++i) {
    if (lower_ < z0[i] && z0[i] < upper_) out[i] = 0;
  }
  return out;
}

Labels StemFilterPredicate::operator()(const PointMatrix& /*points*/,
                                       const std::vector<double>& z0) const {
  Labels out(z0.size(), -1);
  // A distance vector of another length (no individualisation yet) selects nothing past its end.
  const std::size_t n = std::min(z0.size(), distances_.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (lower_ < z0[i] && z0[i] < upper_ && distances_[i] < half_width_) out[i] = 0;
  }
  return out;
}

KavelProcessor::KavelProcessor(PointMatrix pts)
    : output_path(std::filesystem::current_path() / "Kavel"), points(std::move(pts)) {}

// Members are released in reverse order of declaration: the drawer first, through its virtual
// destructor, then the results, Z0, the points and the output path.
KavelProcessor::~KavelProcessor() = default;

void KavelProcessor::setZ0(std::vector<double> values) {
  std::vector<double> previous;
  previous.swap(z0);
  z0 = std::move(values);
}

}  // namespace libkavel
