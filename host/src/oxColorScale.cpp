/*
 * Maps numbers to colours by linear interpolation between sorted steps, and keeps a mutex-guarded
 * registry of shared scales keyed by uuid. Changing the steps clears m_updated; update() sorts
 * them and sets it again once there are at least two. A batch of inserts can therefore pass
 * autoUpdate as false and finish with one update(). A value lookup first becomes a relative
 * position, then goes through the position lookup.
 */
#include "oxColorScale.h"

#include <QMutexLocker>
#include <QUuid>

#include <algorithm>
#include <cmath>

oxColorScale::Shared oxColorScale::Create(const QString& name)
{
    return Shared(new oxColorScale(name));
}

oxColorScale::oxColorScale(const QString& name, const QString& uuid) : m_name(name), m_uuid(uuid)
{
    if (m_uuid.isEmpty()) generateNewUuid();
}

void oxColorScale::generateNewUuid()
{
    m_uuid = QUuid::createUuid().toString();
}

void oxColorScale::setAbsolute(double minVal, double maxVal)
{
    m_relative = false;
    m_absoluteMin = minVal;
    // A maximum below the minimum is raised to it: (5, 2) stores 5..5, and that zero span sends
    // every value to position 0.
    m_absoluteMax = std::max(minVal, maxVal);
}

void oxColorScale::insert(const oxColorScaleElement& step, bool autoUpdate)
{
    m_steps.push_back(step);
    m_updated = false;
    if (autoUpdate) update();
}

void oxColorScale::remove(int index, bool autoUpdate)
{
    if (index < 0 || index >= m_steps.size()) return;
    m_steps.removeAt(index);
    m_updated = false;
    if (autoUpdate) update();
}

void oxColorScale::clear()
{
    m_steps.clear();
    m_updated = false;
}

void oxColorScale::update()
{
    // The colour lookup relies on this order; the stable sort keeps steps that compare equal in
    // insertion order.
    std::stable_sort(m_steps.begin(), m_steps.end(), oxColorScaleElement::IsSmaller);
    m_updated = m_steps.size() >= 2;
}

QColor oxColorScale::getColorByRelativePos(double pos) const
{
    // NaN is refused before the clamp, which would let it through into the interpolation.
    if (!isValid() || std::isnan(pos)) return QColor();
    pos = std::clamp(pos, 0.0, 1.0);
    if (pos <= m_steps.front().getRelativePos()) return m_steps.front().getColor();
    if (pos >= m_steps.back().getRelativePos()) return m_steps.back().getColor();
    for (int i = 1; i < m_steps.size(); ++i) {
        const oxColorScaleElement& b = m_steps[i];
        // The first step at or above pos closes the interval. With green at 1/3 and yellow at 2/3,
        // pos 0.5 gives t = 0.5, so red is 0.5 and green stays 1.
        if (pos > b.getRelativePos()) continue;
        const oxColorScaleElement& a = m_steps[i - 1];
        const double span = b.getRelativePos() - a.getRelativePos();
        const double t = span > 0 ? (pos - a.getRelativePos()) / span : 0.0;
        const QColor& ca = a.getColor();
        const QColor& cb = b.getColor();
        return QColor::fromRgbF(float(ca.redF() + t * (cb.redF() - ca.redF())),
                                float(ca.greenF() + t * (cb.greenF() - ca.greenF())),
                                float(ca.blueF() + t * (cb.blueF() - ca.blueF())));
    }
    return m_steps.back().getColor();
}

QColor oxColorScale::getColorByValue(double value, double minVal, double maxVal) const
{
    // An absolute scale ignores the caller's range.
    if (!m_relative) {
        minVal = m_absoluteMin;
        maxVal = m_absoluteMax;
    }
    const double span = maxVal - minVal;
    // 15 in 10..20 gives 0.5; an empty or reversed range gives 0 instead of dividing.
    const double rel = span > 0 ? (value - minVal) / span : 0.0;
    return getColorByRelativePos(rel);
}

// ---------------------------------------------------------------------------------------------

oxColorScalesManager* oxColorScalesManager::GetUniqueInstance()
{
    static oxColorScalesManager instance;
    return &instance;
}

void oxColorScalesManager::ReleaseUniqueInstance()
{
    GetUniqueInstance()->clear();
}

bool oxColorScalesManager::addScale(const oxColorScale::Shared& scale)
{
    if (!scale || scale->getUuid().isEmpty()) return false;
    QMutexLocker lock(&m_mutex);
    // A scale with the same uuid replaces the earlier entry.
    m_scales.insert(scale->getUuid(), scale);
    return true;
}

oxColorScale::Shared oxColorScalesManager::getScale(const QString& uuid) const
{
    QMutexLocker lock(&m_mutex);
    return m_scales.value(uuid);
}

bool oxColorScalesManager::removeScale(const QString& uuid)
{
    QMutexLocker lock(&m_mutex);
    return m_scales.remove(uuid) > 0;
}

QList<oxColorScale::Shared> oxColorScalesManager::scales() const
{
    QMutexLocker lock(&m_mutex);
    // The returned list is built under the lock, so callers can iterate it without holding the
    // mutex; the scales themselves stay shared.
    return m_scales.values();
}

int oxColorScalesManager::count() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_scales.size());
}

void oxColorScalesManager::clear()
{
    QMutexLocker lock(&m_mutex);
    m_scales.clear();
}

oxColorScale::Shared oxColorScalesManager::GetDefaultScale()
{
    // Each call builds a new object under the same fixed uuid, so registering it twice keeps one
    // entry.
    oxColorScale::Shared s(new oxColorScale(QStringLiteral("Blue > Green > Yellow > Red"),
                                            QStringLiteral("{a1b2c3d4-0000-4000-8000-0000000000b1}")));
    s->insert(oxColorScaleElement(0.0, Qt::blue), false);
    s->insert(oxColorScaleElement(1.0 / 3.0, Qt::green), false);
    s->insert(oxColorScaleElement(2.0 / 3.0, Qt::yellow), false);
    s->insert(oxColorScaleElement(1.0, Qt::red), false);
    s->update();
    s->setLocked(true);
    return s;
}
