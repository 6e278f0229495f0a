#include "FuzzCommon.h"
#include "qbase/Limits.h"
#include "qbase/NibbleCode.h"
#include "qbase/RgbPredictiveCodec.h"

// Each chunk is decoded into a destination of its own header's size (as the
// container does), capped to keep runs fast.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RgbPredictiveCodec::buildDecodeTables();
    ChunkImageHeader h;
    if (!readChunkImageHeader(data, size, h)) return 0;
    CVD::ImageRef sz(h.width > 0 && h.width <= 512 ? h.width : 1, h.height > 0 && h.height <= 512 ? h.height : 1);
    CVD::Image<unsigned char> g(sz, 0);
    CVD::Image<unsigned short> d(sz, 0);
    CVD::Image<CVD::Rgb<unsigned char>> c(sz);
    fuzzGuard([&] { decodeChunkImage(data, size, g); });
    fuzzGuard([&] { decodeChunkImage(data, size, d); });
    fuzzGuard([&] { decodeChunkImage(data, size, c); });
    return 0;
}
