/*
 * Reduces a point cloud to the centres of the occupied cells of a regular grid and records the
 * cell of each point. The cell indices of a point are packed into one 64-bit key, the keys are
 * sorted, and a prefix sum over the places where the key changes numbers the voxels. The steps are
 * parallel inside but must follow one another, since each reads what earlier ones finished. They
 * share the flag array, which first marks new voxels and then holds their running count.
 */
#include "kavel/voxelization.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_scan.h>
#include <tbb/parallel_sort.h>

#include "kavel/log.hpp"

namespace libkavel {
namespace {

// The lowest 21 bits, used to cut the x and y fields out of a key.
constexpr std::uint64_t kMask21 = 0x1FFFFF;

// The negated comparison refuses NaN as well. The resolution is a divisor later on, so zero must
// stop here.
void checkResolution(double res, const char* name) {
  if (!(res > 0.0) || !std::isfinite(res)) {
    std::ostringstream msg;
    msg << "[Voxelization] " << name << " must be a positive finite number, got " << res;
    throw std::invalid_argument(msg.str());
  }
}

// Cell count along one axis of extent `extent`; out of range when the last cell index would not
// fit its field of the key (then different cells would share a key).
void checkExtent(double lo, double hi, double res, std::uint64_t limit, const char* axis) {
  if (!std::isfinite(lo) || !std::isfinite(hi)) {
    throw std::out_of_range(std::string("[Voxelization] non-finite ") + axis + " coordinate");
  }
  // This is the index of the last cell: an extent of 10 with cells of 3 gives 3, meaning 4 cells,
  // which a limit of 4 still accepts.
  const double cells = std::floor((hi - lo) / res);
  if (!(cells < double(limit))) {
    std::ostringstream msg;
    msg << "[Voxelization] grid too large along " << axis << ": " << cells + 1 << " cells of "
        << res << " (at most " << limit << ")";
    throw std::out_of_range(msg.str());
  }
}

}  // namespace

// Voxel rows come out in key order, by z, then y, then x, and hold cell centres, not means of the
// points. The grid starts at the minimum corner of the cloud, so the cell borders move with the
// data.
std::tuple<PointMatrix, std::vector<std::uint32_t>> voxelize(const PointMatrix& points,
                                                            double res_xy, double res_z,
                                                            Executor& executor, bool verbose) {
  const auto t0 = log::Clock::now();
  if (verbose) log::info("[Voxelization] Grid size: {} x {} x {} m", res_xy, res_xy, res_z);
  checkResolution(res_xy, "res_xy");
  checkResolution(res_z, "res_z");

  const std::size_t n = std::size_t(points.rows());
  // The code below reads row 0 and flag[0] and divides by n, so an empty cloud returns here.
  if (n == 0) return {PointMatrix(0, 3), std::vector<std::uint32_t>()};
  if (n > std::size_t(std::numeric_limits<std::uint32_t>::max())) {
    throw std::out_of_range("[Voxelization] too many points for 32-bit voxel indices");
  }

  std::vector<std::int64_t> order(n);
  std::vector<std::uint64_t> keys(n);
  std::vector<std::uint32_t> flag(n, 0);
  // The first point in sorted order opens a voxel; the comparison loop starts at 1 and would not
  // mark it.
  flag[0] = 1;
  std::iota(order.begin(), order.end(), std::int64_t(0));

  double mins[3];
  double maxs[3];
  PointMatrix voxels;
  std::vector<std::uint32_t> index(n);
  std::uint32_t num_voxels = 0;

  executor.execute([&] {
    // Minimum (and maximum, for the range check) corner: one column per task.
    auto column = [&](int c) {
      double lo = points(0, c), hi = points(0, c);
      for (std::size_t i = 0; i < n; ++i) {
        const double v = points(Eigen::Index(i), c);
        // NaN is caught by the extent check: it never compares, so keep it visible.
        if (std::isnan(v)) { lo = v; hi = v; break; }
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      mins[c] = lo;
      maxs[c] = hi;
    };
    tbb::parallel_invoke([&] { column(0); }, [&] { column(1); }, [&] { column(2); });
    checkExtent(mins[0], maxs[0], res_xy, kVoxelMaxCellsXY, "x");
    checkExtent(mins[1], maxs[1], res_xy, kVoxelMaxCellsXY, "y");
    checkExtent(mins[2], maxs[2], res_z, kVoxelMaxCellsZ, "z");

    // hashing
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        const auto row = points.row(Eigen::Index(i));
        // The offset from the minimum is not negative, so the cast rounds down: an offset of 0.75
        // with cells of 0.5 gives 1.
        const std::uint64_t kx = std::uint64_t((row(0) - mins[0]) / res_xy);
        const std::uint64_t ky = std::uint64_t((row(1) - mins[1]) / res_xy);
        const std::uint64_t kz = std::uint64_t((row(2) - mins[2]) / res_z);
        // z sits above bit 42, y in bits 21 to 41 and x in bits 0 to 20. Cell x 3, y 2, z 1 gives
        // 4398046511104 + 4194304 + 3.
        keys[i] = (((kz << 21) | ky) << 21) | kx;
      }
    });

    // sort_indices
    tbb::parallel_sort(order.begin(), order.end(),
                       [&](std::int64_t a, std::int64_t b) { return keys[a] < keys[b]; });

    // unique
    tbb::parallel_for(tbb::blocked_range<std::size_t>(1, std::max<std::size_t>(n, 1)),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t s = r.begin(); s != r.end(); ++s) {
                          if (keys[order[s - 1]] != keys[order[s]]) flag[s] = 1;
                        }
                      });

    // count_voxels: inclusive prefix sum in place
    tbb::parallel_scan(
        tbb::blocked_range<std::size_t>(0, n), std::uint32_t(0),
        [&](const tbb::blocked_range<std::size_t>& r, std::uint32_t sum, bool is_final) {
          for (std::size_t s = r.begin(); s != r.end(); ++s) {
            sum += flag[s];
            // Written only in the final pass, because a range may be summed beforehand and must
            // still show its original marks then. Flags 1, 0, 1, 1 become 1, 1, 2, 3, so the last
            // entry is the number of voxels.
            if (is_final) flag[s] = sum;
          }
          return sum;
        },
        [](std::uint32_t a, std::uint32_t b) { return a + b; });
    num_voxels = flag[n - 1];

    const double cx = mins[0] + res_xy / 2.0;
    const double cy = mins[1] + res_xy / 2.0;
    const double cz = mins[2] + res_z / 2.0;
    voxels.resize(Eigen::Index(num_voxels), 3);

    // fill_vox_pc
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t s = r.begin(); s != r.end(); ++s) {
        const std::uint32_t v = flag[s] - 1;
        const std::int64_t p = order[s];
        // The sort may leave points with equal keys in any order; they get the same v, so the
        // result does not change.
        index[std::size_t(p)] = v;
        // Only the first point of a run writes the centre, so each voxel row has a single writer.
        if (s == 0 || flag[s] != flag[s - 1]) {
          const std::uint64_t key = keys[std::size_t(p)];
          const std::uint64_t kx = key & kMask21;
          const std::uint64_t ky = (key >> 21) & kMask21;
          const std::uint64_t kz = key >> 42;
          // The half cell is already in cx: kx 3 with cells of 0.5 and a minimum of 10 gives 1.5 +
          // 10.25 = 11.75.
          voxels(Eigen::Index(v), 0) = double(kx) * res_xy + cx;
          voxels(Eigen::Index(v), 1) = double(ky) * res_xy + cy;
          voxels(Eigen::Index(v), 2) = double(kz) * res_z + cz;
        }
      }
    });
  });

  if (verbose) {
    const long long ms = log::elapsedMs(t0);
    std::ostringstream line;
    line << "[Voxelization] Total time: " << ms << " ms / ";
    line.setf(std::ios::fixed);
    line.precision(3);
    line << " " << double(n) / 1000000.0 << " M points -> " << double(num_voxels) / 1000000.0
         << " M voxels (";
    line.precision(1);
    line << 100.0 * double(num_voxels) / double(n) << "%)";
    log::info_text(line.str());
  }
  return {std::move(voxels), std::move(index)};
}

}  // namespace libkavel
