/*
 * Turns raw elevations into heights above ground. A cloth is simulated over the cloud, first
 * stripped of small clusters if asked, and its grid may then be smoothed. Each input point next
 * gets a ground height interpolated from nearby grid vertices, which is subtracted from its z. The
 * cloth step fills the vertex, validity and grid size members that smoothing, interpolation and
 * mesh export all read, so normalize() has to run before getDtm() can return the terrain. A
 * separate check compares the area covered by near-ground points with an expected area.
 */
#include "kavel/height_normalization.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "kavel/cloth_simulation.hpp"
#include "kavel/connected_components.hpp"
#include "kavel/kdtree.hpp"
#include "kavel/log.hpp"
#include "kavel/voxelization.hpp"

namespace libkavel {

namespace {

// Nearest vertices searched when the three nearest are collinear.
constexpr std::size_t kFallbackNeighbours = 12;

}  // namespace

bool barycentricHeight(const double* a, const double* b, const double* c, double x, double y,
                       double& height) {
    const double bx = b[0] - a[0], by = b[1] - a[1];
    const double cx = c[0] - a[0], cy = c[1] - a[1];
    const double det = cy * bx - by * cx;
    // det is |AB| |AC| sin(angle): three vertices on one line give no plane.
    const double scale = std::sqrt((bx * bx + by * by) * (cx * cx + cy * cy));
    // Scaling the threshold by the edge lengths makes the test independent of grid spacing. The
    // negated form also rejects NaN and coincident vertices, where both sides are 0.
    if (!(std::fabs(det) > 1e-9 * scale)) return false;
    const double dx = x - a[0];
    const double dy = y - a[1];
    const double wb = (dx * cy - dy * cx) / det;
    const double wc = (dy * bx - dx * by) / det;
    height = (1.0 - wb - wc) * a[2] + wb * b[2] + wc * c[2];
    return true;
}

HeightNormalization::HeightNormalization(const PointMatrix& points,
                                         const HeightNormalizationParams& params,
                                         Executor& executor)
    : points_(points),
      cloth_resolution_(params.cloth_resolution),
      denoise_point_cloud_(params.denoise_point_cloud),
      denoise_resolution_(params.denoise_resolution),
      denoise_minimum_points_(params.denoise_minimum_points),
      dtm_smooth_laplacian_lambda_(params.dtm_smooth_laplacian_lambda),
      dtm_smooth_laplacian_(params.dtm_smooth_laplacian),
      executor_(executor) {}

std::vector<double> HeightNormalization::normalize() {
    log::info("[HeighNorm] Computing normalization with CSF algorithm...");
    // Tested before the simulation: a cloth over fewer than three points has no terrain to
    // interpolate from.
    if (points_.rows() < 3) throw std::runtime_error("Input DTM too small (less than 3 points).");

    // Denoising affects just the cloth input; the loop below still yields one height for every
    // original point, in input order.
    if (denoise_point_cloud_) {
        const PointMatrix kept = denoiseGround();
        runCsf(kept);
    } else {
        runCsf(points_);
    }
    if (dtm_smooth_laplacian_) smoothDtmLaplacian();

    const Eigen::Index m = vertices_.rows();
    PointMatrix2 plane(m, 2);
    for (Eigen::Index i = 0; i < m; ++i) {
        plane(i, 0) = vertices_(i, 0);
        plane(i, 1) = vertices_(i, 1);
    }
    // The x, y of the terrain vertices; the constructor builds the index (on the calling thread).
    const RowMajorAdaptor<2> adaptor{plane.data(), static_cast<std::size_t>(m)};
    // The index reads coordinates through a pointer into plane, so plane must stay alive and
    // unresized while the tree is searched.
    const RowMajorKdTree<2> tree(2, adaptor, nanoflann::KDTreeSingleIndexAdaptorParams(10));

    log::info("[HeighNorm] Normalization using barycentric interpolation");
    const std::size_t n = static_cast<std::size_t>(points_.rows());
    std::vector<double> z0(n);
    // A grid can hold fewer than 12 vertices, and the search buffers hold no more than 12.
    const std::size_t want = std::min<std::size_t>(kFallbackNeighbours, static_cast<std::size_t>(m));
    executor_.execute([&] {
        // Tasks share the tree and vertices read-only, keep their own search buffers and write
        // distinct z0 elements, so no locking is needed.
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, n, 1024),
            [&](const tbb::blocked_range<std::size_t>& range) {
                std::uint32_t idx[kFallbackNeighbours];
                double dist[kFallbackNeighbours];
                for (std::size_t i = range.begin(); i != range.end(); ++i) {
                    const double q[2] = {points_(Eigen::Index(i), 0), points_(Eigen::Index(i), 1)};
                    const double z = points_(Eigen::Index(i), 2);
                    std::size_t found = tree.knnSearch(q, std::min<std::size_t>(3, want), idx, dist);
                    // Passes a pointer to three consecutive doubles, which relies on each vertex
                    // row being contiguous in memory.
                    auto vertex = [&](std::uint32_t k) { return &vertices_(Eigen::Index(k), 0); };
                    double ground = 0.0;
                    bool ok = found == 3 &&
                              barycentricHeight(vertex(idx[0]), vertex(idx[1]), vertex(idx[2]), q[0],
                                                q[1], ground);
                    if (!ok && found >= 2) {
                        // The three nearest vertices lie on one grid line (a point on a node
                        // row or column): take the next nearest vertex off that line.
                        found = tree.knnSearch(q, want, idx, dist);
                        // The two nearest vertices stay fixed while the third is tried in order of
                        // distance, so the first vertex off their line wins.
                        for (std::size_t k = 2; k < found && !ok; ++k)
                            ok = barycentricHeight(vertex(idx[0]), vertex(idx[1]), vertex(idx[k]),
                                                   q[0], q[1], ground);
                    }
                    // With no usable triangle, the nearest vertex's height stands in for the
                    // plane.
                    if (!ok) ground = found > 0 ? vertices_(Eigen::Index(idx[0]), 2) : 0.0;
                    z0[i] = z - ground;
                }
            },
            tbb::static_partitioner());
    });
    log::info("[HeighNorm] End CSF computation...");
    return z0;
}

