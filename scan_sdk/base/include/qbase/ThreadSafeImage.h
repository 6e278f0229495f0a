// Images whose storage is shared by reference count between threads, images
// backed by a buffer allocator, and the resampling routines that use them.
#pragma once

#include "qbase/Assert.h"
#include "qbase/BufferAllocator.h"
#include "qbase/ImageBlockPool.h"

#include <cvd/image.h>
#include <cvd/rgb.h>
#include <TooN/TooN.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <typeinfo>

// Shares pixels between image objects by reference count, so that copying an image copies pointers
// and copyFrom copies pixels. A ThreadSafeImage gets its pixels from ImageBlockPool or by adopting
// a libCVD image; the shares have one counter and one mutex in common, and the last share frees
// all of it. Each object also has its own ownMutex_ for its fields, taken before the shared mutex.
// ManagedImage does the same sharing through a BufferAllocator, but its counter is a plain integer
// without a lock, so threads that share one must synchronise themselves.
template <class T>
class ThreadSafeImage : public CVD::BasicImage<T> {
    using Base = CVD::BasicImage<T>;

public:
    ThreadSafeImage() { setEmpty(); }

    explicit ThreadSafeImage(const CVD::ImageRef& size) {
        setEmpty();
        HV_CHECK_INPUT(size.x >= 0 && size.y >= 0, "negative image size");
        // A zero side gives an empty image with no counter and no mutex; the other methods take
        // null pointers to mean empty.
        if (size.x == 0 || size.y == 0) return;
        // The counter and the lock come before the pixels: a failed allocation leaves nothing held.
        auto count = std::make_unique<int>(1);
        auto lock = std::make_unique<std::mutex>();
        // Widened before multiplying: 50000 x 50000 is 2,500,000,000, which a 32-bit int cannot
        // hold.
        const std::uint64_t bytes = static_cast<std::uint64_t>(size.x) * static_cast<std::uint64_t>(size.y) * sizeof(T);
        void* p = BlockImageStorageAllocator<16>::allocate(ImageBlockPool::instance(), bytes);
        // Pixels start at zero except for two-float vectors, which are left unfilled; whoever
        // creates such an image must write each pixel before reading it.
        if constexpr (!std::is_same_v<T, TooN::Vector<2, float>>) std::memset(p, 0, bytes);
        this->my_data = static_cast<T*>(p);
        this->my_size = size;
        // The stride counts pixels, not bytes.
        this->my_stride = size.x;
        refCount_ = count.release();
        poolMutex_ = lock.release();
    }

    ThreadSafeImage(const ThreadSafeImage& other) : Base() {
        setEmpty();
        assign(other);
    }

    ThreadSafeImage& operator=(const ThreadSafeImage& other) {
        assign(other);
        return *this;
    }

    ~ThreadSafeImage() override {
        // A destructor is noexcept by default, so an exception leaving it, for instance from
        // locking, would end the process.
        try {
            std::lock_guard<std::mutex> lk(ownMutex_);
            release();
        } catch (...) {
        }
    }

    void assign(const ThreadSafeImage& other) {
        // Without this test a sole owner would free its own pixels in release() and end up empty.
        if (&other == this) return;
        Lock self(*this);
        // While other shares remain, release() leaves this object's old pointers in place, so each
        // path below must overwrite or clear them.
        release();
        ThreadSafeImage& o = const_cast<ThreadSafeImage&>(other);
        if (!o.poolMutex_ || !o.refCount_) {
            setEmpty();
            return;
        }
        Lock ol(o);
        if (o.my_data) {
            this->my_data = o.my_data;
            this->my_size = o.my_size;
            this->my_stride = o.my_stride;
            refCount_ = o.refCount_;
            adopted_ = o.adopted_;
            poolMutex_ = o.poolMutex_;
            // The counter needs the shared mutex because other shares change it while holding only
            // their own ownMutex_.
            std::lock_guard<std::mutex> pl(*poolMutex_);
            ++*refCount_;
        } else {
            setEmpty();
        }
    }

    void resize(const CVD::ImageRef& size) {
        if (size.x != 0 && size.y != 0) {
            // An image of the right size keeps its block and contents, even when the block is
            // shared.
            if (size == this->my_size) return;
            // The old pixels are not carried over, and other shares of the old block keep it. The
            // new block's count goes from 1 to 2 in assign() and back to 1 when the local image is
            // destroyed.
            ThreadSafeImage fresh(size);
            assign(fresh);
            return;
        }
        Lock self(*this);
        release();
        setEmpty();
    }

