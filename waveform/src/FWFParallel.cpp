#include "FWFParallel.h"

#include "oxMemory.h"
#include "oxProgressDialog.h"
#include "oxWaveform.h"

#include <QCoreApplication>
#include <QThread>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <new>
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

void runParallel(std::int64_t n, LoopControl& control, oxProgressDialog* dialog, bool cancellable,
                 const std::function<void(std::int64_t, int)>& body)
{
    if (n <= 0) return;
    // The dialog is only ever touched from the thread it lives on, which must be the caller.
    if (dialog && QThread::currentThread() != dialog->thread()) dialog = nullptr;
    const int team = teamSize(n);
    std::atomic<int> finished{0};
    char forkToken = 0, joinToken = 0;
    UNDRA_TSAN_RELEASE(&forkToken);
#pragma omp parallel num_threads(team)
    {
        UNDRA_TSAN_ACQUIRE(&forkToken);
        const int tid = omp_get_thread_num();
        const int nt = omp_get_num_threads();
        const std::int64_t begin = n * tid / nt;
        const std::int64_t end = n * (tid + 1) / nt;
        const bool owner = dialog && tid == 0;
        for (std::int64_t i = begin; i < end; ++i) {
            if (control.stop.load(std::memory_order_relaxed)) break;
            body(i, tid);
            control.processed.fetch_add(1, std::memory_order_relaxed);
            if (owner) pollProgress(n, control, dialog, cancellable);
        }
        finished.fetch_add(1, std::memory_order_acq_rel);
        if (owner) {
            // Keep the dialog alive (and Cancel working) until the other workers are done.
            while (finished.load(std::memory_order_acquire) < nt) {
                pollProgress(n, control, dialog, cancellable);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        UNDRA_TSAN_RELEASE(&joinToken);
    }
    UNDRA_TSAN_ACQUIRE(&joinToken);
    if (dialog && !control.stop.load()) pollProgress(n, control, dialog, cancellable);
}

bool memoryFits(std::size_t count, std::size_t elementSize)
{
    constexpr std::size_t kSmall = std::size_t(4) << 20;
    if (elementSize == 0 || count <= kSmall / elementSize) return true;
    return oxMemory::fits(count, elementSize);
}

bool decodeWaveform(const oxWaveformProxy& waveform, std::vector<double>& out)
{
    const uint32_t n = waveform.numberOfSamples();
    if (n == 0 || !waveform.waveform().samplesInside(waveform.descriptor(), waveform.data())) {
        out.clear();
        return false;
    }
    if (!memoryFits(n, sizeof(double))) return false;
    try {
        out.resize(n);
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
    for (uint32_t k = 0; k < n; ++k) out[k] = waveform.getSample(k);
    return true;
}

} // namespace undra
