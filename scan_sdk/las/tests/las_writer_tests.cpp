/*
 * Checks the LAS/LAZ writer down to single bytes. Records come from the lascases generators,
 * packed to 26 bytes each, a header is built from a writer config, and writeFile runs open,
 * writePoint and close into memory. The resulting string is then read at fixed offsets, compared
 * with stored bytes and hashes, or decoded with laztest::decodeFile. The stored vectors pin the
 * exact coder output, while the round trips cover inputs that have no vector. The tests near the
 * end drive the writer directly, to check its order of calls, its refusals and how it reports
 * failing streams and folders.
 */
#include <gtest/gtest.h>

#include <cryptopp/hex.h>
#include <cryptopp/sha.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "las_cases.hpp"
#include "laz_test_decoder.hpp"
#include "quillon_las/lazperf.hpp"

namespace
{

using lazperf::header13;
using lazperf::point2;

// Parses byte values separated by white space, so "75 01" gives 0x75 and 0x01. Reading stops
// without an error at the first token that is not hex, so a typing mistake in a vector shows up as
// a shorter result in the tests that compare sizes.
std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    std::istringstream in(hex);
    unsigned v;
    while (in >> std::hex >> v)
        out.push_back(uint8_t(v));
    return out;
}

// The digest comes back in lower case, because the false given to HexEncoder turns upper case off,
// and the expected strings must be written the same way. StringSource owns the encoder and sink
// chained to it and has pumped the whole digest through before its constructor returns.
std::string sha256(const void* data, size_t n)
{
    CryptoPP::SHA256 h;
    std::string digest(CryptoPP::SHA256::DIGESTSIZE, '\0');
    h.CalculateDigest(reinterpret_cast<CryptoPP::byte*>(digest.data()), static_cast<const CryptoPP::byte*>(data), n);
    std::string hex;
    CryptoPP::StringSource(digest, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), false));
    return hex;
}

// The chunk size must be settled before to_header is called, since that call chooses between the
// two headers: 0 gives plain LAS, 50000 gives LAZ. The plain header goes with a chunk size of 0 in
// writeFile, the compressed one with a non-zero size.
header13 exportHeader(bool compress)
{
    lazperf::writer::named_file::config c({0.001, 0.001, 0.001}, {0, 0, 0}, 50000);
    c.pdrf = 2;
    if (!compress)
        c.chunk_size = 0;
    header13 h = c.to_header();
    h.system_identifier = "Unknown";
    h.generating_software = "Pelko";
    return h;
}

// Writes the records into an in-memory file.
std::string writeFile(const std::vector<char>& records, const header13& h, uint32_t chunkSize)
{
    std::stringstream ss(std::ios::in | std::ios::out | std::ios::binary);
    lazperf::writer::basic_file w;
    w.open(ss, h, chunkSize);
    for (size_t i = 0; i < records.size(); i += point2::Size)
        w.writePoint(records.data() + i);
    // The point count, the bounds and the chunk table are complete only after the last point, so
    // the string must not be taken before close.
    w.close();
    return ss.str();
}

// The bytes go through uint8_t first, since plain char may be signed and a byte such as 0xC3 would
// spread its sign over the upper bits. Values are little-endian: 50 C3 reads as 0xC350, which is
// 50000.
uint16_t u16(const std::string& f, size_t o) { return uint16_t(uint8_t(f[o]) | (uint8_t(f[o + 1]) << 8)); }
uint32_t u32(const std::string& f, size_t o) { return u16(f, o) | (uint32_t(u16(f, o + 2)) << 16); }
uint64_t u64(const std::string& f, size_t o) { return u32(f, o) | (uint64_t(u32(f, o + 4)) << 32); }
double f64(const std::string& f, size_t o)
{
    // The bit pattern is copied as it stands; converting the integer to double would give a
    // different number.
    const uint64_t v = u64(f, o);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}
std::string text(const std::string& f, size_t o, size_t n)
{
    // Drops the zero padding of a fixed-width field. A field filled to its last byte holds no
    // zero, so find returns npos and all n bytes come back.
    std::string s = f.substr(o, n);
    return s.substr(0, s.find('\0'));
}

// ---------------------------------------------------------------- published LAZ test vectors

