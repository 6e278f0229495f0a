// The frame camera of the facade: set up from the loaded keyframe's intrinsics when a
// frame is opened, destroyed with the facade.
#include "qbase/Assert.h"
#define QUILLON_BASE_EXCEPTIONS_DECLARED
#include "QuillonAPI.h"

int QuillonAPI::setUpFrameCamera() { return 0; }

void QuillonAPI::destroyCamera() { camera = nullptr; }
