/*
 * Stores an image at successively halved sizes, with the pixels of its levels packed into one
 * 128-byte-aligned block. allocate() sizes that block, then constructImageAtLevel() lays an
 * unpadded view over each level's part of it. The build functions go through buildCommon(), which
 * copies the source into the start level and derives each further level from the one before.
 * mutex_ covers the level bookkeeping where a caller asks for locking, and storage_.mutex covers
 * the block; where both are needed, mutex_ is taken first. Views handed out by imageAtLevel() lose
 * their pixels at the next reset() or allocate().
 */
#include "qbase/ImagePyramid.h"

#include "qbase/Assert.h"
#include "qbase/Limits.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

using Rgb = CVD::Rgb<unsigned char>;

// Copies only the overlap of the two images, anchored at the top left; destination pixels outside
// it keep their old values, and an empty overlap changes nothing.
void copyImageRowsRgb(CVD::BasicImage<Rgb>& destination, const CVD::BasicImage<Rgb>& source) {
    const int w = std::min(destination.size().x, source.size().x), h = std::min(destination.size().y, source.size().y);
    if (w <= 0 || h <= 0) return;
    // One block copy is right only if neither image has row padding and both widths agree, because
    // rows must then follow each other at the same distance. Heights may still differ, as h is the
    // smaller one.
    if (destination.row_stride() == destination.size().x && source.row_stride() == source.size().x &&
        w == source.size().x && w == destination.size().x) {
        std::memcpy(destination.data(), source.data(), sizeof(Rgb) * static_cast<std::size_t>(w) * h);
        return;
    }
    for (int y = 0; y < h; ++y) std::memcpy(destination[y], source[y], sizeof(Rgb) * static_cast<std::size_t>(w));
}

template <class T>
SimpleImagePyramid<T>::SimpleImagePyramid() {
    for (auto& l : levels_) l = ImageView<T>();
}

template <class T>
SimpleImagePyramid<T>::~SimpleImagePyramid() {
    // An exception that left the destructor would end the program, so a failed check is dropped
    // and the block is still freed below.
    try {
        std::lock_guard<std::mutex> lk(mutex_);
        checkLevels();
    } catch (...) {
    }
    std::lock_guard<std::mutex> sl(storage_.mutex);
    std::free(storage_.data);
    storage_.data = nullptr;
}

// Halving rounds down, so a level vanishes once either side reaches zero: 640 x 480 at level 3
// gives 80 x 60 = 4800, while 5 x 3 at level 2 gives 1 x 0 = 0. Levels outside 0 to 30 also count
// as empty, which keeps the shift valid for a 32-bit int. The product is formed in 64 bits.
template <class T>
std::int64_t SimpleImagePyramid<T>::levelPixels(int l) const {
    if (l < 0 || l >= 31) return 0;
    return static_cast<std::int64_t>(baseSize_.x >> l) * (baseSize_.y >> l);
}

// The total includes the padding that rounds each level up to a multiple of 128 bytes.
template <class T>
std::int64_t SimpleImagePyramid<T>::byteSize() {
    std::lock_guard<std::mutex> sl(storage_.mutex);
    return storage_.byteSize;
}

// Does not take mutex_ itself; allocate() calls it with that mutex already held when locking was
// requested. The views are cleared before the block is freed, so none is left pointing at released
// memory.
template <class T>
void SimpleImagePyramid<T>::reset() {
    checkLevels();
    for (auto& l : levels_) l = ImageView<T>();
    {
        std::lock_guard<std::mutex> sl(storage_.mutex);
        std::free(storage_.data);
        storage_.data = nullptr;
        storage_.byteSize = 0;
    }
    baseSize_ = CVD::ImageRef(0, 0);
    lowestLevel_ = highestLevel_ = -1;
}

