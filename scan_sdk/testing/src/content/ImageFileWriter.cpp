/*
 * Builds little-endian TIFF files in memory, and JPEG files padded with empty comment segments.
 * TiffWriter only grows its buffer and returns the offset of what it added, so strips and
 * directories can refer to each other by offset. Links between directories are first written as
 * zero and patched once every directory has its place.
 */
#include "scene_writer/ImageFileWriter.h"

#include "scene_writer/SceneWriter.h"

namespace scene_writer {

// Field type 3 is TIFF's 16-bit SHORT. The count is in values, not bytes: {8, 8, 8} has the count
// 3 and 6 bytes of data.
TiffField tiffShorts(std::uint16_t tag, const std::vector<std::uint16_t>& values) {
    Bytes b;
    for (std::uint16_t v : values) b.put(v);
    return {tag, 3, static_cast<std::uint32_t>(values.size()), b.str()};
}

TiffField tiffLongs(std::uint16_t tag, const std::vector<std::uint32_t>& values) {
    Bytes b;
    for (std::uint32_t v : values) b.u32(v);
    return {tag, 4, static_cast<std::uint32_t>(values.size()), b.str()};
}

// The zero is a placeholder for the first directory's offset, set later through setFirst. The
// header takes 8 bytes, so the first appended data starts at offset 8.
TiffWriter::TiffWriter() : bytes_(Bytes().u8('I').u8('I').put(std::uint16_t(42)).u32(0).str()) {}

std::uint32_t TiffWriter::append(const std::string& bytes) {
    const auto at = static_cast<std::uint32_t>(bytes_.size());
    bytes_ += bytes;
    return at;
}

std::uint32_t TiffWriter::directory(const std::vector<TiffField>& fields, std::uint32_t next) {
    const auto at = static_cast<std::uint32_t>(bytes_.size());
    // Values too long for their entry go right behind the directory: 2 bytes of entry count, 12
    // per entry and 4 for the next offset. A directory at 100 with 9 fields has its values from
    // 214 on.
    std::uint32_t outOfLine = at + 2 + 12 * static_cast<std::uint32_t>(fields.size()) + 4;
    Bytes dir, values;
    dir.put(static_cast<std::uint16_t>(fields.size()));
    for (const TiffField& f : fields) {
        dir.put(f.tag).put(f.type).u32(f.count);
        // TIFF keeps values of up to 4 bytes inside the entry itself, padded at the end; longer
        // ones are replaced by their offset.
        if (f.values.size() <= 4) {
            dir.raw(f.values).zeros(4 - f.values.size());
        } else {
            dir.u32(outOfLine + static_cast<std::uint32_t>(values.size()));
            values.raw(f.values);
        }
    }
    dir.u32(next);
    bytes_ += dir.str() + values.str();
    return at;
}

// Overwrites four bytes in place, low byte first as the "II" header demands. The length stays the
// same, so offsets already handed out remain valid. All four bytes must already exist.
void TiffWriter::patch(std::uint32_t at, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) bytes_[at + k] = static_cast<char>(value >> (8 * k));
}

// The image is a single strip, hence rows per strip equals the height. The strip size is that of
// the stored bytes, which differs from 3 * w * h when they are compressed.
std::vector<TiffField> rgbStripFields(std::uint32_t w, std::uint32_t h, std::uint16_t compression,
                                      std::uint32_t stripAt, std::uint32_t stripBytes) {
    return {tiffLongs(256, {w}),          tiffLongs(257, {h}),         tiffShorts(258, {8, 8, 8}),
            tiffShorts(259, {compression}), tiffShorts(262, {2}),      tiffLongs(273, {stripAt}),
            tiffShorts(277, {3}),         tiffLongs(278, {h}),         tiffLongs(279, {stripBytes})};
}

std::string rgbRows(const CVD::BasicImage<CVD::Rgb<unsigned char>>& image) {
    std::string rows;
    for (int y = 0; y < image.size().y; ++y)
        for (int x = 0; x < image.size().x; ++x) {
            const CVD::Rgb<unsigned char>& p = image[y][x];
            rows += {static_cast<char>(p.red), static_cast<char>(p.green), static_cast<char>(p.blue)};
        }
    return rows;
}

std::string rgbStripTiff(std::uint32_t w, std::uint32_t h, std::uint16_t compression, const std::string& strip,
                         const std::vector<TiffField>& extra, const std::vector<TiffLink>& linked) {
    TiffWriter t;
    const std::uint32_t stripAt = t.append(strip);
    // Directory 0 is the image's, directory i + 1 is linked[i].
    std::vector<std::vector<TiffField>> dirs{rgbStripFields(w, h, compression, stripAt,
                                                            static_cast<std::uint32_t>(strip.size()))};
    dirs[0].insert(dirs[0].end(), extra.begin(), extra.end());
    for (const TiffLink& l : linked) dirs.push_back(l.fields);
    // Placeholders must be added before any directory is written, since an entry changes the
    // directory's size. The separate loop lets a parent be a later link; parent -1 is the image
    // itself. Tag 0 adds no entry and uses the next-directory offset instead.
    for (const TiffLink& l : linked)
        if (l.tag != 0) dirs[l.parent + 1].push_back(tiffLongs(l.tag, {0}));
    std::vector<std::uint32_t> at;
    for (const auto& fields : dirs) at.push_back(t.directory(fields));
    t.setFirst(at[0]);
    for (std::size_t i = 0; i < linked.size(); ++i) {
        const auto& parent = dirs[linked[i].parent + 1];
        std::size_t field = parent.size();
        for (std::size_t k = 0; k < parent.size(); ++k)
            if (parent[k].tag == linked[i].tag && linked[i].tag != 0) field = k;
        const std::uint32_t parentAt = at[linked[i].parent + 1];
        t.patch(linked[i].tag == 0 ? TiffWriter::nextAt(parentAt, parent.size()) : TiffWriter::valueAt(parentAt, field),
                at[i + 1]);
    }
    return t.str();
}

// Inserts the groups right after the two-byte start marker. Each group is fill extra FF bytes,
// then a comment marker whose length 2 means no content: 3 groups with a fill of 5 add 27 bytes.
// Input shorter than two bytes makes substr throw.
std::string fillPaddedJpeg(const std::string& jpeg, std::size_t groups, std::size_t fill) {
    std::string group(fill + 1, '\xFF');
    // The explicit length is needed because the literal contains a zero byte.
    group += std::string("\xFE\x00\x02", 3);
    std::string out = jpeg.substr(0, 2);
    out.reserve(jpeg.size() + groups * group.size());
    for (std::size_t i = 0; i < groups; ++i) out += group;
    return out + jpeg.substr(2);
}

} // namespace scene_writer
