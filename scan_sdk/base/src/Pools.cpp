/*
 * Hands out fixed-size memory elements and, separately, keeps track of which ranges of a block are
 * taken. FixedElementPool asks its ElementPools in turn and adds one when none can serve a
 * request; each pool owns one aligned block, with a free list and in-use flags that must change
 * together. BlockRangeMap deals in offsets only: findBestFit proposes a place, and the caller must
 * then call reserve to take it. Nothing here locks.
 */
#include "qbase/Pools.h"

#include "qbase/Assert.h"

#include "AlignedBytes.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace {
std::uint64_t roundPow2(std::uint64_t a) {
    // Starts at 8, the smallest alignment handed out: 0 gives 8, 12 gives 16 and 16 stays 16.
    std::uint64_t p = 8;
    while (p < a) p <<= 1;
    return p;
}
} // namespace

ElementPool::ElementPool(std::uint64_t elementSize, std::uint64_t alignment, std::uint64_t count)
    : elementSize_(elementSize), count_(count) {
    HV_ASSERT(elementSize != 0, "element pool with element size 0");
    HV_ASSERT(count != 0, "element pool with no elements");
    inUse_.assign(count, false);
    freeList_.reserve(count);
    alignment_ = roundPow2(alignment);
    // The distance between elements is the size rounded up to the alignment, so that each one is
    // aligned: size 20 with alignment 16 gives 32.
    stride_ = (elementSize + alignment_ - 1) / alignment_ * alignment_;
    // Dividing the limit instead of multiplying keeps the test itself from overflowing.
    HV_ASSERT(stride_ <= (std::uint64_t(1) << 40) / count, "element pool too large");
    // A pool whose block cannot be had is an allocation failure, never a pool handing out null.
    block_ = qbase::allocateAligned(alignment_, stride_ * count).release();
    blockEnd_ = block_ + stride_ * count;
    // Filled backwards because elements are taken from the back: the first allocation gets element
    // 0.
    for (std::uint64_t i = count; i-- > 0;)
        freeList_.push_back({block_ + i * stride_, static_cast<std::uint32_t>(i)});
}

ElementPool::~ElementPool() { std::free(block_); }

void* ElementPool::tryAllocate(std::uint64_t elementSize, std::uint64_t alignment) {
    // The alignment must be given already rounded: a plain 4 never matches, since the pool holds
    // at least 8.
    if (elementSize != elementSize_ || alignment != alignment_) return nullptr;
    if (freeList_.empty()) return nullptr;
    Entry e = freeList_.back();
    freeList_.pop_back();
    inUse_[e.index] = true;
    return e.ptr;
}

bool ElementPool::free(void* p) {
    auto* b = static_cast<unsigned char*>(p);
    // False here means that the pointer is not this pool's, which lets FixedElementPool::free go
    // on to the next one.
    if (b < block_ || b >= blockEnd_) return false;
    if (reinterpret_cast<std::uintptr_t>(p) % alignment_ != 0) return false;
    std::uint64_t index = static_cast<std::uint64_t>(b - block_) / stride_;
    if (inUse_[index]) {
        inUse_[index] = false;
        freeList_.push_back({p, static_cast<std::uint32_t>(index)});
        return true;
    }
    static constexpr qbase_detail::ScrambledText<sizeof("element given back twice: ")> head(
        "element given back twice: ");
    std::string ctx = head.decode();
    ctx += "Ptr " + std::to_string(static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(p)));
    ctx += ", el num: " + std::to_string(index) + " ";
    // Highest index first, so element 0 is the last digit.
    for (std::uint64_t i = count_; i-- > 0;) ctx += inUse_[i] ? '1' : '0';
    ctx += "\nPool elsize == " + std::to_string(elementSize_) + ", alignment == " + std::to_string(alignment_) +
           ", num elements == " + std::to_string(count_);
    HV_ASSERT_CTX(false, "element pool double free", ctx);
    return false;
}

FixedElementPool::~FixedElementPool() {
    for (ElementPool* p : pools_) delete p;
}

void* FixedElementPool::allocate(std::uint64_t elementSize, std::uint64_t alignment, std::uint64_t countPerPool) {
    for (ElementPool* p : pools_)
        if (void* e = p->tryAllocate(elementSize, roundPow2(alignment))) return e;
    auto pool = std::make_unique<ElementPool>(elementSize, alignment, countPerPool);
    // The unique_ptr still owns the pool while the vector may throw; it lets go only once the
    // pointer is stored.
    pools_.push_back(pool.get());
    ElementPool* added = pool.release();
    return added->tryAllocate(elementSize, added->alignment());
}

void FixedElementPool::free(void* p) {
    for (ElementPool* pool : pools_)
        if (pool->free(p)) return;
    HV_ASSERT(false, "pointer given back to no element pool");
}

// Returns the offset of the free gap that leaves the least waste, or -1. With capacity 100 and
// ranges 10-30 and 36-90 taken, length 5 yields offset 30 and waste 1. On a tie the lowest offset
// wins, since only a smaller waste replaces the result.
std::int32_t BlockRangeMap::findBestFit(std::int32_t length, std::int32_t& waste) const {
    waste = 2147483647;
    std::int32_t result = -1;
    if (capacity_ < length) return -1;
    if (ranges_.empty()) {
        waste = capacity_ - length;
        return 0;
    }
    std::int64_t prevEnd = 0;
    auto last = std::prev(ranges_.end());
    for (auto it = ranges_.begin(); it != ranges_.end(); ++it) {
        std::int64_t start = it->first;
        std::int64_t len = static_cast<std::int32_t>(it->second);
        std::int64_t gap = start - prevEnd;
        HV_ASSERT(gap >= 0, "overlapping ranges in a block");
        if (gap >= length && gap - length < waste) {
            waste = static_cast<std::int32_t>(gap - length);
            result = static_cast<std::int32_t>(prevEnd);
        }
        // Only the last range is followed by the space up to the block's end.
        if (it == last) {
            std::int64_t tail = capacity_ - (start + len);
            if (tail >= length && tail - length < waste) {
                waste = static_cast<std::int32_t>(tail - length);
                result = static_cast<std::int32_t>(start + len);
            }
        }
        prevEnd = start + len;
    }
    return result;
}

void BlockRangeMap::reserve(std::int32_t start, std::int32_t length) {
    // Added in 64 bits, so a start near the 32-bit limit cannot wrap past the test.
    HV_ASSERT(static_cast<std::int64_t>(start) + length <= capacity_, "range reserved past the block's end");
    ranges_[start] = static_cast<std::uint64_t>(static_cast<std::int64_t>(length));
}

// Needs the exact start given to reserve; an offset inside a range finds nothing and returns
// false.
bool BlockRangeMap::release(std::int32_t start) {
    auto it = ranges_.find(start);
    if (it == ranges_.end()) return false;
    ranges_.erase(it);
    return true;
}
