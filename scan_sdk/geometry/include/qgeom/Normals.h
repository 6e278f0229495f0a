// Per-pixel surface normals of a frame from its 16-bit depth image, and the small pixel
// operations of the frame queries.
#pragma once

#include "qgeom/Camera.h"

#include <cvd/image.h>
#include <cvd/rgb.h>

#include <cstdint>

namespace qgeom {

constexpr int kNormalsNoExactLevel = 4;

// Normals of a depth image seen through the camera at the pyramid level whose size has the
// depth image's pixel count. preference negative or 1: from the raw depth; any other value: from
// the depth smoothed inside continuous regions. Returns 0, or kNormalsNoExactLevel (normals
// untouched) when no level matches exactly. Cells are (x, y, z, 0); (0, 0, 0) where nothing could
// be estimated or filled.
int computeFrameNormals(const CVD::BasicImage<std::uint16_t>& depth, const BasicCamera& camera, int preference,
                        CVD::Image<Vec4f>& normals);

// Bilinear colour at (x, y); the caller keeps 0 <= x, y < size - 1.
CVD::Rgb<std::uint8_t> sampleRgbBilinear(const CVD::BasicImage<CVD::Rgb<std::uint8_t>>& image, float x, float y);
// Every value of the common size as a float, unscaled.
void depthU16ToFloat(const CVD::BasicImage<std::uint16_t>& in, CVD::BasicImage<float>& out);

namespace normals_detail {
// Marks (255) missing depth and depth jumps between neighbours, as the normals see them.
void discontinuityMask(const CVD::BasicImage<std::uint16_t>& depth, CVD::BasicImage<std::uint8_t>& mask);
// Masked separable box sum (columns, then rows), in place; window n >= 2.
void maskedBoxSum(CVD::BasicImage<std::uint32_t>& image, int n, const CVD::BasicImage<std::uint8_t>& mask,
                  std::uint8_t marker, bool border);
// Push-pull filling of normals whose squared length is below the threshold.
void fillHoles(const CVD::BasicImage<Vec4f>& source, CVD::BasicImage<Vec4f>& destination, float threshold,
               int maxLevels, bool smooth);
// One pull step: the 2 x 2 means of valid normals; returns the number of invalid outputs.
int pullLevel(const CVD::BasicImage<Vec4f>& fine, CVD::BasicImage<Vec4f>& coarse, float threshold);
} // namespace normals_detail

} // namespace qgeom
