// k-nearest-neighbour rows within the small point sets of one patch (a few thousand points),
// answered on a uniform cell grid on the calling thread.
#pragma once

#include "spatial.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ravel {

// Every row is the row knnQueryBatch gives over a tree of the same points. The grid finds the
// k + 1 nearest points of a query exactly; that set and its order are the tree's whenever no
// two of the k nearest distances are equal and the (k+1)-th is clearly farther than the k-th.
// Other queries (ties, a near tie at the k-th place where the tree's float pruning could
// decide differently, non-finite queries) are answered by the tree itself, built on first need.
class PatchNeighbours {
public:
    // `points` (x, y, z interleaved) must outlive this object. Throws what makePointTree throws
    // for points it refuses.
    explicit PatchNeighbours(const std::vector<float>& points);
    ~PatchNeighbours();
    PatchNeighbours(const PatchNeighbours&) = delete;
    PatchNeighbours& operator=(const PatchNeighbours&) = delete;

    size_t count() const { return n_; }
    // k nearest indices of every query, row-major (row i = query i, nearest first, padded with
    // the last found when the set holds fewer than k points).
    std::vector<int64_t> query(const std::vector<float>& queries, int k) const;
    // Queries answered by the tree so far (for tests).
    size_t treeAnswers() const { return treeAnswers_; }

private:
    void answer(const float* q, size_t k, int64_t* row) const;
    void answerByTree(const float* q, size_t k, int64_t* row) const;
    int cellOf(double v, int axis) const;

    const std::vector<float>& points_;
    size_t n_ = 0;
    double lo_[3] = {0, 0, 0};
    double h_ = 1;
    double slack_ = 0;  // absolute allowance for rounding in the cell bounds
    int dims_[3] = {1, 1, 1};
    std::vector<uint32_t> cellStart_;  // per cell (x fastest), into the cell-ordered arrays
    std::vector<float> xyz_;           // points in cell order
    std::vector<uint32_t> index_;      // their indices in `points_`
    mutable std::unique_ptr<PointCloudAdaptor> adaptor_;
    mutable std::unique_ptr<PointTree> tree_;
    mutable size_t treeAnswers_ = 0;
    mutable std::vector<float> bestDist_;
    mutable std::vector<uint32_t> bestIndex_;
    mutable std::vector<double> gap_[3];  // per axis and cell: squared distance of the query to it
};

}  // namespace ravel
