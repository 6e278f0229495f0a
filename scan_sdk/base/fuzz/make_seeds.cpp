// Writes seed inputs for the fuzz targets from the test encoders: one folder per target.
#include "../tests/TestEncoders.h"

#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

// Binary mode keeps newline bytes in the data from being translated on Windows. A seed of the same
// name is overwritten, so the tool can be run again on one folder.
static void put(const fs::path& dir, const std::string& name, const std::string& data) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << data;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const fs::path root = argv[1];
    const int w = 24, h = 16;
    std::vector<std::uint16_t> depth(w * h);
    std::vector<unsigned char> grey(w * h), rgb(w * h * 3);
    for (int i = 0; i < w * h; ++i) {
        // Every seventh pixel, from the first, is 0 and the others run from 1001 to 1383, so the
        // depth seeds mix gaps with a slow ramp.
        depth[i] = static_cast<std::uint16_t>((i % 7) ? 1000 + i : 0);
        // The cast wraps modulo 256: pixel 51 is 255 and pixel 52 is 260 - 256 = 4.
        grey[i] = static_cast<unsigned char>(i * 5);
        for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = static_cast<unsigned char>(i * (c + 1));
    }
    const std::string nib16 = enc::nibbleEncode(depth.data(), depth.size());
    const std::string nib8 = enc::nibbleEncode(grey.data(), grey.size());
    const std::string rgbp = enc::rgbpEncode(rgb.data(), w, h);
    std::vector<std::uint8_t> modes(2, 3);
    const std::string dfc = enc::depthFrameEncode(depth, w, h, true, 1, modes, nullptr);
    const std::string pngRgb = enc::pngEncode(rgb.data(), w, h, SPNG_COLOR_TYPE_TRUECOLOR, 8);
    const std::string pngGrey = enc::pngEncode(grey.data(), w, h, SPNG_COLOR_TYPE_GRAYSCALE, 8);
    const std::string png16 = enc::pngGrey16ByHand(depth.data(), w, h);

    // The prefix must match what the nibble target parses: 01 80 is 0x0180 = 384 = 24 * 16
    // elements, and the last 01 turns delta on with base 0. Change it together with w and h.
    put(root / "nibble", "a", std::string("\x01\x80\x01", 3) + nib16);
    // The same 384, read here as the capacity in pixels, so the image exactly fills the output.
    put(root / "rgbp", "a", std::string("\x01\x80", 2) + rgbp);
    put(root / "depth_codec", "a", std::string("\xff", 1) + dfc);
    put(root / "png", "rgb", pngRgb);
    put(root / "png", "grey16", png16);
    put(root / "chunk_image", "nib16", enc::chunkImage(100, w, h, 1, nib16));
    put(root / "chunk_image", "rgbp", enc::chunkImage(103, w, h, 1, rgbp));
    put(root / "chunk_image", "png", enc::chunkImage(102, w, h, 1, pngRgb));
    put(root / "chunk_image", "zstdnib", enc::chunkImage(8, w, h, 1, enc::zstdCompress(nib16), 4));
    std::vector<std::string> chunks;
    // The coarser level comes first: 12 by 8 pixels, so w * h / 4 = 96 payload bytes give one byte
    // per pixel. The full-size chunk follows it.
    chunks.push_back(enc::chunkImage(105, w / 2, h / 2, 1, enc::zstdCompress(std::string(w * h / 4, '\x10'))));
    chunks.push_back(enc::progressiveChunk({{3, 200}}, enc::chunkImage(100, w, h, 2, nib8)));
    // The explicit length 1 keeps the zero byte, which a plain C string would drop. In the
    // container target that byte asks for level 0 without resuming.
    put(root / "chunked_container", "prog", std::string("\x00", 1) + enc::container(w, h, 1, 1, 1, chunks));
    put(root / "chunked_container", "indep", std::string("\x00", 1) + enc::container(w, h, 2, 1, 0, {enc::chunkImage(100, w, h, 1, nib16)}));
    // Frame images: first byte selects the decoder (0 depth, 1 grey, 2 colour, 3 RGBA).
    auto fb = [&](char kind, int codec, const std::string& payload) {
        return std::string(1, kind) + enc::frameBlob(codec, w, h, payload);
    };
    const std::string rawDepth = enc::bytesOf(depth.data(), depth.size() * 2);
    const std::string rawRgb = enc::bytesOf(rgb.data(), rgb.size());
    put(root / "frame_images", "d0", fb(0, 0, rawDepth));
    put(root / "frame_images", "d2", fb(0, 2, png16));
    put(root / "frame_images", "d3", fb(0, 3, enc::zlibCompress(rawDepth)));
    put(root / "frame_images", "d4", fb(0, 4, nib16));
    put(root / "frame_images", "d5", fb(0, 5, enc::lz4Compress(rawDepth)));
    put(root / "frame_images", "d6", fb(0, 6, enc::lz4Compress(nib16)));
    put(root / "frame_images", "d7", fb(0, 7, enc::zstdCompress(nib16)));
    put(root / "frame_images", "d8", fb(0, 8, dfc));
    put(root / "frame_images", "d9", fb(0, 9, enc::container(w, h, 2, 1, 0, {enc::chunkImage(100, w, h, 1, nib16)})));
    // Codec numbers depend on the kind: 7 carries zstd data for depth above but LZ4 data for grey
    // and colour below, and 2 carries a PNG for depth and grey but the predictive stream for
    // colour. Payload and number must be changed as a pair.
    put(root / "frame_images", "g4", fb(1, 4, nib8));
    put(root / "frame_images", "g2", fb(1, 2, pngGrey));
    put(root / "frame_images", "g7", fb(1, 7, enc::lz4Compress(nib8)));
    put(root / "frame_images", "g9", fb(1, 9, enc::container(w, h, 1, 1, 1, chunks)));
    put(root / "frame_images", "c2", fb(2, 2, rgbp));
    put(root / "frame_images", "c3", fb(2, 3, pngRgb));
    put(root / "frame_images", "c4", fb(2, 4, enc::zlibCompress(rawRgb)));
    put(root / "frame_images", "c7", fb(2, 7, enc::lz4Compress(rgbp)));
    // Despite the c in their names, this seed and c0 use kind 3 and so reach the RGBA decoder.
    put(root / "frame_images", "c8", fb(3, 8, enc::zstdCompress(rgbp)));
    put(root / "frame_images", "c0", fb(3, 0, rawRgb));
    // A binary greyscale PNM (P5) under the same codec number as the grey PNG. Its text header
    // repeats 24 and 16 literally, so it must follow any change of w and h.
    put(root / "frame_images", "pnm", fb(1, 2, "P5\n24 16\n255\n" + enc::bytesOf(grey.data(), grey.size())));
    return 0;
}
