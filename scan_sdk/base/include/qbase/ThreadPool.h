// Worker threads, one-shot barriers and the thread pool that runs jobs on them.
#pragma once

#include "qbase/BufferAllocator.h"
#include "qbase/Pools.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

// Runs HVFunctional jobs on worker threads and lets callers wait for them. ThreadPool takes a job
// through dispatch or runJob and keeps its workers as FunctionalThread objects, which hold jobs in
// lists according to how they are disposed of. A job can be registered with an HVCallback, and
// OneTimeBarrier is such a callback with a wait side, which ties a waiting thread to a job.
// dispatch and waitAll both take a level, and the pool keeps separate counts and masks for two
// levels.
class ThreadPool;

// Abstract job. The deleting destructor of the original design is split into
// an ordinary virtual destructor (jobs in pool elements are destroyed in place).
class HVFunctional {
public:
    virtual ~HVFunctional() = default;
    virtual void run() = 0;
    // Empty by default, so a job without a closing step need only define run().
    virtual void finish() {}

    bool wantsPool = false;
    bool wantsAllocator = false;
    // Both pointers are null until someone sets them, so a job that uses them depends on having
    // been given them first.
    ThreadPool* pool = nullptr;
    BufferAllocator* allocator = nullptr;
};

class HVCallback {
public:
    virtual ~HVCallback() = default;
    virtual void call() = 0;
};

class OneTimeBarrier : public HVCallback {
public:
    OneTimeBarrier();
    void call() override;
    int wait(std::int32_t timeoutMs);
    int waitUnchecked(std::int32_t timeoutMs);
    void reset();
    void setOwner(std::thread::id id);
    std::thread::id owner();

private:
    // A condition variable does not remember a notification, so state like this is what lets a
    // wait that begins after the signal still see it.
    bool signalled_ = false;
    bool notified_ = false;
    std::thread::id ownerThread_;
    std::condition_variable cv_;
    std::mutex mutex_;
};

// The value 1 is not used. Zero means running, so a state must be set explicitly to kConstructed
// before the thread starts, as state_ is.
enum WorkerState : std::uint32_t { kRunning = 0, kIdle = 2, kFinished = 3, kConstructed = 4 };

class WorkerThread {
public:
    WorkerThread(bool wantsNestedPool, bool wantsAllocator);
    virtual ~WorkerThread();
    virtual void run() = 0;

    void threadMain();
    void wake(bool stop);
    void stopAndJoin();
    void start();
    std::uint32_t state();
    // The second argument is a pointer to member that picks which of this worker's condition
    // variables to wait on, such as stateChanged or finished.
    void waitForState(std::uint32_t s, std::condition_variable WorkerThread::*cv);
    ThreadPool* nestedPoolLocked();
    BufferAllocator* allocatorLocked();
    // Gives the default id, which matches no running thread, while thread_ has no thread attached.
    std::thread::id id() const { return thread_.get_id(); }

protected:
    friend class ThreadPool;
    std::condition_variable stateChanged;
    std::condition_variable finished;
    ThreadPool* nestedPool = nullptr;
    BufferAllocator* allocator = nullptr;
    std::mutex runMutex;
    std::mutex stateMutex;
    std::uint32_t state_ = kConstructed;
    std::vector<HVCallback*> callbacks;
    bool wantsNestedPool;
    bool wantsAllocator;
    bool stopRequested = false;
    bool wakeRequested = false;
    std::condition_variable wakeSignal;
    // Destroying a std::thread that is still joinable ends the process, so the thread must be
    // joined before this member goes.
    std::thread thread_;
};

class FunctionalThread : public WorkerThread {
public:
    FunctionalThread(bool wantsNestedPool, bool wantsAllocator);
    // jobMutex and the job lists are destroyed right after this body and before ~WorkerThread
    // runs, so the thread must have left run() by then.
    ~FunctionalThread() override;
    void run() override;
    void addJob(HVFunctional* job, HVCallback* callback, bool clearFirst, bool owned);
    void addPooledJob(HVFunctional* job, FixedElementPool* jobPool, HVCallback* callback, bool clearFirst);
    void clearJobs();

private:
    // Clears the job list if asked, then hands the job this worker's nested pool and
    // allocator and registers its callback.
    void prepareJob(HVFunctional* job, HVCallback* callback, bool clearFirst);

    std::mutex jobMutex;
    std::vector<HVFunctional*> ownedJobs;
    std::vector<HVFunctional*> borrowedJobs;
    // Each job is stored with the pool its element came from, because the element has to go back
    // to that same pool.
    std::vector<std::pair<HVFunctional*, FixedElementPool*>> pooledJobs;
};

class ThreadPool {
public:
    // Slots per level: two levels give 40 barriers, and 20 slots fit in one 32-bit armedMask_
    // word.
    static constexpr int kSlots = 20;
    explicit ThreadPool(std::uint8_t maxThreads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    bool dispatch(HVFunctional* job, bool pooled, bool runInline, bool wantsPool, bool wantsAllocator,
                  std::uint8_t level);
    std::int32_t waitAll(std::int32_t timeoutMs, std::uint8_t level);
    bool runJob(HVFunctional* job, HVCallback* callback, FixedElementPool* jobPool, bool wantsPool,
                bool wantsAllocator, bool disposeAfter, bool clearFirst, bool waitForFree, bool runInline);
    FunctionalThread* startThread(bool waitForFree, bool wantsPool, bool wantsAllocator);
    BufferAllocator* allocator();
    ThreadPool* nestedPool();
    FunctionalThread* findThread();
    void checkOwnerThread() const;

    FixedElementPool& jobPool() { return jobPool_; }
    std::uint8_t maxThreads() const { return maxThreads_; }
    std::size_t threadCount();
    std::thread::id ownerThread() const { return ownerThread_; }
    // The level indexes a two-element array unchecked, so it must be 0 or 1.
    std::int32_t armedCount(int level) const { return armedCount_[level]; }
    std::uint32_t armedMask(int level) const { return armedMask_[level]; }

    // Destroys a job that lives in a pool element and gives the element back.
    static void disposePooled(HVFunctional* job, FixedElementPool* pool);

private:
    std::uint8_t maxThreads_;
    std::set<FunctionalThread*> threads_;
    std::int32_t armedCount_[2] = {0, 0};
    OneTimeBarrier barriers_[2 * kSlots];
    std::uint32_t armedMask_[2] = {0, 0};
    // Destroyed after the destructor body has run, so jobs living in its elements must be disposed
    // of before that body ends.
    FixedElementPool jobPool_;
    std::thread::id ownerThread_;
    BufferAllocator* ownerAllocator_ = nullptr;
    ThreadPool* ownerNestedPool_ = nullptr;
    PerThreadStackBufferAllocator* inlineAllocator_ = nullptr;
    std::mutex poolMutex_;
};

void sleepMicroseconds(std::uint32_t microseconds);
std::int64_t steadyClockMillis();
