/*
 * Chains the stages by hand, each fed with the results of those before it. The stripe labels lead
 * to trees, the trees' axis distances steer the second peeling, and the points it keeps carry tree
 * ids into the section and localisation steps, which complete the same tree data.
 */
#include "stage_runner.hpp"

#include <memory>

#include "kavel/localization_extractor.hpp"
#include "kavel/section_extractor.hpp"
#include "kavel/tree_individualizer.hpp"
#include "kavel/tree_peeler.hpp"

namespace kavel_test {

using namespace libkavel;

StageResults runStages(const PointMatrix& points, const std::vector<double>& z0, const Params& params,
                       Executor& executor) {
  StageResults r;
  {
    TreePeeler peeler(points, z0,
                      std::make_unique<StripeFilterPredicate>(params.stripe_lower_limit, params.stripe_upper_limit),
                      params.stripePeelingParams(), executor);
    r.stripe.lower_limit = params.stripe_lower_limit;
    r.stripe.upper_limit = params.stripe_upper_limit;
    r.stripe.labels = peeler.peel();
  }
  r.trees = TreeIndividualizer(points, r.stripe, z0, params.treeParams(), executor).individualize();
  {
    const PeelingParams stem = params.stemPeelingParams();
    // Needs distance_to_axis, so it can only follow individualisation. The search diameter is
    // halved because the distance is measured from the axis.
    TreePeeler peeler(points, z0,
                      std::make_unique<StemFilterPredicate>(params.stem_search_diameter * 0.5, stem.lower_limit,
                                                            stem.upper_limit, r.trees.distance_to_axis),
                      stem, executor);
    r.stem_peeling = peeler.peel();
  }
  // Starts at -1, no tree, so points the stem pass dropped stay out of every tree.
  r.stem_labels.assign(r.stem_peeling.size(), -1);
  for (std::size_t i = 0; i < r.stem_peeling.size(); ++i)
    if (r.stem_peeling[i] > -1) r.stem_labels[i] = r.trees.tree_id[i];
  SectionExtractor(points, r.stem_labels, z0, params.stemParams(), executor).extract(r.trees);
  LocalizationExtractor(params.stemParams(), executor).extract(r.trees);
  return r;
}

}  // namespace kavel_test
