/*
 * Writes point clouds as LAS 1.3 with 26-byte format 2 records, either plain or as LAZ chunks.
 * Opening puts down a provisional header and, for LAZ, the compression record and an 8-byte slot.
 * Each point is then buffered or entropy coded while running totals are kept. Closing flushes what
 * is left, appends the chunk table, fills the slot and rewrites the header with the final totals,
 * so the output stream must be seekable and must live until then. Failures are reported by
 * throwing.
 */
#include "quillon_las/lazperf.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "laz_encoder.hpp"

namespace lazperf
{
namespace
{

constexpr uint16_t LaszipRecordId = 22204;
// 34 fixed bytes plus 6 for each of the two items: 34 + 2 * 6 = 46. Another item changes this
// size, the item count and the point offset.
constexpr uint16_t LaszipPayloadSize = 46;
constexpr uint32_t VlrHeaderSize = 54;
constexpr uint32_t RecordSize = point2::Size;

// Stores byte by byte, so the result is little-endian on any host and p needs no alignment; the
// header has fields at odd offsets such as 105.
void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
void putDouble(uint8_t* p, double d)
{
    uint64_t v;
    // Copies the bit pattern instead of converting the value; put64 then fixes the byte order.
    std::memcpy(&v, &d, 8);
    put64(p, v);
}
// Fills exactly width bytes: short text is padded with zeros, long text is cut, and text of width
// bytes or more ends up without a terminator.
void putText(uint8_t* p, const std::string& s, size_t width)
{
    std::memset(p, 0, width);
    std::memcpy(p, s.data(), std::min(s.size(), width));
}

// The "laszip encoded" VLR (header and payload) for POINT10 + RGB12, version 2.
std::vector<uint8_t> laszipVlr(uint32_t chunkSize)
{
    std::vector<uint8_t> v(VlrHeaderSize + LaszipPayloadSize, 0);
    uint8_t* h = v.data();
    putText(h + 2, "laszip encoded", 16);
    put16(h + 18, LaszipRecordId);
    put16(h + 20, LaszipPayloadSize);
    putText(h + 22, "quillon_las LAZ writer", 32);
    uint8_t* p = h + VlrHeaderSize;
    put16(p + 0, 2);  // compressor: point-wise chunked
    put16(p + 2, 0);  // coder: arithmetic
    p[4] = 2;         // LASzip version 2.2 r0 (informational)
    p[5] = 2;
    put16(p + 6, 0);
    put32(p + 8, 0);  // options
    // Must equal the count at which writePoint ends a chunk, because readers use it to find the
    // chunk borders.
    put32(p + 12, chunkSize);
    put64(p + 16, ~uint64_t(0));  // no special EVLRs
    put64(p + 24, ~uint64_t(0));
    put16(p + 32, 2);  // items
    put16(p + 34, 6);  // POINT10
    put16(p + 36, 20);
    put16(p + 38, 2);
    put16(p + 40, 8);  // RGB12
    put16(p + 42, 6);
    put16(p + 44, 2);
    return v;
}

}  // namespace

// ---------------------------------------------------------------- header

void header13::setCreationDate(std::time_t when)
{
    std::tm tm{};
    if (!gmtime_r(&when, &tm))
        throw error("Cannot convert the creation time to a calendar date");
    // tm_yday counts from 0, so 1 January is stored as day 1. The date is in UTC.
    creation.day = uint16_t(tm.tm_yday + 1);
    creation.year = uint16_t(tm.tm_year + 1900);
}

void header13::serialize(uint8_t out[Header13Size]) const
{
    std::memset(out, 0, Header13Size);
    std::memcpy(out, "LASF", 4);
    put16(out + 4, file_source_id);
    put16(out + 6, global_encoding);
    std::memcpy(out + 8, guid, 16);
    out[24] = version.major;
    out[25] = version.minor;
    putText(out + 26, system_identifier, 32);
    putText(out + 58, generating_software, 32);
    put16(out + 90, creation.day);
    put16(out + 92, creation.year);
    put16(out + 94, header_size);
    put32(out + 96, point_offset);
    put32(out + 100, vlr_count);
    out[104] = point_format_id;
    put16(out + 105, point_record_length);
    put32(out + 107, point_count);
    for (int i = 0; i < 5; ++i)
        put32(out + 111 + 4 * i, points_by_return[i]);
    putDouble(out + 131, scale.x);
    putDouble(out + 139, scale.y);
    putDouble(out + 147, scale.z);
    putDouble(out + 155, offset.x);
    putDouble(out + 163, offset.y);
    putDouble(out + 171, offset.z);
    // The bounds are stored with the maximum before the minimum on each axis.
    putDouble(out + 179, maxx);
    putDouble(out + 187, minx);
    putDouble(out + 195, maxy);
    putDouble(out + 203, miny);
    putDouble(out + 211, maxz);
    putDouble(out + 219, minz);
    put64(out + 227, wave_offset);
}

// The layout is shared with the encoders and with track: bytes 0 to 19 are the POINT10 item, bytes
// 20 to 25 the colours, and byte 14 holds the return bits.
void point2::pack(char out[Size]) const
{
    auto* o = reinterpret_cast<uint8_t*>(out);
    put32(o + 0, uint32_t(x));
    put32(o + 4, uint32_t(y));
    put32(o + 8, uint32_t(z));
    put16(o + 12, intensity);
    o[14] = return_bits;
    o[15] = classification;
    o[16] = uint8_t(scan_angle_rank);
    o[17] = user_data;
    put16(o + 18, point_source_id);
    put16(o + 20, red);
    put16(o + 22, green);
    put16(o + 24, blue);
}

point2 point2::unpack(const char in[Size])
{
    const auto* i = reinterpret_cast<const uint8_t*>(in);
    point2 p;
    p.x = detail::le32(i + 0);
    p.y = detail::le32(i + 4);
    p.z = detail::le32(i + 8);
    p.intensity = detail::le16(i + 12);
    p.return_bits = i[14];
    p.classification = i[15];
    // The cast restores the sign: byte 236 becomes -20.
    p.scan_angle_rank = int8_t(i[16]);
    p.user_data = i[17];
    p.point_source_id = detail::le16(i + 18);
    p.red = detail::le16(i + 20);
    p.green = detail::le16(i + 22);
    p.blue = detail::le16(i + 24);
    return p;
}

int baseRecordLength(int pdrf)
{
    // Indexed by format number, without extra bytes; format 2 gives 26.
    static constexpr int lengths[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
    if (pdrf < 0 || pdrf > 10)
        throw error("Unknown point data record format " + std::to_string(pdrf));
    return lengths[pdrf];
}

// ---------------------------------------------------------------- writer

struct writer::basic_file::Impl
{
    // Not owned; the caller keeps the stream alive until close has run.
    std::ostream* out = nullptr;
    std::streamoff start = 0;  // stream position of the file's first byte
    header13 head;
    uint32_t chunkSize = 0;  // 0: uncompressed LAS
    uint64_t count = 0;
    uint32_t byReturn[5] = {};
    // Extremes of the stored integers, before scale and offset; they mean nothing while count is
    // 0.
    int32_t minX = 0, maxX = 0, minY = 0, maxY = 0, minZ = 0, maxZ = 0;

    // Uncompressed: records gathered before they go to the stream.
    std::vector<char> pending;

    // LAZ: the chunk being coded and the byte counts of the finished ones.
    detail::ArithmeticEncoder enc;
    detail::Point10Encoder point10;
    detail::Rgb12Encoder rgb12;
    // Records in the current chunk, including the raw first one; 0 means that the next record
    // starts a new chunk.
    uint32_t inChunk = 0;
    std::vector<uint32_t> chunkBytes;

    void write(const void* data, size_t n)
    {
        out->write(static_cast<const char*>(data), std::streamsize(n));
        if (!*out)
            throw error("Cannot write the point cloud file");
    }

    void seekTo(std::streamoff pos)
    {
        // Positions are relative to start, so the point cloud may begin in the middle of a stream
        // that already holds other data.
        out->seekp(start + pos);
        if (!*out)
            throw error("Cannot seek in the point cloud file");
    }

    void flushPending()
    {
        if (!pending.empty())
            write(pending.data(), pending.size());
        pending.clear();
    }

    void finishChunk()
    {
        // Must come before bytes() is read, since the coder still holds state that belongs to the
        // stream.
        enc.done();
        // The chunk table stores 32-bit byte counts; only absurd chunk sizes get there.
        if (enc.bytes().size() > std::numeric_limits<uint32_t>::max() - RecordSize)
            throw error("A LAZ chunk exceeds 4 GiB; use a smaller chunk size");
        write(enc.bytes().data(), enc.bytes().size());
        // The raw first record went straight to the stream, so its 26 bytes are added here: 974
        // coded bytes are listed as 1000.
        chunkBytes.push_back(uint32_t(RecordSize + enc.bytes().size()));
        inChunk = 0;
    }

    void track(const uint8_t* rec)
    {
        int32_t x, y, z;
        std::memcpy(&x, rec, 4);  // records are little-endian, like the host
        std::memcpy(&y, rec + 4, 4);
        std::memcpy(&z, rec + 8, 4);
        // The first point sets the bounds outright. Comparing it with the initial zeros would pull
        // 0 into the range of a cloud lying between 100 and 200.
        if (count == 0)
        {
            minX = maxX = x;
            minY = maxY = y;
            minZ = maxZ = z;
        }
        else
        {
            minX = std::min(minX, x), maxX = std::max(maxX, x);
            minY = std::min(minY, y), maxY = std::max(maxY, y);
            minZ = std::min(minZ, z), maxZ = std::max(maxZ, z);
        }
        // The low three bits are the return number: 17 gives 1. Numbers 0, 6 and 7 have no slot in
        // the header, so such points count in the total alone.
        const unsigned r = rec[14] & 7u;
        if (r >= 1 && r <= 5)
            ++byReturn[r - 1];
        ++count;
    }

    // Header with the running totals, as it belongs at the start of the file.
    header13 finalHeader() const
    {
        header13 h = head;
        // The cast loses nothing, because writePoint refuses points beyond the 32-bit limit.
        h.point_count = uint32_t(count);
        std::copy(std::begin(byReturn), std::end(byReturn), h.points_by_return);
        if (count == 0)
            h.minx = h.maxx = h.miny = h.maxy = h.minz = h.maxz = 0.0;
        else
        {
            // x * scale + offset is monotonic in x, so the bounds of the real
            // coordinates come from the extreme stored integers.
            const auto bounds = [](int32_t lo, int32_t hi, double s, double o, double& mn, double& mx)
            {
                // A negative scale swaps the ends, hence the min and max below: integers 100 to
                // 200 with scale -0.01 and offset 0 give -1 and -2.
                const double a = lo * s + o, b = hi * s + o;
                mn = std::min(a, b);
                mx = std::max(a, b);
            };
            bounds(minX, maxX, h.scale.x, h.offset.x, h.minx, h.maxx);
            bounds(minY, maxY, h.scale.y, h.offset.y, h.miny, h.maxy);
            bounds(minZ, maxZ, h.scale.z, h.offset.z, h.minz, h.maxz);
        }
        return h;
    }
};

writer::basic_file::basic_file() = default;

writer::basic_file::~basic_file()
{
    // A writer dropped without close still leaves a complete, readable file.
    if (impl_)
    {
        // An exception leaving the destructor would end the program, so errors are dropped here.
        // Callers who need to see them call close themselves.
        try
        {
            close();
        }
        catch (...)
        {
        }
    }
}

bool writer::basic_file::isOpen() const { return impl_ != nullptr; }

// Falls back to 0 once the writer is closed, so read it before close.
uint64_t writer::basic_file::pointCount() const { return impl_ ? impl_->count : 0; }

void writer::basic_file::open(std::ostream& out, const header13& h, uint32_t chunk_size)
{
    if (impl_)
        throw error("The point cloud writer is already open");
    if (h.pointFormat() != 2 || h.point_record_length != RecordSize)
        throw error("Only point data record format 2 with 26-byte records can be written");
    if (h.version.major != 1 || h.version.minor != 3)
        throw error("Only LAS version 1.3 can be written");
    if (chunk_size == VariableChunkSize)
        throw error("Variable-size LAZ chunks are not supported");

    // Built locally and moved into impl_ at the very end, so a failed open leaves the writer
    // closed.
    auto impl = std::make_unique<Impl>();
    impl->out = &out;
    // tellp returns -1 on a failed or unseekable stream, which the next check catches.
    impl->start = out.tellp();
    if (impl->start < 0)
        throw error("The point cloud output must be a seekable stream");
    impl->chunkSize = chunk_size;
    impl->head = h;
    impl->head.header_size = Header13Size;
    impl->head.wave_offset = 0;
    if (chunk_size == 0)
    {
        impl->head.point_format_id = 2;
        impl->head.vlr_count = 0;
        impl->head.point_offset = Header13Size;
    }
    else
    {
        impl->head.point_format_id = 2 | CompressionBit;
        impl->head.vlr_count = 1;
        // Points to the 8-byte slot right after the compression record; the chunks follow the
        // slot.
        impl->head.point_offset = Header13Size + VlrHeaderSize + LaszipPayloadSize;
    }

    uint8_t bytes[Header13Size];
    // Provisional, with zero counts and bounds. It has the same length as the final header, so
    // close can overwrite it in place.
    impl->finalHeader().serialize(bytes);
    impl->write(bytes, sizeof bytes);
    if (chunk_size != 0)
    {
        const auto vlr = laszipVlr(chunk_size);
        impl->write(vlr.data(), vlr.size());
        // Reserves the place for the chunk table's position, which is unknown until the last chunk
        // is written.
        uint8_t placeholder[8] = {};
        impl->write(placeholder, 8);
    }
    impl_ = std::move(impl);
}

void writer::basic_file::writePoint(const char* record)
{
    if (!impl_)
        throw error("The point cloud writer is not open");
    Impl& w = *impl_;
    if (w.count >= std::numeric_limits<uint32_t>::max())
        throw error("A LAS 1.3 file holds at most 4294967295 points");
    const auto* rec = reinterpret_cast<const uint8_t*>(record);
    if (w.chunkSize == 0)
    {
        // Gathers about 1 MiB per stream write: the limit of 1048576 bytes is first reached with
        // record 40330, at 1048580 bytes.
        w.pending.insert(w.pending.end(), record, record + RecordSize);
        if (w.pending.size() >= (1u << 20))
            w.flushPending();
    }
    else if (w.inChunk == 0)
    {
        // Every chunk starts with its first record stored raw and fresh models.
        w.write(rec, RecordSize);
        w.enc.init();
        w.point10.start(rec);
        w.rgb12.start(rec + 20);
        w.inChunk = 1;
    }
    else
    {
        // Both items share one coder, so their order is part of the format and must match the item
        // list in laszipVlr.
        w.point10.encode(w.enc, rec);
        w.rgb12.encode(w.enc, rec + 20);
        ++w.inChunk;
    }
    // Runs after the write or encode, so a record whose write threw is not counted.
    w.track(rec);
    // With a chunk size of 50000, 120000 points give two chunks here and a last one of 20000 in
    // close. A chunk size of 1 ends each chunk right after its raw record.
    if (w.chunkSize != 0 && w.inChunk == w.chunkSize)
        w.finishChunk();
}

void writer::basic_file::close()
{
    // Makes a second close harmless, including the one from the destructor.
    if (!impl_)
        return;
    // Whatever happens below, the writer is finished with this stream.
    std::unique_ptr<Impl> impl = std::move(impl_);
    Impl& w = *impl;
    if (w.chunkSize == 0)
        w.flushPending();
    else
    {
        if (w.inChunk > 0)
            w.finishChunk();
        // Taken after the last chunk is out and before the table is written; this is the value
        // that goes into the slot.
        const std::streamoff tablePos = w.out->tellp() - w.start;
        const auto table = detail::encodeChunkTable(w.chunkBytes);
        w.write(table.data(), table.size());
        const std::streamoff endPos = w.out->tellp() - w.start;
        uint8_t pointer[8];
        put64(pointer, uint64_t(tablePos));
        w.seekTo(w.head.point_offset);
        w.write(pointer, 8);
        // Back to the end, because the position read next is taken as the end of the file.
        w.seekTo(endPos);
    }
    const std::streamoff endPos = w.out->tellp() - w.start;
    uint8_t bytes[Header13Size];
    w.finalHeader().serialize(bytes);
    w.seekTo(0);
    w.write(bytes, sizeof bytes);
    // Leaves the stream behind the point cloud instead of behind the header, so later output does
    // not overwrite points.
    w.seekTo(endPos);
    w.out->flush();
    if (!*w.out)
        throw error("Cannot write the point cloud file");
}

// ---------------------------------------------------------------- config / named file

writer::named_file::config::config(const vector3& scale_, const vector3& offset_, unsigned int chunksize)
    : scale(scale_), offset(offset_), chunk_size(chunksize)
{
}

header13 writer::named_file::config::to_header() const
{
    header13 h;
    h.version.major = 1;
    h.version.minor = uint8_t(minor_version);
    h.point_format_id = uint8_t(pdrf) | (chunk_size != 0 ? CompressionBit : 0);
    // open accepts 26 bytes and format 2, so a configuration with extra bytes or another format is
    // rejected there.
    h.point_record_length = uint16_t(baseRecordLength(pdrf) + extra_bytes);
    h.scale = scale;
    h.offset = offset;
    return h;
}

writer::named_file::named_file(const std::string& filename, const config& c)
{
    // Binary mode keeps bytes equal to a line feed from being translated on platforms that do so.
    file_.open(filename, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!file_.is_open())
        throw error("Cannot open \"" + filename + "\" for writing");
    open(file_, c.to_header(), c.chunk_size);
}

writer::named_file::~named_file()
{
    // Has to close here: the base destructor runs after file_ is destroyed and would otherwise
    // write to a dead stream. Once close has run, the base finds nothing left to do.
    try
    {
        close();
    }
    catch (...)
    {
    }
}

void writer::named_file::close()
{
    // Goes first, since it still writes and seeks through file_.
    basic_file::close();
    if (file_.is_open())
    {
        file_.close();
        // Closing writes out the last buffered bytes, so a full disk may show up only now.
        if (file_.fail())
            throw error("Cannot close the point cloud file");
    }
}

}  // namespace lazperf
