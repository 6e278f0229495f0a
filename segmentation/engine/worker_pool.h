// Small fixed thread pool for the engine's spatial code: one range at a time, one
// contiguous chunk per worker, the caller blocks until the range is done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ravel {

class WorkerPool {
public:
    using Body = std::function<void(size_t, size_t)>;

    // Ranges below this many items run inline on the calling thread.
    static constexpr size_t kInlineLimit = 4096;

    // Worker count for a machine that reports `hardwareThreads` (0 = unknown): 4 when unknown,
    // at most 16.
    static int workerCountFor(unsigned hardwareThreads);

    WorkerPool();
    explicit WorkerPool(int workers);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void parallelFor(size_t n, const Body& body);
    // Like parallelFor, but the range is cut into chunks of `grain` items (the last one
    // shorter) that the workers take in order as each becomes free, so a worker slowed down
    // by other load takes fewer chunks instead of holding everyone up. For bodies whose items
    // are independent: which worker runs which chunk varies from call to call.
    void parallelForChunks(size_t n, size_t grain, const Body& body);
    int workerCount() const { return static_cast<int>(threads.size()); }

    // The process-wide pool used by the batch neighbour queries, created on first use.
    static WorkerPool& processPool();
    // Replaces the process-wide pool by one of `workers` threads (benchmarks and tests that
    // compare thread counts). Must not be called while a range runs on it.
    static void resetProcessPool(int workers);

private:
    void start(int workers);
    void run(size_t n, size_t chunk, bool take, const Body& body);
    void workerLoop(int index);

    std::vector<std::thread> threads;
    std::mutex callMutex;
    std::mutex stateMutex;
    std::condition_variable workReady;
    std::condition_variable workDone;
    std::condition_variable started;
    int32_t startedCount = 0;
    const Body* body = nullptr;
    size_t itemCount = 0;
    size_t chunkSize = 0;
    bool taking = false;            // chunks taken from `nextItem` instead of one per worker
    std::atomic<size_t> nextItem{0};
    uint64_t generation = 0;
    int32_t remaining = 0;
    bool stop = false;
    std::exception_ptr firstError;
};

}  // namespace ravel