// Discards the previous content, so earlier views become invalid. Pass lock as false only when
// mutex_ is already held or no other thread can reach the pyramid. storage_.mutex is held just in
// short scopes, because reset(), isAllocatedUnlocked() and constructImageAtLevel() lock it
// themselves and would deadlock otherwise.
template <class T>
void SimpleImagePyramid<T>::allocate(const CVD::ImageRef& size, int lowest, bool lock, int highest) {
    HV_CHECK_INPUT_CTX(size.x > 0 && size.y > 0, "pyramid check", "SimpleImagePyramid::allocate(): Bad size given!");
    // A negative `highest` means level 9. It is an upper bound, not a promise: 640 x 480 from
    // level 0 ends at level 8 with 2 x 1 pixels, since 480 >> 9 is 0.
    const int top = highest < 0 ? 9 : highest;
    HV_CHECK_INPUT_CTX(lowest >= 0 && lowest < top, "pyramid check",
                       "SimpleImagePyramid::allocate(): Bad level argument given!");
    // Only the levels from `lowest` up hold pixels; they are capped like a decoded image,
    // which also keeps every level's byte count far from overflow. The base size itself
    // may be larger (a small image at a high start level).
    const std::int64_t lw = lowest < 31 ? size.x >> lowest : 0, lh = lowest < 31 ? size.y >> lowest : 0;
    // A size that shrinks to nothing at `lowest` passes here, but it yields no bytes in the loop
    // below and is then refused by the isAllocatedUnlocked() check.
    HV_CHECK_INPUT_CTX(lw == 0 || lh == 0 || qbase::imageSizeAcceptable(lw, lh), "pyramid check",
                       "SimpleImagePyramid::allocate(): Bad size given!");
    std::unique_lock<std::mutex> lk(mutex_, std::defer_lock);
    if (lock) lk.lock();
    reset();
    lowestLevel_ = lowest;
    baseSize_ = size;
    std::int64_t offsets[kLevels + 1] = {};
    std::int64_t offset = 0;
    // Set when a level that still has pixels lies beyond the level table. The error is raised only
    // at the end, after the levels that do fit have been constructed.
    bool levelTenReached = false;
    for (int l = lowest; l <= top; ++l) {
        const std::int64_t n = levelPixels(l);
        if (n == 0) break;
        if (l >= kLevels) {
            levelTenReached = true;
            break;
        }
        offsets[l] = offset;
        highestLevel_ = l;
        // Rounds up to a multiple of 128, so 4800 bytes take (4800 + 127) / 128 * 128 = 4864. Each
        // level therefore starts on a 128-byte boundary, and the total is a multiple of the
        // alignment, as std::aligned_alloc expects.
        offset += (n * static_cast<std::int64_t>(sizeof(T)) + 127) / 128 * 128;
    }
    // Carries the failure out of the locked scope, so that the bookkeeping is cleared and the
    // exception thrown after storage_.mutex is released.
    bool allocationFailed = false;
    {
        std::lock_guard<std::mutex> sl(storage_.mutex);
        if (offset > 0) {
            storage_.data = static_cast<unsigned char*>(std::aligned_alloc(128, static_cast<std::size_t>(offset)));
            if (storage_.data) {
                std::memset(storage_.data, 0, static_cast<std::size_t>(offset));
                storage_.byteSize = offset;
            } else {
                allocationFailed = true;
            }
        }
    }
    if (allocationFailed) {
        // Storage that cannot be had is an allocation failure: the pyramid stays empty.
        baseSize_ = CVD::ImageRef(0, 0);
        lowestLevel_ = highestLevel_ = -1;
        throw std::bad_alloc();
    }
    HV_CHECK_INPUT_CTX(isAllocatedUnlocked(), "pyramid check", "SimpleImagePyramid::allocate(): Couldn't allocate memory!");
    for (int l = lowest; l <= highestLevel_; ++l) constructImageAtLevel(l, offsets[l]);
    HV_CHECK_INPUT_CTX(!levelTenReached, "pyramid check",
                       "SimpleImagePyramid::constructImageAtLevel(): Bad level argument given!");
}

