/*
 * Splits an index range over a fixed set of threads and blocks the caller until the whole range is
 * done. Both parallel calls go through run, which publishes one job under stateMutex, raises the
 * generation number and sleeps until the workers have counted remaining down to zero. callMutex
 * admits one pooled job at a time, so a body must not start another pooled range on the same pool:
 * it would wait for its own job to end.
 */
#include "worker_pool.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace ravel {

int WorkerPool::workerCountFor(unsigned hardwareThreads) {
    // The standard library reports 0 when the hardware thread count is unknown.
    if (hardwareThreads == 0) return 4;
    return hardwareThreads > 16 ? 16 : static_cast<int>(hardwareThreads);
}

WorkerPool::WorkerPool() { start(workerCountFor(std::thread::hardware_concurrency())); }

WorkerPool::WorkerPool(int workers) { start(workers < 0 ? 0 : workers); }

void WorkerPool::start(int workers) {
    threads.reserve(static_cast<size_t>(workers));
    for (int i = 0; i < workers; ++i) threads.emplace_back(&WorkerPool::workerLoop, this, i);
    std::unique_lock<std::mutex> lock(stateMutex);
    // Each worker must have read the current generation before a job can raise it; one that
    // started later would take the new number as already seen, skip the job and leave run waiting.
    started.wait(lock, [&] { return startedCount == static_cast<int32_t>(threads.size()); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        stop = true;
    }
    workReady.notify_all();
    for (auto& t : threads) t.join();
}

void WorkerPool::parallelFor(size_t n, const Body& fn) {
    if (n == 0) return;
    const size_t workers = threads.empty() ? 1 : threads.size();
    // Rounded up so the fixed ranges cover n: 9 items on 8 workers give chunks of 2, so workers 0
    // to 4 get work and 5 to 7 none.
    run(n, (n + workers - 1) / workers, false, fn);
}

void WorkerPool::parallelForChunks(size_t n, size_t grain, const Body& fn) {
    if (n == 0) return;
    // A grain of 0 would never advance the shared counter.
    run(n, std::max<size_t>(grain, 1), true, fn);
}

void WorkerPool::run(size_t n, size_t chunk, bool take, const Body& fn) {
    // A range run inline touches none of the pool's state, so callers on several threads run
    // their small ranges side by side instead of one after the other.
    if (n < kInlineLimit || threads.empty()) {
        fn(0, n);
        return;
    }
    std::lock_guard<std::mutex> call(callMutex);
    const size_t workers = threads.size();
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        body = &fn;
        itemCount = n;
        chunkSize = chunk;
        taking = take;
        nextItem.store(0, std::memory_order_relaxed);
        ++generation;
        remaining = static_cast<int32_t>(workers);
        firstError = nullptr;
    }
    workReady.notify_all();
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> lock(stateMutex);
        workDone.wait(lock, [&] { return remaining == 0; });
        error = std::exchange(firstError, nullptr);
        body = nullptr;
    }
    if (error) std::rethrow_exception(error);
}

void WorkerPool::workerLoop(int index) {
    std::unique_lock<std::mutex> lock(stateMutex);
    ++startedCount;
    started.notify_all();
    uint64_t seen = generation;
    for (;;) {
        workReady.wait(lock, [&] { return stop || generation != seen; });
        if (stop) return;
        seen = generation;
        Body copy = *body;
        const size_t n = itemCount, chunk = chunkSize;
        const bool take = taking;
        lock.unlock();
        std::exception_ptr caught;
        try {
            if (take) {
                for (;;) {
                    // Relaxed order is enough, since the mutex publishes the job and the counter
                    // only has to hand out distinct starts.
                    const size_t begin = nextItem.fetch_add(chunk, std::memory_order_relaxed);
                    if (begin >= n) break;
                    copy(begin, begin + std::min(chunk, n - begin));
                }
            } else {
                const size_t begin = static_cast<size_t>(index) * chunk;
                const size_t end = begin >= n ? begin : std::min(begin + chunk, n);
                if (begin < end) copy(begin, end);
            }
        } catch (...) {
            // A throwing worker drops the rest of its own share but still counts itself out below;
            // the first error stored is rethrown in the caller.
            caught = std::current_exception();
        }
        lock.lock();
        if (caught && !firstError) firstError = caught;
        if (--remaining == 0) workDone.notify_all();
    }
}

namespace {
std::mutex& processPoolMutex() {
    static std::mutex m;
    return m;
}
std::unique_ptr<WorkerPool>& processPoolSlot() {
    static std::unique_ptr<WorkerPool> pool;
    return pool;
}
}  // namespace

WorkerPool& WorkerPool::processPool() {
    std::lock_guard<std::mutex> lock(processPoolMutex());
    auto& slot = processPoolSlot();
    if (!slot) slot = std::make_unique<WorkerPool>();
    return *slot;
}

void WorkerPool::resetProcessPool(int workers) {
    std::lock_guard<std::mutex> lock(processPoolMutex());
    // The new pool starts before the old one is joined and destroyed, which ends references
    // processPool returned earlier.
    processPoolSlot() = std::make_unique<WorkerPool>(workers);
}

}  // namespace ravel
