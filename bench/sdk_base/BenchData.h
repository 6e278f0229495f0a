// Synthetic frame contents for the SDK benchmarks.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace benchdata {

// Depth starts at 1200 and rises by one every two columns and every three rows, so direct
// neighbours differ by at most one and no pixel is a zero hole.
inline std::vector<std::uint16_t> smoothDepth(int w, int h) {
    std::vector<std::uint16_t> v(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) v[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint16_t>(1200 + x / 2 + y / 3);
    return v;
}

inline std::vector<std::uint16_t> noisyDepthWithHoles(int w, int h) {
    // The fixed seed gives the same image on each run.
    std::mt19937 rng(7);
    std::vector<std::uint16_t> v(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // A 40 x 30 tile is wholly empty when its column and row numbers add up to a multiple
            // of five; elsewhere about one pixel in ten drops out.
            const bool hole = ((x / 40 + y / 30) % 5 == 0) || rng() % 10 == 0;
            v[static_cast<std::size_t>(y) * w + x] =
                hole ? 0 : static_cast<std::uint16_t>(1500 + x + (rng() % 41) - 20);
        }
    return v;
}

inline std::vector<unsigned char> photoLike(int w, int h) {
    std::mt19937 rng(3);
    std::vector<unsigned char> v(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                // The mask wraps the ramps at 256, which adds sharp jumps to those at the 64 x 48
                // tile borders.
                const int base = (x * (c + 2) / 7 + y * (3 - c) / 5 + ((x / 64 + y / 48) % 3) * 40) & 255;
                v[(static_cast<std::size_t>(y) * w + x) * 3 + c] = static_cast<unsigned char>((base + rng() % 9) & 255);
            }
    return v;
}

inline std::vector<unsigned char> flatColour(int w, int h) {
    std::vector<unsigned char> v(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0; i < v.size(); i += 3) {
        v[i] = 120;
        v[i + 1] = 130;
        v[i + 2] = 140;
    }
    return v;
}

} // namespace benchdata
