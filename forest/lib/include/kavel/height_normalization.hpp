#pragma once
// Height normalisation: a cloth-simulation terrain model, optionally denoised and smoothed, and
// the height of every point above it (Z0 = z - terrain height under the point).

#include <cstdint>
#include <vector>

#include "kavel/params.hpp"
#include "kavel/processor.hpp"
#include "kavel/types.hpp"

namespace libkavel {

/// Outcome of the terrain check: the ground band's area against the cloud's area.
struct TerrainCheck {
    bool warning = false;       ///< the discrepancy reaches the tolerated fraction
    double discrepancy = 0.0;   ///< per cent of the area
    bool checked = true;        ///< false when the ground band held no point (nothing compared)
};

class HeightNormalization {
 public:
    /// The points are referenced and must outlive the object; the parameters are copied.
    HeightNormalization(const PointMatrix& points, const HeightNormalizationParams& params,
                        Executor& executor);

    /// Normalised height of every point, in point order. Throws std::runtime_error when the
    /// cloud has fewer than 3 points, when denoising keeps nothing, or when the cloth grid is
    /// refused (invalid resolution, non-finite coordinates, too many nodes).
    std::vector<double> normalize();

    /// The terrain model as a triangle mesh: two triangles per grid cell.
    DtmMesh getDtm() const;

    /// Builds the terrain vertices, valid flags and grid size from a cloth simulation.
    void runCsf(const PointMatrix& points);
    /// The points of the clusters that are kept after removing isolated noise.
    PointMatrix denoiseGround() const;
    /// Twenty passes of a Laplacian filter on the terrain heights (border nodes stay).
    void smoothDtmLaplacian();

    const PointMatrix& terrainVertices() const { return vertices_; }
    const std::vector<bool>& validFlags() const { return valid_; }
    std::uint64_t gridWidth() const { return width_; }
    std::uint64_t gridHeight() const { return height_; }

 private:
    const PointMatrix& points_;
    double cloth_resolution_;
    bool denoise_point_cloud_;
    double denoise_resolution_;
    std::uint32_t denoise_minimum_points_;
    double dtm_smooth_laplacian_lambda_;
    bool dtm_smooth_laplacian_;
    PointMatrix vertices_;
    std::vector<bool> valid_;
    std::uint64_t width_ = 0;
    std::uint64_t height_ = 0;
    Executor& executor_;
};

/// Compares the area of the a x a columns that hold points of the ground band
/// lower <= Z0 <= upper with the cloud's area. An empty band, or an area that is not positive,
/// gives checked = false with no warning (the caller reports it).
TerrainCheck checkTerrainModel(const PointMatrix& points, const std::vector<double>& z0,
                               double area, Executor& executor, double cell_size,
                               double band_lower, double band_upper, double fraction);

/// Height of the plane through three terrain vertices at (x, y). When the three are collinear
/// (or nearly so) no plane exists; the caller then picks another third vertex.
/// Returns false in that case.
bool barycentricHeight(const double* a, const double* b, const double* c, double x, double y,
                       double& height);

}  // namespace libkavel
