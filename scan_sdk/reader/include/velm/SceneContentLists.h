// Scene content held by the scene record that the content blocks fill: annotations,
// measurements, photos, control data, the pose arrays, the scene graph and GNSS records.
// The scene record derives from this struct, so its members read as the record's own.
#pragma once

#include "qgeom/SceneAnnotation.h"
#include "velm/ControlBlocks.h"
#include "velm/FieldBlocks.h"
#include "velm/PhotoBlocks.h"
#include "velm/SceneBlocks.h"

#include <vector>

namespace velm_interface {

struct SceneContentLists {
    // Annotations of every generation and kind in block order; field blocks name them by
    // their index here.
    SceneAnnotationList annotations;
    // Accepted point-to-point measurements (block 202).
    SceneMeasurementList measurements;
    // Photos of blocks 500, in block order.
    SceneHiResImageList photos;
    // Photos of blocks 501 by their index; the first photo filed under an index stays.
    SceneHiResImageMap photosByIndex;
    SceneControlData controlData;
    PoseListRecord poseArrays;
    SceneGraph sceneGraph;
    std::vector<GnssRecord> gnssRecords;

    // Empties all of the content, so that a record read again holds only the new file's.
    void clearContent() {
        annotations.clear();
        measurements.clear();
        photos.clear();
        photosByIndex.clear();
        controlData.clear();
        poseArrays.clear();
        sceneGraph.clear();
        gnssRecords.clear();
    }
};

} // namespace velm_interface
