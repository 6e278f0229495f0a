// Job queue fed to worker loops of a thread pool, and a shared progress record.
#pragma once

#include "qbase/ThreadPool.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <vector>

class JobQueue;

template <class Target>
class DelegateMemberFunctor0 : public HVFunctional {
public:
    DelegateMemberFunctor0(void (Target::*fn)(), Target* target) : fn_(fn), target_(target) {}
    void run() override { (target_->*fn_)(); }

private:
    void (Target::*fn_)();
    Target* target_;
};

class JobQueue {
public:
    JobQueue(ThreadPool* pool, std::int64_t workerCount, bool wantsPool, bool wantsAllocator, std::uint64_t limit);
    ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    void startWorkers(std::int64_t count, std::uint64_t limit, bool wantsPool, bool wantsAllocator);
    bool push(HVFunctional* job);
    void waitUntilIdle();
    // Hands over the finished jobs, oldest first. With a list they are appended to it;
    // with a jobPool they are destroyed in place and their elements given back;
    // otherwise they are deleted.
    void collectFinished(std::list<HVFunctional*>* out, FixedElementPool* jobPool = nullptr);
    void stop();
    void workerLoop();

private:
    std::int64_t workerCount_ = 0;
    std::mutex queueMutex_;
    ThreadPool* pool_;
    std::vector<OneTimeBarrier*> workerBarriers_;
    std::condition_variable jobAvailable_;
    std::condition_variable idle_;
    bool started_ = false;
    bool stopping_ = false;
    std::uint64_t limit_ = 0;
    std::uint64_t running_ = 0;
    std::deque<HVFunctional*> pending_;
    std::deque<HVFunctional*> finishedJobs_;
};

// The reader's progress callback: the second virtual slot receives the progress.
class ProgressHandler {
public:
    virtual ~ProgressHandler() = default;
    virtual void progress(float value) = 0;
};

struct SharedProgress {
    float value = 0.0f;
    ProgressHandler* handler = nullptr;
    std::mutex progressMutex;
    void report(float progress);
};
