// The shared description of an ONNX segmentation model.
#pragma once

#include "../engine/inference_session.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>
#include <vector>

namespace ravel {

// Bits of ModelInfo::given: which keys a manifest (or the run) gave explicitly.
enum GivenBit : uint32_t {
    // Each key owns one bit, so several combine with | in a single uint32_t: in_channels and
    // num_classes together give 0x2 | 0x4 = 0x6. A new key needs an unused bit, the next being
    // 0x100000.
    kGivenModelName = 0x1,
    kGivenInChannels = 0x2,
    kGivenNumClasses = 0x4,
    kGivenNumPoints = 0x8,
    kGivenVoxelSize = 0x10,
    kGivenShiftMin = 0x20,
    kGivenRecenter = 0x40,
    kGivenNormalize = 0x80,
    kGivenFeatureColumns = 0x100,
    kGivenLabelValues = 0x200,
    kGivenLabelNames = 0x400,
    kGivenStageNpoints = 0x800,
    kGivenNumNeighbors = 0x1000,
    kGivenFeatureMode = 0x2000,
    kGivenOutputKind = 0x4000,
    kGivenSubsampling = 0x8000,
    kGivenAdapterId = 0x10000,
    kGivenWindow = 0x20000,
    kGivenCaps = 0x40000,
    kGivenExecution = 0x80000,
};

// Many fields start from a default, so a value alone does not tell whether it was declared:
// in_channels is 3 by default and also when a manifest says 3.
struct ModelInfo {
    QString model_name = QStringLiteral("FKAConv");
    QString adapter_id;
    int32_t in_channels = 3;
    int32_t num_classes = 2;
    int32_t num_points = 2500;
    double voxel_size = 0.0;
    QString feature_mode = QStringLiteral("xyz");
    std::vector<int32_t> stage_npoints;
    int32_t num_neighbors = 16;
    bool shift_min = false;
    bool recenter = true;
    bool normalize_points = false;
    bool normalize_feat = false;
    double feat_bias = 0.0;
    double feat_scale = 1.0;
    std::vector<std::string> feature_columns;
    std::vector<int32_t> label_values;
    std::vector<std::string> label_names;
    // setGraphIO overwrites this list and the three below it together, so after a call they
    // describe the same session.
    std::vector<std::string> input_names;
    std::vector<std::string> input_types;
    std::vector<std::vector<int64_t>> input_shapes;
    std::vector<std::vector<int64_t>> output_shapes;
    int32_t output_kind = 0;   // 0 logits, 1 probabilities
    int32_t execution = 0;     // 0 auto, 1 cpu, 2 gpu, 3 cuda, 4 dml
    int32_t graph_patch_points = 0;
    int32_t subsampling = 0;   // 0 voxel, 1 none, 2 random, 3 fps
    int32_t subsampling_target = 0;
    std::vector<float> car_window;
    std::vector<float> car_quant;
    std::vector<float> sph_window;
    std::vector<float> sph_quant;
    std::vector<int64_t> caps_c;
    std::vector<int64_t> caps_w;
    std::vector<int64_t> caps_m;
    QStringList manifest_errors;
    bool from_sidecar = false;
    bool from_embedded = false;
    // Test it with a mask: given & kGivenVoxelSize is nonzero for an explicit voxel size, which
    // separates a declared 0.0 from the default 0.0.
    uint32_t given = 0;

    // Replaces the lists instead of appending, so a repeated call keeps nothing from the earlier
    // session; given and the other fields stay unchanged.
    void setGraphIO(const InferenceSession& session);
    bool readManifestFromSession(const InferenceSession& session, QString* note = nullptr);
};

SessionIO describeSessionIO(const InferenceSession& session);
std::string elementTypeName(int32_t code);

}  // namespace ravel
