// Synthetic scenes for the export: a box-shaped room seen from a few camera positions, with
// depth and colour computed exactly from the camera model (also through a distorted lens).
#pragma once

#include "scene_writer/SceneWriter.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace scene_writer {

struct RoomView {
    int width = 64;
    int height = 48;
    // Camera centre in the room and its turn about the room's vertical (y) axis, radians.
    std::array<double, 3> position{0.0, 0.0, 0.0};
    double yaw = 0.0;
    // Brown-Conrady lens (k1 -0.12, k2 0.03, p1 0.001, p2 -0.0005) instead of a pinhole.
    bool distorted = false;
    // Colour stored at half resolution (each 2 x 2 block of the camera's pixels one colour).
    bool halfResolutionColour = false;
};

// Room walls at x = +-3000, y = +-1500, z = +-4000 (depth units). The keyframe pose maps room
// points into the camera (camera = R room + t); depth is the camera z of the first wall hit,
// 0 where it does not fit 16 bits; colour marks the wall and a 500-unit checker.
KeyframeSpec roomKeyframe(const RoomView& view);

// Camera intrinsics fx, fy, cx, cy, k1, k2, k3, p1, p2 of a view.
std::array<float, 9> roomCamera(const RoomView& view);

// A whole scene of the given views (BinaryData form).
std::string roomScene(const std::vector<RoomView>& views);

} // namespace scene_writer
