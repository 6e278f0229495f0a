/*
 * Checks the base layer from the bottom up: failure checks first, then the element, stack and
 * image block allocators, a seekable in-memory stream buffer, and the shared images with their
 * rescaling. The testabort counter separates two kinds of failure: a broken internal rule raises
 * the abort signal and then throws, while a bad request or bad input only throws. Allocator tests
 * compare returned addresses with the base of a block or stack, so the order of requests and
 * releases within each test is part of what it verifies. ManagedImage joins the two halves, since
 * it draws its pixels from the stack allocator.
 */
#include "AbortGuard.h"
#include "qbase/Assert.h"
#include "qbase/BufferAllocator.h"
#include "qbase/ImageBlockPool.h"
#include "qbase/MemInStreamBuffer.h"
#include "qbase/Pools.h"
#include "qbase/ThreadSafeImage.h"

#include <gtest/gtest.h>

#include <istream>
#include <sstream>
#include <string>

// ---------------------------------------------------------------- internal checks

TEST(InternalCheck, MessageSignalAndViews) {
    // The counter is cumulative, so the assertions compare against its value on entry instead of
    // expecting zero.
    const int before = testabort::count();
    try {
        HV_ASSERT(1 + 1 == 3, "arithmetic broke");
        // FAIL returns from the test function, so a check that does not throw ends the test here.
        FAIL();
    } catch (const std::exception& e) {
        // The message always carries a trailing space, which separates it from the context when
        // there is one: "fixed" and "ctx" give "fixed ctx" below.
        EXPECT_STREQ(e.what(), "arithmetic broke ");
    }
    EXPECT_EQ(testabort::count(), before + 1);
    // Checks reachable by input throw without the signal.
    try {
        HV_CHECK_INPUT(false, "bad input");
        FAIL();
    } catch (const HVInternalException& e) {
        EXPECT_STREQ(e.what(), "bad input ");
    }
    EXPECT_EQ(testabort::count(), before + 1);
    try {
        HV_CHECK_INPUT_CTX(false, "fixed", std::string("ctx"));
    } catch (const HVExceptionBase& e) {
        std::ostringstream os;
        // Returning the same stream lets print be chained with further output.
        EXPECT_EQ(&e.print(os), &os);
        EXPECT_EQ(os.str(), "fixed ctx");
    }
}

TEST(InternalCheck, CopyOutlivesOriginalAndTextIsScrambled) {
    HVInternalException* original = new HVInternalException("some text");
    HVInternalException copy(*original);
    // The original dies before the copy is read, so the copy must not point into text the original
    // frees.
    delete original;
    EXPECT_STREQ(copy.what(), "some text");
    // Being constexpr, the scrambled bytes are computed at compile time. The size 6 counts the
    // terminator after the five letters.
    static constexpr qbase_detail::ScrambledText<6> s("hello");
    EXPECT_NE(std::string(s.bytes, 5), "hello");
    EXPECT_EQ(s.decode(), "hello");
    try {
        throw HVInternalException("x");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "x");
    }
}

// ---------------------------------------------------------------- element pools

TEST(FixedElementPool, OrderStridesSecondPoolAndDoubleFree) {
    FixedElementPool pool;
    std::vector<void*> got;
    // Element size 4, alignment 8, 40 elements per pool: the loop fills the first pool exactly.
    for (int i = 0; i < 40; ++i) got.push_back(pool.allocate(4, 8, 40));
    ASSERT_EQ(pool.poolCount(), 1u);
    const auto* base = pool.pool(0).block();
    // Each 4-byte element takes an 8-byte step because its size is rounded up to the alignment;
    // element 5 sits at byte 40.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(got[i], base + 8 * i);
    pool.allocate(4, 8, 40);
    EXPECT_EQ(pool.poolCount(), 2u);
    ElementPool p44(44, 8, 3);
    EXPECT_EQ(p44.stride(), 48u);
    // Last freed, first reused.
    pool.free(got[5]);
    // The freed slot in the first pool is used although the second pool still has room.
    EXPECT_EQ(pool.allocate(4, 8, 40), got[5]);
    pool.free(got[7]);
    const int signals = testabort::count();
    try {
        pool.free(got[7]);
        FAIL();
    } catch (const HVInternalException& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("Ptr "), std::string::npos);
        // The index is recovered from the address: got[7] lies 56 bytes into the block, and 56 / 8
        // = 7.
        EXPECT_NE(what.find(", el num: 7 "), std::string::npos);
        EXPECT_NE(what.find("Pool elsize == 4, alignment == 8, num elements == 40"), std::string::npos);
    }
    EXPECT_EQ(testabort::count(), signals + 1); // the pool's own bookkeeping: abort signal first
    int outside;
    // Two more refusals: an address in no pool, and one inside a pool that is not on an element
    // boundary.
    EXPECT_THROW(pool.free(&outside), HVInternalException);
    EXPECT_THROW(pool.free(static_cast<char*>(got[1]) + 1), HVInternalException);
}

