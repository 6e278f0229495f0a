// Writes every case of the LAS/LAZ cross-check into a folder: <name>.las and
// <name>.laz from the same points, and cases.json with the header values a
// reader must find. scripts/node/check_laz.js then decodes the LAZ files with
// laz-perf and compares them with the LAS files and the manifest.
#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "las_cases.hpp"
#include "laz_test_decoder.hpp"
#include "quillon_las/lazperf.hpp"

namespace
{

using lazperf::point2;

// Header fields the caller sets and a reader must find unchanged in both files.
struct Fields
{
    uint16_t fileSourceId = 0;
    uint16_t globalEncoding = 0;
    std::array<uint8_t, 16> guid{};
    std::string systemIdentifier = "Unknown";
    std::string generatingSoftware = "Pelko";
};

struct Case
{
    std::string name;
    std::function<std::vector<point2>()> points;
    uint32_t chunkSize;
    lazperf::vector3 scale, offset;
    std::time_t created;
    Fields fields = {};
};

std::string hex(const std::array<uint8_t, 16>& b)
{
    std::string s;
    char buf[3];
    for (uint8_t v : b)
    {
        std::snprintf(buf, sizeof buf, "%02x", v);
        s += buf;
    }
    return s;
}

std::string num(double d)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
}

void writeOne(const std::filesystem::path& path, const std::vector<char>& recs, const lazperf::header13& h,
              uint32_t chunkSize)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f)
        throw lazperf::error("cannot create " + path.string());
    lazperf::writer::basic_file w;
    w.open(f, h, chunkSize);
    for (size_t i = 0; i < recs.size(); i += point2::Size)
        w.writePoint(recs.data() + i);
    w.close();
}

}  // namespace

