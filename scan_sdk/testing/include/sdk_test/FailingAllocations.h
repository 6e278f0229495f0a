// Allocations that fail on request, for tests that run a call with its first, second, third ...
// allocation failing. Included by exactly one source file of a test program: it replaces the
// global operator new and delete in every form, and the aligned_alloc the library takes its
// aligned memory from (image blocks, buffer stacks, pools).
#pragma once

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace sdk_test {
namespace failing_allocations_detail {

// Allocations left before the one that fails; -1 when no failure is pending.
inline std::atomic<long> untilFailure{-1};
inline std::atomic<bool> failureInjected{false};

inline bool injectFailure() {
    long n = untilFailure.load(std::memory_order_relaxed);
    while (n >= 0) {
        if (untilFailure.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
            if (n != 0) return false;
            failureInjected.store(true, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

inline void* allocate(std::size_t n) {
    if (injectFailure()) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

inline void* allocate(std::size_t n, std::align_val_t alignment) {
    if (injectFailure()) throw std::bad_alloc();
    std::size_t a = static_cast<std::size_t>(alignment);
    if (a < sizeof(void*)) a = sizeof(void*);
    void* p = nullptr;
    if (::posix_memalign(&p, a, n ? n : 1) == 0) return p;
    throw std::bad_alloc();
}

template <class... Alignment>
void* allocateOrNull(std::size_t n, Alignment... alignment) noexcept {
    try {
        return allocate(n, alignment...);
    } catch (...) {
        return nullptr;
    }
}

} // namespace failing_allocations_detail

// Makes the allocation numbered `allocation` (from 0) after this call fail, once.
inline void failAllocationAt(long allocation) {
    failing_allocations_detail::failureInjected.store(false, std::memory_order_relaxed);
    failing_allocations_detail::untilFailure.store(allocation, std::memory_order_relaxed);
}

// Ends the pending failure; true when it was injected.
inline bool stopFailingAllocations() {
    failing_allocations_detail::untilFailure.store(-1, std::memory_order_relaxed);
    return failing_allocations_detail::failureInjected.load(std::memory_order_relaxed);
}

} // namespace sdk_test

void* operator new(std::size_t n) { return sdk_test::failing_allocations_detail::allocate(n); }
void* operator new[](std::size_t n) { return sdk_test::failing_allocations_detail::allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return sdk_test::failing_allocations_detail::allocate(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return sdk_test::failing_allocations_detail::allocate(n, a); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return sdk_test::failing_allocations_detail::allocateOrNull(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return sdk_test::failing_allocations_detail::allocateOrNull(n);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return sdk_test::failing_allocations_detail::allocateOrNull(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return sdk_test::failing_allocations_detail::allocateOrNull(n, a);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    if (sdk_test::failing_allocations_detail::injectFailure()) {
        errno = ENOMEM;
        return nullptr;
    }
    return ::memalign(alignment, size);
}
