/*
 * Runs queued jobs on long-lived workers borrowed from a thread pool. push() appends a job, a
 * worker takes the oldest one, runs it outside the lock and moves it to the finished list, from
 * which collectFinished() hands it over or destroys it. queueMutex_ guards the lists and counters
 * that the workers share.
 */
#include "qbase/JobQueue.h"

#include "qbase/Assert.h"

#include <new>

JobQueue::JobQueue(ThreadPool* pool, std::int64_t workerCount, bool wantsPool, bool wantsAllocator,
                   std::uint64_t limit)
    : pool_(pool) {
    HV_CHECK_INPUT(pool != nullptr, "job queue without a pool");
    HV_CHECK_INPUT(workerCount != 0, "job queue with no workers");
    startWorkers(workerCount, limit, wantsPool, wantsAllocator);
}

JobQueue::~JobQueue() {
    try {
        stop();
    } catch (...) {
    }
    // stop() empties this list after deleting its entries, so normally nothing is left here.
    for (OneTimeBarrier* b : workerBarriers_) delete b;
}

void JobQueue::startWorkers(std::int64_t count, std::uint64_t limit, bool wantsPool, bool wantsAllocator) {
    if (started_) return;
    {
        // The shared state must be ready before the first worker starts, since workerLoop() reads
        // it at once.
        std::lock_guard<std::mutex> lk(queueMutex_);
        HV_ASSERT(pending_.empty(), "workers started with jobs pending");
        workerCount_ = count;
        pending_.clear();
        finishedJobs_.clear();
        stopping_ = false;
        limit_ = limit;
        running_ = 0;
    }
    pool_->checkOwnerThread();
    using Functor = DelegateMemberFunctor0<JobQueue>;
    for (std::int64_t i = 0; i < count; ++i) {
        auto* barrier = new OneTimeBarrier;
        void* mem = pool_->jobPool().allocate(sizeof(Functor), 8, 20);
        auto* functor = new (mem) Functor(&JobQueue::workerLoop, this);
        pool_->runJob(functor, barrier, &pool_->jobPool(), wantsPool, wantsAllocator, true, true, true, false);
        workerBarriers_.push_back(barrier);
    }
    std::lock_guard<std::mutex> lk(queueMutex_);
    // Set last, so push() refuses jobs until all workers have been launched.
    started_ = true;
}

// On false the job was not stored and remains with the caller. The limit is compared before adding
// and ignores running jobs: with limit_ 2, a job is accepted while two are waiting and refused at
// three.
bool JobQueue::push(HVFunctional* job) {
    std::lock_guard<std::mutex> lk(queueMutex_);
    if (!started_ || pending_.size() > limit_) return false;
    pending_.push_back(job);
    jobAvailable_.notify_one();
    return true;
}

void JobQueue::workerLoop() {
    std::unique_lock<std::mutex> lk(queueMutex_);
    for (;;) {
        // Tested before the queue, so a stop leaves waiting jobs unrun in pending_.
        if (stopping_) return;
        if (pending_.empty()) {
            // Going round the loop rechecks both conditions, which covers spurious wakeups and
            // jobs taken by another worker.
            jobAvailable_.wait(lk);
            continue;
        }
        HVFunctional* job = pending_.front();
        pending_.pop_front();
        if (job->wantsPool) job->pool = pool_->nestedPool();
        if (job->wantsAllocator) job->allocator = pool_->allocator();
        // Raised before unlocking; otherwise waitUntilIdle() could see an empty queue and return
        // while this job still runs.
        ++running_;
        lk.unlock();
        job->run();
        job->finish();
        lk.lock();
        --running_;
        // Stored before idle_ is signalled, so a caller returning from waitUntilIdle() finds the
        // job in collectFinished().
        finishedJobs_.push_back(job);
        if (pending_.empty() && running_ == 0) idle_.notify_all();
    }
}

void JobQueue::waitUntilIdle() {
    std::unique_lock<std::mutex> lk(queueMutex_);
    idle_.wait(lk, [&] { return pending_.empty() && running_ == 0; });
}

// Takes the whole list in one swap, so jobs are disposed of without blocking the workers. `out`
// has priority and receives the jobs undeleted; jobPool is used only without it.
void JobQueue::collectFinished(std::list<HVFunctional*>* out, FixedElementPool* jobPool) {
    std::deque<HVFunctional*> jobs;
    {
        std::lock_guard<std::mutex> lk(queueMutex_);
        jobs.swap(finishedJobs_);
    }
    for (HVFunctional* j : jobs) {
        if (out)
            out->push_back(j);
        else if (jobPool)
            ThreadPool::disposePooled(j, jobPool);
        else
            delete j;
    }
}

void JobQueue::stop() {
    std::unique_lock<std::mutex> lk(queueMutex_);
    if (started_) {
        stopping_ = true;
        jobAvailable_.notify_all();
        // Workers need this mutex to see stopping_ and return, so waiting with it held would
        // deadlock.
        lk.unlock();
        for (OneTimeBarrier* b : workerBarriers_) {
            b->waitUnchecked(-1);
            delete b;
        }
        workerBarriers_.clear();
        lk.lock();
    }
    started_ = stopping_ = false;
}

// The handler runs under the lock, so calls arrive one at a time, and it must not call report() on
// the same object.
void SharedProgress::report(float progress) {
    std::lock_guard<std::mutex> lk(progressMutex);
    value = progress;
    if (handler) handler->progress(progress);
}
