/*
 * Moves data between a host cloud and a segmentation run. On the way in, intensitySource picks a
 * scalar field and cloudArrays copies it with coordinates and colours into flat float arrays for
 * the model. On the way out, uniqueScalarFieldName finds a free name and addFilledField creates
 * and fills the field. Colours and intensities share one normalisation; coordinates are copied
 * unchanged.
 */
#include "cloud_io.h"

#include <oxPointCloud.h>

namespace ravel::plugin {

oxScalarField::Shared intensitySource(const oxPointCloud& cloud) {
    const size_t n = cloud.size();
    const int index = cloud.getScalarFieldIndexByName("intensity");
    if (index >= 0) {
        oxScalarField::Shared field = cloud.getOXScalarField(index);
        // A field of the right name but the wrong length is passed over, and the displayed field
        // gets its chance.
        if (field && field->size() == n) return field;
    }
    oxScalarField::Shared shown = cloud.getCurrentDisplayedScalarField();
    if (shown && shown->size() == n) return shown;
    return {};
}

CloudArrays cloudArrays(const oxPointCloud& cloud, const oxScalarField* intensity, const ModelInfo& model) {
    const size_t n = cloud.size();
    CloudArrays a;
    a.xyz.resize(3 * n);
    const std::vector<oxVec3f>& points = cloud.points();
    for (size_t i = 0; i < n; ++i) {
        a.xyz[3 * i] = points[i].x;
        a.xyz[3 * i + 1] = points[i].y;
        a.xyz[3 * i + 2] = points[i].z;
    }
    const bool normalize = model.normalize_feat;
    const double bias = model.feat_bias;
    // A scale of zero would divide by zero, so it is replaced by 1 and only the bias acts.
    const double scale = model.feat_scale == 0.0 ? 1.0 : model.feat_scale;
    auto feature = [&](float v) {
        return normalize ? static_cast<float>((static_cast<double>(v) - bias) / scale) : v;
    };
    if (cloud.hasColors()) {
        a.rgb.resize(3 * n);
        for (size_t i = 0; i < n; ++i) {
            const oxRgb& c = cloud.getPointColor(static_cast<unsigned>(i));
            // Channels are brought to 0..1 before normalising, so bias and scale refer to that
            // range: with both at 0.5, a channel of 255 becomes 1 and a channel of 0 becomes -1.
            a.rgb[3 * i] = feature(c.r / 255.0f);
            a.rgb[3 * i + 1] = feature(c.g / 255.0f);
            a.rgb[3 * i + 2] = feature(c.b / 255.0f);
        }
    }
    if (intensity) {
        a.intensity.resize(n);
        const double offset = intensity->getOffset();
        const std::vector<float>& local = intensity->localValues();
        // The field must hold at least n values, which intensitySource ensures. The offset is
        // added in double before narrowing to float.
        for (size_t i = 0; i < n; ++i) a.intensity[i] = feature(static_cast<float>(local[i] + offset));
    }
    return a;
}

std::string uniqueScalarFieldName(const oxPointCloud& cloud, const std::string& wanted) {
    if (cloud.getScalarFieldIndexByName(wanted) < 0) return wanted;
    // If "class" is taken, "class (2)" is tried next. The loop ends because a cloud has finitely
    // many fields.
    for (unsigned long long k = 2;; ++k) {
        const std::string candidate = wanted + " (" + std::to_string(k) + ")";
        if (cloud.getScalarFieldIndexByName(candidate) < 0) return candidate;
    }
}

template <typename T>
FieldWrite addFilledField(oxPointCloud& cloud, const std::string& name, const std::vector<T>& values,
                          oxScalarField::Shared* added) {
    const int index = cloud.addScalarField(name);
    if (index < 0) return FieldWrite::NotCreated;
    const oxScalarField::Shared field = cloud.getOXScalarField(index);
    const size_t n = values.size();
    if (!field || !field->resizeSafe(n, false, 0)) {
        cloud.deleteScalarField(index);
        return FieldWrite::NotFilled;
    }
    for (size_t i = 0; i < n; ++i) field->setValue(i, static_cast<double>(values[i]));
    // The range is computed after the last value is written, so that it reflects the filled data.
    field->computeMinAndMax();
    if (added) *added = field;
    return FieldWrite::Written;
}

// The template body lives in this source file, so another value type needs its own instantiation
// here or its callers will not link.
template FieldWrite addFilledField<int>(oxPointCloud&, const std::string&, const std::vector<int>&,
                                        oxScalarField::Shared*);
template FieldWrite addFilledField<float>(oxPointCloud&, const std::string&, const std::vector<float>&,
                                          oxScalarField::Shared*);

}  // namespace ravel::plugin
