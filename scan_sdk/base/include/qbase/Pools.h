// Fixed-size element pools and best-fit range bookkeeping inside one block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// Hands out equally sized elements from preallocated blocks and, separately, keeps account of
// ranges by number alone. An ElementPool owns one block with a free list and in-use flags, and
// FixedElementPool gathers several such pools behind one allocate and free. BlockRangeMap touches
// no memory: it works on starts and lengths within a capacity.
class ElementPool {
public:
    ElementPool(std::uint64_t elementSize, std::uint64_t alignment, std::uint64_t count);
    ~ElementPool();
    ElementPool(const ElementPool&) = delete;
    ElementPool& operator=(const ElementPool&) = delete;

    void* tryAllocate(std::uint64_t elementSize, std::uint64_t alignment);
    bool free(void* p);

    std::uint64_t elementSize() const { return elementSize_; }
    std::uint64_t alignment() const { return alignment_; }
    std::uint64_t stride() const { return stride_; }
    std::uint64_t count() const { return count_; }
    const unsigned char* block() const { return block_; }

private:
    struct Entry {
        void* ptr;
        std::uint32_t index;
    };
    std::uint64_t elementSize_;
    std::uint64_t alignment_;
    std::uint64_t count_;
    std::uint64_t stride_;
    unsigned char* block_ = nullptr;
    unsigned char* blockEnd_ = nullptr;
    std::vector<Entry> freeList_;
    std::vector<bool> inUse_;
};

class FixedElementPool {
public:
    FixedElementPool() = default;
    ~FixedElementPool();
    FixedElementPool(const FixedElementPool&) = delete;
    FixedElementPool& operator=(const FixedElementPool&) = delete;

    void* allocate(std::uint64_t elementSize, std::uint64_t alignment, std::uint64_t countPerPool);
    // Only the pointer is passed, so the owning pool has to be found from the address.
    void free(void* p);
    std::size_t poolCount() const { return pools_.size(); }
    // The index is not checked; it must be below poolCount().
    const ElementPool& pool(std::size_t i) const { return *pools_[i]; }

private:
    // Holding pointers keeps each pool's address unchanged when the vector grows.
    std::vector<ElementPool*> pools_;
};

class BlockRangeMap {
public:
    explicit BlockRangeMap(std::int32_t capacity) : capacity_(capacity) {}
    std::int32_t findBestFit(std::int32_t length, std::int32_t& waste) const;
    void reserve(std::int32_t start, std::int32_t length);
    bool release(std::int32_t start);
    std::int32_t capacity() const { return capacity_; }
    std::size_t rangeCount() const { return ranges_.size(); }

private:
    std::int32_t capacity_;
    // Keyed by start, so ranges iterate in position order and no two can share a start.
    std::map<std::int32_t, std::uint64_t> ranges_;
};
