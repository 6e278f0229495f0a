/*
 * Decodes one input with the RGB predictive codec into a buffer of 0 to 19999 pixels, as its first
 * two bytes say.
 */
#include "FuzzCommon.h"
#include "qbase/RgbPredictiveCodec.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint64_t capacity = (std::uint64_t(data[0]) << 8 | data[1]) % 20000;
    std::vector<unsigned char> out(capacity * 3);
    RgbPredictiveCodec::decodeInto(data + 2, size - 2, out.data(), capacity);
    return 0;
}
