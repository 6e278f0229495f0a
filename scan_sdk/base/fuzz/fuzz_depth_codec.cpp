#include "FuzzCommon.h"
#include "qbase/DepthFrameCodec.h"

#include <vector>

// Two frames in a row through one decoder, split at the first byte's position.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t split = 1 + (size > 1 ? data[0] * (size - 1) / 256 : 0);
    DepthFrameCodec codec;
    int w, h;
    std::vector<std::uint16_t> px;
    codec.decode(std::vector<std::uint8_t>(data + 1, data + split), w, h, px);
    codec.decode(std::vector<std::uint8_t>(data + split, data + size), w, h, px);
    return 0;
}
