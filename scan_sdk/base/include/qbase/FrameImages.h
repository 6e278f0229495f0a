// Decoders of the encoded frame images carried by keyframe records.
#pragma once

#include <cvd/image.h>
#include <cvd/rgb.h>
#include <cvd/rgba.h>

#include <cstdint>
#include <string>

// Header of an encoded frame image: five little-endian 32-bit words.
struct EncodedFrameImage {
    std::int32_t headerLength = 0;
    std::uint32_t format = 0;
    std::int32_t codec = -1;
    std::int32_t width = 0;
    std::int32_t height = 0;
    // False for a blob shorter than the header or a header that breaks its rules
    // (including a header length past the blob's end).
    static bool parse(const std::string& blob, EncodedFrameImage& out);
    // Width and height within the image limits; a codec that decodes into an image of
    // the header's size gives an empty image otherwise.
    bool sizeAcceptable() const;
};

const CVD::Rgb<unsigned char> kInvalidColourMarker(245, 59, 229);

CVD::Image<unsigned short> decodeDepthFrameImage(const std::string& blob, unsigned level);
CVD::Image<unsigned char> decodeGreyFrameImage(const std::string& blob, unsigned level);
CVD::Image<CVD::Rgb<unsigned char>> decodeColourFrameImage(const std::string& blob, unsigned level);
CVD::Image<CVD::Rgba<unsigned char>> decodeColourFrameImageRgba(const std::string& blob, unsigned level);
