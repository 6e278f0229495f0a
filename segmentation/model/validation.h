// Checks of a model description against a session's graph and a cloud's attributes.
#pragma once

#include "model_info.h"

#include <string>
#include <vector>

namespace ravel {

std::string validateModel(ModelInfo& model, const SessionIO& io);
int64_t fixedInputPoints(const SessionIO& io, const std::string& name);
std::string checkCloudFeatures(const ModelInfo& model, bool hasColours, bool hasIntensity);
std::vector<std::string> gpuProvidersForModel(const ModelInfo& model);

}  // namespace ravel
