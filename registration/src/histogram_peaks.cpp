#include "internal.hpp"

#include <cmath>

namespace vkr {

void findHistogramPeaks(const std::vector<WeightedSample>& samples,
                        std::vector<HistogramPeak>& peaks, const HistogramPeakParameters& params,
                        double& maxSupport) {
    maxSupport = 0.0;
    const double range = params.max - params.min;
    // Fewer than one bin or an empty range has no neighbours to vote with.
    if (params.bins < 1 || !(range > 0.0) || !std::isfinite(range)) return;
    const int n = 2 * params.bins;

    std::vector<double> W(n, 0.0), V(n, 0.0), N(n, 0.0);
    for (const WeightedSample& s : samples) {
        const double pos = std::floor((s.value - params.min) / range * n);
        if (!(pos >= 0.0 && pos < n) || !std::isfinite(s.weight)) continue;
        const int i = static_cast<int>(pos);
        W[i] += s.weight;
        V[i] += s.weight * s.value;
        N[i] += 1.0;
    }

    // Each sub-bin votes with its weight for the pairing that groups it with its heavier
    // neighbour.
    double even = 0.0, odd = 0.0;
    auto vote = [&](bool toEven, double w) { (toEven ? even : odd) += w; };
    for (int i = 1; i <= n - 2; ++i) {
        if (W[i - 1] > W[i + 1]) vote(i % 2 == 1, W[i]);        // left pair (i - 1, i)
        else if (W[i - 1] < W[i + 1]) vote(i % 2 == 0, W[i]);   // right pair (i, i + 1)
    }
    if (params.circular) {
        if (W[1] > W[n - 1]) vote(true, W[0]);
        else if (W[1] < W[n - 1]) vote(false, W[0]);
        if (W[0] > W[n - 2]) vote(false, W[n - 1]);
        else if (W[0] < W[n - 2]) vote(true, W[n - 1]);
    } else {
        if (W[1] > 0.0) vote(true, W[0]);
        if (W[n - 2] > 0.0) vote(true, W[n - 1]);
    }
    const bool useEven = even >= odd;

    // Candidate groups of sub-bins in visiting order: (first, second), second < 0 for a single
    // end sub-bin; wrap marks the circular pair (n - 1, 0).
    struct Group {
        int a, b;
        bool wrap;
    };
    std::vector<Group> groups;
    if (useEven) {
        for (int i = 0; i + 1 < n; i += 2) groups.push_back({i, i + 1, false});
    } else {
        for (int i = 1; i + 1 <= n - 2; i += 2) groups.push_back({i, i + 1, false});
        if (params.circular) {
            groups.push_back({n - 1, 0, true});
        } else {
            groups.push_back({0, -1, false});
            groups.push_back({n - 1, -1, false});
        }
    }
    auto weightOf = [&](const Group& g) { return g.b < 0 ? W[g.a] : W[g.a] + W[g.b]; };
    auto countOf = [&](const Group& g) { return g.b < 0 ? N[g.a] : N[g.a] + N[g.b]; };

    // Supports are relative to the sample count of the heaviest group.
    double bestWeight = 0.0, normaliser = 1.0;
    for (const Group& g : groups) {
        if (weightOf(g) > bestWeight) {
            bestWeight = weightOf(g);
            normaliser = countOf(g);
        }
    }

    bool any = false;
    for (const Group& g : groups) {
        const double w = weightOf(g);
        const double support = w / normaliser;
        // A weightless group has no mean; it only passes a non-positive minSupport.
        if (!(params.minSupport <= support) || w == 0.0) continue;
        double value;
        if (g.wrap) {
            value = (range * W[0] + V[0] + V[n - 1]) / (W[0] + W[n - 1]);
            if (!(value < params.max)) value -= range;
        } else if (g.b < 0) {
            value = V[g.a] / W[g.a];
        } else {
            value = (V[g.a] + V[g.b]) / w;
        }
        peaks.push_back({value, support});
        if (!any || support > maxSupport) maxSupport = support;
        any = true;
    }
    if (!any) maxSupport = 0.0;
}

}  // namespace vkr