TEST(LazVectors, GeneratorMatchesPublishedRecords)
{
    // The coded vectors below rest on these records, so this test tells a changed generator apart
    // from a changed coder.
    const auto recs = lascases::packAll(lascases::goldenPoints(3));
    const auto expected = fromHex(
        "6C 59 88 3C 40 0D 03 00 70 14 00 00 5D 00 1A 02 EC 00 01 00 C5 3A C5 3A C5 3A "
        "A3 86 01 00 3E 0D 03 00 71 14 00 00 13 00 12 02 EC 00 01 00 C9 5F 62 8E 60 6D "
        "A6 86 01 00 3C 0D 03 00 C2 13 00 00 0E 02 09 02 EC 00 01 00 0D F3 20 6C 94 E6");
    ASSERT_EQ(recs.size(), expected.size());
    EXPECT_EQ(0, std::memcmp(recs.data(), expected.data(), expected.size()));
}

TEST(LazVectors, SmallFilesAreByteExact)
{
    struct Case
    {
        size_t n;
        const char* pointData;  // from the point data offset to the end of the file
    } cases[] = {
        {1,
         "75 01 00 00 00 00 00 00 6C 59 88 3C 40 0D 03 00 70 14 00 00 5D 00 1A 02 EC 00 01 00 C5 3A C5 3A "
         "C5 3A 01 00 00 00 00 00 00 00 01 00 00 00 2D D0 00 00 00"},
        {3,
         "94 01 00 00 00 00 00 00 6C 59 88 3C 40 0D 03 00 70 14 00 00 5D 00 1A 02 EC 00 01 00 C5 3A C5 3A "
         "C5 3A C0 48 E7 98 55 15 AB DC A4 E7 35 76 0B 6E 2A 68 B6 BB 92 3E 08 36 53 DE 6E DC 39 A3 B3 1C "
         "0F 7D 00 00 00 00 00 00 00 01 00 00 00 35 D0 00 00 00"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.n);
        const std::string f = writeFile(lascases::packAll(lascases::goldenPoints(c.n)), exportHeader(true), 50000);
        const auto expected = fromHex(c.pointData);
        // Point data starts at 335 in these LAZ files: 235 bytes of header, 54 of record header
        // and 46 of payload. What lies before it is left to the header tests.
        ASSERT_EQ(f.size(), 335 + expected.size());
        EXPECT_EQ(0, std::memcmp(f.data() + 335, expected.data(), expected.size()));
    }
}

TEST(LazVectors, ThreeChunkFileMatchesPublishedHashes)
{
    const auto recs = lascases::packAll(lascases::goldenPoints(120000));
    // The input is hashed first and with ASSERT, so that wrong records stop the test here and are
    // not mistaken for a coding error.
    ASSERT_EQ(sha256(recs.data(), recs.size()), "0e56e0b31c465f99033b73b5258fde1143a27f432e8f022a87ec6debb662a6fa");
    const std::string f = writeFile(recs, exportHeader(true), 50000);
    ASSERT_EQ(f.size(), 877707u);
    // The eight bytes at 335 hold the absolute position of the chunk table. The table takes the
    // last 19 bytes of the file: 877688 + 19 = 877707.
    EXPECT_EQ(u64(f, 335), 877688u);
    const auto table = fromHex("00 00 00 00 03 00 00 00 98 C7 B1 10 D9 7E E2 47 00 00 00");
    EXPECT_EQ(0, std::memcmp(f.data() + 877688, table.data(), table.size()));
    // Each chunk opens with its first record stored as is.
    const size_t starts[] = {343, 364739, 729044};
    // The 120000 points fill chunks of 50000, 50000 and 20000, so chunk j begins with record 50000
    // * j. The first chunk starts at 343, right after the eight-byte table pointer.
    for (int j = 0; j < 3; ++j)
        EXPECT_EQ(0, std::memcmp(f.data() + starts[j], recs.data() + 50000 * 26 * j, 26)) << "chunk " << j;
    EXPECT_EQ(sha256(f.data() + 335, f.size() - 335),
              "74960f169b7db4de8ae3f19d33491f0869f6a1fc5a3ec7f27b5919a7513f5e78");
}

