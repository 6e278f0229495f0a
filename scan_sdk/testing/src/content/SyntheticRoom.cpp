// Synthetic room scenes: ray casting against the room's six walls, pixel by pixel.
#include "scene_writer/SyntheticRoom.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace scene_writer {

namespace {

// The room is centred on the origin, so it measures 6000 by 3000 by 8000 in the same unit as the
// stored depths.
constexpr double kHalfExtent[3] = {3000.0, 1500.0, 4000.0};

// Undistorted normalised point of a distorted one (fixed-point iteration of the lens model).
void undistort(const std::array<float, 9>& c, double xd, double yd, double& x, double& y) {
    const double k1 = c[4], k2 = c[5], k3 = c[6], p1 = c[7], p2 = c[8];
    x = xd;
    y = yd;
    // Each pass evaluates the distortion at the current estimate and removes it from the original
    // point. For xd = 0.5, yd = 0 and roomCamera's coefficients, radial is 0.971875 at first, so x
    // moves out to about 0.515. The count is fixed, with no convergence test.
    for (int i = 0; i < 50; ++i) {
        const double r2 = x * x + y * y;
        const double radial = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
        const double dx = 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x);
        const double dy = p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y;
        x = (xd - dx) / radial;
        y = (yd - dy) / radial;
    }
}

// The two colours of an axis lie side by side in the table: axis 1 on its positive side takes
// entry 3. Squares of 500 units are darkened in a checkerboard over the two axes that span the
// wall.
CVD::Rgb<unsigned char> wallColour(int axis, bool positive, const double p[3]) {
    static const unsigned char base[6][3] = {{200, 80, 60},  {60, 170, 90},  {220, 220, 210},
                                             {120, 110, 100}, {70, 100, 200}, {210, 180, 70}};
    const unsigned char* b = base[2 * axis + (positive ? 1 : 0)];
    int cells = 0;
    for (int a = 0; a < 3; ++a)
        if (a != axis) cells += static_cast<int>(std::floor(p[a] / 500.0));
    const int shade = (cells & 1) ? 40 : 0;
    return CVD::Rgb<unsigned char>(static_cast<unsigned char>(std::max(0, b[0] - shade)),
                                   static_cast<unsigned char>(std::max(0, b[1] - shade)),
                                   static_cast<unsigned char>(std::max(0, b[2] - shade)));
}

} // namespace

std::array<float, 9> roomCamera(const RoomView& v) {
    // A view of 640 by 480 gets a focal length of 512 and the centre (320, 240).
    const float f = 0.8f * static_cast<float>(v.width);
    const float cx = static_cast<float>(v.width) / 2.0f, cy = static_cast<float>(v.height) / 2.0f;
    std::array<float, 9> c{f, f, cx, cy, 0, 0, 0, 0, 0};
    if (v.distorted) {
        c[4] = -0.12f;
        c[5] = 0.03f;
        c[7] = 0.001f;
        c[8] = -0.0005f;
    }
    return c;
}

// Renders one view by casting a ray per pixel, filling depth and colour from the same hit so that
// they agree. The position must lie inside the room; then every ray meets a wall ahead of it.
KeyframeSpec roomKeyframe(const RoomView& v) {
    KeyframeSpec k;
    k.camera = roomCamera(v);
    k.cameraImageSize = {v.width, v.height};
    // Camera axes in the room: a turn about y. Room to camera: R = Rc^T, t = -Rc^T c.
    const double cy = std::cos(v.yaw), sy = std::sin(v.yaw);
    const double Rc[3][3] = {{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}};
    for (int r = 0; r < 3; ++r) {
        double t = 0;
        for (int c = 0; c < 3; ++c) {
            // The swapped indices store the transpose, while the ray loop below uses Rc itself to
            // go from camera to room. At a yaw of 90 degrees the viewing axis (0, 0, 1) becomes
            // +x.
            k.rotation[3 * r + c] = Rc[c][r];
            t -= Rc[c][r] * v.position[c];
        }
        k.translation[r] = t;
    }

    CVD::Image<unsigned short> depth(CVD::ImageRef(v.width, v.height), 0);
    CVD::Image<CVD::Rgb<unsigned char>> colour(CVD::ImageRef(v.width, v.height));
    const auto& cam = k.camera;
    for (int py = 0; py < v.height; ++py)
        for (int px = 0; px < v.width; ++px) {
            double x = (px - cam[2]) / cam[0], y = (py - cam[3]) / cam[1];
            // The distorted coordinates are passed by value and the results by reference, so using
            // the same variables for both is fine.
            if (v.distorted) undistort(cam, x, y, x, y);
            // With z fixed at 1 and not normalised, the ray parameter of a hit is the depth along
            // the viewing axis, not the distance. From the origin at yaw 0, every pixel on the far
            // wall gets 4000.
            const double ray[3] = {x, y, 1.0};
            double dir[3];
            for (int r = 0; r < 3; ++r) dir[r] = Rc[r][0] * ray[0] + Rc[r][1] * ray[1] + Rc[r][2] * ray[2];
            double hit = std::numeric_limits<double>::infinity();
            int axis = 0;
            bool positive = false;
            for (int a = 0; a < 3; ++a) {
                // A ray parallel to a pair of walls never meets them, and dividing by zero would
                // spoil the comparison.
                if (dir[a] == 0.0) continue;
                const bool pos = dir[a] > 0;
                // Only the wall the ray heads towards can be hit from inside, so one candidate per
                // axis is enough and the nearest wins.
                const double t = ((pos ? kHalfExtent[a] : -kHalfExtent[a]) - v.position[a]) / dir[a];
                if (t > 0 && t < hit) {
                    hit = t;
                    axis = a;
                    positive = pos;
                }
            }
            double p[3];
            for (int a = 0; a < 3; ++a) p[a] = v.position[a] + hit * dir[a];
            const double d = std::round(hit);
            // Depths that do not fit 16 bits become 0 instead of wrapping round.
            depth[py][px] = d >= 1.0 && d <= 65535.0 ? static_cast<unsigned short>(d) : 0;
            colour[py][px] = wallColour(axis, positive, p);
        }
    k.depthSize = {v.width, v.height};
    k.depth = rawDepthSection(depth);
    if (v.halfResolutionColour) {
        // Only the colour image shrinks, by taking every second pixel; depth and camera stay at
        // full size. An odd width of 641 gives 320 columns.
        const CVD::ImageRef half(v.width / 2, v.height / 2);
        CVD::Image<CVD::Rgb<unsigned char>> small(half);
        for (int y = 0; y < half.y; ++y)
            for (int x = 0; x < half.x; ++x) small[y][x] = colour[2 * y][2 * x];
        k.halfResolution = 1;
        k.colourSize = {half.x, half.y};
        k.colour = rawColourSection(small);
    } else {
        k.colourSize = {v.width, v.height};
        k.colour = rawColourSection(colour);
    }
    return k;
}

// Keyframes keep the order of the views.
std::string roomScene(const std::vector<RoomView>& views) {
    SceneSpec s;
    for (const RoomView& v : views) s.keyframes.push_back(keyframeRecord(roomKeyframe(v)));
    return writeScene(s, SceneForm::BinaryData, velm_interface::CipherSettings::builtIn());
}

} // namespace scene_writer
