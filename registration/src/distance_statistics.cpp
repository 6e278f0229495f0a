#include "vkr/distance_statistics.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "internal.hpp"
#include "vkr/exceptions.hpp"

#include <opencv2/core.hpp>

namespace vkr {

namespace {
// Largest histogram a statistics object may allocate per plane (three of them, 4 bytes a bin).
constexpr double kMaxBins = double(1u << 26);

// Distance histograms of the three planes, with the number of counted points and the largest
// distance of each.
struct DistanceCounts {
    explicit DistanceCounts(std::uint32_t count)
        : hist{std::vector<std::uint32_t>(count, 0u), std::vector<std::uint32_t>(count, 0u),
               std::vector<std::uint32_t>(count, 0u)} {}

    void add(const CloudPoint& p, double binsPerUnit, double countD) {
        const auto count = static_cast<std::uint32_t>(hist[0].size());
        const double d[3] = {std::sqrt(p.y * p.y + p.x * p.x), std::sqrt(p.z * p.z + p.x * p.x),
                             std::sqrt(p.z * p.z + p.y * p.y)};
        for (int k = 0; k < 3; ++k) {
            // A distance that overflows is as unusable as a non-finite coordinate.
            if (!std::isfinite(d[k])) continue;
            if (d[k] > largest[k]) largest[k] = d[k];
            // Compared before the conversion so that far points never wrap into a near bin.
            const double scaled = d[k] * binsPerUnit;
            if (!(scaled < countD)) continue;
            // lround for the non-negative values met here (halves away from zero), without a
            // library call per distance.
            auto bin = static_cast<std::uint32_t>(scaled);
            if (scaled - bin >= 0.5) ++bin;
            if (bin < count) {
                ++hist[k][bin];
                ++counted[k];
            }
        }
    }

    std::vector<std::uint32_t> hist[3];
    std::uint64_t counted[3] = {0, 0, 0};
    double largest[3] = {0.0, 0.0, 0.0};
};
}  // namespace

DistanceStatisticsConfiguration::DistanceStatisticsConfiguration()
    : maxDistance(1000.0), binsPerUnit(100) {}

DistanceStatisticsConfiguration& DistanceStatisticsConfiguration::operator=(
    const DistanceStatisticsConfiguration& o) {
    maxDistance = o.maxDistance;
    binsPerUnit = o.binsPerUnit;
    return *this;
}

DistanceStatisticsConfiguration& DistanceStatisticsConfiguration::operator=(
    DistanceStatisticsConfiguration&& o) noexcept {
    maxDistance = o.maxDistance;
    binsPerUnit = o.binsPerUnit;
    return *this;
}

DistanceStatistics::DistanceStatistics(const IPointCloud& cloud,
                                       const DistanceStatisticsConfiguration& config)
    : xy_(101, 0.0), xz_(101, 0.0), yz_(101, 0.0) {
    const double binsPerUnit = config.binsPerUnit;
    const double countD = std::trunc(binsPerUnit * config.maxDistance);
    if (config.binsPerUnit <= 0 || !(countD >= 1.0) || !(countD <= kMaxBins))
        throw InvalidConfigurationException(ids::kBadStatistics);
    const std::uint32_t count = static_cast<std::uint32_t>(countD);

    std::vector<std::uint32_t> hist[3];
    double largest[3] = {0.0, 0.0, 0.0};
    // The counts and the largest distances do not depend on the order the points are met in.
    // The first pass of the registration hands its points over in blocks: they are counted in
    // parallel, every worker into histograms of its own, added up at the end.
    if (const auto* thinning = dynamic_cast<const ThinningCloud*>(&cloud)) {
        const int stripes = std::max(1, cv::getNumThreads());
        std::vector<DistanceCounts> parts(std::size_t(stripes), DistanceCounts{count});
        thinning->pass([&](const CloudPoint* points, const std::uint64_t* kept, std::size_t n) {
            // Only the kept points are visited, through the set bits of the block's words.
            const std::size_t words = (n + 63) / 64;
            passParallelFor(cv::Range(0, stripes), [&](const cv::Range& r) {
                for (int s = r.start; s < r.end; ++s) {
                    DistanceCounts& part = parts[std::size_t(s)];
                    const std::size_t from = words * std::size_t(s) / std::size_t(stripes);
                    const std::size_t to = words * std::size_t(s + 1) / std::size_t(stripes);
                    for (std::size_t w = from; w < to; ++w)
                        for (std::uint64_t bits = kept[w]; bits != 0; bits &= bits - 1) {
                            const CloudPoint& p = points[w * 64 + std::size_t(std::countr_zero(bits))];
                            if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))
                                part.add(p, binsPerUnit, countD);
                        }
                }
            });
        });
        for (int k = 0; k < 3; ++k) {
            hist[k].assign(count, 0u);
            for (const DistanceCounts& part : parts) {
                largest[k] = std::max(largest[k], part.largest[k]);
                counted_[k] += part.counted[k];
            }
        }
        passParallelFor(cv::Range(0, int(count)), [&](const cv::Range& r) {
            for (const DistanceCounts& part : parts)
                for (int k = 0; k < 3; ++k)
                    for (int i = r.start; i < r.end; ++i) hist[k][std::size_t(i)] += part.hist[k][std::size_t(i)];
        });
    } else {
        DistanceCounts all(count);
        forEachPoint(cloud, [&](const CloudPoint& p) { all.add(p, binsPerUnit, countD); });
        for (int k = 0; k < 3; ++k) {
            hist[k] = std::move(all.hist[k]);
            largest[k] = all.largest[k];
            counted_[k] = all.counted[k];
        }
    }

    std::vector<double>* tables[3] = {&xy_, &xz_, &yz_};
    for (int k = 0; k < 3; ++k) {
        std::vector<double>& table = *tables[k];
        // Percentiles of the counted points; 64-bit sums so that no cloud size overflows.
        const std::uint64_t total = counted_[k];
        std::uint64_t cum = 0;
        std::uint64_t j = 1;
        for (std::uint32_t i = 0; i < count && j < 100; ++i) {
            cum += hist[k][i];
            while (100 * cum >= j * total && j <= 99) {
                table[j] = i / binsPerUnit;
                ++j;
            }
        }
        table[100] = largest[k];
    }
}