// ---------------------------------------------------------------- headers

TEST(LasHeader, FieldsInBothModes)
{
    auto pts = lascases::goldenPoints(1000);
    pts[10].x = INT32_MIN;  // extremes must show in the bounds
    pts[20].z = INT32_MAX;
    pts[30].return_bits = 0;  // not counted by return
    // Return number 7 has no slot among the five counters and must be left out too, while the
    // point after it must land in the last slot.
    pts[31].return_bits = 7 | (7 << 3);
    pts[32].return_bits = 5 | (5 << 3);
    const auto recs = lascases::packAll(pts);

    uint32_t byReturn[5] = {};
    double mn[3] = {1e300, 1e300, 1e300}, mx[3] = {-1e300, -1e300, -1e300};
    // The negative z scale turns the order round: the largest raw z gives the smallest coordinate,
    // 2147483647 * -0.5 + 100 = -1073741723.5. Bounds taken from raw integers and scaled
    // afterwards would come out swapped.
    const double scale[3] = {0.001, 0.01, -0.5}, offset[3] = {1234.5, -7.25, 100.0};
    for (const auto& p : pts)
    {
        const int r = p.return_bits & 7;
        if (r >= 1 && r <= 5)
            ++byReturn[r - 1];
        const int32_t v[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a)
        {
            mn[a] = std::min(mn[a], v[a] * scale[a] + offset[a]);
            mx[a] = std::max(mx[a], v[a] * scale[a] + offset[a]);
        }
    }

    for (bool compress : {false, true})
    {
        SCOPED_TRACE(compress ? "LAZ" : "LAS");
        // No chunk size is given here, so the compressed pass also pins the default, which must
        // appear as 50000 in the payload checked below.
        lazperf::writer::named_file::config c({scale[0], scale[1], scale[2]}, {offset[0], offset[1], offset[2]});
        c.pdrf = 2;
        if (!compress)
            c.chunk_size = 0;
        header13 h = c.to_header();
        h.system_identifier = "Unknown";
        h.generating_software = "Pelko";
        h.setCreationDate(1781654400);  // 2026-06-17 00:00:00 UTC
        h.point_count = 77;             // running totals replace whatever the caller put there
        h.maxx = 5;
        const std::string f = writeFile(recs, h, c.chunk_size);

        EXPECT_EQ(f.substr(0, 4), "LASF");
        EXPECT_EQ(f[24], 1);
        EXPECT_EQ(f[25], 3);
        EXPECT_EQ(text(f, 26, 32), "Unknown");
        EXPECT_EQ(text(f, 58, 32), "Pelko");
        // Day of the year counted from 1: January to May 2026 have 151 days, and 17 more give 168.
        EXPECT_EQ(u16(f, 90), 168);
        EXPECT_EQ(u16(f, 92), 2026);
        EXPECT_EQ(u16(f, 94), 235);
        EXPECT_EQ(u32(f, 96), compress ? 335u : 235u);
        EXPECT_EQ(u32(f, 100), compress ? 1u : 0u);
        // The top bit of the format byte marks compressed points; the lower bits still say format
        // 2.
        EXPECT_EQ(uint8_t(f[104]), compress ? 0x82 : 0x02);
        EXPECT_EQ(u16(f, 105), 26);
        EXPECT_EQ(u32(f, 107), 1000u);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(u32(f, 111 + 4 * i), byReturn[i]) << "return " << i + 1;
        for (int a = 0; a < 3; ++a)
        {
            EXPECT_EQ(f64(f, 131 + 8 * a), scale[a]);
            EXPECT_EQ(f64(f, 155 + 8 * a), offset[a]);
            // Each axis stores its maximum before its minimum, so a pair takes 16 bytes: x at 179
            // and 187, y at 195 and 203, z at 211 and 219.
            EXPECT_EQ(f64(f, 179 + 16 * a), mx[a]) << "axis " << a;
            EXPECT_EQ(f64(f, 187 + 16 * a), mn[a]) << "axis " << a;
        }
        EXPECT_EQ(u64(f, 227), 0u);
        if (compress)
        {
            // The record header starts at 235 with two bytes ahead of this 16-byte name. The
            // length is given explicitly because the literal contains zeros, at which a string
            // built from a bare pointer would stop.
            EXPECT_EQ(f.substr(237, 16), std::string("laszip encoded\0\0", 16));
            EXPECT_EQ(u16(f, 253), 22204);
            EXPECT_EQ(u16(f, 255), 46);
            const auto payload = fromHex(
                "02 00 00 00 02 02 00 00 00 00 00 00 50 C3 00 00 FF FF FF FF FF FF FF FF "
                "FF FF FF FF FF FF FF FF 02 00 06 00 14 00 02 00 08 00 06 00 02 00");
            // 289 is 235 + 54, the end of the record header. Twelve bytes into the payload stands
            // the chunk size, which decodeFile reads from that same place.
            EXPECT_EQ(0, std::memcmp(f.data() + 289, payload.data(), payload.size()));
            EXPECT_EQ(u64(f, 335) < f.size(), true);
        }
        else
        {
            ASSERT_EQ(f.size(), 235u + recs.size());
            EXPECT_EQ(0, std::memcmp(f.data() + 235, recs.data(), recs.size()));
        }
    }
}

