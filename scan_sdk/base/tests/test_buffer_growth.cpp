// Storage of frames that rise in size one after another: the stack allocator and the image
// block pool free what no buffer uses before they grow, so they hold their live buffers and
// one more stack or block, not one for every size they met.
#include "qbase/BufferAllocator.h"
#include "qbase/ImageBlockPool.h"
#include "qbase/ThreadSafeImage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <typeinfo>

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
