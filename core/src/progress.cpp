/*
 * Tracks a progress value and a step text and tells observers about changes. Progress updates its
 * state under the mutex, then releases it before calling observers. PartialProgress also passes
 * its changes, scaled by a weight, to a parent.
 */
#include "kz/progress.h"

#include <cmath>
#include <utility>

namespace {

// NaN counts as no change, so it cannot get into the stored value, where it would spoil later
// sums.
bool isNoChange(double change) { return change == 0.0 || std::isnan(change); }

// Observers run outside the lock, on the list as it was at this change, so
// that they may report progress or add observers themselves.
template <class Observer, class Value>
void notifyUnlocked(std::unique_lock<std::mutex>& lock, const std::vector<Observer>& list, const Value& value) {
    // The copy must be made before unlocking, since another thread may extend the list afterwards.
    const std::vector<Observer> observers = list;
    lock.unlock();
    for (const Observer& observer : observers)
        observer(value);
}

}  // namespace

IProgress::~IProgress() = default;

Progress::Progress() = default;

Progress::Progress(ProgressObserver progressObserver, StepObserver stepObserver) {
    // Empty observers are dropped here and in addObserver(), so notifyUnlocked() can call the
    // entries untested.
    if (progressObserver)
        progressObservers.push_back(std::move(progressObserver));
    if (stepObserver)
        stepObservers.push_back(std::move(stepObserver));
}

Progress::~Progress() = default;

void Progress::addObserver(ProgressObserver observer) {
    if (!observer)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    progressObservers.push_back(std::move(observer));
}

void Progress::addObserver(StepObserver observer) {
    if (!observer)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    stepObservers.push_back(std::move(observer));
}

// Returns the difference, not the new value: going from 0.25 to 0.75 returns 0.5.
double Progress::setProgress(double value) {
    std::unique_lock<std::mutex> lock(mutex);
    const double change = value - progress;
    if (isNoChange(change))
        return 0.0;
    progress = value;
    notifyUnlocked(lock, progressObservers, value);
    return change;
}

double Progress::addProgress(double delta) {
    std::unique_lock<std::mutex> lock(mutex);
    if (isNoChange(delta))
        return progress;
    progress += delta;
    // Copied under the lock, because progress may change once notifyUnlocked() has released it.
    const double total = progress;
    notifyUnlocked(lock, progressObservers, total);
    return total;
}

void Progress::setStep(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex);
    if (text == step)
        return;
    step = text;
    notifyUnlocked(lock, stepObservers, text);
}

PartialProgress::PartialProgress(std::shared_ptr<IProgress> parent, double weight)
    : parent(std::move(parent)), weight(weight) {}

PartialProgress::~PartialProgress() = default;

double PartialProgress::setProgress(double value) {
    const double change = Progress::setProgress(value);
    // With weight 0.5, a change from 0.25 to 0.75 adds 0.25 to the parent. The own lock is already
    // released here.
    if (parent)
        parent->addProgress(change * weight);
    return change;
}

double PartialProgress::addProgress(double delta) {
    const double total = Progress::addProgress(delta);
    if (parent)
        parent->addProgress(delta * weight);
    return total;
}

// Text has no weight, so it goes to the parent unchanged and is not stored here.
void PartialProgress::setStep(const std::string& text) {
    if (parent)
        parent->setStep(text);
}
