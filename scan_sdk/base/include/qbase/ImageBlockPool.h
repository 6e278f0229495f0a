// Process-wide pool of large aligned blocks from which image storage is carved.
#pragma once

#include "qbase/Pools.h"

#include <cstdint>
#include <mutex>
#include <vector>

struct ImageBlock {
    unsigned char* memory = nullptr;
    std::uint64_t alignment = 0;
    std::uint64_t byteSize = 0;
    BlockRangeMap* ranges = nullptr;
};

class ImageBlockPool {
public:
    static constexpr std::uint64_t kMinBlock = 2097152;
    // Largest single request: block offsets are 32-bit signed.
    static constexpr std::uint64_t kMaxRequest = 0x7FFFFF00ull;
    static std::vector<ImageBlock*>& instance();
    static void* allocate(std::vector<ImageBlock*>& list, std::uint64_t size, std::uint64_t alignment);
    static void deallocate(std::vector<ImageBlock*>& list, void* p);
    static void releaseAtExit();
    static std::mutex& mutex();
    // Inspection for tests and diagnostics (takes the pool mutex).
    static std::size_t blockCount();
};

template <unsigned Alignment>
struct BlockImageStorageAllocator {
    static void* allocate(std::vector<ImageBlock*>& list, std::uint64_t bytes) {
        std::lock_guard<std::mutex> lk(ImageBlockPool::mutex());
        return ImageBlockPool::allocate(list, bytes, Alignment);
    }
    static void deallocate(std::vector<ImageBlock*>& list, void* p) {
        std::lock_guard<std::mutex> lk(ImageBlockPool::mutex());
        ImageBlockPool::deallocate(list, p);
    }
};
