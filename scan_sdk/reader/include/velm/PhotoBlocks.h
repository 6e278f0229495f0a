// High-resolution photos (blocks 500 and 501) and the scene's preview image (block 402).
#pragma once

#include "qgeom/Pose.h"

#include <cvd/image.h>
#include <cvd/rgb.h>
#include <cvd/rgba.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velm_interface {

// Pixels of a decoded photo: packed 8-bit RGB rows in the decoder's own buffer, freed with
// the object. A caller copies them once, to where it wants them.
class DecodedPhoto {
public:
    DecodedPhoto() = default;
    DecodedPhoto(const DecodedPhoto&) = delete;
    DecodedPhoto& operator=(const DecodedPhoto&) = delete;
    ~DecodedPhoto() { reset(); }
    void reset();
    bool empty() const { return pixels_ == nullptr; }
    CVD::BasicImage<CVD::Rgb<unsigned char>> view() const;

private:
    friend bool decodeJpegPhoto(const std::uint8_t*, std::size_t, std::int64_t, DecodedPhoto&);
    unsigned char* pixels_ = nullptr;
    int width_ = 0, height_ = 0;
};

// No side limit of a photo's own: the decoder's allocation is the bound.
constexpr std::int64_t kAnyPhotoSide = INT64_MAX;

// Decodes a JPEG photo to RGB. False, with `out` empty, for bytes that are not a JPEG (no
// other format reaches the decoder), a malformed JPEG, a side above maxSide, a failed decode
// or pixels that cannot be allocated.
bool decodeJpegPhoto(const std::uint8_t* bytes, std::size_t count, std::int64_t maxSide, DecodedPhoto& out);

// One compressed image, its bytes kept unchanged in a 16-byte-aligned buffer and its size
// taken from its own header.
class JPEGBlob {
public:
    JPEGBlob() = default;
    JPEGBlob(const JPEGBlob& other);
    JPEGBlob& operator=(const JPEGBlob& other);
    virtual ~JPEGBlob();
    virtual void noOp() {}

    // Copies the bytes and reads width and height from their header; a header that stb_image
    // cannot read fails an internal check (and leaves the blob empty). No bytes: empty blob.
    void assign(const std::uint8_t* bytes, std::uint32_t count);
    // The same with the bytes read from the stream straight into the blob's buffer; fewer
    // bytes than count in the stream is a short read (stream failed, blob empty).
    void readFrom(std::istream& in, std::uint32_t count);
    void clear();
    // Decodes into 8-bit RGB; an empty blob, one that holds no JPEG or a failed decode leaves
    // `image` as it was.
    bool decodeRgb(CVD::Image<CVD::Rgb<unsigned char>>& image) const;
    // The same without a copy: the pixels stay in the decoder's buffer.
    bool decodeRgb(DecodedPhoto& out) const;

    const std::uint8_t* data() const { return data_; }
    std::uint32_t size() const { return size_; }
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }

private:
    std::uint8_t* data_ = nullptr;
    std::uint32_t size_ = 0;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
};

class SceneHiResImage {
public:
    SceneHiResImage();
    SceneHiResImage(const SceneHiResImage&) = default;
    SceneHiResImage& operator=(const SceneHiResImage&) = default;
    virtual ~SceneHiResImage();
    virtual bool isPlaceholder() const { return false; }
    virtual const JPEGBlob& photoBlob() const { return photo; }
    virtual const JPEGBlob& thumbnailBlob() const { return thumbnail; }
    virtual const std::string& firstText() const { return textA; }
    virtual const std::string& secondText() const { return textB; }
    virtual const std::vector<std::uint8_t>& extraBytes() const { return photoExtra; }
    virtual void noOp() {}

    void setPhoto(const std::uint8_t* bytes, std::uint32_t count);
    void setThumbnail(const std::uint8_t* bytes, std::uint32_t count);
    // Photo or thumbnail of count bytes read from the stream.
    void readPhoto(std::istream& in, std::uint32_t count);
    void readThumbnail(std::istream& in, std::uint32_t count);

    std::string name;
    Pose photoPose;
    float photoFloatA = 1.0f, photoFloatB = 1.0f;
    float photoFloatC = 1000.0f;
    JPEGBlob photo;
    JPEGBlob thumbnail;
    // Values derived from photoFloatC; cleared whenever it is read.
    std::uint8_t derived[80] = {};
    std::int32_t photoSize[2] = {0, 0};
    std::int32_t thumbnailSize[2] = {0, 0};
    std::uint8_t furtherBytes[4] = {0, 0, 0, 1};
    std::int32_t photoTag = -1;
    Pose secondPose;
    float matrixValues[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    float photoMatrix[9] = {};
    std::uint32_t photoWords[2] = {0, 0};
    std::string textA, textB;
    std::int32_t photoIndex = -1;
    std::uint64_t photoWord = 0;
    std::vector<std::uint8_t> photoExtra;
};

using SceneHiResImageList = std::vector<std::shared_ptr<SceneHiResImage>>;
using SceneHiResImageMap = std::map<int, std::shared_ptr<SceneHiResImage>>;

void readHiResPhotoBlock(std::istream& in, SceneHiResImage& photo, std::int32_t size);

// Width and height words, then one PNG, grey/colour PNM (bitmaps refused), JPEG or TIFF file. A missing,
// truncated or malformed file is ReadException 3; a file that runs past the block fails an
// internal check.
void readPreviewImageBlock(std::istream& in, CVD::Image<CVD::Rgba<unsigned char>>& preview, std::int32_t size);

} // namespace velm_interface
