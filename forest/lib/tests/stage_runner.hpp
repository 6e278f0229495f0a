#pragma once
// Runs the stem-finding stages of a forest-inventory run on a cloud with known normalised
// heights, in the order of the pipeline: stripe peeling, tree individualisation, stem peeling,
// stem sections and localisation.

#include <cstdint>
#include <vector>

#include "kavel/params.hpp"
#include "kavel/processor.hpp"
#include "kavel/tree_data.hpp"
#include "kavel/types.hpp"

namespace kavel_test {

struct StageResults {
  libkavel::StripeResult stripe;
  libkavel::Labels stem_peeling;  ///< labels of the stem pass
  libkavel::Labels stem_labels;   ///< tree id where the stem pass kept the point
  libkavel::TreeData trees;
};

StageResults runStages(const libkavel::PointMatrix& points, const std::vector<double>& z0,
                       const libkavel::Params& params, libkavel::Executor& executor);

}  // namespace kavel_test
