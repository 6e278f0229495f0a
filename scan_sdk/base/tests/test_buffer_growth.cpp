// Storage of frames that rise in size one after another: the stack allocator and the image
// block pool free what no buffer uses before they grow, so they hold their live buffers and
// one more stack or block, not one for every size they met. Storage that cannot be had is
// std::bad_alloc, and the allocator goes on serving what it can.
#include "qbase/BufferAllocator.h"
#include "qbase/ImageBlockPool.h"
#include "qbase/ImagePyramid.h"
#include "qbase/Pools.h"
#include "qbase/ThreadSafeImage.h"
#include "sdk_test/AddressSpace.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <typeinfo>
#include <vector>

TEST(BufferGrowth, StackAllocatorKeepsStacksOfLiveBuffersOnly) {
    PerThreadStackBufferAllocator al;
    // A buffer that stays alive throughout keeps its stack and its bytes.
    auto* kept = static_cast<unsigned char*>(al.allocate(1000, 1, 16, &typeid(char), 7));
    std::memset(kept, 0x5A, 1000);
    std::uint64_t largest = 0;
    for (int i = 0; i < 20; ++i) {
        const std::uint64_t bytes = (5ull << 20) + (static_cast<std::uint64_t>(i) << 20);
        void* p = al.allocate(bytes, 1, 16, &typeid(char), -1);
        ASSERT_NE(p, nullptr);
        EXPECT_LE(al.stacks().size(), 2u) << i;
        ASSERT_TRUE(al.release(p, -1));
        largest = bytes;
    }
    std::uint64_t capacity = 0;
    for (const BufferStack* s : al.stacks()) capacity += s->capacity;
    EXPECT_EQ(capacity, al.stackSize() + largest);
    EXPECT_EQ(al.bufferByTag(7, &typeid(char)), kept);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(kept[i], 0x5A);
    // Falling sizes reuse the largest stack.
    for (int i = 0; i < 5; ++i) {
        void* p = al.allocate(largest - (static_cast<std::uint64_t>(i) << 20), 1, 16, &typeid(char), -1);
        EXPECT_EQ(al.stacks().size(), 2u);
        ASSERT_TRUE(al.release(p, -1));
    }
}

TEST(BufferGrowth, ImageBlockPoolKeepsBlocksOfLiveImagesOnly) {
    // The pool is process-wide: count from what it holds now.
    ThreadSafeImage<unsigned short> kept(CVD::ImageRef(100, 100));
    kept.fill(4321);
    const std::size_t base = ImageBlockPool::blockCount();
    for (int i = 0; i < 20; ++i) {
        // 2.2 to 4.5 MB: above the pool's smallest block, each larger than the last.
        ThreadSafeImage<unsigned short> frame(CVD::ImageRef(1200 + 40 * i, 900 + 30 * i));
        frame.fill(static_cast<unsigned short>(i));
        EXPECT_LE(ImageBlockPool::blockCount(), base + 1) << i;
    }
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) ASSERT_EQ(kept[y][x], 4321);
}

namespace {

// Runs body in a forked child that may map at most 16 MB beyond what it holds when it starts.
// The child's exit status: 0 when body threw std::bad_alloc and then returned true, 1 when
// body returned false, 2 when it threw nothing, 3 for another exception, 4 when the limit
// could not be set; a signal (SIGABRT from an internal check) ends it otherwise.
int statusUnderAddressLimit(const std::function<bool(bool&)>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!sdk_test::limitAddressSpaceBeyondNow(16ull << 20)) ::_exit(4);
        ::alarm(60);
        bool threw = false;
        try {
            const bool ok = body(threw);
            ::_exit(!threw ? 2 : ok ? 0 : 1);
        } catch (...) {
            ::_exit(3);
        }
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

// Runs request, which must fail for want of memory: true when it threw std::bad_alloc.
bool throwsBadAlloc(const std::function<void()>& request) {
    try {
        request();
    } catch (const std::bad_alloc&) {
        return true;
    }
    return false;
}

} // namespace

// A request larger than the address space left: each allocator throws std::bad_alloc (no
// internal check, no abort signal), keeps nothing of the failed request and serves a small
// request afterwards.
TEST(BufferGrowth, StorageThatCannotBeHadIsBadAlloc) {
#ifdef SDK_TEST_SANITIZED
    GTEST_SKIP() << "a sanitizer's allocator cannot be run out of memory";
#endif
    struct Case {
        const char* what;
        std::function<bool(bool&)> body;
    } cases[] = {
        {"image block pool",
         [](bool& threw) {
             std::vector<ImageBlock*> list;
             threw = throwsBadAlloc([&] { ImageBlockPool::allocate(list, 512ull << 20, 64); });
             return list.empty() && ImageBlockPool::allocate(list, 1000, 64) != nullptr && list.size() == 1;
         }},
        {"element pool",
         [](bool& threw) {
             FixedElementPool pool;
             threw = throwsBadAlloc([&] { pool.allocate(4096, 8, 1u << 17); });
             return pool.poolCount() == 0 && pool.allocate(4096, 8, 4) != nullptr && pool.poolCount() == 1;
         }},
        {"buffer stack",
         [](bool& threw) {
             PerThreadStackBufferAllocator al;
             threw = throwsBadAlloc([&] { al.allocate(30ull << 20, 1, 16, &typeid(char), -1); });
             return al.stacks().empty() && al.allocate(1000, 1, 16, &typeid(char), -1) != nullptr &&
                    al.stacks().size() == 1;
         }},
        {"image pyramid",
         [](bool& threw) {
             SimpleImagePyramid<unsigned short> pyramid;
             threw = throwsBadAlloc([&] { pyramid.allocate(CVD::ImageRef(8000, 4000), 0, true); });
             if (pyramid.isAllocated(true) || pyramid.byteSize() != 0) return false;
             pyramid.allocate(CVD::ImageRef(64, 48), 0, true);
             return pyramid.isAllocated(true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int status = statusUnderAddressLimit(c.body);
        EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                       << (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT ? " (an internal check)" : "");
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not usable afterwards, 2: no exception, 3: another exception";
        }
    }
}