    void clear() {
        Lock self(*this);
        release();
        setEmpty();
    }

    // Copies pixels with the source locked throughout. An empty source leaves this image unchanged
    // rather than clearing it.
    void copyFrom(const ThreadSafeImage& source) {
        ThreadSafeImage& src = const_cast<ThreadSafeImage&>(source);
        Lock sl(src);
        copyPixels(src);
    }

    // A plain libCVD image has no lock, so the caller must keep the source unchanged during the
    // copy.
    void copyFrom(const CVD::BasicImage<T>& source) { copyPixels(source); }

    // Takes over a libCVD image's buffer without copying it. The libCVD image is
    // moved into storage owned by the shares; the last share frees it. Everything the shares
    // need is allocated before this image gives up its pixels: when an allocation fails, this
    // image is as it was and the buffer stays with the caller's image.
    void adopt(CVD::Image<T>&& image) {
        if (image.data() == nullptr || image.size().x <= 0 || image.size().y <= 0) {
            clear();
            return;
        }
        auto count = std::make_unique<int>(1);
        auto lock = std::make_unique<std::mutex>();
        auto held = std::make_unique<CVD::Image<T>>(std::move(image));
        Lock self(*this);
        release();
        setEmpty();
        // Read from the held image, since the caller's image has been moved from.
        this->my_data = held->data();
        this->my_size = held->size();
        this->my_stride = held->row_stride();
        refCount_ = count.release();
        poolMutex_ = lock.release();
        adopted_ = held.release();
    }

    int useCount() const { return refCount_ ? *refCount_ : 0; }
    bool isAdopted() const { return adopted_ != nullptr; }

private:
    // Locks an image unless this thread already holds its lock through an enclosing operation.
    struct Lock {
        ThreadSafeImage& img;
        bool locked = false;
        explicit Lock(ThreadSafeImage& i) : img(i) {
            // std::mutex is not recursive. When copyPixels() holds the lock and calls resize(),
            // which calls assign(), the holder matches this thread and the second lock is skipped.
            if (img.holder_.load() != std::this_thread::get_id()) {
                img.ownMutex_.lock();
                locked = true;
            }
        }
        ~Lock() {
            if (locked) img.ownMutex_.unlock();
        }
    };

    // Forgets the pointers without freeing anything, so a share must be released first.
    void setEmpty() {
        this->my_data = nullptr;
        this->my_size = CVD::ImageRef(0, 0);
        this->my_stride = 0;
        refCount_ = nullptr;
        adopted_ = nullptr;
        poolMutex_ = nullptr;
    }

    // Gives up this object's share; the caller holds this object's lock.
    void release() {
        if (!this->my_data || !refCount_) return;
        // Kept in a local because the mutex is deleted last, after the counter it guards.
        std::mutex* m = poolMutex_;
        std::unique_lock<std::mutex> pl(*m);
        if (*refCount_ <= 0) return;
        // Returns with the fields still set; callers that go on using the object must replace or
        // clear them.
        if (--*refCount_ > 0) return;
        // Adopted pixels belong to the libCVD image and go with it; others return to the block
        // pool they came from.
        if (adopted_)
            delete adopted_;
        else
            BlockImageStorageAllocator<16>::deallocate(ImageBlockPool::instance(), this->my_data);
        delete refCount_;
        // A mutex must not be destroyed while locked, so the lock is dropped before the delete.
        pl.unlock();
        delete m;
        setEmpty();
    }

    template <class Src>
    void copyPixels(const Src& src) {
        if (!src.data() || src.size().x < 1 || src.size().y < 1) return;
        std::lock_guard<std::mutex> own(ownMutex_);
        holder_.store(std::this_thread::get_id());
        // Declared after the lock guard and so destroyed before it: holder_ is reset while the
        // mutex is still held, also when resize() throws.
        struct Clear {
            std::atomic<std::thread::id>& h;
            ~Clear() { h.store(std::thread::id()); }
        } clearHolder{holder_};
        // If the size already matches, the block stays, and other shares of it see the copied
        // pixels too.
        resize(src.size());
        // This side counts by stride and the other by width, so they agree only when the
        // destination rows are contiguous. At 640 x 480 one-byte pixels both are 307200; a stride
        // of 656 would give 314880.
        const std::uint64_t mine = static_cast<std::uint64_t>(this->my_size.y) * this->my_stride * sizeof(T);
        const std::uint64_t theirs = static_cast<std::uint64_t>(src.size().y) * src.size().x * sizeof(T);
        HV_ASSERT(mine == theirs, "image copy between buffers of different sizes");
        // Contiguous rows go in one copy; otherwise each row is copied alone to leave out the
        // source's padding.
        if (src.row_stride() == src.size().x) {
            std::memcpy(this->my_data, src.data(), theirs);
        } else {
            for (int y = 0; y < src.size().y; ++y)
                std::memcpy(this->my_data + static_cast<std::size_t>(y) * this->my_stride, src[y], sizeof(T) * src.size().x);
        }
    }

