#pragma once
// The processing object of a forest-inventory run, its result records, the drawer interface
// and the point-filter predicates.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "kavel/params.hpp"
#include "kavel/tree_data.hpp"
#include "kavel/types.hpp"

namespace libkavel {

/// Result of a run; the caller tests for Success.
enum class Status : int {
  Success = 0,
  InvalidInput = 1,         ///< the input was refused before any stage ran
  NormalizationFailed = 2,  ///< height normalisation threw
  PeelingFailed = 3,        ///< stripe peeling threw
  StageFailed = 4,          ///< a later stage (individualisation .. localisation) threw
};

/// Cloud facts used by the report.
struct CloudSummary {
  std::int32_t num_points = 0;
  std::int32_t area = 0;  ///< square units (occupied 1 x 1 columns)
  double shift_x = 0.0;
  double shift_y = 0.0;
  double shift_z = 0.0;
  double scale = 1.0;
};

/// Terrain model: one vertex per cloth node (node (c, r) at row r * width + c), two triangles
/// per grid cell, and a valid flag per vertex (the node received at least one point).
struct DtmMesh {
  PointMatrix vertices;
  std::vector<std::uint64_t> triangles;
  std::vector<bool> valid;

  bool empty() const { return vertices.rows() == 0; }
};

/// Per-point labels of the stripe peeling pass and the limits they were made with.
struct StripeResult {
  Labels labels;  ///< -1 = not a stem candidate
  double lower_limit = 0.0;
  double upper_limit = 0.0;
};

class KavelProcessor;

/// Drawing interface implemented by the host side; the processing object owns it.
class KVLDrawer {
 public:
  virtual ~KVLDrawer() = default;
  /// Draws the terrain model (when not empty), the trees with their sections, Z0 and the
  /// stripe labels. Called by the host after a successful run, never by the library.
  virtual void draw(const KavelProcessor& processor, const DrawParams& draw_params) = 0;
};

/// Decides which points enter stem peeling: 0 for a point that stays, -1 for one dropped.
class FilterPredicate {
 public:
  virtual ~FilterPredicate() = default;
  /// One element per Z0 value.
  virtual Labels operator()(const PointMatrix& points, const std::vector<double>& z0) const;
};

/// Keeps the points with lower < Z0 < upper (both strict).
class StripeFilterPredicate : public FilterPredicate {
 public:
  StripeFilterPredicate(double lower, double upper) : lower_(lower), upper_(upper) {}
  Labels operator()(const PointMatrix& points, const std::vector<double>& z0) const override;

 private:
  double lower_;
  double upper_;
};

/// Keeps the points with lower < Z0 < upper and distance < half_width (all strict).
class StemFilterPredicate : public FilterPredicate {
 public:
  StemFilterPredicate(double half_width, double lower, double upper,
                      const std::vector<double>& distances)
      : half_width_(half_width), lower_(lower), upper_(upper), distances_(distances) {}
  Labels operator()(const PointMatrix& points, const std::vector<double>& z0) const override;

 private:
  double half_width_;
  double lower_;
  double upper_;
  const std::vector<double>& distances_;
};

/// The entry object of the library. The caller moves the cloud in, sets the public inputs,
/// calls run() on one worker thread and reads the results after it returned.
class KavelProcessor {
 public:
  explicit KavelProcessor(PointMatrix points);
  ~KavelProcessor();
  KavelProcessor(const KavelProcessor&) = delete;
  KavelProcessor& operator=(const KavelProcessor&) = delete;

  /// Replaces Z0 (normalised height per point).
  void setZ0(std::vector<double> z0);

  /// Runs the whole pipeline; see the pipeline driver.
  Status run();
  /// Writes the XLSX report when the export flag is set.
  void exportXlsx();

  std::filesystem::path output_path;  ///< report name without extension
  Params params;
  bool export_flag = false;
  CloudSummary cloud_summary;
  PointMatrix points;
  std::vector<double> z0;
  StripeResult stripe;
  DtmMesh dtm;
  TreeData trees;
  std::unique_ptr<KVLDrawer> drawer;
};

}  // namespace libkavel