TEST(BlockRangeMap, BestFitTable) {
    int waste = 0;
    BlockRangeMap empty(100);
    EXPECT_EQ(empty.findBestFit(30, waste), 0);
    // The waste is the gap left over after the request: 100 - 30 = 70.
    EXPECT_EQ(waste, 70);
    BlockRangeMap a(100);
    a.reserve(0, 10);
    a.reserve(40, 10);
    // The free gaps are 10..40 (30 long) and 50..100 (50 long). A request for 20 wastes 10 or 30,
    // so the first wins.
    EXPECT_EQ(a.findBestFit(20, waste), 10);
    EXPECT_EQ(waste, 10);
    BlockRangeMap b(60);
    b.reserve(0, 10);
    b.reserve(30, 10);
    // Both gaps, 10..30 and 40..60, fit exactly; a tie goes to the lower offset. No gap holds 25,
    // hence -1.
    EXPECT_EQ(b.findBestFit(20, waste), 10);
    EXPECT_EQ(b.findBestFit(25, waste), -1);
    EXPECT_THROW(a.reserve(90, 20), HVInternalException);
    // Offset 5 is inside the range 0..10 but does not start one; release matches start offsets
    // only.
    EXPECT_FALSE(a.release(5));
    EXPECT_TRUE(a.release(40));
}

// ---------------------------------------------------------------- stack allocator

TEST(StackAllocator, ReverseReleaseAlignmentAndTags) {
    PerThreadStackBufferAllocator al;
    auto* a = static_cast<unsigned char*>(al.allocate(20, 1, 16, &typeid(char), 3));
    auto* b = static_cast<unsigned char*>(al.allocate(10, 1, 16, &typeid(char), -1));
    auto* c = static_cast<unsigned char*>(al.allocate(1, 4, 16, &typeid(int), 199));
    // The 20 bytes of a are padded to the next multiple of 16, so b starts at 32.
    EXPECT_EQ(b, a + 32);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c) % 16, 0u);
    EXPECT_EQ(al.bufferByTag(199, &typeid(int)), c);
    // A tag is found only together with the type it was allocated with. Tag -1 marks an untagged
    // buffer and cannot be looked up, although b is live with it.
    EXPECT_THROW(al.bufferByTag(199, &typeid(char)), HVInternalException);
    EXPECT_THROW(al.bufferByTag(200, &typeid(int)), HVInternalException);
    EXPECT_THROW(al.bufferByTag(-1, &typeid(int)), HVInternalException);
    EXPECT_EQ(al.bufferInfo(a).data, nullptr); // not the most recent on its stack
    // Only the topmost buffer can be released. A refused release changes nothing, so the same
    // calls succeed later in the order c, b, a.
    EXPECT_FALSE(al.release(a, 3));
    EXPECT_FALSE(al.release(b, -1));
    EXPECT_TRUE(al.release(c, 199));
    EXPECT_THROW(al.bufferByTag(199, &typeid(int)), HVInternalException);
    EXPECT_TRUE(al.release(b, -1));
    EXPECT_TRUE(al.release(a, 3));
    // Padding is given back together with the buffers, so the top returns exactly to the base.
    EXPECT_EQ(al.stacks()[0]->top, al.stacks()[0]->base);
    void* zero = al.allocate(0, 4, 16, &typeid(int), -1);
    // A zero-size request yields a valid address at the current top, not null.
    EXPECT_EQ(zero, al.stacks()[0]->base);
}

