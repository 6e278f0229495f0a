#pragma once
// An address-space bound for a forked test child, so that a count gone wrong fails the child
// instead of taking the machine's memory.

#include <sys/resource.h>

namespace undratest {

// The sanitizers map vast address ranges of their own (AddressSanitizer's shadow memory,
// ThreadSanitizer's shadow and allocator regions): under either, a bound any test could live
// with leaves the runtime no room, and the child would crash before the code under test runs.
// There the bound is left out, and the memory checks alone keep the child small.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNDRA_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UNDRA_TEST_SANITIZED 1
#endif
#endif

// Limits the calling process's address space to `bytes` (nothing under a sanitizer). False
// when the limit cannot be set. Async-signal-safe: callable between fork and exec.
inline bool limitAddressSpace(rlim_t bytes)
{
#if defined(UNDRA_TEST_SANITIZED)
    (void)bytes;
    return true;
#else
    const rlimit limit{bytes, bytes};
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
#endif
}

} // namespace undratest
