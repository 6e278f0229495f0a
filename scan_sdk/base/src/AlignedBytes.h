// Aligned memory for the SDK's own allocators (image blocks, buffer stacks, element pools).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace qbase {

// Frees memory from std::aligned_alloc.
struct AlignedFree {
    void operator()(unsigned char* p) const { std::free(p); }
};

// Aligned bytes, freed unless their holder takes them with release().
using AlignedBytes = std::unique_ptr<unsigned char, AlignedFree>;

// `bytes`, rounded up to a multiple of `alignment` (a power of two), aligned to `alignment`.
// Memory that cannot be had is an allocation failure: std::bad_alloc, never null and never an
// internal check.
inline AlignedBytes allocateAligned(std::uint64_t alignment, std::uint64_t bytes) {
    auto* p = static_cast<unsigned char*>(std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment));
    if (!p) throw std::bad_alloc();
    return AlignedBytes(p);
}

} // namespace qbase
