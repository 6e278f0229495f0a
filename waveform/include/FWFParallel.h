#pragma once
// The worker team of the three parallel loops (grid fill, column peak detection, peak
// re-detection): OpenMP with a static schedule, one contiguous block of items per thread, the
// calling thread being thread 0.
//
// Only the calling thread touches the progress dialog (it owns it): workers count processed
// items in an atomic and look at a stop flag; the calling thread turns the count into a
// percentage, asks the dialog about Cancel and keeps its events flowing, also after its own
// block is done and until the last worker has finished.

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <vector>

class oxProgressDialog;

namespace undra {

// Number of threads the loops use; 0 (the default) means OpenMP's own choice.
void setThreadCount(int threads);
int threadCount();
// The team size a loop of n items will have (at least 1).
int teamSize(std::int64_t items);

// Shared state of one parallel loop.
struct LoopControl {
    std::atomic<std::int64_t> processed{0};
    std::atomic<bool> stop{false};      // an error or a cancellation: every later item is skipped
    std::atomic<bool> cancelled{false}; // the user pressed Cancel
    std::atomic<bool> failed{false};    // an item failed (error)
    int lastShown = 0;                  // last percentage shown (owner thread only)

    void fail()
    {
        failed.store(true, std::memory_order_relaxed);
        stop.store(true, std::memory_order_relaxed);
    }
};

// Runs body(item, thread index) for every item in [0, n). A worker skips items once the
// stop flag is set. With a dialog, the calling thread shows item-count percentages on it and
// turns a Cancel click into `cancelled` + `stop` (only when `cancellable`).
void runParallel(std::int64_t n, LoopControl& control, oxProgressDialog* dialog, bool cancellable,
                 const std::function<void(std::int64_t item, int thread)>& body);

} // namespace undra