double DistanceStatistics::getRange(std::size_t percentile, std::size_t a, std::size_t b) const {
    if (percentile > 100) return 0.0;
    if (a > b) std::swap(a, b);
    if (a == 0 && b == 1) return xy_[percentile];
    if (a == 0 && b == 2) return xz_[percentile];
    if (a == 1 && b == 2) return yz_[percentile];
    return 0.0;
}

std::vector<double> DistanceStatistics::getClusteredRanges(const DistanceStatistics& other,
                                                           std::size_t K, std::size_t a,
                                                           std::size_t b, std::size_t from,
                                                           std::size_t to) const {
    if (from > 100 || to > 100) throw InvalidConfigurationException(ids::kBadPercentile);
    std::vector<double> values;
    std::size_t p = from;
    do {
        values.push_back(getRange(p, a, b));
        values.push_back(other.getRange(p, a, b));
        ++p;
    } while (p <= to);
    std::sort(values.begin(), values.end());
    // The clustering works in float: a range beyond it cannot size an image anyway.
    if (values.back() > std::numeric_limits<float>::max())
        throw InvalidCloudException(ids::kCloudOutOfRange);
    const int n = static_cast<int>(values.size());

    cv::Mat data(n, 1, CV_32F);
    cv::Mat labels(n, 1, CV_32S);
    for (int i = 0; i < n; ++i) {
        data.at<float>(i) = static_cast<float>(values[i]);
        labels.at<int>(i) = static_cast<int>((static_cast<std::size_t>(i) * K) / n);
    }
    {
        ScopedFixedRng rng;
        // K beyond int makes the clustering refuse the call like any K above n.
        const int k = K > static_cast<std::size_t>(n) ? n + 1 : static_cast<int>(K);
        cv::kmeans(data, k, labels,
                   cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 0.01), 3,
                   cv::KMEANS_USE_INITIAL_LABELS);
    }

    // Largest value of every non-empty cluster.
    std::vector<double> maxima(K, -std::numeric_limits<double>::infinity());
    std::vector<bool> used(K, false);
    for (int i = 0; i < n; ++i) {
        const int l = labels.at<int>(i);
        if (l < 0 || static_cast<std::size_t>(l) >= K) continue;
        if (!used[l] || values[i] > maxima[l]) maxima[l] = values[i];
        used[l] = true;
    }
    std::vector<double> result;
    for (std::size_t c = 0; c < K; ++c)
        if (used[c]) result.push_back(maxima[c]);
    std::sort(result.begin(), result.end(), std::greater<double>());
    return result;
}

ScopedFixedRng::ScopedFixedRng() : saved_(cv::theRNG().state) {
    cv::theRNG().state = 0x5EED5EEDull;
}

ScopedFixedRng::~ScopedFixedRng() { cv::theRNG().state = saved_; }

}  // namespace vkr
