// Image pyramids of up to ten levels held in one aligned block.
#pragma once

#include "qbase/ImageFilters.h"

#include <cvd/image.h>
#include <cvd/rgb.h>

#include <mutex>

// Copies the top-left common part of two RGB views.
void copyImageRowsRgb(CVD::BasicImage<CVD::Rgb<unsigned char>>& destination,
                      const CVD::BasicImage<CVD::Rgb<unsigned char>>& source);

// Keeps an image at several levels, with the raw bytes in storage_ and one ImageView per level in
// levels_. allocate takes the base size and the level range, and constructImageAtLevel takes a
// level and its offset. The static builders fill a pyramid that the caller passes in.
template <class T>
class SimpleImagePyramid {
public:
    // Sizes levels_, so valid level indexes run from 0 to 9.
    static constexpr int kLevels = 10;
    SimpleImagePyramid();
    ~SimpleImagePyramid();
    // Copying is ruled out: storage_.data is a raw pointer that two pyramids would then share, and
    // a std::mutex cannot be copied.
    SimpleImagePyramid(const SimpleImagePyramid&) = delete;
    SimpleImagePyramid& operator=(const SimpleImagePyramid&) = delete;

    void allocate(const CVD::ImageRef& size, int lowest, bool lock, int highest = -1);
    CVD::BasicImage<T>& imageAtLevel(int level);
    bool isAllocated(bool lock);
    bool levelExists(int level, bool lock);
    void checkLevels();

    std::int64_t byteSize();
    int lowestLevel() const { return lowestLevel_; }
    int highestLevel() const { return highestLevel_; }
    CVD::ImageRef baseSize() const { return baseSize_; }

    // The pixel type of the pyramid is fixed by each overload, not by T, so the call does not
    // depend on which instantiation it is made through.
    static void buildFromImage(const CVD::BasicImage<unsigned char>& source, int startLevel,
                               SimpleImagePyramid<unsigned char>& pyramid, int highestLevel);
    static void buildFromImage(const CVD::BasicImage<CVD::Rgb<unsigned char>>& source, int startLevel,
                               const CVD::Rgb<unsigned char>& invalid,
                               SimpleImagePyramid<CVD::Rgb<unsigned char>>& pyramid, int highestLevel);
    static void buildFromImage(const CVD::BasicImage<unsigned short>& source, int startLevel,
                               SimpleImagePyramid<unsigned short>& pyramid, const ClampedDiscontinuityParams& params,
                               int highestLevel, unsigned char bandCount, ThreadPool* pool, float minSupport);

private:
    void reset();
    void constructImageAtLevel(int level, std::int64_t offset);
    // The Unlocked forms take no lock flag; std::mutex is not recursive, so code that already
    // holds it must not lock it again.
    bool isAllocatedUnlocked();
    bool levelExistsUnlocked(int level);
    std::int64_t levelPixels(int level) const;

    struct Storage {
        unsigned char* data = nullptr;
        std::int64_t byteSize = 0;
        std::mutex mutex;
    } storage_;
    CVD::ImageRef baseSize_{0, 0};
    // The initial -1 lies outside the index range 0 to 9, so it cannot be mistaken for a real
    // level.
    int lowestLevel_ = -1;
    int highestLevel_ = -1;
    ImageView<T> levels_[kLevels];
    std::mutex mutex_;
};
