#pragma once
// Progress callbacks of the core library and the normalised progress that turns item counts
// into a bounded number of percentage updates.

#include <QString>

#include <atomic>

namespace OXCoreLib {

class GenericProgressCallback {
public:
    virtual ~GenericProgressCallback() = default;
    // Percentage in [0, 100].
    virtual void update(float percent) = 0;
    virtual void setMethodTitle(const QString& title) = 0;
    virtual void setInfo(const QString& info) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isCancelRequested() = 0;
    virtual bool textCanBeEdited() const { return true; }
};

// Counts steps of a long loop and reports to the callback at most `updates` times.
// oneStep() returns false once the user asked to cancel. The step counter is atomic, so the
// counting itself may happen on several threads; the callback is called from whichever thread
// crosses an update boundary.
class NormalizedProgress {
public:
    NormalizedProgress(GenericProgressCallback* callback, unsigned totalSteps, unsigned updates = 100);

    // Re-arms the progress for another loop.
    void scale(unsigned totalSteps, unsigned updates = 100, bool resetCounter = true);
    void reset();

    bool oneStep();
    bool steps(unsigned count);

    unsigned currentStep() const { return m_counter.load(); }
    float currentPercent() const;

private:
    GenericProgressCallback* m_callback;
    unsigned m_totalSteps = 0;
    unsigned m_updates = 100;
    std::atomic<unsigned> m_counter{0};
    std::atomic<unsigned> m_lastUpdate{0};
};

} // namespace OXCoreLib
