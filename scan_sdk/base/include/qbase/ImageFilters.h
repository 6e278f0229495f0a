// Image halving, RGB to RGBA widening and depth rescaling, optionally split into
// horizontal bands that run as jobs of a thread pool.
#pragma once

#include "qbase/ThreadPool.h"

#include <cvd/image.h>
#include <cvd/rgb.h>
#include <cvd/rgba.h>

#include <cstdint>

struct ClampedDiscontinuityParams {
    float scale = 1000.0f;
    float relativeThreshold = 0.0f;
    float smoothBelow = 25.0f;
    float jumpAbove = 200.0f;
};

// x * 65536 rounded half away from zero in single precision.
std::int32_t toFixed16(float x);

constexpr int kMaxBands = 32;

// A libCVD view with a public default (empty) constructor, for arrays of views.
template <class T>
class ImageView : public CVD::BasicImage<T> {
public:
    ImageView() : CVD::BasicImage<T>(nullptr, CVD::ImageRef(0, 0), 0) {}
    ImageView(T* data, CVD::ImageRef size, int stride) : CVD::BasicImage<T>(data, size, stride) {}
};

// Splits an image into at most 32 horizontal bands of full width.
template <class T>
class ImageBands {
public:
    ImageBands(CVD::BasicImage<T>& image, unsigned bandCount);
    CVD::BasicImage<T>& nextBand();
    int rowsPerBand() const { return rowsPerBand_; }

private:
    ImageView<T> bands_[kMaxBands];
    CVD::BasicImage<T>* image_;
    int nextIndex_ = 0;
    unsigned bandCount_;
    CVD::ImageRef size_;
    int rowsPerBand_;
};

void filterDepthDiscontinuities(const CVD::BasicImage<unsigned short>& input, const ClampedDiscontinuityParams& params,
                                unsigned short invalid, CVD::BasicImage<unsigned short>& output, CVD::ImageRef origin,
                                unsigned char bandCount, ThreadPool* pool);
void resampleRgbImage(const CVD::BasicImage<CVD::Rgb<unsigned char>>& input,
                      CVD::BasicImage<CVD::Rgb<unsigned char>>& output, CVD::ImageRef origin, unsigned char bandCount,
                      ThreadPool* pool);
void resampleRgbImage(const CVD::BasicImage<CVD::Rgb<unsigned char>>& input, CVD::Rgb<unsigned char> invalid,
                      CVD::BasicImage<CVD::Rgb<unsigned char>>& output, CVD::ImageRef origin, unsigned char bandCount,
                      ThreadPool* pool);
void convertRgbToRgba(const CVD::BasicImage<CVD::Rgb<unsigned char>>& input, const CVD::Rgb<unsigned char>& invalid,
                      CVD::BasicImage<CVD::Rgba<unsigned char>>& output, int bandCount, ThreadPool* pool);
void rescaleDepthImage(const CVD::BasicImage<unsigned short>& input, CVD::BasicImage<unsigned short>& output,
                       const ClampedDiscontinuityParams& params, unsigned short invalid, unsigned short fill,
                       bool absoluteOnly, unsigned char bandCount, ThreadPool* pool);
void rescaleDepthImage(const CVD::BasicImage<unsigned short>& input, CVD::BasicImage<unsigned short>& output,
                       const ClampedDiscontinuityParams& params, unsigned short invalid, unsigned short fill,
                       bool absoluteOnly, CVD::ImageRef fullSize, CVD::ImageRef origin, unsigned char bandCount,
                       ThreadPool* pool);