// Needs the block, baseSize_ and highestLevel_ to be in place already, because
// levelExistsUnlocked() tests them all. `offset` counts bytes, not pixels. The row stride equals
// the width, which is what lets the copy helpers move a whole level in one step.
template <class T>
void SimpleImagePyramid<T>::constructImageAtLevel(int l, std::int64_t offset) {
    HV_ASSERT_CTX(isAllocatedUnlocked(), "pyramid check", "SimpleImagePyramid::constructImageAtLevel()");
    HV_ASSERT_CTX(levelExistsUnlocked(l), "pyramid check",
                  "SimpleImagePyramid::constructImageAtLevel(): Bad level argument given!");
    unsigned char* block;
    {
        std::lock_guard<std::mutex> sl(storage_.mutex);
        block = storage_.data;
    }
    const CVD::ImageRef sz(baseSize_.x >> l, baseSize_.y >> l);
    T* p = reinterpret_cast<T*>(block + offset);
    std::memset(static_cast<void*>(p), 0, sizeof(T) * static_cast<std::size_t>(sz.x) * sz.y);
    levels_[l] = ImageView<T>(p, sz, sz.x);
}

// "Unlocked" refers to mutex_ alone. This still takes storage_.mutex, so calling it while holding
// that one would deadlock.
template <class T>
bool SimpleImagePyramid<T>::isAllocatedUnlocked() {
    std::lock_guard<std::mutex> sl(storage_.mutex);
    return storage_.data && storage_.byteSize > 0 && lowestLevel_ >= 0 && baseSize_.x >= 1 && baseSize_.y >= 1;
}

// Pass false when the calling thread already holds mutex_, as std::mutex cannot be locked again by
// its owner.
template <class T>
bool SimpleImagePyramid<T>::isAllocated(bool lock) {
    std::unique_lock<std::mutex> lk(mutex_, std::defer_lock);
    if (lock) lk.lock();
    return isAllocatedUnlocked();
}

template <class T>
bool SimpleImagePyramid<T>::levelExistsUnlocked(int l) {
    return isAllocatedUnlocked() && lowestLevel_ <= l && l <= highestLevel_ && l < kLevels && levelPixels(l) > 0;
}

template <class T>
bool SimpleImagePyramid<T>::levelExists(int l, bool lock) {
    std::unique_lock<std::mutex> lk(mutex_, std::defer_lock);
    if (lock) lk.lock();
    return levelExistsUnlocked(l);
}

// Takes no mutex_, so the caller must keep other threads from reallocating while it uses the
// image. A level outside the allocated range fails the check instead of giving an empty view.
template <class T>
CVD::BasicImage<T>& SimpleImagePyramid<T>::imageAtLevel(int l) {
    HV_CHECK_INPUT_CTX(isAllocatedUnlocked(), "pyramid check", "SimpleImagePyramid::imageAtLevel()");
    HV_CHECK_INPUT_CTX(lowestLevel_ <= l && l <= highestLevel_ && l < kLevels && levelPixels(l) > 0, "pyramid check",
                       "SimpleImagePyramid::imageAtLevel(): Bad level argument given!");
    return levels_[l];
}

// Calls imageAtLevel() for its checks and drops the result. An unallocated pyramid passes at once,
// so reset() can be called on one.
template <class T>
void SimpleImagePyramid<T>::checkLevels() {
    if (!isAllocatedUnlocked()) return;
    for (int l = 0; l < kLevels; ++l)
        if (levelExistsUnlocked(l)) imageAtLevel(l);
}

