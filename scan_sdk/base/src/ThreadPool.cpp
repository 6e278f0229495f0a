/*
 * Runs jobs on a set of reusable worker threads and lets the thread that built the pool wait for
 * them. The pool picks an idle worker or starts one, hands it the job with a callback and wakes
 * it; the worker runs its job lists, calls the callbacks and goes idle again. Jobs sent through
 * dispatch get a barrier as callback, which waitAll later waits on and resets. A worker's state is
 * shared under stateMutex, its job lists under jobMutex, and the set of workers under poolMutex_.
 * Dispatching and waiting must happen on the pool's owner thread.
 */
#include "qbase/ThreadPool.h"

#include "qbase/Assert.h"

#include <chrono>
#include <exception>
#include <time.h>

// ---------------------------------------------------------------- timing helpers

void sleepMicroseconds(std::uint32_t microseconds) {
    timespec ts;
    // 2500000 microseconds become 2 s and 500000000 ns, which keeps tv_nsec below one second as
    // the call requires.
    ts.tv_sec = microseconds / 1000000u;
    ts.tv_nsec = static_cast<long>(microseconds % 1000000u) * 1000L;
    // The error code is the return value, not errno. An interrupted sleep writes the unslept time
    // back into ts, so the next round sleeps just the remainder.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

std::int64_t steadyClockMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---------------------------------------------------------------- barrier

OneTimeBarrier::OneTimeBarrier() : ownerThread_(std::this_thread::get_id()) {}

void OneTimeBarrier::setOwner(std::thread::id id) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (ownerThread_ != id) ownerThread_ = id;
}

std::thread::id OneTimeBarrier::owner() {
    std::lock_guard<std::mutex> lk(mutex_);
    return ownerThread_;
}

void OneTimeBarrier::call() {
    std::lock_guard<std::mutex> lk(mutex_);
    HV_ASSERT(ownerThread_ != std::this_thread::get_id(), "barrier signalled by its owner");
    // signalled_ stays set until reset, so a signal that comes before the wait is not lost;
    // notified_ is used up by the wait that it ends.
    signalled_ = notified_ = true;
    cv_.notify_all();
}

int OneTimeBarrier::wait(std::int32_t timeoutMs) {
    {
        // The check has its own block because waitUnchecked locks the same non-recursive mutex
        // again.
        std::lock_guard<std::mutex> lk(mutex_);
        HV_ASSERT(ownerThread_ == std::this_thread::get_id(), "barrier waited on by another thread");
    }
    return waitUnchecked(timeoutMs);
}

// Returns 0 when signalled and 1 on a time-out; a timeoutMs of zero or less waits without limit.
int OneTimeBarrier::waitUnchecked(std::int32_t timeoutMs) {
    std::unique_lock<std::mutex> lk(mutex_);
    if (signalled_) return 0;
    notified_ = false;
    for (;;) {
        int r = 0;
        if (timeoutMs <= 0) {
            cv_.wait(lk);
        } else {
            // Waits are cut into spans of at most ten days; only a timeout that fits in one
            // span reports a time-out, a longer one keeps waiting.
            std::int64_t span = timeoutMs > 864000000 ? 864000000 : timeoutMs;
            if (cv_.wait_for(lk, std::chrono::milliseconds(span)) == std::cv_status::timeout && timeoutMs <= 864000000)
                r = 1;
        }
        if (notified_) {
            notified_ = false;
            return r;
        }
        // With neither a notification nor a time-out the wake-up was spurious, or one span of a
        // long wait ran out, and the loop waits again.
        if (r == 1) return r;
    }
}

// Clears the latch so that the same barrier can serve a later job.
void OneTimeBarrier::reset() {
    std::lock_guard<std::mutex> lk(mutex_);
    HV_ASSERT(ownerThread_ == std::this_thread::get_id(), "barrier reset by another thread");
    signalled_ = notified_ = false;
}

// ---------------------------------------------------------------- worker thread

namespace {
void threadProc(WorkerThread* t) noexcept {
    // Nothing may leave a worker: an escaping exception ends the process here.
    t->threadMain();
}
} // namespace

