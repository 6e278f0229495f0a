// The frame decoders as they stood before their fast paths, kept for the benchmark only so that
// one run can set the old and the new code path side by side on the same frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace oldpath {


void unpack12BitValues(const std::vector<std::uint8_t>& bytes, std::vector<std::uint16_t>& values);

class DepthFrameCodec {
public:
    enum Result { kBadLength = 0, kBadMagic = 1, kBadStream = 2, kSequenceMismatch = 3, kSuccess = 5 };
    static constexpr std::uint8_t kMagic = 202;
    static constexpr int kHeaderSize = 40;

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
};


class RgbPredictiveCodec {
public:
    struct Context {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::int64_t rowPitch = 0;
        unsigned char* pixels = nullptr;
    };

    static const std::uint32_t kCodeLengths[9][16];

    // Both builders run their work once per process, whichever thread asks first;
    // later calls only wait for that build to have finished.
    static void buildCodeTables();
    static void buildDecodeTables();
    static std::uint32_t code(int context, int symbol);
    static std::uint8_t decodeEntry(int context, int x);

    // Reads the header word of a stream of `length` bytes; false when shorter than one word.
    static bool readHeader(const unsigned char* stream, std::size_t length, Context& ctx);
    // Decodes ctx.width x ctx.height pixels; bits beyond the stream's end read as zero.
    static void decode(Context& ctx, const unsigned char* stream, std::size_t length);
    // Frame-decoder helper: header, bounds check against the destination's pixel
    // capacity, decode. False (nothing written) when the stream is too short or
    // describes more pixels than the destination holds.
    static bool decodeInto(const unsigned char* stream, std::size_t length, unsigned char* destination,
                           std::uint64_t destinationPixels, std::uint32_t* widthOut = nullptr,
                           std::uint32_t* heightOut = nullptr);
};
} // namespace oldpath
