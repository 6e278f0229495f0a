// Dispatch of the scene-content blocks: annotations (200-205, 250-254, 310-314), fields
// (300-305, 350-355), the measurement (202), preview, pose arrays, scene graph, GNSS,
// pose set and control blocks (402-409) and photos (500, 501).
#include "velm/AnnotationBlocks.h"
#include "velm/SceneRecord.h"

namespace velm_interface {

// Sorts scene-content blocks by type number and stores what each holds in the matching member of
// the scene. One function is the filter for block types, the other picks the reader: annotations
// first, then annotation fields, then a switch. A new type has to be known to both, since the
// switch declines what it doesn't list.
bool isContentBlock(std::uint32_t type) {
    return (type >= 200 && type <= 205) || (type >= 250 && type <= 254) || (type >= 300 && type <= 305) ||
           (type >= 310 && type <= 314) || (type >= 350 && type <= 355) || (type >= 402 && type <= 409) ||
           type == 500 || type == 501;
}

// False is returned only before any byte of the body is read, so the caller can still step over
// the whole block by its size.
bool readContentBlock(VelmQlFileInterface& scene, std::istream& in, std::uint32_t type, std::int32_t size,
                      const MetadataFlags& flags) {
    const auto usize = static_cast<std::uint32_t>(size);
    if (annotationGeneration(type) != 0) {
        readAnnotationBlock(in, scene.annotations, type, usize);
        return true;
    }
    if (isAnnotationFieldBlock(type)) {
        readAnnotationFieldBlock(in, scene.annotations, type, usize);
        return true;
    }
    // Type 202 gets this far only if both tests above decline it, although it lies within 200-205.
    switch (type) {
    case 202: {
        boost::shared_ptr<SceneMeasurementPointToPoint> m(new SceneMeasurementPointToPoint());
        readMeasurementBlock(in, *m, usize);
        // A rejected measurement still returns true, because its body has been read.
        if (measurementAccepted(*m))
            scene.measurements.push_back(m);
        return true;
    }
    case 402:
        if (flags.skipPreview)
            return false;
        readPreviewImageBlock(in, scene.preview, size);
        return true;
    case 403:
        if (flags.skipPoseArrays)
            return false;
        readPoseListBlock(in, scene.poseArrays, usize);
        return true;
    case 404: readSceneGraphXmlBlock(in, scene.sceneGraph, usize); return true;
    case 405: {
        // Filled before it is appended, so a reader that throws adds no record.
        GnssRecord r;
        readGnssRecord(r, in, usize);
        scene.gnssRecords.push_back(std::move(r));
        return true;
    }
    case 406: readPoseBlock(in, scene.poseSet, usize); return true;
    case 407: {
        ControlTargetRecord r;
        readControlTargetBlock(r, in, usize);
        scene.controlData.controlTargets.push_back(std::move(r));
        return true;
    }
    case 408: {
        TargetDistanceRecord r;
        readTargetDistanceBlock(r, in, usize);
        scene.controlData.targetDistances.push_back(std::move(r));
        return true;
    }
    case 409: {
        ReferencePointRecord r;
        readReferencePointBlock(r, in, usize);
        scene.controlData.referencePoints.push_back(std::move(r));
        return true;
    }
    case 500: {
        auto photo = std::make_shared<SceneHiResImage>();
        // Appended before reading, so the entry stays in the list even if the reader throws.
        scene.photos.push_back(photo);
        readHiResPhotoBlock(in, *photo, size);
        return true;
    }
    case 501: {
        auto photo = std::make_shared<SceneHiResImage>();
        readHiResPhotoBlock(in, *photo, size);
        // A negative index files nothing; of two photos with index 3, emplace keeps the first.
        if (photo->photoIndex >= 0)
            scene.photosByIndex.emplace(photo->photoIndex, photo);
        return true;
    }
    default: return false;
    }
}

} // namespace velm_interface
