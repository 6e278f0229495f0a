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

/// Where the terrain-model warning sends the user: the section on the cloth resolution of the
/// tutorial that the dialog's Tutorial button opens (the page ships inside the plug-in, so no
/// file path or address would hold everywhere).
inline constexpr const char* kTerrainTutorialAddress =
    "(Kavel dialog: Tutorial button, section \"Choosing the cloth resolution\")";

/// Why the processing object's inputs cannot be run, or an empty text when they can.
std::string validateRunInput(const KavelProcessor& processor);

/// Workers of a run's executor: the hardware thread count, capped by an active
/// tbb::global_control limit on parallelism, and at least 1.
int pipelineWorkerCount();

}  // namespace libkavel
