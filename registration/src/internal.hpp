#pragma once
// Internal helpers of the registration library, shared by its sources and its tests.

#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "vkr/types.hpp"

#include <opencv2/core.hpp>

namespace vkr {

inline constexpr double kDoubleEpsilon = 2.220446049250313e-16;

// Points the passes over a cloud read ahead per block: few enough blocks per pass that the
// workers' hand-offs stay cheap, small enough that the block being read and the block being
// taken apart, with their bookkeeping, stay in the shared cache for both clouds at once.
inline constexpr std::size_t kReadAhead = std::size_t(1) << 18;

// Runs read() on the calling thread while work() runs on a helper thread, and returns when
// both are done: a pass reads its source's next block while the previous one is processed.
// A failure of work() is reported before one of read(), as when work() runs first; without a
// helper thread the two run one after the other.
template <typename Read, typename Work>
void alongside(Read&& read, Work&& work) {
    std::exception_ptr workFailure;
    std::thread helper;
    try {
        helper = std::thread([&] {
            try {
                work();
            } catch (...) {
                workFailure = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        work();
        read();
        return;
    }
    std::exception_ptr readFailure;
    try {
        read();
    } catch (...) {
        readFailure = std::current_exception();
    }
    helper.join();
    if (workFailure) std::rethrow_exception(workFailure);
    if (readFailure) std::rethrow_exception(readFailure);
}

// Runs body over sub-ranges of range on up to cv::getNumThreads() threads, on one thread
// below two. For the passes over the clouds, which run side by side: unlike the image
// library's parallel loop, which runs a loop entered while another thread's loop is running
// on the caller's thread alone, loops entered from several threads at once share the workers.
void passParallelFor(const cv::Range& range, const std::function<void(const cv::Range&)>& body);

// Visits every finite point of one pass over a cloud.
template <typename F>
void forEachPoint(const IPointCloud& cloud, F&& f) {
    CloudPoint p;
    bool last = false;
    while (!last) {
        last = cloud.next(p);
        if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) f(p);
    }
}

// The points of a cloud the registration works on: one point per cube of the cell size (the
// first the cloud delivers in each cube), chosen during the first pass and recorded as one bit
// per point of the pass, so that every later pass delivers the same points. Dense scans are
// far denser next to the scanner than elsewhere; without the thinning the images show little
// but the scanner positions. Points too far out for a cube index are kept.
class PointSelection {
public:
    bool selected(std::size_t i) const {
        return i >= count_ || ((bits_[i >> 6] >> (i & 63)) & 1u) != 0;
    }
    std::size_t size() const { return count_; }
    std::size_t selectedCount() const { return selected_; }
    // Mean of the selected finite points (those within 1e12 of the first one).
    CloudPoint mean() const;

private:
    friend class ThinningCloud;
    // Counts a kept finite point and adds it to the mean.
    void addSelected(const CloudPoint& point);

    std::vector<std::uint64_t> bits_;
    std::size_t count_ = 0;
    std::size_t selected_ = 0;
    CloudPoint anchor_;
    double sum_[3] = {0, 0, 0};
    std::size_t summed_ = 0;
};

// Wraps a cloud for its first pass: delivers the first finite point of every cube of edge
// cell and a non-finite point (skipped by every stage) for the others, and records the choice
// into a PointSelection. The cube table lives only as long as this object.
//
// The source is read ahead in blocks on the calling thread. Each block's cube digests are
// formed in parallel, and the first-seen test runs in parallel over shards of the digest space
// (every shard owns its table and walks the block in delivery order), so a point is kept
// exactly when no earlier point of the pass shares its digest, whatever the thread count.
class ThinningCloud : public IPointCloud {
public:
    ThinningCloud(const IPointCloud& source, double cell, PointSelection& selection);
    ~ThinningCloud() override;
    bool next(CloudPoint& point) const override;

    // Runs one whole pass itself, recording the choice as next() does, and hands every block
    // read to sink(points, kept, n), one block after the other and in delivery order: the
    // points as the source delivered them, bit i % 64 of kept[i / 64] set for those next() would
    // deliver as they are (non-finite ones among them). For consumers that need no per-point
    // call and can take the block apart in parallel. With more than one thread the source's next block is read
    // on this thread while a helper thread processes the block before it and calls sink.
    template <typename Sink>
    void pass(Sink&& sink) const {
        const bool overlap = parallelPass();
        served_ = 0;
        fill(block_, blockHasLast_);
        for (;;) {
            const bool more = !blockHasLast_;
            bool aheadHasLast = false;
            auto work = [&] {
                processBlock();
                recordBlock();
                sink(block_.data(), kept_.data(), block_.size());
            };
            auto read = [&] {
                if (more) fill(ahead_, aheadHasLast);
            };
            if (overlap && more) {
                alongside(read, work);
            } else {
                work();
                read();
            }
            if (!more) break;
            block_.swap(ahead_);
            blockHasLast_ = aheadHasLast;
        }
        block_.clear();
        served_ = 0;
    }

    static constexpr std::size_t kShards = 64;
    static constexpr std::size_t kChunks = 256;  // of a block, for sorting it by shard

private:
    struct Shard {
        std::vector<std::uint64_t> table;
        std::size_t used = 0;
        // Digests the shard met lately, each in the slot of a few of its bits (0: none). A
        // scanner's next column meets most cubes of the one before, so most look-ups end here.
        std::vector<std::uint64_t> recent;
        void reserve(std::size_t more);  // room for `more` further digests without growing
        bool insert(std::uint64_t key);
    };
    static bool parallelPass();  // whether the image library may use more than one thread
    void fill(std::vector<CloudPoint>& block, bool& hasLast) const;  // the source's next block
    void processBlock() const;  // the cube digests and the first-seen test of block_
    void readBlock() const;     // fill and process block_
    void recordBlock() const;   // the selection bits and mean of a whole block

    const IPointCloud* source_;
    double inverseCell_;
    PointSelection* selection_;
    mutable std::vector<Shard> shards_;
    mutable std::vector<CloudPoint> block_;
    mutable std::vector<CloudPoint> ahead_;  // the next block, read while block_ is processed
    mutable std::vector<std::uint64_t> keys_;  // 0: no cube (non-finite or too far out)
    mutable std::vector<std::uint8_t> keep_;
    mutable std::vector<std::uint64_t> kept_;  // keep_ as one bit per point
    struct ChunkEnds {
        std::uint64_t first = 0;  // the chunk's first digest not repeating the one before it
        std::uint64_t last = 0;   // its last digest
        std::uint32_t firstAt = 0;
    };
    mutable std::vector<std::uint32_t> counts_;      // per chunk and shard
    mutable std::vector<ChunkEnds> chunkEnds_;
    mutable std::vector<std::uint32_t> shardStart_;  // into order_
    mutable std::vector<std::uint32_t> order_;       // block indexes by shard, each in order
    mutable std::vector<std::uint64_t> orderKeys_;   // their digests
    mutable std::size_t served_ = 0;
    mutable bool blockHasLast_ = false;
    mutable std::uint64_t lastKey_ = 0;  // digest of the last point with a cube, over blocks
};

// Wraps a cloud for a later pass: delivers the points of the selection, moved by -offset, and
// a non-finite point for the others.
class SelectedCloud : public IPointCloud {
public:
    SelectedCloud(const IPointCloud& source, const PointSelection& selection, const CloudPoint& offset)
        : source_(&source), selection_(&selection), offset_(offset) {}
    bool next(CloudPoint& point) const override {
        const bool last = source_->next(point);
        const std::size_t i = index_++;
        if (last) index_ = 0;
        if (!selection_->selected(i)) {
            point.x = std::numeric_limits<double>::quiet_NaN();
        } else {
            point.x -= offset_.x;
            point.y -= offset_.y;
            point.z -= offset_.z;
        }
        return last;
    }

private:
    const IPointCloud* source_;
    const PointSelection* selection_;
    CloudPoint offset_;
    mutable std::size_t index_ = 0;
};

struct WeightedSample {
    double value;
    double weight;
};

struct HistogramPeakParameters {
    double min;
    double max;       // the range [min, max) is covered
    int bins;         // the histogram uses 2 * bins sub-bins
    double minSupport;
    bool circular;
};

struct HistogramPeak {
    double value;
    double support;
};

// Votes weighted samples into peaks, appended to peaks; maxSupport is the largest support
// appended (0 when none). No peak for bins < 1, an empty range or non-finite samples.
void findHistogramPeaks(const std::vector<WeightedSample>& samples,
                        std::vector<HistogramPeak>& peaks, const HistogramPeakParameters& params,
                        double& maxSupport);

int positiveModulo(int a, int b);
double wrapAngleNear(double angle, double centre, double period, bool toFullTurn);

struct SSDMinimum {
    double x;
    double y;
    double value;
};
SSDMinimum findMinimumSSDShift(const cv::Mat& first, const cv::Mat& second, cv::Point lower,
                               cv::Point upper, bool cyclic, bool normalize);

// Phase correlation of second against first; implausible shifts and responses become 0.
cv::Point2d correlateImages(const cv::Mat& first, const cv::Mat& second, const cv::Mat& window,
                            double* response);

// Scales an image to [0, 1] in place.
void normalizeImage(cv::Mat& image);

// Runs cv::kmeans with a fixed random state and restores the thread's generator afterwards,
// so that repeated runs give the same clusters.
class ScopedFixedRng {
public:
    ScopedFixedRng();
    ~ScopedFixedRng();
    ScopedFixedRng(const ScopedFixedRng&) = delete;
    ScopedFixedRng& operator=(const ScopedFixedRng&) = delete;

private:
    std::uint64_t saved_;
};

}  // namespace vkr
