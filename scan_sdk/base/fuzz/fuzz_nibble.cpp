/*
 * Runs one input through the 16-bit and the 8-bit nibble run-length decoder, taking the element
 * count (0 to 4999), delta switch and base from its first three bytes.
 */
#include "FuzzCommon.h"
#include "qbase/NibbleCode.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint32_t n = (std::uint32_t(data[0]) << 8 | data[1]) % 5000;
    const bool delta = data[2] & 1;
    // With bit 1 set the base is the whole byte, so it is 2 or more.
    const std::uint32_t base = (data[2] & 2) ? data[2] : 0;
    std::vector<std::uint16_t> d16(n);
    std::vector<std::uint8_t> d8(n);
    decodeNibbleRunLength16(data + 3, size - 3, d16.data(), n, delta, base);
    decodeNibbleRunLength8(data + 3, size - 3, d8.data(), n, delta, base);
    return 0;
}
