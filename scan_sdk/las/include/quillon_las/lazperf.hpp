// LAS 1.3 / LAZ writer for point data record format 2.
//
// The scan SDK's export was built against the lazperf writer interface
// (writer::named_file::config, config::to_header, writer::basic_file with
// open / writePoint / close). No such library is available on our platforms,
// so this is our own implementation of exactly that part of the interface:
// uncompressed LAS, or LAZ (LASzip "point-wise chunked" compression, POINT10
// and RGB12 items version 2, chunk table at the end) that any LASzip-compatible
// reader decodes.
#pragma once

#include <cstdint>
#include <ctime>
#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

// The writer is linked into shared libraries (the SDK) under the names of the
// lazperf library. Its symbols stay inside the library that links it: a
// process that also loads the real lazperf (PDAL and others bring it) must not
// bind its calls to ours, nor ours to its.
#pragma GCC visibility push(hidden)

namespace lazperf
{

// Every failure of the writer (bad configuration, stream that cannot be
// written, misuse) is reported by this exception.
struct error : public std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct vector3
{
    vector3() = default;
    vector3(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

constexpr uint32_t DefaultChunkSize = 50000;
constexpr uint32_t VariableChunkSize = 0xFFFFFFFFu;
constexpr uint16_t Header13Size = 235;
constexpr uint8_t CompressionBit = 0x80;

// The public header block of a LAS 1.3 file. Counts, bounds, point offset and
// VLR count are running totals kept by the writer; whatever the caller puts
// there is replaced when the file is written.
struct header13
{
    uint16_t file_source_id = 0;
    uint16_t global_encoding = 0;
    uint8_t guid[16] = {};
    struct
    {
        uint8_t major = 1;
        uint8_t minor = 3;
    } version;
    std::string system_identifier;    // at most 32 bytes are stored
    std::string generating_software;  // at most 32 bytes are stored
    struct
    {
        uint16_t day = 0;  // day of year, 1 January = 1 (0 = unknown)
        uint16_t year = 0;
    } creation;
    uint16_t header_size = Header13Size;
    uint32_t point_offset = Header13Size;
    uint32_t vlr_count = 0;
    uint8_t point_format_id = 2;  // bit 7 marks LAZ compression
    uint16_t point_record_length = 26;
    uint32_t point_count = 0;
    uint32_t points_by_return[5] = {};
    vector3 scale{0.01, 0.01, 0.01};
    vector3 offset;
    double maxx = 0.0, minx = 0.0, maxy = 0.0, miny = 0.0, maxz = 0.0, minz = 0.0;
    uint64_t wave_offset = 0;

    int pointFormat() const { return point_format_id & 0x3F; }
    bool compressed() const { return (point_format_id & CompressionBit) != 0; }

    // Sets creation day of year and year from a calendar time, in UTC.
    void setCreationDate(std::time_t when);

    // The 235 bytes of the header block, little-endian.
    void serialize(uint8_t out[Header13Size]) const;
};

// One record of point data format 2 (26 bytes).
struct point2
{
    int32_t x = 0, y = 0, z = 0;
    uint16_t intensity = 0;
    uint8_t return_bits = 0;  // return number (bits 0-2), number of returns (3-5), scan direction, edge
    uint8_t classification = 0;
    int8_t scan_angle_rank = 0;
    uint8_t user_data = 0;
    uint16_t point_source_id = 0;
    uint16_t red = 0, green = 0, blue = 0;

    static constexpr int Size = 26;
    void pack(char out[Size]) const;
    static point2 unpack(const char in[Size]);
};

// Record length of a point data format without extra bytes (formats 0-10).
int baseRecordLength(int pdrf);

namespace writer
{

class basic_file
{
public:
    basic_file();
    virtual ~basic_file();
    basic_file(const basic_file&) = delete;
    basic_file& operator=(const basic_file&) = delete;

    // Starts a file on out at its current position. chunk_size 0 writes plain
    // LAS, any other value LAZ with chunks of that many points. The stream
    // must be seekable: counts, bounds and the chunk table pointer are patched
    // in on close.
    void open(std::ostream& out, const header13& h, uint32_t chunk_size);
    // Writes one 26-byte point record.
    void writePoint(const char* record);
    // Finishes the point data, writes the final header and flushes the stream.
    void close();

    bool isOpen() const;
    uint64_t pointCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writer that owns the output file.
class named_file : public basic_file
{
public:
    struct config
    {
        config() = default;
        config(const vector3& scale_, const vector3& offset_, unsigned int chunksize = DefaultChunkSize);

        // The LAS header for this configuration: version 1.3, the configured
        // point format (compression bit set when chunk_size is not 0), record
        // length, scales and offsets.
        header13 to_header() const;

        vector3 scale{1.0, 1.0, 1.0};
        vector3 offset;
        unsigned int chunk_size = DefaultChunkSize;
        int pdrf = 0;
        int minor_version = 3;
        int extra_bytes = 0;
    };

    named_file(const std::string& filename, const config& c);
    ~named_file() override;
    void close();

private:
    std::ofstream file_;
};

}  // namespace writer
}  // namespace lazperf

#pragma GCC visibility pop
