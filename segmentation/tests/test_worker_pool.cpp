#include "engine/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

using ravel::WorkerPool;

namespace {
std::vector<std::pair<size_t, size_t>> chunksOf(WorkerPool& pool, size_t n) {
    std::mutex m;
    std::vector<std::pair<size_t, size_t>> ranges;
    pool.parallelFor(n, [&](size_t b, size_t e) {
        std::lock_guard<std::mutex> lock(m);
        ranges.emplace_back(b, e);
    });
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}
}  // namespace

TEST(WorkerPool, WorkerCountFollowsTheHardwareWithinLimits) {
    EXPECT_EQ(WorkerPool::workerCountFor(0), 4);
    EXPECT_EQ(WorkerPool::workerCountFor(8), 8);
    EXPECT_EQ(WorkerPool::workerCountFor(64), 16);
}

TEST(WorkerPool, SplitsRangesIntoOneContiguousChunkPerWorker) {
    struct Case {
        int workers;
        size_t n;
        size_t chunks;
        size_t chunk;
        std::pair<size_t, size_t> last;
    };
    const Case cases[] = {
        {16, 4096, 16, 256, {3840, 4096}},
        {16, 4097, 16, 257, {3855, 4097}},  // last worker takes 242 items
        {12, 5000, 12, 417, {4587, 5000}},  // twelfth worker takes 413 items
        {16, 4100, 16, 257, {3855, 4100}},  // worker 15 takes 245 items
    };
    for (const Case& c : cases) {
        WorkerPool pool(c.workers);
        const auto ranges = chunksOf(pool, c.n);
        ASSERT_EQ(ranges.size(), c.chunks) << c.n;
        size_t next = 0;
        for (const auto& r : ranges) {
            EXPECT_EQ(r.first, next);
            next = r.second;
        }
        EXPECT_EQ(next, c.n);
        EXPECT_EQ(ranges.front().second - ranges.front().first, c.chunk);
        EXPECT_EQ(ranges.back(), c.last);
    }
}

TEST(WorkerPool, SmallAndEmptyRangesRunInlineOrNotAtAll) {
    WorkerPool pool(16);
    int calls = 0;
    pool.parallelFor(0, [&](size_t, size_t) { ++calls; });
    EXPECT_EQ(calls, 0);
    std::thread::id where;
    std::pair<size_t, size_t> range;
    pool.parallelFor(4095, [&](size_t b, size_t e) {
        ++calls;
        where = std::this_thread::get_id();
        range = {b, e};
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_EQ(range, std::make_pair(size_t{0}, size_t{4095}));

    WorkerPool none(0);  // a pool without workers runs everything inline
    EXPECT_EQ(chunksOf(none, 100000).size(), 1u);
}

TEST(WorkerPool, RethrowsOneChunkExceptionAndStaysUsable) {
    WorkerPool pool(4);
    std::atomic<int> ran{0};
    try {
        pool.parallelFor(10000, [&](size_t b, size_t) {
            ++ran;
            if (b < 5000) throw std::runtime_error("chunk " + std::to_string(b));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_TRUE(what == "chunk 0" || what == "chunk 2500") << what;
    }
    EXPECT_EQ(ran.load(), 4);  // the other chunks still ran
    EXPECT_EQ(chunksOf(pool, 10000).size(), 4u);
    // An inline range passes its exception straight through.
    EXPECT_THROW(pool.parallelFor(10, [](size_t, size_t) { throw std::logic_error("inline"); }), std::logic_error);
}

TEST(WorkerPool, ChunkedRangesCoverEveryItemOnceInGrainSizedChunks) {
    WorkerPool pool(16);
    for (size_t n : {size_t{4096}, size_t{10000}, size_t{100003}}) {
        std::mutex m;
        std::vector<std::pair<size_t, size_t>> ranges;
        pool.parallelForChunks(n, 256, [&](size_t b, size_t e) {
            std::lock_guard<std::mutex> lock(m);
            ranges.emplace_back(b, e);
        });
        std::sort(ranges.begin(), ranges.end());
        ASSERT_EQ(ranges.size(), (n + 255) / 256) << n;
        for (size_t i = 0; i < ranges.size(); ++i)
            EXPECT_EQ(ranges[i], std::make_pair(256 * i, std::min(256 * i + 256, n))) << n;
    }
    // Small ranges run inline in one piece; an exception reaches the caller and the pool stays usable.
    std::pair<size_t, size_t> range;
    std::thread::id where;
    pool.parallelForChunks(100, 8, [&](size_t b, size_t e) {
        range = {b, e};
        where = std::this_thread::get_id();
    });
    EXPECT_EQ(range, std::make_pair(size_t{0}, size_t{100}));
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_THROW(pool.parallelForChunks(50000, 100,
                                        [](size_t b, size_t) {
                                            if (b == 25000) throw std::runtime_error("chunk");
                                        }),
                 std::runtime_error);
    std::atomic<size_t> items{0};
    pool.parallelForChunks(50000, 100, [&](size_t b, size_t e) { items += e - b; });
    EXPECT_EQ(items.load(), 50000u);
}

// Ranges back to back and after pauses, and callers on several threads sharing the pool
// (small ranges inline, the others one at a time): every range covers its items exactly once.
// A small range runs while another caller's range is still on the workers.
TEST(WorkerPool, BackToBackPausedAndConcurrentRangesEachCoverTheirItems) {
    WorkerPool pool(8);
    std::vector<int> hits(20000);
    for (int round = 0; round < 200; ++round) {
        const size_t n = 4096 + static_cast<size_t>(round) * 73;
        pool.parallelForChunks(n, 64, [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) ++hits[i];
        });
        if (round % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (size_t i = 0; i < hits.size(); ++i) {
        size_t expected = 0;
        for (int round = 0; round < 200; ++round) expected += i < 4096 + static_cast<size_t>(round) * 73 ? 1 : 0;
        ASSERT_EQ(static_cast<size_t>(hits[i]), expected) << i;
    }

    std::atomic<size_t> items{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            for (int r = 0; r < 50; ++r) {
                const size_t n = (r + t) % 2 == 0 ? 100 : 10000;
                pool.parallelFor(n, [&](size_t b, size_t e) { items += e - b; });
            }
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(items.load(), 4u * 25u * (100u + 10000u));

    std::atomic<bool> running{false}, inlineRan{false}, sawInline{false};
    std::thread holder([&] {
        pool.parallelFor(10000, [&](size_t b, size_t) {
            if (b != 0) return;
            running = true;
            // Ends as soon as the inline call has run; the bound only keeps a pool that never
            // runs it from hanging the test, generous so that a busy machine does not trip it.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!inlineRan && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            sawInline = inlineRan.load();
        });
    });
    while (!running) std::this_thread::yield();
    pool.parallelFor(10, [&](size_t, size_t) { inlineRan = true; });
    holder.join();
    EXPECT_TRUE(sawInline.load());
}
