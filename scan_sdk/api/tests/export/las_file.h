// Reads back the LAS files of the export tests: the header fields they check and the records.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace export_test {

// Coordinates are the stored integers: a position on an axis is the integer times the header's
// scale plus its offset.
struct LasPoint {
    std::int32_t x = 0, y = 0, z = 0;
    std::uint16_t intensity = 0;
    std::uint16_t red = 0, green = 0, blue = 0;
    std::string bytes;  // the 26-byte record
};

struct LasFile {
    bool ok = false;
    std::uint8_t format = 0;
    std::uint32_t pointOffset = 0, count = 0;
    double scale[3] = {}, offset[3] = {}, max[3] = {}, min[3] = {};
    std::vector<LasPoint> points;
};

// Copies bytes because fields may be unaligned, such as the double at 131. Nothing checks the
// range here, so the caller must first ensure that at + sizeof(T) fits in b.
template <class T>
T field(const std::string& b, std::size_t at) {
    T v{};
    std::memcpy(&v, b.data() + at, sizeof(T));
    return v;
}

// A file that cannot be opened gives an empty string, which readLas turns away by its length.
inline std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An uncompressed LAS file; ok false when it is shorter than its header says.
inline LasFile readLas(const std::string& path) {
    LasFile f;
    const std::string b = fileBytes(path);
    // The last header field read, min[2], ends at byte 227, so this length covers the fixed
    // offsets below.
    if (b.size() < 235 || b.compare(0, 4, "LASF") != 0) return f;
    f.pointOffset = field<std::uint32_t>(b, 96);
    f.format = field<std::uint8_t>(b, 104);
    f.count = field<std::uint32_t>(b, 107);
    for (int a = 0; a < 3; ++a) {
        f.scale[a] = field<double>(b, 131 + 8 * a);
        f.offset[a] = field<double>(b, 155 + 8 * a);
        // Max and min alternate by axis (179 max x, 187 min x, 195 max y), hence the stride of 16.
        f.max[a] = field<double>(b, 179 + 16 * a);
        f.min[a] = field<double>(b, 187 + 16 * a);
    }
    // Extra trailing bytes fail too, leaving the header fields filled but no points. The ull keeps
    // a large count's product from wrapping at 32 bits.
    if (b.size() != f.pointOffset + 26ull * f.count) return f;
    for (std::uint32_t i = 0; i < f.count; ++i) {
        const std::size_t at = f.pointOffset + 26ull * i;
        LasPoint p;
        p.x = field<std::int32_t>(b, at);
        p.y = field<std::int32_t>(b, at + 4);
        p.z = field<std::int32_t>(b, at + 8);
        p.intensity = field<std::uint16_t>(b, at + 12);
        // Bytes 14 to 19 are kept only in p.bytes.
        p.red = field<std::uint16_t>(b, at + 20);
        p.green = field<std::uint16_t>(b, at + 22);
        p.blue = field<std::uint16_t>(b, at + 24);
        p.bytes = b.substr(at, 26);
        f.points.push_back(p);
    }
    f.ok = true;
    return f;
}

} // namespace export_test