TEST(LasHeader, EmptyFileHasZeroBoundsAndEmptyChunkTable)
{
    for (bool compress : {false, true})
    {
        SCOPED_TRACE(compress ? "LAZ" : "LAS");
        header13 h = exportHeader(compress);
        // A non-zero offset makes the test tell real zeros from bounds computed as 0 * scale +
        // offset, which would give 10, 20 and 30.
        h.offset = {10.0, 20.0, 30.0};
        const std::string f = writeFile({}, h, compress ? 50000 : 0);
        EXPECT_EQ(u32(f, 107), 0u);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(f64(f, 179 + 8 * i), 0.0);
        if (compress)
        {
            // 335 bytes up to the point data, 8 for the table pointer and 8 for a table without
            // entries make 351.
            ASSERT_EQ(f.size(), 351u);
            EXPECT_EQ(u64(f, 335), 343u);  // the table follows the pointer directly
            EXPECT_EQ(f.substr(343), std::string(8, '\0'));
        }
        else
            EXPECT_EQ(f.size(), 235u);
    }
}

TEST(LasHeader, TextsAreTruncatedAndPadded)
{
    header13 h = exportHeader(false);
    h.system_identifier = std::string(40, 'S');
    h.generating_software = "x";
    const std::string f = writeFile({}, h, 0);
    // The raw bytes are compared instead of using text(), which would hide the padding. A
    // 40-character name must fill its field without a terminator and without spilling into the
    // next one at 58.
    EXPECT_EQ(f.substr(26, 32), std::string(32, 'S'));
    EXPECT_EQ(f.substr(58, 32), std::string("x") + std::string(31, '\0'));
}

TEST(LasHeader, CreationDateIsUtcDayOfYear)
{
    struct
    {
        std::time_t t;
        uint16_t day, year;
    } cases[] = {
        {1767225600, 1, 2026},    // 2026-01-01 00:00:00
        {1767225599, 365, 2025},  // one second earlier
        {1735689599, 366, 2024},  // 2024-12-31 23:59:59, leap year
        {951782400, 60, 2000},    // 2000-02-29
    };
    for (const auto& c : cases)
    {
        header13 h;
        h.setCreationDate(c.t);
        EXPECT_EQ(h.creation.day, c.day) << c.t;
        EXPECT_EQ(h.creation.year, c.year) << c.t;
    }
}

TEST(LasHeader, ConfigMakesVersion13Format2)
{
    lazperf::writer::named_file::config c({0.01, 0.01, 0.01}, {1, 2, 3}, 50000);
    c.pdrf = 2;
    header13 h = c.to_header();
    EXPECT_EQ(h.version.major, 1);
    EXPECT_EQ(h.version.minor, 3);
    EXPECT_EQ(h.point_format_id, 0x82);
    EXPECT_EQ(h.point_record_length, 26);
    EXPECT_EQ(h.offset.z, 3.0);
    // The config can be changed and used again: the header follows the chunk size held at the time
    // of the call.
    c.chunk_size = 0;
    EXPECT_EQ(c.to_header().point_format_id, 2);
}