WorkerThread::WorkerThread(bool wantsNestedPool_, bool wantsAllocator_)
    : wantsNestedPool(wantsNestedPool_), wantsAllocator(wantsAllocator_) {}

WorkerThread::~WorkerThread() {
    delete nestedPool;
    delete allocator;
    // The thread has to be joined before this point; FunctionalThread does so in its own
    // destructor.
    if (thread_.joinable()) std::terminate();
}

// Kept apart from the constructor so that the new thread cannot enter threadMain while a derived
// class is still being built.
void WorkerThread::start() { thread_ = std::thread(threadProc, this); }

std::uint32_t WorkerThread::state() {
    std::lock_guard<std::mutex> lk(stateMutex);
    return state_;
}

// The condition passed in must be the one notified on entering state s: threadMain notifies
// stateChanged for kIdle and finished for kFinished. Entering kRunning notifies neither.
void WorkerThread::waitForState(std::uint32_t s, std::condition_variable WorkerThread::*cv) {
    std::unique_lock<std::mutex> lk(stateMutex);
    (this->*cv).wait(lk, [&] { return state_ == s; });
}

ThreadPool* WorkerThread::nestedPoolLocked() {
    std::lock_guard<std::mutex> lk(stateMutex);
    return nestedPool;
}

BufferAllocator* WorkerThread::allocatorLocked() {
    std::lock_guard<std::mutex> lk(stateMutex);
    return allocator;
}

void WorkerThread::threadMain() {
    bool stop;
    {
        std::lock_guard<std::mutex> lk(stateMutex);
        stop = stopRequested;
        // Built on the worker itself, which makes the worker the nested pool's owner thread; jobs
        // running here can then pass its owner check.
        if (wantsNestedPool) nestedPool = new ThreadPool(16);
        if (wantsAllocator) allocator = new PerThreadStackBufferAllocator;
    }
    std::unique_lock<std::mutex> run(runMutex);
    while (!stop) {
        {
            std::lock_guard<std::mutex> lk(stateMutex);
            state_ = kIdle;
            stateChanged.notify_all();
        }
        // wake sets wakeRequested while holding runMutex, and this wait gives that mutex up only
        // while asleep, so a wake cannot slip in between the test and the sleep.
        wakeSignal.wait(run, [&] {
            std::lock_guard<std::mutex> lk(stateMutex);
            return wakeRequested;
        });
        {
            std::lock_guard<std::mutex> lk(stateMutex);
            stop = stopRequested;
            state_ = kRunning;
            wakeRequested = false;
        }
        // A stop that arrives while idle leaves without running the queued jobs; clearJobs still
        // disposes of them later.
        if (stop) break;
        // wake needs runMutex, so it is free during the job. A stop requested meanwhile takes
        // effect after the job and its callbacks are done.
        run.unlock();
        this->run();
        run.lock();
        std::vector<HVCallback*> cbs;
        {
            std::lock_guard<std::mutex> lk(stateMutex);
            // Copied so that stateMutex is not held while foreign code runs. The state is still
            // kRunning during the callbacks, so a thread released by one may briefly find this
            // worker busy.
            cbs = callbacks;
        }
        for (HVCallback* cb : cbs) cb->call();
        {
            std::lock_guard<std::mutex> lk(stateMutex);
            callbacks.clear();
            stop = stopRequested;
        }
    }
    run.unlock();
    std::lock_guard<std::mutex> lk(stateMutex);
    state_ = kFinished;
    finished.notify_all();
}

void WorkerThread::wake(bool stop) {
    HV_ASSERT(thread_.get_id() != std::this_thread::get_id(), "worker woken from its own thread");
    std::uint32_t s = state();
    if (s != kFinished) {
        std::lock_guard<std::mutex> run(runMutex);
        {
            std::lock_guard<std::mutex> lk(stateMutex);
            stopRequested = stop;
            // Set by the waker, not left to the worker: startThread takes kIdle workers, and this
            // one must not be picked a second time before it has actually woken.
            state_ = kRunning;
            wakeRequested = true;
        }
        wakeSignal.notify_one();
        return;
    }
    HV_ASSERT(stop, "finished worker woken without stop");
}

