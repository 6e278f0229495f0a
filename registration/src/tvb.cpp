#include "vkr/tvb.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include "internal.hpp"
#include "vkr/image_functions.hpp"

#include <Eigen/Geometry>
#include <opencv2/imgproc.hpp>

namespace vkr {

namespace {
// Largest image side a configuration may ask for: two float images of this side per view.
constexpr std::uint32_t kMaxImageSide = 8192;

int planeOf(int axis) { return axis; }  // view axis 0/1/2 uses plane xy/xz/yz

// Runs the passes over the two clouds: side by side when they are distinct objects and the
// image library may use more than one thread (each pass then spreads its own parallel loops
// over the workers), else one after the other. Each pass writes only its own results, so the
// results are the same either way; a failure of the first pass is reported before one of the
// second, as in the serial order.
template <typename F0, typename F1>
void runPasses(const IPointCloud& first, const IPointCloud& second, F0&& pass0, F1&& pass1) {
    if (&first == &second || cv::getNumThreads() < 2) {
        pass0();
        pass1();
        return;
    }
    std::exception_ptr failure;
    std::thread other([&] {
        try {
            pass1();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    try {
        pass0();
    } catch (...) {
        other.join();
        throw;
    }
    other.join();
    if (failure) std::rethrow_exception(failure);
}
}  // namespace

void ProjectionGrid::addPoint(double u, double v, float weight) {
    const double c = (u - xmin) / (xmax - xmin) * cols;
    const double r = (v - ymin) / (ymax - ymin) * rows;
    // Compared in double so that far or non-finite coordinates never reach an int conversion.
    // For values in [0, cols) truncation equals the floor, and floor(c) lies in [0, cols)
    // exactly when c does; this keeps the library call to floor out of the per-point loop.
    if (!(c >= 0.0 && c < double(cols) && r >= 0.0 && r < double(rows))) return;
    image.at<float>(static_cast<int>(r), static_cast<int>(c)) += weight;
}

TVBImpl::TVBImpl(const IPointCloud& first, const IPointCloud& second, const TVBConfiguration& config)
    : first_(&first),
      second_(&second),
      config_(config),
      firstSelection_(std::make_unique<PointSelection>()),
      secondSelection_(std::make_unique<PointSelection>()) {}

TVBImpl::~TVBImpl() = default;

void TVBImpl::reportProgress(double x) {
    if (progress_) progress_(x);
    if (cancel_ && cancel_()) throw CancellationException();
}

void TVBImpl::validateConfiguration() const {
    if (config_.viewSpecs.empty()) throw InvalidConfigurationException(ids::kNoViews);
    if (config_.priorAngle && !std::isfinite(*config_.priorAngle))
        throw InvalidConfigurationException(ids::kBadPriorAngle);
    if (!(config_.cellSize > 0.0) || !std::isfinite(config_.cellSize))
        throw InvalidConfigurationException(ids::kBadCellSize);
    const auto minSide = static_cast<std::uint32_t>(config_.minImageSize);
    const auto maxSide = static_cast<std::uint32_t>(config_.maxImageSize);
    if (minSide > maxSide || maxSide == 0 || maxSide > kMaxImageSide)
        throw InvalidConfigurationException(ids::kBadImageSize);
    for (const TVBViewSpec& s : config_.viewSpecs) {
        if (s.axis < 0 || s.axis > 2) throw InvalidConfigurationException(ids::kBadAxis);
        if (s.fromPercentile > 100 || s.toPercentile > 100)
            throw InvalidConfigurationException(ids::kBadPercentile);
        if (s.clusterCount == 0) throw InvalidConfigurationException(ids::kBadClusterCount);
        if (s.clusterIndex >= s.clusterCount)
            throw InvalidConfigurationException(ids::kBadClusterIndex);
    }
}

ValueAndQuality<Transform3D<double>> TVBImpl::runRegistration() {
    validateConfiguration();
    try {
        reportProgress(0.0);
        buildViews();
        reportProgress(0.2);
        const RotationEstimate rotation = estimateRotation();
        reportProgress(0.5);
        ValueAndQuality<Transform3D<double>> result = refineAndTranslate(rotation.angle);
        if (progress_) progress_(1.0);
        return result;
    } catch (const cv::Exception&) {
        throw UnexpectedException(ids::kUnexpectedError);
    }
}

namespace {
// Whether a cloud lies mostly beyond the statistics' reach in a plane some view uses: then the
// images would be sized by the few points near the origin, or could not be sized at all.
bool outOfReach(const DistanceStatistics& stats, const PointSelection& selection,
                const std::vector<TVBViewSpec>& specs) {
    for (const TVBViewSpec& spec : specs) {
        const std::uint64_t counted = stats.countedPoints(planeOf(spec.axis));
        if (counted == 0 || 2 * counted < selection.selectedCount()) return true;
    }
    return false;
}
}  // namespace

void TVBImpl::buildViews() {
    // A new run starts from its own views only.
    views_.clear();
    const DistanceStatisticsConfiguration statsConfig;
    // The first pass over each cloud also chooses the points every later pass delivers.
    std::optional<DistanceStatistics> stats[2];
    runPasses(
        *first_, *second_,
        [&] {
            const ThinningCloud thinning(*first_, config_.cellSize, *firstSelection_);
            stats[0].emplace(thinning, statsConfig);
        },
        [&] {
            const ThinningCloud thinning(*second_, config_.cellSize, *secondSelection_);
            stats[1].emplace(thinning, statsConfig);
        });
    // Clouds in georeferenced or projected coordinates lie far from the origin. They are
    // registered in a local frame around the first cloud's mean point, rounded to whole units,
    // and the result is mapped back; this costs one more pass over each cloud. Clouds mostly
    // within reach of the origin keep the caller's frame.
    origin_ = CloudPoint();
    if (outOfReach(*stats[0], *firstSelection_, config_.viewSpecs) ||
        outOfReach(*stats[1], *secondSelection_, config_.viewSpecs)) {
        const CloudPoint m = firstSelection_->mean();
        origin_ = {std::round(m.x), std::round(m.y), std::round(m.z)};
        runPasses(
            *first_, *second_,
            [&] { stats[0].emplace(SelectedCloud(*first_, *firstSelection_, origin_), statsConfig); },
            [&] { stats[1].emplace(SelectedCloud(*second_, *secondSelection_, origin_), statsConfig); });
    }
    const DistanceStatistics& firstStats = *stats[0];
    const DistanceStatistics& secondStats = *stats[1];

    for (const TVBViewSpec& spec : config_.viewSpecs) {
        const int plane = planeOf(spec.axis);
        if (firstStats.countedPoints(plane) == 0 || secondStats.countedPoints(plane) == 0)
            throw InvalidCloudException(ids::kCloudOutOfRange);
        static constexpr std::size_t kAxes[3][2] = {{0, 1}, {0, 2}, {1, 2}};
        const std::vector<double> ranges =
            firstStats.getClusteredRanges(secondStats, spec.clusterCount, kAxes[spec.axis][0],
                                          kAxes[spec.axis][1], spec.fromPercentile, spec.toPercentile);
        if (spec.clusterIndex >= ranges.size()) throw InvalidCloudException(ids::kDegenerateView);
        const double range = ranges[spec.clusterIndex];
        if (!(range > 0.0)) throw InvalidCloudException(ids::kDegenerateView);
        const double extent = 2.0 * range;

        const double cells = extent / std::sqrt(3.0 * config_.cellSize * config_.cellSize);
        // Truncation to int; anything beyond int counts as too large.
        const int wanted = cells < double(std::numeric_limits<int>::max()) ? static_cast<int>(cells)
                                                                           : -1;
        const int n = wanted < 0 ? -1 : getOptimalDFTSizeEven(wanted);
        const auto un = static_cast<std::uint32_t>(n);
        const auto maxSide = static_cast<std::uint32_t>(config_.maxImageSize);
        const auto minSide = static_cast<std::uint32_t>(config_.minImageSize);
        const std::uint32_t side = un > maxSide ? maxSide : (un < minSide ? minSide : un);

        TVBView view;
        view.spec = spec;
        for (ProjectionGrid* g : {&view.first, &view.second}) {
            g->xmin = g->ymin = -range;
            g->xmax = g->ymax = range;
            g->cols = g->rows = side;
            g->image = cv::Mat::zeros(int(side), int(side), CV_32F);
        }
        views_.push_back(std::move(view));
    }
    reportProgress(0.05);
    rasterizeClouds();
    // A cloud whose points fill at most one pixel of a view (a single point, copies of one
    // point, a vertical pole seen from above) shows no shape there: the magnitude spectrum of a
    // lone pixel is flat and matches any rotation, so the run could only answer with an
    // arbitrary transform of full quality. It is refused instead. A one-pixel grid, which the
    // configuration asked for, measures nothing for any cloud: it gives no translation sample and
    // so a run of quality 0, not a refusal.
    for (const TVBView& v : views_) {
        if (v.first.image.total() < 2) continue;
        if (cv::countNonZero(v.first.image) < 2 || cv::countNonZero(v.second.image) < 2)
            throw InvalidCloudException(ids::kDegenerateView);
    }
    reportProgress(0.1);
    for (TVBView& v : views_) normalizeImage(v.first.image);
    for (TVBView& v : views_) normalizeImage(v.second.image);
}

namespace {
// Selected points per raster block. The drawing of a block is short next to reading the
// points it is chosen from: large blocks keep the workers asleep while this thread reads,
// instead of waking them for every block to compete with the reading.
constexpr std::size_t kRasterBlock = std::size_t(1) << 20;

// One pass over a cloud's selected points, moved by -offset, drawn into the grids (each with
// the view axis it shows; their images are replaced by the new counts), the points first
// turned about z by `R` when given. Only the source's reading and the selection test run on
// this thread; the cells and the counts of a block's points are handled in parallel, while
// this thread reads the next block. A pixel's value is the number of its points, kept as an
// integer while counting: adding 1.0f point by point is exact up to 2^24 and stays at 2^24
// after that, so min(count, 2^24) as a float is the same value in any order of the points.
void rasterizePass(const IPointCloud& source, const PointSelection& selection, const CloudPoint& offset,
                   const std::vector<std::pair<ProjectionGrid*, int>>& grids, const Eigen::Matrix3d* R) {
    std::vector<cv::Mat> counts;
    for (const auto& g : grids) counts.push_back(cv::Mat::zeros(g.first->image.size(), CV_32S));
    // A block keeps the selected points only: each point is read into the next free slot of a
    // small buffer, which moves on when the point is selected, and full buffers are copied to
    // the block. The buffer stays in this thread's cache; the block was last read by the
    // workers, and writing it point by point would wait on their caches for every line.
    std::vector<CloudPoint> block(kRasterBlock), ahead(kRasterBlock);
    std::size_t index = 0;  // in the pass
    bool last = false;
    constexpr std::size_t kStage = 512;
    auto fill = [&](std::vector<CloudPoint>& into) {
        CloudPoint stage[kStage];
        std::size_t n = 0;
        while (n < kRasterBlock && !last) {
            const std::size_t room = std::min(kStage, kRasterBlock - n);
            std::size_t k = 0;
            while (k < room && !last) {
                last = source.next(stage[k]);
                k += selection.selected(index++) ? 1 : 0;
            }
            std::memcpy(into.data() + n, stage, k * sizeof(CloudPoint));
            n += k;
        }
        return n;
    };
    auto draw = [&](const std::vector<CloudPoint>& from, std::size_t n) {
        cv::parallel_for_(cv::Range(0, int(n)), [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) {
                const CloudPoint& s = from[std::size_t(i)];
                const CloudPoint q{s.x - offset.x, s.y - offset.y, s.z - offset.z};
                if (!(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z))) continue;
                double x = q.x, y = q.y;
                if (R) {
                    x = (*R)(0, 0) * q.x + (*R)(0, 1) * q.y;
                    y = (*R)(1, 0) * q.x + (*R)(1, 1) * q.y;
                }
                for (std::size_t g = 0; g < grids.size(); ++g) {
                    const ProjectionGrid& grid = *grids[g].first;
                    const int axis = grids[g].second;
                    const double u = axis == 2 ? y : x, v = axis == 0 ? y : q.z;
                    // The cell test of ProjectionGrid::addPoint.
                    const double c = (u - grid.xmin) / (grid.xmax - grid.xmin) * grid.cols;
                    const double r = (v - grid.ymin) / (grid.ymax - grid.ymin) * grid.rows;
                    if (!(c >= 0.0 && c < double(grid.cols) && r >= 0.0 && r < double(grid.rows))) continue;
                    std::int32_t& count = counts[g].at<std::int32_t>(static_cast<int>(r), static_cast<int>(c));
                    std::atomic_ref<std::int32_t>(count).fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    };
    const bool overlap = cv::getNumThreads() >= 2;
    std::size_t n = fill(block);
    for (;;) {
        const bool more = !last;
        std::size_t aheadCount = 0;
        auto read = [&] {
            if (more) aheadCount = fill(ahead);
        };
        if (overlap && more) {
            alongside(read, [&] { draw(block, n); });
        } else {
            draw(block, n);
            read();
        }
        if (!more) break;
        block.swap(ahead);
        n = aheadCount;
    }
    for (std::size_t g = 0; g < grids.size(); ++g) {
        cv::Mat& image = grids[g].first->image;
        const cv::Mat& count = counts[g];
        cv::parallel_for_(cv::Range(0, image.rows), [&](const cv::Range& rows) {
            for (int r = rows.start; r < rows.end; ++r) {
                const std::int32_t* from = count.ptr<std::int32_t>(r);
                float* to = image.ptr<float>(r);
                for (int c = 0; c < image.cols; ++c) to[c] = float(std::min(from[c], std::int32_t(1) << 24));
            }
        });
    }
}
}  // namespace

void TVBImpl::rasterizeClouds() {
    std::vector<std::pair<ProjectionGrid*, int>> first, second;
    for (TVBView& v : views_) {
        first.push_back({&v.first, v.spec.axis});
        second.push_back({&v.second, v.spec.axis});
    }
    runPasses(
        *first_, *second_, [&] { rasterizePass(*first_, *firstSelection_, origin_, first, nullptr); },
        [&] { rasterizePass(*second_, *secondSelection_, origin_, second, nullptr); });
}

void TVBImpl::rasterizeRotated(double angle) {
    const Eigen::Matrix3d R = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    std::vector<std::pair<ProjectionGrid*, int>> second;
    for (TVBView& v : views_) second.push_back({&v.second, v.spec.axis});
    rasterizePass(*second_, *secondSelection_, origin_, second, &R);
    for (TVBView& v : views_) normalizeImage(v.second.image);
}

TVBImpl::RotationEstimate TVBImpl::estimateRotation() const {
    std::vector<WeightedSample> samples;
    const double centre = config_.priorAngle ? *config_.priorAngle : 0.0;
    for (const TVBView& v : views_) {
        if (v.spec.axis != 0) continue;
        const ValueAndQuality<double> r =
            registerImgRotationPhaseCorrelation<float>(v.first.image, v.second.image);
        samples.push_back({wrapAngleNear(r.value, centre, CV_PI / 2, true), r.quality});
    }
    std::vector<HistogramPeak> peaks;
    double best = 0.0;
    findHistogramPeaks(samples, peaks, {0.0, 2 * CV_PI, 360, kDoubleEpsilon, true}, best);
    for (const HistogramPeak& p : peaks)
        if (std::abs(p.support - best) < kDoubleEpsilon) return {p.value, p.support};
    return {0.0, 0.0};
}

ValueAndQuality<Transform3D<double>> TVBImpl::refineAndTranslate(double angle) {
    std::vector<WeightedSample> samples[3];
    const bool hasPrior = static_cast<bool>(config_.priorAngle);
    int remaining = 3;
    while (remaining != 0) {
        for (auto& s : samples) s.clear();
        rasterizeRotated(angle);
        std::uint64_t quarters[4] = {0, 0, 0, 0};

        // The phase correlations of all views (four quarter turns of a top view without a
        // prior) are independent: run them on the image library's workers, then vote in list
        // order on this thread.
        struct Job {
            std::size_t view;
            cv::Mat second;
            cv::Point2d shift;
            double response = 0.0;
        };
        std::vector<Job> jobs;
        std::vector<std::size_t> firstJob(views_.size());
        for (std::size_t i = 0; i < views_.size(); ++i) {
            const TVBView& v = views_[i];
            const cv::Mat& B = v.second.image;
            firstJob[i] = jobs.size();
            jobs.push_back({i, B, {}, 0.0});
            if (!hasPrior && v.spec.axis == 0) {
                // Quarter-turn copies of B: P1 by -90 degrees, P2 by 180, P3 by +90 (x along
                // the columns, y along the rows).
                cv::Mat t, P1, P2, P3;
                cv::transpose(B, t);
                cv::flip(t, P1, 0);
                cv::flip(B, P2, -1);
                cv::flip(t, P3, 1);
                jobs.push_back({i, P1, {}, 0.0});
                jobs.push_back({i, P2, {}, 0.0});
                jobs.push_back({i, P3, {}, 0.0});
            }
        }
        std::exception_ptr failure;
        cv::Mutex failureLock;
        cv::parallel_for_(cv::Range(0, int(jobs.size())), [&](const cv::Range& range) {
            for (int j = range.start; j < range.end; ++j) {
                try {
                    Job& job = jobs[j];
                    job.shift = correlateImages(views_[job.view].first.image, job.second, cv::Mat(),
                                                &job.response);
                } catch (...) {
                    cv::AutoLock lock(failureLock);
                    if (!failure) failure = std::current_exception();
                }
            }
        });
        if (failure) std::rethrow_exception(failure);

        for (std::size_t i = 0; i < views_.size(); ++i) {
            const TVBView& v = views_[i];
            const Job* job = &jobs[firstJob[i]];
            const cv::Point2d shift = job[0].shift;
            double r = job[0].response;
            if (!hasPrior && v.spec.axis == 0) {
                int k = 0;
                for (int q = 1; q < 4; ++q)
                    if (job[q].response > job[k].response) k = q;
                r = job[k].response;
                ++quarters[k];
            }
            const double cell = (v.first.xmax - v.first.xmin) / v.first.cols;
            const double f = -shift.x * cell, g = -shift.y * cell;
            if (v.first.cols > 1) samples[v.spec.axis == 2 ? 1 : 0].push_back({f, r});
            if (v.first.rows > 1) samples[v.spec.axis == 0 ? 1 : 2].push_back({g, r});
        }

        --remaining;
        if (hasPrior) break;
        int best = 0;
        for (int q = 1; q < 4; ++q)
            if (quarters[q] > quarters[best]) best = q;
        const double correction = best * CV_PI / 2;
        if (remaining != 0) angle -= correction;
        if (correction == 0.0) remaining = 0;
    }

    double t[3] = {0, 0, 0}, support[3] = {0, 0, 0};
    const double c = std::sqrt(3.0 * config_.cellSize * config_.cellSize);
    for (int axis = 0; axis < 3; ++axis) {
        const auto& s = samples[axis];
        // An axis that no view measures keeps translation 0 with support 0.
        if (s.empty()) continue;
        double lo = std::numeric_limits<double>::max(), hi = -std::numeric_limits<double>::max();
        for (const WeightedSample& w : s) {
            lo = std::min(lo, w.value);
            hi = std::max(hi, w.value);
        }
        // Shifts are bounded by the image extent, so the count stays small for any sane cell
        // size; the cap only widens the bins of an absurdly fine one instead of overflowing.
        const double bins = std::min(std::ceil((hi - lo + 4 * c) / c), double(1 << 24));
        std::vector<HistogramPeak> peaks;
        findHistogramPeaks(s, peaks, {lo - 2 * c, hi + 2 * c, static_cast<int>(bins), kDoubleEpsilon, false},
                           support[axis]);
        for (const HistogramPeak& p : peaks)
            if (std::abs(p.support - support[axis]) < kDoubleEpsilon) t[axis] = p.value;
    }

    // Back from the local frame: p1 - o = R (p2 - o) + t gives p1 = R p2 + t + o - R o.
    if (origin_.x != 0.0 || origin_.y != 0.0 || origin_.z != 0.0) {
        const double ca = std::cos(angle), sa = std::sin(angle);
        t[0] += origin_.x - (ca * origin_.x - sa * origin_.y);
        t[1] += origin_.y - (sa * origin_.x + ca * origin_.y);
    }

    ValueAndQuality<Transform3D<double>> result;
    result.value.x = t[0];
    result.value.y = t[1];
    result.value.z = t[2];
    result.value.qw = std::cos(angle / 2);
    result.value.qx = 0.0;
    result.value.qy = 0.0;
    result.value.qz = std::sin(angle / 2);
    result.quality = (support[0] + support[1] + support[2]) / 3.0;
    return result;
}

TVB::TVB(const IPointCloud& first, const IPointCloud& second, const TVBConfiguration& config)
    : impl_(new TVBImpl(first, second, config)) {}

TVB::~TVB() { delete impl_; }

ValueAndQuality<Transform3D<double>> TVB::runRegistration() { return impl_->runRegistration(); }

void TVB::setProgressObserver(std::function<void(double)> observer) {
    impl_->setProgressObserver(std::move(observer));
}

void TVB::setCancellationPoll(std::function<bool()> poll) {
    impl_->setCancellationPoll(std::move(poll));
}

}  // namespace vkr
