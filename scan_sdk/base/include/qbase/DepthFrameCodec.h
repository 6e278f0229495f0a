// The SDK's own block-predictive lossless codec for 16-bit depth frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

void unpack12BitValues(const std::vector<std::uint8_t>& bytes, std::vector<std::uint16_t>& values);

class DepthFrameCodec {
public:
    enum Result { kBadLength = 0, kBadMagic = 1, kBadStream = 2, kSequenceMismatch = 3, kSuccess = 5 };
    static constexpr std::uint8_t kMagic = 202;
    static constexpr int kHeaderSize = 40;
    // From this many pixels on, the residual streams are inflated on helper threads.
    static constexpr std::size_t kParallelStreamPixels = std::size_t(1) << 20;

    int decode(const std::vector<std::uint8_t>& frame, int& width, int& height, std::vector<std::uint16_t>& pixels);
    bool predictBlocks(int w, int h, std::vector<std::uint16_t>& frame, const std::vector<std::uint16_t>* previous);

private:
    std::vector<std::uint16_t> buffers_[2];
    std::uint32_t current_ = 0;
    std::int32_t lastSequence_ = 0;
    std::vector<std::uint16_t> singleResiduals_;
    std::vector<std::uint16_t> pairResiduals_;
    std::vector<std::uint8_t> mask_;
    std::vector<std::uint8_t> modes_;
    std::int32_t lengths_[4] = {0, 0, 0, 0};
    std::vector<std::uint8_t> scratch_;
    std::vector<std::uint8_t> pairScratch_;
};