void WorkerThread::stopAndJoin() {
    wake(true);
    thread_.join();
}

FunctionalThread::FunctionalThread(bool wantsNestedPool_, bool wantsAllocator_)
    : WorkerThread(wantsNestedPool_, wantsAllocator_) {
    ownedJobs.reserve(4);
    borrowedJobs.reserve(4);
    pooledJobs.reserve(4);
}

FunctionalThread::~FunctionalThread() {
    try {
        // Joining has to happen here and not in the base class, because the worker uses run() and
        // the job lists of this class.
        if (thread_.joinable()) stopAndJoin();
        clearJobs();
    } catch (...) {
    }
}

// Holds jobMutex for the whole pass, so clearJobs and the adding methods block until the jobs are
// done. Nothing is removed afterwards: a job stays listed until clearJobs and would run again on
// the next wake.
void FunctionalThread::run() {
    std::lock_guard<std::mutex> lk(jobMutex);
    for (HVFunctional* j : ownedJobs) j->run();
    for (HVFunctional* j : borrowedJobs) j->run();
    for (auto& pj : pooledJobs) pj.first->run();
}

// Each list has its own way of release: owned jobs are deleted, pooled ones return to their pool,
// and borrowed ones are merely forgotten because the caller keeps them.
void FunctionalThread::clearJobs() {
    std::lock_guard<std::mutex> lk(jobMutex);
    for (HVFunctional* j : ownedJobs) delete j;
    for (auto& pj : pooledJobs) ThreadPool::disposePooled(pj.first, pj.second);
    ownedJobs.clear();
    borrowedJobs.clear();
    pooledJobs.clear();
}

void FunctionalThread::prepareJob(HVFunctional* job, HVCallback* callback, bool clearFirst) {
    if (clearFirst) clearJobs();
    // nestedPool and allocator are the worker's own, set before its first kIdle; they stay null if
    // the worker was built without them.
    std::lock_guard<std::mutex> lk(stateMutex);
    if (job->wantsPool) job->pool = nestedPool;
    if (job->wantsAllocator) job->allocator = allocator;
    if (callback) callbacks.push_back(callback);
}

// Only queues the job; it runs at the next wake(false). A borrowed job must stay alive until it
// has run.
void FunctionalThread::addJob(HVFunctional* job, HVCallback* callback, bool clearFirst, bool owned) {
    HV_ASSERT(thread_.get_id() != std::this_thread::get_id(), "job added from the worker's own thread");
    HV_ASSERT(job != nullptr, "null job");
    prepareJob(job, callback, clearFirst);
    std::lock_guard<std::mutex> lk(jobMutex);
    (owned ? ownedJobs : borrowedJobs).push_back(job);
}

void FunctionalThread::addPooledJob(HVFunctional* job, FixedElementPool* jobPool, HVCallback* callback,
                                    bool clearFirst) {
    HV_ASSERT(thread_.get_id() != std::this_thread::get_id(), "job added from the worker's own thread");
    HV_ASSERT(job != nullptr, "null job");
    HV_ASSERT(jobPool != nullptr, "pooled job without its pool");
    prepareJob(job, callback, clearFirst);
    std::lock_guard<std::mutex> lk(jobMutex);
    pooledJobs.emplace_back(job, jobPool);
}

// ---------------------------------------------------------------- pool

void ThreadPool::disposePooled(HVFunctional* job, FixedElementPool* pool) {
    // The storage belongs to the pool, so the destructor is called by hand and the memory is given
    // back instead of being deleted.
    job->~HVFunctional();
    pool->free(job);
}

ThreadPool::ThreadPool(std::uint8_t maxThreads) : maxThreads_(maxThreads), ownerThread_(std::this_thread::get_id()) {
    HV_CHECK_INPUT(maxThreads < 21, "thread pool with too many threads");
    inlineAllocator_ = new PerThreadStackBufferAllocator;
}

