/*
 * Checks the thread pool, the job queue on top of it, progress reporting, shared images and the
 * timing helpers, using real threads. Jobs record their effects in counters and thread ids owned
 * by the test, which are compared after a barrier, an idle wait or a join. Where a result depends
 * on a job still being busy, a flag holds that job instead of relying on timing. The pool's
 * barrier has to be waited on by the thread that owns the pool.
 */
#include "AbortGuard.h"
#include "qbase/JobQueue.h"
#include "qbase/ThreadPool.h"
#include "qbase/ThreadSafeImage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <thread>
#include <vector>

namespace {
// The pointers refer to variables of the test, which must outlive the job's run. The optional
// steps are off by default, so a plain job only counts and sets done.
struct CountJob : HVFunctional {
    std::atomic<int>* counter;
    std::thread::id* ranOn = nullptr;
    int sleepMs = 0;
    std::atomic<bool>* heldUntil = nullptr; // the job runs on once this is true
    std::atomic<bool> done{false};
    explicit CountJob(std::atomic<int>* c) : counter(c) {}
    void run() override {
        if (sleepMs) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
        while (heldUntil && !heldUntil->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (ranOn) *ranOn = std::this_thread::get_id();
        counter->fetch_add(1);
        // Set last, so whoever reads true also finds the thread id and the count written.
        done.store(true);
    }
};
} // namespace

TEST(ThreadPool, ConstructionLimit) {
    ThreadPool ok(20);
    EXPECT_THROW(ThreadPool(21), HVInternalException);
}

TEST(ThreadPool, DispatchWaitAndInline) {
    ThreadPool pool(4);
    std::atomic<int> n{0};
    EXPECT_EQ(pool.waitAll(-1, 0), 0);
    std::vector<CountJob*> jobs;
    for (int i = 0; i < 3; ++i) {
        jobs.push_back(new CountJob(&n));
        ASSERT_TRUE(pool.dispatch(jobs.back(), false, false, false, false, 0));
    }
    // These jobs may already have finished, yet the count is still 3: it drops at the wait, not
    // when a job ends.
    EXPECT_EQ(pool.armedCount(0), 3);
    EXPECT_EQ(pool.waitAll(-1, 0), 0);
    EXPECT_EQ(n.load(), 3);
    EXPECT_EQ(pool.armedCount(0), 0);
    EXPECT_EQ(pool.armedMask(0), 0u);
    // Inline pooled job runs before dispatch returns; its element is back in the pool.
    void* mem = pool.jobPool().allocate(sizeof(CountJob), 8, 20);
    // Once dispatched, this job must not be touched through pj, because its memory goes back to
    // the pool. The thread id is therefore written to a local.
    auto* pj = new (mem) CountJob(&n);
    std::thread::id where;
    pj->ranOn = &where;
    ASSERT_TRUE(pool.dispatch(pj, true, true, false, false, 0));
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_EQ(n.load(), 4);
    EXPECT_EQ(pool.armedCount(0), 0);
    EXPECT_EQ(pool.jobPool().allocate(sizeof(CountJob), 8, 20), mem); // last freed, first reused
    pool.jobPool().free(mem);
    // A timed-out barrier reports 1 and is disarmed all the same. Its job is held until the
    // barrier has given up, so that it times out however long the machine takes to wait.
    std::atomic<bool> release{false};
    auto* slow = new CountJob(&n);
    slow->heldUntil = &release;
    pool.dispatch(slow, false, false, false, false, 1);
    EXPECT_EQ(pool.waitAll(20, 1), 1);
    EXPECT_EQ(pool.armedCount(1), 0);
    // The timed-out barrier no longer covers this job, so its end is learned from done before it
    // is deleted.
    release = true;
    while (!slow->done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (auto* j : jobs) delete j;
    delete slow;
}

TEST(ThreadPool, SingleThreadReuseAndGrowth) {
    ThreadPool pool(1);
    std::atomic<int> n{0};
    CountJob a(&n), b(&n);
    // Keeps the only thread busy while b is dispatched, so b has to wait for it and both ids must
    // match.
    a.sleepMs = 30;
    std::thread::id ta, tb;
    a.ranOn = &ta;
    b.ranOn = &tb;
    pool.dispatch(&a, false, false, false, false, 0);
    pool.dispatch(&b, false, false, false, false, 0); // waits for the only thread
    pool.waitAll(-1, 0);
    EXPECT_EQ(ta, tb);
    EXPECT_EQ(pool.threadCount(), 1u);
    CountJob c(&n);
    BufferAllocator* seen = nullptr;
    struct AllocJob : HVFunctional {
        BufferAllocator** out;
        void run() override { *out = allocator; }
    } aj;
    aj.out = &seen;
    aj.wantsAllocator = true;
    pool.dispatch(&aj, false, false, false, true, 0);
    pool.waitAll(-1, 0);
    EXPECT_NE(seen, nullptr);
    // The pool was built with 1. The earlier dispatches passed false as the fifth argument, the
    // last one true.
    EXPECT_EQ(pool.maxThreads(), 2);
    // The job's own flags decide what it is given: the thread has an allocator, but a
    // job that does not ask for one gets none, and its flags stay as they were.
    seen = reinterpret_cast<BufferAllocator*>(&aj);
    AllocJob plain;
    plain.out = &seen;
    pool.dispatch(&plain, false, false, false, true, 0);
    pool.waitAll(-1, 0);
    EXPECT_EQ(seen, nullptr);
    EXPECT_FALSE(plain.wantsAllocator);
}

TEST(ThreadPool, TwentyFirstArmedBarrierAndOwnerChecks) {
    ThreadPool pool(20);
    std::atomic<int> n{0};
    std::vector<std::unique_ptr<CountJob>> jobs;
    for (int i = 0; i < 20; ++i) {
        jobs.emplace_back(new CountJob(&n));
        ASSERT_TRUE(pool.dispatch(jobs.back().get(), false, false, false, false, 0));
    }
    pool.waitAll(-1, 0);
    // The wait above freed all 20 places, so the same jobs can be armed again. Without another
    // wait the next dispatch is the 21st and throws; extra never runs, which leaves 20 + 20 = 40.
    for (int i = 0; i < 20; ++i) pool.dispatch(jobs[i].get(), false, false, false, false, 0);
    CountJob extra(&n);
    EXPECT_THROW(pool.dispatch(&extra, false, false, false, false, 0), HVInternalException);
    pool.waitAll(-1, 0);
    EXPECT_EQ(n.load(), 40);
    bool threw = false;
    // The exception is caught inside the thread, since one leaving it would end the program. The
    // join makes the plain bool readable afterwards.
    std::thread other([&] {
        try {
            pool.waitAll(-1, 0);
        } catch (const HVInternalException&) {
            threw = true;
        }
    });
    other.join();
    EXPECT_TRUE(threw);
}

TEST(JobQueue, LimitsOrderStopAndCollect) {
    ThreadPool pool(2);
    {
        // A job that blocks the single worker keeps later pushes pending.
        std::atomic<bool> release{false};
        // Waiting for this flag ensures the worker has taken the gate, so the gate no longer
        // counts as pending when the next jobs are pushed.
        std::atomic<bool> started{false};
        struct Gate : HVFunctional {
            std::atomic<bool>* go;
            std::atomic<bool>* started;
            void run() override {
                started->store(true);
                while (!go->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        JobQueue q(&pool, 1, false, false, 1);
        q.waitUntilIdle(); // never received a job
        auto* gate = new Gate;
        gate->go = &release;
        gate->started = &started;
        ASSERT_TRUE(q.push(gate));
        while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::atomic<int> n{0};
        // With limit 1, this push finds 0 pending and the next finds 1; both pass. The third finds
        // 2 and is refused.
        EXPECT_TRUE(q.push(new CountJob(&n)));
        EXPECT_TRUE(q.push(new CountJob(&n)));
        CountJob refused(&n);
        EXPECT_FALSE(q.push(&refused)); // pending 2 > limit 1
        release = true;
        q.waitUntilIdle();
        EXPECT_EQ(n.load(), 2);
        std::list<HVFunctional*> done;
        q.collectFinished(&done);
        EXPECT_EQ(done.size(), 3u);
        EXPECT_EQ(done.front(), gate);
        // The list hands the three finished jobs to the test, which deletes them. The refused one
        // lives on the stack and is not among them.
        for (auto* j : done) delete j;
        q.collectFinished(nullptr); // nothing left
        q.stop();
        EXPECT_FALSE(q.push(&refused));
    }
    {
        JobQueue q(&pool, 2, false, false, 0);
        std::atomic<int> n{0};
        for (int i = 0; i < 50; ++i) {
            // Created once per round and offered again until accepted, so 50 rounds give exactly
            // 50 counts.
            auto* job = new CountJob(&n);
            while (!q.push(job)) std::this_thread::yield(); // a refused job stays ours
        }
        q.waitUntilIdle();
        EXPECT_EQ(n.load(), 50);
        q.collectFinished(nullptr);
    }
    EXPECT_THROW(JobQueue(&pool, 0, false, false, 1), HVInternalException);
}

TEST(SharedProgress, ReportsUnderLockFromManyThreads) {
    struct Handler : ProgressHandler {
        int calls = 0;
        float last = 0;
        void progress(float v) override {
            ++calls;
            last = v;
        }
    } h;
    SharedProgress p;
    // Without a handler the value is still stored. This report is not among the 400 calls counted
    // later.
    p.report(0.25f);
    EXPECT_EQ(p.value, 0.25f);
    p.handler = &h;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 100; ++i) p.report(0.5f);
        });
    for (auto& t : ts) t.join();
    // The handler's fields are not atomic, so 4 x 100 calls add up reliably only if report lets
    // one thread in at a time.
    EXPECT_EQ(h.calls, 400);
    EXPECT_EQ(h.last, 0.5f);
}

TEST(ThreadSafeImage, SharesDroppedOnManyThreads) {
    for (int round = 0; round < 20; ++round) {
        ThreadSafeImage<unsigned char> base(CVD::ImageRef(64, 64));
        std::vector<std::thread> ts;
        for (int t = 0; t < 4; ++t)
            ts.emplace_back([&base, t] {
                for (int i = 0; i < 50; ++i) {
                    ThreadSafeImage<unsigned char> copy(base);
                    ThreadSafeImage<unsigned char> other(CVD::ImageRef(8 + t, 8));
                    other.copyFrom(copy);
                    other.resize(CVD::ImageRef(3, 3));
                }
            });
        for (auto& t : ts) t.join();
        // Each round makes and drops 4 x 50 = 200 copies. A count other than 1 means a share was
        // lost or released twice.
        EXPECT_EQ(base.useCount(), 1);
    }
}

TEST(Timing, SleepAndClock) {
    const auto t0 = steadyClockMillis();
    sleepMicroseconds(20000);
    // 20000 microseconds are 20 ms; one is allowed as slack. There is no upper bound, as a sleep
    // may overrun on a busy machine.
    EXPECT_GE(steadyClockMillis() - t0, 19);
}
