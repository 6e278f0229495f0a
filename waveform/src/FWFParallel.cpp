#include "FWFParallel.h"

#include "oxProgressDialog.h"

#include <QCoreApplication>
#include <QThread>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#if defined(UNDRA_TSAN_ANNOTATE)
// libgomp hands work to its pooled threads through its own (uninstrumented) barriers, so
// ThreadSanitizer does not see the ordering between what the calling thread wrote before a
// parallel region and what the workers read in it, nor between the workers' writes and the
// calling thread's reads after it. These annotations state exactly those two edges.
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define UNDRA_TSAN_RELEASE(p) __tsan_release(p)
#define UNDRA_TSAN_ACQUIRE(p) __tsan_acquire(p)
// Globals, not locals: a worker must reach the token before it reads anything the calling
// thread prepared for it (the locals reach it through such a block).
namespace {
char g_forkToken = 0;
char g_joinToken = 0;
} // namespace
#else
#define UNDRA_TSAN_RELEASE(p) ((void)(p))
#define UNDRA_TSAN_ACQUIRE(p) ((void)(p))
#endif

namespace undra {

namespace {
std::atomic<int> g_threads{0};
}

void setThreadCount(int threads)
{
    g_threads.store(std::max(0, threads));
}

int threadCount()
{
    const int t = g_threads.load();
    return t > 0 ? t : std::max(1, omp_get_max_threads());
}

int teamSize(std::int64_t items)
{
    return int(std::max<std::int64_t>(1, std::min<std::int64_t>(threadCount(), std::max<std::int64_t>(items, 1))));
}

namespace {
// Owner-thread side of the progress: percentage, Cancel, events.
void pollProgress(std::int64_t n, LoopControl& control, oxProgressDialog* dialog, bool cancellable)
{
    const std::int64_t done = control.processed.load(std::memory_order_relaxed);
    const int percent = n > 0 ? int(float(done) * 100.0f / float(n)) : 100;
    if (percent <= control.lastShown) return;
    if (cancellable && dialog->isCancelRequested()) {
        control.cancelled.store(true, std::memory_order_relaxed);
        control.stop.store(true, std::memory_order_relaxed);
        return;
    }
    control.lastShown = percent;
    dialog->setValue(std::min(percent, 100));
    QCoreApplication::processEvents();
}
} // namespace

namespace {

struct TeamContext {
    std::int64_t n;
    LoopControl* control;
    oxProgressDialog* dialog;
    bool cancellable;
    const std::function<void(std::int64_t, int)>* body;
    std::atomic<int>* finished;
};

// One member of the team: its contiguous block of items; thread 0 (the caller) also keeps
// the dialog going until the whole team is done.
void teamMember(const TeamContext& c)
{
    const int tid = omp_get_thread_num();
    const int nt = omp_get_num_threads();
    const std::int64_t begin = c.n * tid / nt;
    const std::int64_t end = c.n * (tid + 1) / nt;
    const bool owner = c.dialog && tid == 0;
    LoopControl& control = *c.control;
    for (std::int64_t i = begin; i < end; ++i) {
        if (control.stop.load(std::memory_order_relaxed)) break;
        (*c.body)(i, tid);
        control.processed.fetch_add(1, std::memory_order_relaxed);
        if (owner) pollProgress(c.n, control, c.dialog, c.cancellable);
    }
    c.finished->fetch_add(1, std::memory_order_acq_rel);
    if (owner) {
        // Keep the dialog alive (and Cancel working) until the other workers are done.
        while (c.finished->load(std::memory_order_acquire) < nt) {
            pollProgress(c.n, control, c.dialog, c.cancellable);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

#if defined(UNDRA_TSAN_ANNOTATE)
// The team finds its context through a global instead of the block OpenMP passes to the
// workers, so that every read of shared data comes after the announced fork. Loops are
// serialised in this build only.
const TeamContext* g_context = nullptr;
std::mutex g_contextMutex;
#endif

} // namespace

void runParallel(std::int64_t n, LoopControl& control, oxProgressDialog* dialog, bool cancellable,
                 const std::function<void(std::int64_t, int)>& body)
{
    if (n <= 0) return;
    // The dialog is only ever touched from the thread it lives on, which must be the caller.
    if (dialog && QThread::currentThread() != dialog->thread()) dialog = nullptr;
    const int team = teamSize(n);
    std::atomic<int> finished{0};
    const TeamContext context{n, &control, dialog, cancellable, &body, &finished};
#if defined(UNDRA_TSAN_ANNOTATE)
    std::lock_guard<std::mutex> lock(g_contextMutex);
    g_context = &context;
    UNDRA_TSAN_RELEASE(&g_forkToken);
#pragma omp parallel num_threads(team)
    {
        UNDRA_TSAN_ACQUIRE(&g_forkToken);
        teamMember(*g_context);
        UNDRA_TSAN_RELEASE(&g_joinToken);
    }
    UNDRA_TSAN_ACQUIRE(&g_joinToken);
    g_context = nullptr;
#else
#pragma omp parallel num_threads(team)
    teamMember(context);
#endif
    if (dialog && !control.stop.load()) pollProgress(n, control, dialog, cancellable);
}

} // namespace undra