// ---------------------------------------------------------------- writer behaviour

TEST(LasWriter, LazFileLayoutAtChunkBoundaries)
{
    // Chunk count in the table and the raw first record of the first chunk.
    for (size_t n : {49999u, 50000u, 50001u, 100001u})
    {
        SCOPED_TRACE(n);
        const auto recs = lascases::packAll(lascases::scanSurfacePoints(n, 320, 240));
        ASSERT_EQ(recs.size(), n * 26);
        const std::string f = writeFile(recs, exportHeader(true), 50000);
        const uint64_t table = u64(f, 335);
        // Must hold before the two reads of the table below, which take eight bytes from this
        // position.
        ASSERT_LT(table + 8, f.size());
        EXPECT_EQ(u32(f, table), 0u);
        // Rounds up, so a chunk that is just full does not open another: 50000 points give 1,
        // 50001 give 2 and 100001 give 3.
        EXPECT_EQ(u32(f, table + 4), (n + 49999) / 50000);
        EXPECT_EQ(0, std::memcmp(f.data() + 343, recs.data(), 26));
        EXPECT_EQ(u32(f, 107), n);
    }
}

TEST(LazRoundTrip, DecodesToTheWrittenRecordsWithExactChunkSizes)
{
    struct Case
    {
        const char* name;
        std::vector<point2> points;
        uint32_t chunkSize;
    };
    // The small chunk sizes cover chunks of a single record and short last chunks: 51 points in
    // twos end with one point, 3000 in sevens make 429 chunks with four points in the last.
    const std::vector<Case> cases = {
        {"golden 2", lascases::goldenPoints(2), 50000},
        {"golden 50001", lascases::goldenPoints(50001), 50000},
        {"extreme 100001", lascases::extremePoints(100001, 3), 50000},
        {"extreme chunk 1", lascases::extremePoints(50, 4), 1},
        {"extreme chunk 2", lascases::extremePoints(51, 5), 2},
        {"extreme chunk 7", lascases::extremePoints(3000, 6), 7},
        {"extreme chunk 1000", lascases::extremePoints(20000, 8), 1000},
        {"scan 100000", lascases::scanSurfacePoints(100000), 50000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto recs = lascases::packAll(c.points);
        // exportHeader is built with 50000 in each case, so the size passed here must be the one
        // that reaches the file; decodeFile splits the points by the size stored there.
        const std::string f = writeFile(recs, exportHeader(true), c.chunkSize);
        laztest::Decoded d;
        ASSERT_NO_THROW(d = laztest::decodeFile(f));
        EXPECT_EQ(d.chunkBytes.size(), (c.points.size() + c.chunkSize - 1) / c.chunkSize);
        ASSERT_EQ(d.records.size(), recs.size());
        EXPECT_EQ(0, std::memcmp(d.records.data(), recs.data(), recs.size()));
    }
}

TEST(LasWriter, RejectsWhatItCannotWrite)
{
    std::stringstream ss;
    lazperf::writer::basic_file w;
    // Writing before open must throw. The temporary string lives until the end of the full
    // expression, so the pointer is valid during the call.
    EXPECT_THROW(w.writePoint(std::string(26, '\0').data()), lazperf::error);

    header13 h = exportHeader(true);
    h.point_format_id = 3;
    h.point_record_length = 34;
    EXPECT_THROW(w.open(ss, h, 50000), lazperf::error);
    h = exportHeader(true);
    h.version.minor = 4;
    EXPECT_THROW(w.open(ss, h, 50000), lazperf::error);
    EXPECT_THROW(w.open(ss, exportHeader(true), lazperf::VariableChunkSize), lazperf::error);
    // The refused opens must leave no trace: the writer is not open, the stream is still empty,
    // and the same writer can be opened properly just below.
    EXPECT_FALSE(w.isOpen());
    EXPECT_EQ(ss.str().size(), 0u);

    w.open(ss, exportHeader(true), 50000);
    // A second open on an open writer must fail without harming the file under way; the 351 bytes
    // checked after close are those of an intact empty LAZ file.
    EXPECT_THROW(w.open(ss, exportHeader(true), 50000), lazperf::error);
    w.close();
    EXPECT_FALSE(w.isOpen());
    const size_t size = ss.str().size();
    EXPECT_EQ(size, 351u);
    w.close();  // a second close changes nothing
    EXPECT_THROW(w.writePoint(std::string(26, '\0').data()), lazperf::error);
    EXPECT_EQ(ss.str().size(), size);
}

// A stream buffer that accepts a limited number of bytes and cannot seek.
struct LimitedBuf : std::streambuf
{
    size_t room;
    bool seekable;
    std::string data;
    LimitedBuf(size_t r, bool s) : room(r), seekable(s) {}
    // No put area is ever set, so each byte written to the stream arrives here and the limit is
    // exact: byte number room is accepted and the next one fails. An eof argument carries no byte
    // and counts as success.
    int_type overflow(int_type c) override
    {
        if (c == traits_type::eof())
            return traits_type::not_eof(c);
        if (data.size() >= room)
            return traits_type::eof();
        data.push_back(char(c));
        return c;
    }
    // Answers only the question for the current position, as tellp asks it. Real moves are refused
    // even when seekable is true.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override
    {
        if (!seekable || dir != std::ios_base::cur || off != 0)
            return pos_type(off_type(-1));
        return pos_type(off_type(data.size()));
    }
};

TEST(LasWriter, ReportsStreamFailures)
{
    {
        // There is ample room here, so the position that cannot be told is the one reason for open
        // to fail.
        LimitedBuf buf(1 << 20, false);
        std::ostream out(&buf);
        lazperf::writer::basic_file w;
        EXPECT_THROW(w.open(out, exportHeader(false), 0), lazperf::error);
    }
    for (bool compress : {false, true})
    {
        SCOPED_TRACE(compress);
        LimitedBuf buf(1000, true);
        std::ostream out(&buf);
        lazperf::writer::basic_file w;
        w.open(out, exportHeader(compress), compress ? 50000 : 0);
        const auto recs = lascases::packAll(lascases::goldenPoints(200));
        // The plain file would need 235 + 200 * 26 = 5435 bytes and gets 1000. Coded bytes may
        // reach the stream late, so the error may come from writePoint or from close, and both
        // stand inside the check.
        EXPECT_THROW(
            {
                for (size_t i = 0; i < recs.size(); i += 26)
                    w.writePoint(recs.data() + i);
                w.close();
            },
            lazperf::error);
    }
}

TEST(LasWriter, NamedFileWritesAndReportsMissingFolder)
{
    // The process id keeps test runs going on at the same time out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / ("quillon_las_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    lazperf::writer::named_file::config c({0.01, 0.01, 0.01}, {0, 0, 0});
    c.pdrf = 2;
    EXPECT_THROW(lazperf::writer::named_file((dir / "missing" / "x.laz").string(), c), lazperf::error);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

    const auto recs = lascases::packAll(lascases::goldenPoints(3));
    {
        // The inner block ends the writer's life before the size is read below.
        lazperf::writer::named_file w((dir / "three.laz").string(), c);
        for (int i = 0; i < 3; ++i)
            w.writePoint(recs.data() + 26 * i);
        // no close: the destructor finishes the file
    }
    // 82 is the length of the three-point vector in SmallFilesAreByteExact, so a file left
    // unfinished would be too short.
    EXPECT_EQ(std::filesystem::file_size(dir / "three.laz"), 335u + 82u);
    std::filesystem::remove_all(dir);
}

TEST(LasWriter, StartsAtTheStreamPosition)
{
    // Offsets inside the file count from the position the writer started at.
    std::stringstream ss(std::ios::in | std::ios::out | std::ios::binary);
    ss << "prefix";
    const auto recs = lascases::packAll(lascases::goldenPoints(3));
    lazperf::writer::basic_file w;
    w.open(ss, exportHeader(true), 50000);
    for (int i = 0; i < 3; ++i)
        w.writePoint(recs.data() + 26 * i);
    w.close();
    // Apart from the six prefix bytes the result must equal a file begun at position 0. This
    // covers the stored table position and also the place where the header totals are written.
    EXPECT_EQ(ss.str().substr(6), writeFile(recs, exportHeader(true), 50000));
}

}  // namespace