namespace {

// `top` limits which levels are allocated, while highestLevel limits which are filled. With `top`
// at -1, levels above highestLevel can exist and stay zero. mutex_ must not be held by the caller,
// since both allocate() and levelExists() lock it here.
template <class T, class Copy, class Halve>
void buildCommon(const CVD::BasicImage<T>& source, int L, SimpleImagePyramid<T>& pyramid, int highestLevel, int top,
                 Copy copy, Halve halve) {
    const int last = highestLevel < 0 ? 999 : highestLevel;
    const int w = source.size().x, h = source.size().y;
    HV_CHECK_INPUT_CTX(L >= 0, "pyramid check", "SimpleImagePyramid::allocate(): Bad level argument given!");
    // The base size (w << L, h << L) must be representable; allocate() checks the rest.
    HV_CHECK_INPUT_CTX(w > 0 && h > 0 && L < 31 && (static_cast<std::int64_t>(w) << L) <= INT_MAX &&
                           (static_cast<std::int64_t>(h) << L) <= INT_MAX,
                       "pyramid check", "SimpleImagePyramid::allocate(): Bad size given!");
    // The base size is scaled up so that level L comes out exactly as large as the source: 640 x
    // 480 at L = 1 gives a base of 1280 x 960, level 1 at 640 x 480 and level 2 at 320 x 240.
    pyramid.allocate(CVD::ImageRef(w << L, h << L), L, true, top);
    copy(pyramid.imageAtLevel(L), source);
    CVD::BasicImage<T>* cur = &pyramid.imageAtLevel(L);
    // Level L + 1 must exist for this call to pass, so the source needs at least 2 pixels in each
    // direction.
    CVD::BasicImage<T>* next = &pyramid.imageAtLevel(L + 1);
    if (next->size().x < 1) return;
    int l = L;
    for (;;) {
        if (next->size().y < 1 || l + 1 > last) break;
        halve(*cur, *next, l);
        // Level l + 2 is looked up only after it is known to exist, because imageAtLevel() would
        // fail on a missing one. This is the normal end of the loop.
        if (!pyramid.levelExists(l + 1, true) || !pyramid.levelExists(l + 2, true)) break;
        cur = &pyramid.imageAtLevel(l + 1);
        next = &pyramid.imageAtLevel(l + 2);
        ++l;
        if (next->size().x < 1) break;
    }
}

// Copies as many rows and columns as `src` has, so `dst` must be at least that large;
// buildCommon() ensures this by giving level L the size of the source.
template <class T>
void copyBlock(CVD::BasicImage<T>& dst, const CVD::BasicImage<T>& src) {
    if (dst.row_stride() == dst.size().x && src.row_stride() == src.size().x && dst.size() == src.size()) {
        std::memcpy(dst.data(), src.data(), sizeof(T) * static_cast<std::size_t>(src.size().x) * src.size().y);
        return;
    }
    for (int y = 0; y < src.size().y; ++y) std::memcpy(dst[y], src[y], sizeof(T) * static_cast<std::size_t>(src.size().x));
}

} // namespace

// The result goes into `pyramid`, whatever pixel type the enclosing class was instantiated with.
// Each pixel is the mean of a 2 x 2 block.
template <class T>
void SimpleImagePyramid<T>::buildFromImage(const CVD::BasicImage<unsigned char>& source, int startLevel,
                                           SimpleImagePyramid<unsigned char>& pyramid, int highestLevel) {
    buildCommon(source, startLevel, pyramid, highestLevel, -1, copyBlock<unsigned char>,
                [](CVD::BasicImage<unsigned char>& cur, CVD::BasicImage<unsigned char>& next, int) {
                    // An odd last row or column has no partner and is left out: a width of 5 gives
                    // 2.
                    const int hh = std::min(cur.size().y / 2, next.size().y), ww = std::min(cur.size().x / 2, next.size().x);
                    for (int y = 0; y < hh; ++y)
                        for (int x = 0; x < ww; ++x) {
                            // Four bytes sum to at most 1020, which fits 16 bits. The shift rounds
                            // down, so 10, 11, 11, 11 sum to 43 and give 10.
                            const std::uint16_t s = static_cast<std::uint16_t>(cur[2 * y][2 * x] + cur[2 * y][2 * x + 1] +
                                                                              cur[2 * y + 1][2 * x] + cur[2 * y + 1][2 * x + 1]);
                            next[y][x] = static_cast<unsigned char>(s >> 2);
                        }
                });
}

template <class T>
void SimpleImagePyramid<T>::buildFromImage(const CVD::BasicImage<Rgb>& source, int startLevel, const Rgb& invalid,
                                           SimpleImagePyramid<Rgb>& pyramid, int highestLevel) {
    buildCommon(source, startLevel, pyramid, highestLevel, -1,
                [](CVD::BasicImage<Rgb>& d, const CVD::BasicImage<Rgb>& s) { copyImageRowsRgb(d, s); },
                [&invalid](CVD::BasicImage<Rgb>& cur, CVD::BasicImage<Rgb>& next, int) {
                    resampleRgbImage(cur, invalid, next, CVD::ImageRef(0, 0), 1, nullptr);
                });
}

