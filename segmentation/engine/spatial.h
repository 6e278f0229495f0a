// Subsampling, random draws and k-nearest-neighbour search over flat x,y,z float lists.
#pragma once

#include <nanoflann.hpp>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace ravel {

// nanoflann data source over one flat point list (x, y, z interleaved).
struct PointCloudAdaptor {
    const std::vector<float>* points = nullptr;
    explicit PointCloudAdaptor(const std::vector<float>* p) : points(p) {}
    size_t kdtree_get_point_count() const { return points->size() / 3; }
    template <typename Index, typename Dim>
    float kdtree_get_pt(Index i, Dim d) const { return (*points)[3 * static_cast<size_t>(i) + static_cast<size_t>(d)]; }
    template <class BBox>
    bool kdtree_get_bbox(BBox&) const { return false; }
};

using PointTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, PointCloudAdaptor, float, uint32_t>,
                                                      PointCloudAdaptor, 3, uint32_t>;

// Builds a tree over `adaptor` (leaf size 10, single-threaded build). Refuses point sets with
// non-finite coordinates or more points than 32-bit indices can address.
std::unique_ptr<PointTree> makePointTree(const PointCloudAdaptor& adaptor);

struct SubsampledCloud {
    std::vector<float> positions;
    std::vector<float> colours;
    std::vector<float> intensities;
    std::vector<int32_t> marks;
    std::vector<int64_t> representative;
    std::unique_ptr<PointCloudAdaptor> adaptor;
    std::unique_ptr<PointTree> tree;
    size_t count = 0;

    SubsampledCloud() = default;
    SubsampledCloud(const SubsampledCloud&) = delete;
    SubsampledCloud& operator=(const SubsampledCloud&) = delete;
};

struct SubsamplingOptions {
    int32_t mode = 0;  // 0 voxel, 1 none, 2 random, 3 farthest point
    int32_t target = 0;
    std::mt19937_64* rng = nullptr;
};

// Uniform integer in 0 .. r - 1 (r > 0) by Lemire's nearly-divisionless method.
uint64_t boundedDraw(std::mt19937_64& rng, uint64_t r);
// Uniform integer in a .. b (a <= b); the raw output for the full 64-bit range.
int64_t drawInRange(std::mt19937_64& rng, int64_t a, int64_t b);
// Shuffle used for patch indices: for i = 1 .. size - 1, j drawn in 0 .. i by rejection.
void shufflePatch(std::vector<int64_t>& values, std::mt19937_64& rng);

std::vector<int64_t> knnQuery(const PointTree& tree, size_t pointCount, const float* query, int k);
// Squared distance from `query` to point `index`, computed as the tree's searches compute it.
float treeDistance(const PointTree& tree, const float* query, size_t index);
// Indices of every point whose squared distance to `query` (as the tree computes it) is at most
// `maxSquaredDistance`, in the order the search meets them.
std::vector<int64_t> pointsWithin(const PointTree& tree, const float* query, float maxSquaredDistance);
// Order in which a batch visits its queries. Each query's row is the same either way; the
// curve order keeps the tree in cache (AsGiven is the plain order, kept for comparison).
enum class BatchOrder { Curve, AsGiven };

// k nearest indices of every query (row i = query i, nearest first, padded with the last found).
// A batch with at least one query for every 16 points searches a flat copy of the tree (below)
// made for the call; a caller that searches one tree with many batches can keep the copy itself.
std::vector<int64_t> knnQueryBatch(const PointTree& tree, size_t pointCount, const std::vector<float>& queries, int k,
                                   BatchOrder visit = BatchOrder::Curve);

// A built PointTree copied into one flat block laid out for searching: nodes in depth-first
// order (the first child right after its parent), each leaf's points stored inside the leaf
// (x, y, z and index in runs of four), so a leaf costs two or three adjacent cache lines instead
// of one scattered line per point. Every query visits the same nodes and points in the same
// order, with the same arithmetic, as a search of the tree it was copied from, so its rows are
// the same, ties included. The copy does not follow later changes of the tree's points.
class FlatPointTree {
public:
    explicit FlatPointTree(const PointTree& tree);
    size_t size() const { return count_; }
    // Bytes the copy holds.
    size_t bytes() const { return 16 * units_; }

private:
    friend struct FlatTreeSearch;
    // Units of four 32-bit words. Inner node: split low, split high (float bits), unit of the
    // second child, split axis (0 .. 2). Leaf: three unused words, (point count << 2) | 3, then
    // the x, y, z and index runs of the count rounded up to four.
    std::unique_ptr<uint32_t[]> words_;
    size_t units_ = 0;
    float rootLow_[3] = {0, 0, 0}, rootHigh_[3] = {0, 0, 0};
    size_t count_ = 0;
};

std::vector<int64_t> knnQuery(const FlatPointTree& tree, size_t pointCount, const float* query, int k);
// Same rows as the PointTree overload for the tree the flat copy was made from.
std::vector<int64_t> knnQueryBatch(const FlatPointTree& tree, size_t pointCount, const std::vector<float>& queries,
                                   int k, BatchOrder visit = BatchOrder::Curve);

std::vector<int64_t> knnSearch(const std::vector<float>& points, const std::vector<float>& queries, int k);
std::vector<int64_t> farthestPointSampling(const std::vector<float>& points, int64_t target, std::mt19937_64& rng,
                                           int64_t startIndex = -1);
// The same picks by the plain point-by-point loop, from a given start (0 <= startIndex < point
// count, 0 < target < point count): for clouds beyond the lanes' 32-bit indices.
std::vector<int64_t> farthestPointSamplingPlain(const std::vector<float>& points, int64_t target, int64_t startIndex);
std::vector<int64_t> randomSubsample(int64_t count, int64_t target, std::mt19937_64& rng);
std::unique_ptr<SubsampledCloud> subsampleCloud(const std::vector<float>& positions, const std::vector<float>& colours,
                                                const std::vector<float>& intensities, const std::vector<int32_t>& marks,
                                                double voxelSize, bool shiftToMinimum, const SubsamplingOptions& options);

// Hash of a voxel key (three 64-bit integers).
uint64_t voxelKeyHash(int64_t kx, int64_t ky, int64_t kz);

}  // namespace ravel
