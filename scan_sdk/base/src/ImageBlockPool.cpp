#include "qbase/ImageBlockPool.h"

#include "qbase/Assert.h"

#include "AlignedBytes.h"

#include <cstdlib>
#include <memory>

namespace {
std::vector<ImageBlock*>* g_list = nullptr;

std::mutex& poolMutex() {
    // Constructed on first use and never destroyed, so it outlives the exit clean-up.
    static std::mutex* m = new std::mutex;
    return *m;
}

unsigned char* blockAllocate(ImageBlock* b, std::uint64_t size) {
    const std::int64_t a = static_cast<std::int64_t>(b->alignment);
    const std::int64_t q = static_cast<std::int64_t>(size) / a, r = static_cast<std::int64_t>(size) % a;
    const std::int64_t length = r ? (q + 1) * a : static_cast<std::int64_t>(size);
    if (length > b->ranges->capacity()) return nullptr;
    std::int32_t waste;
    const std::int32_t start = b->ranges->findBestFit(static_cast<std::int32_t>(length), waste);
    if (start < 0) return nullptr;
    b->ranges->reserve(start, static_cast<std::int32_t>(length));
    return b->memory + start;
}
} // namespace

std::mutex& ImageBlockPool::mutex() { return poolMutex(); }

std::vector<ImageBlock*>& ImageBlockPool::instance() {
    std::lock_guard<std::mutex> lk(poolMutex());
    if (!g_list) {
        g_list = new std::vector<ImageBlock*>;
        std::atexit(&ImageBlockPool::releaseAtExit);
    }
    return *g_list;
}

void* ImageBlockPool::allocate(std::vector<ImageBlock*>& list, std::uint64_t size, std::uint64_t alignment) {
    HV_CHECK_INPUT(size <= kMaxRequest, "image storage request too large");
    HV_ASSERT(alignment >= 1 && (alignment & (alignment - 1)) == 0, "image storage alignment not a power of two");
    for (ImageBlock* b : list)
        if (b->alignment == alignment)
            if (unsigned char* p = blockAllocate(b, size)) return p;
    // No block can serve the request. Blocks of this alignment that hold no image (and are so
    // too small for it) are freed before a new one is added, so that images of rising size, one
    // frame after another, do not leave a block of every size behind.
    for (auto it = list.begin(); it != list.end();) {
        if ((*it)->alignment == alignment && (*it)->ranges->rangeCount() == 0) {
            std::free((*it)->memory);
            delete (*it)->ranges;
            delete *it;
            it = list.erase(it);
        } else {
            ++it;
        }
    }
    // A block that cannot be had is an allocation failure (std::bad_alloc), not a broken
    // invariant: nothing of the new block stays behind, and the list keeps the blocks it holds.
    const std::uint64_t byteSize = size > kMinBlock ? size : kMinBlock;
    const std::uint64_t capacity = (byteSize + alignment - 1) / alignment * alignment;
    qbase::AlignedBytes memory = qbase::allocateAligned(alignment, capacity);
    auto ranges = std::make_unique<BlockRangeMap>(static_cast<std::int32_t>(capacity));
    auto b = std::make_unique<ImageBlock>();
    b->byteSize = byteSize;
    b->alignment = alignment;
    b->memory = memory.get();
    b->ranges = ranges.get();
    unsigned char* p = blockAllocate(b.get(), size);
    HV_ASSERT(p != nullptr, "image storage request not served");
    list.push_back(b.get());
    // The list holds the block from here on.
    memory.release();
    ranges.release();
    b.release();
    return p;
}

void ImageBlockPool::deallocate(std::vector<ImageBlock*>& list, void* p) {
    auto* c = static_cast<unsigned char*>(p);
    for (ImageBlock* b : list) {
        if (c >= b->memory && c < b->memory + b->ranges->capacity()) {
            if (b->ranges->release(static_cast<std::int32_t>(c - b->memory))) return;
        }
    }
    HV_ASSERT(false, "image storage given back that the pool did not hand out");
}

void ImageBlockPool::releaseAtExit() {
    std::lock_guard<std::mutex> lk(poolMutex());
    if (!g_list) return;
    for (ImageBlock* b : *g_list) {
        std::free(b->memory);
        delete b->ranges;
        delete b;
    }
    g_list->clear();
    delete g_list;
    g_list = nullptr;
}

std::size_t ImageBlockPool::blockCount() {
    std::lock_guard<std::mutex> lk(poolMutex());
    return g_list ? g_list->size() : 0;
}
