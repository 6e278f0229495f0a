/*
 * Checks Progress, which keeps a value and a step text and tells observers about changes, and
 * PartialProgress, which passes its changes on to a shared parent, scaled by a weight. setProgress
 * returns the signed change and addProgress the new total, so adding 0.0 serves as a way to read
 * the value. Recorder supplies observers that note what they are told. The concurrency tests use
 * fractions that doubles hold exactly, so totals can be compared with ==, and they join their
 * threads before checking results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "kz/progress.h"

namespace {

// Records what observers were told.
struct Recorder {
    // Guards both lists, since observers may be called from several threads at once. The tests
    // read the lists without it, after the reporting threads have been joined.
    std::mutex mutex;
    std::vector<double> values;
    std::vector<std::string> steps;

    // The returned function keeps a pointer to this Recorder, so the Recorder has to live as long
    // as notifications can arrive.
    Progress::ProgressObserver valueObserver() {
        return [this](double v) {
            std::lock_guard<std::mutex> lock(mutex);
            values.push_back(v);
        };
    }
    Progress::StepObserver stepObserver() {
        return [this](std::string s) {
            std::lock_guard<std::mutex> lock(mutex);
            steps.push_back(std::move(s));
        };
    }
};

// NaN is unequal to itself, so a plain "has it changed" comparison would take it for a change.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(Progress, InterfaceCanBeDeletedThroughItsBase) {
    // Without a virtual destructor, deleting a PartialProgress through a pointer to IProgress
    // would be undefined behaviour.
    static_assert(std::has_virtual_destructor_v<IProgress>);
    std::unique_ptr<IProgress> progress = std::make_unique<PartialProgress>(nullptr, 1.0);
    progress.reset();  // no leak or mismatch under the sanitizers
}

TEST(Progress, SetProgressReportsChangesOnly) {
    Recorder rec;
    Progress progress(rec.valueObserver(), rec.stepObserver());
    EXPECT_EQ(progress.setProgress(0.5), 0.5);
    EXPECT_EQ(progress.setProgress(0.5), 0.0);
    // NaN is ignored and 0.5 stays in place, which the next line confirms: 0.25 - 0.5 gives -0.25.
    EXPECT_EQ(progress.setProgress(kNaN), 0.0);
    EXPECT_EQ(progress.setProgress(0.25), -0.25);
    EXPECT_EQ(rec.values, (std::vector<double>{0.5, 0.25}));
}

TEST(Progress, AddProgressReturnsTheTotal) {
    Recorder rec;
    Progress progress(rec.valueObserver(), nullptr);
    EXPECT_EQ(progress.addProgress(0.0), 0.0);
    EXPECT_EQ(progress.addProgress(0.25), 0.25);
    EXPECT_EQ(progress.addProgress(0.25), 0.5);
    EXPECT_EQ(progress.addProgress(0.0), 0.5);
    EXPECT_EQ(progress.addProgress(kNaN), 0.5);
    EXPECT_EQ(rec.values, (std::vector<double>{0.25, 0.5}));
}

TEST(Progress, SetStepNotifiesOnChangeWithItsText) {
    Recorder rec;
    Progress progress;
    progress.addObserver(rec.stepObserver());
    progress.setStep("load");
    progress.setStep("load");
    progress.setStep("run");
    // An empty text is a step like the others, so going from "run" to "" is reported.
    progress.setStep("");
    EXPECT_EQ(rec.steps, (std::vector<std::string>{"load", "run", ""}));
}

TEST(Progress, ObserversRunInOrderOfAdditionAndEmptyOnesAreIgnored) {
    std::vector<int> order;
    // With parentheses this line would declare a function instead of an object. Empty observers
    // have to be dropped, because calling an empty std::function throws.
    Progress progress{Progress::ProgressObserver(), Progress::StepObserver()};
    progress.addObserver(Progress::ProgressObserver());
    progress.addObserver(Progress::StepObserver());
    // The lambda's parameter type picks the overload: double for values, std::string for steps.
    progress.addObserver([&](double) { order.push_back(1); });
    progress.addObserver([&](double) { order.push_back(2); });
    progress.addObserver([&](double) { order.push_back(3); });
    progress.setProgress(1.0);
    progress.setStep("x");
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Progress, ObserversMayReportAndAddObserversWithoutDeadlock) {
    Progress progress;
    int late = 0;
    int calls = 0;
    progress.addObserver([&](double value) {
        ++calls;
        // Limits the nested report to the first call; without it the observer would trigger itself
        // without end.
        if (calls == 1) {
            // Added during a notification: first called at the next change.
            progress.addObserver([&](double) { ++late; });
            progress.setStep("nested");
            progress.addProgress(value);  // reports again from inside
        }
    });
    // The first call adds 0.25 again, so a nested notification for 0.5 reaches this observer and
    // the new one. The outer notification then finishes without the new one, leaving calls at 2
    // and late at 1. Holding a plain mutex while observers run would deadlock here.
    progress.setProgress(0.25);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(late, 1);  // only the nested change reached it
    EXPECT_EQ(progress.setProgress(0.5), 0.0);
}

TEST(Progress, ThrowingObserverEndsTheNotificationButKeepsTheValue) {
    int later = 0;
    Progress progress;
    progress.addObserver([](double) { throw std::runtime_error("observer failed"); });
    progress.addObserver([&](double) { ++later; });
    EXPECT_THROW(progress.setProgress(0.75), std::runtime_error);
    EXPECT_EQ(later, 0);
    EXPECT_EQ(progress.setProgress(0.75), 0.0);  // the value was kept
    EXPECT_THROW(progress.addProgress(0.25), std::runtime_error);
    // Adding zero notifies nobody, so nothing is thrown, and the total shows that the 0.25 was
    // kept too.
    EXPECT_EQ(progress.addProgress(0.0), 1.0);
}

TEST(PartialProgress, ForwardsWeightedChangesToItsParent) {
    auto parent = std::make_shared<Progress>();
    Recorder rec;
    parent->addObserver(rec.valueObserver());
    parent->addObserver(rec.stepObserver());

    PartialProgress part(parent, 0.25);
    Recorder own;
    part.addObserver(own.valueObserver());
    part.addObserver(own.stepObserver());

    EXPECT_EQ(part.setProgress(1.0), 1.0);
    EXPECT_EQ(part.setProgress(0.5), -0.5);
    EXPECT_EQ(part.addProgress(0.5), 1.0);
    // The part changes by 1.0, -0.5 and 0.5; times 0.25 the parent moves by 0.25, -0.125 and
    // 0.125.
    EXPECT_EQ(rec.values, (std::vector<double>{0.25, 0.125, 0.25}));
    EXPECT_EQ(own.values, (std::vector<double>{1.0, 0.5, 1.0}));

    part.setStep("part step");
    EXPECT_EQ(rec.steps, (std::vector<std::string>{"part step"}));
    EXPECT_TRUE(own.steps.empty());  // the part keeps no step of its own
}

// The weight applies to the parent's share alone, so the part's own values stay unscaled.
TEST(PartialProgress, WithoutParentActsLikeProgressWithoutSteps) {
    PartialProgress part(nullptr, 0.5);
    Recorder rec;
    part.addObserver(rec.valueObserver());
    part.addObserver(rec.stepObserver());
    EXPECT_EQ(part.setProgress(0.5), 0.5);
    EXPECT_EQ(part.addProgress(0.25), 0.75);
    part.setStep("ignored");
    EXPECT_EQ(rec.values, (std::vector<double>{0.5, 0.75}));
    EXPECT_TRUE(rec.steps.empty());
}

// Many threads adding exact binary fractions: every increment is counted
// once, each caller sees a distinct total, and the observers see them all.
TEST(ProgressConcurrency, ConcurrentAddsAreNeitherLostNorDuplicated) {
    constexpr int kThreads = 8;
    constexpr int kSteps = 2000;
    // A power of two, so sums up to 16000 / 1024 = 15.625 are exact in a double and do not depend
    // on the order of adding.
    constexpr double kDelta = 1.0 / 1024.0;
    Recorder rec;
    Progress progress(rec.valueObserver(), nullptr);
    // Sized before the threads start; a thread appends to its own inner list, so no lock is
    // needed.
    std::vector<std::vector<double>> returned(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSteps; ++i) {
                returned[t].push_back(progress.addProgress(kDelta));
                progress.addProgress(0.0);  // reads under the lock too
            }
        });
    for (std::thread& thread : threads)
        thread.join();

    std::vector<double> all;
    for (const auto& r : returned)
        all.insert(all.end(), r.begin(), r.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kSteps));
    // Sorted, the totals must be 1, 2, 3 and so on times kDelta. A lost update would show up as a
    // repeated total.
    for (std::size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], static_cast<double>(i + 1) * kDelta);
    EXPECT_EQ(progress.addProgress(0.0), kThreads * kSteps * kDelta);

    // Sorted as well, because threads may deliver their notifications in a different order from
    // the additions.
    std::vector<double> seen = rec.values;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, all);
}

TEST(ProgressConcurrency, ConcurrentSettersAndObserverAdditionsAreSafe) {
    Progress progress;
    std::atomic<long> notifications{0};
    std::atomic<bool> stop{false};
    std::thread adder([&] {
        for (int i = 0; i < 200; ++i) {
            progress.addObserver([&](double) { ++notifications; });
            progress.addObserver([&](std::string) { ++notifications; });
        }
        stop = true;
    });
    std::vector<std::thread> setters;
    for (int t = 0; t < 4; ++t)
        setters.emplace_back([&, t] {
            // Runs until the adder is done, but at least 100 rounds, even if the adder finishes
            // first.
            for (int i = 0; !stop || i < 100; ++i) {
                progress.setProgress((i % 7) / 8.0 + t);
                progress.setStep("step " + std::to_string(i % 3));
            }
        });
    adder.join();
    for (std::thread& thread : setters)
        thread.join();
    // Every observer added is now reached by the next change.
    const long before = notifications;
    // The setters stored values from 0 to 3.75, so -1.0 is sure to be a change. It reaches the 200
    // value observers and none of the 200 step observers.
    progress.setProgress(-1.0);
    EXPECT_EQ(notifications - before, 200);
}

// Parts of a task run on their own threads; the parent goes from 0 to 1
// exactly, whether the parts report absolute values or increments.
TEST(ProgressConcurrency, PartsOnSeveralThreadsAddUpInTheParent) {
    auto parent = std::make_shared<Progress>();
    std::atomic<int> parentCalls{0};
    parent->addObserver([&](double) { ++parentCalls; });
    constexpr int kParts = 4;
    constexpr int kSteps = 64;
    std::vector<std::thread> threads;
    for (int p = 0; p < kParts; ++p)
        threads.emplace_back([&, p] {
            // With weight 1/4, a step of 1/64 moves the parent by exactly 1/256, and 4 * 64 such
            // steps give 1.
            PartialProgress part(parent, 1.0 / kParts);
            for (int i = 1; i <= kSteps; ++i) {
                if (p % 2 == 0)
                    part.setProgress(static_cast<double>(i) / kSteps);
                else
                    part.addProgress(1.0 / kSteps);
                part.setStep("part " + std::to_string(p));
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(parent->addProgress(0.0), 1.0);
    // No step is a zero change, so the parent reports 256 times; step texts do not reach this
    // value observer.
    EXPECT_EQ(parentCalls.load(), kParts * kSteps);
}