void HeightNormalization::runCsf(const PointMatrix& points) {
    ClothSettings settings;
    settings.cloth_resolution = cloth_resolution_;
    settings.threads = std::max(1, executor_.max_concurrency());
    settings.points.resize(static_cast<std::size_t>(points.rows()));
    // The cloth works with height as its second coordinate and upside down, so the ground becomes
    // the upper surface. A point (3,4,10) goes in as {3,-10,4}; a node resting there has height
    // -10, which the loop below negates back to 10. Both sign flips must change together.
    for (Eigen::Index i = 0; i < points.rows(); ++i)
        settings.points[std::size_t(i)] = {points(i, 0), -points(i, 2), points(i, 1)};
    const ClothGrid grid = simulateCloth(settings);
    settings.points = {};

    width_ = grid.columns;
    height_ = grid.rows;
    log::info("[HeighNorm] CSF grid size {}x{}", width_, height_);
    vertices_.resize(static_cast<Eigen::Index>(grid.nodes.size()), 3);
    valid_.assign(grid.nodes.size(), false);
    for (std::size_t i = 0; i < grid.nodes.size(); ++i) {
        const ClothNode& node = grid.nodes[i];
        vertices_(Eigen::Index(i), 0) = node.x;
        vertices_(Eigen::Index(i), 1) = node.d;
        vertices_(Eigen::Index(i), 2) = -node.height;
        valid_[i] = node.has_point;
    }
}

// Clusters occupied voxels and keeps the points of large enough clusters, in their original order.
// The same minimum serves twice: as the neighbour count for a core voxel and as the point count a
// cluster must exceed.
PointMatrix HeightNormalization::denoiseGround() const {
    auto [voxels, index] =
        voxelize(points_, denoise_resolution_, denoise_resolution_, executor_, true);
    const Labels labels = connected_components(voxels, voxelAdjacencyRadius(denoise_resolution_),
                                               denoise_minimum_points_, executor_);
    std::unordered_map<std::int32_t, std::uint64_t> counts;
    // Counts points, not voxels: index gives each point's voxel, so a voxel holding 50 points adds
    // 50 to its cluster.
    for (std::uint32_t v : index) ++counts[labels[v]];
    if (counts.size() == 1 && counts.begin()->first == -1)
        throw std::runtime_error("No valid clusters found.");
    std::set<std::int32_t> kept;
    // The comparison is strict, so with a minimum of 3 a cluster of exactly 3 points is dropped.
    // Label 0 is a real cluster; negative labels are noise.
    for (const auto& [label, count] : counts)
        if (label >= 0 && count > denoise_minimum_points_) kept.insert(label);

    std::vector<Eigen::Index> rows;
    for (std::size_t i = 0; i < index.size(); ++i)
        if (kept.count(labels[index[i]])) rows.push_back(Eigen::Index(i));
    // Clusters that all fall short of the minimum leave nothing to lay the cloth on.
    if (rows.size() < 3) throw std::runtime_error("No valid clusters found.");
    return points_(rows, Eigen::all);
}

