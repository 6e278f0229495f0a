// Buffer allocators: tagged scratch buffers for managed images and jobs.
#pragma once

#include "qbase/Pools.h"

#include <cstdint>
#include <typeinfo>
#include <vector>

// Describes one buffer. The tag defaults to -1, which is no valid index into the tagged buffers,
// and type points to a type_info that lives as long as the program, so it is never owned or freed.
struct BufferInfo {
    void* data = nullptr;
    std::uint64_t count = 0;
    std::uint64_t elementSize = 0;
    std::uint64_t alignment = 0;
    const std::type_info* type = &typeid(int);
    std::int32_t tag = -1;
};

class BufferAllocator {
public:
    static constexpr int kTagCount = 200;
    BufferAllocator() = default;
    virtual ~BufferAllocator() = default;
    BufferAllocator(const BufferAllocator&) = delete;
    BufferAllocator& operator=(const BufferAllocator&) = delete;

    virtual std::int32_t* allocateRefCount() = 0;
    virtual void freeRefCount(std::int32_t* counter) = 0;
    virtual void* allocate(std::uint64_t count, std::uint64_t elementSize, std::uint64_t alignment,
                           const std::type_info* type, std::int32_t tag) = 0;
    virtual bool release(void* data, std::int32_t tag) = 0;
    virtual void* bufferByTag(std::int32_t tag, const std::type_info* type) = 0;
    virtual BufferInfo bufferInfo(void* data);
    virtual bool canRelease(void* data);
    virtual bool onAllocated(void* data, std::int32_t tag);

    // The tag is used directly as an index with no range check: callers must pass 0 to 199, never
    // the -1 of an untagged BufferInfo.
    const BufferInfo& taggedBuffer(int tag) const { return taggedBuffers[tag]; }

protected:
    BufferInfo taggedBuffers[kTagCount];
};

// One block of memory with a fill position: the bytes from base to top count as used.
struct BufferStack {
    std::uint64_t capacity = 0;
    unsigned char* base = nullptr;
    unsigned char* top = nullptr;
    std::vector<BufferInfo> records;
    // A capacity of 100 with top 30 bytes past base leaves 70. A full stack returns 0 before the
    // subtraction, which would otherwise wrap to a huge unsigned value if top were past the end; a
    // default stack with null pointers also gives 0.
    std::uint64_t freeRoom() const {
        std::int64_t used = top - base;
        return used >= static_cast<std::int64_t>(capacity) ? 0 : capacity - static_cast<std::uint64_t>(used);
    }
};

class PerThreadStackBufferAllocator : public BufferAllocator {
public:
    static constexpr std::uint64_t kMaxRequest = 33554432; // 32 MiB
    PerThreadStackBufferAllocator() = default;
    ~PerThreadStackBufferAllocator() override;

    std::int32_t* allocateRefCount() override;
    void freeRefCount(std::int32_t* counter) override;
    void* allocate(std::uint64_t count, std::uint64_t elementSize, std::uint64_t alignment,
                   const std::type_info* type, std::int32_t tag) override;
    bool release(void* data, std::int32_t tag) override;
    void* bufferByTag(std::int32_t tag, const std::type_info* type) override;
    BufferInfo bufferInfo(void* data) override;

    std::uint64_t stackSize() const { return stackSize_; }
    const std::vector<BufferStack*>& stacks() const { return stacks_; }

private:
    // 4 MiB, an eighth of kMaxRequest, so a stack of this size cannot hold the largest request.
    std::uint64_t stackSize_ = 4194304;
    // Raw pointers: clearing or destroying the vector does not free the stacks.
    std::vector<BufferStack*> stacks_;
    FixedElementPool refCountPool_;
};
