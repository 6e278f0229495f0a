// What a segmentation run reads from and writes into one host cloud: the model's input
// arrays, and filled scalar fields.
#pragma once

#include "model/model_info.h"

#include <oxScalarField.h>

#include <cstddef>
#include <string>
#include <vector>

class oxPointCloud;

namespace ravel::plugin {

// The cloud's intensity: a field named "intensity" with one value per point, else the
// displayed field when it has one value per point; null when there is none.
oxScalarField::Shared intensitySource(const oxPointCloud& cloud);

struct CloudArrays {
    std::vector<float> xyz;        // 3 per point, local coordinates as stored
    std::vector<float> rgb;        // 3 per point in 0..1, only for a cloud with colours
    std::vector<float> intensity;  // 1 per point, the field's values with its offset
};

// The model's inputs from the cloud; colours and intensities normalised when the model asks.
CloudArrays cloudArrays(const oxPointCloud& cloud, const oxScalarField* intensity, const ModelInfo& model);

// The wanted name when the cloud has no field of that name, else the first free
// "<wanted> (k)" for k = 2, 3, ...
std::string uniqueScalarFieldName(const oxPointCloud& cloud, const std::string& wanted);

enum class FieldWrite { Written, NotCreated, NotFilled };

// Adds a field with one value per point. A field that cannot be sized is taken off the cloud
// again: an empty field on a cloud of n points is one no later reader expects.
template <typename T>
FieldWrite addFilledField(oxPointCloud& cloud, const std::string& name, const std::vector<T>& values,
                          oxScalarField::Shared* added = nullptr);

}  // namespace ravel::plugin
