/*
 * Turns a count of work steps into a limited number of percentage updates and passes on cancel
 * requests. Steps add to an atomic counter, and m_lastUpdate records the last slot reported.
 */
#include "oxProgress.h"

#include <algorithm>

namespace OXCoreLib {

NormalizedProgress::NormalizedProgress(GenericProgressCallback* callback, unsigned totalSteps, unsigned updates)
    : m_callback(callback)
{
    scale(totalSteps, updates, true);
}

void NormalizedProgress::scale(unsigned totalSteps, unsigned updates, bool resetCounter)
{
    m_totalSteps = totalSteps;
    // At least one update, as steps() divides by this number.
    m_updates = std::max(1u, updates);
    if (resetCounter) reset();
}

void NormalizedProgress::reset()
{
    m_counter.store(0);
    m_lastUpdate.store(0);
    if (m_callback) m_callback->update(0.0f);
}

float NormalizedProgress::currentPercent() const
{
    if (m_totalSteps == 0) return 100.0f;
    return std::min(100.0f, 100.0f * float(m_counter.load()) / float(m_totalSteps));
}

bool NormalizedProgress::oneStep()
{
    return steps(1);
}

bool NormalizedProgress::steps(unsigned count)
{
    const unsigned done = m_counter.fetch_add(count) + count;
    if (!m_callback) return true;
    // Index of the update slot reached, in 0..m_updates.
    const unsigned long long slot =
        m_totalSteps ? std::min<unsigned long long>(m_updates,
                                                    (unsigned long long)done * m_updates / m_totalSteps)
                     : m_updates;
    // With 200 steps and 20 updates, step 10 reaches slot 1 and reports 5 %, and steps 11 to 19
    // report nothing. The exchange lets one thread report a given slot.
    unsigned last = m_lastUpdate.load();
    while (slot > last) {
        if (m_lastUpdate.compare_exchange_weak(last, unsigned(slot))) {
            m_callback->update(100.0f * float(slot) / float(m_updates));
            break;
        }
    }
    return !m_callback->isCancelRequested();
}

} // namespace OXCoreLib