// Moves each interior height towards the mean of its eight neighbours by the factor lambda. A
// height of 2 among neighbours at 1 becomes 1.5 with lambda 0.5.
void HeightNormalization::smoothDtmLaplacian() {
    log::info("[HeighNorm] smooth DTM using Laplacian filter");
    const std::size_t w = width_, h = height_;
    std::vector<double> cur(static_cast<std::size_t>(vertices_.rows()));
    for (std::size_t i = 0; i < cur.size(); ++i) cur[i] = vertices_(Eigen::Index(i), 2);
    // Starting as a copy matters: border nodes are never written, so both buffers must already
    // hold their heights before the swaps.
    std::vector<double> next = cur;
    const double lambda = dtm_smooth_laplacian_lambda_;
    for (int pass = 0; pass < 20; ++pass) {
        // Writing the bound as r + 1 < h avoids unsigned wrap-around when the grid has no rows.
        for (std::size_t r = 1; r + 1 < h; ++r) {
            for (std::size_t c = 1; c + 1 < w; ++c) {
                const std::size_t i = r * w + c;
                const double sum = cur[i - 1] + cur[i + 1] + cur[i - w] + cur[i + w] +
                                   cur[i - w - 1] + cur[i - w + 1] + cur[i + w - 1] +
                                   cur[i + w + 1];
                next[i] = cur[i] + lambda * 0.125 * (sum - 8.0 * cur[i]);
            }
        }
        // Every pass reads just the previous pass's heights, and after the last swap cur holds the
        // result.
        std::swap(cur, next);
    }
    for (std::size_t i = 0; i < cur.size(); ++i) vertices_(Eigen::Index(i), 2) = cur[i];
}

// Splits each grid cell into two triangles sharing a diagonal. With w = 3, cell i=1, j=1 has c = 4
// and gives (4,5,7) and (7,5,8) from offset 18. A grid narrower than two nodes either way gets
// vertices but no triangles.
DtmMesh HeightNormalization::getDtm() const {
    DtmMesh mesh;
    const std::uint64_t w = width_, h = height_;
    if (w >= 2 && h >= 2) {
        mesh.triangles.resize(6 * (w - 1) * (h - 1));
        for (std::uint64_t i = 0; i + 1 < w; ++i) {
            for (std::uint64_t j = 0; j + 1 < h; ++j) {
                const std::uint64_t c = i + j * w;
                std::uint64_t* t = &mesh.triangles[6 * (i + j * (w - 1))];
                t[0] = c;
                t[1] = c + 1;
                t[2] = c + w;
                t[3] = c + w;
                t[4] = c + 1;
                t[5] = c + w + 1;
            }
        }
    }
    mesh.vertices = vertices_;
    mesh.valid = valid_;
    return mesh;
}

// Estimates ground coverage from the cells occupied by points whose normalized height lies in the
// band, both limits included.
TerrainCheck checkTerrainModel(const PointMatrix& points, const std::vector<double>& z0,
                               double area, Executor& executor, double cell_size,
                               double band_lower, double band_upper, double fraction) {
    TerrainCheck result;
    const std::size_t n = std::min(static_cast<std::size_t>(points.rows()), z0.size());
    std::vector<Eigen::Index> rows;
    for (std::size_t i = 0; i < n; ++i)
        if (band_lower <= z0[i] && z0[i] <= band_upper) rows.push_back(Eigen::Index(i));
    // The negated test also catches a NaN area, and it guards the division by area below.
    if (rows.empty() || !(area > 0.0)) {
        result.checked = false;
        return result;
    }
    PointMatrix band(static_cast<Eigen::Index>(rows.size()), 3);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        band(Eigen::Index(k), 0) = points(rows[k], 0);
        band(Eigen::Index(k), 1) = points(rows[k], 1);
        band(Eigen::Index(k), 2) = z0[std::size_t(rows[k])];
    }
    // The cell height slightly exceeds the band, so a column of points is not cut into many layers
    // that would count the same ground repeatedly.
    const auto [voxels, index] =
        voxelize(band, cell_size, (band_upper - band_lower) * 1.01, executor, false);
    const double covered = static_cast<double>(voxels.rows()) * cell_size * cell_size;
    const double gap = std::fabs(area - covered);
    // Too much coverage counts like too little. For area 100, covered 60 and fraction 0.5, the gap
    // of 40 stays below 50, so there is no warning and the discrepancy is 40 percent.
    result.warning = gap >= area * fraction;
    result.discrepancy = gap * 100.0 / area;
    return result;
}

}  // namespace libkavel
