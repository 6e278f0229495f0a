#pragma once
// Scalar fields: a named vector of float values stored relative to a double offset, so that
// large values (GPS times, absolute heights) keep their precision.

#include <QSharedPointer>

#include <cstddef>
#include <string>
#include <vector>

class oxColorScale;

namespace OXCoreLib {

class ScalarField {
public:
    explicit ScalarField(const std::string& name = std::string());
    virtual ~ScalarField() = default;

    const std::string& getName() const { return m_name; }
    void setName(const std::string& name) { m_name = name; }

    std::size_t size() const { return m_values.size(); }
    std::size_t currentSize() const { return m_values.size(); }
    bool empty() const { return m_values.empty(); }
    std::size_t capacity() const { return m_values.capacity(); }

    // Offset of the stored values. It is chosen by the first finite value written (0 when
    // |value| < 100, else the value itself) and then stays fixed, unless set explicitly.
    double getOffset() const { return m_offset; }
    bool offsetIsSet() const { return m_offsetSet; }
    // Sets the offset explicitly; the values already stored are kept as they are (their
    // meaning changes), as with any offset change.
    void setOffset(double offset);

    // Appends a value (stored as float(value - offset)).
    void addElement(double value);
    // Sets value i (stored as float(value - offset)); i must be below size().
    void setValue(std::size_t i, double value);
    // Value i: stored value + offset.
    double getValue(std::size_t i) const { return double(m_values[i]) + m_offset; }
    // The stored float, relative to the offset.
    float getLocalValue(std::size_t i) const { return m_values[i]; }
    const std::vector<float>& localValues() const { return m_values; }
    void fill(double value);

    // Memory-checked sizing; false (field unchanged) when memory is short. New elements get
    // the value when initNewElements is set, else they read as the offset.
    bool reserveSafe(std::size_t count);
    bool resizeSafe(std::size_t count, bool initNewElements = false, double value = 0.0);
    void shrinkToFit() { m_values.shrink_to_fit(); }
    void clear() { m_values.clear(); }

    // Fixes the range over the finite values (0, 0 when there is none).
    virtual void computeMinAndMax();
    double getMin() const { return m_min; }
    double getMax() const { return m_max; }

protected:
    float toStored(double value);

    std::string m_name;
    std::vector<float> m_values;
    double m_offset = 0.0;
    bool m_offsetSet = false;
    double m_min = 0.0;
    double m_max = 0.0;
};

} // namespace OXCoreLib

// The host's scalar field: the core field plus its display settings.
class oxScalarField : public OXCoreLib::ScalarField {
public:
    using Shared = QSharedPointer<oxScalarField>;

    explicit oxScalarField(const std::string& name = std::string());
    ~oxScalarField() override;

    const QSharedPointer<oxColorScale>& getColorScale() const { return m_colorScale; }
    void setColorScale(const QSharedPointer<oxColorScale>& scale) { m_colorScale = scale; }

    bool areNaNValuesShownInGrey() const { return m_showNaNInGrey; }
    void showNaNValuesInGrey(bool state) { m_showNaNInGrey = state; }

    // Displayed range; defaults to the field's range after computeMinAndMax.
    double displayMin() const { return m_displayMin; }
    double displayMax() const { return m_displayMax; }
    void setDisplayRange(double min, double max) { m_displayMin = min; m_displayMax = max; }

    void computeMinAndMax() override;

private:
    QSharedPointer<oxColorScale> m_colorScale;
    bool m_showNaNInGrey = true;
    double m_displayMin = 0.0;
    double m_displayMax = 0.0;
};
