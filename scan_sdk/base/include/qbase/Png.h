// PNG extraction from streams and decoding with libspng.
#pragma once

#include <cvd/image.h>
#include <cvd/rgb.h>
#include <cvd/rgba.h>

#include "qbase/Limits.h"

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

constexpr std::size_t kMaxPngBytes = 52428800;
constexpr unsigned kMaxPngSide = 50000;

int readPngFromStream(std::istream& in, std::string& out);

// Owning forms: the image is replaced by one of the PNG's size when needed.
bool decodePngImage(const void* data, std::size_t length, CVD::Image<unsigned char>& out);
bool decodePngImage(const void* data, std::size_t length, CVD::Image<unsigned short>& out);
// Colour forms take the largest pixel count as an argument: a photo may be larger than any
// frame image.
bool decodePngImage(const void* data, std::size_t length, CVD::Image<CVD::Rgb<unsigned char>>& out,
                    std::int64_t maxPixels = qbase::kMaxImagePixels);
bool decodePngImage(const void* data, std::size_t length, CVD::Image<CVD::Rgba<unsigned char>>& out);
// View forms: decoded in place; refused unless the PNG has exactly the view's size
// and the view's rows are contiguous.
bool decodePngImageInto(const void* data, std::size_t length, CVD::BasicImage<unsigned char>& view);
bool decodePngImageInto(const void* data, std::size_t length, CVD::BasicImage<unsigned short>& view);
bool decodePngImageInto(const void* data, std::size_t length, CVD::BasicImage<CVD::Rgb<unsigned char>>& view,
                        std::int64_t maxPixels = qbase::kMaxImagePixels);