TEST(StackAllocator, LargeStacksAndLimit) {
    PerThreadStackBufferAllocator al;
    al.allocate(1u << 20, 1, 16, &typeid(char), -1);
    al.allocate(5u << 20, 1, 16, &typeid(char), -1);
    ASSERT_EQ(al.stacks().size(), 2u);
    // The first stack gets the default 4 MB although 1 MB was asked for; a request above the
    // default gets a stack of exactly its own size.
    EXPECT_EQ(al.stacks()[0]->capacity, 4u << 20);
    EXPECT_EQ(al.stacks()[1]->capacity, 5u << 20);
    al.allocate(32u << 20, 1, 16, &typeid(char), -1);
    EXPECT_EQ(al.stacks()[2]->capacity, 32u << 20);
    const int before = testabort::count();
    // 32 MB was accepted just above, so one byte more pins the limit.
    EXPECT_THROW(al.allocate((32u << 20) + 1, 1, 16, &typeid(char), -1), HVInternalException);
    EXPECT_EQ(testabort::count(), before); // a size from data: no abort signal
    // A small request goes to the first stack with room, not the newest.
    void* small = al.allocate(100, 1, 16, &typeid(char), -1);
    EXPECT_EQ(static_cast<unsigned char*>(small), al.stacks()[0]->base + (1u << 20));
}

// ---------------------------------------------------------------- memory stream buffer

TEST(MemInStreamBuffer, ReadSeekTellAndRetarget) {
    const std::string block = "0123456789";
    MemInStreamBuffer buf(block.data(), block.size());
    std::istream in(&buf);
    EXPECT_EQ(in.tellg(), 0);
    char c4[4];
    in.read(c4, 4);
    EXPECT_EQ(in.tellg(), 4);
    in.seekg(2);
    EXPECT_EQ(in.get(), '2');
    in.seekg(0, std::ios_base::end);
    // The end position, one past the last byte, is a valid seek target; 11 is not.
    EXPECT_EQ(in.tellg(), 10);
    // Outside the block: the seek fails and the position stays.
    in.clear();
    // Sets a known position, so that the refused seeks below can be shown to leave it at 3.
    in.seekg(3);
    in.seekg(11);
    EXPECT_TRUE(in.fail());
    // tellg reports -1 on a failed stream, so the state is cleared before the position is read.
    in.clear();
    EXPECT_EQ(in.tellg(), 3);
    // 3 - 4 = -1 would lie before the block.
    in.seekg(-4, std::ios_base::cur);
    EXPECT_TRUE(in.fail());
    in.clear();
    EXPECT_EQ(in.tellg(), 3);
    const std::string other = "xyz";
    buf.pubsetbuf(const_cast<char*>(other.data()), 3);
    // Retargeting also rewinds: the old position was 3, yet reading starts at the first byte of
    // the new block.
    EXPECT_EQ(in.get(), 'x');
    MemInStreamBuffer empty(nullptr, 0);
    std::istream e(&empty);
    EXPECT_EQ(e.tellg(), 0);
    e.get();
    EXPECT_TRUE(e.eof());
}

// ---------------------------------------------------------------- image block pool

