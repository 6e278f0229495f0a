#include "oxMemory.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {
std::atomic<std::uint64_t> g_limit{0};

// MemAvailable + SwapFree from /proc/meminfo, in bytes; 0 when it cannot be read.
std::uint64_t systemAvailable()
{
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f) return 0;
    char line[256];
    std::uint64_t memAvailable = 0, swapFree = 0;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long kb = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) memAvailable = kb * 1024ull;
        else if (std::sscanf(line, "SwapFree: %llu kB", &kb) == 1) swapFree = kb * 1024ull;
    }
    std::fclose(f);
    return memAvailable + swapFree;
}
} // namespace

namespace oxMemory {

std::uint64_t available()
{
    const std::uint64_t limit = g_limit.load();
    if (limit) return limit;
    const std::uint64_t sys = systemAvailable();
    return sys ? sys : std::numeric_limits<std::uint64_t>::max();
}

bool fits(std::size_t bytes)
{
    // Small requests are let through without asking the system: reading /proc/meminfo costs
    // tens of microseconds, which would dominate per-waveform loops, and a few MiB never
    // decide between success and the out-of-memory path.
    constexpr std::uint64_t kAlwaysFits = 4ull << 20;
    const std::uint64_t limit = g_limit.load();
    if (!limit && bytes <= kAlwaysFits) return true;
    return static_cast<std::uint64_t>(bytes) <= available();
}

bool fits(std::size_t count, std::size_t elementSize)
{
    if (elementSize && count > std::numeric_limits<std::size_t>::max() / elementSize) return false;
    return fits(count * elementSize);
}

void setLimitForTesting(std::uint64_t bytes)
{
    g_limit.store(bytes);
}

} // namespace oxMemory
