#pragma once
// Memory check before large allocations. Linux over-commits, so a plain allocation of a huge
// buffer often "succeeds" and the process is killed later; callers that have a "not enough
// memory" path ask here first.

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>

namespace oxMemory {

// True when an allocation of the given number of bytes fits into the memory that is still
// available (physical memory plus free swap, or the test limit when one is set).
bool fits(std::size_t bytes);
// Same for count elements of elementSize bytes; false when the product overflows.
bool fits(std::size_t count, std::size_t elementSize);
// Bytes still available (the test limit when one is set).
std::uint64_t available();
// Test seam: pretends only this many bytes are available (0 removes the limit).
void setLimitForTesting(std::uint64_t bytes);

// Grows a vector's capacity to at least count elements after asking fits(); false instead of
// an exception when the memory is not there. A capacity that is already enough is kept.
template <class Vector>
bool reserve(Vector& v, std::size_t count)
{
    if (count <= v.capacity()) return true;
    if (!fits(count, sizeof(typename Vector::value_type))) return false;
    try {
        v.reserve(count);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

} // namespace oxMemory