ThreadPool::~ThreadPool() {
    delete inlineAllocator_;
    try {
        for (FunctionalThread* t : threads_) {
            // A worker in the middle of a job finishes it first. Deleting the worker joins it and
            // returns its pooled jobs, which works because jobPool_ outlives this destructor body.
            t->wake(true);
            t->waitForState(kFinished, &WorkerThread::finished);
            delete t;
        }
    } catch (...) {
    }
    threads_.clear();
    delete ownerNestedPool_;
    delete ownerAllocator_;
}

void ThreadPool::checkOwnerThread() const {
    HV_CHECK_INPUT(std::this_thread::get_id() == ownerThread_, "thread pool used off its owner thread");
}

std::size_t ThreadPool::threadCount() {
    std::lock_guard<std::mutex> lk(poolMutex_);
    return threads_.size();
}

// Returns an idle worker with the requested facilities, starting one if needed. Null comes back
// only when waitForFree is false and no worker can be had.
FunctionalThread* ThreadPool::startThread(bool waitForFree, bool wantsPool, bool wantsAllocator) {
    checkOwnerThread();
    std::lock_guard<std::mutex> lk(poolMutex_);
    for (;;) {
        FunctionalThread* found = nullptr;
        std::vector<FunctionalThread*> dead;
        std::size_t lackingPool = 0, lackingAllocator = 0;
        for (FunctionalThread* t : threads_) {
            ThreadPool* np;
            BufferAllocator* al;
            std::uint32_t st;
            {
                std::lock_guard<std::mutex> sl(t->stateMutex);
                np = t->nestedPool;
                al = t->allocator;
                st = t->state_;
            }
            bool poolOk = np != nullptr || !wantsPool;
            bool allocOk = al != nullptr || !wantsAllocator;
            if (!poolOk) ++lackingPool;
            if (!allocOk) ++lackingAllocator;
            if (st == kFinished) {
                dead.push_back(t);
                continue;
            }
            if (st == kIdle && poolOk && allocOk) {
                found = t;
                break;
            }
        }
        // Finished workers are removed after the scan, since erasing inside the loop would
        // invalidate its iterator.
        for (FunctionalThread* t : dead) {
            threads_.erase(t);
            delete t;
        }
        if (found) return found;
        const std::size_t n = threads_.size();
        bool make = false;
        if (n < maxThreads_) {
            make = true;
        } else if (lackingPool >= n && wantsPool) {
            // Facilities are fixed when a worker is built, so waiting would not help if none has a
            // nested pool. With a limit of 4 and four such workers, the limit becomes 5 and a
            // suitable one is started.
            ++maxThreads_;
            make = true;
        } else if (lackingAllocator >= n && wantsAllocator) {
            ++maxThreads_;
            make = true;
        }
        if (!make) {
            if (!waitForFree) return nullptr;
            // Each worker signals its own condition variable, so waiting for whichever gets free
            // first is done by polling every 2 ms.
            sleepMicroseconds(2000);
            continue;
        }
        auto* t = new FunctionalThread(wantsPool, wantsAllocator);
        t->start();
        // Once kIdle is reached the worker has created its nested pool and allocator, so later
        // scans see the final pointers.
        t->waitForState(kIdle, &WorkerThread::stateChanged);
        threads_.insert(t);
        return t;
    }
}