TEST(ImageBlockPool, BestFitBlocksAndChecks) {
    std::vector<ImageBlock*> list;
    // The caller holds the pool's mutex across its calls.
    std::lock_guard<std::mutex> lk(ImageBlockPool::mutex());
    auto* a = static_cast<unsigned char*>(ImageBlockPool::allocate(list, 1000, 16));
    ASSERT_EQ(list.size(), 1u);
    // A small request still opens a block of the 2 MB minimum.
    EXPECT_EQ(list[0]->byteSize, 2097152u);
    EXPECT_EQ(a, list[0]->memory);
    auto* b = static_cast<unsigned char*>(ImageBlockPool::allocate(list, 1000, 16));
    // 1000 bytes are rounded up to 1008, the next multiple of 16.
    EXPECT_EQ(b, a + 1008);
    ImageBlockPool::deallocate(list, a);
    // The freed 1008-byte gap fits 500 more tightly than the long tail of the block, so it is
    // chosen.
    EXPECT_EQ(ImageBlockPool::allocate(list, 500, 16), a);
    ImageBlockPool::allocate(list, 3u << 20, 16);
    // Above the minimum, a block is as large as the request: 3 * 1048576 bytes.
    EXPECT_EQ(list.back()->byteSize, 3145728u);
    ImageBlockPool::allocate(list, 64, 32);
    // The 2 MB block has room, but it is kept for alignment 16; another alignment opens its own
    // block.
    EXPECT_EQ(list.back()->alignment, 32u);
    EXPECT_THROW(ImageBlockPool::deallocate(list, b + 8), HVInternalException);
    ImageBlockPool::deallocate(list, b);
    EXPECT_THROW(ImageBlockPool::deallocate(list, b), HVInternalException);
    EXPECT_THROW(ImageBlockPool::allocate(list, 3ull << 30, 16), HVInternalException);
    // The list is local to this test, so the test owns the blocks and must free the memory, the
    // range map and the block itself.
    for (ImageBlock* blk : list) {
        std::free(blk->memory);
        delete blk->ranges;
        delete blk;
    }
}

// ---------------------------------------------------------------- thread-safe images

TEST(ThreadSafeImage, SharingResizeCopyAndRelease) {
    using Img = ThreadSafeImage<unsigned short>;
    Img a(CVD::ImageRef(4, 3));
    EXPECT_EQ(a.row_stride(), 4);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(a.data()[i], 0);
    a.data()[0] = 7;
    Img b(a), c;
    c.assign(a);
    EXPECT_EQ(a.useCount(), 3);
    EXPECT_EQ(b.data(), a.data());
    // Self-assignment must not drop the share it is about to take.
    c.assign(c);
    EXPECT_EQ(a.useCount(), 3);
    b.resize(CVD::ImageRef(4, 3)); // same size keeps storage
    EXPECT_EQ(b.data(), a.data());
    b.resize(CVD::ImageRef(2, 2));
    // A new size detaches b onto zeroed storage of its own; a and c go on sharing the old pixels,
    // so the count falls to 2.
    EXPECT_NE(b.data(), a.data());
    EXPECT_EQ(b.data()[0], 0);
    EXPECT_EQ(a.data()[0], 7);
    EXPECT_EQ(a.useCount(), 2);
    b.resize(CVD::ImageRef(0, 5));
    EXPECT_EQ(b.data(), nullptr);
    // One zero dimension makes the whole image empty, and its size is normalised to 0 x 0. A
    // negative dimension throws instead.
    EXPECT_EQ(b.size(), CVD::ImageRef(0, 0));
    Img empty;
    c.assign(empty);
    EXPECT_EQ(c.data(), nullptr);
    EXPECT_EQ(a.useCount(), 1);
    Img d(CVD::ImageRef(0, 7));
    EXPECT_EQ(d.size(), CVD::ImageRef(0, 0));
    EXPECT_THROW(Img(CVD::ImageRef(-1, 7)), HVInternalException);
    Img e;
    e.copyFrom(a);
    // Unlike assign, copyFrom duplicates the pixels.
    EXPECT_NE(e.data(), a.data());
    EXPECT_EQ(e.data()[0], 7);
    Img f(CVD::ImageRef(1, 1));
    f.copyFrom(empty);
    // Copying from an empty image leaves the destination as it was.
    EXPECT_EQ(f.size(), CVD::ImageRef(1, 1));
}

TEST(ThreadSafeImage, AdoptTakesLibcvdBufferWithoutCopy) {
    CVD::Image<CVD::Rgb<unsigned char>> src(CVD::ImageRef(3, 2), CVD::Rgb<unsigned char>(1, 2, 3));
    // Taken before the move, because src gives up its buffer.
    const auto* pixels = src.data();
    ThreadSafeImage<CVD::Rgb<unsigned char>> a;
    a.adopt(std::move(src));
    EXPECT_EQ(a.data(), pixels);
    EXPECT_TRUE(a.isAdopted());
    {
        // This copy ends with the scope; the adopted pixels must survive it, as the read of
        // a[1][2] afterwards shows.
        ThreadSafeImage<CVD::Rgb<unsigned char>> b(a);
        EXPECT_EQ(b.data(), pixels);
    }
    EXPECT_EQ(a[1][2].blue, 3);
    a.clear();
    EXPECT_EQ(a.data(), nullptr);
}

