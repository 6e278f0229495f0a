/*
 * Keeps scalar values as floats relative to a double offset, so that large values retain their
 * small differences. Writes go through toStored, which fixes the offset at the first finite value
 * unless setOffset did so before; computeMinAndMax adds it back.
 */
#include "oxScalarField.h"

#include "oxColorScale.h"
#include "oxMemory.h"

#include <cmath>
#include <new>

namespace OXCoreLib {

ScalarField::ScalarField(const std::string& name) : m_name(name) {}

// Call this before adding values: those already stored are not converted to the new offset.
void ScalarField::setOffset(double offset)
{
    m_offset = offset;
    m_offsetSet = true;
}

float ScalarField::toStored(double value)
{
    if (!m_offsetSet && std::isfinite(value)) {
        // A first value of 500000.25 becomes the offset and is stored as 0, so 500001.5 is stored
        // as 1.25. A first value of 42 leaves the offset at 0.
        m_offset = std::fabs(value) < 100.0 ? 0.0 : value;
        m_offsetSet = true;
    }
    return static_cast<float>(value - m_offset);
}

void ScalarField::addElement(double value)
{
    m_values.push_back(toStored(value));
}

void ScalarField::setValue(std::size_t i, double value)
{
    m_values[i] = toStored(value);
}

void ScalarField::fill(double value)
{
    const float stored = toStored(value);
    for (float& v : m_values) v = stored;
}

bool ScalarField::reserveSafe(std::size_t count)
{
    return oxMemory::reserve(m_values, count);
}

bool ScalarField::resizeSafe(std::size_t count, bool initNewElements, double value)
{
    const std::size_t old = m_values.size();
    if (count > old && !reserveSafe(count)) return false;
    try {
        // Without initNewElements the new entries hold a stored 0, which stands for the offset.
        m_values.resize(count, 0.0f);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (initNewElements && count > old) {
        const float stored = toStored(value);
        for (std::size_t i = old; i < count; ++i) m_values[i] = stored;
    }
    return true;
}

void ScalarField::computeMinAndMax()
{
    bool any = false;
    float lo = 0.0f, hi = 0.0f;
    for (float v : m_values) {
        if (!std::isfinite(v)) continue;
        if (!any) {
            lo = hi = v;
            any = true;
        } else if (v < lo) {
            lo = v;
        } else if (v > hi) {
            hi = v;
        }
    }
    m_min = any ? double(lo) + m_offset : 0.0;
    m_max = any ? double(hi) + m_offset : 0.0;
}

} // namespace OXCoreLib

oxScalarField::oxScalarField(const std::string& name) : OXCoreLib::ScalarField(name) {}

oxScalarField::~oxScalarField() = default;

void oxScalarField::computeMinAndMax()
{
    OXCoreLib::ScalarField::computeMinAndMax();
    // Recomputing the range also discards any narrower display range.
    m_displayMin = m_min;
    m_displayMax = m_max;
}