bool ThreadPool::dispatch(HVFunctional* job, bool pooled, bool runInline, bool wantsPool, bool wantsAllocator,
                          std::uint8_t level) {
    checkOwnerThread();
    HV_CHECK_INPUT(level < 2, "barrier level out of range");
    if (runInline) {
        // An inline job gets this pool itself for nested work. No barrier is armed, so waitAll has
        // nothing to wait for.
        job->pool = wantsPool ? this : nullptr;
        job->allocator = wantsAllocator ? inlineAllocator_ : nullptr;
        job->run();
        if (pooled) disposePooled(job, &jobPool_);
        return true;
    }
    FunctionalThread* t = startThread(true, wantsPool, wantsAllocator);
    if (!t) return false;
    const std::int32_t slot = armedCount_[level];
    HV_CHECK_INPUT(slot < kSlots, "too many jobs armed on one level");
    OneTimeBarrier& b = barriers_[level * kSlots + slot];
    // Barrier, mask bit and callback are all set up before the wake, so even a job that ends at
    // once finds its barrier ready.
    b.setOwner(std::this_thread::get_id());
    armedMask_[level] |= 1u << slot;
    if (pooled)
        t->addPooledJob(job, &jobPool_, &b, true);
    else
        t->addJob(job, &b, true, false);
    t->wake(false);
    armedCount_[level] += 1;
    return true;
}

// Waits for the jobs armed on one level and frees its slots; the other level is untouched. Returns
// 0 if nothing is armed.
std::int32_t ThreadPool::waitAll(std::int32_t timeoutMs, std::uint8_t level) {
    checkOwnerThread();
    HV_CHECK_INPUT(level < 2, "barrier level out of range");
    if (armedCount_[level] < 1) {
        armedCount_[level] = 0;
        return 0;
    }
    std::int32_t result = 0;
    for (std::int32_t slot = 0; slot < armedCount_[level]; ++slot) {
        if (armedMask_[level] & (1u << slot)) {
            OneTimeBarrier& b = barriers_[level * kSlots + slot];
            // The time-out applies to each barrier in turn: three slots with 100 ms can take about
            // 300 ms in total.
            int r = b.wait(timeoutMs);
            b.reset();
            armedMask_[level] &= ~(1u << slot);
            if (r != 0) result = r;
        }
    }
    armedCount_[level] = 0;
    return result;
}

bool ThreadPool::runJob(HVFunctional* job, HVCallback* callback, FixedElementPool* jobPool, bool wantsPool,
                        bool wantsAllocator, bool disposeAfter, bool clearFirst, bool waitForFree, bool runInline) {
    checkOwnerThread();
    if (runInline) {
        job->pool = wantsPool ? this : nullptr;
        job->allocator = wantsAllocator ? inlineAllocator_ : nullptr;
        job->run();
        if (disposeAfter && jobPool) disposePooled(job, jobPool);
        return true;
    }
    FunctionalThread* t = startThread(waitForFree, wantsPool, wantsAllocator);
    // Nothing has touched the job yet, so on false it still belongs to the caller.
    if (!t) return false;
    if (jobPool)
        t->addPooledJob(job, jobPool, callback, clearFirst);
    else
        t->addJob(job, callback, clearFirst, disposeAfter);
    t->wake(false);
    return true;
}

// The owner thread gets an allocator made on first use, a worker gets its own, and a thread
// unknown to the pool gets null.
BufferAllocator* ThreadPool::allocator() {
    std::unique_lock<std::mutex> lk(poolMutex_);
    if (std::this_thread::get_id() == ownerThread_) {
        if (!ownerAllocator_) ownerAllocator_ = new PerThreadStackBufferAllocator;
        return ownerAllocator_;
    }
    // findThread locks poolMutex_ itself, so it must be released first.
    lk.unlock();
    FunctionalThread* t = findThread();
    return t ? t->allocatorLocked() : nullptr;
}

ThreadPool* ThreadPool::nestedPool() {
    std::unique_lock<std::mutex> lk(poolMutex_);
    if (std::this_thread::get_id() == ownerThread_) {
        // Made by the owner thread, which therefore also owns the nested pool and may dispatch on
        // it.
        if (!ownerNestedPool_) ownerNestedPool_ = new ThreadPool(4);
        return ownerNestedPool_;
    }
    lk.unlock();
    FunctionalThread* t = findThread();
    return t ? t->nestedPoolLocked() : nullptr;
}

FunctionalThread* ThreadPool::findThread() {
    std::lock_guard<std::mutex> lk(poolMutex_);
    for (FunctionalThread* t : threads_)
        if (t->id() == std::this_thread::get_id()) return t;
    return nullptr;
}
