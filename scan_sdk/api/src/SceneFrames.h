// The frames of the open scene that the facade offers.
#pragma once

#include "velm/SceneRecord.h"

#include <algorithm>
#include <cstdint>

namespace quillon_api {

// The frames a caller may open: the stored frame count, but never more than the keyframe
// records the reader found. A file without records keeps whatever its block 0 says (up to
// 0xFFFFFFFF, which as an int would read -1), and walking that many frames would cost a
// failed read each; with records the reader has already made both counts agree.
inline int framesHeld(const velm_interface::VelmQlFileInterface& scene) {
    const std::uint64_t n = std::min<std::uint64_t>(scene.frameCount, scene.keyframeOffsets.size());
    return static_cast<int>(std::min<std::uint64_t>(n, INT32_MAX));
}

} // namespace quillon_api
