// The SDK's own predictive lossless codec for 8-bit RGB images.
#pragma once

#include <cstddef>
#include <cstdint>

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
    // Threads a decode may use. From kPipelinePixels pixels on (more than one row, and at
    // least a byte of stream a pixel), `Auto` walks the codes on a helper thread while the
    // calling thread forms each row's pixels as soon as its codes are read; `Single` keeps all
    // the work on the calling thread. Both give the same pixels.
    enum class Threads { Auto, Single };
    static constexpr std::uint64_t kPipelinePixels = std::uint64_t(1) << 20;

    // Decodes ctx.width x ctx.height pixels; bits beyond the stream's end read as zero.
    static void decode(Context& ctx, const unsigned char* stream, std::size_t length,
                       Threads threads = Threads::Auto);
    // Frame-decoder helper: header, bounds check against the destination's pixel
    // capacity, decode. False (nothing written) when the stream is too short or
    // describes more pixels than the destination holds.
    static bool decodeInto(const unsigned char* stream, std::size_t length, unsigned char* destination,
                           std::uint64_t destinationPixels, std::uint32_t* widthOut = nullptr,
                           std::uint32_t* heightOut = nullptr);
};
