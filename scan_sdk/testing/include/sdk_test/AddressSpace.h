// Running a test process out of memory: an address-space limit, and the builds where none works.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

// Address and thread sanitizers: their shadow memory needs a vast address space, and their
// allocators end the process on memory they cannot have instead of failing the request.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SDK_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SDK_TEST_SANITIZED 1
#endif
#endif

namespace sdk_test {

// Lets the calling process (a forked child) map at most `beyond` bytes more than it maps now;
// false when its size cannot be read or the limit cannot be set.
inline bool limitAddressSpaceBeyondNow(std::uint64_t beyond) {
    unsigned long long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    if (pages == 0) return false;
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + beyond;
    const rlimit r{limit, limit};
    return ::setrlimit(RLIMIT_AS, &r) == 0;
}

} // namespace sdk_test
