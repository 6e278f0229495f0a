// Image files built piece by piece, for the files an image library would not write: TIFF
// directories that repeat a tag, directories linked from anywhere in the file or from outside
// it, tiled images; JPEGs padded with fill bytes.
#pragma once

#include <cvd/image.h>
#include <cvd/image_io.h>
#include <cvd/rgb.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace scene_writer {

// An image as the bytes of a file of `kind`, written by libCVD.
template <class T>
std::string encodedImage(const CVD::BasicImage<T>& img, CVD::ImageType::ImageType kind) {
    std::ostringstream out;
    CVD::img_save(img, out, kind);
    return out.str();
}

// One directory entry: `count` values of `type` as little-endian bytes, placed in the entry
// when they take at most four bytes and after the directory otherwise.
struct TiffField {
    std::uint16_t tag = 0, type = 0;
    std::uint32_t count = 0;
    std::string values;
};
TiffField tiffShorts(std::uint16_t tag, const std::vector<std::uint16_t>& values);
TiffField tiffLongs(std::uint16_t tag, const std::vector<std::uint32_t>& values);

// A little-endian TIFF whose pieces are appended in order, each at the offset returned.
class TiffWriter {
public:
    TiffWriter();  // the header, linking no directory yet
    std::uint32_t append(const std::string& bytes);
    // A directory of the fields in the order given, linking `next` (0: none).
    std::uint32_t directory(const std::vector<TiffField>& fields, std::uint32_t next = 0);
    // Where the value of field i of the directory at `dir` lies, and where its link to the next
    // directory lies, for links that are patched once their target is written.
    static std::uint32_t valueAt(std::uint32_t dir, std::size_t field) {
        return dir + 2 + 12 * static_cast<std::uint32_t>(field) + 8;
    }
    static std::uint32_t nextAt(std::uint32_t dir, std::size_t fields) {
        return dir + 2 + 12 * static_cast<std::uint32_t>(fields);
    }
    void patch(std::uint32_t at, std::uint32_t value);
    void setFirst(std::uint32_t dir) { patch(4, dir); }
    const std::string& str() const { return bytes_; }

private:
    std::string bytes_;
};

// The fields of an 8-bit RGB image of w x h in one strip of `stripBytes` bytes at `stripAt`,
// in ascending tag order.
std::vector<TiffField> rgbStripFields(std::uint32_t w, std::uint32_t h, std::uint16_t compression,
                                      std::uint32_t stripAt, std::uint32_t stripBytes);
// The image's rows as one uncompressed strip.
std::string rgbRows(const CVD::BasicImage<CVD::Rgb<unsigned char>>& image);

// A directory linked from another: from field `tag` of directory `parent` (-1: the image's
// directory, else an earlier entry of the list), or as the next directory of its chain (tag 0).
struct TiffLink {
    int parent = -1;
    std::uint16_t tag = 0;
    std::vector<TiffField> fields;
};
// An 8-bit RGB TIFF of w x h in one strip of the given bytes and compression, written as header,
// strip, the image's directory (its own fields, then `extra`, then a field for each link it
// holds), then the linked directories in order.
std::string rgbStripTiff(std::uint32_t w, std::uint32_t h, std::uint16_t compression, const std::string& strip,
                         const std::vector<TiffField>& extra = {}, const std::vector<TiffLink>& linked = {});

// The JPEG with `groups` empty comment segments after its start marker, each preceded by
// `fill` fill bytes (at most 4095 before one marker, as an encoder may pad).
std::string fillPaddedJpeg(const std::string& jpeg, std::size_t groups, std::size_t fill);

} // namespace scene_writer
