// Size limits applied to every image size that file content can choose.
#pragma once

#include <cstdint>

namespace qbase {
// Largest width or height of a decoded image.
constexpr std::int64_t kMaxImageSide = 50000;
// Largest pixel count of a decoded image (8192 x 4096).
constexpr std::int64_t kMaxImagePixels = std::int64_t(1) << 25;

inline bool imageSizeAcceptable(std::int64_t w, std::int64_t h) {
    return w > 0 && h > 0 && w <= kMaxImageSide && h <= kMaxImageSide && w * h <= kMaxImagePixels;
}
} // namespace qbase