int main(int argc, char** argv)
try
{
    if (argc != 2)
    {
        std::cerr << "usage: las_write_cases <folder>\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);

    const lazperf::vector3 cm{0.01, 0.01, 0.01}, mm{0.001, 0.001, 0.001};
    const std::time_t jan1 = 1767225600;   // 2026-01-01 00:00:00 UTC
    const std::time_t dec31 = 1735689599;  // 2024-12-31 23:59:59 UTC
    const auto golden = [](size_t n) { return [n] { return lascases::goldenPoints(n); }; };
    const auto scan = [](size_t n) { return [n] { return lascases::scanSurfacePoints(n); }; };
    const std::vector<Case> cases = {
        {"empty", golden(0), 50000, cm, {12.5, -3.0, 0.75}, jan1},
        {"one", golden(1), 50000, mm, {0, 0, 0}, jan1},
        {"two", golden(2), 50000, mm, {0, 0, 0}, jan1},
        {"three", golden(3), 50000, mm, {1234.5, -7.25, 0.5}, dec31},
        {"chunk_49999", scan(49999), 50000, cm, {-3.5, 2.25, 100}, jan1},
        {"chunk_50000", scan(50000), 50000, cm, {0, 0, 0}, jan1},
        {"chunk_50001", golden(50001), 50000, mm, {0, 0, 0}, jan1},
        {"chunk_100001", golden(100001), 50000, mm, {500000, 4000000, -20}, dec31},
        {"extreme_a", [] { return lascases::extremePoints(100001, 7); }, 50000, {0.5, 0.25, 2}, {1, 2, 3}, jan1},
        {"extreme_b", [] { return lascases::extremePoints(60000, 12345); }, 50000, cm, {0, 0, 0}, jan1},
        {"extreme_small_chunks", [] { return lascases::extremePoints(5003, 99); }, 1000, cm, {0, 0, 0}, jan1},
        // Chunk sizes that do not divide the count: one-point chunks, and a
        // chunk table of several hundred entries ending in a short chunk.
        {"extreme_chunk_1", [] { return lascases::extremePoints(50, 4); }, 1, cm, {0, 0, 0}, jan1},
        {"extreme_chunk_7", [] { return lascases::extremePoints(3000, 6); }, 7, cm, {0, 0, 0}, jan1},
        {"scan_surface", scan(250000), 50000, cm, {351.25, -12.5, 7.0}, jan1},
        // Caller-set header fields: each at its extremes and with every bit pattern a writer
        // could drop (global encoding bits 0 to 4: GPS time type, waveform records, synthetic
        // returns, WKT), identifiers filling all 32 bytes and longer ones cut to 32.
        {"header_ids", golden(3), 50000, mm, {0, 0, 0}, jan1,
         {65535, 0x0001, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0xff},
          "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "Pelko export 1.2"}},
        {"header_encoding", golden(3), 50000, mm, {0, 0, 0}, jan1,
         {1, 0x001F, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
          "", "g"}},
        {"header_long_texts", golden(3), 50000, mm, {0, 0, 0}, dec31,
         {4660, 0x0010, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0, 0, 0, 0, 0, 0, 0, 1},
          "a system identifier of more than thirty-two bytes",
          "generating software named at length beyond its field"}},
        {"header_fields_chunked", golden(2500), 1000, cm, {10, 20, 30}, jan1,
         {42, 0x0005, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4}, "Scanner 7", "Pelko"}},
    };

    std::ofstream manifest(dir / "cases.json", std::ios::trunc);
    manifest << "[\n";
    for (size_t ci = 0; ci < cases.size(); ++ci)
    {
        const Case& c = cases[ci];
        const auto pts = c.points();
        const auto recs = lascases::packAll(pts);

        lazperf::writer::named_file::config cfg(c.scale, c.offset, c.chunkSize);
        cfg.pdrf = 2;
        lazperf::header13 lazHeader = cfg.to_header();
        lazHeader.file_source_id = c.fields.fileSourceId;
        lazHeader.global_encoding = c.fields.globalEncoding;
        std::copy(c.fields.guid.begin(), c.fields.guid.end(), lazHeader.guid);
        lazHeader.system_identifier = c.fields.systemIdentifier;
        lazHeader.generating_software = c.fields.generatingSoftware;
        lazHeader.setCreationDate(c.created);
        cfg.chunk_size = 0;
        lazperf::header13 lasHeader = cfg.to_header();
        lasHeader.file_source_id = c.fields.fileSourceId;
        lasHeader.global_encoding = c.fields.globalEncoding;
        std::copy(c.fields.guid.begin(), c.fields.guid.end(), lasHeader.guid);
        lasHeader.system_identifier = lazHeader.system_identifier;
        lasHeader.generating_software = lazHeader.generating_software;
        lasHeader.creation.day = lazHeader.creation.day;
        lasHeader.creation.year = lazHeader.creation.year;

        writeOne(dir / (c.name + ".las"), recs, lasHeader, 0);
        // The cross-check compares the decoded LAZ records with this file, so
        // its records must be exactly the input.
        {
            std::ifstream in(dir / (c.name + ".las"), std::ios::binary);
            const std::string las((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (las.size() != 235 + recs.size() || !std::equal(recs.begin(), recs.end(), las.begin() + 235))
                throw lazperf::error(c.name + ".las does not hold the records written");
        }
        writeOne(dir / (c.name + ".laz"), recs, lazHeader, c.chunkSize);

        // Where each chunk starts, read back from the chunk table, so that the
        // cross-check can also decode every chunk on its own.
        std::ifstream back(dir / (c.name + ".laz"), std::ios::binary);
        const std::string lazBytes((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
        const laztest::Decoded decoded = laztest::decodeFile(lazBytes);
        std::ostringstream starts;
        for (size_t j = 0; j < decoded.chunkStarts.size(); ++j)
            starts << (j ? ", " : "") << decoded.chunkStarts[j];

        // What a reader must find, computed from the points themselves; the
        // creation date from the calendar, not from the writer.
        const int day = c.created == jan1 ? 1 : 366, year = c.created == jan1 ? 2026 : 2024;
        uint32_t byReturn[5] = {};
        double mn[3] = {0, 0, 0}, mx[3] = {0, 0, 0};
        const double s[3] = {c.scale.x, c.scale.y, c.scale.z}, o[3] = {c.offset.x, c.offset.y, c.offset.z};
        for (size_t i = 0; i < pts.size(); ++i)
        {
            const int r = pts[i].return_bits & 7;
            if (r >= 1 && r <= 5)
                ++byReturn[r - 1];
            const int32_t v[3] = {pts[i].x, pts[i].y, pts[i].z};
            for (int a = 0; a < 3; ++a)
            {
                const double w = v[a] * s[a] + o[a];
                mn[a] = i == 0 ? w : std::min(mn[a], w);
                mx[a] = i == 0 ? w : std::max(mx[a], w);
            }
        }
        manifest << "  {\"name\": \"" << c.name << "\", \"count\": " << pts.size()
                 << ", \"chunkSize\": " << c.chunkSize << ", \"scale\": [" << num(s[0]) << ", " << num(s[1]) << ", "
                 << num(s[2]) << "], \"offset\": [" << num(o[0]) << ", " << num(o[1]) << ", " << num(o[2])
                 << "], \"min\": [" << num(mn[0]) << ", " << num(mn[1]) << ", " << num(mn[2]) << "], \"max\": ["
                 << num(mx[0]) << ", " << num(mx[1]) << ", " << num(mx[2]) << "], \"byReturn\": [" << byReturn[0]
                 << ", " << byReturn[1] << ", " << byReturn[2] << ", " << byReturn[3] << ", " << byReturn[4]
                 << "], \"fileSourceId\": " << c.fields.fileSourceId << ", \"globalEncoding\": "
                 << c.fields.globalEncoding << ", \"guid\": \"" << hex(c.fields.guid)
                 << "\", \"systemIdentifier\": \"" << c.fields.systemIdentifier.substr(0, 32)
                 << "\", \"generatingSoftware\": \"" << c.fields.generatingSoftware.substr(0, 32) << "\", \"day\": "
                 << day << ", \"year\": " << year << ", \"chunkStarts\": ["
                 << starts.str() << "]}"
                 << (ci + 1 < cases.size() ? "," : "") << "\n";
    }
    manifest << "]\n";
    manifest.close();
    if (!manifest)
    {
        std::cerr << "cannot write the manifest\n";
        return 1;
    }
    std::cout << "wrote " << cases.size() << " cases to " << dir << "\n";
    return 0;
}
catch (const std::exception& e)
{
    std::cerr << "las_write_cases: " << e.what() << "\n";
    return 1;
}