// Each level comes from discontinuity filtering of the level before it. If minSupport is not zero,
// a second pass clears pixels that too few nonzero source pixels stand behind. Here highestLevel
// also limits the allocation, so it must exceed startLevel unless it is negative.
template <class T>
void SimpleImagePyramid<T>::buildFromImage(const CVD::BasicImage<unsigned short>& source, int startLevel,
                                           SimpleImagePyramid<unsigned short>& pyramid,
                                           const ClampedDiscontinuityParams& params, int highestLevel,
                                           unsigned char bandCount, ThreadPool* pool, float minSupport) {
    const int L = startLevel;
    buildCommon(source, L, pyramid, highestLevel, highestLevel, copyBlock<unsigned short>,
                [&](CVD::BasicImage<unsigned short>& cur, CVD::BasicImage<unsigned short>& next, int l) {
                    // A fresh copy per level keeps the scaling from compounding. The threshold is
                    // multiplied by 1 for the first step, 2 for the second and 4 for the third.
                    ClampedDiscontinuityParams p = params;
                    p.relativeThreshold *= static_cast<float>(std::ldexp(1.0, l - L));
                    // Levels of up to 5000 pixels use a single band: 80 x 60 = 4800 gets 1, 100 x
                    // 60 = 6000 gets bandCount.
                    const unsigned char bands =
                        static_cast<std::int64_t>(cur.size().x) * cur.size().y <= 5000 ? 1 : bandCount;
                    filterDepthDiscontinuities(cur, p, 0, next, CVD::ImageRef(0, 0), bands, pool);
                });
    if (minSupport == 0.0f) return;
    const int last = highestLevel < 0 ? 999 : highestLevel;
    const int w = source.size().x, h = source.size().y;
    // Has the same base size and start level as `pyramid`, so a position in a count image
    // addresses the same pixel in the depth level.
    SimpleImagePyramid<std::uint32_t> counts;
    counts.allocate(CVD::ImageRef(w << L, h << L), L, true, last > 9 ? -1 : last);
    const int top = counts.highestLevel();
    for (int k = L + 1; k <= top; ++k) {
        CVD::BasicImage<std::uint32_t>& c = counts.imageAtLevel(k);
        for (int y = 0; y < c.size().y; ++y) std::fill(c[y], c[y] + c.size().x, 0u);
    }
    // Every nonzero source pixel adds one to the cell that covers it on each higher level, so
    // support is measured on the original depths and not on filtered ones.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (source[y][x] == 0) continue;
            for (int k = L + 1; k <= top; ++k) {
                const int s = k - L;
                CVD::BasicImage<std::uint32_t>& c = counts.imageAtLevel(k);
                const int cx = x >> s, cy = y >> s;
                // Skips source pixels past the rounded-down edge: with width 5 and s = 1 there are
                // 2 cells, and x = 4 would land in cell 2.
                if (cx < c.size().x && cy < c.size().y) ++c[cy][cx];
            }
        }
    for (int k = L + 1; k <= top; ++k) {
        const int s = k - L;
        // A cell covers 4^s source pixels. For s = 2 and minSupport 0.5, 7 hits give 7 / 16 =
        // 0.4375 and clear the depth, while 8 hits give exactly 0.5 and keep it.
        const float recip = 1.0f / std::ldexp(1.0f, 2 * s);
        CVD::BasicImage<std::uint32_t>& c = counts.imageAtLevel(k);
        CVD::BasicImage<unsigned short>& d = pyramid.imageAtLevel(k);
        for (int y = 0; y < c.size().y; ++y)
            for (int x = 0; x < c.size().x; ++x)
                if (static_cast<float>(c[y][x]) * recip < minSupport) d[y][x] = 0;
    }
}

// After every member's definition: an explicit instantiation instantiates only the members
// defined before it.
template class SimpleImagePyramid<unsigned char>;
template class SimpleImagePyramid<unsigned short>;
template class SimpleImagePyramid<Rgb>;
template class SimpleImagePyramid<std::uint32_t>;
