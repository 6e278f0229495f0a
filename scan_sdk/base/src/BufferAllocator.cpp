#include "qbase/BufferAllocator.h"

#include "qbase/Assert.h"

#include "AlignedBytes.h"

#include <cstdlib>
#include <memory>

BufferInfo BufferAllocator::bufferInfo(void* data) {
    for (const BufferInfo& b : taggedBuffers)
        if (b.data == data) return b;
    return BufferInfo{};
}

bool BufferAllocator::canRelease(void*) { return true; }
bool BufferAllocator::onAllocated(void*, std::int32_t) { return true; }

PerThreadStackBufferAllocator::~PerThreadStackBufferAllocator() {
    for (BufferStack* s : stacks_) {
        std::free(s->base);
        delete s;
    }
}

std::int32_t* PerThreadStackBufferAllocator::allocateRefCount() {
    return static_cast<std::int32_t*>(refCountPool_.allocate(4, 8, 40));
}

void PerThreadStackBufferAllocator::freeRefCount(std::int32_t* counter) { refCountPool_.free(counter); }

void* PerThreadStackBufferAllocator::allocate(std::uint64_t count, std::uint64_t elementSize, std::uint64_t alignment,
                                              const std::type_info* type, std::int32_t tag) {
    HV_CHECK_INPUT(elementSize == 0 || count <= UINT64_MAX / elementSize, "buffer size overflows");
    const std::uint64_t bytes = count * elementSize;
    BufferStack* chosen = nullptr;
    for (BufferStack* s : stacks_)
        if (s->freeRoom() >= bytes) {
            chosen = s;
            break;
        }
    if (!chosen) {
        // Sizes reach here from frame sizes, so this is a data check.
        HV_CHECK_INPUT(bytes <= kMaxRequest, "buffer request larger than a stack may be");
        // Stacks without buffers (and so too small for this request) are freed before a larger
        // one is added: requests that grow one after another, frames of rising size, then keep
        // the stacks of their live buffers and the new one, not a stack for every size met.
        for (auto it = stacks_.begin(); it != stacks_.end();) {
            if ((*it)->records.empty()) {
                std::free((*it)->base);
                delete *it;
                it = stacks_.erase(it);
            } else {
                ++it;
            }
        }
        // A stack that cannot be had is an allocation failure (std::bad_alloc), not a broken
        // invariant: nothing of the new stack stays behind.
        const std::uint64_t cap = bytes > stackSize_ ? bytes : stackSize_;
        qbase::AlignedBytes base = qbase::allocateAligned(16, cap);
        auto s = std::make_unique<BufferStack>();
        s->capacity = cap;
        s->records.reserve(200);
        stacks_.push_back(s.get());
        // The list of stacks holds the stack from here on.
        s->base = s->top = base.release();
        chosen = s.release();
    }
    HV_ASSERT(chosen->freeRoom() >= bytes, "stack has no room for the buffer");
    void* result = chosen->top;
    chosen->records.push_back(BufferInfo{result, count, elementSize, 16, type, tag});
    unsigned char* end = chosen->base + chosen->capacity;
    chosen->top += bytes;
    while ((reinterpret_cast<std::uintptr_t>(chosen->top) & 15u) != 0 && chosen->top < end) ++chosen->top;
    if (tag >= 0 && tag < kTagCount) taggedBuffers[tag] = BufferInfo{result, count, elementSize, alignment, type, tag};
    return result;
}

bool PerThreadStackBufferAllocator::release(void* data, std::int32_t tag) {
    for (BufferStack* s : stacks_) {
        if (!s->records.empty() && s->records.back().data == data) {
            s->top = static_cast<unsigned char*>(data);
            s->records.pop_back();
            if (static_cast<std::uint32_t>(tag) < static_cast<std::uint32_t>(kTagCount)) taggedBuffers[tag] = BufferInfo{};
            return true;
        }
    }
    return false;
}

void* PerThreadStackBufferAllocator::bufferByTag(std::int32_t tag, const std::type_info* type) {
    HV_CHECK_INPUT(static_cast<std::uint32_t>(tag) < static_cast<std::uint32_t>(kTagCount), "buffer tag out of range");
    const BufferInfo& b = taggedBuffers[tag];
    HV_CHECK_INPUT(b.data != nullptr && b.count != 0, "no buffer under this tag");
    HV_CHECK_INPUT(type != nullptr && *b.type == *type, "buffer of another type under this tag");
    return b.data;
}

BufferInfo PerThreadStackBufferAllocator::bufferInfo(void* data) {
    for (BufferStack* s : stacks_)
        if (!s->records.empty() && s->records.back().data == data) return s->records.back();
    return BufferInfo{};
}
