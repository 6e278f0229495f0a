#pragma once
// Pipeline driver helpers: the input checks that KavelProcessor::run makes before any stage, the
// extra result codes, and the worker count of a run's executor.

#include <string>

#include "kavel/processor.hpp"

namespace libkavel {

/// The run refused its input before any stage ran (the error line says why).
inline constexpr Status kStatusInvalidInput = Status::InvalidInput;
/// A stage after stripe peeling threw; its message is logged.
inline constexpr Status kStatusStageFailed = Status::StageFailed;

/// Smallest accepted resolution or interval (m): finer grids would allocate without bound.
inline constexpr double kMinimumResolution = 1e-3;

/// Address quoted by the terrain-model warning: the section on the cloth resolution of the
/// tutorial page that the plug-in's Tutorial button opens (a page of this project's sources).
inline constexpr const char* kTerrainTutorialAddress =
    "forest/plugin/doc/tutorial.md#choosing-the-cloth-resolution";

/// Why the processing object's inputs cannot be run, or an empty text when they can.
std::string validateRunInput(const KavelProcessor& processor);

/// Workers of a run's executor: the hardware thread count, capped by an active
/// tbb::global_control limit on parallelism, and at least 1.
int pipelineWorkerCount();

}  // namespace libkavel
