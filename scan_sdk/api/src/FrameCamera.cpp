// The frame camera of the facade: set up from the loaded keyframe's intrinsics when a
// frame is opened, destroyed with the facade.
#include "qbase/Assert.h"
#define QUILLON_BASE_EXCEPTIONS_DECLARED
#include "QuillonAPI.h"

#include "qgeom/Camera.h"
#include "velm/KeyframeData.h"

#include <vector>

namespace {
// Radial table entries, automatic table radius and the grid level of the frame camera.
constexpr int kFrameTableSize = 200;
constexpr float kAutomaticTableRadius = -1.0f;
constexpr unsigned kFrameGridLevel = 3;
// openFrame's code for a frame whose intrinsics give no usable camera.
constexpr int kCameraRefused = 8;
} // namespace

int QuillonAPI::setUpFrameCamera() {
    if (!camera) camera = new qgeom::TangentialCamera;
    const std::vector<float> parameters(keyframe->cameraParameters.begin(), keyframe->cameraParameters.end());
    const CVD::ImageRef size(keyframe->cameraImageSize[0], keyframe->cameraImageSize[1]);
    if (!camera->setParameters(parameters, size, kFrameTableSize, kAutomaticTableRadius, kFrameGridLevel)) {
        // No frame without a matching camera: the refused set-up left the camera as it was.
        keyframe->clear();
        return kCameraRefused;
    }
    return 0;
}

void QuillonAPI::destroyCamera() {
    delete camera;
    camera = nullptr;
}
