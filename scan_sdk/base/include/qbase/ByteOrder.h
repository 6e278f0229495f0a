// Little-endian words of the SDK's file formats, read byte by byte so that neither the
// host's byte order nor the alignment of the data matters.
#pragma once

#include <cstdint>

namespace qbase {
inline std::uint16_t loadLe16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t loadLe32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
} // namespace qbase
