#pragma once
// Basic types shared by every stage of the forest-inventory library.

#include <Eigen/Core>
#include <cstdint>
#include <vector>

#include <tbb/task_arena.h>

namespace libkavel {

/// N x 3 point matrix (x, y, z per row), row-major doubles, in the cloud's local coordinates.
using PointMatrix = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
/// M x 2 matrix of horizontal positions (x, y per row).
using PointMatrix2 = Eigen::Matrix<double, Eigen::Dynamic, 2, Eigen::RowMajor>;

/// The executor of one run: every stage receives it and runs its parallel loops inside it
/// (arena.execute), so the worker threads are created once per run.
using Executor = tbb::task_arena;

/// Per-point label vector; -1 marks a point without a label.
using Labels = std::vector<std::int32_t>;

}  // namespace libkavel