TEST(ManagedImage, AllocatorLifecycle) {
    // Declared before the images, so it outlives them when they hand their buffers back.
    PerThreadStackBufferAllocator al;
    {
        ManagedImage<RayVector> m(CVD::ImageRef(8, 4), &al, 5);
        EXPECT_EQ(m.useCount(), 1);
        EXPECT_EQ(al.bufferByTag(5, &typeid(RayVector)), m.data());
        ManagedImage<RayVector> copy(m);
        EXPECT_EQ(m.useCount(), 2);
    }
    // Both gone: the buffer was given back, so the stack is empty again.
    EXPECT_EQ(al.stacks()[0]->top, al.stacks()[0]->base);
    ManagedImage<RayVector> empty(CVD::ImageRef(0, 3), &al, 5);
    // An empty image does not keep the requested tag 5.
    EXPECT_EQ(empty.tag(), -1);
    EXPECT_THROW(ManagedImage<RayVector>(CVD::ImageRef(-1, 3), &al, 1), HVInternalException);
}

TEST(Rescale, RayBordersAndRgbModes) {
    CVD::Image<RayVector> src(CVD::ImageRef(4, 4)), dst(CVD::ImageRef(8, 8));
    // Every source pixel stores its own coordinates, so an interpolated value reads directly as a
    // source position.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) src[y][x] = TooN::makeVector(float(x), float(y));
    int cols = -1, rows = -1;
    const RayVector fill = TooN::makeVector(0.0f, 0.0f);
    rescaleRayImage(src, dst, fill, true, &cols, &rows, nullptr);
    EXPECT_EQ(cols, 1);
    EXPECT_EQ(rows, 1);
    // Column 7 maps to 7.5 * 0.5 - 0.5 = 3.25, past the last source column 3, so it gets the fill
    // value; row 7 likewise.
    EXPECT_EQ(dst[3][7][0], 0.0f);
    EXPECT_EQ(dst[7][3][1], 0.0f);
    EXPECT_FLOAT_EQ(dst[2][2][0], 0.75f); // (2.5 * 0.5 - 0.5)
    CVD::Image<RayVector> same(CVD::ImageRef(4, 4));
    rescaleRayImage(src, same, fill, false, &cols, &rows, nullptr);
    EXPECT_EQ(same[1][2][0], 2.0f);
    // The last row and column are filled even at equal size: a plain copy would give 1 here.
    EXPECT_EQ(same[3][1][0], 0.0f);
    EXPECT_EQ(cols, 1);
    EXPECT_EQ(rows, 1);

    using Rgb = CVD::Rgb<unsigned char>;
    CVD::Image<Rgb> c(CVD::ImageRef(3, 3)), out(CVD::ImageRef(3, 3));
    for (int i = 0; i < 9; ++i) c.data()[i] = Rgb(i * 10, i * 5, i);
    rescaleRgbImage(c, out, false, nullptr);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(out.data()[i], c.data()[i]);
    const Rgb marker(245, 59, 229);
    c[1][1] = marker;
    rescaleRgbImage(c, out, true, &marker);
    // With a marker given, any output pixel whose neighbourhood touches it becomes the marker
    // itself, never a blend.
    EXPECT_EQ(out[0][0], marker); // (1,1) is in its 2x2 neighbourhood
    EXPECT_EQ(out[1][1], marker);
    EXPECT_EQ(out[0][1], marker);
    CVD::Image<Rgb> thin(CVD::ImageRef(1, 8));
    // A source one pixel wide has no second column for a 2x2 neighbourhood, so both rescalers
    // refuse it.
    EXPECT_THROW(rescaleRgbImage(thin, out, false, nullptr), HVInternalException);
    CVD::Image<RayVector> thinRay(CVD::ImageRef(1, 8));
    EXPECT_THROW(rescaleRayImage(thinRay, dst, fill, true, nullptr, nullptr, nullptr), HVInternalException);
}
