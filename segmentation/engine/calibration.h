// Warm-up inference on synthetic inputs and the choice of the patch batch size.
#pragma once

#include "../model/model_info.h"
#include "inference_session.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ravel {

std::vector<Tensor> makeProbeInputs(InferenceSession& session, const ModelInfo& model, int64_t batchSize,
                                    std::vector<std::vector<float>>& floatStorage,
                                    std::vector<std::vector<int64_t>>& int64Storage, std::string* message = nullptr,
                                    std::vector<std::vector<int32_t>>* int32Storage = nullptr);
bool warmUpSession(InferenceSession& session, const ModelInfo& model, std::string* message = nullptr);

// Monotonic clock of the calibration in nanoseconds; replaceable so that the choice rule can
// be driven by known timings.
using CalibrationClock = std::function<int64_t()>;
int64_t steadyClockNanoseconds();

int calibrateBatchSize(InferenceSession& session, const ModelInfo& model, std::string* notes = nullptr,
                       const CalibrationClock& clock = steadyClockNanoseconds);
std::string calibrationFailureNote(const std::vector<int>& failedSizes, int chosen, const std::string& error);

}  // namespace ravel