    int* refCount_ = nullptr;
    CVD::Image<T>* adopted_ = nullptr;
    std::mutex* poolMutex_ = nullptr;
    std::mutex ownMutex_;
    // The default id equals that of no running thread, so it means that nobody is inside
    // copyPixels().
    std::atomic<std::thread::id> holder_{};
};

// Two-component float image whose pixels and counter come from a BufferAllocator.
template <class T>
class ManagedImage : public CVD::BasicImage<T> {
public:
    // The allocator is kept as a raw pointer and used again in the destructor, so it must outlive
    // every image sharing the pixels.
    ManagedImage(const CVD::ImageRef& size, BufferAllocator* allocator, int tag) : allocator_(allocator) {
        setEmpty();
        HV_CHECK_INPUT(size.x >= 0 && size.y >= 0, "negative image size");
        if (size.x == 0 || size.y == 0) return;
        refCount_ = allocator->allocateRefCount();
        *refCount_ = 1;
        tag_ = tag;
        this->my_size = size;
        this->my_stride = size.x;
        this->my_data = static_cast<T*>(allocator->allocate(static_cast<std::uint64_t>(size.x) * size.y, sizeof(T), 16,
                                                            &typeid(T), tag));
        allocator->onAllocated(this->my_data, tag);
    }
    ManagedImage(const ManagedImage& other) : CVD::BasicImage<T>() {
        setEmpty();
        shareFrom(&other);
    }
    ManagedImage& operator=(const ManagedImage&) = delete;
    ~ManagedImage() override {
        try {
            if (this->my_data && refCount_ && *refCount_ > 0) {
                if (--*refCount_ <= 0) {
                    // If the allocator declines, the buffer stays with it, but the counter is
                    // still given back below.
                    if (allocator_->canRelease(this->my_data)) {
                        BufferInfo info = allocator_->bufferInfo(this->my_data);
                        // Released under the tag the allocator has on record, not this object's
                        // tag_.
                        if (info.count != 0) allocator_->release(this->my_data, info.tag);
                    }
                    this->my_data = nullptr;
                    allocator_->freeRefCount(refCount_);
                    refCount_ = nullptr;
                    tag_ = -1;
                }
            }
        } catch (...) {
        }
    }
    // Adds one to the source's count and overwrites the fields without releasing them, so call it
    // on an image that holds no share, as the copy constructor does. A null or empty source gives
    // an empty image.
    void shareFrom(const ManagedImage* other) {
        if (!other || !other->my_data) {
            setEmpty();
            return;
        }
        HV_ASSERT(other->refCount_ != nullptr, "managed image shared without a counter");
        this->my_data = other->my_data;
        this->my_size = other->my_size;
        this->my_stride = other->my_stride;
        refCount_ = other->refCount_;
        ++*refCount_;
        allocator_ = other->allocator_;
        tag_ = other->tag_;
    }
    int tag() const { return tag_; }
    int useCount() const { return refCount_ ? *refCount_ : 0; }
    BufferAllocator* allocator() const { return allocator_; }

private:
    void setEmpty() {
        this->my_data = nullptr;
        this->my_size = CVD::ImageRef(0, 0);
        this->my_stride = 0;
        refCount_ = nullptr;
        tag_ = -1;
    }
    std::int32_t* refCount_ = nullptr;
    BufferAllocator* allocator_ = nullptr;
    int tag_ = -1;
};

using RayVector = TooN::Vector<2, float>;

// There is no scale argument: only the two images' sizes describe the change.
void rescaleRayImage(const CVD::BasicImage<RayVector>& source, CVD::BasicImage<RayVector>& destination,
                     const RayVector& fill, bool bilinear, int* borderColumns, int* borderRows,
                     const RayVector* invalid);
void rescaleRgbImage(const CVD::BasicImage<CVD::Rgb<unsigned char>>& source,
                     CVD::BasicImage<CVD::Rgb<unsigned char>>& destination, bool bilinear,
                     const CVD::Rgb<unsigned char>* invalid);
